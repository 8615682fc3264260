#!/usr/bin/env bash
# The benchmark figures docs/benchmarks.md quotes, taken from bench/results/ so that no figure
# is typed by hand and none outlives the run that measured it.
#   bench/summary.sh                  prints the block
#   bench/summary.sh --write FILE   replaces the block between the file's markers
#   bench/summary.sh --check FILE   fails when the file's block is not the current one
# `make bench` writes docs/benchmarks.md after the runs; a unit test checks it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
results="$here/results"
begin='<!-- bench figures: written by bench/summary.sh from bench/results/ -->'
end='<!-- end of bench figures -->'

# result file | row (a table row, chosen by its first cell, whole) or text (the sentence
# of a paragraph that holds the words) | the first cell or the words | for a row, the
# columns to keep (empty: every column)
picks=(
  'desktop.md|row|exec to a mapped window, empty library (s)|'
  'desktop.md|row|PSS alone, start screen, empty library (MB)|'
  'desktop.md|row|PSS alone, back on the shelf after 20 lessons (MB)|'
  'desktop.md|text|Growth after 20 lessons|'
  "desktop.md|row|click on \"পড়ো\" to the lesson's load event, shell and \`mirolanta\` scheme|value"
  'desktop.md|row|click on a link to the load event, the same lessons as file:// in the same web view|value'
  'serve.md|row|lesson page (50 KB HTML)|time ratio serve/read'
  'serve.md|row|audio (2 MB MP3)|time ratio serve/read'
  'serve.md|row|3|origin MB/s,nginx MB/s,origin / nginx throughput'
  'serve.md|row|200|tree after load MB,tree peak MB,growth MB'
  'download.md|text|Faster peer / engine|'
  "link.md|text|Faster peer's seconds / engine's seconds|"
  "link.md|text|On the link that drops, faster peer's seconds / application's seconds|"
  'plan.md|text|Hashing throughput against openssl|'
  'share.md|text|Import against rsync --checksum|'
  'share.md|text|Export against cp -r:|'
  'state.md|row|the whole Python command|'
  'windows.md|text|Windows engine under Wine / Linux engine|'
  'class.md|row|/book/k/lesson/intro|class server req/s,p99 ms,nginx req/s,class / nginx req/s'
  'class.md|text|Class server / nginx on the lesson files|'
  'class.md|row|class|lesson page p99 ms,errors'
  'class.md|row|40|resident MB'
)

# One line for one pick: a row as "first cell: header value, …", a text as its sentence.
quote() {
  awk -v kind="$2" -v want="$3" -v keep="$4" '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    function cells(line, out,   n, i, parts) {
      n = split(line, parts, "|")
      for (i = 2; i < n; i++) out[i - 1] = trim(parts[i])
      return n - 2
    }
    function sentence(par,   at, from, to, rest, cut) {
      at = index(par, want)
      from = 1
      for (cut = at - 1; cut > 1; cut--)
        if (substr(par, cut - 1, 2) == ". ") { from = cut + 1; break }
      rest = substr(par, at)
      to = index(rest, ". ")
      return to ? substr(par, from, at - from + to) : substr(par, from)
    }
    BEGIN { nk = split(keep, kept, ",") }
    /^\|/ {
      if (prev_row && $0 ~ /^\|[-: |]+\|$/) { nh = cells(prev, head); prev_row = 0; next }
      prev = $0; prev_row = 1
      n = cells($0, row)
      if (kind == "row" && row[1] == want && !done) {
        out = (row[1] ~ /^[0-9.]+$/ ? head[1] " " row[1] : row[1]) ":"; sep = " "
        for (i = 2; i <= n; i++) {
          if (row[i] == "") continue
          if (nk) { hit = 0; for (k = 1; k <= nk; k++) if (kept[k] == head[i]) hit = 1; if (!hit) continue }
          out = out sep head[i] " " row[i]; sep = ", "
        }
        print out; done = 1
      }
      next
    }
    { prev_row = 0 }
    kind != "text" { next }
    /^$/ { if (par != "" && index(par, want) && !done) { print sentence(par); done = 1 } par = ""; next }
    { par = par == "" ? $0 : par " " $0 }
    END {
      if (!done && par != "" && index(par, want)) { print sentence(par); done = 1 }
      if (!done) exit 1
    }' "$results/$1"
}

block() {
  echo "$begin"
  local last=""
  for pick in "${picks[@]}"; do
    IFS='|' read -r file kind want keep <<<"$pick"
    if [ "$file" != "$last" ]; then
      echo "- \`bench/results/$file\`, $(sed -n '1s/^# //p' "$results/$file"):"
      last="$file"
    fi
    local line
    line="$(quote "$file" "$kind" "$want" "$keep")" ||
      { echo "bench/summary.sh: \"$want\" is not in bench/results/$file" >&2; return 1; }
    echo "  - $line"
  done
  echo "$end"
}

case "${1:-}" in
  "") block ;;
  --write|--check)
    doc="${2:?which file}"
    new="$(block)"
    grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc" ||
      { echo "bench/summary.sh: $doc has no bench figures block" >&2; exit 1; }
    current="$(sed -n "\\|^$begin\$|,\\|^$end\$|p" "$doc")"
    if [ "$1" = --check ]; then
      [ "$current" = "$new" ] && exit 0
      echo "bench/summary.sh: the figures in $doc are not those of bench/results/;" \
           "run bench/summary.sh --write $doc" >&2
      diff <(echo "$current") <(echo "$new") >&2 || true
      exit 1
    fi
    tmp="$doc.tmp"
    awk -v b="$begin" -v e="$end" -v file=<(echo "$new") '
      $0 == b { while ((getline line < file) > 0) print line; skip = 1; next }
      $0 == e { skip = 0; next }
      !skip' "$doc" > "$tmp"
    mv "$tmp" "$doc"
    ;;
  *) echo "usage: bench/summary.sh [--write|--check docs/benchmarks.md]" >&2; exit 2 ;;
esac
