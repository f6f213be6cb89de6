#!/usr/bin/python3
"""Video scenarios of the 16-bit setup under SeaBIOS and QEMU's own loader (-kernel): the mode
request from "vga=" on the command line, the mode menu driven through QEMU's monitor (sendkey),
the frame buffer and EDID the demo kernel receives, and pictures of the screen (screendump)
kept as PNG files beside the logs:

    video_boot_test.py --qemu QEMU --image IMAGE --workdir DIR SCENARIO

Each boot has its own monitor socket and log in the scenario's folder.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from boot_test import (Boot, KERNEL_OK_STATUS, STOPPED_STATUS, TIMED_OUT_STATUS, expect, expect_ok,
                       read_log, stop)

POLL_SECONDS = 0.05
# The setup's serial console, so that its menu and messages show in the log.
SETUP_SERIAL = "console=uart8250,io,0x3f8,115200"
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
MENU_INPUT = "Enter a video mode or \"scan\" to scan for additional modes: "
HOLDING = "holding for a key"
END_MARKERS = ("KERNEL OK", "KERNEL FAIL", "System halted")


class Monitor:
    """QEMU's human monitor on a Unix socket: one command at a time, answered up to the prompt."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL_SECONDS)
        self.read_prompt()

    def read_prompt(self):
        data = b""
        self.sock.settimeout(30)
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self.read_prompt()

    def close(self):
        self.sock.close()


