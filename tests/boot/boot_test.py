#!/usr/bin/python3
"""Boot scenarios under QEMU (TCG): each starts the image, reads the serial log and the
isa-debug-exit status, and checks what the scenario expects. One scenario per ctest entry:

    boot_test.py --qemu QEMU --loader MB_LOADER --image IMAGE --damaged-image IMAGE2
                 [--other-image IMAGE3] SCENARIO

A scenario's serial logs are kept under the test's work folder; a failing run prints them.
QEMU is stopped as soon as its log shows an end marker (STOP_MARKERS), so a boot that fails
visibly does not wait for its timeout; only a silent halt runs into it.
"""
import argparse
import concurrent.futures
import hashlib
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

KERNEL_OK_STATUS = 33    # the demo kernel writes 0x10 to port 0xf4
KERNEL_FAIL_STATUS = 35  # 0x11
TIMED_OUT_STATUS = 124   # as timeout(1) reports it
STOPPED_STATUS = "stopped after its end marker"
# The image's halt message and the demo kernel's two results.
STOP_MARKERS = ("System halted", "KERNEL OK", "KERNEL FAIL")
# OVMF fell into its shell: the image did not start, or returned to the firmware.
EFI_STOP_MARKERS = STOP_MARKERS + ("Shell>", "efi_stub_entry() failed!", "No bootable option or device was found")
# A start from OVMF's shell: the shell's prompt shows before the image runs, so only the image's
# own ends count.
EFI_SHELL_STOP_MARKERS = STOP_MARKERS + ("efi_stub_entry() failed!",)
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# OVMF with Secure Boot enforced and Debian's test key in PK, KEK and db (it needs SMM).
OVMF_SNAKEOIL_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
OVMF_SNAKEOIL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"
# The image's name on an ESP whose startup.nsh starts it from OVMF's shell (not the
# removable-media boot program, which the firmware would start first, without load options).
SHELL_IMAGE = "norva.efi"
# 32-bit OVMF exists only as a Secure Boot build, which needs SMM and secure pflash.
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
# The IA32 test starter's report of the status the image returned (tests/boot/loader).
IA32_RETURNED = "ia32 loader: the image returned status "
# A start by the IA32 test starter ends with the kernel's report or the starter's own line.
IA32_STOP_MARKERS = STOP_MARKERS + ("Shell>", "No bootable option or device was found", IA32_RETURNED)
# After a marker QEMU gets this long to end by itself (the kernel writes its exit code right
# after its result line) before it is stopped.
MARKER_GRACE_SECONDS = 1.0
POLL_SECONDS = 0.05
GiB = 1 << 30
KERNEL_LINK_VIRTUAL_BASE = 0xffffffff81000000
KERNEL_LOAD_ADDRESS = 0x1000000
MiB = 1 << 20
# The demo kernel's line when the initrd's bytes have the SHA-256 that demo.initrd_sha256 names.
INITRD_BYTES_CHECKED = "initrd bytes as demo.initrd_sha256 expects: ok"


class Boot:
    def __init__(self, log, status, text, cmdline, qemu_text=""):
        self.log, self.status, self.text, self.cmdline = log, status, text, cmdline
        self.qemu_text = qemu_text
        self.screen = ""

    def value(self, name):
        m = re.search(r"^%s: (0x[0-9a-f]+)" % name, self.text, re.M)
        return int(m.group(1), 16) if m else None

    def printed_cmdline(self):
        m = re.search(r"^command line: (.*)$", self.text, re.M)
        return m.group(1) if m else None

    def virtual_base(self):
        # The demo kernel prints its first byte's virtual address; the image's virtual base is
        # that address's distance from the link address, counted from KERNEL_LOAD_ADDRESS.
        v = self.value("virtual")
        return None if v is None else v - KERNEL_LINK_VIRTUAL_BASE + KERNEL_LOAD_ADDRESS

    def ok(self):
        return self.status == KERNEL_OK_STATUS and "KERNEL OK" in self.text

    def failed_check(self):
        m = re.search(r"^KERNEL FAIL: (.*)$", self.text, re.M)
        return m.group(1) if m else None

    def describe(self):
        qemu = "QEMU said:\n%s\n" % self.qemu_text[-1000:] if self.qemu_text.strip() else ""
        screen = "Screen:\n%s\n" % self.screen if self.screen.strip() else ""
        return "%s (exit status %s):\n%s%s%s" % (self.log, self.status, qemu, screen, self.text[-3000:])


class ScreenReader:
    """The VGA text screen (80x25 at 0xb8000) of a running QEMU, saved through its human monitor
    (pmemsave) into the test's folder and read as text, at most every SCREEN_POLL_SECONDS."""

    SCREEN_POLL_SECONDS = 0.5

    def __init__(self, workdir, number):
        # A short path of its own: a Unix socket's name is limited to about 100 bytes.
        self.socket_dir = tempfile.mkdtemp(prefix="monitor-")
        self.socket_path = os.path.join(self.socket_dir, "socket")
        self.dump = os.path.join(workdir, "screen-%02d.bin" % number)
        self.sock, self.read_at, self.text = None, None, ""

    def read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the monitor closed")
            data += chunk

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        self.read_prompt()

    def read(self, now, force=False):
        if not force and self.read_at is not None and now - self.read_at < self.SCREEN_POLL_SECONDS:
            return self.text
        self.read_at = now
        try:
            if self.sock is None:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(30)
                self.sock.connect(self.socket_path)
                self.read_prompt()
            self.command('pmemsave 0xb8000 4000 "%s"' % self.dump)
            with open(self.dump, "rb") as f:
                cells = f.read()[0::2]
        except (OSError, ConnectionError):
            if self.sock is not None:
                self.sock.close()
            self.sock = None
            return self.text
        rows = [cells[i:i + 80].decode("latin-1").rstrip() for i in range(0, len(cells), 80)]
        self.text = "\n".join(rows).rstrip()
        return self.text

    def close(self):
        if self.sock is not None:
            self.sock.close()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


