#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver in real firmware: the UEFI Shell loads it, `drivers` names it,
`connect -r` binds it to an NTFS disk and not to a blank one; an unload while a
file handle of it is held is refused and the handle still reads; once the
handle is closed the unload takes the NTFS disk's file system away again."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import test_disks  # noqa: E402
import uefi_shell  # noqa: E402

STARTUP = """\
fs0:
echo KORRIN-STEP load
load KorrinNtfsDxe.efi
echo KORRIN-STEP drivers
drivers
echo KORRIN-STEP connect
connect -r
echo KORRIN-STEP map-bound
map -r
echo KORRIN-STEP unload
UnloadDriver.efi -hold
echo KORRIN-STEP map-unloaded
map -r
echo KORRIN-STEP end
reset -s
"""


def step(name):
    return f"KORRIN-STEP {name}"


def check(result, ntfs, blank):
    transcript = result.transcript
    expect = uefi_shell.Expect(transcript)
    expect.true("the Shell running startup.nsh", step("load") in transcript)
    expect.line("`load` reporting KorrinNtfsDxe.efi loaded with Success",
                r"Image '.*KorrinNtfsDxe\.efi' loaded at [0-9A-Fa-f]+ - Success",
                uefi_shell.section(transcript, step("load"), step("drivers")))
    expect.line('"Korrin NTFS Driver" in the output of `drivers`', r"Korrin NTFS Driver",
                uefi_shell.section(transcript, step("drivers"), step("connect")))
    bound = uefi_shell.section(transcript, step("map-bound"), step("unload"))
    expect.true(f"the blank and NTFS disks ({blank.device_path}, {ntfs.device_path}) in `map -r` after connect",
                bound and blank.device_path in bound and ntfs.device_path in bound)
    expect.true(f"an FS mapping on the NTFS disk {ntfs.device_path} after connect",
                uefi_shell.file_systems_on(bound, ntfs.device_path))
    expect.true(f"no FS mapping on the blank disk {blank.device_path} (one was there)",
                bound and not uefi_shell.file_systems_on(bound, blank.device_path))
    held = uefi_shell.section(transcript, step("unload"), step("map-unloaded"))
    expect.line("UnloadImage refused with EFI_ACCESS_DENIED while a handle is held",
                r"^UnloadDriver: with a handle held, UnloadImage answered 0x(?:800000000000000F|000000008000000F)$", held)
    expect.line("the held handle reading after the refusal",
                r"^UnloadDriver: the held handle then read with 0x0000000000000000$", held)
    expect.line("UnloadDriver reporting the driver unloaded", r"^UnloadDriver: unloaded Korrin NTFS Driver$",
                uefi_shell.section(transcript, step("unload"), step("map-unloaded")))
    unloaded = uefi_shell.section(transcript, step("map-unloaded"), step("end"))
    expect.true(f"the NTFS disk {ntfs.device_path} in `map -r` after unloading",
                unloaded and ntfs.device_path in unloaded)
    expect.true(f"no FS mapping on the NTFS disk {ntfs.device_path} after unloading (one was left)",
                unloaded and not uefi_shell.file_systems_on(unloaded, ntfs.device_path))
    expect.finished(result, step("end"))
    return expect


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--unload-app", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--arch", choices=sorted(uefi_shell.PLATFORMS), default="x64")
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    ntfs = uefi_shell.Disk(os.path.join(args.work_dir, "ntfs.img"))
    blank = uefi_shell.Disk(os.path.join(args.work_dir, "blank.img"))
    test_disks.ntfs_volume(ntfs.path, 32, label="KorrinTest")
    test_disks.blank(blank.path, 8)
    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(STARTUP, [ntfs, blank], esp_files=[args.driver, args.unload_app],
                                  timeout=args.timeout, log=log, work_dir=args.work_dir, arch=args.arch)
    sys.stdout.write(result.transcript)
    return check(result, ntfs, blank).report("driver lifecycle", log)


if __name__ == "__main__":
    sys.exit(main())
