#!/usr/bin/env bash
# The desktop window's weight on a school computer, against general-purpose browsers
# on the same web engine (GNOME Web and surf) showing the same lesson from a file://
# copy, so the comparison isolates the application's own overhead. Under one virtual
# display, in one run, each figure the median of three starts:
#   (a) seconds from exec to a mapped window and to the page's "ok library" line;
#   (b) proportional set size (PSS) of the whole process tree 8 s after start, with an
#       empty library and with ten books installed;
#   (c) PSS after opening 20 lessons one after another and returning to the shelf;
#   (d) ms from the click on a chapter's "পড়ো" to the lesson's load event, against the
#       same lessons opened from a file:// copy in the same web view.
# The peers: start screen PSS and time to a mapped window. Writes bench/results/desktop.md;
# the memory of each process by mapping lands beside it in desktop-where.txt.
#   run.sh <build> [rounds]
# ML_BENCH_APP_ONLY=1 measures the application alone (no file:// walk, no peers), for
# trying a change quickly; ML_BENCH_KEEP=1 keeps the work folder.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-3}"
results="$here/../results/desktop.md"
where_file="$here/../results/desktop-where.txt"

# A session bus of the bench's own: the application and GNOME Web are one per session.
. "$here/../../scripts/lib.sh"
ml_own_session_bus "$0" "$@"

cmake --build "$build" -j2 --target mirolanta mirolanta_desktop_probe mirolanta-demo-server >/dev/null ||
  { echo "build failed" >&2; exit 1; }
app="$build/src/shell/mirolanta"
probe="$build/tests/desktop/mirolanta_desktop_probe"
demo="$(find "$build/tools" -type f -name mirolanta-demo-server -perm -u+x | head -n1)"

# The display and the peers, installed when missing (idempotent).
need=()
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xdotool >/dev/null || need+=(xdotool)
command -v epiphany-browser >/dev/null || need+=(epiphany-browser)
command -v surf >/dev/null || need+=(surf)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
      echo "could not install ${need[*]}" >&2
  else
    echo "missing (install as root): ${need[*]}" >&2
  fi
fi
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "needs Xvfb and xdotool" >&2; exit 1; }

ML_KEEP_WORK="${ML_BENCH_KEEP:-}"
ml_work

Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
# No accessibility bus, no settings daemon: the same for every program measured.
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

"$demo" --port 0 >"$work/demo.out" &
pids+=($!)
for _ in $(seq 100); do grep -qs '^origin: ' "$work/demo.out" && break; sleep 0.1; done
export MIROLANTA_SERVER="$(sed -n 's/^origin: //p' "$work/demo.out" | head -n1)"

# Starts "$@" with its standard error stamped line by line (seconds since the epoch)
# into $out; sets t0 (the moment of exec) and lpid.
start_stamped() {
  local out="$1"
  shift
  t0="$EPOCHREALTIME"
  "$@" >/dev/null 2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$out") &
  lpid=$!
}

# Seconds from t0 until a window of process $1 is mapped; empty after $2 seconds.
mapped_after() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; then
      awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
      return
    fi
    sleep 0.01
  done
}

# Waits up to $3 seconds for a line of $1 matching $2; prints its stamp minus t0.
line_after() {
  local deadline=$((SECONDS + $3)) stamp
  while [ "$SECONDS" -lt "$deadline" ]; do
    stamp="$(grep -Em1 -- "^[0-9.]+ $2" "$1" 2>/dev/null | cut -d' ' -f1)"
    if [ -n "$stamp" ]; then
      awk -v a="$t0" -v b="$stamp" 'BEGIN { printf "%.3f", b - a }'
      return
    fi
    sleep 0.05
  done
}

# Sleeps until $1 seconds after t0.
sleep_until() { sleep "$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v s="$1" 'BEGIN { d = a + s - b; print (d > 0 ? d : 0) }')"; }

stop() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

pss() { python3 "$here/pss.py" "$@"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mb() { awk -v k="$1" 'BEGIN { if (k == "") print "–"; else printf "%.0f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "–"; else printf "%.2f", a / b }'; }

# A data home of its own for one start: XDG_DATA_HOME and XDG_CACHE_HOME under $1.
home_env() { echo "XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache XDG_CONFIG_HOME=$1/config"; }

log_js="const log = (m) => fetch('mirolanta://localhost/_log', { method: 'POST', body: '[bench] ' + m }).catch(() => {});
const until = async (test, ms = 30000) => { const end = Date.now() + ms; while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 20)); return test(); };"

