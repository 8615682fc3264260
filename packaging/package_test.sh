#!/usr/bin/env bash
# Tests of the installed program and its Debian package.
#   package_test.sh cli <mirolanta|-> <mirolanta-web> <version>   --help, --version, refused
#                                        lines
#   package_test.sh layout <build-dir> <version>         `cmake --install`: the file list,
#                                        desktop entry, AppStream data, icons, manual pages
#   package_test.sh wmclass <mirolanta> <desktop-entry>  the window's class is the entry's
#                                        StartupWMClass (needs a display: xvfb-run)
#   package_test.sh deb <build-dir> <out-dir> <version>  cpack makes the package
#   package_test.sh lintian <deb>                        no lintian error
#   package_test.sh system <deb> <demo-server>           as root: apt-get install, the
#                                        installed browser mode serves, apt-get purge
#                                        leaves nothing behind
# Exit status 77: skipped, with the reason on standard output.
set -uo pipefail

mode="$1"
shift
work="$(mktemp -d)"
pids=()
on_exit=()
cleanup() {
  local pid step
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for step in "${on_exit[@]}"; do eval "$step"; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Whether dpkg holds any trace of package $1: installed, part installed or its conffiles.
pkg_present() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -Evq ' not-installed$|^$'
}

id=org.mirolanta.desktop

# Every file the application component installs under its prefix, and nothing else.
expected_files() {
  local bin
  for bin in "$@"; do echo "bin/$bin"; done
  cat <<EOF
share/applications/$id.desktop
share/doc/mirolanta/OFL.txt
share/doc/mirolanta/changelog.gz
share/doc/mirolanta/copyright
share/icons/hicolor/128x128/apps/$id.png
share/icons/hicolor/256x256/apps/$id.png
share/icons/hicolor/48x48/apps/$id.png
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/mirolanta-web.1.gz
share/man/man1/mirolanta.1.gz
share/metainfo/$id.metainfo.xml
EOF
}

case "$mode" in
cli)
  desktop="$1" web="$2" version="$3"
  # No display and a data directory to watch: answering a command line touches neither.
  export XDG_DATA_HOME="$work/data"
  unset DISPLAY WAYLAND_DISPLAY
  programs=("$web")
  [ "$desktop" != "-" ] && programs+=("$desktop")
  # args | exit status | first line of standard output | of standard error
  cases=(
    "--help|0|usage: NAME [--help] [--version]|"
    "-h|0|usage: NAME [--help] [--version]|"
    "--version|0|মিরোলান্তা $version|"
    "--version --bogus|0|মিরোলান্তা $version|"
    "--bogus|2||NAME: unknown option: --bogus"
    "--bogus --help|2||NAME: unknown option: --bogus"
    "book.html|2||NAME: unexpected argument: book.html"
  )
  web_cases=(
    "--port 70000|2||mirolanta-web: bad port: 70000"
    "--content-port|2||mirolanta-web: missing value for --content-port"
  )
  for exe in "${programs[@]}"; do
    name="$(basename "$exe")"
    all=("${cases[@]}")
    [ "$name" = mirolanta-web ] && all+=("${web_cases[@]}")
    for c in "${all[@]}"; do
      IFS='|' read -r args want_rc want_out want_err <<<"$c"
      want_out="${want_out//NAME/$name}" want_err="${want_err//NAME/$name}"
      # shellcheck disable=SC2086  # the arguments are split on purpose
      timeout 20 "$exe" $args >"$work/out" 2>"$work/err"
      rc=$?
      what="$name $args"
      [ "$rc" -eq "$want_rc" ] || fail "$what: exit status $rc, not $want_rc: $(cat "$work/err")"
      out1="$(head -n1 "$work/out")" err1="$(head -n1 "$work/err")"
      case "$out1" in "$want_out"*) ;; *) fail "$what: standard output began '$out1'" ;; esac
      [ -n "$want_out" ] || [ ! -s "$work/out" ] || fail "$what: wrote to standard output"
      [ "$err1" = "$want_err" ] || fail "$what: standard error began '$err1'"
      if [ "$want_rc" -eq 2 ]; then
        # A refusal shows the usage line right after its reason.
        grep -qx "usage: $name \[--help\] \[--version\].*" <(sed -n 2p "$work/err") ||
          fail "$what: no usage after the reason: $(cat "$work/err")"
      fi
      [ "$args" != "--version" ] || [ "$(cat "$work/out")" = "মিরোলান্তা $version" ] ||
        fail "$what: more than the version: $(cat "$work/out")"
    done
    "$exe" --help >"$work/help"
    for needle in MIROLANTA_SERVER https_proxy http_proxy no_proxy MIROLANTA_DATA_DIR \
      "\$XDG_DATA_HOME/$id" "~/.local/share/$id"; do
      grep -qF -- "$needle" "$work/help" || fail "$name --help does not name $needle"
    done
    [ "$name" != mirolanta-web ] || grep -q -- '--content-port M' "$work/help" ||
      fail "$name --help lacks its options"
    echo "ok: $name answers --help, --version and refuses what it does not know"
  done
  [ ! -e "$XDG_DATA_HOME" ] || fail "a command line that does not run the program made $XDG_DATA_HOME"
  ;;

