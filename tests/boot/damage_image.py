#!/usr/bin/python3
"""Writes a copy of a boot image whose payload checksum is damaged: the zstd frame's last
four bytes (its XXH64 content checksum) lie just before the 4-byte length trailer."""
import struct
import sys

source, target = sys.argv[1], sys.argv[2]
image = bytearray(open(source, "rb").read())
setup_sectors = image[0x1f1] or 4
payload_start, payload_bytes = struct.unpack_from("<II", image, 0x248)
code_start = (setup_sectors + 1) * 512
checksum = code_start + payload_start + payload_bytes - 8
image[checksum] ^= 0xff
open(target, "wb").write(image)
