#!/usr/bin/env bash
# sanitize.sh <address|thread> [build-dir]
#   address: every GoogleTest suite built and run again with AddressSanitizer and
#            UndefinedBehaviorSanitizer; any report fails the run.
#   thread:  the concurrency tests (download jobs, commands, the bridge, load) under
#            ThreadSanitizer.
# Only the test targets are built (-O1 -g), in a build directory of their own, without
# the desktop window.
set -euo pipefail

kind="${1:?usage: sanitize.sh <address|thread> [build-dir]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"

case "$kind" in
  address)
    build="${2:-$root/build-asan}"
    flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
    targets=(mirolanta_core_test mirolanta_library_test mirolanta_catalogue_test
             mirolanta_download_test mirolanta_serve_test mirolanta_app_test
             mirolanta_demo_test mirolanta_web_test mirolanta_bridge_test mirolanta_pages_test
             mirolanta_listen_test mirolanta_hardening_test mirolanta_search_test)
    ;;
  thread)
    build="${2:-$root/build-tsan}"
    flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
    targets=(mirolanta_download_test mirolanta_app_test mirolanta_bridge_test
             mirolanta_hardening_test)
    ;;
  *) echo "sanitize.sh: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
esac

mkdir -p "$build"
build="$(cd "$build" && pwd)"  # the tests run from their own directories
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMIROLANTA_DESKTOP=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
known="$(cmake --build "$build" --target help)"
present=()
for t in "${targets[@]}"; do
  if grep -qx "\.\.\. $t" <<<"$known"; then present+=("$t"); fi
done
cmake --build "$build" -j"$jobs" --target "${present[@]}"

# Any report ends the process with a failure; leaks are reports too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/hardening/tsan.supp"

bin_of() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }

status=0
run() {  # run <binary-name> [gtest args...]
  local name="$1"; shift
  local exe; exe="$(bin_of "$name")"
  [ -n "$exe" ] || { echo "sanitize.sh: $name was not built" >&2; status=1; return; }
  echo "== $kind: $name $*"
  # Tests look for their data beside the sources; run from the binary's directory.
  if ! (cd "$(dirname "$exe")" && "$exe" --gtest_brief=1 "$@"); then
    echo "sanitize.sh: $name failed under $kind sanitizer" >&2
    status=1
  fi
}

if [ "$kind" = address ]; then
  for t in "${present[@]}"; do run "$t"; done
else
  # The download job, the command table and the load runs: where threads meet.
  run mirolanta_download_test --gtest_filter='DownloadJob.*:FetchFiles.*'
  run mirolanta_app_test --gtest_filter='Dispatch.*'
  run mirolanta_bridge_test
  run mirolanta_hardening_test --gtest_filter='Load*'
fi
exit $status
