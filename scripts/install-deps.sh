#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb xauth x11-apps x11-utils imagemagick dbus xdotool
  # What a screen reader reads the window through: the accessibility bus, the toolkit's
  # bridge to it and the bindings the desktop test drives it with.
  at-spi2-core libatk-adaptor python3-pyatspi
  chromium
  fonts-noto-core
  clang-14 libclang-rt-14-dev
  librsvg2-bin desktop-file-utils appstream lintian dpkg-dev file man-db curl
  libboost-dev
  # The Windows build and its tests under Wine (Wine's TLS stands on GnuTLS).
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 libgnutls30 fonts-wine nsis
)
if [ "${1:-}" = "--bench" ]; then
  PKGS+=(nginx-light aria2 curl wrk python3 openssl coreutils rsync)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
