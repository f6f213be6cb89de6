#!/usr/bin/python3
"""The same sources give a byte-identical boot.img in any folder and at any time: copies the
source tree into two folders of different names and depths, builds the image in each (one
after the other, so at different times) and compares the two files byte for byte.

    image_reproducible.py SOURCE_DIR WORK_DIR DEPS_DIR C_COMPILER CXX_COMPILER
"""
import os
import shutil
import subprocess
import sys


def copy_sources(source, destination):
    # The tree without its build folders and its history.
    def ignore(folder, names):
        if os.path.abspath(folder) == os.path.abspath(source):
            return [n for n in names if n == ".git" or n.startswith("build")]
        return []

    shutil.copytree(source, destination, ignore=ignore, symlinks=True)


def build_image(tree, deps, c_compiler, cxx_compiler):
    build = os.path.join(tree, "build")
    log = os.path.join(tree, "build.log")
    with open(log, "w") as out:
        for command in (
            ["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DCMAKE_C_COMPILER=" + c_compiler, "-DCMAKE_CXX_COMPILER=" + cxx_compiler,
             "-DCMAKE_ASM_COMPILER=" + c_compiler, "-DBOOT_DEPS_DIR=" + deps],
            ["cmake", "--build", build, "--target", "boot_image", "-j", str(min(os.cpu_count() or 1, 8))],
        ):
            if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                with open(log) as f:
                    sys.stdout.write(f.read()[-4000:])
                sys.exit("image_reproducible: the build in %s failed" % tree)
    with open(os.path.join(build, "boot.img"), "rb") as f:
        return f.read()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    source, work, deps, c_compiler, cxx_compiler = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    trees = [os.path.join(work, "first"), os.path.join(work, "second", "a-deeper", "tree")]
    images = []
    for tree in trees:
        copy_sources(source, tree)
        images.append(build_image(tree, deps, c_compiler, cxx_compiler))
    if images[0] != images[1]:
        at = first_difference(*images)
        sys.exit("image_reproducible: %s (%d bytes) and %s (%d bytes) differ first at offset %#x"
                 % (trees[0], len(images[0]), trees[1], len(images[1]), at))
    print("image_reproducible: %d identical bytes from %s and %s" % (len(images[0]), trees[0], trees[1]))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
