#!/usr/bin/env bash
# Tests of the real desktop window.
#   desktop_test.sh fatal <mirolanta>                         start-up failures
#   desktop_test.sh smoke <mirolanta> <demo-server> <artifacts>  the shell page works, and
#                                       a second start leaves it the only window
#   desktop_test.sh probe <mirolanta_desktop_probe>           content pages cannot call commands
#   desktop_test.sh journey <mirolanta_desktop_probe> <demo-server> <artifacts>
#                                       a download with its events, then a lesson page
#                                       whose audio loads
#   desktop_test.sh large <mirolanta_desktop_probe>           a file of many pieces comes
#                                       byte for byte, and a lesson's long audio plays
#   desktop_test.sh comfort <mirolanta_desktop_probe> <demo-server> <artifacts>
#                                       the text size keys, wheel and buttons, kept across
#                                       a restart; a lesson opened from the book page comes
#                                       back on the shelf's card; the history keys and buttons
#   desktop_test.sh atspi <mirolanta> <demo-server> <artifacts>
#                                       the chooser's buttons as a screen reader finds them
#                                       on the accessibility bus, and two of them pressed there
# smoke and probe expect a display (run them under xvfb-run).
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
ml_own_session_bus "$0" "$@"

mode="$1"
app="$2"
ml_work

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/stderr" ]; then echo "--- application stderr ---" >&2; cat "$work/stderr" >&2; fi
  exit 1
}

# Every file the window writes stays in the test's directory.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
data="$XDG_DATA_HOME/org.mirolanta.desktop"

# Waits up to $2 seconds until every extended regex in $3… matches a line of $1.
await_lines() {
  local file="$1" seconds="$2"
  shift 2
  local deadline=$((SECONDS + seconds)) pattern missing
  while :; do
    missing=""
    for pattern in "$@"; do grep -Eq -- "$pattern" "$file" 2>/dev/null || missing="$pattern"; done
    [ -z "$missing" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && { echo "missing: $missing" >&2; return 1; }
    sleep 0.5
  done
}

# Starts the window with the arguments given (a start page, a script file), its
# standard error into $work/stderr, among the processes ended at exit.
open_window() {
  "$app" "$@" 2>"$work/stderr" &
  pids+=("$!")
}

# Starts the demo content server $1, points the application at it and makes the
# artifacts folder $2.
start_demo() {
  demo="$1"
  artifacts="$2"
  mkdir -p "$artifacts"
  "$demo" --port 0 >"$work/demo.out" &
  pids+=("$!")
  await_lines "$work/demo.out" 20 '^origin: ' || fail "the demo content server did not start"
  export MIROLANTA_SERVER="$(sed -n 's/^origin: //p' "$work/demo.out" | head -1)"
}

launch=()  # what the application runs under: nothing, or xvfb-run for a display
expect_fatal() {
  local what="$1" expected="$2"
  shift 2
  local out rc
  out="$("${launch[@]}" env "$@" "$app" 2>&1 >/dev/null)"
  rc=$?
  [ "$rc" -ne 0 ] || fail "$what: exit status 0"
  case "$out" in "$expected"*) ;; *) fail "$what: stderr was '$out'" ;; esac
  echo "ok: $what -> $out"
}

case "$mode" in
fatal)
  expect_fatal "no data directory" "no app data dir: " -u XDG_DATA_HOME -u HOME
  expect_fatal "no display" "error while running মিরোলান্তা: " -u DISPLAY -u WAYLAND_DISPLAY
  # The data directory is made only once a display is open, so the failure to make it
  # shows where there is one.
  touch "$work/file"
  if command -v xvfb-run >/dev/null; then
    launch=(xvfb-run -a)
    expect_fatal "data directory cannot be created" "error while running মিরোলান্তা: Not a directory" \
      XDG_DATA_HOME="$work/file"
    launch=()
  else
    expect_fatal "data directory cannot be created" "error while running মিরোলান্তা: " \
      XDG_DATA_HOME="$work/file"
  fi
  ;;