# Ten books: every book of the demo catalogue, installed by one download job.
cat >"$work/install.js" <<JS
$log_js
(async () => {
  try {
    const { manifest } = await window.mirolanta.invoke('manifest', {});
    const books = manifest.classes.flatMap((c) => c.books.map((b) => b.id));
    const done = new Promise((resolve) => window.mirolanta.listen('dl-done', resolve));
    await window.mirolanta.invoke('start_download', { plan: { books, chapters: null } });
    log('installed ' + JSON.stringify((await done).payload.ok) + ' ' + books.length);
  } catch (e) { log('error ' + e); }
})();
JS
mkdir -p "$work/ten"
start_stamped "$work/install.err" env $(home_env "$work/ten") "$probe" mirolanta-app://localhost/index.html "$work/install.js"
pids+=($lpid)
[ -n "$(line_after "$work/install.err" '\[page\] \[bench\] (installed|error)' 300)" ] || { echo "no install" >&2; exit 1; }
grep -q '\[bench\] installed true ' "$work/install.err" || { cat "$work/install.err" >&2; exit 1; }
books="$(sed -n 's/.*\[bench\] installed true //p' "$work/install.err")"
stop "$lpid"
site="$work/ten/data/org.mirolanta.desktop/site"

# The walk through 20 lessons in the shell: from the shelf to a book page, a click on
# a chapter's "পড়ো", the lesson loads, its own "আমার তাক" button leads back; the
# shelf comes back with the reading records counting the lessons opened.
cat >"$work/walk.js" <<JS
$log_js
(async () => {
  try {
    if (location.protocol === 'mirolanta:') {
      const home = document.getElementById('ml-desktop-home');
      if (!home) return;  // the redirect to the shelf
      const nav = performance.getEntriesByType('navigation')[0];
      log('loaded ' + location.pathname + ' ' + (performance.timeOrigin + nav.loadEventStart).toFixed(1));
      await new Promise((r) => setTimeout(r, 500));
      home.click();
      return;
    }
    if (!(await until(() => document.querySelector('#view .book[data-id]')))) { log('error no shelf'); return; }
    const { opened } = await window.mirolanta.invoke('reading', {});
    if (opened.length >= 20) { log('shelf after ' + opened.length); return; }
    if (opened.length === 0) {
      // The shelf before the first lesson, measured by the bench meanwhile.
      log('shelf start');
      await new Promise((r) => setTimeout(r, 20000));
    }
    const ids = Array.from(document.querySelectorAll('#view .book[data-id]'), (b) => b.dataset.id);
    const n = opened.length;
    location.hash = '#book/' + ids[n % ids.length];
    const links = () => document.querySelectorAll('#view .ch a.open');
    if (!(await until(() => links().length > Math.floor(n / ids.length)))) { log('error no chapters'); return; }
    await new Promise((r) => setTimeout(r, 300));
    const link = links()[Math.floor(n / ids.length)];
    const t = Date.now();
    link.click();
    log('click ' + new URL(link.href).pathname + ' ' + t.toFixed(1));
  } catch (e) { log('error ' + e); }
})();
JS

# The same 20 lessons as files: a list page whose links are clicked in turn, each
# lesson going back to the list with the next number.
files="$work/files"
mkdir -p "$files"
cp -r "$site/." "$files/"
# As files, the lessons reach what the scheme gives them from the site's root (its
# shared files) and from the outside hosts (the offline copies under _ext/) by
# relative paths, so that no file waits for a name lookup that cannot succeed.
python3 - "$files" <<'PY'
import hashlib, html, os, re, sys
root = sys.argv[1]
outside = re.compile(r"https://(cdn\.jsdelivr\.net|fonts\.googleapis\.com|fonts\.gstatic\.com)/([^\"'\s)?#]*)(?:\?([^\"'\s)#]*))?")
rooted = re.compile(r"((?:src|href)=[\"']|url\([\"']?)/(?!/)")
for folder, _, names in os.walk(root):
    for name in names:
        if not name.endswith((".html", ".css")) and "@q" not in name:
            continue
        path = os.path.join(folder, name)
        up = os.path.relpath(root, folder)
        text = open(path, encoding="utf-8", errors="surrogateescape").read()
        def local(m):
            target = f"_ext/{m.group(1)}/{m.group(2)}"
            if m.group(3):
                target += "@q" + hashlib.sha256(html.unescape(m.group(3)).encode()).hexdigest()[:12]
            return f"{up}/{target}"
        new = rooted.sub(lambda m: m.group(1) + up + "/", outside.sub(local, text))
        if new != text:
            open(path, "w", encoding="utf-8", errors="surrogateescape").write(new)
