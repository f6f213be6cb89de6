#!/usr/bin/python3
"""Boot scenarios that start the image from the boot loaders README.md tells users to take, as
Debian packages them: GRUB for BIOS (an ISO made by grub-mkrescue, under SeaBIOS), GRUB for
x86_64 UEFI (grub-mkstandalone as the ESP's boot program, under OVMF x64) and systemd-boot
(systemd-boot-efi on an ESP made with mtools, under OVMF x64).

The entries are read from README.md, so the README and the boots cannot drift apart: each
GRUB `menuentry` and each systemd-boot loader entry there is one scenario, named for its
starter and the command or key that loads the image (grub_bios_linux16, systemd_boot_linux).
The test puts the entry alone into a grub.cfg or a loader entry, adds the demo kernel's checks
(the initrd's size and SHA-256, and the road's own words) to the entry's command line, puts the
image and a random initrd at the paths the entry names, and boots it. The demo kernel must
report KERNEL OK and print the command line the starter is known to pass.

    starter_boot_test.py --readme README.md --list            (the scenario names, for CMake)
    starter_boot_test.py --readme README.md entries           (the README names every road)
    starter_boot_test.py --qemu QEMU --image IMAGE --readme README.md --workdir DIR SCENARIO

A tool or firmware file that is missing fails the scenario with the Debian package that brings
it (scripts/install-deps.sh installs them all); nothing is skipped.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boot_test import (Boot, EFI_STOP_MARKERS, INITRD_BYTES_CHECKED, OVMF_CODE, OVMF_VARS, STOP_MARKERS,  # noqa: E402
                       MiB, Runner, expect, read_log, strip_ansi)

# The README's bullets that introduce each starter's entries; the indented blocks below a
# bullet are its entries.
STARTER_BULLETS = (("- GRUB (BIOS)", "grub_bios"), ("- GRUB (UEFI)", "grub_efi"), ("- systemd-boot", "systemd_boot"))
CODE_INDENT = " " * 6

# What each road does, as measured with Debian's GRUB 2.06 and systemd-boot 252 (QEMU's
# instruction trace shows where each one enters the image), and the stub's line that tells
# how the initrd came when the stub fetched it itself (None: the starter placed the initrd and
# named it in its own boot information page, so no such line may show). Every README entry
# must be one of these, and the README must keep each road that users take (REQUIRED_ROADS).
STUB_INITRD_MEDIA = "EFI stub: Loaded initrd from NORVA_EFI_INITRD_MEDIA_GUID device path"
STUB_INITRD_FILE = "EFI stub: Loaded initrd from command line option"
STUB_INITRD_LINES = (STUB_INITRD_MEDIA, STUB_INITRD_FILE)
ROADS = {
    "grub_bios_linux16": ("GRUB's 16-bit loader starts the image's 16-bit setup", None),
    "grub_bios_linux": ("GRUB fills its own boot information page and enters the 32-bit entry", None),
    "grub_efi_linux": ("GRUB leaves the firmware itself, fills its own boot information page and enters "
                       "the 32-bit entry", None),
    "grub_efi_linuxefi": ("GRUB enters the 64-bit handover gate with the firmware running and the initrd "
                          "named in its page", None),
    "grub_efi_chainloader": ("GRUB starts the image as an EFI application; the stub loads the initrd= file",
                             STUB_INITRD_FILE),
    "systemd_boot_linux": ("systemd-boot starts the image as an EFI application and offers the initrd "
                           "through the initrd media device path", STUB_INITRD_MEDIA),
    "systemd_boot_efi": ("systemd-boot starts the image as an EFI application; the stub loads the initrd= file",
                         STUB_INITRD_FILE),
}
REQUIRED_ROADS = ("grub_bios_linux16", "grub_bios_linux", "grub_efi_linux", "grub_efi_linuxefi",
                  "systemd_boot_linux")
# Words the demo kernel checks on one road only: the 16-bit setup fills the header copy and
# the E801 size, which no other road writes.
ROAD_WORDS = {"grub_bios_linux16": "demo.setup"}

# An entry's line that loads the image names this file first (the command, GRUB's or
# systemd-boot's, is the line's first word); GRUB's commands that load the initrd.
IMAGE_FILE = "kernel.img"
GRUB_INITRD_COMMANDS = ("initrd", "initrd16", "initrdefi")
# GRUB's kernel commands (not chainloader) put this and the image's path before the options.
GRUB_IMAGE_WORD = "BOOT_IMAGE="
# GRUB's menu with one entry, started at once; on BIOS its messages go to COM1 too (under OVMF
# the firmware mirrors the console there by itself).
GRUB_BIOS_PREAMBLE = "serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\nset timeout=0\n"
GRUB_EFI_PREAMBLE = "set timeout=0\n"
# GRUB's line after a failed boot: it waits for a key at its menu.
GRUB_FAILED = "Press any key to continue"
SYSTEMD_BOOT_ENTRY = "mykernel.conf"
SYSTEMD_BOOT_LOADER_CONF = "timeout 0\ndefault %s\n" % SYSTEMD_BOOT_ENTRY

INITRD_SIZE = 3 * MiB + 4321
# A quiet boot takes about a second under SeaBIOS and five under OVMF; a loaded machine
# (ctest -j15) may be many times slower. Every boot ends early on the kernel's last line.
BOOT_TIMEOUT = 200

SYSTEMD_BOOT_EFI = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
GRUB_BIOS_DIRECTORY = "/usr/lib/grub/i386-pc"
GRUB_EFI_DIRECTORY = "/usr/lib/grub/x86_64-efi"
# What each starter needs: (a program on PATH or an absolute file, the Debian package).
TOOLS = {
    "grub_bios": [("grub-mkrescue", "grub-common"), ("xorriso", "xorriso"),
                  (GRUB_BIOS_DIRECTORY + "/linux16.mod", "grub-pc-bin"),
                  ("/usr/share/seabios/bios-256k.bin", "seabios")],
    "grub_efi": [("grub-mkstandalone", "grub-common"), (GRUB_EFI_DIRECTORY + "/chain.mod", "grub-efi-amd64-bin"),
                 ("mkfs.vfat", "dosfstools"), ("mcopy", "mtools"), ("mmd", "mtools"),
                 (OVMF_CODE, "ovmf"), (OVMF_VARS, "ovmf")],
    "systemd_boot": [(SYSTEMD_BOOT_EFI, "systemd-boot-efi"),
                     ("mkfs.vfat", "dosfstools"), ("mcopy", "mtools"), ("mmd", "mtools"),
                     (OVMF_CODE, "ovmf"), (OVMF_VARS, "ovmf")],
}
# What a scenario builds in its work folder to boot from.
BOOT_MEDIA = ("grub.iso", "esp.img", "vars.fd", "grubx64.efi", "initrd.img")


class Entry:
    """One boot loader entry from the README: its starter, its lines and what they name."""

    def __init__(self, starter, lines):
        self.starter, self.lines = starter, lines
        self.kernel_line = self.find_kernel_line()
        words = self.lines[self.kernel_line].split() if self.kernel_line is not None else []
        self.command = words[0] if words else None
        self.name = "%s_%s" % (starter, self.command)

    def find_kernel_line(self):
        for i, line in enumerate(self.lines):
            words = line.split()
            if len(words) >= 2 and os.path.basename(words[1]) == IMAGE_FILE:
                return i
        return None

    def value(self, keys):
        # The first argument of the line that starts with one of keys.
        for line in self.lines:
            words = line.split()
            if len(words) >= 2 and words[0] in keys:
                return words[1]
        return None

    def options(self):
        # The command line the entry gives the image: a GRUB kernel command's arguments after
        # the path, or systemd-boot's options line.
        if self.starter.startswith("grub"):
            return " ".join(self.lines[self.kernel_line].split()[2:])
        line = self.value_line("options")
        return " ".join(line.split()[1:]) if line is not None else ""

    def value_line(self, key):
        for line in self.lines:
            if line.split()[:1] == [key]:
                return line
        return None

    def kernel_path(self):
        return self.lines[self.kernel_line].split()[1]

    def initrd_path(self):
        # The initrd the starter loads itself, or the stub's initrd= file.
        path = self.value(GRUB_INITRD_COMMANDS if self.starter.startswith("grub") else ("initrd",))
        if path is None:
            m = re.search(r"(?:^| )initrd=(\S+)", self.options())
            path = m.group(1) if m else None
        return path

    def with_words(self, words):
        # The entry's lines with words added to its command line.
        lines = list(self.lines)
        if self.starter.startswith("grub"):
            lines[self.kernel_line] += " " + words
        elif self.value_line("options") is not None:
            i = lines.index(self.value_line("options"))
            lines[i] += " " + words
        else:
            lines.append("options " + words)
        return lines

    def expected_cmdline(self, words):
        # What the starter hands the image, as measured: GRUB's kernel commands put the image's
        # path first, systemd-boot the initrd's it offers (with backslashes).
        options = (self.options() + " " + words).strip()
        if self.starter.startswith("grub") and self.command != "chainloader":
            return "%s%s %s" % (GRUB_IMAGE_WORD, self.kernel_path(), options)
        if self.starter == "systemd_boot" and self.value(("initrd",)):
            return "initrd=%s %s" % (self.value(("initrd",)).replace("/", "\\"), options)
        return options


def readme_blocks(text):
    # (starter, block lines) for each indented block under a starter's bullet.
    starter, block, blocks = None, [], []
    for line in text.splitlines() + [""]:
        if line.startswith(CODE_INDENT) and starter:
            block.append(line[len(CODE_INDENT):])
            continue
        if block:
            blocks.append((starter, block))
            block = []
        if line.startswith("- ") or (line and not line.startswith(" ")):
            starter = next((s for bullet, s in STARTER_BULLETS if line.startswith(bullet)), None)
    return blocks


def grub_menuentries(block):
    # The menuentry { ... } groups of a grub.cfg block, each as its lines.
    entries, current = [], None
    for line in block:
        if line.startswith("menuentry "):
            current = [line]
        elif current is not None:
            current.append(line)
            if line.strip() == "}":
                entries.append(current)
                current = None
    return entries


def readme_entries(path):
    with open(path) as f:
        text = f.read()
    entries = []
    for starter, block in readme_blocks(text):
        if starter.startswith("grub"):
            entries += [Entry(starter, e) for e in grub_menuentries(block)]
        else:
            entries.append(Entry(starter, block))
    return entries


def check_entries(entries):
    # The README keeps every required road, names each once, and each entry loads an image
    # and an initrd the test can place.
    names = [e.name for e in entries]
    for road in REQUIRED_ROADS:
        expect(road in names, "README.md has no entry for %s (%s)" % (road, ROADS[road][0]))
    for e in entries:
        expect(e.kernel_line is not None, "a %s entry in README.md loads no image:\n%s" % (e.starter, "\n".join(e.lines)))
        expect(e.name in ROADS, "README.md's entry %s is not a known road:\n%s" % (e.name, "\n".join(e.lines)))
        expect(names.count(e.name) == 1, "README.md names %s more than once" % e.name)
        expect(e.initrd_path() is not None, "README.md's entry %s gives no initrd" % e.name)


def require_tools(starter):
    for tool, package in TOOLS[starter]:
        found = os.path.exists(tool) if tool.startswith("/") else shutil.which(tool)
        expect(found, "%s is missing: install Debian's %s package (scripts/install-deps.sh takes it)" % (tool, package))


def fat_path(path):
    return "::" + path.replace("\\", "/")


def make_esp(path, files):
    # A FAT ESP with each (source, path on the ESP) file, its folders made first.
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["truncate", "-s", "64M", path], check=True)
    subprocess.run(["mkfs.vfat", "-F", "32", path], check=True, stdout=subprocess.DEVNULL)
    folders = sorted({os.path.dirname(target.replace("\\", "/")) for _, target in files} - {"/"})
    made = set()
    for folder in folders:
        parts = folder.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            sub = "/" + "/".join(parts[:i])
            if sub not in made:
                subprocess.run(["mmd", "-i", path, "::" + sub], check=True)
                made.add(sub)
    for source, target in files:
        subprocess.run(["mcopy", "-i", path, source, fat_path(target)], check=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class StarterRun:
    def __init__(self, args, entry, workdir):
        self.args, self.entry, self.workdir = args, entry, workdir

    def initrd(self):
        path = os.path.join(self.workdir, "initrd.img")
        with open(path, "wb") as f:
            f.write(os.urandom(INITRD_SIZE))
        with open(path, "rb") as f:
            return path, hashlib.sha256(f.read()).hexdigest()

    def files(self, initrd):
        return [(self.args.image, self.entry.kernel_path()), (initrd, self.entry.initrd_path())]

    def grub_bios(self, lines, initrd):
        # An ISO from grub-mkrescue for BIOS only, the entry's files at their paths.
        tree = os.path.join(self.workdir, "iso")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "boot", "grub"))
        for source, target in self.files(initrd):
            os.makedirs(os.path.dirname(os.path.join(tree, target.lstrip("/"))), exist_ok=True)
            shutil.copyfile(source, os.path.join(tree, target.lstrip("/")))
        write(os.path.join(tree, "boot", "grub", "grub.cfg"), GRUB_BIOS_PREAMBLE + "\n".join(lines) + "\n")
        iso = os.path.join(self.workdir, "grub.iso")
        made = subprocess.run(["grub-mkrescue", "-d", GRUB_BIOS_DIRECTORY, "-o", iso, tree],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        expect(made.returncode == 0, "grub-mkrescue failed:\n" + made.stdout)
        shutil.rmtree(tree)
        return ["-M", "pc", "-m", "512M", "-cdrom", iso], STOP_MARKERS + (GRUB_FAILED,)

    def grub_efi(self, lines, initrd):
        # GRUB as the ESP's boot program (grub-mkstandalone, its grub.cfg in its memdisk).
        config = write(os.path.join(self.workdir, "grub.cfg"), GRUB_EFI_PREAMBLE + "\n".join(lines) + "\n")
        grub = os.path.join(self.workdir, "grubx64.efi")
        made = subprocess.run(["grub-mkstandalone", "-O", "x86_64-efi", "-d", GRUB_EFI_DIRECTORY, "-o", grub, "boot/grub/grub.cfg=" + config],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        expect(made.returncode == 0, "grub-mkstandalone failed:\n" + made.stdout)
        return self.ovmf([(grub, "/EFI/BOOT/BOOTX64.EFI")] + self.files(initrd))

    def systemd_boot(self, lines, initrd):
        entry = write(os.path.join(self.workdir, SYSTEMD_BOOT_ENTRY), "\n".join(lines) + "\n")
        loader = write(os.path.join(self.workdir, "loader.conf"), SYSTEMD_BOOT_LOADER_CONF)
        return self.ovmf([(SYSTEMD_BOOT_EFI, "/EFI/BOOT/BOOTX64.EFI"), (loader, "/loader/loader.conf"),
                          (entry, "/loader/entries/" + SYSTEMD_BOOT_ENTRY)] + self.files(initrd))

    def ovmf(self, files):
        esp = os.path.join(self.workdir, "esp.img")
        make_esp(esp, files)
        variables = os.path.join(self.workdir, "vars.fd")
        shutil.copyfile(OVMF_VARS, variables)
        return (["-M", "q35", "-m", "1G",
                 "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                 "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
                 "-drive", "file=%s,format=raw,if=virtio,readonly=on" % esp],
                EFI_STOP_MARKERS + (GRUB_FAILED,))

    def run(self):
        e = self.entry
        require_tools(e.starter)
        initrd, digest = self.initrd()
        words = ("demo.initrd_size=%d demo.initrd_sha256=%s %s" % (INITRD_SIZE, digest, ROAD_WORDS.get(e.name, ""))).strip()
        options, markers = getattr(self, e.starter)(e.with_words(words), initrd)
        log = os.path.join(self.workdir, "boot.log")
        if os.path.exists(log):
            os.remove(log)
        command = [self.args.qemu, "-accel", "tcg", "-display", "none", "-nodefaults", "-no-reboot",
                   "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-cpu", "max"] + options
        what, stub_initrd = ROADS[e.name]
        print("%s: %s" % (e.name, what))
        print("entry:\n  " + "\n  ".join(e.with_words(words)))
        with open(log + ".qemu", "w") as qemu_output:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output, stderr=subprocess.STDOUT)
            status = Runner.wait(qemu, log, BOOT_TIMEOUT, markers)
        # The disk images go; the logs, the grub.cfg or loader entry stay beside them.
        for name in BOOT_MEDIA:
            path = os.path.join(self.workdir, name)
            if os.path.exists(path):
                os.remove(path)
        b = Boot(log, status, strip_ansi(read_log(log).replace("\r", "")), e.expected_cmdline(words),
                 read_log(log + ".qemu"))
        expect(b.ok(), "the demo kernel did not report KERNEL OK", [b])
        expect(b.printed_cmdline() == b.cmdline,
               "the kernel received the command line %r, not %r" % (b.printed_cmdline(), b.cmdline), [b])
        for check in ("initrd as demo.initrd_size expects: ok", INITRD_BYTES_CHECKED):
            expect(check in b.text, "the kernel did not report %r" % check, [b])
        for line in STUB_INITRD_LINES:
            expect((line in b.text) == (line == stub_initrd),
                   "the stub's line %r %s" % (line, "is missing" if line == stub_initrd else "showed on this road"), [b])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--image")
    p.add_argument("--readme", required=True)
    p.add_argument("--workdir")
    p.add_argument("--list", action="store_true", help="print the scenario names README.md gives")
    p.add_argument("scenario", nargs="?")
    args = p.parse_args()
    entries = readme_entries(args.readme)
    if args.list:
        print(" ".join(e.name for e in entries if e.kernel_line is not None))
        return
    if args.scenario == "entries":
        check_entries(entries)
        print("PASSED: README.md names %s" % ", ".join(e.name for e in entries))
        return
    chosen = [e for e in entries if e.name == args.scenario]
    expect(len(chosen) == 1, "README.md has no single entry for %s" % args.scenario)
    expect(args.image is not None, "--image is needed to boot")
    workdir = os.path.join(args.workdir or tempfile.mkdtemp(prefix="starter-"), args.scenario)
    os.makedirs(workdir, exist_ok=True)
    StarterRun(args, chosen[0], workdir).run()
    print("PASSED: %s (logs in %s)" % (args.scenario, workdir))


if __name__ == "__main__":
    main()
