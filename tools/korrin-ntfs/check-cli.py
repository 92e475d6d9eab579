#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""check-cli.py KORRIN_NTFS WORK_DIR

The command line of korrin-ntfs: finding the volume in a bare image, behind
an MBR and behind a GPT (first NTFS partition, --partition, --offset), the
commands and their JSON, and the exit statuses and error text.
"""

import json
import os
import re
import struct
import subprocess
import sys
import uuid
import zlib

SECTOR = 512
VOLUME_BYTES = 16 << 20
PARTITION_LBA = 2048
HELLO = b"hello from the command line\n"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def run(tool, *args):
    return subprocess.run([tool] + list(args), capture_output=True)


def make_volume(work):
    volume = os.path.join(work, "volume.img")
    with open(volume, "wb") as handle:
        handle.truncate(VOLUME_BYTES)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-L", "CLI", volume], check=True, capture_output=True)
    hello = os.path.join(work, "hello.txt")
    with open(hello, "wb") as handle:
        handle.write(HELLO)
    subprocess.run(["ntfscp", "-q", volume, hello, "hello.txt"], check=True, capture_output=True)
    with open(volume, "rb") as handle:
        return volume, handle.read()


def mbr_entry(kind, first, count):
    return struct.pack("<BBBBBBBBII", 0, 0, 0, 0, kind, 0, 0, 0, first, count)


def write_disk(path, sector0, tables, volume):
    with open(path, "wb") as handle:
        handle.write(sector0)
        for offset, data in tables:
            handle.seek(offset)
            handle.write(data)
        handle.seek(PARTITION_LBA * SECTOR)
        handle.write(volume)
        handle.write(b"\0" * (64 * SECTOR))


def make_mbr(work, volume):
    # Partition 1 is a small FAT partition; the NTFS volume is partition 2.
    entries = mbr_entry(0x0C, 64, 1024) + mbr_entry(0x07, PARTITION_LBA, len(volume) // SECTOR)
    sector0 = bytes(446) + entries + bytes(32) + b"\x55\xaa"
    path = os.path.join(work, "mbr.img")
    write_disk(path, sector0, [], volume)
    return path


def make_gpt(work, volume):
    esp = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").bytes_le
    basic = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B9B99AC7").bytes_le
    last = PARTITION_LBA + len(volume) // SECTOR - 1
    entries = struct.pack("<16s16sQQQ72s", esp, uuid.uuid4().bytes_le, 64, 1087, 0, bytes(72))
    entries += struct.pack("<16s16sQQQ72s", basic, uuid.uuid4().bytes_le, PARTITION_LBA, last, 0, bytes(72))
    entries = entries.ljust(128 * 128, b"\0")
    disk_lbas = last + 64 + 1
    header = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, 1, disk_lbas - 1, 34,
                         disk_lbas - 34, uuid.uuid4().bytes_le, 2, 128, 128, zlib.crc32(entries))
    header = header[:16] + struct.pack("<I", zlib.crc32(header)) + header[20:]
    protective = mbr_entry(0xEE, 1, disk_lbas - 1)
    sector0 = bytes(446) + protective + bytes(48) + b"\x55\xaa"
    path = os.path.join(work, "gpt.img")
    write_disk(path, sector0, [(SECTOR, header), (2 * SECTOR, entries)], volume)
    return path


def label_of(tool, *args):
    result = run(tool, *args, "info", "--json")
    check(result.returncode == 0, "%s info: exit %d %s" % (args, result.returncode, result.stderr))
    return json.loads(result.stdout)["VolumeLabel"] if result.returncode == 0 else None


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    bare, volume = make_volume(work)
    mbr = make_mbr(work, volume)
    gpt = make_gpt(work, volume)

    usage = run(tool, "--help")
    check(usage.returncode == 0 and usage.stdout.startswith(b"usage: korrin-ntfs"), "--help prints the usage")
    for args in ([], [bare], [bare, "frob"], [bare, "cat"], ["--partition", "0", bare, "info"],
                 ["--partition", "1", "--offset", "0", bare, "info"], [os.path.join(work, "missing.img"), "info"],
                 ["--partition", "5", mbr, "info"], ["--piece-size", "0", bare, "cat", "hello.txt"],
                 ["--piece-size", "many", bare, "cat", "hello.txt"]):
        check(run(tool, *args).returncode == 2, "%s: a usage error or unreadable image exits with 2" % args)

    info = run(tool, bare, "info", "--json")
    check(info.returncode == 0, "info on the bare volume")
    if info.returncode == 0:
        record = json.loads(info.stdout)
        expected = {"VolumeLabel": "CLI", "BlockSize": 4096, "ReadOnly": True, "FreeSpace": 0,
                    "DriverName": "Korrin NTFS Driver"}
        for key, value in expected.items():
            check(record.get(key) == value, "info %s is %r, expected %r" % (key, record.get(key), value))
        check(0 < record.get("VolumeSize", 0) <= VOLUME_BYTES, "info VolumeSize")
        check(record.get("ControllerName", "").startswith("NTFS"), "info ControllerName")

    for image in (mbr, gpt):
        name = os.path.basename(image)
        check(label_of(tool, image) == "CLI", name + ": the first NTFS partition is found")
        check(label_of(tool, "--partition", "2", image) == "CLI", name + ": --partition 2")
        check(label_of(tool, "--offset", str(PARTITION_LBA * SECTOR), image) == "CLI", name + ": --offset")
        refused = run(tool, "--partition", "1", image, "info")
        check(refused.returncode == 1 and refused.stderr.startswith(("korrin-ntfs: %s: EFI_" % image).encode()),
              name + ": a partition the driver refuses exits with 1 and the status name")

    for path in ("/hello.txt", "\\hello.txt", "hello.txt"):
        cat = run(tool, bare, "cat", path)
        check(cat.returncode == 0 and cat.stdout == HELLO, "cat %s gives the file's bytes" % path)
    pieces = run(tool, "--piece-size", "5", "--stats", bare, "cat", "hello.txt")
    check(pieces.returncode == 0 and pieces.stdout == HELLO, "cat --piece-size 5 gives the same bytes")
    stats = re.fullmatch(rb"stats pool_peak_bytes=(\d+) pool_bytes_in_use=(\d+) device_reads=(\d+) "
                         rb"device_bytes=(\d+)\n", pieces.stderr)
    check(stats is not None, "--stats prints its line on standard error: %r" % pieces.stderr)
    if stats:
        peak, in_use, reads, read_bytes = (int(value) for value in stats.groups())
        check(peak >= in_use > 0 and reads > 0 and read_bytes >= reads * SECTOR,
              "--stats counters: %r" % pieces.stderr)
    missing = run(tool, bare, "cat", "/no/such")
    check(missing.returncode == 1 and missing.stderr == b"korrin-ntfs: /no/such: EFI_NOT_FOUND\n",
          "cat of a missing path: %r" % missing.stderr)

    stat = run(tool, bare, "stat", "hello.txt", "--json")
    check(stat.returncode == 0 and json.loads(stat.stdout)["FileSize"] == len(HELLO), "stat --json FileSize")
    root = run(tool, bare, "stat", "/", "--json")
    check(root.returncode == 0 and json.loads(root.stdout)["Attribute"] == 0x10, "stat / is a plain directory")
    listing = [json.loads(line) for line in run(tool, bare, "--json", "ls").stdout.splitlines()]
    check(any(r["FileName"] == "hello.txt" and r["FileSize"] == len(HELLO) for r in listing), "ls --json")
    tree = [json.loads(line) for line in run(tool, bare, "--json", "tree", "/").stdout.splitlines()]
    check(any(r["Path"] == "/hello.txt" for r in tree), "tree --json gives paths")
    check(all(len(r["CreateTime"]) == len("YYYY-MM-DDTHH:MM:SS.nnnnnnnnn") for r in tree), "time format")

    print("%d checks failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
