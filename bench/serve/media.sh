#!/usr/bin/env bash
# The desktop window playing a 200 MB lesson audio file: resident memory of the whole
# process tree (the window's process and the web engine's processes) once the lesson
# has loaded, and its peak while the file plays from the start, from the middle and near
# the end. Appends a section to bench/results/serve.md.
#   media.sh <build>   (needs xvfb-run and dbus-run-session, as the desktop tests do)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
results="$here/../results/serve.md"
mb="${ML_MEDIA_MB:-200}"
cmake --build "$build" -j2 --target mirolanta_desktop_probe >/dev/null
probe="$(find "$build" -type f -name mirolanta_desktop_probe -perm -u+x | head -n1)"
if [ -z "$probe" ] || ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  printf '\nThe desktop media run was skipped: it needs the desktop window, xvfb-run and dbus-run-session.\n' >>"$results"
  exit 0
fi

work="$(mktemp -d)"
runner=""
# The window runs in a process group of its own (display, session bus, window and the
# engine's processes), ended as a whole.
cleanup() {
  [ -z "$runner" ] || kill -- "-$runner" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
lesson="$XDG_DATA_HOME/org.mirolanta.desktop/site/book/media-k"
mkdir -p "$lesson/lesson" "$lesson/audio"
python3 "$here/../../tests/fixture/long_wav.py" "$lesson/audio/long.wav" "$mb"
cat >"$lesson/lesson/intro.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>media</title></head>
<body><audio src="../audio/long.wav" preload="auto"></audio></body></html>
HTML
cat >"$work/play.js" <<'JS'
(async () => {
  const log = (m) => fetch('/_log', { method: 'POST', body: '[media] ' + m }).catch(() => {});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const audio = document.querySelector('audio');
  audio.muted = true;
  log('loaded');
  await sleep(3000);
  log('play');
  try {
    await audio.play();
    for (const at of [0, 0.5, 0.95]) {
      audio.currentTime = audio.duration * at;
      await sleep(5000);
      log('at ' + at + ': readyState ' + audio.readyState + ', time ' + Math.round(audio.currentTime));
    }
  } catch (e) {
    log('error ' + e);
  }
  log('done');
})();
JS

# The resident set in kB of a process and all its descendants.
tree_kb() {
  local total=0 p
  for p in $(pstree -pT "$1" 2>/dev/null | grep -o '([0-9]*)' | tr -d '()'); do
    total=$((total + $(awk '$1 == "VmRSS:" {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

MIROLANTA_SERVER="http://127.0.0.1:9" setsid xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  "$probe" mirolanta://localhost/book/media-k/lesson/intro "$work/play.js" 2>"$work/stderr" &
runner=$!
window=""
base=0 peak=0 deadline=$((SECONDS + 120))
while ! grep -q '^\[page\] \[media\] done$' "$work/stderr" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || { cat "$work/stderr" >&2; echo "the media lesson did not finish" >&2; exit 1; }
  [ -n "$window" ] || window="$(pgrep -n -f "^$probe " || true)"
  now=0
  [ -z "$window" ] || now="$(tree_kb "$window")"
  if [ "$base" -eq 0 ] && grep -q '^\[page\] \[media\] play$' "$work/stderr"; then base="$now"; fi
  [ "$now" -gt "$peak" ] && peak="$now"
  sleep 0.25
done
grep '^\[page\] \[media\]' "$work/stderr"
{
  echo
  echo "## The desktop window playing a $mb MB lesson audio file"
  echo
  echo "Resident set of the window's whole process tree (\`bench/serve/media.sh\`, sampled every"
  echo "0.25 s): once the lesson has loaded, and the peak while the file plays from its start, its"
  echo "middle and near its end."
  echo
  echo "| file MB | tree after load MB | tree peak MB | growth MB |"
  echo "|---:|---:|---:|---:|"
  echo "| $mb | $((base / 1024)) | $((peak / 1024)) | $(((peak - base) / 1024)) |"
} >>"$results"
tail -7 "$results"
