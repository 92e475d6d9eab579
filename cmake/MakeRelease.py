#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Gathers the driver images of every architecture into one release folder.

    MakeRelease.py --out DIR --sbat SBAT.csv --image NAME=PATH...

DIR is made afresh and holds the images under their release names
(KorrinNtfsDxeX64.efi, ...), SHA256SUMS over them in the format `sha256sum
-c` reads, and sbat.csv, the SBAT text every image's .sbat section holds.
The images are the unsigned build output; a signer signs copies of them.
"""

import argparse
import hashlib
import os
import shutil
import sys

SUMS = "SHA256SUMS"
SBAT = "sbat.csv"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--sbat", required=True)
    parser.add_argument("--image", action="append", required=True, help="NAME=PATH")
    args = parser.parse_args()
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    sums = []
    for entry in args.image:
        name, _, path = entry.partition("=")
        with open(path, "rb") as handle:
            data = handle.read()
        with open(os.path.join(args.out, name), "wb") as handle:
            handle.write(data)
        sums.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
    with open(os.path.join(args.out, SUMS), "w", encoding="ascii", newline="\n") as handle:
        handle.writelines(sums)
    shutil.copyfile(args.sbat, os.path.join(args.out, SBAT))
    print(f"release: {len(sums)} images, {SUMS} and {SBAT} in {os.path.abspath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