class Runner:
    def __init__(self, args, workdir):
        # Boots run in parallel threads (many, cpu_refused): next() on one counter gives each
        # its own log, where a shared "+= 1" could hand two boots the same file.
        self.args, self.workdir, self.numbers = args, workdir, itertools.count(1)

    def boot(self, memory="512M", entry=32, paging=4, cmdline="", cpu="max", image=None,
             timeout=60, load=None, high=False, initrd=None, words=(), screen=False, markers=STOP_MARKERS):
        # initrd = (path, address): the starter moves that file, its second module, there and
        # names it as the initrd; words are further starter options; screen gives the machine a
        # VGA whose text screen the starter describes in the page, read back through QEMU's
        # monitor into Boot.screen (its text counts for the end markers too).
        number = next(self.numbers)
        log = os.path.join(self.workdir, "boot-%02d.log" % number)
        loader_options = ["entry=%d" % entry, "paging=%d" % paging] + list(words)
        if load is not None:
            loader_options.append("load=%#x" % load)
        if high:
            loader_options.append("high")
        modules = image or self.args.image
        if initrd is not None:
            modules += "," + initrd[0]
            loader_options.append("initrd=%#x" % initrd[1])
        command = [
            self.args.qemu, "-accel", "tcg", "-display", "none",
            "-nodefaults", "-no-reboot", "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", memory, "-cpu", cpu,
            "-kernel", self.args.loader, "-initrd", modules,
            "-append", " ".join(loader_options + ["--", cmdline]).strip(),
        ]
        reader = None
        if screen:
            reader = ScreenReader(self.workdir, number)
            command += ["-vga", "std", "-monitor", "unix:%s,server,nowait" % reader.socket_path]
            loader_options.append("screen")
            command[command.index("-append") + 1] = " ".join(loader_options + ["--", cmdline]).strip()
        if os.path.exists(log):
            os.remove(log)
        with open(log + ".qemu", "w") as qemu_output:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output,
                                    stderr=subprocess.STDOUT)
            status = self.wait(qemu, log, timeout, markers, reader)
        # Both line ends: the test starter writes CR LF, the image and the kernel LF.
        b = Boot(log, status, read_log(log).replace("\r", ""), cmdline.strip(), read_log(log + ".qemu"))
        if reader:
            b.screen = reader.text
            reader.close()
        return b

    def setup_boot(self, memory="512M", machine="pc", cmdline="", cpu="max", initrd_size=None, timeout=60,
                   disk=None, markers=STOP_MARKERS, image=None, initrd=None):
        # SeaBIOS and QEMU's own loader start the image's 16-bit setup: -kernel, -append and
        # -initrd as a user gives them. With initrd_size a random initrd of that many bytes is
        # passed and the demo kernel is told its size; initrd passes a file the test made.
        number = next(self.numbers)
        log = os.path.join(self.workdir, "boot-%02d.log" % number)
        command = [
            self.args.qemu, "-accel", "tcg", "-display", "none", "-M", machine,
            "-nodefaults", "-no-reboot", "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", memory, "-cpu", cpu,
            "-kernel", image or self.args.image,
        ]
        if initrd_size is not None:
            initrd = os.path.join(self.workdir, "initrd-%02d.bin" % number)
            with open(initrd, "wb") as f:
                f.write(os.urandom(initrd_size))
            command += ["-initrd", initrd]
            cmdline = ("%s demo.initrd_size=%d" % (cmdline, initrd_size)).strip()
        elif initrd is not None:
            command += ["-initrd", initrd]
        if disk is not None:
            command += ["-drive", "file=%s,format=raw,if=ide,index=0" % disk]
        command += ["-append", cmdline]
        if os.path.exists(log):
            os.remove(log)
        with open(log + ".qemu", "w") as qemu_output:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output,
                                    stderr=subprocess.STDOUT)
            status = self.wait(qemu, log, timeout, markers)
        if initrd_size is not None:
            os.remove(initrd)
        return Boot(log, status, read_log(log).replace("\r", ""), cmdline.strip(), read_log(log + ".qemu"))

    def efi_boot(self, memory="1G", cmdline="", cpu="max", initrd=None, direct=False, handover=False,
                 image=None, timeout=90, devices=(), secure_boot=False, shell=False, esp_files=(), markers=None):
        # OVMF x64 starts the image: from an ESP as EFI/BOOT/BOOTX64.EFI, or (direct) as
        # OVMF's -kernel, which passes -append as LoadOptions and offers -initrd through
        # LoadFile2 (adding " initrd=initrd" to the load options), or (shell) from OVMF's shell,
        # whose startup.nsh passes cmdline (it begins with the image's own path). devices are
        # further QEMU options; secure_boot runs the firmware that enforces Secure Boot;
        # esp_files are (name, path) pairs copied into the ESP's root; markers replace the usual
        # end markers.
        number = next(self.numbers)
        log = os.path.join(self.workdir, "boot-%02d.log" % number)
        variables = os.path.join(self.workdir, "vars-%02d.fd" % number)
        shutil.copyfile(OVMF_SNAKEOIL_VARS if secure_boot else OVMF_VARS, variables)
        command = [
            self.args.qemu, "-accel", "tcg", "-display", "none",
            "-M", "q35,smm=on" if secure_boot else "q35",
            "-nodefaults", "-no-reboot", "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", memory, "-cpu", cpu,
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + (OVMF_SNAKEOIL_CODE if secure_boot else OVMF_CODE),
            "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
        ] + list(devices)
        if secure_boot:
            command += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        if direct:
            command += ["-kernel", image or self.args.image, "-append", cmdline]
            if initrd:
                command += ["-initrd", initrd]
        else:
            esp = self.esp(cmdline, handover, image=image, shell=shell, files=esp_files)
            command += ["-drive", "file=%s,format=raw,if=virtio,readonly=on" % esp]
        if os.path.exists(log):
            os.remove(log)
        with open(log + ".qemu", "w") as qemu_output:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output,
                                    stderr=subprocess.STDOUT)
            status = self.wait(qemu, log, timeout, markers or (EFI_SHELL_STOP_MARKERS if shell else EFI_STOP_MARKERS))
        os.remove(variables)
        text = strip_ansi(read_log(log).replace("\r", ""))
        return Boot(log, status, text, cmdline.strip(), read_log(log + ".qemu"))

    def ia32_boot(self, mode="compat", memory="512M", cmdline="", initrd=None, image=None, low=False, timeout=120):
        # OVMF ia32 starts the IA32 test starter from an ESP; it starts the image through its
        # .compat entry or its 32-bit handover gate with the command line (and initrd) of
        # \loader.cfg (tests/boot/loader/efi_ia32_loader.cpp).
        number = next(self.numbers)
        log = os.path.join(self.workdir, "boot-%02d.log" % number)
        variables = os.path.join(self.workdir, "vars-%02d.fd" % number)
        shutil.copyfile(OVMF32_VARS, variables)
        esp = os.path.join(self.workdir, "esp-%02d.img" % number)
        config = os.path.join(self.workdir, "loader-%02d.cfg" % number)
        with open(config, "w") as f:
            f.write("%s\n%s\n%s\n" % (mode, cmdline, " ".join(w for w, on in (("initrd", initrd), ("low", low)) if on)))
        files = [(self.args.ia32_loader, "::/EFI/BOOT/BOOTIA32.EFI"), (image or self.args.image, "::/boot.img"),
                 (config, "::/loader.cfg")]
        if initrd:
            files.append((initrd, "::/initrd.img"))
        self.make_esp(esp, files)
        command = [
            self.args.qemu, "-accel", "tcg", "-display", "none", "-M", "q35,smm=on",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-nodefaults", "-no-reboot", "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", memory, "-cpu", "max",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF32_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
            "-drive", "file=%s,format=raw,if=virtio,readonly=on" % esp,
        ]
        if os.path.exists(log):
            os.remove(log)
        with open(log + ".qemu", "w") as qemu_output:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output,
                                    stderr=subprocess.STDOUT)
            # The stub's closing message is not an end here: the starter's line with the status
            # that came back through the firmware follows it and is what the scenarios read.
            status = self.wait(qemu, log, timeout, IA32_STOP_MARKERS)
        os.remove(variables)
        os.remove(esp)
        text = strip_ansi(read_log(log).replace("\r", ""))
        return Boot(log, status, text, cmdline.strip(), read_log(log + ".qemu"))

    @staticmethod
    def make_esp(path, files):
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["truncate", "-s", "33M", path], check=True)
        subprocess.run(["mkfs.vfat", "-F", "32", path], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"], check=True)
        for source, target in files:
            subprocess.run(["mcopy", "-i", path, source, target], check=True)

    def esp(self, cmdline, handover, image=None, shell=False, files=()):
        # A FAT ESP with the image as the removable-media boot program (no load options), or
        # with the handover test starter there and the image as \boot.img (the starter passes
        # its own command line), or (shell) with no boot program, the image as \SHELL_IMAGE
        # and a startup.nsh that OVMF's shell runs with cmdline; files are (name, path) pairs
        # copied into the root.
        assert cmdline == "" or handover or shell, "an ESP boot passes no load options"
        path = os.path.join(self.workdir, "esp-%d.img" % next(self.numbers))
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["truncate", "-s", "33M", path], check=True)
        subprocess.run(["mkfs.vfat", "-F", "32", path], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"], check=True)
        if handover:
            subprocess.run(["mcopy", "-i", path, self.args.efi_loader, "::/EFI/BOOT/BOOTX64.EFI"], check=True)
            subprocess.run(["mcopy", "-i", path, self.args.image, "::/boot.img"], check=True)
        elif shell:
            script = path + ".nsh"
            with open(script, "w", newline="") as f:
                f.write("fs0:\r\n%s\r\n" % cmdline)
            subprocess.run(["mcopy", "-i", path, script, "::/startup.nsh"], check=True)
            subprocess.run(["mcopy", "-i", path, image or self.args.image, "::/" + SHELL_IMAGE], check=True)
        else:
            subprocess.run(["mcopy", "-i", path, image or self.args.image, "::/EFI/BOOT/BOOTX64.EFI"], check=True)
        for name, source in files:
            subprocess.run(["mcopy", "-i", path, source, "::/" + name], check=True)
        return path

    @staticmethod
    def wait(qemu, log, timeout, markers=STOP_MARKERS, screen=None):
        # QEMU's exit status, TIMED_OUT_STATUS, or STOPPED_STATUS when it was still running
        # MARKER_GRACE_SECONDS after an end marker showed in the log (or, with a screen
        # reader, on the screen, which is read again before QEMU is stopped).
        deadline = time.monotonic() + timeout
        marker_at = None
        while True:
            status = qemu.poll()
            if status is not None:
                return status
            now = time.monotonic()
            if marker_at is None and screen is not None and any(m in screen.read(now) for m in markers):
                marker_at = now
            if marker_at is None and any(m in read_log(log) for m in markers):
                marker_at = now
            if marker_at is not None and now - marker_at >= MARKER_GRACE_SECONDS:
                if screen is not None:
                    screen.read(now, force=True)
                stop(qemu)
                return STOPPED_STATUS
            if now >= deadline:
                if screen is not None:
                    screen.read(now, force=True)
                stop(qemu)
                return TIMED_OUT_STATUS
            time.sleep(POLL_SECONDS)

    def many(self, n, **kw):
        # Runs n boots in parallel; QEMU under TCG uses one host thread per boot.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(lambda _: self.boot(**kw), range(n)))


def read_log(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def strip_ansi(text):
    # OVMF mirrors its console to COM1 with cursor and colour sequences.
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text)


def stop(qemu):
    qemu.terminate()
    try:
        qemu.wait(timeout=5)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()


def expect(condition, message, boots=()):
    if not condition:
        print("FAILED: " + message)
        for b in boots:
            print(b.describe())
        sys.exit(1)


def expect_ok(boots):
    for b in boots:
        expect(b.ok(), "the demo kernel did not report KERNEL OK", [b])
        # The starter passes the kernel's command line through unchanged.
        expect(b.printed_cmdline() == b.cmdline,
               "the kernel received the command line %r, not %r" % (b.printed_cmdline(), b.cmdline), [b])


def scenario_entry(run, entry, memory, paging=4):
    b = run.boot(memory=memory, entry=entry, paging=paging)
    expect_ok([b])


def scenario_entry64_high(run):
    # A 64-bit loader may run the image above 4 GiB: the copy and the unpack area lie above it.
    b = run.boot(memory="8G", entry=64, high=True, cmdline="console=tty0")
    expect("run 4 GiB higher" in b.text, "the starter did not move the image", [b])
    expect_ok([b])


def scenario_randomised(run):
    boots = run.many(20, memory="2G")
    expect_ok(boots)
    physical = {b.value("physical") for b in boots}
    virtual = {b.virtual_base() for b in boots}
    for p in physical:
        expect(p is not None and p % (2 * MiB) == 0 and p < 2 * GiB, "physical %r" % p, boots)
    expect(len(physical) >= 5, "only %d distinct physical addresses" % len(physical), boots)
    expect(len(virtual) >= 5, "only %d distinct virtual bases" % len(virtual), boots)


def scenario_nokaslr(run):
    b = run.boot(cmdline="nokaslr demo.physical=0x1000000", load=0x1000000)
    expect_ok([b])
    expect(b.value("physical") == 0x1000000, "nokaslr moved the kernel", [b])
    expect(b.virtual_base() == KERNEL_LOAD_ADDRESS, "nokaslr changed the virtual base", [b])


def scenario_mem_limit(run):
    boots = run.many(8, memory="2G", cmdline="mem=1G")
    expect_ok(boots)
    for b in boots:
        expect(b.value("physical") + 0x3a00000 <= GiB, "mem=1G placed the kernel above 1 GiB", [b])


def scenario_memmap(run):
    # Reserve 64 MiB..1 GiB: only the slots below 64 MiB and above 1 GiB remain.
    reserved = (64 * MiB, GiB)
    boots = run.many(8, memory="2G", cmdline="memmap=960M$64M")
    expect_ok(boots)
    for b in boots:
        p = b.value("physical")
        expect(p + 0x3a00000 <= reserved[0] or p >= reserved[1], "kernel on reserved memory", [b])


def scenario_high(run):
    boots = run.many(12, memory="8G", entry=64)
    expect_ok(boots)
    expect(any(b.value("physical") >= 4 * GiB for b in boots), "no placement above 4 GiB", boots)


def scenario_paging(run, cpu, cmdline, entry, paging, expected):
    b = run.boot(cpu=cpu, cmdline=("%s demo.paging=%d" % (cmdline, expected)).strip(), entry=entry,
                 paging=paging)
    expect_ok([b])
    expect(("paging: %d-level" % expected) in b.text, "expected %d-level paging" % expected, [b])


def scenario_damaged(run):
    b = run.boot(image=run.args.damaged_image, cmdline="earlyprintk=serial,0x3f8,115200")
    expect("KERNEL" not in b.text, "a damaged payload reached the kernel", [b])
    expect("\n\nZSTD-compressed data is corrupt\n\n -- System halted" in b.text,
           "the decompression failure was not reported", [b])


# Processors the image must refuse: without long mode, PAE or CMOV, and an Intel processor
# without SSE2. Each is a silent halt in the 32-bit entry: only the timeout ends the boot.
REFUSED_CPUS = ["qemu64,-lm", "qemu64,-pae", "qemu64,-cmov", "qemu64,vendor=GenuineIntel,-sse2"]


def scenario_cpu_refused(run):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda cpu: run.boot(cpu=cpu, timeout=5), REFUSED_CPUS))
    for cpu, b in zip(REFUSED_CPUS, boots):
        expect(b.status == TIMED_OUT_STATUS, "-cpu %s: the image did not halt (status %s)" % (cpu, b.status), [b])
        after_loader = b.text.split("32-bit entry\n", 1)[-1]
        expect(after_loader == "", "-cpu %s: output after the entry" % cpu, [b])


