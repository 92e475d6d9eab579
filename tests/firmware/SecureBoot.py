#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver under Secure Boot: OVMF's Secure Boot build, whose variable store
trusts the test certificate of Debian's ovmf package, starts our boot
application (signed with that key) as the removable-media boot program. The
application loads the driver signed the same way (it must load), an unsigned
copy of it (it must be refused), then reads a file of an NTFS volume through
the signed driver; its log on the system partition is checked here.

    SecureBoot.py --driver IMAGE --boot-app KorrinBoot.efi --work-dir DIR
    SecureBoot.py --release FOLDER --boot-app KorrinBoot.efi --work-dir DIR

--release takes the x86-64 driver of a release folder (`make release`).
A driver that is signed already is used as it is (its unsigned copy made
with sbattach --remove): sign a release's images with the test key to see
them load; one signed with another key is refused by this firmware, and the
test fails. An unsigned driver is signed here with the test key."""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import boot_disk  # noqa: E402
import uefi_shell  # noqa: E402

ARCH = "x64-secure-boot"
DISK_MB = 16
RELEASE_DRIVER = "KorrinNtfsDxeX64.efi"
# The certificate table: data directory 4 of the PE32+ optional header.
PE_LFANEW = 0x3C
PE32_PLUS_DIRECTORIES = 24 + 112
DIRECTORY_SECURITY = 4


def signed(image):
    """Whether the PE32+ image carries a certificate table (a signature)."""
    with open(image, "rb") as handle:
        data = handle.read(4096)
    header = struct.unpack_from("<I", data, PE_LFANEW)[0]
    size_at = header + PE32_PLUS_DIRECTORIES + 8 * DIRECTORY_SECURITY + 4
    return struct.unpack_from("<I", data, size_at)[0] != 0


def drivers(driver, work_dir):
    """(the signed driver, an unsigned copy) for the run."""
    if not signed(driver):
        print(f"secure boot: {driver} is unsigned; signing it with the test key")
        return boot_disk.sign_into(driver, work_dir), driver
    print(f"secure boot: {driver} is signed; using it as it is")
    unsigned = os.path.join(work_dir, "unsigned-" + os.path.basename(driver))
    shutil.copyfile(driver, unsigned)
    subprocess.run(["sbattach", "--remove", unsigned], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return driver, unsigned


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
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--driver", help="the x86-64 driver image, signed or not")
    source.add_argument("--release", help=f"a release folder: its {RELEASE_DRIVER}")
    parser.add_argument("--boot-app", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    if not boot_disk.signing_available():
        print("secure boot: skipped, needs sbsign and the ovmf package's test key")
        return 77
    os.makedirs(args.work_dir, exist_ok=True)
    driver = args.driver or os.path.join(args.release, RELEASE_DRIVER)
    signed_driver, unsigned_driver = drivers(driver, args.work_dir)
    signed_app = boot_disk.sign_into(args.boot_app, args.work_dir)
    disk = uefi_shell.Disk(os.path.join(args.work_dir, "boot.img"))
    boot_disk.make(disk.path, args.work_dir, DISK_MB)
    boot_program = uefi_shell.PLATFORMS[ARCH].boot_program
    esp_files = [f"{signed_driver}=KorrinNtfsDxe.efi", f"{unsigned_driver}=Unsigned.efi",
                 f"{signed_app}=EFI/BOOT/{boot_program}"]
    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(None, [disk], esp_files=esp_files, timeout=args.timeout, log=log,
                                  work_dir=args.work_dir, arch=ARCH)
    sys.stdout.write(result.transcript)
    boot_log = boot_disk.read_log(result.esp_image, args.work_dir)
    return check(result, boot_log).report("secure boot", log)


if __name__ == "__main__":
    sys.exit(main())
