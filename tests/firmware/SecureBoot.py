#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver under Secure Boot: OVMF's Secure Boot build, whose variable store
trusts the test certificate of Debian's ovmf package, starts our boot
application (signed with that key) as the removable-media boot program. The
application loads the driver signed the same way (it must load), an unsigned
copy of it (it must be refused), then reads a file of an NTFS volume through
the signed driver; its log on the system partition is checked here."""

import argparse
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import boot_disk  # noqa: E402
import uefi_shell  # noqa: E402

ARCH = "x64-secure-boot"
DISK_MB = 16


def check(result, log):
    expect = uefi_shell.Expect(log or "")
    expect.true("the boot application's log on the system partition", log is not None)
    expect.line("Secure Boot enabled (SecureBoot variable 1)", r"^SECUREBOOT 1$")
    expect.line("the signed driver loaded", r"^CHECK driver-load PASS$")
    expect.line("the signed driver started", r"^CHECK driver-start PASS$")
    expect.line("the unsigned copy refused with EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION",
                r"^CHECK unsigned-refused PASS$")
    expect.line(f"the NTFS volume {boot_disk.LABEL} found through the driver", rf"^VOLUME {boot_disk.LABEL}$")
    digest = hashlib.sha256(boot_disk.HELLO_TEXT).hexdigest()
    expect.line(f"\\{boot_disk.HELLO_NAME} read whole with the right bytes",
                rf"^FILE {len(boot_disk.HELLO_TEXT)} {digest} \\{boot_disk.HELLO_NAME}$")
    expect.true("no check failed", log is not None and not re.search(r"^CHECK \S+ FAIL", log, re.M))
    expect.line("the end of the log", r"^END$")
    expect.true(f"no CPU exception in the firmware ({result.crashed})", not result.crashed)
    expect.true("a power-off before the timeout", not result.timed_out and not result.crashed)
    return expect


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--boot-app", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    if not boot_disk.signing_available():
        print("secure boot: skipped, needs sbsign and the ovmf package's test key")
        return 77
    os.makedirs(args.work_dir, exist_ok=True)
    signed_driver = boot_disk.sign_into(args.driver, args.work_dir)
    signed_app = boot_disk.sign_into(args.boot_app, args.work_dir)
    disk = uefi_shell.Disk(os.path.join(args.work_dir, "boot.img"))
    boot_disk.make(disk.path, args.work_dir, DISK_MB)
    boot_program = uefi_shell.PLATFORMS[ARCH].boot_program
    esp_files = [f"{signed_driver}=KorrinNtfsDxe.efi", f"{args.driver}=Unsigned.efi",
                 f"{signed_app}=EFI/BOOT/{boot_program}"]
    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(None, [disk], esp_files=esp_files, timeout=args.timeout, log=log,
                                  work_dir=args.work_dir, arch=ARCH)
    sys.stdout.write(result.transcript)
    boot_log = boot_disk.read_log(result.esp_image, args.work_dir)
    return check(result, boot_log).report("secure boot", log)


if __name__ == "__main__":
    sys.exit(main())
