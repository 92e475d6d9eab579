#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""`make demo` and `make shell`: the driver in OVMF under QEMU on a sample disk.

The sample disk is GPT-partitioned with one labelled NTFS partition holding a
small tree (directories, text files, a binary file of several megabytes and a
name with non-ASCII letters). The demo loads and connects the driver in the
UEFI Shell, shows `drivers`, `map`, `vol`, `ls` of two directories and `type`
of a text file, prints the transcript and exits 0 only when every step
succeeded. --interactive leaves the Shell on the terminal instead.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_disks  # noqa: E402
import uefi_shell  # noqa: E402

LABEL = "KorrinDemo"
PARTITION_MB = 64
BLOB_SIZE = 6 * 1024 * 1024
# The partition's file system, as the Shell names it after `map -r`: the
# system partition is FS0 and the sample disk is the next device.
NTFS_FS = "FS1"
GUIDE_FIRST_LINE = "Korrin NTFS reads NTFS volumes before any operating system runs."
NON_ASCII_DIR = "Grüße aus Zürich"
NON_ASCII_FILE = f"{NON_ASCII_DIR}/Ελληνικά.txt"
NON_ASCII_TEXT = "Names keep their letters."

TREE = {
    "README.txt": "This volume was made for the Korrin NTFS demo.\r\n",
    "docs/guide.txt": GUIDE_FIRST_LINE + "\r\nIt never writes: every change is refused.\r\n",
    "docs/notes/changes.txt": "Nothing has changed yet.\r\n",
    "boot/loader.conf": "timeout 3\r\ndefault korrin\r\n",
    NON_ASCII_FILE: NON_ASCII_TEXT + "\r\n",
}
BLOB = "data/random.bin"


def write_tree(root):
    for name, text in TREE.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
    path = os.path.join(root, BLOB)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(random.Random(BLOB).randbytes(BLOB_SIZE))


def populate_mounted(partition, tree):
    """Copies tree into the partition through the ntfs-3g mount; False when it cannot mount."""
    mount_point = tempfile.mkdtemp(prefix="korrin-demo-mnt-")
    try:
        if subprocess.call(["ntfs-3g", partition, mount_point], stderr=subprocess.DEVNULL) != 0:
            return False
        try:
            shutil.copytree(tree, mount_point, dirs_exist_ok=True)
        finally:
            subprocess.check_call(["umount", mount_point])
        return True
    finally:
        os.rmdir(mount_point)


def populate_flat(partition, tree):
    """Without FUSE: ntfscp can only write files into existing directories,
    so every file goes to the root under its base name."""
    for directory, _, files in os.walk(tree):
        for name in files:
            test_disks.run(["ntfscp", "-f", partition, os.path.join(directory, name), name])