smoke)
  start_demo "$3" "$4"

  open_window
  await_lines "$work/stderr" 60 \
    '^\[page\] \[ui\] mirolanta-app://localhost/index\.html :: ok info$' \
    '^\[page\] \[ui\] .* ok library$' \
    '^\[page\] \[ui\] .* ok manifest$' || fail "the shell page did not finish loading"
  grep -Eq '^\[page\] \[ui\] .* :: (fail|error|rejection) ' "$work/stderr" && fail "the page logged a failure"
  # The first screen is painted once its fonts have loaded; keep the shot taken after
  # the display stopped changing for two seconds.
  shot="$artifacts/desktop-shell.png"
  last="" same=0
  for _ in $(seq 30); do
    sleep 1
    import -window root "$work/shot.png" || fail "no screenshot"
    now="$(identify -format '%#' "$work/shot.png")"
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    last="$now"
    [ "$same" -ge 2 ] && break
  done
  cp "$work/shot.png" "$shot"
  # The screen is 1400x1000: a centred 1200x820 window sits at +100+90.
  window="$(xwininfo -root -tree | awk '/ 1200x820\+100\+90 / { print $1; exit }')"
  [ -n "$window" ] || fail "no centred 1200x820 window: $(xwininfo -root -tree)"
  props="$(xprop -id "$window" WM_NORMAL_HINTS _NET_WM_NAME)"
  grep -q 'program specified minimum size: 760 by 560' <<<"$props" || fail "minimum size: $props"
  grep -qF '_NET_WM_NAME(UTF8_STRING) = "মিরোলান্তা"' <<<"$props" || fail "title: $props"
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the window closed by itself"
  echo "ok: shell page loaded; screenshot $shot"

  # A second start leaves the data directory as it is (the web view's own folder
  # aside, which the first window keeps using) and the first window the only one.
  app_files() {
    ls -lA --full-time "$data" | grep -Ev '^total | webview$'
    find "$data" -path "$data/webview" -prune -o -type f -exec sha256sum {} + | sort
  }
  windows() { xwininfo -root -tree | grep -c ' 1200x820+100+90 '; }
  before="$(app_files)"
  expect_one_window() {
    [ "$(app_files)" = "$before" ] || fail "$1: the data directory changed"
    [ "$(windows)" -eq 1 ] || fail "$1: $(windows) windows: $(xwininfo -root -tree)"
    kill -0 "${pids[-1]}" 2>/dev/null || fail "$1: the first window closed"
  }
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # The session bus hands the start over to the first window, which comes to the front.
    timeout 30 "$app" 2>"$work/second.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "second start with a session bus: exit status $rc: $(cat "$work/second.err")"
    expect_one_window "second start with a session bus"
    echo "ok: a second start hands over to the first window and exits 0"
  else
    echo "note: no session bus; the hand-over to the first window is not tested"
  fi
  # Without a bus nothing can be handed over: the data directory's owner refuses it.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" timeout 30 "$app" 2>"$work/second.err"
  rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "second start without a bus: exit status $rc"
  grep -qxF "error while running মিরোলান্তা: another copy of মিরোলান্তা is using the data directory $data" \
    "$work/second.err" || fail "second start without a bus said: $(cat "$work/second.err")"
  expect_one_window "second start without a bus"
  echo "ok: without a session bus a second start is refused: $(tail -n1 "$work/second.err")"
  ;;

probe)
  mkdir -p "$data/site"
  # One installed book that a forged remove_book would take away.
  printf '%s' '{"server":null,"shared_hash":null,"shared_files":[],"ext":{},"books":{"fake":{"id":"fake","title":"probe","class_n":1,"class_label":"one","cover":null,"color":null,"downloaded_at":"2026-01-01T00:00:00Z","chapters":{}}}}' \
    >"$data/state.json"
  cp "$data/state.json" "$work/state.before"
  # A page of another origin, framed by the probe page, that tries to write to the log.
  mkdir -p "$work/foreign"
  cat >"$work/foreign/foreign.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head><body><script>
const forged = (init) => fetch('mirolanta://localhost/_log', Object.assign({ method: 'POST' }, init))
  .then(() => 'answered', () => 'refused');
