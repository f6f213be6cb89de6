#!/usr/bin/env python3
"""Keeps the include directions of the source tree one-way.

Every quoted include that names a file of this tree (its path starts with one of the folders
below) must point at the including file's own folder or at a folder that the table lets it use.
No two units (a .cpp or .S with its .h) may include each other. Exits 1 with one line per wrong include or loop, 0 when the drawing holds.

    check_layers.py [ROOT]
"""
import os
import re
import sys

# Folder -> the folders its files may include besides their own. Ordered from the bottom up:
# include/ and boot/hw at the bottom, the shared core on them, placement and confidential-guest
# support side by side (neither uses the other; what both need lives in the core or in
# include/), then the two roads: the legacy entry and the EFI stub. The 16-bit setup, the host
# tools and the demo kernel are environments of their own and use only the shared formats.
LOWER = {
    "include": [],
    "boot/hw": ["include"],
    "boot/core": ["include", "boot/hw"],
    "boot/placement": ["include", "boot/hw", "boot/core"],
    "boot/coco": ["include", "boot/hw", "boot/core"],
    "boot/entry": ["include", "boot/hw", "boot/core", "boot/placement", "boot/coco"],
    "efi_stub": ["include", "boot/hw", "boot/core", "boot/placement", "boot/coco"],
    "boot/setup": ["include"],
    "tools": ["include"],
    "demo_kernel": ["include"],
}
# Files directly in boot/ (the image's link script and visibility prelude) belong to no layer
# and are included by none. Tests and benchmarks may use every layer: they are not drawn.
UNCHECKED = ("tests", "bench")
# Pairs of units that may include each other, each with the reason.
MUTUAL = {
    ("boot/core/console", "boot/core/string"): "the image's memcpy warns on the console about overlapping copies",
}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".S", ".s", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """The longest folder of LOWER that holds path, or None."""
    best = None
    for folder in LOWER:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def tree_path(target):
    """The include as a path of this tree when it names one of its folders, else None."""
    if target.startswith(UNCHECKED) or target.startswith("boot/") or layer_of(target):
        return target
    return None


def unit_of(path):
    return os.path.splitext(path)[0]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    edges = {}  # unit -> {unit: first (file, line, target) that makes the edge}
    for folder in LOWER:
        for directory, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                own = layer_of(path)
                if own != folder:
                    continue  # a deeper folder of the table owns it
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = tree_path(match.group(1))
                    if target is None:
                        continue  # a library header (zstd) or a file beside the includer
                    line = text.count("\n", 0, match.start()) + 1
                    theirs = layer_of(target)
                    if theirs is None or (theirs != own and theirs not in LOWER[own]):
                        allowed = ", ".join([own] + LOWER[own])
                        faults.append(f"{path}:{line}: includes {target}, outside what {own}/ may use ({allowed})")
                        continue
                    a, b = unit_of(path), unit_of(target)
                    if a != b:
                        edges.setdefault(a, {}).setdefault(b, (path, line, target))

    # Two units that include each other: one of them belongs below the other.
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a < b and a in edges.get(b, {}) and (a, b) not in MUTUAL:
                (pa, la, ta), (pb, lb, tb) = edges[a][b], edges[b][a]
                faults.append(f"{pa}:{la}: includes {ta}, and {pb}:{lb} includes {tb}: the two include each other")

    for fault in faults:
        print(fault)
    if faults:
        print(f"layering check: {len(faults)} fault(s); the allowed directions are in scripts/check_layers.py")
        return 1
    print("layering check: every include points down or within its folder, and no two units include each other")
    return 0


if __name__ == "__main__":
    sys.exit(main())
