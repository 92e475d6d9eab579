#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads and patches NTFS images for make-test-images.sh.

  scan MOUNTPOINT                 one TSV line per file and directory seen through
                                  an ntfs-3g mount (inode, sizes, raw times, hash)
  image-scan IMAGE                the same lines as scan, read from the image
                                  itself (for volumes filled without a mount)
  set-attribute PATH BITS         set (or with 0 clear) the compressed bit of a
                                  directory of the mount, for the files made in it
  settimes MOUNTPOINT             give every object fixed, distinct times
  manifest IMAGE SCAN             the image's manifest on standard output: the
                                  mount's view joined with what the directory
                                  indexes on the image really hold
  agree MANIFEST MANIFEST         whether two manifests of one image agree (a
                                  hash of "-" agrees with any)
  runs IMAGE PATH                 the number of data runs of a file
  every-other IMAGE DIR           names of every other file of DIR in the order
                                  of their first clusters on the volume
  fill-slack IMAGE PATH           write old-looking bytes into a file's clusters
                                  past its initialized size
  large-records IMAGE             turn a 4096-byte-sector volume into one with
                                  512-byte sectors (its 4096-byte records stay)
  stale-entry IMAGE PATH SIZE     make the sizes in PATH's index entry stale, as
                                  NTFS leaves them for the other names of a file
  huge IMAGE PATH SIZE            point a file's data far beyond the image end;
                                  prints the pattern and runs lines of the manifest
  write FILE SIZE PIECES          write seeded bytes (random, or text with ":text")
                                  at OFFSET:LENGTH pieces of a file, holes between
                                  them; print the SHA-256 of what it then holds
  fill DIR BYTES COUNT            COUNT files of BYTES zeros each (0: until full)
  reserve IMAGE EVERY LIST        mark every EVERY-th free cluster in use
  confine IMAGE COUNT LIST        mark every free cluster in use but the first
                                  COUNT free clusters past the MFT zone
  release IMAGE LIST              free the clusters reserve or confine marked
  raise-initialized IMAGE PATH    initialized size of a file's data := its size
  marker-pieces IMAGE PATH STEP   pieces for write: markers every STEP bytes and
                                  at both ends of every run
  layout IMAGE PATH               runs and records of a file, a directory's
                                  index or the $MFT
  check-written SCAN WRITTEN      every file written reads back as written
  dos-name PATH NAME              give a file or directory of the mount the DOS 8.3
                                  alias NAME (ntfs-3g's system.ntfs_dos_name)
  stale-times IMAGE PATH          make the times in PATH's index entry older than
                                  its $STANDARD_INFORMATION, as Windows leaves them

The reader follows the published NTFS layout: boot sector, $MFT through its
data runs, update sequence fixups, attribute headers, $ATTRIBUTE_LIST and the
extension records it names, $INDEX_ROOT and the INDX blocks of
$INDEX_ALLOCATION that the $I30 bitmap marks in use.
"""

import hashlib
import os
import random
import stat
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "firmware"))
from manifests import unescape_path  # noqa: E402

ATTR_STANDARD_INFORMATION = 0x10
ATTR_ATTRIBUTE_LIST = 0x20
ATTR_FILE_NAME = 0x30
ATTR_VOLUME_NAME = 0x60
ATTR_DATA = 0x80
ATTR_INDEX_ROOT = 0x90
ATTR_INDEX_ALLOCATION = 0xA0
ATTR_BITMAP = 0xB0
ATTR_END = 0xFFFFFFFF
FIXUP_STRIDE = 512
VOLUME_RECORD = 3
ROOT_RECORD = 5
BITMAP_RECORD = 6
FIRST_USER_RECORD = 16
NAMESPACE_DOS = 2
INDEX_ENTRY_LAST = 0x2
RECORD_IS_DIRECTORY = 0x2
FILE_ATTR_COMPRESSED = 0x800
DATA_COMPRESSED_OR_ENCRYPTED = 0x40FF  # attribute flags: compression method, encryption
RECORD_MASK = (1 << 48) - 1
NTFS_EPOCH_OFFSET = 116444736000000000  # 100-ns units from 1601 to 1970
TEXT_LINE_BYTES = 55  # of the text piece_bytes makes
WRITE_CHUNK = 1 << 20


def u16(b, o): return struct.unpack_from("<H", b, o)[0]
def u32(b, o): return struct.unpack_from("<I", b, o)[0]
def u64(b, o): return struct.unpack_from("<Q", b, o)[0]


def escape_path(path):
    """A path as scan and manifest lines carry it: a TAB (which names may
    hold) as \\t, a backslash as \\\\."""
    return path.replace("\\", "\\\\").replace("\t", "\\t")


def fail(message):
    sys.exit("ntfs-image: " + message)


def decode_runs(data, offset):
    """Returns [(lcn or None, clusters)] from the mapping pairs at offset."""
    runs, lcn = [], 0
    while offset < len(data) and data[offset] != 0:
        header = data[offset]
        length_size, offset_size = header & 0xF, header >> 4
        offset += 1
        length = int.from_bytes(data[offset:offset + length_size], "little")
        offset += length_size
        if offset_size == 0:
            runs.append((None, length))
        else:
            lcn += int.from_bytes(data[offset:offset + offset_size], "little", signed=True)
            runs.append((lcn, length))
        offset += offset_size
    return runs


def encode_runs(runs):
    out, previous = bytearray(), 0
    for lcn, length in runs:
        delta = lcn - previous
        previous = lcn
        length_bytes = length.to_bytes((length.bit_length() + 8) // 8, "little")
        delta_bytes = delta.to_bytes((delta.bit_length() + 8) // 8, "little", signed=True)
        out.append(len(length_bytes) | (len(delta_bytes) << 4))
        out += length_bytes + delta_bytes
    out.append(0)
    return bytes(out)


class Attribute:
    def __init__(self, record, offset):
        self.offset = offset
        self.type = u32(record, offset)
        self.length = u32(record, offset + 4)
        self.resident = record[offset + 8] == 0
        self.flags = u16(record, offset + 12)
        name_length, name_offset = record[offset + 9], u16(record, offset + 10)
        self.name = record[offset + name_offset:offset + name_offset + 2 * name_length].decode("utf-16-le")
        if self.resident:
            start = offset + u16(record, offset + 20)
            self.value = bytes(record[start:start + u32(record, offset + 16)])
            self.data_size = len(self.value)
        else:
            self.lowest_vcn = u64(record, offset + 16)
            self.runs = decode_runs(record, offset + u16(record, offset + 32))
            self.allocated_size = u64(record, offset + 40)
            self.data_size = u64(record, offset + 48)
            self.initialized_size = u64(record, offset + 56)


class Volume:
    def __init__(self, path, writable=False):
        self.file = open(path, "r+b" if writable else "rb")
        boot = self.read_raw(0, 512)
        if boot[3:11] != b"NTFS    ":
            fail(path + ": not an NTFS volume")
        self.sector_size = u16(boot, 0x0B)
        # Sectors per cluster; above 0x80 the negative exponent of a power of two.
        per_cluster = boot[0x0D] if boot[0x0D] <= 0x80 else 1 << (256 - boot[0x0D])
        self.cluster_size = self.sector_size * per_cluster
        self.record_size = self.geometry_size(struct.unpack_from("b", boot, 0x40)[0])
        self.listings = {}
        self.names = {}
        self.aliases = {}
        record0 = self.fixed_up(self.read_raw(u64(boot, 0x30) * self.cluster_size, self.record_size))
        self.mft_runs = self.find(record0, ATTR_DATA).runs
        # The $MFT's $DATA may go on in extension records; they lie in the
        # part that record 0 maps itself.
        self.mft_runs = self.lookup(0, ATTR_DATA).runs

    def geometry_size(self, value):
        # Positive: clusters; negative n: 2^-n bytes.
        return value * self.cluster_size if value > 0 else 1 << -value

    def read_raw(self, offset, length):
        self.file.seek(offset)
        data = self.file.read(length)
        return data + bytes(length - len(data))

    def write_raw(self, offset, data):
        self.file.seek(offset)
        self.file.write(data)

    def extents(self, runs, offset, length):
        """Yields (disk offset or None, length) pieces of a stream range."""
        position = 0
        for lcn, clusters in runs:
            run_bytes = clusters * self.cluster_size
            if offset < position + run_bytes and length > 0:
                inside = offset - position
                piece = min(run_bytes - inside, length)
                yield (None if lcn is None else lcn * self.cluster_size + inside), piece
                offset += piece
                length -= piece
            position += run_bytes
        if length > 0:
            fail("read beyond the runs")

    def read_stream(self, runs, offset, length):
        out = bytearray()
        for disk, piece in self.extents(runs, offset, length):
            out += bytes(piece) if disk is None else self.read_raw(disk, piece)
        return bytes(out)

    def write_stream(self, runs, offset, data):
        for disk, piece in self.extents(runs, offset, len(data)):
            self.write_raw(disk, data[:piece])
            data = data[piece:]

    @staticmethod
    def fixed_up(raw):
        block = bytearray(raw)
        usa, count = u16(block, 4), u16(block, 6)
        usn = block[usa:usa + 2]
        for i in range(1, count):
            end = FIXUP_STRIDE * i - 2
            if block[end:end + 2] != usn:
                fail("fixup mismatch")
            block[end:end + 2] = block[usa + 2 * i:usa + 2 * i + 2]
        return block

    @staticmethod
    def protected(block):
        """The inverse of fixed_up: stride ends go back into the array."""
        raw = bytearray(block)
        usa, count = u16(raw, 4), u16(raw, 6)
        for i in range(1, count):
            end = FIXUP_STRIDE * i - 2
            raw[usa + 2 * i:usa + 2 * i + 2] = raw[end:end + 2]
            raw[end:end + 2] = raw[usa:usa + 2]
        return bytes(raw)

    def record(self, number):
        raw = self.read_stream(self.mft_runs, number * self.record_size, self.record_size)
        if raw[:4] != b"FILE":
            fail("record %d is not a FILE record" % number)
        return self.fixed_up(raw)

    def write_record(self, number, block):
        self.write_stream(self.mft_runs, number * self.record_size, self.protected(block))

    @staticmethod
    def attributes(record):
        offset = u16(record, 0x14)
        while offset + 8 <= len(record) and u32(record, offset) != ATTR_END:
            attribute = Attribute(record, offset)
            yield attribute
            offset += attribute.length

    def find(self, record, type_code, name=""):
        for attribute in self.attributes(record):
            if attribute.type == type_code and attribute.name == name:
                return attribute
        return None

    def lookup(self, number, type_code, name=""):
        """The attribute of record number, its runs joined over every record
        its $ATTRIBUTE_LIST names (in VCN order); None when it has none.
        .pieces holds (record number, attribute) of each part."""
        record = self.record(number)
        listed = self.find(record, ATTR_ATTRIBUTE_LIST)
        if listed is None:
            found = self.find(record, type_code, name)
            if found is not None:
                found.pieces = [(number, found)]
            return found
        pieces = []
        for entry_type, entry_name, vcn, where in attribute_list_entries(self.attribute_bytes(listed)):
            if entry_type != type_code or entry_name != name:
                continue
            holder = record if where == number else self.record(where)
            matches = [a for a in self.attributes(holder) if a.type == type_code and a.name == name and
                       (a.resident or a.lowest_vcn == vcn)]
            if len(matches) != 1:
                fail("record %d: the attribute list names an attribute record %d does not hold" % (number, where))
            pieces.append((where, matches[0]))
        if not pieces:
            return None
        first = pieces[0][1]
        if not first.resident:
            pieces.sort(key=lambda piece: piece[1].lowest_vcn)
            first = pieces[0][1]
            first.runs = [run for _, piece in pieces for run in piece.runs]
        first.pieces = pieces
        return first

    def record_count(self, number):
        """How many FILE records hold the attributes of record number."""
        listed = self.find(self.record(number), ATTR_ATTRIBUTE_LIST)
        if listed is None:
            return 1
        return len({where for *_, where in attribute_list_entries(self.attribute_bytes(listed))})

    def attribute_bytes(self, attribute):
        if attribute.resident:
            return attribute.value
        return self.read_stream(attribute.runs, 0, attribute.data_size)

    def index_blocks(self, directory):
        """Yields (stream offset, fixed-up block) of every INDX block in use."""
        allocation = self.lookup(directory, ATTR_INDEX_ALLOCATION, "$I30")
        if allocation is None:
            return
        block_size = u32(self.lookup(directory, ATTR_INDEX_ROOT, "$I30").value, 8)
        bitmap = self.attribute_bytes(self.lookup(directory, ATTR_BITMAP, "$I30"))
        for index in range(allocation.data_size // block_size):
            if bitmap[index // 8] & (1 << (index % 8)):
                offset = index * block_size
                yield offset, self.fixed_up(self.read_stream(allocation.runs, offset, block_size))

    @staticmethod
    def node_entries(buffer, header):
        """Yields (offset, entry) of the keyed entries of an index node."""
        offset = header + u32(buffer, header)
        end = header + u32(buffer, header + 4)
        while offset + 16 <= end:
            length, flags = u16(buffer, offset + 8), u32(buffer, offset + 12)
            if flags & INDEX_ENTRY_LAST or length == 0:
                break
            yield offset, IndexEntry(buffer, offset)
            offset += length

    def directory_entries(self, directory):
        if directory not in self.listings:
            self.listings[directory] = self.read_directory(directory)
        return self.listings[directory]

    def named_entries(self, directory, name):
        """The entries of a directory's index that carry name (DOS names left out)."""
        if directory not in self.names:
            by_name = self.names[directory] = {}
            for entry in self.directory_entries(directory):
                if entry.namespace != NAMESPACE_DOS:
                    by_name.setdefault(entry.name, []).append(entry)
        return self.names[directory].get(name, [])

    def dos_entries(self, directory, number):
        """The DOS 8.3 aliases a directory's index holds for record number."""
        if directory not in self.aliases:
            by_record = self.aliases[directory] = {}
            for entry in self.directory_entries(directory):
                if entry.namespace == NAMESPACE_DOS:
                    by_record.setdefault(entry.record, []).append(entry.name)
        return self.aliases[directory].get(number, [])

    def read_directory(self, directory):
        root = self.lookup(directory, ATTR_INDEX_ROOT, "$I30").value
        entries = [entry for _, entry in self.node_entries(root, 0x10)]
        for _, block in self.index_blocks(directory):
            entries += [entry for _, entry in self.node_entries(block, 0x18)]
        return entries


def attribute_list_entries(data):
    """(type, name, first VCN, record number) of every $ATTRIBUTE_LIST entry."""
    offset = 0
    while offset + 0x1A <= len(data):
        length = u16(data, offset + 4)
        if length == 0:
            break
        name_length, name_offset = data[offset + 6], data[offset + 7]
        name = data[offset + name_offset:offset + name_offset + 2 * name_length].decode("utf-16-le")
        yield u32(data, offset), name, u64(data, offset + 8), u64(data, offset + 0x10) & RECORD_MASK
        offset += length


class IndexEntry:
    # An index entry: file reference, lengths, flags, then the $FILE_NAME key.
    KEY = 16

    def __init__(self, buffer, offset):
        key = offset + self.KEY
        self.record = u64(buffer, offset) & RECORD_MASK
        self.creation = u64(buffer, key + 0x08)
        self.modification = u64(buffer, key + 0x10)
        self.access = u64(buffer, key + 0x20)
        self.allocated = u64(buffer, key + 0x28)
        self.size = u64(buffer, key + 0x30)
        self.attributes = u32(buffer, key + 0x38)
        self.namespace = buffer[key + 0x41]
        name_length = buffer[key + 0x40]
        self.name = buffer[key + 0x42:key + 0x42 + 2 * name_length].decode("utf-16-le")


def scan(mountpoint):
    """path, inode, kind, size, raw times, sha256 of every object of the mount."""
    def line(full):
        info = os.lstat(full)
        relative = os.path.relpath(full, mountpoint)
        directory = stat.S_ISDIR(info.st_mode)
        digest = "-"
        if not directory and not stat.S_ISLNK(info.st_mode):  # a link's bytes are not its target's
            with open(full, "rb") as handle:
                digest = hashlib.file_digest(handle, "sha256").hexdigest()
        times = os.getxattr(full, "system.ntfs_times", follow_symlinks=False).hex()
        print("\t".join([escape_path("/" if relative == "." else "/" + relative), str(info.st_ino),
                         "d" if directory else "f", "0" if directory else str(info.st_size),
                         times, digest]))

    line(mountpoint)
    for top, directories, files in os.walk(mountpoint):
        for name in sorted(files + directories):
            line(os.path.join(top, name))


def set_attribute(path, bits):
    attributes = struct.unpack("<I", os.getxattr(path, "system.ntfs_attrib"))[0]
    attributes = (attributes & ~FILE_ATTR_COMPRESSED) | (int(bits, 0) & FILE_ATTR_COMPRESSED)
    os.setxattr(path, "system.ntfs_attrib", struct.pack("<I", attributes))


def set_times(mountpoint):
    """Sets creation, modification, access and change time of every object,
    children before their directory, from a hash of its path: 100-ns values
    between 2001 and 2033, so sub-second digits and dates vary."""
    span = 32 * 365 * 24 * 3600 * 10**7
    base = NTFS_EPOCH_OFFSET + 978307200 * 10**7
    for top, directories, files in os.walk(mountpoint, topdown=False):
        for full in [os.path.join(top, name) for name in files + directories] + \
                ([top] if top == mountpoint else []):
            relative = os.path.relpath(full, mountpoint)
            seed = hashlib.sha256(relative.encode()).digest()
            times = [base + int.from_bytes(seed[8 * i:8 * i + 8], "little") % span for i in range(4)]
            os.setxattr(full, "system.ntfs_times", struct.pack("<4Q", *times), follow_symlinks=False)


def image_scan(image):
    """What scan prints, from the volume's own structures: $STANDARD_INFORMATION
    for the times, $DATA (zeros past its initialized size) for the hash."""
    volume = Volume(image)

    def line(path, number):
        record = volume.record(number)
        directory = u16(record, 0x16) & RECORD_IS_DIRECTORY != 0
        info = volume.find(record, ATTR_STANDARD_INFORMATION).value
        creation, modification, change, access = struct.unpack_from("<4Q", info, 0)
        times = struct.pack("<4Q", creation, modification, access, change).hex()
        size, digest = 0, "-"
        if not directory:
            data = volume.lookup(number, ATTR_DATA)
            size = data.data_size
            if data.resident:
                content = data.value
            else:
                valid = volume.read_stream(data.runs, 0, min(data.initialized_size, size))
                content = valid + bytes(size - len(valid))
            if not data.flags & DATA_COMPRESSED_OR_ENCRYPTED:
                digest = hashlib.sha256(content).hexdigest()
        print("\t".join([escape_path(path), str(number), "d" if directory else "f", str(size), times, digest]))
        return directory

    def walk(path, number):
        for entry in volume.directory_entries(number):
            if entry.record >= FIRST_USER_RECORD and entry.namespace != NAMESPACE_DOS:
                child = path.rstrip("/") + "/" + entry.name
                if line(child, entry.record):
                    walk(child, entry.record)

    line("/", ROOT_RECORD)
    walk("/", ROOT_RECORD)


def manifest(image, scan_path):
    volume = Volume(image)
    objects = {}
    with open(scan_path, encoding="utf-8") as handle:
        for line in handle:
            path, inode, kind, size, times, digest = line.rstrip("\n").split("\t")
            path = unescape_path(path)
            objects[path] = (int(inode), kind, int(size), times, digest)
    print("#korrin-manifest 1")
    label = ""
    volume_name = volume.find(volume.record(VOLUME_RECORD), ATTR_VOLUME_NAME)
    if volume_name is not None:
        label = volume_name.value.decode("utf-16-le")
    print("\t".join(["volume", label, str(volume.cluster_size), str(volume.sector_size),
                     str(volume.record_size)]))
    stale = 0
    extra = []
    for path in sorted(objects, key=lambda p: [] if p == "/" else p.split("/")[1:]):
        inode, kind, size, times, digest = objects[path]
        mount_times = struct.unpack("<4Q", bytes.fromhex(times))
        if path == "/":
            key = volume.find(volume.record(ROOT_RECORD), ATTR_FILE_NAME).value
            entry = IndexEntry(bytes(IndexEntry.KEY) + key, 0)
        else:
            parent, name = path.rsplit("/", 1)
            parent_record = objects[parent or "/"][0]
            matches = volume.named_entries(parent_record, name)
            if len(matches) != 1 or matches[0].record != inode:
                fail("%s: %s not found once in the index of its directory" % (image, path))
            entry = matches[0]
            # The index is what a listing shows; note where the mount knew
            # better. The raw times are creation, last write, last access and
            # change time.
            if (mount_times[0], mount_times[1], mount_times[2]) != \
                    (entry.creation, entry.modification, entry.access) or \
                    (kind == "f" and entry.size != size):
                stale += 1
            for alias in volume.dos_entries(parent_record, inode):
                extra.append("\t".join(["short", escape_path(path), alias]))
        # A handle reports the object's own times ($STANDARD_INFORMATION),
        # which ntfs-3g reports too; noted where they are not the index's.
        if mount_times[:3] != (entry.creation, entry.modification, entry.access):
            extra.append("\t".join(["times", escape_path(path)] + [str(t) for t in mount_times[:3]]))
        print("\t".join([kind, str(inode), str(size), str(entry.size), str(entry.allocated),
                         "%x" % entry.attributes, str(entry.creation), str(entry.modification),
                         str(entry.access), digest, escape_path(path)]))
    for line in extra:
        print(line)
    check_listings(volume, objects, image)
    if stale:
        print("%s: %d index entries differ from their files; the manifest keeps the index's values"
              % (os.path.basename(image), stale), file=sys.stderr)


def agree(first, second):
    """Fails unless the two manifests match line by line; a hash of "-" (not
    known to one of them) matches any."""
    with open(first, encoding="utf-8") as handle:
        left = handle.read().splitlines()
    with open(second, encoding="utf-8") as handle:
        right = handle.read().splitlines()
    if len(left) != len(right):
        fail("the manifests %s and %s list different objects" % (first, second))
    for one, other in zip(left, right):
        a, b = one.split("\t"), other.split("\t")
        if len(a) == len(b) == 11 and "-" in (a[9], b[9]):
            a[9] = b[9] = "-"
        if a != b:
            fail("the manifests disagree:\n  %s\n  %s" % (one, other))


def check_listings(volume, objects, image):
    """Every user entry of every directory index must be an object of the mount."""
    for path, (inode, kind, *_rest) in objects.items():
        if kind != "d":
            continue
        for entry in volume.directory_entries(inode):
            if entry.record < FIRST_USER_RECORD or entry.namespace == NAMESPACE_DOS:
                continue
            child = (path.rstrip("/") + "/" + entry.name)
            if child not in objects:
                fail("%s: the index of %s holds %s, unseen through the mount" % (image, path, entry.name))


def find_path(volume, path):
    """(parent record, record) of the object at path."""
    parent = record = ROOT_RECORD
    for name in [n for n in path.split("/") if n]:
        matches = [e for e in volume.directory_entries(record) if e.name == name]
        if not matches:
            fail(path + ": not found")
        parent, record = record, matches[0].record
    return parent, record


def run_count(image, path):
    volume = Volume(image)
    print(len(volume.lookup(find_path(volume, path)[1], ATTR_DATA).runs))


def every_other(image, path):
    volume = Volume(image)
    placed = []
    for entry in volume.directory_entries(find_path(volume, path)[1]):
        if entry.namespace != NAMESPACE_DOS:
            data = volume.lookup(entry.record, ATTR_DATA)
            if not data.resident and data.runs and data.runs[0][0] is not None:
                placed.append((data.runs[0][0], entry.name))
    for _, name in sorted(placed)[::2]:
        print(name)


def fill_slack(image, path):
    """Fills the clusters of a file between its initialized size and the end
    of its allocation with nonzero bytes, as deleted data would leave them:
    a reader must show zeros there, never these."""
    volume = Volume(image, writable=True)
    data = volume.lookup(find_path(volume, path)[1], ATTR_DATA)
    start = data.initialized_size
    if data.resident or start >= data.allocated_size:
        fail(path + ": no clusters past the initialized size")
    junk = bytes((0xA5 ^ i) & 0xFF or 0x5A for i in range(256))
    length = data.allocated_size - start
    volume.write_stream(data.runs, start, (junk * (length // len(junk) + 1))[:length])


def large_records(image):
    # Same bytes, counted in 512-byte sectors: the records and index blocks
    # keep their 4096 bytes and their 512-byte fixup strides.
    volume = Volume(image, writable=True)
    boot = bytearray(volume.read_raw(0, 512))
    factor = u16(boot, 0x0B) // 512
    struct.pack_into("<H", boot, 0x0B, 512)
    boot[0x0D] *= factor
    struct.pack_into("<Q", boot, 0x28, u64(boot, 0x28) * factor)
    volume.write_raw(0, bytes(boot))


def huge(image, path, size):
    """Points the file's $DATA at two runs far beyond the image, the second
    starting above 16 GiB, and grows the volume to cover them. The bytes there
    are served by the test's pattern."""
    volume = Volume(image, writable=True)
    cluster = volume.cluster_size
    clusters = -(-size // cluster)
    first = clusters // 2 + 1
    runs = [(4 * 2**30 // cluster - first // 2, first), (16 * 2**30 // cluster, clusters - first)]
    parent, number = find_path(volume, path)
    record = volume.record(number)
    data = volume.find(record, ATTR_DATA)
    if data.resident or u32(record, data.offset + data.length) != ATTR_END:
        fail(path + ": needs a non-resident $DATA as its last attribute")
    # Keep the unnamed non-resident header (64 bytes) and rewrite its VCN
    # range, sizes and mapping pairs.
    header = bytearray(record[data.offset:data.offset + 64])
    mapping = encode_runs(runs)
    length = (64 + len(mapping) + 7) // 8 * 8
    struct.pack_into("<I", header, 4, length)
    struct.pack_into("<QQH", header, 16, 0, clusters - 1, 64)
    struct.pack_into("<QQQ", header, 40, clusters * cluster, size, size)
    attribute = bytes(header) + mapping + bytes(length - 64 - len(mapping))
    end = data.offset + length
    if end + 8 > volume.record_size:
        fail(path + ": the record has no room for the new runs")
    record[data.offset:end + 8] = attribute + struct.pack("<II", ATTR_END, 0)
    struct.pack_into("<I", record, 0x18, end + 8)
    volume.write_record(number, record)
    patch_index_sizes(volume, parent, number, path.rsplit("/", 1)[1], clusters * cluster, size)
    volume_end = runs[1][0] * cluster + runs[1][1] * cluster + cluster
    boot = bytearray(volume.read_raw(0, 512))
    struct.pack_into("<Q", boot, 0x28, volume_end // volume.sector_size)
    volume.write_raw(0, bytes(boot))
    image_end = os.path.getsize(image)
    print("pattern\t%d\t%d" % (image_end, volume_end - image_end))
    print("runs\t%s\t%s" % (path, " ".join("%d:%d" % run for run in runs)))


def patch_index_key(volume, directory, number, name, key_offset, fmt, *values):
    """Rewrites a field of the $FILE_NAME key in the index entry of name,
    wherever it lies."""
    record = volume.record(directory)
    root = volume.find(record, ATTR_INDEX_ROOT, "$I30")
    value = root.offset + u16(record, root.offset + 20)
    for entry_offset, entry in volume.node_entries(record, value + 0x10):
        if entry.record == number and entry.name == name:
            struct.pack_into(fmt, record, entry_offset + IndexEntry.KEY + key_offset, *values)
            volume.write_record(directory, record)
            return
    for offset, block in volume.index_blocks(directory):
        for entry_offset, entry in volume.node_entries(block, 0x18):
            if entry.record == number and entry.name == name:
                struct.pack_into(fmt, block, entry_offset + IndexEntry.KEY + key_offset, *values)
                allocation = volume.lookup(directory, ATTR_INDEX_ALLOCATION, "$I30")
                volume.write_stream(allocation.runs, offset, volume.protected(block))
                return
    fail("no index entry for record %d" % number)


def patch_index_sizes(volume, directory, number, name, allocated, size):
    """Rewrites the sizes in the index entry of name, wherever it lies."""
    patch_index_key(volume, directory, number, name, 0x28, "<QQ", allocated, size)


# How much older stale-times makes an index entry's times: creation a little
# (a file copied over), last write a day, last access most (Windows updates
# it in the index last, if at all).
STALE_CREATION = 10**7
STALE_MODIFICATION = 24 * 3600 * 10**7
STALE_ACCESS = 40 * 24 * 3600 * 10**7 + 1234567


def stale_times(image, path):
    """The times in PATH's index entry made older than its own
    $STANDARD_INFORMATION, which stays as it is."""
    volume = Volume(image, writable=True)
    parent, number = find_path(volume, path)
    info = volume.find(volume.record(number), ATTR_STANDARD_INFORMATION).value
    creation, modification, _change, access = struct.unpack_from("<4Q", info, 0)
    name = path.rsplit("/", 1)[1]
    patch_index_key(volume, parent, number, name, 0x08, "<QQ", creation - STALE_CREATION,
                    modification - STALE_MODIFICATION)
    patch_index_key(volume, parent, number, name, 0x20, "<Q", access - STALE_ACCESS)


def dos_name(path, name):
    os.setxattr(path, "system.ntfs_dos_name", name.encode("ascii"), follow_symlinks=False)
    if os.getxattr(path, "system.ntfs_dos_name", follow_symlinks=False).decode("ascii") != name:
        fail("%s: the DOS name did not take" % path)


def stale_entry(image, path, size):
    volume = Volume(image, writable=True)
    parent, number = find_path(volume, path)
    cluster = volume.cluster_size
    patch_index_sizes(volume, parent, number, path.rsplit("/", 1)[1],
                      -(-size // cluster) * cluster, size)


def piece_bytes(path, offset, length, kind="random"):
    """The bytes write() puts at offset of the file named path, seeded by
    both: random, or text lines that compress well."""
    if kind == "random":
        return random.Random("%s@%d" % (os.path.basename(path), offset)).randbytes(length)
    out, line = bytearray(), offset // TEXT_LINE_BYTES
    while len(out) < length:
        out += b"".join(b"%010d: a line of text that compresses well, %5d\n" % (line + i, (line + i) % 9973)
                        for i in range(4096))
        line += 4096
    return bytes(out[:length])


def parse_pieces(text):
    """[(offset, length, kind)] of OFFSET:LENGTH[:text] items."""
    pieces = []
    for item in text.replace(",", " ").split():
        fields = item.split(":")
        pieces.append((int(fields[0]), int(fields[1]), fields[2] if len(fields) > 2 else "random"))
    return sorted(pieces)


def write_file(path, size, pieces):
    """Writes pieces (OFFSET:LENGTH[:text], comma-separated, or "-" for one a
    line on standard input) of seeded bytes into the file at path, leaving
    what lies between as it is (holes in a new file), and makes it size bytes
    long. Prints the SHA-256 of what the file then holds, with zeros between
    the pieces: the bytes written, not what the volume gives back."""
    size = int(size)
    pieces = parse_pieces(sys.stdin.read() if pieces == "-" else pieces)
    digest, at = hashlib.sha256(), 0
    with open(path, "r+b" if os.path.exists(path) else "wb") as handle:
        for offset, length, kind in pieces:
            if offset < at or offset + length > size:
                fail("%s: pieces overlap or reach beyond %d bytes" % (path, size))
            hash_zeros(digest, offset - at)
            for start in range(offset, offset + length, WRITE_CHUNK):
                data = piece_bytes(path, start, min(WRITE_CHUNK, offset + length - start), kind)
                handle.seek(start)
                handle.write(data)
                digest.update(data)
            at = offset + length
        handle.truncate(size)
    hash_zeros(digest, size - at)
    print(digest.hexdigest())


def hash_zeros(digest, length):
    chunk = bytes(min(length, 1 << 20))
    while length > 0:
        digest.update(chunk[:length])
        length -= len(chunk)


def fill(directory, size, count):
    """count files of size zero bytes named 0, 1, ... in directory (written,
    not holes); with a count of 0, until the volume is full (the file that
    did not fit is removed)."""
    size, count = int(size), int(count)
    os.makedirs(directory, exist_ok=True)
    number = 0
    while count == 0 or number < count:
        path = os.path.join(directory, str(number))
        try:
            with open(path, "wb") as handle:
                handle.write(bytes(size))
        except OSError:
            if os.path.exists(path):
                os.remove(path)
            if count:
                raise
            break
        number += 1


def bitmap_of(volume):
    bitmap = volume.lookup(BITMAP_RECORD, ATTR_DATA)
    return bitmap, bytearray(volume.attribute_bytes(bitmap))


def reserve(image, every, listing):
    """Marks every EVERY-th free cluster in use in $Bitmap, so that what is
    allocated next lies in runs between them; the clusters go to listing."""
    volume = Volume(image, writable=True)
    every = int(every)
    bitmap, bits = bitmap_of(volume)
    clusters = u64(volume.read_raw(0, 512), 0x28) * volume.sector_size // volume.cluster_size
    marked = [c for c in range(every, clusters, every) if not bits[c // 8] & (1 << (c % 8))]
    for c in marked:
        bits[c // 8] |= 1 << (c % 8)
    volume.write_stream(bitmap.runs, 0, bytes(bits))
    with open(listing, "w") as handle:
        handle.write("\n".join(map(str, marked)) + "\n")


def confine(image, count, listing):
    """Marks in use every free cluster but the first count free clusters
    after the MFT zone (an eighth of the volume from the $MFT on): a volume
    full but for one region, which then takes whatever is allocated, the
    MFT's growth too. The clusters marked go to listing, for release."""
    volume = Volume(image, writable=True)
    bitmap, bits = bitmap_of(volume)
    boot = volume.read_raw(0, 512)
    clusters = u64(boot, 0x28) * volume.sector_size // volume.cluster_size
    zone_end = u64(boot, 0x30) + clusters // 8
    region, marked = int(count), []
    for c in range(clusters):
        if bits[c // 8] & (1 << (c % 8)):
            continue
        if c >= zone_end and region > 0:
            region -= 1
            continue
        bits[c // 8] |= 1 << (c % 8)
        marked.append(c)
    volume.write_stream(bitmap.runs, 0, bytes(bits))
    with open(listing, "w") as handle:
        handle.write("\n".join(map(str, marked)) + "\n")


def release(image, listing):
    """Frees the clusters reserve marked, which nothing owns."""
    volume = Volume(image, writable=True)
    bitmap, bits = bitmap_of(volume)
    with open(listing) as handle:
        for c in map(int, handle.read().split()):
            bits[c // 8] &= ~(1 << (c % 8)) & 0xFF
    volume.write_stream(bitmap.runs, 0, bytes(bits))


def raise_initialized(image, path):
    """Makes a file's initialized size its data size: the clusters ntfsfallocate
    allocated are then read as they lie, not as zeros past the valid data."""
    volume = Volume(image, writable=True)
    data = volume.lookup(find_path(volume, path)[1], ATTR_DATA)
    where, first = data.pieces[0]
    record = volume.record(where)
    struct.pack_into("<Q", record, first.offset + 56, first.data_size)
    volume.write_record(where, record)


def marker_pieces(image, path, step):
    """OFFSET:LENGTH lines of 16-byte markers for write: one every STEP bytes
    of the file and one at each end of each of its runs."""
    volume = Volume(image)
    data = volume.lookup(find_path(volume, path)[1], ATTR_DATA)
    size, marker, step = data.data_size, 16, int(step)
    offsets, position = set(range(0, size - marker, step)), 0
    for _, clusters in data.runs:
        offsets |= {position, position + clusters * volume.cluster_size - marker}
        position += clusters * volume.cluster_size
    at = 0
    for offset in sorted(o for o in offsets if 0 <= o <= size - marker):
        if offset >= at:
            print("%d:%d" % (offset, marker))
            at = offset + marker


def layout(image, path):
    """How a file's $DATA, a directory's $I30 index or the $MFT ("/$MFT") lies:
    its runs and the records they take."""
    volume = Volume(image)
    number = 0 if path == "/$MFT" else find_path(volume, path)[1]
    directory = u16(volume.record(number), 0x16) & RECORD_IS_DIRECTORY
    kind, name = (ATTR_INDEX_ALLOCATION, "$I30") if directory else (ATTR_DATA, "")
    found = volume.lookup(number, kind, name)
    runs = [] if found is None or found.resident else found.runs
    print("%s: %d runs (%d holes) in %d attribute records of %d FILE records" % (
        path, len(runs), sum(1 for lcn, _ in runs if lcn is None), len(found.pieces) if found else 0,
        volume.record_count(number)))


def check_written(scan_path, written_path):
    """Fails unless every file of written (PATH TAB SHA256 lines) reads back
    through the mount, in scan, as the bytes written."""
    with open(scan_path, encoding="utf-8") as handle:
        seen = {fields[0]: fields[5] for fields in (line.rstrip("\n").split("\t") for line in handle)}
    with open(written_path, encoding="utf-8") as handle:
        for line in handle:
            path, digest = line.rstrip("\n").split("\t")
            if seen.get(path) != digest:
                fail("%s reads back through the mount as other bytes than were written" % path)


def main(argv):
    commands = {"scan": (scan, 1), "image-scan": (image_scan, 1), "settimes": (set_times, 1), "set-attribute": (set_attribute, 2), "manifest": (manifest, 2),
                "runs": (run_count, 2), "every-other": (every_other, 2), "agree": (agree, 2),
                "fill-slack": (fill_slack, 2),
                "large-records": (large_records, 1), "stale-entry": (stale_entry, 3),
                "huge": (huge, 3), "write": (write_file, 3), "fill": (fill, 3),
                "reserve": (reserve, 3), "confine": (confine, 3), "release": (release, 2),
                "raise-initialized": (raise_initialized, 2), "marker-pieces": (marker_pieces, 3),
                "layout": (layout, 2), "check-written": (check_written, 2),
                "dos-name": (dos_name, 2), "stale-times": (stale_times, 2)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        sys.exit(__doc__)
    function, _ = commands[argv[1]]
    arguments = argv[2:]
    if argv[1] in ("huge", "stale-entry"):
        arguments[2] = int(arguments[2])
    function(*arguments)


if __name__ == "__main__":
    main(sys.argv)