Promise.all([forged({ mode: 'no-cors', body: '[foreign] no-cors' }),
             forged({ body: '[foreign] cors' }),
             forged({ mode: 'no-cors', referrerPolicy: 'no-referrer', body: '[foreign] no referrer' }),
             fetch('mirolanta://localhost/probe.html').then((r) => r.text()).then(() => 'read', () => 'refused')])
  .then((r) => parent.postMessage('foreign-sent ' + r.join(','), '*'));
</script></body></html>
HTML
  foreign_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/foreign" "$foreign_port" >/dev/null 2>&1 &
  pids+=("$!")
  # A lesson's font from the outside copies, as a lesson's stylesheet names one.
  mkdir -p "$data/site/_ext/fonts.gstatic.com/s"
  cp "$(dirname "$0")/../../ui/fonts/bengali.woff2" "$data/site/_ext/fonts.gstatic.com/s/probe.woff2"
  cat >"$data/site/probe.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>probe</title>
<style>@font-face{font-family:'Probe Bengali';src:url(/_ext/fonts.gstatic.com/s/probe.woff2) format('woff2')}</style>
</head><body>
<iframe src="http://127.0.0.1:$foreign_port/foreign.html"></iframe><script>
HTML
  cat >>"$data/site/probe.html" <<'HTML'
function log(m) { fetch('/_log', { method: 'POST', body: '[probe] ' + m }).catch(() => {}); }
// The foreign page's requests have been answered; a line of theirs would be there by now.
window.addEventListener('message', (e) => {
  if (String(e.data).startsWith('foreign-sent')) setTimeout(() => log(String(e.data)), 1000);
});
log('control \x1b[31mred\nforged line');
fetch('/_log', { method: 'POST', body: 'x'.repeat(2 << 20) }).then((r) => log('oversized ' + r.status));
document.fonts.load("16px 'Probe Bengali'", 'অ').then((f) => log('font ' + f.map((x) => x.status).join()),
  (e) => log('font failed ' + e));
log('bridge ' + typeof window.mirolanta);
log('event-hook ' + typeof window.__mirolantaEvent);
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirolanta;
if (!port) {
  log('forged unavailable');
} else {
  port.postMessage(JSON.stringify({ cmd: 'remove_book', args: { id: 'fake' } }))
    .then((r) => log('forged accepted ' + r), (e) => log('forged refused ' + (e && e.message || e)));
}
</script></body></html>
HTML
  export MIROLANTA_SERVER="http://127.0.0.1:9"
  open_window mirolanta://localhost/probe.html
  await_lines "$work/stderr" 60 '^\[page\] \[probe\] bridge ' '^\[page\] \[probe\] event-hook ' \
    '^\[page\] \[probe\] forged ' || fail "the probe page did not report"
  grep -q '^\[page\] \[probe\] bridge undefined$' "$work/stderr" || fail "window.mirolanta exists on a content page"
  grep -q '^\[page\] \[probe\] event-hook undefined$' "$work/stderr" || fail "the event hook exists on a content page"
  grep -q '^\[page\] \[probe\] forged refused ' "$work/stderr" || fail "a forged command was not refused"
  await_lines "$work/stderr" 30 '^\[page\] \[probe\] foreign-sent ' || fail "the foreign page did not report"
  ! grep -q '\[foreign\]' "$work/stderr" || fail "a page of another origin wrote to the log"
  grep -q '^\[page\] \[probe\] foreign-sent .*,refused$' "$work/stderr" || fail "a page of another origin read a content page"
  await_lines "$work/stderr" 30 '^\[page\] \[probe\] font ' || fail "the font did not report"
  grep -q '^\[page\] \[probe\] font loaded$' "$work/stderr" || fail "a content page's font did not load"
  grep -qF '[page] [probe] control \x1b[31mred\x0aforged line' "$work/stderr" ||
    fail "control characters of a page's line were not escaped"
  await_lines "$work/stderr" 30 '^\[page\] \[probe\] oversized 413$' || fail "an oversized body was not refused"
  cmp -s "$data/state.json" "$work/state.before" || fail "state.json changed"
  grep '^\[page\] \[probe\]' "$work/stderr"
  echo "ok: a content page reaches no command"
  ;;

