# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test volumes' manifests (written by scripts/make-test-images.sh, whose
header describes the format) and the facts a firmware client must show for
them: the geometry and controller name from the boot sector, and times as the
Shell prints them."""

import copy as copy_module
import datetime
import os
import struct

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
BYTES_PER_SECTOR = 0x0B
SECTORS_PER_CLUSTER = 0x0D
RESERVED_SECTORS = 0x0E
TOTAL_SECTORS = 0x28
NTFS_EPOCH = datetime.datetime(1601, 1, 1)
# The $FILE_NAME attribute bits a UEFI listing reports (read-only, hidden,
# system, archive) and the directory bit, which the driver reports as 0x10.
NTFS_HIDDEN_OR_SYSTEM = 0x6
NTFS_DIRECTORY = 0x10000000
EFI_DIRECTORY = 0x10
EFI_ATTRIBUTES = 0x37
# Encrypted files are not listed by the driver, nor those whose reparse
# point keeps their data elsewhere (reparse and sparse).
NTFS_UNLISTED = 0x4000
NTFS_REPARSE_OVER_HOLE = 0x0400 | 0x0200
NTFS_COMPRESSED = 0x0800
COMPACT_OS_TAG = 0x80000017  # reparse and sparse, but read: listed
UNITS_PER_SECOND = 10**7
NANOSECONDS_PER_UNIT = 100


def unescape_path(text):
    """Manifest paths carry a TAB as \\t and a backslash as \\\\."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append("\t" if text[i + 1] == "t" else text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Entry:
    def __init__(self, fields):
        kind, _record, size, listed, allocated, attributes, creation, modification, access, sha, path = fields
        self.kind, self.path, self.sha = kind, unescape_path(path), sha
        self.size, self.listed_size, self.listed_allocated = int(size), int(listed), int(allocated)
        self.attributes = int(attributes, 16)
        self.creation, self.modification, self.access = int(creation), int(modification), int(access)
        self.reparse_tag = 0
        self.below_link = False  # reached through a link to a directory above it
        # The object's own times ($STANDARD_INFORMATION), which a handle
        # reports: from the manifest's times line, else the index entry's.
        self.own_times = (self.creation, self.modification, self.access)
        self.short_names = []  # DOS 8.3 aliases its directory holds for it

    @property
    def listed(self):
        return (not self.attributes & NTFS_UNLISTED and
                (self.attributes & NTFS_REPARSE_OVER_HOLE != NTFS_REPARSE_OVER_HOLE or
                 self.reparse_tag == COMPACT_OS_TAG))

    @property
    def efi_attribute(self):
        """The Attribute of the entry's EFI_FILE_INFO."""
        attributes = self.attributes
        if attributes & NTFS_DIRECTORY:
            attributes = attributes & ~NTFS_DIRECTORY | EFI_DIRECTORY
        return attributes & EFI_ATTRIBUTES

    @property
    def hidden(self):
        return bool(self.attributes & NTFS_HIDDEN_OR_SYSTEM)


class Manifest:
    """label; entries: {path: Entry} without the root; image: the volume's image."""

    def __init__(self, image, label, entries):
        self.image, self.label, self.entries = image, label, entries

    @property
    def name(self):
        return os.path.splitext(os.path.basename(self.image))[0]

    def files(self):
        return {path: entry for path, entry in self.entries.items() if entry.kind == "f"}

    def directories(self):
        return {path: entry for path, entry in self.entries.items() if entry.kind == "d"}

    def children(self, directory):
        """The entries whose parent is directory ("/" for the root)."""
        prefix = directory.rstrip("/") + "/"
        return {path: entry for path, entry in self.entries.items()
                if path.startswith(prefix) and "/" not in path[len(prefix):]}