PY
cat >"$work/files.js" <<JS
$log_js
(async () => {
  try {
    const n = Number(location.hash.slice(1) || 0);  // the list's turn, or the lesson's number
    if (location.pathname.endsWith('/list.html')) {
      if (n >= 20) { log('files done'); return; }
      await new Promise((r) => setTimeout(r, 300));
      const link = document.querySelectorAll('a')[n];
      const t = Date.now();
      link.click();
      log('click ' + link.pathname + ' ' + t.toFixed(1));
      return;
    }
    const nav = performance.getEntriesByType('navigation')[0];
    log('loaded ' + location.pathname + ' ' + (performance.timeOrigin + nav.loadEventStart).toFixed(1));
    await new Promise((r) => setTimeout(r, 500));
    location.href = new URL('../../../list.html#' + n, location.href).href;
  } catch (e) { log('error ' + e); }
})();
JS

# Click-to-load milliseconds of each lesson walked, one per line, from a stamped log.
click_to_load() {
  awk '
    / \[page\] \[bench\] click / { click[$(NF - 1)] = $NF }
    / \[page\] \[bench\] loaded / { p = $(NF - 1); if (p in click) { printf "%.1f\n", $NF - click[p]; delete click[p] } }
  ' "$1"
}

declare -A fig
record() { fig[$1]+="$2"$'\n'; }

