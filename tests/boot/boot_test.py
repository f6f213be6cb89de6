#!/usr/bin/python3
"""Boot scenarios under QEMU (TCG): each starts the image, reads the serial log and the
isa-debug-exit status, and checks what the scenario expects. One scenario per ctest entry:

    boot_test.py --qemu QEMU --loader MB_LOADER --image IMAGE --damaged-image IMAGE2 SCENARIO

A scenario's serial logs are kept under the test's work folder; a failing run prints them.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

KERNEL_OK_STATUS = 33    # the demo kernel writes 0x10 to port 0xf4
KERNEL_FAIL_STATUS = 35  # 0x11
GiB = 1 << 30
KERNEL_LINK_VIRTUAL_BASE = 0xffffffff81000000
KERNEL_LOAD_ADDRESS = 0x1000000
MiB = 1 << 20


class Boot:
    def __init__(self, log, status, text):
        self.log, self.status, self.text = log, status, text

    def value(self, name):
        m = re.search(r"^%s: (0x[0-9a-f]+)" % name, self.text, re.M)
        return int(m.group(1), 16) if m else None

    def virtual_base(self):
        # The demo kernel prints its first byte's virtual address; the image's virtual base is
        # that address's distance from the link address, counted from KERNEL_LOAD_ADDRESS.
        v = self.value("virtual")
        return None if v is None else v - KERNEL_LINK_VIRTUAL_BASE + KERNEL_LOAD_ADDRESS

    def ok(self):
        return self.status == KERNEL_OK_STATUS and "KERNEL OK" in self.text

    def describe(self):
        return "%s (exit status %s):\n%s" % (self.log, self.status, self.text[-3000:])


class Runner:
    def __init__(self, args, workdir):
        self.args, self.workdir, self.count = args, workdir, 0

    def boot(self, memory="512M", entry=32, paging=4, cmdline="", cpu="max", image=None,
             timeout=60, load=None):
        self.count += 1
        log = os.path.join(self.workdir, "boot-%02d.log" % self.count)
        loader_options = ["entry=%d" % entry, "paging=%d" % paging]
        if load is not None:
            loader_options.append("load=%#x" % load)
        command = [
            "timeout", str(timeout), self.args.qemu, "-accel", "tcg", "-display", "none",
            "-nodefaults", "-no-reboot", "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", memory, "-cpu", cpu,
            "-kernel", self.args.loader, "-initrd", image or self.args.image,
            "-append", " ".join(loader_options + ["--", cmdline]).strip(),
        ]
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT).returncode
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        text = text.replace("\r", "")
        return Boot(log, status, text)

    def many(self, n, **kw):
        # Runs n boots in parallel; QEMU under TCG uses one host thread per boot.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(lambda _: self.boot(**kw), range(n)))


def expect(condition, message, boots=()):
    if not condition:
        print("FAILED: " + message)
        for b in boots:
            print(b.describe())
        sys.exit(1)


def expect_ok(boots):
    for b in boots:
        expect(b.ok(), "the demo kernel did not report KERNEL OK", [b])


def scenario_entry(run, entry, memory, paging=4):
    b = run.boot(memory=memory, entry=entry, paging=paging)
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
    b = run.boot(cmdline="nokaslr", load=0x1000000)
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
    b = run.boot(cpu=cpu, cmdline=cmdline, entry=entry, paging=paging)
    expect_ok([b])
    expect(("paging: %d-level" % expected) in b.text, "expected %d-level paging" % expected, [b])


def scenario_damaged(run):
    b = run.boot(image=run.args.damaged_image, cmdline="earlyprintk=serial,0x3f8,115200", timeout=20)
    expect("KERNEL" not in b.text, "a damaged payload reached the kernel", [b])
    expect("\n\nZSTD-compressed data is corrupt\n\n -- System halted" in b.text,
           "the decompression failure was not reported", [b])


def scenario_no_long_mode(run):
    b = run.boot(cpu="qemu64,-lm", timeout=15)
    expect(b.status == 124, "the image did not halt (status %s)" % b.status, [b])
    after_loader = b.text.split("32-bit entry\n", 1)[-1]
    expect(after_loader == "", "output after the entry without long mode", [b])


SCENARIOS = {
    "entry32_512M": lambda r: scenario_entry(r, 32, "512M"),
    "entry32_2G": lambda r: scenario_entry(r, 32, "2G"),
    "entry32_8G": lambda r: scenario_entry(r, 32, "8G"),
    "entry64_512M": lambda r: scenario_entry(r, 64, "512M"),
    "entry64_2G": lambda r: scenario_entry(r, 64, "2G"),
    "entry64_8G": lambda r: scenario_entry(r, 64, "8G"),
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
    "no_long_mode": scenario_no_long_mode,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--loader", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--damaged-image")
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