# "acpi_rsdp=" values that name no root pointer: memory without one, an address beyond the
# processor's physical width (with 4-level paging also beyond the canonical half) and one whose
# 20 bytes would wrap. Each is refused with a warning and the boot goes on; none may end in a
# fault (which, with -no-reboot, would end QEMU with status 0 instead of the kernel's).
BAD_ACPI_RSDP = ["acpi_rsdp=1", "acpi_rsdp=0xf0000", "acpi_rsdp=0xffffffffffff no5lvl",
                 "acpi_rsdp=0xfffffffffffffff0"]


def scenario_acpi_rsdp_refused(run):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda option: run.boot(cmdline="earlyprintk=serial,0x3f8,115200 " + option),
                              BAD_ACPI_RSDP))
    expect_ok(boots)
    for b in boots:
        expect("\n\nacpi_rsdp= does not point to a valid ACPI root pointer; ignoring\n\n" in b.text,
               "the unusable acpi_rsdp= was not reported", [b])


def scenario_small_memory(run):
    # 64 MiB is less than the unpack area needs above 16 MiB: both entries refuse the machine
    # with a message before they write above the end of memory (a write there used to end in
    # a triple fault, status 0 under -no-reboot).
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        boots = list(pool.map(lambda entry: run.boot(memory="64M", entry=entry,
                                                     cmdline="earlyprintk=serial,0x3f8,115200"), (32, 64)))
    for b in boots:
        expect(b.status == STOPPED_STATUS, "the image did not halt (status %s)" % b.status, [b])
        expect("is not all usable memory in the loader's memory table." in b.text and
               "\n\nNot enough memory to unpack the kernel\n\n -- System halted" in b.text,
               "the small machine was not reported", [b])


