#!/usr/bin/env bash
# Plans a job over 20,000 installed files (about 250 MB): once with every file recorded
# in the library (the existence shortcut: no file is read) and once with none recorded
# (every file read and hashed), against `openssl dgst -sha256` and `sha256sum` hashing
# the same files. Median of 5 runs, warm page cache. Writes bench/results/plan.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
runs="${RUNS:-5}"
cmake --build "$build" -j2 --target bench_plan >/dev/null
bench="$build/bench/plan/bench_plan"
load="$(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" generate "$work"
(cd "$work/site" && awk '{ print $1 }' "$work/list.txt" > "$work/paths.txt")
total_bytes=$(awk '{ s += $2 } END { print s }' "$work/list.txt")
files=$(wc -l < "$work/list.txt")
cat "$work/paths.txt" | (cd "$work/site" && xargs cat) > /dev/null  # warm the cache

seconds_of() { local s e; s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f\n", e - s }'; }
for i in $(seq "$runs"); do
  "$bench" plan "$work" unrecorded >> "$work/unrecorded.txt"
  "$bench" verify "$work" >> "$work/verify.txt"
  (cd "$work/site" && seconds_of xargs -a "$work/paths.txt" openssl dgst -sha256) >> "$work/openssl.txt"
  (cd "$work/site" && seconds_of xargs -a "$work/paths.txt" sha256sum) >> "$work/sha256sum.txt"
done
# Last: the recorded runs alter every file's bytes to prove that none is read.
for i in $(seq "$runs"); do "$bench" plan "$work" recorded >> "$work/recorded.txt"; done

median() { awk -v c="${2:-1}" '{ print $c }' "$work/$1.txt" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mbps() { awk -v t="$1" -v b="$total_bytes" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }
rec=$(median recorded); unrec=$(median unrecorded); ver=$(median verify)
ossl=$(median openssl); sums=$(median sha256sum)
rec_tasks=$(median recorded 2); unrec_tasks=$(median unrecorded 2); bad=$(median verify 2)
rec_read=$(median recorded 3); unrec_read=$(median unrecorded 3)
ratio=$(awk -v a="$ver" -v b="$ossl" 'BEGIN { printf "%.2f", b / a }')
hashing=$(awk -v a="$unrec" -v b="$rec" 'BEGIN { printf "%.3f", a - b }')
ratio_plan=$(awk -v a="$hashing" -v b="$ossl" 'BEGIN { printf "%.2f", b / a }')

out="$here/../results/plan.md"
{
  echo "# Planning over an installed library"
  echo
  echo "$files files, $((total_bytes / 1000000)) MB (1-24 KB each), page cache warm. Planning includes"
  echo "fetching the three documents from an in-process server (the book's list names every"
  echo "file). Median of $runs runs. Machine: $(nproc) cores, shared."
  echo "Load average when the runs began: $load (other work on the machine skews every tool alike)."
  echo
  echo "| what | median seconds | MB/s of file bytes | files planned for fetching | bytes read by read calls |"
  echo "|---|---|---|---|---|"
  echo "| planning, every file recorded (existence test only) | $rec | - | $rec_tasks | $rec_read |"
  echo "| planning, nothing recorded (every file hashed) | $unrec | $(mbps "$unrec") | $unrec_tasks | $unrec_read |"
  echo "| the hashing part of planning (difference of the two rows above) | $hashing | $(mbps "$hashing") | | |"
  echo "| \`verify_file\` over every file | $ver | $(mbps "$ver") | ($bad failed) | |"
  echo "| \`openssl dgst -sha256\` (xargs) | $ossl | $(mbps "$ossl") | | |"
  echo "| \`sha256sum\` (xargs) | $sums | $(mbps "$sums") | | |"
  echo
  echo "Recorded path: every file's first byte was altered before it ran, and it still plans"
  echo "$rec_tasks files, so no file was read (the last column is the process's \`rchar\`"
  echo "over the planning call; the documents arrive through socket receives)."
  echo
  echo "Hashing throughput against openssl: \`verify_file\` **$ratio**, the hashing part of planning"
  echo "**$ratio_plan**"
  echo "(1 = as fast as \`openssl dgst\`; goal at least 0.8)."
} > "$out"
cat "$out"