layout)
  build="$1" version="$2"
  stage="$work/stage"
  DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"
  root="$stage/usr"
  bins=(mirolanta-web)
  [ -x "$root/bin/mirolanta" ] && bins=(mirolanta mirolanta-web)
  diff <(expected_files "${bins[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) >"$work/diff" ||
    fail "installed files differ from the layout (< missing, > extra): $(cat "$work/diff")"
  [ "${#bins[@]}" -eq 2 ] || echo "note: built without the desktop window; its file is not checked"

  desktop_file="$root/share/applications/$id.desktop"
  desktop-file-validate "$desktop_file" || fail "desktop-file-validate"
  appstreamcli validate --no-net --pedantic "$root/share/metainfo/$id.metainfo.xml" ||
    fail "appstreamcli validate"
  # The entry starts an installed program and names the installed icon.
  exec_bin="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop_file")"
  [ "$exec_bin" = mirolanta ] || fail "Exec names '$exec_bin'"
  [ "$(sed -n 's/^Icon=//p' "$desktop_file")" = "$id" ] || fail "the entry's icon is not $id"
  for size in 48 128 256; do
    info="$(file -b "$root/share/icons/hicolor/${size}x${size}/apps/$id.png")"
    case "$info" in "PNG image data, $size x $size,"*) ;; *) fail "${size}px icon: $info" ;; esac
  done
  # The manual pages render without a complaint from groff or man.
  for page in mirolanta mirolanta-web; do
    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
      "$root/share/man/man1/$page.1.gz" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  done
  # Every place that states the version states the project's.
  if [ "${#bins[@]}" -eq 2 ]; then
    [ "$("$root/bin/mirolanta" --version)" = "মিরোলান্তা $version" ] || fail "mirolanta --version"
  fi
  [ "$("$root/bin/mirolanta-web" --version)" = "মিরোলান্তা $version" ] || fail "mirolanta-web --version"
  grep -q "<release version=\"$version\"" "$root/share/metainfo/$id.metainfo.xml" ||
    fail "the AppStream data lacks release $version"
  zcat "$root/share/doc/mirolanta/changelog.gz" | head -n1 | grep -qF "mirolanta ($version)" ||
    fail "the changelog does not begin with $version"
  for page in mirolanta mirolanta-web; do
    zcat "$root/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"mirolanta $version\"" ||
      fail "$page.1 does not name version $version"
  done
  echo "ok: the install layout, its entry, data, icons and manual pages"
  ;;

wmclass)
  app="$1" entry="$2"
  # A session bus of its own, so the window is this test's and no other's.
  if [ -z "${ML_PACKAGE_TEST_BUS:-}" ] && command -v dbus-run-session >/dev/null; then
    ML_PACKAGE_TEST_BUS=1 exec dbus-run-session -- "$0" wmclass "$@"
  fi
  want="$(sed -n 's/^StartupWMClass=//p' "$entry")"
  [ -n "$want" ] || fail "the entry has no StartupWMClass"
  export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" MIROLANTA_SERVER="http://127.0.0.1:9"
  "$app" 2>"$work/err" &
  pids+=("$!")
  class=""
  for _ in $(seq 120); do
    for window in $(xwininfo -root -tree | awk '/"মিরোলান্তা"/ { print $1 }'); do
      class="$(xprop -id "$window" WM_CLASS)"
    done
    [ -n "$class" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "the window ended: $(cat "$work/err")"
    sleep 0.5
  done
  [ -n "$class" ] || fail "no window appeared"
  # WM_CLASS holds the instance, then the class; desktops match the class.
  grep -qF ", \"$want\"" <<<"$class" || fail "StartupWMClass is $want, the window's $class"
  echo "ok: the window's $class carries the entry's StartupWMClass"
  ;;

deb)
  build="$1" out="$2" version="$3"
  rm -rf "$out"
  mkdir -p "$out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
  deb="$out/mirolanta_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no $deb: $(ls "$out")"
  dpkg-deb -I "$deb"
  # The package holds the application and nothing of the demo server or the tests.
  diff <(expected_files mirolanta mirolanta-web | sed 's|^|usr/|' | sort) \
    <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort) >"$work/diff" ||
    fail "package files differ from the layout (< missing, > extra): $(cat "$work/diff")"
  depends="$(dpkg-deb -f "$deb" Depends)"
  for lib in libc6 libwebkit2gtk-4.1-0 libcurl4 libssl3; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
  echo "ok: $deb"
  ;;

