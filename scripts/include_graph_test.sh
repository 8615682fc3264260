#!/usr/bin/env bash
# The include check on small made-up trees: an include up a layer, or from or to a folder
# without a layer, fails it; down, within a layer and from a test it passes.
set -euo pipefail
check="$(dirname "$0")/include-graph.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# case NAME WANT(pass|fail) FILE:INCLUDE...: a tree of those files, each with its include.
case_() {
  local name="$1" want="$2"
  shift 2
  local tree="$work/$name"
  mkdir -p "$tree/core" "$tree/shell/web"
  echo '#include "core/result.h"' >"$tree/core/result.h"
  for edge in "$@"; do
    mkdir -p "$tree/$(dirname "${edge%%:*}")"
    echo "#include \"${edge#*:}\"" >>"$tree/${edge%%:*}"
  done
  local out got=pass
  cases=$((cases + 1))
  out="$("$check" --check "$tree" 2>&1)" || got=fail
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: wanted $want, got $got: $out"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && [ -z "$out" ]; then
    echo "FAIL $name: failed without naming the include"
    failures=$((failures + 1))
  else
    echo "ok   $name${out:+: $out}"
  fi
}

case_ down pass download/job.cc:library/library.h app/setup.cc:download/download.h \
  shell/web/main.cc:app/app.h
case_ within_the_shell pass shell/gtk/desktop.cc:shell/web/web_server.h
case_ beside_in_a_layer pass serve/serve.cc:library/library.h
case_ down_to_search pass library/index.cc:search/tokens.h search/tokens.cc:core/text.h
case_ from_a_test pass core/core_test.cc:app/app.h download/download_testing.h:app/app.h
case_ core_up_to_app fail core/files.cc:app/app.h
case_ search_up_to_library fail search/tokens.cc:library/library.h
case_ library_up_to_download fail library/commands.cc:download/download.h
case_ app_up_to_the_shell fail app/commands.cc:shell/host/host.h
case_ to_a_test_fixture fail serve/serve.cc:fixture/content_server.h
case_ a_folder_without_a_layer fail extra/extra.cc:core/result.h

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
