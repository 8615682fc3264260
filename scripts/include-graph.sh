#!/usr/bin/env bash
# The include graph between the folders under src/ (shell/ by its subfolders), tests
# left out: "folder -> the folders it includes". Layers point down only, so no line
# may name a folder above its own.
set -euo pipefail
cd "$(dirname "$0")/../src"
for dir in core library catalogue serve download app shell/*/; do
  dir="${dir%/}"
  printf '%s ->' "$dir"
  grep -rhoE --exclude='*_test*' --exclude='*_testing*' '#include "[a-z_]+/[a-z_]+' "$dir" |
    sed 's/#include "//' | awk -F/ '{ print ($1 == "shell" ? $1 "/" $2 : $1) }' |
    sort -u | { grep -vx "$dir" || true; } | sed "s/^/ /" | tr -d "\n"
  echo
done
