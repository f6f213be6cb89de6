#!/usr/bin/env bash
# Usage: run_unpack_bench.sh <unpack_bench> <large payload> <small payload> [valgrind]
# Wall-time comparison on the large payload, then instruction counts (callgrind, deterministic)
# of each contender on the small one.
set -euo pipefail
bench=$1 large=$2 small=$3 valgrind=${4:-}

echo "== wall time, one run (${large##*/}) =="
"$bench" "$large" 9

if [ -z "$valgrind" ] || [ ! -x "$valgrind" ]; then
  echo "valgrind not found: no instruction counts"
  exit 0
fi
echo
echo "== instructions (callgrind, ${small##*/}) =="
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
declare -A count
for which in image unpack reference debian; do
  "$valgrind" --tool=callgrind --callgrind-out-file="$tmp/$which.out" --collect-atstart=no \
    --toggle-collect=bench_measured_region "$bench" --one "$which" "$small" >/dev/null 2>"$tmp/$which.log" \
    || { cat "$tmp/$which.log"; exit 1; }
  count[$which]=$(awk '/^(summary|totals):/ {print $2; exit}' "$tmp/$which.out")
  printf "%-12s %14s instructions\n" "$which" "${count[$which]}"
done
ratio() { awk -v a="$2" -v b="$3" -v w="$1" 'BEGIN {printf "  %-44s %6.3fx\n", w, a / b}'; }
ratio "image decompression / hosted zstd 1.5.7" "${count[image]}" "${count[reference]}"
ratio "whole unpack / hosted zstd 1.5.7" "${count[unpack]}" "${count[reference]}"
ratio "image decompression / Debian libzstd" "${count[image]}" "${count[debian]}"
