#!/usr/bin/env bash
# Sharing without internet, on the demo site's ten books: the import (every book of a
# folder into a fresh data directory, every file checked against its hash) against
# `rsync -a --checksum` of the same folder into a fresh folder, and the export (every
# installed book written as a folder laid out like a content server) against `cp -r` of
# the same site folder. Every tool is one process timed from outside. Median of 3 runs,
# page cache warm. Writes bench/results/share.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
runs="${RUNS:-3}"
cmake --build "$build" -j2 --target bench_share >/dev/null
# The peer, as `make bench` installs it (idempotent: nothing happens when present).
command -v rsync >/dev/null || "$here/../../scripts/install-deps.sh" --bench
bench="$build/bench/share/bench_share"
load="$(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d)"
# The copies go to a file system of their own, as onto a USB drive (tmpfs when there is
# one; SHARE_DRIVE names another): a flush of the copy then waits for the copy alone,
# not for whatever else the machine's disk has pending.
drive_root="${SHARE_DRIVE:-$([ -d /dev/shm ] && echo /dev/shm || echo "$work")}"
drive="$(mktemp -d "$drive_root/share-bench.XXXXXX")"
trap 'rm -rf "$work" "$drive"' EXIT

"$bench" site "$work/site"
files=$(find "$work/site" -type f | wc -l)
bytes=$(du -sb "$work/site" | cut -f1)
cat $(find "$work/site" -type f) > /dev/null  # warm the cache

seconds_of() { local s e; s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f\n", e - s }'; }
# The engine's runs print their own seconds (the job, start to end) and are timed from
# outside as well (the process: start-up of the benchmark program included).
engine() { local s e t; s=$(date +%s.%N); t=$("$@"); e=$(date +%s.%N); awk -v s="$s" -v e="$e" -v t="$t" 'BEGIN { printf "%s %.4f\n", t, e - s }'; }
for i in $(seq "$runs"); do
  engine "$bench" import "$work/site" "$work/pc$i" >> "$work/import.txt"
  seconds_of rsync -a --checksum "$work/site/" "$work/rsync$i/" >> "$work/rsync.txt"
  engine "$bench" export "$work/pc1" "$drive/export$i" >> "$work/export.txt"
  seconds_of cp -r "$work/site" "$drive/cp$i" >> "$work/cp.txt"
  seconds_of sh -c "cp -r '$work/site' '$drive/cps$i' && sync -f '$drive/cps$i'" >> "$work/cpsync.txt"
done
# The exported folder is itself a source: importing it gives the same library.
"$bench" import "$drive/export1" "$work/again" >/dev/null
same=no
cmp -s <(sed 's/"downloaded_at":"[^"]*"//g' "$work/pc1/state.json") \
       <(sed 's/"downloaded_at":"[^"]*"//g' "$work/again/state.json") && same=yes

median() { awk -v c="${2:-1}" '{ print $c }' "$work/$1.txt" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
imp=$(median import); rs=$(median rsync); exp=$(median export); cp=$(median cp); cps=$(median cpsync)
imp_p=$(median import 2); exp_p=$(median export 2)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
out="$here/../results/share.md"
{
  echo "# Sharing without internet"
  echo
  echo "The demo site: ten books, $files files, $((bytes / 1000)) KB, page cache warm, median of"
  echo "$runs runs. Imports and rsync read the site folder and write to the disk; exports and cp"
  echo "write to \`$drive_root\` ($(df --output=fstype "$drive" | tail -1)), a file system of its own as a USB drive is."
  echo "Machine: $(nproc) cores, shared."
  echo "Load average when the runs began: $load (other work on the machine skews every tool alike)."
  echo
  echo "| what | median seconds (the job) | median seconds (the process) |"
  echo "|---|---|---|"
  echo "| import: every book of the folder into a fresh data directory, every hash checked | $imp | $imp_p |"
  echo "| \`rsync -a --checksum\` of the same folder into a fresh folder | | $rs |"
  echo "| export: every installed book as a folder laid out like a content server | $exp | $exp_p |"
  echo "| \`cp -r\` of the same site folder | | $cp |"
  echo "| \`cp -r\`, then \`sync -f\` of the copy (the export's durability) | | $cps |"
  echo
  echo "Import against rsync --checksum: **$(ratio "$imp" "$rs")x** (the job), $(ratio "$imp_p" "$rs")x (the process; goal: within 1.2x)."
  echo "Export against cp -r: **$(ratio "$exp" "$cp")x** (the job), $(ratio "$exp_p" "$cp")x (the process; goal: within 1.5x);"
  echo "against cp -r with sync: $(ratio "$exp" "$cps")x (the job), $(ratio "$exp_p" "$cps")x (the process)."
  echo
  echo "\"The process\" includes the benchmark program's own start-up (loading libcurl and"
  echo "OpenSSL, making the HTTP client), which the application pays once, not per copy."
  echo "The export hashes every file it copies and flushes the folder to the drive before it"
  echo "writes its catalogue, so a USB drive pulled out after \"কপি শেষ!\" holds the whole copy;"
  echo "\`cp -r\` does neither. Importing the exported folder into another"
  echo "fresh data directory gives the same library (state.json alike but for the moments the"
  echo "books entered it): $same."
} > "$out"
cat "$out"
