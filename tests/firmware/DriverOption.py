#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver installed the way users install it without the Shell: a
Driver#### boot option. A first boot adds it with `bcfg driver add` (the
image on the system partition) and resets; the second boot, with the same
variable store, has the NTFS volume mapped when the Shell starts, without
`load`, and reads a file of it."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import test_disks  # noqa: E402
import uefi_shell  # noqa: E402

LABEL = "DriverOption"
FILE = "option.txt"
TEXT = "read through the Driver#### option"

ADD = """\
fs0:
echo KORRIN-STEP add
bcfg driver add 0 fs0:\\KorrinNtfsDxe.efi "Korrin NTFS Driver"
echo KORRIN-STEP dump
bcfg driver dump
echo KORRIN-STEP reset
reset
"""

# Nothing is loaded or connected by hand on the second boot.
AFTER_RESET = """\
echo KORRIN-STEP map
map
echo KORRIN-STEP drivers
drivers
echo KORRIN-STEP type
type FS1:\\{file}
echo KORRIN-STEP end
reset -s
""".format(file=FILE)


def step(name):
    return f"KORRIN-STEP {name}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--arch", choices=sorted(uefi_shell.PLATFORMS), default="x64")
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    ntfs = uefi_shell.Disk(os.path.join(args.work_dir, "ntfs.img"))
    test_disks.ntfs_volume(ntfs.path, 16, label=LABEL)
    source = os.path.join(args.work_dir, FILE)
    with open(source, "w") as handle:
        handle.write(TEXT + "\n")
    uefi_shell.run(["ntfscp", "-q", "-f", ntfs.path, source, FILE])

    log = os.path.join(args.work_dir, "serial-add.log")
    first = uefi_shell.run_shell(ADD, [ntfs], esp_files=[args.driver], timeout=args.timeout, log=log,
                                 work_dir=args.work_dir, arch=args.arch)
    sys.stdout.write(first.transcript)
    expect = uefi_shell.Expect(first.transcript)
    expect.true("the first boot running startup.nsh", step("add") in first.transcript)
    dump = uefi_shell.section(first.transcript, step("dump"), step("reset"))
    expect.line("`bcfg driver dump` showing Driver0000", r"^Option: 00\. Variable: Driver0000\s*$", dump)
    expect.line("the option named Korrin NTFS Driver", r"^\s*Desc\s+- Korrin NTFS Driver\s*$", dump)
    expect.line("the option's path ending in the image", r"^\s*DevPath\s+- .*\\KorrinNtfsDxe\.efi\s*$", dump)
    expect.true("the first boot ending in its reset", step("reset") in first.transcript and not first.timed_out)
    if expect.report("driver option (adding it)", log) != 0:
        return 1

    log = os.path.join(args.work_dir, "serial.log")
    second = uefi_shell.run_shell(AFTER_RESET, [ntfs], timeout=args.timeout, log=log, work_dir=args.work_dir,
                                  arch=args.arch, again=True)
    sys.stdout.write(second.transcript)
    expect = uefi_shell.Expect(second.transcript)
    mapped = uefi_shell.section(second.transcript, step("map"), step("drivers"))
    expect.true(f"an FS mapping on the NTFS disk {ntfs.device_path} when the Shell starts",
                mapped is not None and uefi_shell.file_systems_on(mapped, ntfs.device_path))
    expect.line("`drivers` naming Korrin NTFS Driver", r"Korrin NTFS Driver",
                uefi_shell.section(second.transcript, step("drivers"), step("type")))
    expect.line(f"`type` showing {FILE} of the volume", "^" + re.escape(TEXT) + "$",
                uefi_shell.section(second.transcript, step("type"), step("end")))
    expect.finished(second, step("end"))
    return expect.report("driver option", log)


if __name__ == "__main__":
    sys.exit(main())
