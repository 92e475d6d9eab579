#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""check-fat32.py WORK_DIR

The bench's FAT32 writer on a small volume: fsck.fat finds nothing to mend
(free-space summary aside, which the writer leaves unknown on purpose), and
mtools reads back the file's bytes and every long name of the directory."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat32  # noqa: E402

NAMES = ["file-%06d.bin" % i for i in range(300)] + ["a", "exactly13char", "fourteen-chars"]


def main(work):
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "fat32.img")
    with open(image, "wb") as handle:
        handle.truncate(48 << 20)
    # One sector per cluster: FAT32 needs at least 65,525 clusters.
    subprocess.run(["mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "-n", "CHECK", image], check=True,
                   stdout=subprocess.DEVNULL)
    data = bytes(range(256)) * 4096 + b"tail"
    fat32.populate(image, "BIG.BIN", [data[:100000], data[100000:]], len(data), "WIDE", NAMES)
    failures = []
    fsck = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
    complaints = [l for l in fsck.stdout.splitlines()[1:] if l.strip() and "Free cluster summary" not in l
                  and not l.startswith(image)]
    if fsck.returncode != 0 or complaints:
        failures.append("fsck.fat: %s" % (complaints or fsck.returncode))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    read = subprocess.run(["mtype", "-i", image, "::/BIG.BIN"], capture_output=True, env=env).stdout
    if read != data:
        failures.append("mtype gave %d other bytes" % len(read))
    listed = subprocess.run(["mdir", "-b", "-i", image, "::/WIDE"], capture_output=True, text=True, env=env).stdout
    names = sorted(os.path.basename(l.rstrip("/")) for l in listed.splitlines() if l.strip())
    if names != sorted(NAMES):
        failures.append("mdir lists %d names, not the %d written" % (len(names), len(NAMES)))
    for failure in failures:
        print("FAIL: " + failure)
    print("%d checks failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
