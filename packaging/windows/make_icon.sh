#!/usr/bin/env bash
# make_icon.sh SVG ICO: the Windows icon, every size Explorer and the task bar ask for,
# drawn from the one SVG icon.
set -euo pipefail
svg="$1" ico="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 24 32 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  pngs+=("$work/$size.png")
done
convert "${pngs[@]}" "$ico.tmp.ico"
mv "$ico.tmp.ico" "$ico"
