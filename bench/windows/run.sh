#!/usr/bin/env bash
# The Windows download engine (WinHTTP, BCrypt, the Win32 file layer) under Wine against
# the Linux engine (libcurl, OpenSSL, POSIX files), both fetching the same 2,000 small
# files and 10 large ones from nginx on loopback with every hash verified; median wall
# time of RUNS runs each (3 by default). Wine's WinHTTP is not Windows's: the figure shows
# that nothing is pathological and that every file arrives verified, not Windows's speed.
# Writes bench/results/windows.md.
#   bench/windows/run.sh [LINUX-BUILD] [WINDOWS-BUILD]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=../nginx_static.sh
. "$here/../nginx_static.sh"
build="$(cd "${1:-build}" && pwd)"
winbuild="$(realpath -m "${2:-$root/build-windows}")"
runs="${RUNS:-3}"
cmake --build "$build" -j2 --target bench_download >/dev/null
[ -d "$winbuild" ] || cmake -S "$root" -B "$winbuild" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$winbuild" -j2 --target bench_download >/dev/null
linux_bench="$build/bench/download/bench_download"
windows_bench="$winbuild/bench/download/bench_download.exe"
export WINEPREFIX="${WINEPREFIX:-$winbuild/wine}"
wine="$root/scripts/wine.sh"
command -v nginx >/dev/null || PATH="$PATH:/usr/sbin"
command -v nginx >/dev/null || { echo "missing nginx (scripts/install-deps.sh --bench)" >&2; exit 1; }

load="$(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$linux_bench" generate "$work/www" "$work/all.txt"
start_static_nginx "$work" "$(head -1 "$work/all.txt" | cut -d' ' -f1)"

# Wine reaches the Linux folders through its drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
"$wine" cmd /c exit 0 >/dev/null 2>&1 || true  # the prefix is made before the first timing

# "seconds" as the engine itself measured them (Wine's start-up left out), per run.
for i in $(seq "$runs"); do
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  "$linux_bench" fetch "$base" "$work/all.txt" "$work/out" | cut -d' ' -f1 >> "$work/linux.times"
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  "$wine" "$windows_bench" fetch "$base" "$(winpath "$work/all.txt")" "$(winpath "$work/out")" |
    tr -d '\r' | cut -d' ' -f1 >> "$work/windows.times"
  # Every file is there, with its listed size (the engine checked each hash as it wrote it).
  while read -r path size _; do
    [ "$(stat -c %s "$work/out/$path")" = "$size" ] || { echo "wrong size: $path" >&2; exit 1; }
  done < "$work/all.txt"
done

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
l_t=$(median < "$work/linux.times"); w_t=$(median < "$work/windows.times")
ratio=$(awk -v w="$w_t" -v l="$l_t" 'BEGIN { printf "%.2f", w / l }')
files=$(wc -l < "$work/all.txt")
total_mb=$(awk '{ s += $2 } END { printf "%.0f", s / 1048576 }' "$work/all.txt")

cat > "$root/bench/results/windows.md" <<MD
# The Windows download engine under Wine

$files files ($total_mb MB: 2,000 of 1-50 KB, 10 of 20 MB) from nginx on 127.0.0.1, six at a time,
every hash verified, median of $runs runs; seconds as each engine measured them. Load
before the run: $load. Measured with \`bench/windows/run.sh\`.

| engine | seconds |
|---|---|
| Linux (libcurl, OpenSSL, POSIX files) | $l_t |
| Windows under Wine 8 (WinHTTP, BCrypt, Win32 files) | $w_t |

Windows engine under Wine / Linux engine: ${ratio}x the time. Wine's WinHTTP and file layer are
not Windows's; the figure shows only that nothing is pathological, and that every file arrived
with its listed size and its hash checked.
MD
cat "$root/bench/results/windows.md"