large)
  # A lesson with a file longer than many of the router's pieces and a long audio
  # narration (ML_MEDIA_MB megabytes, 50 unless set: a larger one lets a person watch
  # the window's memory while it plays).
  lesson="$data/site/book/long-k"
  mkdir -p "$lesson/lesson" "$lesson/data" "$lesson/audio"
  head -c $((3 * 256 * 1024 + 77)) /dev/urandom >"$lesson/data/pieces.bin"
  python3 "$(dirname "$0")/../fixture/long_wav.py" "$lesson/audio/long.wav" "${ML_MEDIA_MB:-50}"
  cat >"$lesson/lesson/intro.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>long</title></head>
<body><audio src="../audio/long.wav" preload="auto"></audio></body></html>
HTML
  cat >"$work/large.js" <<'JS'
(async () => {
  const log = (m) => fetch('/_log', { method: 'POST', body: '[large] ' + m }).catch(() => {});
  try {
    const bytes = await (await fetch('../data/pieces.bin')).arrayBuffer();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    log('pieces ' + bytes.byteLength + ' ' + Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''));
    const audio = document.querySelector('audio');
    audio.muted = true;  // plays without a user's gesture
    await audio.play();
    const start = audio.currentTime;
    const end = Date.now() + 60000;
    while (Date.now() < end && !(audio.readyState >= 2 && audio.currentTime > start + 0.5))
      await new Promise((resolve) => setTimeout(resolve, 100));
    log('audio readyState ' + audio.readyState + ', advanced ' + (audio.currentTime > start + 0.5) +
        ', error ' + (audio.error ? audio.error.code : 'none'));
    // The markup shows the address the element really plays from.
    log('audio from ' + (/src="http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/book\/long-k\/audio\/long\.wav"/.test(audio.outerHTML) ? 'loopback' : audio.outerHTML));
  } catch (e) {
    log('error ' + e);
  }
  log('done');
})();
JS
  export MIROLANTA_SERVER="http://127.0.0.1:9"
  open_window mirolanta://localhost/book/long-k/lesson/intro "$work/large.js"
  await_lines "$work/stderr" 120 '^\[page\] \[large\] done$' || fail "the large lesson did not report"
  grep '^\[page\] \[large\]' "$work/stderr"
  expected="$(stat -c %s "$lesson/data/pieces.bin") $(sha256sum "$lesson/data/pieces.bin" | cut -d' ' -f1)"
  grep -qxF "[page] [large] pieces $expected" "$work/stderr" || fail "the file of many pieces did not come byte for byte"
  grep -qxE '\[page\] \[large\] audio readyState [234], advanced true, error none' "$work/stderr" ||
    fail "the long audio did not play"
  grep -qxF '[page] [large] audio from loopback' "$work/stderr" ||
    fail "the long audio did not play from the media address"
  echo "ok: a file of many pieces byte for byte; the long audio plays"
  ;;

journey)
  start_demo "$3" "$4"
  # Runs in the shell page: downloads the first book of the catalogue, counts the
  # events the bridge delivers, then opens the book's first chapter.
  cat >"$work/journey.js" <<'JS'
