#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the UEFI Shell of OVMF (x86-64, IA32) or AAVMF (AArch64, 32-bit ARM)
in QEMU (software emulation) with a FAT system partition we build and any
number of extra disks, and captures the transcript.

Used by the firmware tests, `make demo` and `make shell`, as a module
(run_shell, copy_out, clean, section, mappings, file_systems_on, Expect) or
from the command line:

    uefi_shell.py --esp-file build/KorrinNtfsDxe.efi --startup script.nsh \
                  --disk ntfs.img --disk blank.img:4096 --timeout 300 --log run.log
    uefi_shell.py --arch aarch64 --esp-file build/aarch64/KorrinNtfsDxe.efi ...

The platform (PLATFORMS) names the emulator, the machine and the firmware:
"x64" is q35 with OVMF, "aarch64" the virt machine (Cortex-A57) with AAVMF,
"ia32" q35 with SMM and the 32-bit OVMF (Debian's ovmf-ia32, a Secure Boot
build whose variable store enrols no keys, so Secure Boot is off and the
Shell runs), "arm" the virt machine (Cortex-A15) with the 32-bit AAVMF
(qemu-efi-arm), "x64-secure-boot" q35 with SMM and OVMF's Secure Boot build,
whose variable store enrols the test certificate of Debian's ovmf package.

From the command line, a script is run to its end or the run fails: the
runner echoes SCRIPT_END after the script's last command and exits non-zero
when the transcript lacks it; a missing input file is named in one line.

The system partition is a whole-disk FAT image on virtio-blk at PCI slot
ESP_SLOT; extra disk N sits at PCI slot FIRST_DISK_SLOT + N, so its device
path in the Shell is PciRoot(0x0)/Pci(0x<slot>,0x0)[/partition]. A disk may
name its logical block size (512 or 4096). startup.nsh is placed in the root
of the system partition; it should end with `reset -s`, which powers the
machine off. Non-interactive runs read no input and are killed after the
timeout.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# An emulated machine with its firmware. firmware: (code, variable store)
# pairs, the first present is used; exception: what the firmware prints when
# the CPU faults (it then halts); boot_program: the removable-media boot
# program's name in EFI/BOOT; package: the Debian package of the firmware.
Platform = collections.namedtuple("Platform", "name qemu machine firmware exception boot_program package")