lintian)
  deb="$1"
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh)"
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
  cat "$work/lintian"
  ! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"
  echo "ok: no lintian error ($(grep -c '^W: ' "$work/lintian") warnings)"
  ;;

system)
  deb="$(realpath "$1")" demo="$2"
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root; run the tests as root to include this one"
    exit 77
  fi
  if pkg_present mirolanta; then
    echo "SKIP: a mirolanta package is already installed here; this test leaves it alone"
    exit 77
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run on the machine (a second build's test, say) is waited for.
  apt_get() { apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
  dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$work/packages.before"
  # Whatever happens below, the machine ends with the packages it had.
  on_exit+=('restore_packages')
  restore_packages() {
    pkg_present mirolanta && apt_get purge mirolanta >/dev/null 2>&1
    dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$work/packages.after"
    local added
    added="$(comm -13 "$work/packages.before" "$work/packages.after")"
    # shellcheck disable=SC2086
    [ -z "$added" ] || apt_get purge $added >/dev/null 2>&1
  }
  # Which of the package's folders exist beforehand: those must stay, the others go.
  dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "/", $6); print $6 }' | sed 's|/$||' | grep -v '^$' |
    sort >"$work/paths"
  while read -r path; do [ -e "$path" ] && echo "$path"; done <"$work/paths" >"$work/present.before"

  apt_get install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install: $(cat "$work/apt.log")"
  [ -x /usr/bin/mirolanta ] && [ -x /usr/bin/mirolanta-web ] || fail "the executables are not installed"
  [ "$(/usr/bin/mirolanta --version)" = "মিরোলান্তা $(dpkg-query -W -f='${Version}' mirolanta)" ] ||
    fail "the installed mirolanta does not state the package's version"
  # A minimal image's dpkg may leave manual pages out (path-exclude); the package's own
  # file list is checked by the deb test.
  if [ -f /usr/share/man/man1/mirolanta.1.gz ]; then
    man -w mirolanta >/dev/null || fail "man does not find mirolanta(1)"
  else
    echo "note: this dpkg installs no manual pages; man is not asked"
  fi

  # The installed browser mode against the demo content server serves the shell page
  # and reaches the server for the catalogue.
  "$demo" --port 0 >"$work/demo.out" 2>&1 &
  pids+=("$!")
  export XDG_DATA_HOME="$work/data" HOME="$work/home"
  for _ in $(seq 100); do grep -q '^origin: ' "$work/demo.out" && break; sleep 0.2; done
  MIROLANTA_SERVER="$(sed -n 's/^origin: //p' "$work/demo.out")"
  [ -n "$MIROLANTA_SERVER" ] || fail "the demo content server did not start"
  export MIROLANTA_SERVER
  /usr/bin/mirolanta-web >"$work/web.out" 2>"$work/web.err" &
  pids+=("$!")
  for _ in $(seq 100); do grep -q '^content: ' "$work/web.out" && break; sleep 0.2; done
  app_url="$(sed -n 's/^app: //p' "$work/web.out")"
  [ -n "$app_url" ] || fail "mirolanta-web printed no address: $(cat "$work/web.err")"
  page="$(curl -fsS "$app_url")" || fail "GET $app_url"
  grep -qi '<!doctype html>' <<<"$page" || fail "the shell page is not HTML: ${page:0:200}"
  app_origin="${app_url%%/index.html*}" token="${app_url##*token=}"
  manifest="$(curl -fsS -X POST -H "x-mirolanta-token: $token" -H 'Content-Type: application/json' \
    -d '{}' "$app_origin/_ipc/manifest")" || fail "the manifest command failed"
  grep -q '"classes"' <<<"$manifest" || fail "no catalogue from the demo server: ${manifest:0:200}"
  kill "${pids[-1]}" && wait "${pids[-1]}"
  echo "ok: the installed mirolanta-web serves the page and the catalogue"

  apt_get purge mirolanta >"$work/apt.log" 2>&1 || fail "apt-get purge: $(cat "$work/apt.log")"
  ! pkg_present mirolanta || fail "dpkg still knows mirolanta after the purge"
  left=""
  while read -r path; do
    [ -e "$path" ] && ! grep -qxF "$path" "$work/present.before" && left+=" $path"
  done <"$work/paths"
  [ -z "$left" ] || fail "left behind after the purge:$left"
  [ -d "$XDG_DATA_HOME/$id" ] || fail "the purge took the user's data directory"
  echo "ok: apt-get purge leaves no file of the package; the user's data stays"
  ;;

*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
