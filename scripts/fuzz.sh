#!/usr/bin/env bash
# fuzz.sh [seconds-per-target] [build-dir]
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on), then runs each one for a bounded time (default 10 s, at most 30) on a copy of
# its seed corpus under fuzz/corpus/<target>. A crash or a broken property fails the
# run; the input that did it is kept in <build-dir>/fuzz-artifacts/ and belongs in
# fuzz/corpus/<target>/ as a regression case once it is understood.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-10}}"
[ "$seconds" -le 30 ] || seconds=30
build="${2:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"
targets=(state_file router ext_path documents rewriting)

cc="$(command -v clang-14 || command -v clang)"
cxx="$(command -v clang++-14 || command -v clang++)"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMIROLANTA_DESKTOP=OFF -DMIROLANTA_FUZZ=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  work="$(mktemp -d)"
  cp "$root/fuzz/corpus/$t"/* "$work"/
  log="$build/fuzz-$t.log"
  echo "== fuzz $t for ${seconds}s"
  # The router writes a line to standard error for every "/_log" request; the log
  # file keeps them out of the way.
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 \
       -max_len=65536 -artifact_prefix="$artifacts/$t-" -print_final_stats=1 "$work" >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^Done" "$log" | tr '\n' ' '; echo
  else
    echo "fuzz.sh: $t broke (input kept under $artifacts):" >&2
    grep -v "^\[page\]" "$log" | tail -40 >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