PLATFORMS = {
    "x64": Platform(
        "x64", "qemu-system-x86_64", ["-machine", "q35", "-accel", "tcg"],
        [("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
         ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd")],
        "!!!! X64 Exception", "BOOTX64.EFI", "ovmf"),
    "aarch64": Platform(
        "aarch64", "qemu-system-aarch64", ["-machine", "virt", "-cpu", "cortex-a57", "-accel", "tcg"],
        [("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")],
        "Synchronous Exception at", "BOOTAA64.EFI", "qemu-efi-aarch64"),
    # The Secure Boot builds need SMM, and their flash is writable only from SMM.
    "ia32": Platform(
        "ia32", "qemu-system-i386",
        ["-machine", "q35,smm=on", "-accel", "tcg", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        [("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd")],
        "!!!! IA32 Exception", "BOOTIA32.EFI", "ovmf-ia32"),
    "arm": Platform(
        "arm", "qemu-system-arm", ["-machine", "virt", "-cpu", "cortex-a15", "-accel", "tcg"],
        [("/usr/share/AAVMF/AAVMF32_CODE.fd", "/usr/share/AAVMF/AAVMF32_VARS.fd")],
        "Exception PC at", "BOOTARM.EFI", "qemu-efi-arm"),
    "x64-secure-boot": Platform(
        "x64-secure-boot", "qemu-system-x86_64",
        ["-machine", "q35,smm=on", "-accel", "tcg", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        [("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")],
        "!!!! X64 Exception", "BOOTX64.EFI", "ovmf"),
}
# The key whose certificate the Secure Boot variable store's db holds.
SECURE_BOOT_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SECURE_BOOT_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SECURE_BOOT_KEY_PASSPHRASE = "snakeoil"  # as the package's README.Debian gives it
# The Shell numbers its mappings in the text order of their device paths, so
# the system partition's "Pci(0x1,0x0)" stays FS0 before and after the driver
# adds file systems on the disks at "Pci(0x10,0x0)" and up.
ESP_SLOT = 0x01
FIRST_DISK_SLOT = 0x10
DEFAULT_ESP_MB = 64
DEFAULT_TIMEOUT = 300
MEMORY_MB = 512
# Exit status of `timeout` when it had to stop QEMU.
TIMED_OUT = 124
KILLED = 128 + 9
POLL_SECONDS = 0.5
CRASH_DUMP_SECONDS = 2
# Echoed by the command line's runs after the given script's last command:
# a run whose transcript lacks it did not get through its script.
SCRIPT_END = "KORRIN-SCRIPT-END"
# What the firmware prints as the Shell starts.
SHELL_BANNER = "UEFI Interactive Shell"


class Disk:
    """An extra disk: an image file, its logical block size, its PCI slot."""

    def __init__(self, path, block_size=512, slot=None):
        self.path = path
        self.block_size = block_size
        self.slot = slot

    @property
    def device_path(self):
        return f"PciRoot(0x0)/Pci(0x{self.slot:X},0x0)"

    @staticmethod
    def parse(text):
        """PATH or PATH:BLOCKSIZE."""
        path, _, size = text.rpartition(":")
        if path and size.isdigit():
            return Disk(path, int(size))
        return Disk(text)


class Result:
    """crashed: None, or what the firmware's CPU exception report says (where it happened)."""

    def __init__(self, returncode, timed_out, crashed, raw, transcript, esp_image):
        self.esp_image = esp_image
        self.returncode = returncode
        self.timed_out = timed_out
        self.crashed = crashed
        self.raw = raw
        self.transcript = transcript


def find_firmware(platform):
    for code, variables in platform.firmware:
        if os.path.exists(code) and os.path.exists(variables):
            return code, variables
    raise SystemExit(f"uefi_shell: no firmware for {platform.name} found "
                     f"(install the {platform.package} package: scripts/setup.sh)")


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def make_esp(image, size_mb, esp_dir=None, esp_files=(), startup=None):
    """Builds a FAT image of size_mb holding esp_dir's tree, esp_files and startup.nsh."""
    if os.path.exists(image):
        os.remove(image)
    run(["mkfs.fat", "-C", "-n", "KORRINESP", image, str(size_mb * 1024)])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    if esp_dir:
        entries = [os.path.join(esp_dir, name) for name in sorted(os.listdir(esp_dir))]
        if entries:
            run(["mcopy", "-s", "-o", "-i", image, *entries, "::/"], env=env)
    made = set()
    for source in esp_files:
        source, _, name = source.partition("=")
        name = name or os.path.basename(source)
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            directory = "/".join(parts[:depth])
            if directory not in made:
                subprocess.run(["mmd", "-i", image, "::/" + directory], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                made.add(directory)
        run(["mcopy", "-o", "-i", image, source, "::/" + name], env=env)
    put_startup(image, startup)


def put_startup(image, startup):
    """Writes startup.nsh (nothing for None) onto the FAT image."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    if startup is not None:
        script = os.path.join(os.path.dirname(image), "startup.nsh")
        text = (startup if startup.endswith("\n") else startup + "\n").replace("\n", "\r\n")
        # The Shell reads a script as ASCII, or as UCS-2 when it starts with a
        # byte-order mark: that form carries names outside ASCII.
        data = text.encode("ascii") if text.isascii() else "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")
        with open(script, "wb") as handle:
            handle.write(data)
        run(["mcopy", "-o", "-i", image, script, "::/startup.nsh"], env=env)


def qemu_command(platform, work_dir, esp_image, disks, interactive, log, memory_mb=MEMORY_MB, keep_variables=False):
    code, variables = find_firmware(platform)
    writable_vars = os.path.join(work_dir, "VARS.fd")
    if not (keep_variables and os.path.exists(writable_vars)):
        shutil.copyfile(variables, writable_vars)
    command = [
        platform.qemu, *platform.machine, "-m", str(memory_mb),
        "-nodefaults", "-nographic", "-net", "none",
        # A reset (a triple fault, or `reset` without -s) ends the run instead
        # of booting into the Shell and startup.nsh again.
        "-no-reboot",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={writable_vars}",
        "-drive", f"file={esp_image},format=raw,if=none,id=esp",
        "-device", f"virtio-blk-pci,drive=esp,addr=0x{ESP_SLOT:x}",
    ]
    if interactive:
        command += ["-serial", "mon:stdio"]
    else:
        command += ["-serial", f"file:{log}", "-monitor", "none"]
    for index, disk in enumerate(disks):
        disk.slot = FIRST_DISK_SLOT + index if disk.slot is None else disk.slot
        command += [
            "-drive", f"file={disk.path},format=raw,if=none,id=d{index}",
            "-device", f"virtio-blk-pci,drive=d{index},addr=0x{disk.slot:x},"
                       f"logical_block_size={disk.block_size},physical_block_size={disk.block_size}",
        ]
    return command


def run_shell(startup, disks=(), esp_dir=None, esp_files=(), timeout=DEFAULT_TIMEOUT, log=None,
              work_dir=None, esp_size_mb=DEFAULT_ESP_MB, interactive=False, arch="x64", memory_mb=MEMORY_MB,
              again=False):
    """Boots the Shell; returns a Result with the raw serial log and the cleaned transcript.

    again: boot once more after an earlier run in the same work_dir, as after
    a reset: the same variable store and system partition, only startup.nsh
    replaced.

    startup: the text of startup.nsh (None: no script, for interactive use).
    log: where the raw serial output goes (default: work_dir/serial.log).
    arch: a key of PLATFORMS. Under Secure Boot the Shell does not run: put
    the program to start at the removable-media path instead
    (esp_files entry "PROGRAM=EFI/BOOT/" + platform.boot_program).
    """
    platform = PLATFORMS[arch]
    disks = list(disks)
    work_dir = work_dir or tempfile.mkdtemp(prefix="korrin-fw-")
    os.makedirs(work_dir, exist_ok=True)
    log = log or os.path.join(work_dir, "serial.log")
    esp_image = os.path.join(work_dir, "esp.img")
    if again and os.path.exists(esp_image):
        put_startup(esp_image, startup)
    else:
        make_esp(esp_image, esp_size_mb, esp_dir, esp_files, startup)
    command = qemu_command(platform, work_dir, esp_image, disks, interactive, log, memory_mb, keep_variables=again)
    if interactive:
        return Result(subprocess.call(command), False, None, "", "", esp_image)
    qemu, crashed, raw = boot_once(command, timeout, log, platform)
    # Under software emulation on a loaded host the firmware now and then
    # stalls before it starts the Shell, where nothing of ours has run yet
    # (the driver is loaded by the script or by a Driver#### option, which
    # only a boot "again" has). Such a boot is tried once more.
    if qemu.returncode in (TIMED_OUT, KILLED) and not again and startup is not None and SHELL_BANNER not in raw:
        print(f"uefi_shell: the firmware did not start the Shell within {timeout} s; booting once more")
        qemu, crashed, raw = boot_once(command, timeout, log, platform)
    fault = explain_fault(raw, [source.partition("=")[0] for source in esp_files]) if crashed else None
    transcript = clean(raw)
    with open(log + ".txt", "w") as handle:
        handle.write(transcript)
    return Result(qemu.returncode, qemu.returncode in (TIMED_OUT, KILLED), fault, raw, transcript, esp_image)


def boot_once(command, timeout, log, platform):
    """Runs QEMU to its end or the timeout; returns the process, whether it
    crashed, and the raw serial log."""
    if os.path.exists(log):
        os.remove(log)
    qemu = subprocess.Popen(["timeout", "-k", "10", str(timeout), *command], stdin=subprocess.DEVNULL)
    crashed = watch_for_crash(qemu, log, platform.exception)
    return qemu, crashed, read_log(log)


def copy_out(esp_image, source, destination):
    """Copies source (a path on the system partition, e.g. "/out") with its tree
    into the host directory destination (as destination/out), for comparing
    what the Shell wrote there."""
    os.makedirs(destination, exist_ok=True)
    run(["mcopy", "-s", "-n", "-o", "-i", esp_image, "::" + source, destination],
        env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


FAULT_LINE = re.compile(r"Find image based on IP\(0x([0-9A-Fa-f]+)\).*ImageBase=([0-9A-Fa-f]+), "
                        r"EntryPoint=([0-9A-Fa-f]+)")
MAP_PUBLIC = re.compile(r"^\s*[0-9A-Fa-f]{4}:[0-9A-Fa-f]{8}\s+(\S+)\s+([0-9A-Fa-f]{16})\s")
MAP_BASE = re.compile(r"Preferred load address is ([0-9A-Fa-f]+)")
PE_LFANEW = 0x3C
PE_ENTRY_POINT = 24 + 16  # PE signature and COFF header, then the optional header's field


def entry_rva(image):
    with open(image, "rb") as handle:
        data = handle.read(4096)
    header = int.from_bytes(data[PE_LFANEW:PE_LFANEW + 4], "little")
    return int.from_bytes(data[header + PE_ENTRY_POINT:header + PE_ENTRY_POINT + 4], "little")


def symbol_at(map_file, rva):
    """The public symbol of the link map that contains rva, as NAME+0xOFFSET."""
    with open(map_file) as handle:
        text = handle.read()
    base = int(MAP_BASE.search(text).group(1), 16)
    best = None
    for line in text.splitlines():
        match = MAP_PUBLIC.match(line)
        if match:
            start = int(match.group(2), 16) - base
            if start <= rva and (best is None or start > best[1]):
                best = (match.group(1), start)
    return f"{best[0]}+0x{rva - best[1]:x}" if best else "no symbol"


# What ARM firmware prints instead of the image search above: the faulting
# PC, which the Shell's "loaded at" lines place in one of our images or not.
FAULT_PC = re.compile(r"Exception (?:PC )?at 0x([0-9A-Fa-f]+)")
LOADED_AT = re.compile(r"Image '([^']+)' loaded at ([0-9A-Fa-f]+) - Success")
PE_SIZE_OF_IMAGE = 24 + 56


def size_of_image(image):
    with open(image, "rb") as handle:
        data = handle.read(4096)
    header = int.from_bytes(data[PE_LFANEW:PE_LFANEW + 4], "little")
    return int.from_bytes(data[header + PE_SIZE_OF_IMAGE:header + PE_SIZE_OF_IMAGE + 4], "little")


def explain_fault_at_pc(raw, images):
    """Names where a fault reported by its PC alone happened: in which of our
    images the Shell loaded (and which function), or outside them all."""
    match = FAULT_PC.search(raw)
    if not match:
        return "the firmware reported a CPU exception"
    pc = int(match.group(1), 16)
    ours = {os.path.basename(image).lower(): image for image in images
            if image.lower().endswith(".efi") and os.path.exists(image)}
    for loaded in LOADED_AT.finditer(raw[:match.start()]):
        image = ours.get(loaded.group(1).replace("\\", "/").rsplit("/", 1)[-1].lower())
        base = int(loaded.group(2), 16)
        if image and base <= pc < base + size_of_image(image):
            where = f"RVA 0x{pc - base:x} of {os.path.basename(image)}"
            if os.path.exists(image + ".map"):
                where += f", in {symbol_at(image + '.map', pc - base)}"
            return f"CPU exception at {where}"
    return f"CPU exception at PC 0x{pc:x}, outside the images of ours the Shell loaded"


def explain_fault(raw, images):
    """Names the image (among images) and function where the firmware reported a CPU exception."""
    match = FAULT_LINE.search(raw)
    if not match:
        return explain_fault_at_pc(raw, images)
    ip, base, entry = (int(group, 16) for group in match.groups())
    for image in images:
        if image.lower().endswith(".efi") and os.path.exists(image) and entry_rva(image) == entry - base:
            where = f"RVA 0x{ip - base:x} of {os.path.basename(image)}"
            if os.path.exists(image + ".map"):
                where += f", in {symbol_at(image + '.map', ip - base)}"
            return f"CPU exception at {where}"
    return f"CPU exception at IP 0x{ip:x} in an image loaded at 0x{base:x}"


def read_log(log):
    if not os.path.exists(log):
        return ""
    with open(log, "rb") as handle:
        return handle.read().decode("utf-8", "replace")


def watch_for_crash(qemu, log, exception):
    """Waits for QEMU to end. When the firmware reports a CPU exception it
    halts for good, so QEMU is stopped then (after the register dump has
    been written) instead of at the timeout. Returns whether that happened."""
    while qemu.poll() is None:
        time.sleep(POLL_SECONDS)
        if exception in read_log(log):
            time.sleep(CRASH_DUMP_SECONDS)
            qemu.terminate()
            qemu.wait()
            return True
    return False


# Terminal control: CSI sequences (colours, cursor moves, screen clears) and
# the two-byte escapes. A cursor move starts a new line, so the Shell's
# redrawn lines (the startup countdown) stay apart.
CURSOR_MOVE = re.compile(r"\x1b\[[0-9;]*[Hf]")
ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[A-Za-z=>]")
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def clean(raw):
    """The transcript without escape codes, carriage returns and stray control bytes."""
    text = CURSOR_MOVE.sub("\n", raw.replace("\r\n", "\n"))
    text = CONTROL.sub("", ESCAPE.sub("", text))
    return re.sub(r"\n{3,}", "\n\n", text).strip("\n") + "\n"


def section(transcript, start, end=None):
    """The lines after the output line equal to start, up to the one equal to end."""
    lines = transcript.splitlines()
    stripped = [line.strip() for line in lines]
    if start not in stripped:
        return None
    first = stripped.index(start) + 1
    last = stripped.index(end, first) if end in stripped[first:] else len(lines)
    return "\n".join(lines[first:last])


MAPPING = re.compile(r"^\s*([A-Za-z]+[0-9]+):\s+Alias\(s\):")


def mappings(text):
    """{mapping name: device path} from the output of `map`."""
    found = {}
    lines = (text or "").splitlines()
    for index, line in enumerate(lines):
        match = MAPPING.match(line)
        if match and index + 1 < len(lines):
            found[match.group(1).upper()] = lines[index + 1].strip()
    return found


def file_systems_on(text, device_path):
    """The FS mappings of `map` output whose device is device_path or one of its partitions."""
    return sorted(name for name, path in mappings(text).items()
                  if name.startswith("FS") and (path == device_path or path.startswith(device_path + "/")))


class Expect:
    """Named checks over a transcript; report() names every one that failed."""

    def __init__(self, transcript):
        self.transcript = transcript
        self.failures = []

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)
        return condition

    def line(self, what, pattern, text=None):
        return self.true(what, re.search(pattern, self.transcript if text is None else text or "", re.M))

    def finished(self, result, end_marker):
        """The run reached end_marker and powered off by itself."""
        self.true(f"no CPU exception in the firmware ({result.crashed})", not result.crashed)
        self.true(f"the end of startup.nsh ({end_marker})", end_marker in self.transcript)
        self.true("a power-off by `reset -s` before the timeout", not result.timed_out and not result.crashed)

    def report(self, name, log=None):
        if not self.failures:
            print(f"{name}: every step succeeded")
            return 0
        for what in self.failures:
            print(f"{name}: missing from the transcript: {what}")
        if log:
            print(f"{name}: raw serial log in {log}, cleaned transcript in {log}.txt")
        return 1


def with_end_marker(script):
    """script with SCRIPT_END echoed after its last command, before the
    `reset -s` that ends it (added when the script lacks it)."""
    lines = script.rstrip("\n").split("\n")
    if lines and lines[-1].strip().lower() == "reset -s":
        lines.pop()
    return "\n".join(lines + [f"echo {SCRIPT_END}", "reset -s"]) + "\n"


def missing_inputs(args):
    """The named inputs that do not exist, each with its option."""
    inputs = [("--startup", args.startup), ("--esp-dir", args.esp_dir)]
    inputs += [("--esp-file", source.partition("=")[0]) for source in args.esp_file]
    inputs += [("--disk", Disk.parse(disk).path) for disk in args.disk]
    return [(option, path) for option, path in inputs if path and not os.path.exists(path)]


def main():
    parser = argparse.ArgumentParser(description="Boot the UEFI Shell in QEMU + OVMF.")
    parser.add_argument("--esp-dir", help="directory whose tree is copied to the system partition")
    parser.add_argument("--esp-file", action="append", default=[],
                        help="FILE or FILE=NAME to put in the system partition's root")
    parser.add_argument("--esp-size", type=int, default=DEFAULT_ESP_MB, help="system partition size in MiB")
    parser.add_argument("--startup", help="file whose text becomes startup.nsh")
    parser.add_argument("--disk", action="append", default=[], help="extra disk: IMAGE or IMAGE:BLOCKSIZE")
    parser.add_argument("--timeout", type=int, default=DEFAULT_TIMEOUT, help="seconds before QEMU is killed")
    parser.add_argument("--log", help="raw serial log; the cleaned transcript goes to LOG.txt")
    parser.add_argument("--work-dir", help="where the system partition and variable store are made")
    parser.add_argument("--interactive", action="store_true", help="Shell on this terminal (leave: Ctrl-A X)")
    parser.add_argument("--arch", choices=sorted(PLATFORMS), default="x64", help="the emulated platform")
    args = parser.parse_args()
    missing = missing_inputs(args)
    for option, path in missing:
        print(f"uefi_shell: {option} {path}: no such file or directory", file=sys.stderr)
    if missing:
        return 2
    startup = None
    if args.startup:
        with open(args.startup) as handle:
            startup = handle.read()
        if not args.interactive:
            startup = with_end_marker(startup)
    result = run_shell(startup, [Disk.parse(disk) for disk in args.disk], args.esp_dir, args.esp_file,
                       args.timeout, args.log, args.work_dir, args.esp_size, args.interactive, args.arch)
    if args.interactive:
        return result.returncode
    sys.stdout.write(result.transcript)
    if result.timed_out:
        print(f"uefi_shell: QEMU stopped after the timeout of {args.timeout} s")
    if result.crashed:
        print(f"uefi_shell: QEMU stopped after a {result.crashed}")
    if startup is not None and SCRIPT_END not in (line.strip() for line in result.transcript.splitlines()):
        print(f"uefi_shell: the script did not reach its end ({SCRIPT_END} is missing from the transcript)")
        return result.returncode or 1
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