def scenario_truncated(run):
    # An image its loader loaded only in part (half of the file, all but its last 4 KiB, all but
    # its last byte), entered by the starter as it is (short=go): both entries find the file's
    # end marker missing, write the short-load message onto the text screen the page describes
    # and halt before they use anything of the missing part. The serial port stays silent (the
    # entries have no console yet); a reset would end the boot early with status 0.
    size, images = cut_images(run, lambda n: (("half", n // 2), ("short4k", n - 4096), ("last-byte-missing", n - 1)))
    runs = [(image, entry) for image in images for entry in (32, 64)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda r: run.boot(image=r[0][1], entry=r[1], timeout=20, words=["short=go"],
                                                 screen=True, markers=("loaded short",),
                                                 cmdline="earlyprintk=serial,0x3f8,115200"), runs))
    for ((name, path, found), entry), b in zip(runs, boots):
        what = "%s through the %d-bit entry" % (name, entry)
        expect("entering what there is (short=go)" in b.text, "%s: the starter did not note the short file" % what, [b])
        expect(short_message(size, found) in b.screen, "%s: the short load was not named on the screen" % what, [b])
        expect(b.status == STOPPED_STATUS, "%s: the image did not stay halted (status %s)" % (what, b.status), [b])
        after_loader = b.text.split(" entry", 1)[-1].split("\n", 1)[-1]
        expect(after_loader == "", "%s: output after the entry" % what, [b])
    for name, path, found in images:
        os.remove(path)


def scenario_cpu_intel(run):
    # On an Intel processor of family 15 the check reads and rewrites IA32_MISC_ENABLE first.
    expect_ok([run.boot(cpu="qemu64,vendor=GenuineIntel")])


def scenario_kernel_fail(run):
    # A failed check of the kernel is reported with its name and the failure exit code.
    b = run.boot(cmdline="nokaslr demo.physical=0x2000000", load=0x1000000)
    expect(b.status == KERNEL_FAIL_STATUS, "the failed check did not end QEMU with 0x11", [b])
    expect(b.failed_check() == "physical address as demo.physical expects",
           "the failed check was not named", [b])
    expect("KERNEL OK" not in b.text, "KERNEL OK after a failed check", [b])


# ---- The 16-bit setup, started by SeaBIOS and QEMU's own loader ------------------------------

# The setup's serial console; the demo kernel reports on COM1 by itself.
SETUP_SERIAL = "console=uart8250,io,0x3f8,115200"
SETUP_INITRD_SIZE = 5 * MiB + 321


def memory_bytes(size):
    return int(size[:-1]) << {"M": 20, "G": 30}[size[-1]]


def mbr_disk(run, signature):
    # A 1 MiB raw disk whose first sector carries the signature at 0x1b8 and the boot mark.
    path = os.path.join(run.workdir, "disk-%d.img" % next(run.numbers))
    sector = bytearray(512)
    sector[0x1b8:0x1bc] = signature.to_bytes(4, "little")
    sector[0x1fe:0x200] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(sector + bytes((1 << 20) - 512))
    return path


def scenario_setup(run, machine, memory, cpu="max", with_disk=False):
    # The demo kernel checks what the setup wrote: the header copy and the E801 size
    # (demo.setup), the memory table against the machine (demo.memory), and with a disk its
    # record and MBR signature.
    cmdline = "%s demo.setup demo.memory=%d" % (SETUP_SERIAL, memory_bytes(memory))
    disk = None
    if with_disk:
        signature = int.from_bytes(os.urandom(4), "little") | 1
        disk = mbr_disk(run, signature)
        cmdline += " demo.disk_signature=%#x" % signature
    b = run.setup_boot(memory=memory, machine=machine, cpu=cpu, cmdline=cmdline,
                       initrd_size=SETUP_INITRD_SIZE, disk=disk)
    if disk:
        os.remove(disk)
    expect_ok([b])
    # The setup's own output on its serial console: the disk probe's message.
    expect("Probing EDD (edd=off to disable)... ok" in b.text, "the setup's serial console was silent", [b])


def scenario_setup_nokaslr(run):
    b = run.setup_boot(cmdline="nokaslr demo.physical=0x1000000 " + SETUP_SERIAL, initrd_size=SETUP_INITRD_SIZE)
    expect_ok([b])
    expect(b.virtual_base() == KERNEL_LOAD_ADDRESS, "nokaslr changed the virtual base", [b])


def scenario_setup_randomised(run):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda _: run.setup_boot(memory="2G", cmdline="quiet",
                                                       initrd_size=SETUP_INITRD_SIZE), range(8)))
    expect_ok(boots)
    physical = {b.value("physical") for b in boots}
    virtual = {b.virtual_base() for b in boots}
    expect(len(physical) >= 3, "only %d distinct physical addresses" % len(physical), boots)
    expect(len(virtual) >= 3, "only %d distinct virtual bases" % len(virtual), boots)
    expect(all("Probing EDD" not in b.text for b in boots), "quiet did not silence the disk probe", boots)


SETUP_CPU_REFUSAL = ("This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
                     "Unable to boot - please use a kernel appropriate for your CPU.\n")


def scenario_setup_cpu_refused(run):
    # A processor without long mode: the setup explains and halts. With graphics=off SeaBIOS
    # copies the BIOS screen to COM1, which shows the screen's text; the other boot shows the
    # setup's own serial console.
    def screen():
        return run.setup_boot(machine="pc,graphics=off", cpu="qemu64,-lm", timeout=20,
                              markers=("Unable to boot",))

    def serial():
        return run.setup_boot(cpu="qemu64,-lm", cmdline="earlyprintk=serial,0x3f8,115200", timeout=20,
                              markers=("Unable to boot",))

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        on_screen, on_serial = pool.submit(screen), pool.submit(serial)
        boots = [on_screen.result(), on_serial.result()]
    for b in boots:
        expect(SETUP_CPU_REFUSAL in b.text, "the refusal was not printed", [b])
        expect("KERNEL" not in b.text and "32-bit entry" not in b.text, "the setup went on after the refusal", [b])
        expect(b.status == STOPPED_STATUS, "the setup did not stay halted (status %s)" % b.status, [b])


def scenario_setup_not_loaded_whole(run):
    # A loader that believes the header's sector count loads only part of the setup: the
    # setup finds no signature at the end of its data, says so on the screen and halts.
    with open(run.args.image, "rb") as f:
        image = bytearray(f.read())
    image[0x1f1] = 30  # setup_sector_count: the setup's data (from 0x4540) stays behind
    short = os.path.join(run.workdir, "short-setup.img")
    with open(short, "wb") as f:
        f.write(image)
    b = run.setup_boot(machine="pc,graphics=off", image=short, timeout=20, markers=("No setup signature",))
    os.remove(short)
    # The bell comes first; SeaBIOS's copy of the screen may place it among earlier text.
    expect("No setup signature found...\n" in b.text and "\x07" in b.text, "the missing signature was not reported", [b])
    expect("Probing EDD" not in b.text and "KERNEL" not in b.text, "the setup went on without its data", [b])
    expect(b.status == STOPPED_STATUS, "the setup did not stay halted (status %s)" % b.status, [b])


def expect_efi_ok(boots, cmdline_suffix=""):
    for b in boots:
        expect("Shell>" not in b.text, "OVMF fell into its shell", [b])
        expect(b.ok(), "the demo kernel did not report KERNEL OK", [b])
        expect(b.printed_cmdline() == (b.cmdline + cmdline_suffix).strip(),
               "the kernel received the command line %r, not %r" % (b.printed_cmdline(), b.cmdline), [b])


def scenario_efi_esp(run):
    # Started from the ESP with no load options: the empty command line; -cpu max offers LA57,
    # so the stub switches OVMF's 4-level paging to 5 levels.
    b = run.efi_boot()
    expect_efi_ok([b])
    expect("paging: 5-level" in b.text, "the stub did not switch to 5-level paging", [b])
    v = b.virtual_base()
    expect(v is not None and v % (2 * MiB) == 0 and KERNEL_LOAD_ADDRESS <= v < GiB, "virtual base %r" % v, [b])


def scenario_efi_kernel_initrd(run):
    # OVMF's -kernel: -append arrives as LoadOptions, the initrd through LoadFile2 (OVMF adds
    # " initrd=initrd" to the options); "no5lvl" keeps 4-level paging.
    initrd = os.path.join(run.workdir, "initrd.bin")
    size = 3 * MiB + 123
    with open(initrd, "wb") as f:
        f.write(os.urandom(size))
    b = run.efi_boot(direct=True, initrd=initrd,
                     cmdline="no5lvl demo.paging=4 demo.initrd_size=%d console=ttyS0" % size)
    expect_efi_ok([b], " initrd=initrd")


def scenario_efi_nokaslr(run):
    # No randomisation: the first 2 MiB-aligned free slot at or above 16 MiB, the link-time
    # virtual base, LOADER_FLAG_RANDOMISED clear (the demo kernel checks it).
    b = run.efi_boot(direct=True, cmdline="nokaslr")
    expect_efi_ok([b])
    expect(b.virtual_base() == KERNEL_LOAD_ADDRESS, "nokaslr changed the virtual base", [b])
    p = b.value("physical")
    expect(p is not None and p >= KERNEL_LOAD_ADDRESS and p % (2 * MiB) == 0, "physical %r" % p, [b])


def scenario_efi_handover(run):
    # A boot loader on the firmware enters the 64-bit handover gate with its own page and
    # command line (tests/boot/loader/efi_handover_loader.cpp).
    b = run.efi_boot(handover=True, cmdline="console=ttyS0 handover demo.paging=4 no5lvl")
    expect("entering the 64-bit handover gate" in b.text, "the handover starter did not run", [b])
    expect_efi_ok([b])


