#!/usr/bin/env bash
# The desktop window's folder chooser, under a virtual display:
#   folder_test.sh <mirolanta_desktop_probe> <artifacts>
# The shell page says it has a chooser (`info` folder_chooser true); `choose_folder`
# refuses an unknown purpose, opens the chooser over the window, answers the folder
# the student picks as its absolute path, and answers null when they cancel; the
# import screen's own button puts the chosen folder into its field.
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
ml_own_session_bus "$0" "$@"

app="$1"
artifacts="$2"
ml_work

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/stderr" ] && { echo "--- application stderr ---" >&2; cat "$work/stderr" >&2; }
  exit 1
}

# Waits up to $2 seconds until the extended regex $3 matches a line of $1.
await_line() {
  local deadline=$((SECONDS + $2))
  until grep -Eq -- "$3" "$1" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.3
  done
}

# The platform chooser is GTK's own dialog here: no desktop portal on this bus.
export GTK_USE_PORTAL=0
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export MIROLANTA_SERVER="http://127.0.0.1:9"
mkdir -p "$artifacts" "$work/usb/boi folder"
chosen="$work/usb/boi folder"

cat >"$work/folder.js" <<'JS'
(async () => {
  const log = (m) => fetch('mirolanta://localhost/_log', { method: 'POST', body: '[folder] ' + m }).catch(() => {});
  const call = (cmd, args) => window.mirolanta.invoke(cmd, args);
  try {
    log('info folder_chooser ' + (await call('info', {})).folder_chooser);
    try {
      log('unknown purpose answered ' + JSON.stringify(await call('choose_folder', { purpose: 'x' })));
    } catch (e) {
      log('unknown purpose refused: ' + e);
    }
    log('choosing for export');
    log('chosen ' + JSON.stringify(await call('choose_folder', { purpose: 'export' })));
    log('choosing for import');
    log('cancelled ' + JSON.stringify(await call('choose_folder', { purpose: 'import' })));
    // The import screen's button: the chosen folder lands in the field and is read.
    location.hash = '#import';
    const wait = async (test) => { for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 100)); };
    await wait(() => document.getElementById('pick-import'));
    log('page button ' + (document.getElementById('pick-import') || {}).textContent);
    document.getElementById('pick-import').click();
    await wait(() => document.querySelector('#view .err'));
    log('field ' + JSON.stringify(document.getElementById('share-source').value));
  } catch (e) {
    log('error ' + e);
  }
  log('done');
})();
JS

"$app" mirolanta-app://localhost/index.html "$work/folder.js" 2>"$work/stderr" &
pids+=("$!")

# The dialog by its title, once it is on screen; focus goes to it (no window manager).
dialog() {
  local id="" deadline=$((SECONDS + 20))
  while [ -z "$id" ]; do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)"
    [ -n "$id" ] && break
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.3
  done
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.5
  echo "$id"
}

await_line "$work/stderr" 60 '^\[page\] \[folder\] choosing for export$' || fail "the page did not reach the chooser"
id="$(dialog 'কপি করবে')" || fail "no folder chooser opened: $(xwininfo -root -tree | grep -v 'has no name')"
import -window root "$artifacts/desktop-folder-chooser.png" 2>/dev/null || true
# The location field takes a typed path; Return takes the folder it names.
xdotool key ctrl+l
sleep 0.5
xdotool type --delay 15 "$chosen"
sleep 0.5
xdotool key Return
await_line "$work/stderr" 20 '^\[page\] \[folder\] chosen ' || {
  xdotool key Return  # a first Return may only have opened the folder
  await_line "$work/stderr" 20 '^\[page\] \[folder\] chosen ' || fail "the chosen folder was not answered"
}

await_line "$work/stderr" 20 '^\[page\] \[folder\] choosing for import$' || fail "the second call did not come"
dialog 'বইয়ের ফোল্ডারটি' >/dev/null || fail "no second chooser opened"
xdotool key Escape
await_line "$work/stderr" 20 '^\[page\] \[folder\] page button ' || fail "the cancelled chooser was not answered"
dialog 'বইয়ের ফোল্ডারটি' >/dev/null || fail "the import screen's button opened no chooser"
xdotool key ctrl+l
sleep 0.5
xdotool type --delay 15 "$chosen"
sleep 0.5
xdotool key Return
await_line "$work/stderr" 30 '^\[page\] \[folder\] done$' || fail "the import screen did not take the chosen folder"

grep '^\[page\] \[folder\]' "$work/stderr"
grep -qx '\[page\] \[folder\] info folder_chooser true' "$work/stderr" || fail "info does not offer the chooser"
grep -qx '\[page\] \[folder\] unknown purpose refused: invalid args `purpose` for command `choose_folder`: expected "export" or "import"' \
  "$work/stderr" || fail "an unknown purpose was not refused"
grep -qxF "[page] [folder] chosen \"$chosen\"" "$work/stderr" || fail "the answer is not the chosen folder's absolute path"
grep -qx '\[page\] \[folder\] cancelled null' "$work/stderr" || fail "a cancelled chooser did not answer null"
grep -qx '\[page\] \[folder\] page button ফোল্ডার বেছে নাও' "$work/stderr" || fail "the import screen has no chooser button"
grep -qxF "[page] [folder] field \"$chosen\"" "$work/stderr" || fail "the chosen folder is not in the import screen's field"
kill -0 "${pids[-1]}" 2>/dev/null || fail "the window closed"
echo "ok: the folder chooser answers the chosen folder, and null when cancelled"
