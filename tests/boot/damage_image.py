#!/usr/bin/python3
"""Writes a copy of a boot image with a damaged payload.

    damage_image.py SOURCE TARGET          the zstd frame's content checksum is damaged: the
                                           frame's last four bytes (its XXH64 checksum) lie just
                                           before the 4-byte length trailer
    damage_image.py --elf SOURCE TARGET    the frame decodes to a kernel whose ELF magic is
                                           damaged: the content is recompressed
                                           with the zstd command and must fit the frame's place
"""
import struct
import subprocess
import sys

elf = sys.argv[1] == "--elf"
source, target = sys.argv[-2], sys.argv[-1]
image = bytearray(open(source, "rb").read())
setup_sectors = image[0x1f1] or 4
payload_start, payload_bytes = struct.unpack_from("<II", image, 0x248)
code_start = (setup_sectors + 1) * 512
frame_start = code_start + payload_start
frame_end = frame_start + payload_bytes - 4  # the length trailer stays as it is
if not elf:
    image[frame_end - 4] ^= 0xff
else:
    content = bytearray(subprocess.run(["zstd", "-d", "-c"], input=bytes(image[frame_start:frame_end]),
                                       capture_output=True, check=True).stdout)

    def recompressed(damaged):
        # As the payload builder writes it (no content size, a 128 MiB window), but without the
        # content checksum, whose four bytes leave the recompression room to come out a little
        # longer than the original frame; the unpacker decodes a frame without one as well.
        return subprocess.run(["zstd", "-c", "--ultra", "-22", "--no-content-size", "--no-check", "--zstd=wlog=27"],
                              input=bytes(damaged), capture_output=True, check=True).stdout

    # The recompressed frame has little or no room to grow, and how a changed byte compresses
    # depends on the kernel and on which of the four magic bytes it is (one kernel's frame grew
    # by 11 bytes for any change of the "E", by none for a change of the others): of a few
    # damaged magics ("\x7feLF", "\x7fFLF", "\x7fE\0F", "\0ELF", ...) the smallest frame is taken.
    frames = []
    for position, damaged_byte in ((1, 0x65), (1, 0x46), (1, 0x44), (1, 0x00), (0, 0x00), (2, 0x00), (3, 0x00)):
        damaged = bytearray(content)
        damaged[position] = damaged_byte
        frames.append(recompressed(damaged))
    frame = min(frames, key=len)
    if len(frame) > frame_end - frame_start:
        sys.exit("damage_image.py: the recompressed frame is %d bytes, %d fit" % (len(frame), frame_end - frame_start))
    # The unpacker decodes the first frame only; the bytes after it up to the trailer are unused.
    image[frame_start:frame_end] = frame + bytes(frame_end - frame_start - len(frame))
open(target, "wb").write(image)