def scenario_efi_damaged(run):
    # A payload that fails its checksum: the stub reports through the firmware console and
    # returns to the firmware; the kernel is never entered.
    b = run.efi_boot(direct=True, image=run.args.damaged_image, cmdline="nokaslr")
    expect("KERNEL" not in b.text, "a damaged payload reached the kernel", [b])
    expected = ("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\n"
                "EFI stub: ERROR: Failed to decompress kernel\n"
                "EFI stub: ERROR: efi_stub_entry() failed!")
    expect(expected in b.text, "the stub did not report the failure in order", [b])


def scenario_efi_damaged_elf(run):
    # A payload that decodes to a kernel with a damaged ELF header: the stub
    # reports the unpacker's ELF check on the firmware console and returns to the firmware (it
    # used to stop the machine silently); the legacy path halts with the same message.
    b = run.efi_boot(direct=True, image=run.args.damaged_elf_image, cmdline="nokaslr")
    expect("KERNEL" not in b.text, "a damaged kernel was entered", [b])
    expected = ("EFI stub: WARNING: Decompression failed: Kernel is not a valid ELF file\n"
                "EFI stub: ERROR: Failed to decompress kernel\n"
                "EFI stub: ERROR: efi_stub_entry() failed!")
    expect(expected in b.text, "the stub did not report the ELF failure in order", [b])
    legacy = run.boot(image=run.args.damaged_elf_image, cmdline="earlyprintk=serial,0x3f8,115200")
    expect("\n\nKernel is not a valid ELF file\n\n -- System halted" in legacy.text,
           "the legacy path did not report the ELF failure", [legacy])


def scenario_efi_randomised(run):
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        boots = list(pool.map(lambda _: run.efi_boot(direct=True, cmdline="quiet"), range(3)))
    expect_efi_ok(boots)
    virtual = {b.virtual_base() for b in boots}
    physical = {b.value("physical") for b in boots}
    expect(len(virtual) >= 2, "the virtual base did not change across boots", boots)
    expect(len(physical) >= 2, "the physical address did not change across boots", boots)


def random_initrd(run, size):
    path = os.path.join(run.workdir, "initrd-%d.bin" % size)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def expect_ia32_entered(b, mode):
    started = ("starting the image through its .compat entry" if mode == "compat"
               else "entering the 32-bit handover gate")
    expect(started in b.text, "the IA32 starter did not start the image (%s)" % mode, [b])


def scenario_ia32_compat_initrd(run):
    # The .compat entry on 32-bit firmware: the stub loads the initrd named on the command line
    # from the ESP through the 32-bit file protocols, and its messages (efi=debug) reach the
    # firmware console through the thunk.
    size = 2 * MiB + 77
    cmdline = "console=ttyS0 efi=debug initrd=\\initrd.img demo.initrd_size=%d" % size
    b = run.ia32_boot(mode="compat", cmdline=cmdline, initrd=random_initrd(run, size))
    expect_ia32_entered(b, "compat")
    expect("EFI stub: Loaded initrd from command line option" in b.text,
           "the stub's message did not reach the firmware console", [b])
    expect_efi_ok([b])


def scenario_ia32_handover_initrd(run):
    # The 32-bit handover gate with the starter's own page, command line and initrd; -m 3G puts
    # memory above 4 GiB, which 32-bit firmware cannot reach: the kernel stays below it.
    size = 3 * MiB + 5
    b = run.ia32_boot(mode="handover", memory="3G", initrd=random_initrd(run, size),
                      cmdline="console=ttyS0 handover demo.initrd_size=%d" % size)
    expect_ia32_entered(b, "handover")
    expect_efi_ok([b])
    p = b.value("physical")
    expect(p is not None and p + 0x3a00000 <= 4 * GiB, "the kernel was placed beyond 4 GiB", [b])


def scenario_ia32_nokaslr(run):
    # The image laid out below 16 MiB: the 32-bit path's page tables stay in its own memory.
    b = run.ia32_boot(mode="compat", cmdline="nokaslr", low=True)
    expect_ia32_entered(b, "compat")
    m = re.search(r"image laid out at (0x[0-9a-f]+)", b.text)
    expect(m is not None and int(m.group(1), 16) < 16 * MiB, "the image was not laid out below 16 MiB", [b])
    expect_efi_ok([b])
    expect(b.virtual_base() == KERNEL_LOAD_ADDRESS, "nokaslr changed the virtual base", [b])
    p = b.value("physical")
    expect(p is not None and p >= KERNEL_LOAD_ADDRESS and p % (2 * MiB) == 0, "physical %r" % p, [b])


def scenario_ia32_randomised(run):
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        boots = list(pool.map(lambda _: run.ia32_boot(mode="compat", memory="3G", cmdline="quiet"), range(3)))
    expect_efi_ok(boots)
    physical = {b.value("physical") for b in boots}
    virtual = {b.virtual_base() for b in boots}
    for p in physical:
        expect(p is not None and p + 0x3a00000 <= 4 * GiB, "physical %r beyond 4 GiB" % p, boots)
    expect(len(virtual) >= 2, "the virtual base did not change across boots", boots)
    expect(len(physical) >= 2, "the physical address did not change across boots", boots)


def scenario_ia32_damaged(run):
    # A damaged payload: the stub reports through the thunk and returns its status to the
    # 32-bit firmware (Exit), which hands it to the starter that started the image.
    b = run.ia32_boot(mode="compat", image=run.args.damaged_image, cmdline="nokaslr")
    expect("KERNEL" not in b.text, "a damaged payload reached the kernel", [b])
    expected = ("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\n"
                "EFI stub: ERROR: Failed to decompress kernel\n"
                "EFI stub: ERROR: efi_stub_entry() failed!\n"
                + IA32_RETURNED + "0x80000001\n")  # EFI_LOAD_ERROR in its 32-bit form
    expect(expected in b.text, "the failure and its status did not come back in order", [b])


# ---- What the EFI stub hands over, proven by the demo kernel's checks (demo.* words) ----

def random_file(run, name, size):
    path = os.path.join(run.workdir, name)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    with open(path, "rb") as f:
        return path, hashlib.sha256(f.read()).hexdigest()


def scenario_efi_screen(run, device, video, screen, fb_pci=None):
    # The GOP's mode as the option asked, described in the page; the frame buffer lies in a
    # BAR of the display device (std VGA at 00:01.0 on q35, the others where placed).
    words = "nokaslr %s demo.screen=%s" % (video, screen)
    if fb_pci:
        words += " demo.fb_pci=" + fb_pci
    b = run.efi_boot(direct=True, cmdline=words, devices=device)
    expect_efi_ok([b])
    expect("screen as demo.screen expects: ok" in b.text or "no screen as demo.screen expects: ok" in b.text,
           "the kernel did not check the screen", [b])


def start_swtpm(run):
    # A TPM 2.0 emulator for one boot, on a socket of its own; stopped by its pid.
    state = tempfile.mkdtemp(prefix="swtpm-")
    socket, pid_file = os.path.join(state, "sock"), os.path.join(state, "pid")
    subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--ctrl",
                    "type=unixio,path=" + socket, "--daemon", "--pid", "file=" + pid_file,
                    "--flags", "startup-clear"], check=True)
    deadline = time.monotonic() + 10
    while not (os.path.exists(pid_file) and os.path.exists(socket)) and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    with open(pid_file) as f:
        pid = int(f.read().strip())
    devices = ["-chardev", "socket,id=tpmchr,path=" + socket, "-tpmdev", "emulator,id=tpm0,chardev=tpmchr",
               "-device", "tpm-tis,tpmdev=tpm0"]
    return state, pid, devices


def stop_swtpm(state, pid):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        pass
    shutil.rmtree(state, ignore_errors=True)


def load_options_digest(text):
    # The load options OVMF's -kernel passes: the text as UTF-16, its NUL unit included.
    return hashlib.sha256((text + "\0").encode("utf-16-le")).hexdigest()


def scenario_efi_tpm(run):
    # With a TPM the stub measures the initrd and the load options into PCR 9 and copies the
    # event log for the kernel, which finds both tagged events with the digests computed here.
    initrd, digest = random_file(run, "initrd.bin", MiB + 4321)
    state, pid, devices = start_swtpm(run)
    try:
        words = "nokaslr demo.initrd_size=%d demo.initrd_sha256=%s demo.event_log=2" % (MiB + 4321, digest)
        b = run.efi_boot(direct=True, initrd=initrd, cmdline=words, devices=devices)
    finally:
        stop_swtpm(state, pid)
    expect_efi_ok([b], " initrd=initrd")
    expect("PCR 9 initrd event holds demo.initrd_sha256: ok" in b.text, "the initrd event was not checked", [b])
    options = load_options_digest(b.cmdline + " initrd=initrd")
    expect(("load options sha256: " + options) in b.text, "the load-options event's digest is not %s" % options, [b])