(async () => {
  const log = (m) => fetch('mirolanta://localhost/_log', { method: 'POST', body: '[journey] ' + m }).catch(() => {});
  try {
    const { manifest } = await window.mirolanta.invoke('manifest', {});
    const book = manifest.classes[0].books[0];
    let progress = 0;
    window.mirolanta.listen('dl-progress', () => { progress += 1; });
    const done = new Promise((resolve) => window.mirolanta.listen('dl-done', resolve));
    const started = await window.mirolanta.invoke('start_download', { plan: { books: [book.id], chapters: null } });
    log('started ' + JSON.stringify(started));
    const message = await done;
    log('done ' + message.event + ' ' + JSON.stringify(message.payload) + ' after ' + (progress > 0 ? 'progress' : 'no progress'));
    const library = await window.mirolanta.invoke('library', {});
    const installed = JSON.stringify(library).includes(JSON.stringify(book.id));
    log('library ' + (installed ? 'has the book' : 'lacks the book'));
    try {
      await window.mirolanta.invoke('no_such_command', {});
      log('unknown command accepted');
    } catch (e) {
      log('unknown command rejected with a ' + typeof e);
    }
    log('opening ' + book.chapters[0].key);
    location.href = 'mirolanta://localhost/book/' + book.chapters[0].key + '/lesson/intro';
  } catch (e) {
    log('error ' + e);
  }
})();
JS
  open_window mirolanta-app://localhost/index.html "$work/journey.js"
  await_lines "$work/stderr" 90 '^\[page\] \[journey\] (opening|error)' || fail "the journey did not finish"
  grep '^\[page\] \[journey\]' "$work/stderr"
  grep -q '^\[page\] \[journey\] started null$' "$work/stderr" || fail "start_download did not answer null"
  grep -q '^\[page\] \[journey\] done dl-done {"ok":true[,}].* after progress$' "$work/stderr" ||
    fail "no successful dl-done after dl-progress events"
  grep -q '^\[page\] \[journey\] library has the book$' "$work/stderr" || fail "the book is not in the library"
  grep -q '^\[page\] \[journey\] unknown command rejected with a string$' "$work/stderr" ||
    fail "an unknown command was not rejected with its text"
  [ -f "$data/state.json" ] || fail "no state.json after the download"
  # The data directory holds the application's files and the web view's own folder.
  extra="$(ls -A "$data" | grep -Evx 'state\.json|manifest\.json|site|owner\.lock|webview' || true)"
  [ -z "$extra" ] || fail "unexpected files in the data directory: $extra"
  sleep 3  # the lesson page paints
  import -window root "$artifacts/desktop-lesson.png" || fail "no screenshot"
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the window closed by itself"
  echo "ok: download with events, lesson opened; screenshot $artifacts/desktop-lesson.png"

  # The lesson's audio plays from the content scheme: its own <audio> element, and
  # the same address set from a script in each way a page can.
  # A session's end (SIGTERM) shuts the application down in order: it returns from
  # main with status 0, promptly, and the library it saved reads back.
  kill -TERM "${pids[-1]}"
  for _ in $(seq 1 40); do kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.5; done
  kill -0 "${pids[-1]}" 2>/dev/null && fail "the window did not end within 20 s of SIGTERM"
  wait "${pids[-1]}"
  rc=$?
  [ "$rc" -eq 0 ] || fail "SIGTERM: exit status $rc"
  python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["books"]' "$data/state.json" ||
    fail "state.json does not read back after the shutdown"
  echo "ok: SIGTERM ends the window with status 0 and the library intact"
  key="$(sed -n 's/^\[page\] \[journey\] opening //p' "$work/stderr" | head -n1)"
  cat >"$work/media.js" <<'JS'
