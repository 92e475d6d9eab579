# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Disk images for the firmware runs: NTFS volumes made with mkntfs, blank
disks, and GPT disks with one partition spliced in from a separate image."""

import os
import subprocess

MIB = 1024 * 1024
# sgdisk aligns partitions to 2048 sectors; the backup GPT takes the last 33.
GPT_FIRST_SECTOR = 2048
GPT_TAIL_SECTORS = 34
SECTOR = 512
BASIC_DATA_PARTITION = "0700"  # sgdisk type code of a basic data partition


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def blank(path, size_mb):
    with open(path, "wb") as handle:
        handle.truncate(size_mb * MIB)


def ntfs_volume(path, size_mb, label="", sector_size=SECTOR, cluster_size=None):
    """A fresh NTFS volume filling the file (mkntfs quick format)."""
    blank(path, size_mb)
    command = ["mkntfs", "-F", "-Q", "-q", "-s", str(sector_size)]
    if label:
        command += ["-L", label]
    if cluster_size:
        command += ["-c", str(cluster_size)]
    run(command + [path])


def gpt_disk(path, partition_image, name="Korrin NTFS"):
    """A GPT disk with one basic-data partition holding partition_image.

    The partition is made exactly as large as the image; the image's NTFS
    boot sector carries a hidden-sectors field, which mkntfs has to be told
    about (--partition-start), so call ntfs_partition for the image first."""
    size = os.path.getsize(partition_image)
    sectors = size // SECTOR
    blank_bytes = (GPT_FIRST_SECTOR + sectors + GPT_TAIL_SECTORS) * SECTOR
    with open(path, "wb") as handle:
        handle.truncate(blank_bytes)
    last = GPT_FIRST_SECTOR + sectors - 1
    run(["sgdisk", "-o", "-n", f"1:{GPT_FIRST_SECTOR}:{last}", "-t", f"1:{BASIC_DATA_PARTITION}",
         "-c", f"1:{name}", path])
    run(["dd", f"if={partition_image}", f"of={path}", "bs=1M", f"seek={GPT_FIRST_SECTOR * SECTOR}",
         "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"])


def ntfs_partition(path, size_mb, label=""):
    """An NTFS volume meant to be spliced into gpt_disk at GPT_FIRST_SECTOR."""
    blank(path, size_mb)
    command = ["mkntfs", "-F", "-Q", "-q", "-p", str(GPT_FIRST_SECTOR)]
    if label:
        command += ["-L", label]
    run(command + [path])