def scenario_efi_no_tpm(run):
    # Without a TPM nothing is measured and no event log table is made; the initrd's bytes
    # arrive all the same. Secure Boot is off on this firmware.
    initrd, digest = random_file(run, "initrd.bin", 2 * MiB + 7)
    words = "nokaslr demo.initrd_sha256=%s demo.event_log=none demo.secure_boot=disabled" % digest
    b = run.efi_boot(direct=True, initrd=initrd, cmdline=words)
    expect_efi_ok([b], " initrd=initrd")
    expect(INITRD_BYTES_CHECKED in b.text, "the initrd bytes were not checked", [b])


def scenario_efi_seed(run, rng):
    # With a virtio RNG the firmware offers EFI_RNG_PROTOCOL and the stub installs a seed table;
    # without one there is no seed table.
    devices = ["-device", "virtio-rng-pci"] if rng else []
    b = run.efi_boot(direct=True, cmdline="nokaslr demo.seed=%s" % ("yes" if rng else "no"), devices=devices)
    expect_efi_ok([b])


def sign_image(run):
    key = os.path.join(run.workdir, "snakeoil-key.pem")
    signed = os.path.join(run.workdir, "signed.efi")
    subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:" + SNAKEOIL_PASSPHRASE,
                    "-out", key], check=True)
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, run.args.image],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return signed


def scenario_efi_secure_boot_signed(run):
    # The signed image boots from the ESP under enforced Secure Boot, and the page says so
    # (no load options reach an ESP boot: the kernel prints the state it found).
    b = run.efi_boot(image=sign_image(run), secure_boot=True)
    expect_efi_ok([b])
    expect("secure boot: enabled" in b.text, "the page does not report Secure Boot enabled", [b])


def scenario_efi_secure_boot_kernel_path(run):
    # OVMF's -kernel starts even the unsigned image under enforced Secure Boot (through its
    # handover entry, unverified): that is the firmware's business, and the stub does not refuse
    # it; the page still says Secure Boot is enabled.
    b = run.efi_boot(direct=True, secure_boot=True, cmdline="nokaslr demo.secure_boot=enabled")
    expect_efi_ok([b])


def scenario_efi_secure_boot_unsigned(run):
    # The unsigned image is refused by the firmware itself; the stub never runs.
    b = run.efi_boot(secure_boot=True)
    expect("Access Denied" in b.text, "the firmware did not refuse the unsigned image", [b])
    expect("EFI stub" not in b.text and "KERNEL" not in b.text, "the unsigned image ran", [b])


def scenario_efi_initrd_files(run):
    # Two initrd= files on the ESP are loaded one after the other into one block.
    first, second = os.path.join(run.workdir, "a.img"), os.path.join(run.workdir, "b.img")
    with open(first, "wb") as f:
        f.write(os.urandom(300000))
    with open(second, "wb") as f:
        f.write(os.urandom(5000))
    with open(first, "rb") as f, open(second, "rb") as g:
        both = f.read() + g.read()
    words = ("\\%s nokaslr initrd=\\a.img initrd=/b.img demo.initrd_size=%d demo.initrd_sha256=%s"
             % (SHELL_IMAGE, len(both), hashlib.sha256(both).hexdigest()))
    b = run.efi_boot(shell=True, cmdline=words, esp_files=[("a.img", first), ("b.img", second)])
    expect_ok([b])
    expect("EFI stub: Loaded initrd from command line option" in b.text, "the files were not loaded", [b])


def scenario_efi_initrd_missing(run):
    # A named file that is not there ends the start with the stub's report, back in the firmware.
    first = os.path.join(run.workdir, "a.img")
    with open(first, "wb") as f:
        f.write(os.urandom(4096))
    words = "\\%s nokaslr initrd=\\a.img initrd=\\missing.img" % SHELL_IMAGE
    b = run.efi_boot(shell=True, cmdline=words, esp_files=[("a.img", first)])
    expect("KERNEL" not in b.text, "the kernel was entered without its initrd", [b])
    expected = ("EFI stub: ERROR: Failed to open file: missing.img\n"
                "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"
                "EFI stub: ERROR: efi_stub_entry() failed!")
    expect(expected in b.text, "the stub did not report the missing file in order", [b])


def scenario_efi_short_load(run):
    # OVMF's -kernel of an image cut short: OVMF's own loader copies what there is and enters the
    # handover gate; the stub must say so through the firmware rather than halt silently.
    short = os.path.join(run.workdir, "short.img")
    with open(run.args.image, "rb") as f:
        data = f.read()
    with open(short, "wb") as f:
        f.write(data[:len(data) - 1024])
    reported = "EFI stub: ERROR: The image was loaded short: its last bytes are missing"
    b = run.efi_boot(direct=True, image=short, cmdline="nokaslr", markers=EFI_STOP_MARKERS + (reported,))
    expect("KERNEL" not in b.text, "a short image reached the kernel", [b])
    expect(reported in b.text, "the short load was not reported", [b])
def scenario_other_kernel(run):
    # An image that make image built around the demo kernel linked another way: three
    # segments and a 24 MiB zero-initialised part, placed at random through the 32-bit entry
    # and started by QEMU's own loader through the 16-bit setup, as README.md shows.
    expect_ok([run.boot(image=run.args.other_image, memory="1G"),
               run.setup_boot(image=run.args.other_image, memory="1G", cmdline="console=ttyS0")])


def scenario_efi_other_kernel(run):
    # The same image started by OVMF's own -kernel, as README.md tells its users to.
    b = run.efi_boot(direct=True, image=run.args.other_image, cmdline="console=ttyS0")
    expect_efi_ok([b])


# ---- What a loader hands over, and how much of the image it loaded ---------------------------

# An initrd that reaches into the unpack area (0x1000000 - 0x4a00000) on a 256 MiB machine: QEMU's
# loader puts it at the top of memory, 0x41e0000 here. The same file lies clear of it at 1 GiB.
BIG_INITRD_SIZE = 190 * MiB
UNPACK_AREA_TEXT = "overlaps the unpack area 0x%s1000000 - 0x%s4a00000."
OVERLAP_ADVICE = ("Give the machine more memory, use a smaller initrd, or use a loader that keeps the unpack "
                  "area (init_size) free.\n")
ENTRY_OVERLAP_HALT = "\n\nLoader data lies where the kernel is unpacked\n\n -- System halted"
# The multiboot starter's places for it: inside the unpack area, and clear of it.
INITRD_IN_AREA = 0x4000000
INITRD_CLEAR = 0x10000000


def big_initrd(run):
    # Made once per test in its own folder, quickly and mostly sparse: 4 KiB of random bytes at
    # the start of every MiB, so a write of the image anywhere in it changes its digest.
    path = os.path.join(run.workdir, "initrd-190M.bin")
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        f.truncate(BIG_INITRD_SIZE)
        for offset in range(0, BIG_INITRD_SIZE, MiB):
            block = os.urandom(4096)
            f.seek(offset)
            f.write(block)
            digest.update(block + bytes(MiB - 4096))
    words = "demo.initrd_size=%d demo.initrd_sha256=%s" % (BIG_INITRD_SIZE, digest.hexdigest())
    return path, words


def expect_initrd_checked(b):
    expect(b.ok(), "the demo kernel did not report KERNEL OK", [b])
    expect(INITRD_BYTES_CHECKED in b.text, "the initrd's bytes were not checked", [b])