class VideoBoot:
    """One boot with a monitor: the test waits for texts in the serial log and acts on them."""

    def __init__(self, args, workdir, name, vga, cmdline, machine="pc", timeout=120):
        self.log = os.path.join(workdir, name + ".log")
        # A short path of its own: a Unix socket's name is limited to about 100 bytes.
        self.socket_dir = tempfile.mkdtemp(prefix="monitor-")
        self.socket_path = os.path.join(self.socket_dir, "socket")
        self.workdir, self.name, self.cmdline = workdir, name, cmdline
        for path in (self.log, self.socket_path):
            if os.path.exists(path):
                os.remove(path)
        command = [
            args.qemu, "-accel", "tcg", "-display", "none", "-M", machine, "-nodefaults",
            "-vga", vga, "-no-reboot", "-serial", "file:" + self.log,
            "-monitor", "unix:%s,server,nowait" % self.socket_path,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-m", "512M", "-cpu", "max",
            "-kernel", args.image, "-append", cmdline,
        ]
        self.qemu_output = open(self.log + ".qemu", "w")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.qemu_output,
                                     stderr=subprocess.STDOUT)
        self.deadline = time.monotonic() + timeout
        self.monitor = Monitor(self.socket_path, self.deadline)
        self.status = None

    def text(self):
        return read_log(self.log).replace("\r", "")

    def wait_for(self, marker, after=0, seconds=None):
        # Position just past marker's first appearance after `after`, or None when QEMU ended or
        # the boot's time (or the seconds given) ran out first.
        deadline = self.deadline if seconds is None else min(self.deadline, time.monotonic() + seconds)
        while time.monotonic() < deadline:
            at = self.text().find(marker, after)
            if at >= 0:
                return at + len(marker)
            if self.qemu.poll() is not None:
                return None
            time.sleep(POLL_SECONDS)
        return None

    def press_at_prompt(self, key, answer):
        # The prompt discards the keys typed before it waits: a key that arrives just before
        # (the guest printed the prompt but was not yet reading) is typed again until the
        # setup's answer shows.
        start = len(self.text())
        for _ in range(5):
            self.keys(key)
            at = self.wait_for(answer, start, seconds=5)
            if at is not None:
                return at
        return None

    def keys(self, *names):
        for key in names:
            self.monitor.command("sendkey " + key)
            time.sleep(0.1)

    def picture(self, label):
        # The screen as a PNG artefact, and its pixels (from a PPM of the same screen) for the
        # checks.
        png = os.path.join(self.workdir, "%s-%s.png" % (self.name, label))
        ppm = png[:-4] + ".ppm"
        for path in (png, ppm):
            if os.path.exists(path):
                os.remove(path)
        answer = self.monitor.command("screendump %s -f png" % png)
        answer += self.monitor.command("screendump " + ppm)
        expect(os.path.exists(png) and os.path.getsize(png) > 0, "no picture %s: %s" % (png, answer), [self.result()])
        pixels = read_ppm(ppm)
        os.remove(ppm)
        return pixels

    def finish(self):
        # Waits for the kernel's end, then QEMU's exit code.
        self.wait_for("KERNEL ")
        while time.monotonic() < self.deadline and self.qemu.poll() is None:
            time.sleep(POLL_SECONDS)
        if self.qemu.poll() is None:
            stop(self.qemu)
            self.status = TIMED_OUT_STATUS
        else:
            self.status = self.qemu.returncode
        self.monitor.close()
        self.qemu_output.close()
        return self.result()

    def result(self):
        return Boot(self.log, self.status, self.text(), self.cmdline, read_log(self.log + ".qemu"))

    def abandon(self):
        if self.qemu.poll() is None:
            stop(self.qemu)
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def read_ppm(path):
    # A binary PPM (P6, maxval 255) as (width, height, rows of (r, g, b)).
    with open(path, "rb") as f:
        data = f.read()
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(fields.group(1)), int(fields.group(2))
    body = data[fields.end():]
    rows = [[tuple(body[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(0, width, 4)]
            for y in range(0, height, 4)]
    return width, height, rows


def not_blank(pixels):
    _, _, rows = pixels
    return len({p for row in rows for p in row}) > 1


def dominant(pixel):
    r, g, b = pixel
    if r > 200 and g < 60 and b < 60:
        return "red"
    if g > 200 and r < 60 and b < 60:
        return "green"
    if b > 200 and r < 60 and g < 60:
        return "blue"
    return "other"


def expect_bands(pixels, boot):
    # The demo kernel painted red, green and blue bands from top to bottom through the screen
    # description: their middles must show those colours.
    width, height, rows = pixels
    seen = [dominant(rows[len(rows) * (2 * band + 1) // 6][len(rows[0]) // 2]) for band in range(3)]
    expect(seen == ["red", "green", "blue"], "the frame shows %s, not red, green and blue bands" % seen, [boot])


def expect_kernel_value(boot, name, value):
    expect(boot.value(name) == value, "the kernel saw %s %r, not %#x" % (name, boot.value(name), value), [boot])


def run_boot(args, workdir, name, vga, cmdline, script):
    b = VideoBoot(args, workdir, name, vga, cmdline)
    try:
        script(b)
        return b.finish()
    finally:
        b.abandon()


# ---- Scenarios ----------------------------------------------------------------------------------

def scenario_vesa(args, workdir):
    # vga=0x317: VBE mode 0x117, 1024x768 at 16 bits with its linear frame buffer. The demo kernel
    # checks the description (size, depth, line length, colour layout, the base inside the
    # display's BAR, EDID from the display's DDC), paints it and holds for the picture.
    cmdline = ("vga=0x317 %s demo.video=lfb:1024x768x16 demo.video_request=0x317 demo.edid=header demo.hold"
               % SETUP_SERIAL)

    def script(b):
        expect(b.wait_for(HOLDING) is not None, "the kernel did not paint the frame", [b.result()])
        pixels = b.picture("frame")
        expect(pixels[0] == 1024 and pixels[1] == 768, "the screen is %dx%d" % pixels[:2], [b.result()])
        expect_bands(pixels, b.result())
        b.keys("ret")

    expect_ok([run_boot(args, workdir, "vesa", "std", cmdline, script)])


def scenario_vesa_cirrus(args, workdir):
    # The Cirrus adapter's BIOS offers the same VBE mode but no DDC: the EDID stays filler.
    cmdline = "vga=0x317 %s demo.video=lfb:1024x768x16 demo.video_request=0x317 demo.edid=filler" % SETUP_SERIAL
    expect_ok([run_boot(args, workdir, "cirrus", "cirrus", cmdline, lambda b: None)])


def scenario_no_adapter(args, workdir):
    # No display adapter at all: nothing answers the VBE calls, so 0x317 is refused, the menu's
    # prompt comes up and a blank keeps the current mode; no EDID.
    cmdline = "vga=0x317 %s demo.video_request=0x0f04 demo.edid=filler" % SETUP_SERIAL
    expect_ok([run_boot(args, workdir, "none", "none", cmdline, refused_then_blank("317"))])


def refused_then_blank(number):
    # The script of a request the setup cannot honour: the refusal, the menu's prompt, and a
    # blank that keeps the current mode.
    def script(b):
        at = b.wait_for("Undefined video mode number: %s\n" % number)
        expect(at is not None and b.wait_for(MENU_PROMPT, at) is not None,
               "vga=0x%s was not refused with the menu's prompt" % number, [b.result()])
        expect(b.press_at_prompt("spc", "KERNEL ") is not None, "a blank at the prompt did not go on",
               [b.result()])
    return script


def scenario_size_alias(args, workdir):
    # vga=0x400 is no mode here: its number is only the lower 16 bits of 1024x768's size alias
    # (0x30400), which must not select that mode. It is refused, the menu's prompt comes up and
    # a blank keeps the text screen.
    cmdline = "vga=0x400 %s demo.video=text:80x25 demo.video_request=0x0f04 demo.edid=header" % SETUP_SERIAL
    expect_ok([run_boot(args, workdir, "alias", "std", cmdline, refused_then_blank("400"))])


def scenario_text_80x50(args, workdir):
    # vga=ext: the VGA's 8-point font, 80x50.
    cmdline = "vga=ext %s demo.video=text:80x50 demo.video_request=0xfffe demo.edid=header demo.hold" % SETUP_SERIAL

    def script(b):
        expect(b.wait_for(HOLDING) is not None, "the kernel did not reach its checks", [b.result()])
        pixels = b.picture("text")
        # 80x50 characters of 9x8 pixels in 720x400.
        expect(pixels[:2] == (720, 400), "the text screen is %dx%d" % pixels[:2], [b.result()])
        expect(not_blank(pixels), "the text screen is blank", [b.result()])
        b.keys("ret")

    expect_ok([run_boot(args, workdir, "text", "std", cmdline, script)])


def menu_key(listing, mode_id):
    # The key character printed beside mode_id in the menu's listing.
    m = re.search(r"(?:^|\s)([0-9a-z]) %s " % mode_id, listing, re.M)
    return m.group(1) if m else None


def scenario_menu(args, workdir):
    # vga=ask: Enter lists the modes (the picture shows the menu), the key beside 1024x768x32
    # picks it.
    cmdline = "vga=ask %s demo.video=lfb:1024x768x32 demo.edid=header demo.hold" % SETUP_SERIAL
    chosen = {}

    def script(b):
        expect(b.wait_for(MENU_PROMPT) is not None, "no menu prompt", [b.result()])
        expect(b.press_at_prompt("ret", "Mode: Resolution:") is not None, "Enter did not list the modes",
               [b.result()])
        end = b.wait_for(MENU_INPUT)
        expect(end is not None, "no mode listing", [b.result()])
        listing = b.text()[:end]
        key = menu_key(listing, "344")
        expect(key is not None, "no key beside mode 344 in the listing", [b.result()])
        chosen["key"] = key
        expect(not_blank(b.picture("menu")), "the menu's picture is blank", [b.result()])
        b.keys(key, "ret")
        expect(b.wait_for(HOLDING, end) is not None, "the kernel did not paint the frame", [b.result()])
        expect_bands(b.picture("frame"), b.result())
        b.keys("ret")

    boot = run_boot(args, workdir, "menu", "std", cmdline, script)
    expect_ok([boot])
    # The request as typed: the key's listing position.
    expect_kernel_value(boot, "video request", int(chosen["key"], 36))


def scenario_menu_scan(args, workdir):
    # "scan" tries every BIOS mode from 0x14 on and lists the text modes among them (QEMU's VGA
    # BIOS has none), puts the mode it found back and lists again; a key then still picks its
    # mode.
    cmdline = "vga=ask %s demo.video=lfb:1024x768x16 demo.video_request=0x16 demo.edid=header" % SETUP_SERIAL

    def script(b):
        expect(b.wait_for(MENU_PROMPT) is not None, "no menu prompt", [b.result()])
        expect(b.press_at_prompt("ret", "Mode: Resolution:") is not None, "Enter did not list the modes",
               [b.result()])
        first = b.wait_for(MENU_INPUT)
        expect(first is not None, "no mode listing", [b.result()])
        b.keys("s", "c", "a", "n", "ret")
        second = b.wait_for(MENU_INPUT, first)
        expect(second is not None, "no listing after the scan", [b.result()])
        listing = b.text()[first:second]
        expect(menu_key(listing, "317") == "m", "the key beside 317 moved after the scan", [b.result()])
        expect(not_blank(b.picture("scan")), "the listing after the scan is blank", [b.result()])
        b.keys("m", "ret")

    expect_ok([run_boot(args, workdir, "scan", "std", cmdline, script)])


def scenario_menu_timeout(args, workdir):
    # vga=ask without a key: the prompt's 30-second wait ends and the current mode stays.
    cmdline = "vga=ask %s demo.video=text:80x25 demo.video_request=0x0f04" % SETUP_SERIAL
    started = {}

    def script(b):
        expect(b.wait_for(MENU_PROMPT) is not None, "no menu prompt", [b.result()])
        started["at"] = time.monotonic()
        expect(b.wait_for("KERNEL ") is not None, "the boot did not go on after the wait", [b.result()])
        started["waited"] = time.monotonic() - started["at"]

    boot = run_boot(args, workdir, "timeout", "std", cmdline, script)
    expect_ok([boot])
    expect(25 <= started["waited"] <= 100, "the prompt waited %.1f s" % started["waited"], [boot])


SCENARIOS = {
    "video_vesa": scenario_vesa,
    "video_vesa_cirrus": scenario_vesa_cirrus,
    "video_no_adapter": scenario_no_adapter,
    "video_text_80x50": scenario_text_80x50,
    "video_size_alias": scenario_size_alias,
    "video_menu": scenario_menu,
    "video_menu_scan": scenario_menu_scan,
    "video_menu_timeout": scenario_menu_timeout,
}



# ---- A palette mode -----------------------------------------------------------------------------

def scenario_vesa_palette(args, workdir):
    # vga=0x301: VBE mode 0x101, 640x480 with 8-bit palette pixels. The setup gives every colour
    # field the DAC's width at position 0, which the demo kernel checks by the palette rule.
    cmdline = "vga=0x301 %s demo.video=lfb:640x480x8 demo.video_request=0x301 demo.edid=header" % SETUP_SERIAL
    boot = run_boot(args, workdir, "palette", "std", cmdline, lambda b: None)
    expect_ok([boot])
    expect("palette colour layout gives the DAC width: ok" in boot.text and "frame painted" in boot.text,
           "the palette mode was not checked by its rule", [boot])


SCENARIOS["video_vesa_palette"] = scenario_vesa_palette

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--image", required=True)
    p.add_argument("--workdir")
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    args = p.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="boot-")
    workdir = os.path.join(workdir, args.scenario)
    os.makedirs(workdir, exist_ok=True)
    SCENARIOS[args.scenario](args, workdir)
    print("PASSED: %s (logs and pictures in %s)" % (args.scenario, workdir))


if __name__ == "__main__":
    main()
