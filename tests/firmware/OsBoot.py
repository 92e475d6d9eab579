#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A real OS booted from NTFS: Debian's kernel and an initrd of our own lie on
an NTFS partition of a GPT disk. Our boot application starts the driver,
loads the kernel through it with the firmware's LoadImage and starts it with
`initrd=\\initrd.img console=...`, so the kernel's own EFI stub reads the
initrd through the driver's file protocol. The initrd is a cpio archive
around a static busybox whose /init prints MARKER and powers off, padded
with zeros (which the kernel skips after an archive) to make it a big file.

Under Secure Boot (--arch x64-secure-boot) the driver, the boot application
and the kernel are signed with the test key the firmware's db trusts.

The kernel and busybox come from Debian's packages, fetched and unpacked by
scripts/setup.sh into DOWNLOADS; without them the test is skipped (77)."""

import argparse
import glob
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import boot_disk  # noqa: E402
import uefi_shell  # noqa: E402

MARKER = "KORRIN-OS-BOOT: /init of an initrd read through Korrin NTFS"
INIT = f"""#!/bin/busybox sh
/bin/busybox echo "{MARKER}"
/bin/busybox poweroff -f
"""
MIB = 1024 * 1024
# Room on the volume beside the kernel and the initrd: mkntfs keeps an eighth
# of a volume for the MFT's zone, and the log file and other metadata take
# some MiB more.
VOLUME_SLACK_MB = 64
MFT_ZONE_SHARE = 4
MEMORY_MB = 1024
CONSOLES = {"x64": "ttyS0", "x64-secure-boot": "ttyS0", "aarch64": "ttyAMA0"}
KERNEL_PACKAGES = {"x64": "kernel-amd64", "x64-secure-boot": "kernel-amd64", "aarch64": "kernel-arm64"}
BUSYBOX_PACKAGES = {"x64": "busybox-static", "x64-secure-boot": "busybox-static", "aarch64": "busybox-static-arm64"}

# cpio "newc": a 110-byte ASCII header, the name with its NUL, the data, each
# padded to 4 bytes; the archive ends with the entry TRAILER!!!.
CPIO_MAGIC = "070701"
CPIO_ALIGN = 4
MODE_DIRECTORY = 0o040755
MODE_EXECUTABLE = 0o100755
MODE_CHAR_DEVICE = 0o020600
CONSOLE_DEVICE = (5, 1)


def cpio_entry(name, mode, data=b"", device=(0, 0), inode=1):
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(name) + 1, 0]
    header = (CPIO_MAGIC + "".join(f"{value:08X}" for value in fields)).encode("ascii")
    head = header + name.encode("ascii") + b"\0"
    head += b"\0" * (-len(head) % CPIO_ALIGN)
    return head + data + b"\0" * (-len(data) % CPIO_ALIGN)


def make_initrd(path, busybox, size_mb):
    with open(busybox, "rb") as handle:
        busybox_bytes = handle.read()
    entries = [
        ("bin", MODE_DIRECTORY, b"", (0, 0)),
        ("dev", MODE_DIRECTORY, b"", (0, 0)),
        ("dev/console", MODE_CHAR_DEVICE, b"", CONSOLE_DEVICE),
        ("bin/busybox", MODE_EXECUTABLE, busybox_bytes, (0, 0)),
        ("init", MODE_EXECUTABLE, INIT.encode("ascii"), (0, 0)),
    ]
    archive = b"".join(cpio_entry(name, mode, data, device, inode)
                       for inode, (name, mode, data, device) in enumerate(entries, start=1))
    archive += cpio_entry("TRAILER!!!", 0, inode=0)
    if len(archive) > size_mb * MIB:
        raise SystemExit(f"os boot: the archive alone is {len(archive)} bytes, above {size_mb} MiB")
    # Real zero bytes, not a hole: the file must be stored, not sparse.
    with open(path, "wb") as handle:
        handle.write(archive)
        left = size_mb * MIB - len(archive)
        while left:
            piece = min(left, 4 * MIB)
            handle.write(b"\0" * piece)
            left -= piece


def check(result, log, arch):
    transcript = result.transcript
    expect = uefi_shell.Expect(transcript)
    expect.true("the boot application's log on the system partition", log is not None)
    expect.line("the driver loaded and started", r"^CHECK driver-start PASS$", log)
    if arch == "x64-secure-boot":
        expect.line("Secure Boot enabled (SecureBoot variable 1)", r"^SECUREBOOT 1$", log)
        expect.line("the kernel seeing Secure Boot on", r"secureboot: Secure boot enabled")
    expect.line(f"the NTFS volume {boot_disk.LABEL} found through the driver", rf"^VOLUME {boot_disk.LABEL}$", log)
    expect.line("the kernel loaded from the NTFS volume", r"^CHECK kernel-load PASS$", log)
    expect.line("the kernel started with the initrd option", r"^BOOT \\vmlinuz initrd=\\initrd\.img ", log)
    expect.line("the EFI stub reading the initrd named on its command line",
                r"^EFI stub: Loaded initrd from command line option$")
    expect.line("the kernel's command line as given", rf"[Cc]ommand line: initrd=\\initrd\.img console={CONSOLES[arch]}")
    expect.line("the marker printed by the initrd's /init", "^" + re.escape(MARKER) + "$")
    expect.true(f"no CPU exception in the firmware ({result.crashed})", not result.crashed)
    expect.true("a power-off by /init before the timeout", not result.timed_out and not result.crashed)
    return expect


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=sorted(CONSOLES), default="x64")
    parser.add_argument("--driver", required=True)
    parser.add_argument("--boot-app", required=True)
    parser.add_argument("--downloads", required=True, help="where scripts/setup.sh unpacked the packages")
    parser.add_argument("--initrd-mb", type=int, default=256, help="size of the padded initrd")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    kernels = sorted(glob.glob(os.path.join(args.downloads, KERNEL_PACKAGES[args.arch], "root", "boot", "vmlinuz-*")))
    busybox = os.path.join(args.downloads, BUSYBOX_PACKAGES[args.arch], "root", "bin", "busybox")
    if not kernels or not os.path.exists(busybox):
        print(f"os boot: skipped, no kernel or busybox unpacked in {args.downloads} (run scripts/setup.sh)")
        return 77
    secure = args.arch == "x64-secure-boot"
    if secure and not boot_disk.signing_available():
        print("os boot: skipped, Secure Boot needs sbsign and the ovmf package's test key")
        return 77
    os.makedirs(args.work_dir, exist_ok=True)
    kernel, driver, boot_app = kernels[-1], args.driver, args.boot_app
    if secure:
        kernel, driver, boot_app = (boot_disk.sign_into(image, args.work_dir) for image in (kernel, driver, boot_app))
    initrd = os.path.join(args.work_dir, "initrd.img")
    make_initrd(initrd, busybox, args.initrd_mb)
    kernel_mb = os.path.getsize(kernel) // MIB + 1
    disk = uefi_shell.Disk(os.path.join(args.work_dir, "boot.img"))
    payload_mb = args.initrd_mb + kernel_mb
    boot_disk.make(disk.path, args.work_dir, payload_mb + payload_mb // (MFT_ZONE_SHARE - 1) + VOLUME_SLACK_MB,
                   [(kernel, "vmlinuz"), (initrd, "initrd.img")])
    os.remove(initrd)
    platform = uefi_shell.PLATFORMS[args.arch]
    esp_files = [f"{driver}=KorrinNtfsDxe.efi", f"{boot_app}=EFI/BOOT/{platform.boot_program}"]
    log = os.path.join(args.work_dir, "serial.log")
    started = time.monotonic()
    result = uefi_shell.run_shell(None, [disk], esp_files=esp_files, timeout=args.timeout, log=log,
                                  work_dir=args.work_dir, arch=args.arch, memory_mb=MEMORY_MB)
    print(f"os boot: {os.path.basename(kernels[-1])}{' signed' if secure else ''} with a {args.initrd_mb} MiB initrd, "
          f"{time.monotonic() - started:.0f} s from power-on to power-off")
    sys.stdout.write(result.transcript[-4000:])
    boot_log = boot_disk.read_log(result.esp_image, args.work_dir)
    return check(result, boot_log, args.arch).report("os boot", log)


if __name__ == "__main__":
    sys.exit(main())