def scenario_setup_initrd_overlap(run):
    # SeaBIOS and QEMU's loader: at 256 MiB the setup refuses before it leaves real mode, on its
    # console (and the screen); at 1 GiB the kernel gets the initrd intact.
    initrd, words = big_initrd(run)
    cmdline = "%s %s" % (SETUP_SERIAL, words)

    def one(boot):
        memory, machine, words = boot
        return run.setup_boot(memory=memory, machine=machine, cmdline=words, initrd=initrd, timeout=120,
                              markers=STOP_MARKERS + ("(init_size) free.",))

    # The refusal on the serial console, and on the screen (SeaBIOS copies the BIOS screen to
    # COM1 with graphics=off; that boot has no serial console of its own).
    boots = [("256M", "pc", cmdline), ("256M", "pc,graphics=off", words), ("1G", "pc", cmdline)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        serial, screen, large = list(pool.map(one, boots))
    for small in (serial, screen):
        # The screen's copy breaks its lines at 80 columns: compared without line ends.
        text = strip_ansi(small.text).replace("\n", "")
        m = re.search(r"The initrd 0x([0-9a-f]{8}) - 0x([0-9a-f]{8}) " + re.escape(UNPACK_AREA_TEXT % ("0", "0")),
                      text)
        expect(m is not None and int(m.group(2), 16) - int(m.group(1), 16) == BIG_INITRD_SIZE,
               "the setup did not name the initrd in the unpack area", [small])
        expect(OVERLAP_ADVICE.strip() in text, "the setup did not say what to do", [small])
        expect("KERNEL" not in small.text and "Probing EDD" not in small.text, "the setup went on", [small])
        expect(small.status == STOPPED_STATUS, "the setup did not stay halted (status %s)" % small.status, [small])
    expect_initrd_checked(large)
    os.remove(initrd)


def scenario_initrd_overlap(run):
    # The multiboot starter places the initrd itself, inside the unpack area on a 256 MiB
    # machine and clear of it on a 1 GiB one, and enters the 32-bit or the 64-bit entry.
    initrd, words = big_initrd(run)
    cmdline = "earlyprintk=serial,0x3f8,115200 " + words
    runs = [(entry, memory, at) for entry in (32, 64) for memory, at in (("256M", INITRD_IN_AREA), ("1G", INITRD_CLEAR))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda r: run.boot(entry=r[0], memory=r[1], initrd=(initrd, r[2]), cmdline=cmdline,
                                                 timeout=120), runs))
    for (entry, memory, at), b in zip(runs, boots):
        if at == INITRD_IN_AREA:
            named = "The initrd 0x%016x - 0x%016x %s" % (at, at + BIG_INITRD_SIZE, UNPACK_AREA_TEXT % ("0" * 9, "0" * 9))
            expect(named in b.text and OVERLAP_ADVICE in b.text and ENTRY_OVERLAP_HALT in b.text,
                   "%d-bit entry: the initrd in the unpack area was not refused with its message" % entry, [b])
            expect("KERNEL" not in b.text, "%d-bit entry: the kernel was entered" % entry, [b])
        else:
            expect_initrd_checked(b)
    os.remove(initrd)


def cut_images(run, cuts):
    # The image cut to each length: (name, path, the size found loaded: up to its last non-zero
    # byte, as memory past a load reads as zero on a fresh machine).
    with open(run.args.image, "rb") as f:
        image = f.read()
    images = []
    for name, length in cuts(len(image)):
        path = os.path.join(run.workdir, "cut-%s.img" % name)
        with open(path, "wb") as f:
            f.write(image[:length])
        images.append((name, path, len(image[:length].rstrip(b"\0"))))
    return len(image), images


def short_message(expected, found):
    return "loaded short: expected 0x%08x bytes, found 0x%08x" % (expected, found)


def scenario_setup_loaded_short(run):
    # QEMU's loader loads what the file holds; the setup finds the end marker missing where the
    # header says the file ends and says so on its serial console, then halts.
    size, images = cut_images(run, lambda n: (("half", n // 2), ("last-byte-missing", n - 1)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        boots = list(pool.map(lambda i: run.setup_boot(image=i[1], cmdline=SETUP_SERIAL, timeout=30,
                                                       markers=("loaded short",)), images))
    for (name, path, found), b in zip(images, boots):
        expect(short_message(size, found) + "\n" in b.text, "%s: the short load was not named" % name, [b])
        expect("KERNEL" not in b.text and "Probing EDD" not in b.text, "%s: the setup went on" % name, [b])
        expect(b.status == STOPPED_STATUS, "%s: the setup did not stay halted (status %s)" % (name, b.status), [b])
        os.remove(path)


def scenario_setup_sector_count(run):
    # A header whose setup-sector count was raised: the setup's signature is still in place, but
    # the 32-bit code would not be where the setup jumps. It refuses instead of resetting.
    with open(run.args.image, "rb") as f:
        image = f.read()
    paths = []
    for count in (40, 255):
        changed = bytearray(image)
        changed[0x1f1] = count
        path = os.path.join(run.workdir, "count-%d.img" % count)
        with open(path, "wb") as f:
            f.write(changed)
        paths.append((count, path))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        boots = list(pool.map(lambda p: run.setup_boot(image=p[1], cmdline=SETUP_SERIAL, timeout=30,
                                                       markers=("the image file was changed",)), paths))
    for (count, path), b in zip(paths, boots):
        expected = "The header names %d setup sectors, the setup has 39: the image file was changed.\n" % count
        expect(expected in b.text, "count %d: the changed count was not refused" % count, [b])
        expect("KERNEL" not in b.text and "Probing EDD" not in b.text, "count %d: the setup went on" % count, [b])
        expect(b.status == STOPPED_STATUS, "count %d: the setup did not stay halted (status %s)" % (count, b.status),
               [b])
        os.remove(path)


LOADER_FAIL_STATUS = 37  # the starter writes 0x12 to port 0xf4


