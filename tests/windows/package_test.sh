#!/usr/bin/env bash
# package_test.sh SETUP FAKE_BROWSER DEMO_SERVER: installs SETUP silently into a Wine
# prefix of its own and checks the installed application from the school's side: the
# Start menu and uninstall entries; mirolanta-web.exe answering --version and serving
# its pages to Chromium on Linux; mirolanta.exe opening its address once in the browser
# it finds (a stand-in put where Edge is installed), a second start opening it again and
# exiting 0, and the program ending cleanly when that browser ends; then the silent
# uninstall, which leaves the student's data folder and nothing in Program Files.
set -euo pipefail
setup=$1 fake=$2 demo=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wine="$here/scripts/wine.sh"

work="$(mktemp -d /tmp/mirolanta-package-XXXXXX)"
export WINEPREFIX="$work/prefix"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  touch "$work/browser.log.close"
  WINEPREFIX="$work/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done >&2; exit 1; }
# Waits up to $1 seconds for the command that follows to succeed.
await() { local t=$(( $1 * 5 )); shift; until "$@"; do t=$((t - 1)); [ $t -gt 0 ] || return 1; sleep 0.2; done; }

[ -f "$setup" ] || fail "no installer at $setup (make windows-package)"
echo "installer: $(basename "$setup"), $(( $(stat -c %s "$setup") / 1024 )) KiB"

# --- install, silently
"$wine" "$setup" /S >"$work/setup.out" 2>&1 || fail "the silent install ended with $?"
/usr/lib/wine/wineserver -w
drive="$WINEPREFIX/drive_c"
pf="$drive/Program Files/Mirolanta"
for f in mirolanta.exe mirolanta-web.exe uninstall.exe; do
  [ -f "$pf/$f" ] || fail "not installed: $f"
done
link="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/মিরোলান্তা.lnk"
[ -f "$link" ] || fail "no Start menu entry: $(find "$drive/ProgramData" -name '*.lnk' | head -3)"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirolanta'
"$wine" reg query "$key" >"$work/reg.out" 2>&1 || fail "no uninstall entry"
tr -d '\r' <"$work/reg.out" >"$work/reg.txt"
for want in "DisplayVersion    REG_SZ    0.1.1" "Publisher    REG_SZ    The" \
            "UninstallString    REG_SZ    \"C:\\Program Files\\Mirolanta\\uninstall.exe\"" \
            "QuietUninstallString    REG_SZ    \"C:\\Program Files\\Mirolanta\\uninstall.exe\" /S" \
            "EstimatedSize    REG_DWORD    0x" "DisplayIcon    REG_SZ    C:\\Program Files\\Mirolanta\\mirolanta.exe,0"; do
  grep -qF "$want" "$work/reg.txt" || fail "the uninstall entry lacks: $want"
done
# Its name, as the registry file keeps it (\x escapes of UTF-16 for what is not ASCII)
# once the server has written it out.
/usr/lib/wine/wineserver -w
grep -A14 -F '[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Mirolanta]' \
  "$WINEPREFIX/system.reg" >"$work/entry.out" || true
grep -qF '"DisplayName"="\x9ae\x9bf\x9b0\x9cb\x9b2\x9be\x9a8\x9cd\x9a4\x9be"' "$work/entry.out" ||
  fail "the uninstall entry's name is not মিরোলান্তা"
echo "ok: installed, with its Start menu and uninstall entries"

# --- the app window, with a stand-in browser where Edge is installed
edge="$drive/Program Files (x86)/Microsoft/Edge/Application"
mkdir -p "$edge"
cp "$fake" "$edge/msedge.exe"
export FAKE_BROWSER_LOG="Z:${work//\//\\}\\browser.log"
log="$work/browser.log"
"$wine" "$pf/mirolanta.exe" >"$work/app.out" 2>&1 &
app_pid=$!
started=$(date +%s)
await 60 test -s "$log" || fail "mirolanta.exe opened no browser"
sleep 2
[ "$(wc -l <"$log")" = 1 ] || fail "the browser was asked more than once: $(cat "$log")"
data="$(ls -d "$drive"/users/*/AppData/Roaming/org.mirolanta.desktop)"
line="$(head -1 "$log")"
address="$(sed -n 's/^--app=\([^ ]*\) .*/\1/p' <<<"$line")"
[[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/index\.html\?token=[0-9a-f]{64}$ ]] ||
  fail "not an app window on the page's address: $line"
profile="$(sed -n 's/.* "\{0,1\}--user-data-dir=\([^"]*\)"\{0,1\} --no-first-run --no-default-browser-check$/\1/p' <<<"$line")"
[[ "$profile" == 'C:\users\'*'\AppData\Roaming\org.mirolanta.desktop\browser' ]] ||
  fail "not its own profile in the data folder: $line"
page="$(curl -fsS --max-time 20 "$address")" || fail "nothing answers at $address"
grep -q '<script src="/_bridge.js' <<<"$page" || fail "the address does not serve the application page"

"$wine" "$pf/mirolanta.exe" >"$work/second.out" 2>&1 || fail "a second start ended with $?"
two_lines() { [ "$(wc -l <"$log")" = 2 ]; }
await 30 two_lines || fail "a second start did not open the window again: $(cat "$log")"
[ "$(sed -n 2p "$log")" = "$line" ] || fail "a second start opened something else: $(sed -n 2p "$log")"
kill -0 "$app_pid" 2>/dev/null || fail "the first copy ended at the second start"
echo "ok: the app window opened once; a second start opened it again and exited 0"

# The stand-in's window closes: the program ends on its own, through its shutdown.
while [ $(( $(date +%s) - started )) -lt 7 ]; do sleep 1; done
touch "$log.close"
for _ in $(seq 60); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$app_pid" 2>/dev/null && fail "mirolanta.exe still runs 30 s after its window closed"
status=0; wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "mirolanta.exe ended with $status"
[ -f "$data/library.json" ] || [ -d "$data/site" ] || fail "no data folder at $data"
echo "ok: mirolanta.exe ended with 0 when its window closed"

# --- the installed browser mode (after the app window: the prefix's desktop process,
# which the first window starts, must not hold the test runner's output open)
version="$("$wine" "$pf/mirolanta-web.exe" --version | tr -d '\r')"
[ "$version" = "মিরোলান্তা 0.1.1" ] || fail "mirolanta-web.exe --version said: $version"
cat >"$work/installed-web" <<LAUNCH
#!/bin/sh
WINEPREFIX="$WINEPREFIX" exec "$wine" "$pf/mirolanta-web.exe" "\$@"
LAUNCH
chmod +x "$work/installed-web"
(cd "$here/tests/e2e" && MIROLANTA_WEB="$work/installed-web" MIROLANTA_DEMO_SERVER="$demo" \
  "${NODE:-node}" --test --test-reporter=tap start.test.js >"$work/chromium.out" 2>&1) ||
  fail "the installed mirolanta-web.exe did not pass the first-start journey in Chromium"
echo "ok: the installed mirolanta-web.exe serves its pages to Chromium"

# --- the silent uninstall
"$wine" "$pf/uninstall.exe" /S >"$work/uninstall.out" 2>&1 || fail "the silent uninstall ended with $?"
await 60 test ! -e "$pf" || fail "left in Program Files: $(ls -A "$pf")"
/usr/lib/wine/wineserver -w
[ ! -e "$link" ] || fail "the Start menu entry is left"
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the uninstall entry is left"
[ -d "$data" ] || fail "the uninstall removed the student's data folder"
echo "ok: uninstalled; the data folder stays"