(async () => {
  const log = (m) => fetch('/_log', { method: 'POST', body: '[media] ' + m }).catch(() => {});
  // Resolves once `el` has its metadata or an error, or after 20 s.
  const settle = (el) => new Promise((resolve) => {
    const end = Date.now() + 20000;
    (function poll() {
      if (el.readyState >= 1 || el.error || Date.now() > end) resolve(el);
      else setTimeout(poll, 50);
    })();
  });
  try {
    const lesson = document.querySelector('audio');
    const url = lesson.src;
    log('lesson audio ' + url);
    // Read, not yet listened to: its audio (preload "none") and one more given by a
    // <source> in markup wait without a media address, so the media engine has not
    // started; each one's own play button plays it.
    lesson.insertAdjacentHTML('afterend', '<audio controls preload="none"><source src="' + url + '"></audio>');
    const sourced = lesson.nextElementSibling;
    await new Promise((r) => setTimeout(r, 1000));
    lesson.scrollIntoView({ block: 'center' });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
    const loopback = /src="http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\//;
    const button = (el) => {  // the play button's middle: 23 px into the controls
      const box = el.getBoundingClientRect();
      return Math.round(box.left + 23) + ' ' + Math.round(box.top + box.height / 2);
    };
    const playing = (el) => new Promise((resolve) => {
      el.addEventListener('playing', () => resolve(true), { once: true });
      setTimeout(() => resolve(false), 30000);
    });
    const played = [playing(lesson), playing(sourced)];
    log('unplayed ' + (/src="http:/.test(lesson.outerHTML + sourced.outerHTML) ? 'with a media address' : 'idle') +
        ', play buttons at ' + button(lesson) + ' ' + button(sourced));
    log('own play button: ' + ((await played[0]) ? 'plays' : 'silent') + ' from ' +
        (loopback.test(lesson.outerHTML) ? 'loopback' : lesson.outerHTML));
    log('own play button, <source>: ' + ((await played[1]) ? 'plays' : 'silent') + ' from ' +
        (loopback.test(sourced.outerHTML) ? 'loopback' : sourced.outerHTML));
    sourced.remove();
    const cases = [
      ['markup', () => { lesson.preload = 'metadata'; lesson.load(); return lesson; }],
      ['new Audio', () => new Audio(url)],
      ['setAttribute', () => { const a = document.createElement('audio'); a.setAttribute('src', url); return a; }],
      ['source child', () => {
        const a = document.createElement('audio');
        const source = document.createElement('source');
        source.src = url;
        a.append(source);
        document.body.append(a);
        return a;
      }],
    ];
    for (const [name, make] of cases) {
      const el = await settle(make());
      log(name + ': metadata ' + (el.readyState >= 1) + ', error ' + (el.error ? el.error.code : 'none') +
          ', currentSrc ' + (el.currentSrc === url ? 'the lesson address' : el.currentSrc));
    }
  } catch (e) {
    log('error ' + e);
  }
  log('done');
})();
JS
  open_window "mirolanta://localhost/book/$key/lesson/intro" "$work/media.js"
  await_lines "$work/stderr" 60 '^\[page\] \[media\] unplayed ' || fail "the lesson's audio was not found"
  grep -qE '^\[page\] \[media\] unplayed idle, ' "$work/stderr" ||
    fail "an unplayed lesson audio has a media address"
  descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
  web="$(for p in $(descendants "${pids[-1]}"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ] && echo "$p"; done | head -n1)"
  [ -n "$web" ] || fail "no web process"
  # The engine's own libraries are always mapped; its plugins load when it starts.
  ! grep -q '/gstreamer-1\.0/' "/proc/$web/maps" || fail "the media engine started for audio nobody played"
  read -r x1 y1 x2 y2 < <(sed -n 's/^\[page\] \[media\] unplayed idle, play buttons at //p' "$work/stderr")
  window="$(xdotool search --onlyvisible --pid "${pids[-1]}" | head -n1)"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove "$((X + x1))" "$((Y + y1))" click 1
  sleep 1
  xdotool mousemove "$((X + x2))" "$((Y + y2))" click 1
  await_lines "$work/stderr" 60 '^\[page\] \[media\] done$' || fail "the media checks did not finish"
  grep '^\[page\] \[media\]' "$work/stderr"
  grep -qx "\[page\] \[media\] lesson audio mirolanta://localhost/book/$key/audio/narration.wav" "$work/stderr" ||
    fail "the lesson has no audio element of its own"
  grep -qx '\[page\] \[media\] own play button: plays from loopback' "$work/stderr" ||
    fail "the lesson's own play button did not play its audio from the media address"
  grep -qx '\[page\] \[media\] own play button, <source>: plays from loopback' "$work/stderr" ||
    fail "the own play button of audio with a <source> did not play it from the media address"
  for case in 'markup' 'new Audio' 'setAttribute' 'source child'; do
    grep -qx "\[page\] \[media\] $case: metadata true, error none, currentSrc the lesson address" "$work/stderr" ||
      fail "$case: the lesson audio did not load"
  done
  echo "ok: the lesson's audio loads from the content scheme"
  ;;

comfort)
  start_demo "$3" "$4"
  # The keys go where the pointer and the focus are: the middle of the centred window.
  xdotool mousemove 700 500
  window_id() { xwininfo -root -tree | awk '/ 1200x820\+100\+90 / { print $1; exit }'; }
  zoom() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["zoom"])' "$data/settings.json" 2>/dev/null; }
  # Waits up to 20 s for the saved text size to be $1.
  await_zoom() {
    local deadline=$((SECONDS + 20))
    until [ "$(zoom)" = "$1" ]; do
      [ "$SECONDS" -ge "$deadline" ] && fail "$2: the saved text size is '$(zoom)', not $1"
      sleep 0.2
    done
    echo "ok: $2 -> $1"
  }
  stop_window() {
    kill -TERM "${pids[-1]}"
    wait "${pids[-1]}" || fail "the window ended with status $?"
  }
  log_js="const log = (m) => fetch('mirolanta://localhost/_log', { method: 'POST', body: '[comfort] ' + m }).catch(() => {});