def scenario_loader_refusals(run):
    # The multiboot starter checks a file's sizes and offsets and the machine before it copies.
    with open(run.args.image, "rb") as f:
        image = f.read()
    tiny = os.path.join(run.workdir, "tiny.img")
    with open(tiny, "wb") as f:
        f.write(image[:0x4800])
    changed = os.path.join(run.workdir, "count-40.img")
    with open(changed, "wb") as f:
        f.write(image[:0x1f1] + bytes([40]) + image[0x1f2:])
    half = os.path.join(run.workdir, "half.img")
    with open(half, "wb") as f:
        f.write(image[:len(image) // 2])
    cases = [
        (dict(image=tiny), "LOADER FAIL: the file is 18432 bytes, but its code starts at 20480: nothing to enter"),
        (dict(image=changed), "LOADER FAIL: the file is %d bytes, but its header's setup sectors and code add up to "
                              "%d (a changed setup-sector count, or a file cut short)" % (len(image), len(image) + 512)),
        (dict(image=half), "LOADER FAIL: the file is %d bytes, but its header's setup sectors and code add up to %d"
                           " (a changed setup-sector count, or a file cut short)" % (len(image) // 2, len(image))),
        (dict(memory="16M"), "LOADER FAIL: the image 0x0000000001000000 - 0x%016x is not usable memory on this "
                             "machine: give it more memory" % (0x1000000 + len(image) - 0x5000)),
    ]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        boots = list(pool.map(lambda c: run.boot(timeout=30, markers=("LOADER FAIL",), **c[0]), cases))
    for (_, message), b in zip(cases, boots):
        expect(message + "\n" in b.text, "the starter's refusal was not %r" % message, [b])
        expect(b.status == LOADER_FAIL_STATUS, "the starter did not end with its failure code", [b])
        expect("entry" not in b.text, "the starter entered the image", [b])


SCENARIOS = {
    "entry32_512M": lambda r: scenario_entry(r, 32, "512M"),
    "entry32_2G": lambda r: scenario_entry(r, 32, "2G"),
    "entry32_8G": lambda r: scenario_entry(r, 32, "8G"),
    "entry64_512M": lambda r: scenario_entry(r, 64, "512M"),
    "entry64_2G": lambda r: scenario_entry(r, 64, "2G"),
    "entry64_8G": lambda r: scenario_entry(r, 64, "8G"),
    "entry64_high": scenario_entry64_high,
    "randomised": scenario_randomised,
    "nokaslr": scenario_nokaslr,
    "mem_limit": scenario_mem_limit,
    "memmap": scenario_memmap,
    "above_4G": scenario_high,
    "la57": lambda r: scenario_paging(r, "max", "", 32, 4, 5),
    "no5lvl": lambda r: scenario_paging(r, "max", "no5lvl", 32, 4, 4),
    "qemu64": lambda r: scenario_paging(r, "qemu64", "", 32, 4, 4),
    "from5_no5lvl": lambda r: scenario_paging(r, "max", "no5lvl", 64, 5, 4),
    "from5": lambda r: scenario_paging(r, "max", "", 64, 5, 5),
    "damaged_payload": scenario_damaged,
    "cpu_refused": scenario_cpu_refused,
    "cpu_intel": scenario_cpu_intel,
    "acpi_rsdp_refused": scenario_acpi_rsdp_refused,
    "small_memory": scenario_small_memory,
    "truncated": scenario_truncated,
    "kernel_fail": scenario_kernel_fail,
    "setup_pc_512M": lambda r: scenario_setup(r, "pc", "512M"),
    "setup_pc_2G": lambda r: scenario_setup(r, "pc", "2G", with_disk=True),
    "setup_pc_8G": lambda r: scenario_setup(r, "pc", "8G"),
    "setup_q35_512M": lambda r: scenario_setup(r, "q35", "512M"),
    "setup_q35_2G": lambda r: scenario_setup(r, "q35", "2G", with_disk=True),
    "setup_q35_8G": lambda r: scenario_setup(r, "q35", "8G"),
    "setup_qemu64": lambda r: scenario_setup(r, "pc", "2G", "qemu64"),
    "setup_q35_qemu64": lambda r: scenario_setup(r, "q35", "8G", "qemu64"),
    "setup_nokaslr": scenario_setup_nokaslr,
    "setup_randomised": scenario_setup_randomised,
    "setup_cpu_refused": scenario_setup_cpu_refused,
    "setup_not_loaded_whole": scenario_setup_not_loaded_whole,
    "other_kernel": scenario_other_kernel,
    "efi_esp": scenario_efi_esp,
    "efi_kernel_initrd": scenario_efi_kernel_initrd,
    "efi_nokaslr": scenario_efi_nokaslr,
    "efi_randomised": scenario_efi_randomised,
    "efi_handover": scenario_efi_handover,
    "efi_damaged": scenario_efi_damaged,
    "efi_gop_std_resolution": lambda r: scenario_efi_screen(r, ["-vga", "std"], "video=efifb:1024x768",
                                                            "1024x768x32", "00:01.0"),
    "efi_gop_bochs_auto": lambda r: scenario_efi_screen(r, ["-device", "bochs-display,addr=05.0"],
                                                        "video=efifb:auto", "2048x2048x32", "00:05.0"),
    "efi_gop_std_mode": lambda r: scenario_efi_screen(r, ["-vga", "std"], "video=efifb:mode=3", "800x600x32",
                                                      "00:01.0"),
    "efi_gop_virtio": lambda r: scenario_efi_screen(r, ["-device", "virtio-gpu-pci"], "", "none"),
    "efi_gop_std_auto": lambda r: scenario_efi_screen(r, ["-vga", "std"], "video=efifb:auto", "2048x2048x32",
                                                      "00:01.0"),
    "efi_gop_bochs_resolution": lambda r: scenario_efi_screen(r, ["-device", "bochs-display,addr=05.0"],
                                                              "video=efifb:1024x768", "1024x768x32", "00:05.0"),
    "efi_gop_bochs_mode": lambda r: scenario_efi_screen(r, ["-device", "bochs-display,addr=05.0"],
                                                        "video=efifb:mode=3", "800x600x32", "00:05.0"),
    "efi_tpm": scenario_efi_tpm,
    "efi_no_tpm": scenario_efi_no_tpm,
    "efi_seed_rng": lambda r: scenario_efi_seed(r, True),
    "efi_seed_none": lambda r: scenario_efi_seed(r, False),
    "efi_secure_boot_signed": scenario_efi_secure_boot_signed,
    "efi_secure_boot_unsigned": scenario_efi_secure_boot_unsigned,
    "efi_secure_boot_kernel_path": scenario_efi_secure_boot_kernel_path,
    "efi_initrd_files": scenario_efi_initrd_files,
    "efi_initrd_missing": scenario_efi_initrd_missing,
    "efi_short_load": scenario_efi_short_load,
    "efi_damaged_elf": scenario_efi_damaged_elf,
    "ia32_compat_initrd": scenario_ia32_compat_initrd,
    "ia32_handover_initrd": scenario_ia32_handover_initrd,
    "ia32_nokaslr": scenario_ia32_nokaslr,
    "ia32_randomised": scenario_ia32_randomised,
    "ia32_damaged": scenario_ia32_damaged,
    "efi_other_kernel": scenario_efi_other_kernel,
    "setup_initrd_overlap": scenario_setup_initrd_overlap,
    "initrd_overlap": scenario_initrd_overlap,
    "setup_loaded_short": scenario_setup_loaded_short,
    "setup_sector_count": scenario_setup_sector_count,
    "loader_refusals": scenario_loader_refusals,
}



# ---- What each road promises: the witness's own rules ----------------------------------------
# Sound boots the demo kernel must pass by the rule of their road, and the stub's report of a
# machine too small for the kernel.

# The kernel reads this many bytes of the command line (the image's own limit).
KERNEL_CMDLINE_BYTES = 2047
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def scenario_setup_long_cmdline(run):
    # QEMU's loader passes the whole -append text whatever the header's limit says: lines of
    # 2048 bytes and more reach the kernel, which takes their first 2047 bytes and says so.
    for length in (KERNEL_CMDLINE_BYTES + 1, 3 * KERNEL_CMDLINE_BYTES):
        head = "%s demo.setup demo.memory=%d" % (SETUP_SERIAL, memory_bytes("512M"))
        filler = " ".join("filler%05d" % i for i in range(length // 12 + 1))
        cmdline = (head + " " + filler)[:length]
        b = run.setup_boot(memory="512M", cmdline=cmdline)
        expect(b.ok(), "the demo kernel did not report KERNEL OK for a line of %d bytes" % length, [b])
        expect(b.printed_cmdline() == cmdline[:KERNEL_CMDLINE_BYTES],
               "the kernel did not take the first %d bytes of a %d-byte line" % (KERNEL_CMDLINE_BYTES, length), [b])
        expect("command line NUL-terminated within the bytes the kernel reads: skipped: the loader passed a "
               "longer line" in b.text, "the kernel did not say that it read only part of the line", [b])


def scenario_efi_empty_initrd(run):
    # An -initrd of 0 bytes under OVMF (which then adds no "initrd=initrd" to the options): the
    # stub records no initrd (address 0), which is what demo.initrd_size=0 expects; its digest
    # is that of no bytes.
    initrd = os.path.join(run.workdir, "empty-initrd.bin")
    open(initrd, "wb").close()
    b = run.efi_boot(direct=True, initrd=initrd,
                     cmdline="console=ttyS0 demo.initrd_size=0 demo.initrd_sha256=%s" % EMPTY_SHA256)
    expect_efi_ok([b])
    expect("no initrd as demo.initrd_size=0 expects: ok" in b.text and
           INITRD_BYTES_CHECKED in b.text, "the empty initrd was not checked", [b])


def scenario_efi_small_memory(run):
    # OVMF at 128 MiB has no 2 MiB-aligned free range above 16 MiB for the kernel: the stub names
    # the allocation it could not make and the firmware's status, then the step's and the closing
    # message; the kernel never runs.
    b = run.efi_boot(memory="128M", direct=True, cmdline="console=ttyS0")
    expect("physical:" not in b.text, "the kernel ran", [b])
    expect(re.search(r"^EFI stub: ERROR: Failed to allocate 0x[0-9a-f]+ bytes for the kernel \(aligned to 0x200000, "
                     r"at or above 0x1000000\): 0x8000000000000009\n"
                     r"EFI stub: ERROR: Failed to decompress kernel\n"
                     r"EFI stub: ERROR: efi_stub_entry\(\) failed!\n", b.text, re.M),
           "the stub did not report the failed allocation before its closing messages", [b])


SCENARIOS.update({
    "setup_long_cmdline": scenario_setup_long_cmdline,
    "efi_empty_initrd": scenario_efi_empty_initrd,
    "efi_small_memory": scenario_efi_small_memory,
})

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--loader", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--damaged-image")
    p.add_argument("--damaged-elf-image")
    p.add_argument("--efi-loader")
    p.add_argument("--ia32-loader")
    p.add_argument("--other-image")
    p.add_argument("--workdir")
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    args = p.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="boot-")
    workdir = os.path.join(workdir, args.scenario)
    os.makedirs(workdir, exist_ok=True)
    SCENARIOS[args.scenario](Runner(args, workdir))
    print("PASSED: %s (logs in %s)" % (args.scenario, workdir))


if __name__ == "__main__":
    main()
