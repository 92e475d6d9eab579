#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A crafted volume in real firmware: beside an ordinary tree, its indexes
hold entries whose names no path can hold ("", ".", "..", a backslash, a
slash, a NUL unit) and entries naming their own directory or one above it. The UEFI
Shell's `ls -r` and `cp -r` and our check application's recursive walk must
each come to an end, show none of the crafted entries, and list, copy and
read back the ordinary tree intact (a file's second name included)."""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import CheckApplication  # noqa: E402
import manifests  # noqa: E402
import ShellClient  # noqa: E402
import uefi_shell  # noqa: E402

NAME = "hostile"
MAPPING = "FS1"
STEP_LS, STEP_CP, STEP_CHECK, STEP_END = (ShellClient.step(s) for s in ("ls-" + NAME, "cp-" + NAME, "check", "end"))


def startup_script(manifest):
    lines = ["fs0:", "echo KORRIN-STEP load", "load KorrinNtfsDxe.efi", "connect -r", "map -r",
             f"echo {STEP_LS}", f"ls -r -a {MAPPING}:\\",
             f"echo {STEP_CP}", "mkdir fs0:\\out", f"mkdir fs0:\\out\\{NAME}"]
    lines += ShellClient.copy_commands(manifest, MAPPING, "/", f"fs0:\\out\\{NAME}", "x64")
    lines += [f"echo {STEP_CHECK}", "KorrinCheck.efi", f"echo {STEP_END}", "reset -s"]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--check-app", required=True)
    parser.add_argument("--make-volume", required=True, help="the program that writes the crafted volume")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    image = os.path.join(args.work_dir, NAME + ".img")
    uefi_shell.run([args.make_volume, image])
    manifest = manifests.read(image)

    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(startup_script(manifest), [uefi_shell.Disk(image)],
                                  esp_files=[args.driver, args.check_app], timeout=args.timeout, log=log,
                                  work_dir=args.work_dir)
    sys.stdout.write(result.transcript)
    log_text = CheckApplication.read_log(result.esp_image, args.work_dir)
    expect = CheckApplication.check(result, log_text, [CheckApplication.Expected.from_manifest(image)])

    ShellClient.check_listing(expect, NAME, manifest, uefi_shell.section(result.transcript, STEP_LS, STEP_CP))
    copied = uefi_shell.section(result.transcript, STEP_CP, STEP_CHECK)
    expect.true(f"{NAME}: every `cp` ending with [ok] (one failed)",
                copied is not None and "[ok]" in copied and not re.search(r"fail|error|denied", copied, re.I))
    copies = os.path.join(args.work_dir, "copies")
    shutil.rmtree(copies, ignore_errors=True)
    try:
        uefi_shell.copy_out(result.esp_image, "/out", copies)
    except Exception as error:  # noqa: BLE001 - reported as a missing result below
        print(f"hostile volume: cannot copy /out off the system partition: {error}")
        copies = None
    if expect.true("the Shell's copies on the system partition", copies is not None):
        ShellClient.check_copy(expect, NAME, manifest, os.path.join(copies, "out", NAME))
    print(f"hostile volume: compared {len(manifest.files())} files, {len(manifest.directories())} directories")
    return expect.report("hostile volume", log)


if __name__ == "__main__":
    sys.exit(main())
