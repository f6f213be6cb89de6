#!/usr/bin/env bash
# make image KERNEL=path/to/kernel.elf [OUT=file]: builds a boot image around any ELF64 kernel
# that follows the kernel link rules (README.md), with the tools, objects and link of the
# build's own boot.img. The payload builder refuses a kernel that breaks a rule and says what
# to change; the image check runs on the result before it is written to OUT.
#
#   make_image.sh BUILD_DIR KERNEL [OUT]      OUT defaults to BUILD_DIR/<kernel name>.img
set -euo pipefail

say() { echo "make image: $*" >&2; }

build=${1:-}
kernel=${2:-}
out=${3:-}
if [ -z "$build" ] || [ -z "$kernel" ]; then
  say "usage: make image KERNEL=path/to/kernel.elf [OUT=file]"
  exit 2
fi
if [ ! -f "$build/make_image.env" ]; then
  say "$build is not a configured build folder (run make first)"
  exit 1
fi
if [ ! -r "$kernel" ] || [ ! -f "$kernel" ]; then
  say "cannot read the kernel $kernel"
  exit 1
fi
# shellcheck source=/dev/null
source "$build/make_image.env"
for tool in "$PAYLOAD_BUILDER" "$BUILD_IMAGE" "$CHECK_IMAGE" "$SETUP_BIN" "${IMAGE_OBJECTS[@]}"; do
  if [ ! -e "$tool" ]; then
    say "$tool is missing: build everything first (make)"
    exit 1
  fi
done
if [ -z "$out" ]; then
  name=$(basename "$kernel")
  out="$build/${name%.elf}.img"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/make-image.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! "$PAYLOAD_BUILDER" -o "$work/payload.bin" "$kernel" > "$work/payload.log"; then
  say "$kernel breaks a kernel link rule (above); see \"Building an image around your own kernel\" in README.md"
  exit 1
fi
"$BUILD_IMAGE" payload-source "$work/payload.bin" "$work/payload_blob.S" > /dev/null
"$ASSEMBLER" -c "$work/payload_blob.S" -o "$work/payload_blob.o"
"$LINKER" "${LINK_FLAGS[@]}" -Map "$work/image.map" -o "$work/image.elf" "${IMAGE_OBJECTS[@]}" \
  "$work/payload_blob.o" 2> "$work/link.log" || { cat "$work/link.log" >&2; say "the link failed"; exit 1; }
"$BUILD_IMAGE" image "$work/image.elf" "$SETUP_BIN" "$work/image.img"
if ! "$CHECK_IMAGE" "$work/image.img" "$work/image.elf" "$work/payload.bin" > "$work/check.log"; then
  grep "FAILED" "$work/check.log" >&2 || cat "$work/check.log" >&2
  say "the image around $kernel fails its layout check"
  exit 1
fi
[ -f "$work/image.img" ] || { say "no image was written"; exit 1; }
mkdir -p "$(dirname "$out")"
mv "$work/image.img" "$out"
say "wrote $out ($(stat -c %s "$out") bytes; kernel $(sed -n 's/^payload_unpacked_size .*(\(.*\) bytes)/\1 bytes unpacked/p' "$work/payload.log"))"