const until = async (test) => { const end = Date.now() + 20000; while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 100)); return test(); };"
  # Opens the window on $1 with a script that runs the body read from standard input in
  # an async function, with log and until above.
  open_with_steps() {
    { echo "$log_js"; echo "(async () => {"; cat; echo "})();"; } >"$work/steps.js"
    open_window "$1" "$work/steps.js"
  }

  # 1. Download the catalogue's first book, as the page would.
  open_with_steps mirolanta-app://localhost/index.html <<'JS'
  try {
    const { manifest } = await window.mirolanta.invoke('manifest', {});
    const book = manifest.classes[0].books[0];
    const done = new Promise((resolve) => window.mirolanta.listen('dl-done', resolve));
    await window.mirolanta.invoke('start_download', { plan: { books: [book.id], chapters: null } });
    log('done ' + JSON.stringify((await done).payload.ok) + ' ' + book.id);
  } catch (e) { log('error ' + e); }
JS
  await_lines "$work/stderr" 90 '^\[page\] \[comfort\] (done|error)' || fail "the download did not finish"
  grep -q '^\[page\] \[comfort\] done true ' "$work/stderr" || fail "the download failed"
  book="$(sed -n 's/^\[page\] \[comfort\] done true //p' "$work/stderr")"
  stop_window

  # 2. The book page's first "পড়ো" link, clicked: the lesson opens and is recorded.
  #    Ctrl+plus three times is 150 %; Ctrl+wheel down and up steps away and back.
  open_with_steps "mirolanta-app://localhost/index.html#book/$book" <<'JS'
  const link = await until(() => document.querySelector('#view .ch a.open'));
  log('opening ' + (link ? link.getAttribute('href') : 'nothing'));
  if (link) link.click();
JS
  await_lines "$work/stderr" 60 '^\[page\] \[comfort\] opening ' || fail "the book page did not show"
  lesson="$(sed -n 's/^\[page\] \[comfort\] opening //p' "$work/stderr")"
  key="${lesson#mirolanta://localhost/book/}"
  key="${key%/lesson/intro}"
  [ "$lesson" = "mirolanta://localhost/book/$key/lesson/intro" ] || fail "the book page has no lesson link: $lesson"
  deadline=$((SECONDS + 20))
  until grep -qF "\"chapter\":\"$key\"" "$data/reading.json" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && fail "the opened lesson was not recorded"
    sleep 0.2
  done
  sleep 2  # the lesson page paints
  xdotool key ctrl+plus
  await_zoom 1.1 "Ctrl+plus"
  xdotool key ctrl+plus ctrl+plus
  await_zoom 1.5 "Ctrl+plus twice more"
  xdotool keydown ctrl click 5 keyup ctrl
  await_zoom 1.25 "Ctrl+wheel down"
  xdotool keydown ctrl click 4 keyup ctrl
  await_zoom 1.5 "Ctrl+wheel up"
  sleep 1
  import -window "$(window_id)" "$artifacts/desktop-lesson-150.png" || fail "no screenshot"
  echo "ok: the lesson at 150 %; screenshot $artifacts/desktop-lesson-150.png"
  stop_window

  # 3. After a restart: the level holds (a view 1200 pixels wide is 800 CSS pixels at
  #    150 %), the shelf's card leads to the lesson, and the header's button zooms the
  #    whole window too.
  open_with_steps "mirolanta-app://localhost/index.html#shelf" <<'JS'
  const card = await until(() => document.querySelector('#view .continue a.cont'));
  log('card ' + (card ? card.getAttribute('href') : 'none'));
  log('width ' + window.innerWidth);
  log('text size ' + JSON.stringify(await window.mirolanta.invoke('text_size', {})));
  document.getElementById('text-smaller').click();
  await until(() => window.innerWidth !== 800);
  log('width after the button ' + window.innerWidth);