def with_links(entries, links):
    """A followed link shows its target (a directory with its children) under
    its own name; a link not followed ("-") is not listed."""
    out = {path: entry for path, entry in entries.items() if path not in links}
    for link, target in links.items():
        if target == "-":
            continue
        for path, entry in entries.items():
            if path == target or path.startswith(target + "/"):
                copy = copy_module.copy(entry)
                copy.path = link + path[len(target):]
                copy.below_link = path != target
                out[copy.path] = copy
    return out


def read(image):
    """The manifest beside image (IMAGE.img, IMAGE.manifest)."""
    label, entries, tags, links, own, aliases = None, {}, {}, {}, {}, {}
    with open(os.path.splitext(image)[0] + ".manifest", encoding="utf-8") as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "volume":
                label = fields[1]
            elif fields[0] in ("d", "f") and len(fields) == 11 and fields[10] != "/":
                entry = Entry(fields)
                entries[entry.path] = entry
            elif fields[0] == "times" and len(fields) == 5:
                own[unescape_path(fields[1])] = tuple(int(t) for t in fields[2:5])
            elif fields[0] == "short" and len(fields) == 3:
                aliases.setdefault(unescape_path(fields[1]), []).append(fields[2])
            elif fields[0] == "reparse":
                tags[fields[1]] = int(fields[2], 16)
            elif fields[0] == "link":
                links[fields[1]] = fields[2]
            elif fields[0] in ("pattern", "runs"):
                raise SystemExit(f"{image}: data beyond the image file cannot be served to firmware")
    if label is None:
        raise SystemExit(f"{image}: the manifest has no volume line")
    for path, tag in tags.items():
        if path in entries:
            entries[path].reparse_tag = tag
    for path, times in own.items():
        if path in entries:
            entries[path].own_times = times
    for path, names in aliases.items():
        if path in entries:
            entries[path].short_names = names
    entries = with_links(entries, links)
    unlisted = [path for path, entry in entries.items() if not entry.listed]
    listed = {path: entry for path, entry in entries.items()
              if not any(path == u or path.startswith(u + "/") for u in unlisted)}
    return Manifest(image, label, listed)


def geometry(image):
    """(volume size in bytes, cluster size) as the boot sector gives them:
    the volume counts only whole clusters."""
    with open(image, "rb") as handle:
        boot = handle.read(512)
    sector, per_cluster = struct.unpack_from("<H", boot, BYTES_PER_SECTOR)[0], boot[SECTORS_PER_CLUSTER]
    if per_cluster > 0x80:  # the negative exponent of a power of two (clusters above 64 KiB)
        per_cluster = 1 << (256 - per_cluster)
    total = struct.unpack_from("<Q", boot, TOTAL_SECTORS)[0] - struct.unpack_from("<H", boot, RESERVED_SECTORS)[0]
    return sector * (total // per_cluster * per_cluster), sector * per_cluster


def controller_name(volume_size):
    """The name the driver reports for a mounted volume of volume_size bytes."""
    if volume_size < MIB:
        return f"NTFS File System [{volume_size >> 10}KB]"
    if volume_size < GIB:
        return f"NTFS File System [{volume_size >> 20}MB]"
    return f"NTFS File System [{volume_size >> 30}GB]"


def efi_time(ntfs_time):
    """An NTFS time as YYYY-MM-DDTHH:MM:SS.NNNNNNNNN, to the 100 ns."""
    seconds, units = divmod(ntfs_time, UNITS_PER_SECOND)
    when = NTFS_EPOCH + datetime.timedelta(seconds=seconds)
    return when.strftime("%Y-%m-%dT%H:%M:%S") + ".%09d" % (units * NANOSECONDS_PER_UNIT)


def shell_time(ntfs_time):
    """An NTFS time as the Shell's `ls` shows it: MM/DD/YYYY and HH:MM."""
    when = NTFS_EPOCH + datetime.timedelta(microseconds=ntfs_time // 10)
    return when.strftime("%m/%d/%Y"), when.strftime("%H:%M")
