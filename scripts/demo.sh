#!/usr/bin/env bash
# Boots build/boot.img (carrying the demo kernel) under QEMU through the project's multiboot
# test starter and the image's 32-bit entry, and prints what the demo kernel reports on COM1.
# Extra arguments are added to the kernel command line, e.g.: scripts/demo.sh nokaslr
set -euo pipefail
build=${BUILD:-build}
log=$(mktemp /tmp/boot-demo.XXXXXX.log)
trap 'rm -f "$log"' EXIT
status=0
timeout 60 qemu-system-x86_64 -accel tcg -display none -nodefaults -no-reboot -m 2G -cpu max \
  -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/tests/boot/mb_loader.elf" -initrd "$build/boot.img" \
  -append "entry=32 -- earlyprintk=serial,0x3f8,115200 $*" </dev/null || status=$?
tr -d '\r' <"$log"
case $status in
  33) echo "demo: the demo kernel reports KERNEL OK";;
  35) echo "demo: the demo kernel reports a failed check"; exit 1;;
  124) echo "demo: no result within 60 s"; exit 1;;
  *) echo "demo: QEMU ended with status $status"; exit 1;;
esac