for round in $(seq "$rounds"); do
  echo "round $round" >&2
  # (a), (b): the real executable, an empty library then ten books.
  for library in empty ten; do
    h="$work/r$round-$library"
    mkdir -p "$h"
    [ "$library" = ten ] && cp -r "$work/ten/." "$h/"
    start_stamped "$h/err" env $(home_env "$h") "$app"
    pids+=($lpid)
    record "map_$library" "$(mapped_after "$lpid" 60)"
    record "lib_$library" "$(line_after "$h/err" '\[page\] \[ui\] .* ok library$' 60)"
    sleep_until 8
    read -r total parts < <(pss total "$lpid")
    record "pss_$library" "$total"
    read -r own _ < <(pss alone "$lpid")
    record "alone_$library" "$own"
    echo "$library: $total kB (alone $own kB): $parts" >&2
    if [ "$round" -eq 1 ]; then
      { echo "== mirolanta, $library library, 8 s after start: $total kB"; echo "$parts"; pss where "$lpid"; echo; } >>"$work/where"
    fi
    stop "$lpid"
  done

  # (c), (d): 20 lessons through the shell, then the same lessons as files.
  h="$work/r$round-walk"
  mkdir -p "$h"
  cp -r "$work/ten/." "$h/"
  start_stamped "$h/err" env $(home_env "$h") "$probe" --every-load mirolanta-app://localhost/index.html#shelf "$work/walk.js"
  pids+=($lpid)
  # The same window on its shelf before the first lesson, 8 s after its start: the
  # figure its growth is judged against.
  if [ -n "$(line_after "$h/err" '\[page\] \[bench\] shelf start' 60)" ]; then
    sleep_until 8
    read -r total parts < <(pss total "$lpid")
    read -r own _ < <(pss alone "$lpid")
    if grep -q '\[bench\] click' "$h/err"; then
      echo "the first lesson opened before the start was measured" >&2
    else
      record pss_walk_start "$total"
      record alone_walk_start "$own"
      echo "walk start: $total kB (alone $own kB): $parts" >&2
    fi
  fi
  if [ -n "$(line_after "$h/err" '\[page\] \[bench\] (shelf after|error)' 300)" ] && grep -q '\[bench\] shelf after' "$h/err"; then
    sleep 5
    read -r total parts < <(pss total "$lpid")
    record pss_walk "$total"
    read -r own _ < <(pss alone "$lpid")
    record alone_walk "$own"
    echo "after 20 lessons: $total kB (alone $own kB): $parts" >&2
    if [ "$round" -eq 1 ]; then
      { echo "== mirolanta, ten books, back on the shelf after 20 lessons: $total kB"; echo "$parts"; pss where "$lpid"; echo; } >>"$work/where"
    fi
    record open_app "$(click_to_load "$h/err" | median)"
  else
    echo "the lesson walk did not finish:" >&2
    grep '\[bench\]' "$h/err" >&2
  fi
  stop "$lpid"

  [ -n "${ML_BENCH_APP_ONLY:-}" ] && continue
  # The list page of the file:// walk, in the order of the shell's walk.
  {
    echo '<!doctype html><html><head><meta charset="utf-8"><title>list</title></head><body>'
    sed -n 's/.* \[page\] \[bench\] click \/book\/\(.*\)\/lesson\/intro [0-9.]*$/\1/p' "$h/err" |
      awk '{ printf "<p><a href=\"book/%s/lesson/intro.html#%d\">%s</a></p>\n", $1, NR, $1 }'
    echo '</body></html>'
  } >"$files/list.html"
  h="$work/r$round-files"
  mkdir -p "$h"
  start_stamped "$h/err" env $(home_env "$h") "$probe" --every-load "file://$files/list.html#0" "$work/files.js"
  pids+=($lpid)
  if [ -n "$(line_after "$h/err" '\[page\] \[bench\] (files done|error)' 300)" ] && grep -q '\[bench\] files done' "$h/err"; then
    record open_file "$(click_to_load "$h/err" | median)"
  else
    echo "the file:// walk did not finish:" >&2
    grep '\[bench\]' "$h/err" >&2
  fi
  stop "$lpid"

  # The peers: the first lesson as a file, their start screen.
  first="$(sed -n 's/.*href="\([^"]*\)".*/\1/p' "$files/list.html" | head -n1)"
  for peer in epiphany surf; do
    h="$work/r$round-$peer"
    mkdir -p "$h"
    case "$peer" in
    epiphany)
      command -v epiphany-browser >/dev/null || continue
      # Its web process runs in a sandbox that does not reach the bench's folder.
      start_stamped "$h/err" env $(home_env "$h") WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
        epiphany-browser --profile="$h/profile" "file://$files/$first" ;;
    surf)
      command -v surf >/dev/null || continue
      start_stamped "$h/err" env $(home_env "$h") HOME="$h" surf "file://$files/$first" ;;
    esac
    pids+=($lpid)
    record "map_$peer" "$(mapped_after "$lpid" 60)"
    sleep_until 8
    kill -0 "$lpid" 2>/dev/null || { echo "$peer ended early:" >&2; cat "$h/err" >&2; continue; }
    read -r total parts < <(pss total "$lpid")
    record "pss_$peer" "$total"
    read -r own _ < <(pss alone "$lpid")
    record "alone_$peer" "$own"
    echo "$peer: $total kB (alone $own kB): $parts" >&2
    if [ "$round" -eq 1 ]; then
      { echo "== $peer, the lesson as a file, 8 s after start: $total kB"; echo "$parts"; pss where "$lpid"; echo; } >>"$work/where"
    fi
    stop "$lpid"
  done
done

m() { printf '%s' "${fig[$1]:-}" | grep -v '^$' | median; }
map_empty="$(m map_empty)" lib_empty="$(m lib_empty)" map_ten="$(m map_ten)" lib_ten="$(m lib_ten)"
pss_empty="$(m pss_empty)" pss_ten="$(m pss_ten)" pss_walk="$(m pss_walk)" pss_walk_start="$(m pss_walk_start)"
open_app="$(m open_app)" open_file="$(m open_file)"
map_epiphany="$(m map_epiphany)" pss_epiphany="$(m pss_epiphany)"
map_surf="$(m map_surf)" pss_surf="$(m pss_surf)"
alone_empty="$(m alone_empty)" alone_ten="$(m alone_ten)" alone_walk="$(m alone_walk)" alone_walk_start="$(m alone_walk_start)"
alone_epiphany="$(m alone_epiphany)" alone_surf="$(m alone_surf)"
lightest="$(printf '%s\n' "$pss_epiphany" "$pss_surf" | grep -v '^$' | sort -g | head -n1)"
lightest_alone="$(printf '%s\n' "$alone_epiphany" "$alone_surf" | grep -v '^$' | sort -g | head -n1)"
grows() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "–"; else printf "%+.1f %%", (a / b - 1) * 100 }'; }
growth="$(grows "$pss_walk" "$pss_walk_start")"
growth_alone="$(grows "$alone_walk" "$alone_walk_start")"
growth_ten="$(grows "$pss_walk" "$pss_ten")"
growth_ten_alone="$(grows "$alone_walk" "$alone_ten")"

