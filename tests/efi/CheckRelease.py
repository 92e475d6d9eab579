#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""`make release`: runs cmake/MakeRelease.py with the arguments the release
target gives it, into a folder of the test's own, then checks the folder:
exactly the four driver images, SHA256SUMS over them and sbat.csv; the sums
right; every image a sound driver image of its architecture whose .sbat
section holds sbat.csv.

    CheckRelease.py --out DIR --sbat SBAT.csv --image NAME=PATH...
"""

import argparse
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import CheckEfiImage  # noqa: E402

IMAGES = {"KorrinNtfsDxeX64.efi": "x64", "KorrinNtfsDxeAA64.efi": "aarch64",
          "KorrinNtfsDxeIA32.efi": "ia32", "KorrinNtfsDxeARM.efi": "arm"}
MAKE_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "MakeRelease.py")
SUMS = "SHA256SUMS"
SBAT = "sbat.csv"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--sbat", required=True)
    parser.add_argument("--image", action="append", required=True)
    args = parser.parse_args()
    subprocess.run([sys.executable, MAKE_RELEASE, "--out", args.out, "--sbat", args.sbat,
                    *[f"--image={image}" for image in args.image]], check=True, stdout=subprocess.DEVNULL)
    release = args.out
    failures = []
    present = sorted(os.listdir(release))
    if present != sorted([*IMAGES, SUMS, SBAT]):
        failures.append(f"the folder holds {present}")
    with open(os.path.join(release, SBAT), encoding="ascii") as handle:
        sbat = handle.read()
    with open(os.path.join(release, SUMS), encoding="ascii") as handle:
        sums = dict(reversed(line.split("  ", 1)) for line in handle.read().splitlines())
    for name, arch in IMAGES.items():
        with open(os.path.join(release, name), "rb") as handle:
            data = handle.read()
        if sums.get(name) != hashlib.sha256(data).hexdigest():
            failures.append(f"{SUMS} has {sums.get(name)} for {name}, not its SHA-256")
        failures += [f"{name}: {problem}" for problem in CheckEfiImage.check(data, 11, arch, sbat)]
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"release: {', '.join(IMAGES)}, {SUMS} and {SBAT} in {release}, all sound")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
