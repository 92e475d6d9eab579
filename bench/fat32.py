# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes one file and one directory of many empty files into a FAT32 volume
freshly made by mkfs.fat, in one pass over the image: clusters are taken in
order from the first free one, both FATs written once, no mount and no tool
that rewrites the directory for every file.

FAT32 layout: the boot sector gives bytes per sector (offset 11), sectors per
cluster (13), reserved sectors (14), the number of FATs (16), sectors per FAT
(36) and the root directory's first cluster (44); cluster N starts
(N - 2) clusters into the data region that follows the FATs. A directory
entry is 32 bytes: an 8.3 name (11), attributes (11), times and dates, the
first cluster's high (20) and low (26) halves, the size (28). A long name
goes before its entry in entries of 13 UTF-16 units, the last part first,
each carrying the checksum of the 8.3 name."""

import hashlib
import struct

ENTRY = 32
ATTR_DIRECTORY = 0x10
ATTR_ARCHIVE = 0x20
ATTR_LONG_NAME = 0x0F
LAST_LONG_ENTRY = 0x40
LONG_NAME_UNITS = 13
END_OF_CHAIN = 0x0FFFFFFF
FIRST_DATA_CLUSTER = 2
UNKNOWN = 0xFFFFFFFF
FSINFO_FREE_COUNT = 488
FSINFO_NEXT_FREE = 492
# 2024-01-01 12:00:00
DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
TIME = 12 << 11


class Layout:
    def __init__(self, boot):
        (self.sector, self.per_cluster, self.reserved, self.fats) = struct.unpack_from("<HBHB", boot, 11)
        self.fat_sectors, = struct.unpack_from("<I", boot, 36)
        self.root, self.fsinfo = struct.unpack_from("<IH", boot, 44)
        self.cluster = self.sector * self.per_cluster
        self.data = (self.reserved + self.fats * self.fat_sectors) * self.sector

    def offset(self, cluster):
        return self.data + (cluster - FIRST_DATA_CLUSTER) * self.cluster


def entry(name83, attributes, cluster, size):
    return struct.pack("<11sBBBHHHHHHHI", name83, attributes, 0, 0, TIME, DATE, DATE, cluster >> 16, TIME, DATE,
                       cluster & 0xFFFF, size)


def checksum(name83):
    total = 0
    for byte in name83:
        total = (((total & 1) << 7) + (total >> 1) + byte) & 0xFF
    return total


def long_entries(name, name83):
    units = list(struct.unpack("<%dH" % len(name), name.encode("utf-16-le")))
    parts = (len(units) + LONG_NAME_UNITS - 1) // LONG_NAME_UNITS
    units += [0] if len(units) % LONG_NAME_UNITS else []
    units += [0xFFFF] * (parts * LONG_NAME_UNITS - len(units))
    out, check = b"", checksum(name83)
    for part in range(parts, 0, -1):
        u = units[(part - 1) * LONG_NAME_UNITS:part * LONG_NAME_UNITS]
        order = part | (LAST_LONG_ENTRY if part == parts else 0)
        out += struct.pack("<B5HBBB6HH2H", order, *u[:5], ATTR_LONG_NAME, 0, check, *u[5:11], 0, *u[11:13])
    return out


def populate(image, file_name, chunks, file_size, directory_name, names):
    """Adds file_name (8.3, upper case) holding the bytes of chunks and
    directory_name holding an empty file for each of names (long names) to
    the root. Returns {"size", "sha256"} of the file."""
    with open(image, "r+b") as disk:
        boot = disk.read(512)
        layout = Layout(boot)
        disk.seek(layout.reserved * layout.sector)
        fat = bytearray(disk.read(layout.fat_sectors * layout.sector))
        next_free = FIRST_DATA_CLUSTER
        while struct.unpack_from("<I", fat, 4 * next_free)[0] != 0:
            next_free += 1

        def take(count):
            nonlocal next_free
            first = next_free
            for cluster in range(first, first + count):
                struct.pack_into("<I", fat, 4 * cluster, END_OF_CHAIN if cluster == first + count - 1 else cluster + 1)
            next_free += count
            return first

        file_clusters = (file_size + layout.cluster - 1) // layout.cluster
        file_first = take(file_clusters)
        disk.seek(layout.offset(file_first))
        digest, written = hashlib.sha256(), 0
        for chunk in chunks:
            disk.write(chunk)
            digest.update(chunk)
            written += len(chunk)

        listing = bytearray()
        for i, name in enumerate(names):
            name83 = b"F%07d" % i + b"BIN"
            listing += long_entries(name, name83) + entry(name83, ATTR_ARCHIVE, 0, 0)
        directory_bytes = 2 * ENTRY + len(listing)
        directory_first = take((directory_bytes + layout.cluster - 1) // layout.cluster)
        directory = entry(b".          ", ATTR_DIRECTORY, directory_first, 0) + \
            entry(b"..         ", ATTR_DIRECTORY, 0, 0) + listing
        disk.seek(layout.offset(directory_first))
        disk.write(directory)

        disk.seek(layout.offset(layout.root))
        root = disk.read(layout.cluster)
        free = next(at for at in range(0, layout.cluster, ENTRY) if root[at] == 0)
        disk.seek(layout.offset(layout.root) + free)
        disk.write(entry(file_name.replace(".", "").ljust(11).encode() if "." not in file_name else
                         (file_name.split(".")[0].ljust(8) + file_name.split(".")[1].ljust(3)).encode(),
                         ATTR_ARCHIVE, file_first, file_size))
        disk.write(entry(directory_name.ljust(11).encode(), ATTR_DIRECTORY, directory_first, 0))

        for copy in range(layout.fats):
            disk.seek((layout.reserved + copy * layout.fat_sectors) * layout.sector)
            disk.write(fat)
        disk.seek(layout.fsinfo * layout.sector + FSINFO_FREE_COUNT)
        disk.write(struct.pack("<II", UNKNOWN, UNKNOWN))
    if written != file_size:
        raise RuntimeError("the file's chunks held %d bytes, not %d" % (written, file_size))
    return {"size": written, "sha256": digest.hexdigest()}