cp "$work/where" "$where_file"
{
  echo "# The desktop window against browsers on the same web engine"
  echo
  echo "\`bench/desktop/run.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores, WebKitGTK $(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null || echo '?'),"
  echo "one Xvfb display (1400x1000x24), median of $rounds starts each. The peers are GNOME Web"
  echo "(\`epiphany-browser\` $(dpkg-query -W -f='${Version}' epiphany-browser 2>/dev/null || echo '–')) and \`surf\` $(dpkg-query -W -f='${Version}' surf 2>/dev/null || echo '–'),"
  echo "general-purpose browsers on the same web engine showing the same lesson from a"
  echo "file:// copy: the comparison isolates the application's own overhead. PSS is the"
  echo "proportional set size summed over the whole process tree (the main process, the web"
  echo "process, the network process) 8 s after start."
  echo
  echo "| figure | mirolanta | GNOME Web | surf | ratio to the lightest peer |"
  echo "|---|---:|---:|---:|---:|"
  echo "| exec to a mapped window, empty library (s) | $map_empty | $map_epiphany | $map_surf | $(ratio "$map_empty" "$(printf '%s\n' "$map_epiphany" "$map_surf" | grep -v '^$' | sort -g | head -n1)") |"
  echo "| exec to a mapped window, ten books (s) | $map_ten | | | |"
  echo "| exec to \"ok library\", empty library (s) | $lib_empty | | | |"
  echo "| exec to \"ok library\", ten books (s) | $lib_ten | | | |"
  echo "| PSS, start screen, empty library (MB) | $(mb "$pss_empty") | $(mb "$pss_epiphany") | $(mb "$pss_surf") | $(ratio "$pss_empty" "$lightest") |"
  echo "| PSS, start screen, ten books (MB) | $(mb "$pss_ten") | | | $(ratio "$pss_ten" "$lightest") |"
  echo "| PSS, ten books, the walk's own shelf before its first lesson (MB) | $(mb "$pss_walk_start") | | | $(ratio "$pss_walk_start" "$lightest") |"
  echo "| PSS, back on the shelf after 20 lessons (MB) | $(mb "$pss_walk") | | | $(ratio "$pss_walk" "$lightest") |"
  echo "| PSS alone, start screen, empty library (MB) | $(mb "$alone_empty") | $(mb "$alone_epiphany") | $(mb "$alone_surf") | $(ratio "$alone_empty" "$lightest_alone") |"
  echo "| PSS alone, start screen, ten books (MB) | $(mb "$alone_ten") | | | $(ratio "$alone_ten" "$lightest_alone") |"
  echo "| PSS alone, ten books, the walk's own shelf before its first lesson (MB) | $(mb "$alone_walk_start") | | | $(ratio "$alone_walk_start" "$lightest_alone") |"
  echo "| PSS alone, back on the shelf after 20 lessons (MB) | $(mb "$alone_walk") | | | $(ratio "$alone_walk" "$lightest_alone") |"
  echo
  echo "\"PSS alone\" counts each page the tree holds once, split among the tree's own"
  echo "processes: the PSS the tree would have with nothing else on the machine mapping the"
  echo "same libraries. Plain PSS falls whenever another program on the same web engine runs"
  echo "(other tests, other benches), so the goals are judged on \"alone\"."
  echo
  echo "Growth after 20 lessons against the same window's shelf before its first lesson:"
  echo "$growth_alone alone ($growth PSS). The walk runs in the test probe (the same window,"
  echo "which runs the walk's script in each page); against the ten-book start of the real"
  echo "executable it is $growth_ten_alone alone ($growth_ten PSS)."
  echo
  echo "| lesson opening, median of 20 lessons (ms) | value |"
  echo "|---|---:|"
  echo "| click on \"পড়ো\" to the lesson's load event, shell and \`mirolanta\` scheme | $open_app |"
  echo "| click on a link to the load event, the same lessons as file:// in the same web view | $open_file |"
  echo "| ratio | $(ratio "$open_app" "$open_file") |"
  echo
  echo "Where the memory sits, process by process and mapping by mapping, for the first"
  echo "round: \`bench/results/desktop-where.txt\`."
} >"$results.new"
# Notes kept by hand below the generated part survive a new run.
if [ -f "$results" ] && grep -q '^<!-- notes -->' "$results"; then
  sed -n '/^<!-- notes -->/,$p' "$results" >>"$results.new"
fi
mv "$results.new" "$results"
cat "$results"
