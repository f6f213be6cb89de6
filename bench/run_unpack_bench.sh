#!/usr/bin/env bash
# Usage: run_unpack_bench.sh <unpack_bench> <large payload> <small payload> [valgrind
#        [qemu loader image...]]
# Wall-time comparison on the large payload, then instruction counts (callgrind, deterministic)
# of each contender on the small one, then the boot figure: the instructions QEMU (-icount)
# executes from the image's entry to the kernel's first instruction for each image, beside
# the image's decompression-only count (callgrind) of the same payload, both per MB of
# unpacked kernel.
set -euo pipefail
bench=$1 large=$2 small=$3 valgrind=${4:-} qemu=${5:-} loader=${6:-}
images=("${@:7}")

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

# callgrind_count <which> <payload>: instructions of one run inside bench_measured_region.
callgrind_count() {
  "$valgrind" --tool=callgrind --callgrind-out-file="$tmp/cg.out" --collect-atstart=no \
    --toggle-collect=bench_measured_region "$bench" --one "$1" "$2" >/dev/null 2>"$tmp/cg.log" \
    || { cat "$tmp/cg.log" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg.out"
}
declare -A count
for which in image unpack reference debian; do
  count[$which]=$(callgrind_count "$which" "$small")
  printf "%-12s %14s instructions\n" "$which" "${count[$which]}"
done
ratio() { awk -v a="$2" -v b="$3" -v w="$1" 'BEGIN {printf "  %-44s %6.3fx\n", w, a / b}'; }
target() { awk -v a="$2" -v b="$3" -v t="$4" -v w="$1" \
  'BEGIN {r = a / b; printf "  %-44s %6.3fx  (target %.2fx: %s)\n", w, r, t, r <= t ? "met" : "MISSED"}'; }
target "image decompression / hosted zstd 1.5.7" "${count[image]}" "${count[reference]}" 1.02
target "whole unpack / hosted zstd 1.5.7" "${count[unpack]}" "${count[reference]}" 1.05
target "image decompression / Debian libzstd" "${count[image]}" "${count[debian]}" 1.04

if [ -z "$qemu" ] || [ ! -x "$qemu" ] || [ ${#images[@]} -eq 0 ]; then
  echo "qemu or the images not given: no boot figure"
  exit 0
fi
echo
echo "== boot: instructions from the image's entry to the kernel's first (QEMU -icount, nokaslr) =="
printf "%-28s %12s %15s %12s %15s %12s\n" "image" "unpacked MB" "entry->kernel" "per MB" "decompression" "per MB"
for img in "${images[@]}"; do
  # The payload as the image carries it, for the decompression-only count of the same bytes.
  /usr/bin/python3 - "$img" "$tmp/payload.bin" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
code = (data[0x1f1] + 1) * 512
start, size = struct.unpack_from("<II", data, 0x248)
open(sys.argv[2], "wb").write(data[code + start:code + start + size])
PY
  unpacked=$(/usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print(struct.unpack_from("<I", d, len(d)-4)[0])' "$tmp/payload.bin")
  # The test starter prints the time stamp just before it enters the image, the demo kernel
  # its first instruction's; under -icount shift=0 the time stamp counts instructions.
  rm -f "$tmp/serial.log"
  timeout 600 "$qemu" -accel tcg -icount shift=0 -display none -nodefaults -no-reboot \
    -serial "file:$tmp/serial.log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 -m 1G -cpu max \
    -kernel "$loader" -initrd "$img" -append "entry=32 paging=4 load=0x10000000 -- nokaslr" \
    >/dev/null 2>&1 || true
  before=$(sed -n 's/^loader: time stamp \(0x[0-9a-f]*\).*/\1/p' "$tmp/serial.log" | tr -d '\r')
  after=$(sed -n 's/^entry time stamp: \(0x[0-9a-f]*\).*/\1/p' "$tmp/serial.log" | tr -d '\r')
  if [ -z "$before" ] || [ -z "$after" ] || ! grep -q "KERNEL OK" "$tmp/serial.log"; then
    echo "${img##*/}: the boot did not reach the kernel:"; cat "$tmp/serial.log"; exit 1
  fi
  decompression=$(callgrind_count image "$tmp/payload.bin")
  boot=$((after - before))
  awk -v n="${img##*/}" -v u="$unpacked" -v boot="$boot" -v d="$decompression" 'BEGIN {
    mb = u / 1e6
    printf "%-28s %12.2f %15d %12.0f %15d %12.0f\n", n, mb, boot, boot / mb, d, d / mb }'
done
