#!/usr/bin/python3
"""Reads the image's PE headers with pefile (run under /usr/bin/python3, where Debian's
python3-pefile lives) and fails on any complaint pefile has about them.

Two pefile remarks are not about the headers' structure and are allowed: its byte-distribution
heuristic (a small demo payload leaves the file mostly zero) and, while the EFI stub is not
linked, the entry-point remarks that an AddressOfEntryPoint of 0 causes."""
import sys

import pefile

HEURISTIC = "makes up"  # "Byte 0x00 makes up NN% of the file's contents..."
NO_ENTRY = ("AddressOfEntryPoint", "SizeOfHeaders is smaller than AddressOfEntryPoint")


def main(path):
    pe = pefile.PE(path)
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    complaints = []
    for warning in pe.get_warnings():
        if HEURISTIC in warning:
            continue
        if entry == 0 and any(w in warning for w in NO_ENTRY):
            continue
        complaints.append(warning)
    if pe.FILE_HEADER.Machine != 0x8664 or pe.OPTIONAL_HEADER.Magic != 0x20B:
        complaints.append("not a PE32+ x86-64 image")
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    if names != [".setup", ".compat", ".text", ".data"]:
        complaints.append("sections %s" % names)
    for s in pe.sections:
        if s.VirtualAddress != s.PointerToRawData:
            complaints.append("%s: RVA != file offset" % s.Name)
    if pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress or pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size:
        complaints.append("base-relocation directory present")
    for c in complaints:
        print("pefile:", c)
    print("pefile: %d sections, SizeOfImage 0x%x, entry 0x%x: %s" %
          (len(names), pe.OPTIONAL_HEADER.SizeOfImage, entry, "FAILED" if complaints else "ok"))
    return 1 if complaints else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
