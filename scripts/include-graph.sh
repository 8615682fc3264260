#!/usr/bin/env bash
# The include graph between the folders under src/ (shell/ by its subfolders), tests
# left out: "folder -> the folders it includes". Layers point down only, so no line
# may name a folder above its own.
#
# --check (a unit test): prints nothing and exits 0 when every include points down or
# stays within its layer (the shell's folders include one another); else prints each
# include that points up or reaches a folder without a layer, and each folder without
# one, and exits 1. `src`, the folder read, is for the check's own test.
#   scripts/include-graph.sh [--check] [src]
set -euo pipefail
check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi
cd "${1:-$(dirname "$0")/../src}"

# Each folder's layer: a folder may include its own layer's and the layers below.
layer() {
  case "$1" in
    core) echo 0 ;;
    search) echo 1 ;;
    library | catalogue | serve) echo 2 ;;
    download) echo 3 ;;
    app) echo 4 ;;
    shell/*) echo 5 ;;
    *) echo "" ;;
  esac
}

# "file:folder" for each include of another folder's header in `dir`'s own code.
includes() {
  grep -roE --exclude='*_test*' --exclude='*_testing*' '#include "[a-z_]+/[a-z_]+' "$1" |
    sed -E 's/:#include "/:/' |
    awk -F: -v OFS=: '{ split($2, p, "/"); print $1, (p[1] == "shell" ? p[1] "/" p[2] : p[1]) }'
}

folders=(core search library catalogue serve download app)
for dir in shell/*/; do folders+=("${dir%/}"); done
for dir in */; do
  dir="${dir%/}"
  [ "$dir" = shell ] || [ -n "$(layer "$dir")" ] || folders+=("$dir")
done

status=0
for dir in "${folders[@]}"; do
  [ -d "$dir" ] || continue
  if ! $check; then
    printf '%s ->' "$dir"
    grep -rhoE --exclude='*_test*' --exclude='*_testing*' '#include "[a-z_]+/[a-z_]+' "$dir" |
      sed 's/#include "//' | awk -F/ '{ print ($1 == "shell" ? $1 "/" $2 : $1) }' |
      sort -u | { grep -vx "$dir" || true; } | sed "s/^/ /" | tr -d "\n"
    echo
    continue
  fi
  own="$(layer "$dir")"
  if [ -z "$own" ]; then
    echo "src/$dir has no layer: scripts/include-graph.sh names each folder's"
    status=1
    continue
  fi
  while IFS=: read -r file target; do
    [ "$target" = "$dir" ] && continue
    to="$(layer "$target")"
    if [ -z "$to" ]; then
      echo "src/$file includes $target/, which has no layer"
    elif [ "$to" -gt "$own" ]; then
      echo "src/$file includes $target/, a layer above $dir/"
    else
      continue
    fi
    status=1
  done < <(includes "$dir")
done
exit $status