JS
  await_lines "$work/stderr" 60 '^\[page\] \[comfort\] width after the button ' || fail "the shelf did not report"
  grep '^\[page\] \[comfort\]' "$work/stderr"
  grep -qxF "[page] [comfort] card $lesson" "$work/stderr" || fail "the shelf's card does not lead to the lesson"
  grep -qxF '[page] [comfort] width 800' "$work/stderr" || fail "the window is not at 150 % after a restart"
  grep -qxF '[page] [comfort] text size {"zoom":1.5,"window_zooms":true}' "$work/stderr" || fail "text_size"
  grep -qxF '[page] [comfort] width after the button 960' "$work/stderr" || fail "the button did not zoom the window to 125 %"
  await_zoom 1.25 "the header's অ− button"
  xdotool key ctrl+0
  await_zoom 1.0 "Ctrl+0"
  stop_window

  # 4. History: Alt+Left/Right, Backspace and the mouse's back and forward buttons
  #    between two pages; Backspace in a text field deletes a character instead.
  mkdir -p "$data/site/hist"
  page_js="const log = (m) => fetch('/_log', { method: 'POST', body: '[hist] ' + m }).catch(() => {});"
  cat >"$data/site/hist/a.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>a</title></head><body><h1>a</h1>
<script>$page_js addEventListener('pageshow', () => log('at a'));</script></body></html>
HTML
  cat >"$data/site/hist/b.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>b</title></head><body>
<input id="t" value="xyz" style="position:fixed;left:0;top:0;width:600px;height:200px;font-size:40px">
<script>$page_js addEventListener('pageshow', () => log('at b'));
document.getElementById('t').addEventListener('input', (e) => log('typed ' + e.target.value));</script></body></html>
HTML
  echo "location.href = 'b.html';" >"$work/hist.js"
  open_window mirolanta://localhost/hist/a.html "$work/hist.js"
  visits() { grep -c "^\[page\] \[hist\] at $1\$" "$work/stderr"; }
  # After the action $1, page $2 shows for the $3rd time.
  expect_visit() {
    local deadline=$((SECONDS + 20))
    until [ "$(visits "$2")" -ge "$3" ]; do
      [ "$SECONDS" -ge "$deadline" ] && fail "$1: page $2 did not show (a $(visits a) times, b $(visits b) times)"
      sleep 0.2
    done
    echo "ok: $1 -> $2"
  }
  expect_visit "start" b 1
  xdotool key alt+Left;   expect_visit "Alt+Left" a 2
  xdotool key alt+Right;  expect_visit "Alt+Right" b 2
  xdotool key BackSpace;  expect_visit "Backspace" a 3
  xdotool click 9;        expect_visit "the forward button" b 3
  xdotool click 8;        expect_visit "the back button" a 4
  xdotool key alt+Right;  expect_visit "Alt+Right" b 4
  xdotool mousemove 300 190 click 1 key End BackSpace
  await_lines "$work/stderr" 20 '^\[page\] \[hist\] typed xy$' || fail "Backspace did not reach the text field"
  sleep 1
  [ "$(visits a)" -eq 4 ] || fail "Backspace in a text field went back"
  echo "ok: Backspace in a text field deletes and stays"
  ;;

atspi)
  # The accessibility bus starts on the session bus when the window asks for it; nothing
  # may switch the toolkit's or the web view's bridge to it off.
  start_demo "$3" "$4"
  unset NO_AT_BRIDGE GTK_A11Y
  open_window
  await_lines "$work/stderr" 60 '^\[page\] \[ui\] .* ok manifest$' || fail "the shell page did not finish loading"
  # Debian's python3-pyatspi belongs to Debian's own Python.
  /usr/bin/python3 "$(dirname "$0")/atspi_check.py" "$MIROLANTA_SERVER" || fail "the screen reader's view of the chooser"
  import -window root "$artifacts/desktop-atspi.png" || fail "no screenshot"
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the window closed by itself"
  ;;

*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
