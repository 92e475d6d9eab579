#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver images are the same bytes from any checkout path at any time.

    ReproducibleImages.py --source DIR --work-dir DIR [--cxx clang++] [--jobs N]

Copies the source tree twice, to two paths of different lengths under the
work directory, configures each copy in a build directory of its own and
builds only the driver images of every architecture, the second build a
while after the first. Every image must be identical in the two builds and
hold neither copy's path. Then the second copy is configured again with a
vendor's SBAT line: its rebuilt x86-64 image must carry that line after
ours in its .sbat section.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import CheckEfiImage  # noqa: E402

IMAGES = {"x64": "KorrinNtfsDxe.efi", "aarch64": "aarch64/KorrinNtfsDxe.efi",
          "ia32": "ia32/KorrinNtfsDxe.efi", "arm": "arm/KorrinNtfsDxe.efi"}
TARGETS = ["korrin_efi_driver", "korrin_efi_driver_aarch64", "korrin_efi_driver_ia32", "korrin_efi_driver_arm"]
CHECKOUTS = ["a/korrin", "a-second-checkout/somewhere/deeper/korrin-ntfs"]
VENDOR_LINE = "korrin-ntfs.testvendor,2,Test Vendor,korrin-ntfs,1.0-1,https://vendor.invalid/korrin"
# Not part of the sources: build trees and the repository at the top, caches
# anywhere.
TOP_LEVEL_IGNORED = ("build*", ".git", "out")
IGNORED_ANYWHERE = shutil.ignore_patterns("__pycache__", "*.swp")


def ignored(source):
    def ignore(directory, names):
        skipped = set(IGNORED_ANYWHERE(directory, names))
        if os.path.samefile(directory, source):
            skipped |= set(shutil.ignore_patterns(*TOP_LEVEL_IGNORED)(directory, names))
        return skipped
    return ignore


def run(command, log):
    with open(log, "a") as handle:
        handle.write("$ " + " ".join(command) + "\n")
        handle.flush()
        result = subprocess.run(command, stdout=handle, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise SystemExit(f"reproducible images: `{' '.join(command)}` failed; see {log}")


def configure(checkout, cxx, log, vendor=""):
    run(["cmake", "-S", checkout, "-B", os.path.join(checkout, "build"), "-G", "Ninja",
         f"-DCMAKE_CXX_COMPILER={cxx}", f"-DKORRIN_SBAT_VENDOR={vendor}"], log)


def build(checkout, targets, jobs, log):
    run(["cmake", "--build", os.path.join(checkout, "build"), "-j", str(jobs), "--target", *targets], log)


def first_difference(left, right):
    for offset, (a, b) in enumerate(zip(left, right)):
        if a != b:
            return offset
    return min(len(left), len(right))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--cxx", default="clang++")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    work = os.path.abspath(args.work_dir)
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(work)
    log = os.path.join(work, "build.log")
    checkouts = [os.path.join(work, path) for path in CHECKOUTS]
    for checkout in checkouts:
        shutil.copytree(args.source, checkout, ignore=ignored(args.source), symlinks=True)
        configure(checkout, args.cxx, log)
        build(checkout, TARGETS, args.jobs, log)

    failures = []
    for arch, name in IMAGES.items():
        first, second = (open(os.path.join(checkout, "build", name), "rb").read() for checkout in checkouts)
        if first != second:
            failures.append(f"{arch}: the two builds differ, first at byte 0x{first_difference(first, second):x} "
                            f"({len(first)} and {len(second)} bytes)")
        for checkout in checkouts:
            for path in {checkout, os.path.dirname(checkout), work}:
                if path.encode() in first or path.encode() in second:
                    failures.append(f"{arch}: the image holds the path {path}")
        print(f"{arch}: {len(first)} bytes, " + ("identical" if first == second else "DIFFERENT"))

    # A vendor's line, added to the second copy's settings.
    vendored = checkouts[1]
    configure(vendored, args.cxx, log, VENDOR_LINE)
    build(vendored, TARGETS[:1], args.jobs, log)
    csv = os.path.join(vendored, "build", "efi", "sbat", "sbat.csv")
    with open(csv, encoding="ascii") as handle:
        text = handle.read()
    lines = text.splitlines()
    if len(lines) != 3 or not lines[1].startswith("korrin-ntfs,") or lines[2] != VENDOR_LINE:
        failures.append(f"the SBAT text with a vendor line is {lines}, not the format's, ours and the vendor's")
    with open(os.path.join(vendored, "build", IMAGES["x64"]), "rb") as handle:
        image = handle.read()
    problems = CheckEfiImage.check(image, 11, "x64", text)
    failures += [f"x64 image with a vendor line: {problem}" for problem in problems]
    if not problems:
        print("x64 with a vendor line: its .sbat section holds the format's line, ours and the vendor's")

    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        shutil.rmtree(work)
        print("reproducible images: every image identical from both checkouts; the vendor line carried")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
