#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The SBAT text cmake/MakeSbat.py writes: the format's line, ours, then the
vendor lines given, in order, the header holding the same text; and every
malformed vendor line refused with the reason, so a vendor's typo stops the
build instead of shipping a section a boot chain would reject.

    SbatText.py --work-dir DIR
"""

import argparse
import os
import re
import subprocess
import sys

MAKE_SBAT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "MakeSbat.py")
GOOD = ["korrin-ntfs.acme,1,Acme Corp,korrin-ntfs,1.0-3,https://acme.example/korrin",
        "korrin-ntfs.acme-lts,12,Acme Corp,korrin-ntfs-lts,1.0-3.1,https://acme.example/lts"]
# (what is wrong, the line, a text the refusal must contain)
BAD = [
    ("five fields", "korrin-ntfs.acme,1,Acme,korrin-ntfs,1.0", "fields"),
    ("seven fields", "korrin-ntfs.acme,1,Acme,korrin-ntfs,1.0,https://a.example/,x", "fields"),
    ("an empty field", "korrin-ntfs.acme,1,,korrin-ntfs,1.0,https://a.example/", "empty"),
    ("generation 0", "korrin-ntfs.acme,0,Acme,korrin-ntfs,1.0,https://a.example/", "generation"),
    ("generation not a number", "korrin-ntfs.acme,one,Acme,korrin-ntfs,1.0,https://a.example/", "generation"),
    ("a quote", 'korrin-ntfs.acme,1,"Acme",korrin-ntfs,1.0,https://a.example/', "quote"),
    ("a character outside ASCII", "korrin-ntfs.acme,1,Acmé,korrin-ntfs,1.0,https://a.example/", "ASCII"),
    ("our own component", "korrin-ntfs,2,Acme,korrin-ntfs,1.0,https://a.example/", "already named"),
    ("the format's component", "sbat,2,Acme,sbat,1,https://a.example/", "already named"),
]


def make(work, vendor_lines):
    csv, header = os.path.join(work, "sbat.csv"), os.path.join(work, "KorrinSbat.h")
    for path in (csv, header):
        if os.path.exists(path):
            os.remove(path)
    command = [sys.executable, MAKE_SBAT, "--generation", "3", "--version", "1.0", "--url", "https://k.invalid/",
               "--csv", csv, "--header", header]
    for line in vendor_lines:
        command += ["--vendor", line]
    result = subprocess.run(command, capture_output=True, text=True)
    return result, csv, header


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    failures = []

    result, csv, header = make(args.work_dir, GOOD)
    if result.returncode != 0:
        failures.append(f"good vendor lines refused: {result.stderr.strip()}")
    else:
        with open(csv, encoding="ascii") as handle:
            text = handle.read()
        lines = text.splitlines()
        if not lines[0].startswith("sbat,1,") or not lines[1].startswith("korrin-ntfs,3,") or lines[2:] != GOOD:
            failures.append(f"the text is {lines}: not the format's line, ours at generation 3, then the vendors'")
        with open(header, encoding="ascii") as handle:
            literals = re.findall(r'"((?:[^"\\]|\\.)*)"', handle.read())
        if "".join(literals).replace("\\n", "\n") != text:
            failures.append("the header's text differs from the CSV")

    for what, line, expected in BAD:
        result, csv, _ = make(args.work_dir, [line])
        if result.returncode == 0 or expected not in result.stderr or os.path.exists(csv):
            failures.append(f"a vendor line with {what} not refused for '{expected}' "
                            f"(status {result.returncode}: {result.stderr.strip()})")
        else:
            print(f"ok: refused a vendor line with {what}")

    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