def make_sample_disk(work_dir):
    """Returns (the GPT disk image, whether the tree kept its directories)."""
    tree = os.path.join(work_dir, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    write_tree(tree)
    partition = os.path.join(work_dir, "partition.img")
    test_disks.ntfs_partition(partition, PARTITION_MB, label=LABEL)
    nested = populate_mounted(partition, tree)
    if not nested:
        print("demo: the ntfs-3g mount is not available here (FUSE); files go to the root instead")
        populate_flat(partition, tree)
    disk = os.path.join(work_dir, "sample-gpt.img")
    test_disks.gpt_disk(disk, partition)
    os.remove(partition)
    return disk, nested


def startup_script(nested, interactive):
    if interactive:
        lines = ["fs0:", "load KorrinNtfsDxe.efi", "connect -r", "map -r",
                 f"echo The sample volume is {NTFS_FS}:  (leave QEMU with Ctrl-A X)"]
        return "\n".join(lines) + "\n"
    lines = ["fs0:", "echo KORRIN-STEP load", "load KorrinNtfsDxe.efi", "connect -r",
             "echo KORRIN-STEP map", "map -r"]
    guide = r"docs\guide.txt" if nested else "guide.txt"
    lines += ["echo KORRIN-STEP drivers", "drivers",
              "echo KORRIN-STEP vol", f"vol {NTFS_FS}:",
              "echo KORRIN-STEP ls-root", f"ls {NTFS_FS}:\\",
              "echo KORRIN-STEP ls-docs", f"ls {NTFS_FS}:\\docs" if nested else f"ls {NTFS_FS}:\\*.txt",
              "echo KORRIN-STEP type", f"type {NTFS_FS}:\\{guide}"]
    if nested:
        # The serial terminal shows letters outside ASCII as "?", so opening
        # the file by its full name is what shows the names arrive intact.
        unicode_path = NON_ASCII_FILE.replace("/", "\\")
        lines += ["echo KORRIN-STEP type-unicode", f'type "{NTFS_FS}:\\{unicode_path}"']
    lines += ["echo KORRIN-STEP end", "reset -s"]
    return "\n".join(lines) + "\n"


def check(result, disk, nested):
    transcript = result.transcript
    step = lambda name: f"KORRIN-STEP {name}"  # noqa: E731
    part = lambda first, last: uefi_shell.section(transcript, step(first), step(last))  # noqa: E731
    expect = uefi_shell.Expect(transcript)
    expect.line("`load` reporting KorrinNtfsDxe.efi loaded with Success",
                r"Image '.*KorrinNtfsDxe\.efi' loaded at [0-9A-Fa-f]+ - Success", part("load", "map"))
    expect.line('"Korrin NTFS Driver" in `drivers`', r"Korrin NTFS Driver", part("drivers", "vol"))
    expect.true(f"{NTFS_FS} mapped to the NTFS partition of {disk.device_path}",
                NTFS_FS in uefi_shell.file_systems_on(part("map", "drivers"), disk.device_path))
    expect.line(f"the label {LABEL} in `vol`", LABEL, part("vol", "ls-root"))
    root = part("ls-root", "ls-docs")
    for name in (["README.txt", "docs", "data", "boot"] if nested else ["README.txt", "guide.txt", "random.bin"]):
        expect.line(f"{name} in `ls` of the root", rf"\s{name}\s*$", root)
    docs = part("ls-docs", "type")
    expect.line("guide.txt in `ls` of the second directory", r"\sguide\.txt\s*$", docs)
    expect.line("the first line of guide.txt in `type`", GUIDE_FIRST_LINE,
                part("type", "type-unicode" if nested else "end"))
    if nested:
        expect.line(f"the text of {NON_ASCII_FILE} in `type` by its non-ASCII name", NON_ASCII_TEXT,
                    part("type-unicode", "end"))
    expect.finished(result, step("end"))
    return expect


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build directory holding KorrinNtfsDxe.efi")
    parser.add_argument("--interactive", action="store_true")
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--work-dir", help="where the disks and logs go (default: BUILD/demo or BUILD/shell)")
    args = parser.parse_args()
    driver = os.path.join(args.build, "KorrinNtfsDxe.efi")
    if not os.path.exists(driver):
        raise SystemExit(f"demo: {driver} is missing; run `make efi` first")
    work_dir = args.work_dir or os.path.join(args.build, "shell" if args.interactive else "demo")
    os.makedirs(work_dir, exist_ok=True)
    image, nested = make_sample_disk(work_dir)
    disk = uefi_shell.Disk(image)
    startup = startup_script(nested, args.interactive)
    log = os.path.join(work_dir, "serial.log")
    if args.interactive:
        print("Starting the UEFI Shell with the driver loaded; leave QEMU with Ctrl-A X.")
    result = uefi_shell.run_shell(startup, [disk], esp_files=[driver], timeout=args.timeout, log=log,
                                  work_dir=work_dir, interactive=args.interactive)
    if args.interactive:
        return result.returncode
    sys.stdout.write(result.transcript)
    print()
    return check(result, disk, nested).report("demo", log)


if __name__ == "__main__":
    sys.exit(main())
