# SPDX-License-Identifier: BSD-2-Clause-Patent
"""An NTFS volume holding a file larger than 4 GiB, made without writing
gigabytes: the image is sparse on the host, and the file's clusters are
allocated by ntfsfallocate (so the file is neither sparse nor compressed) but
only a few megabytes of them are ever written.

/huge.bin, SIZE bytes:
  [0, PREFIX)              known bytes, written through the ntfs-3g mount
  [PREFIX, DATA_START)     zeros: never-written clusters of the sparse image
  [DATA_START, VALID_END)  known bytes around 4 GiB and past it
  [VALID_END, SIZE)        past the initialized size: reads as zeros, although
                           the clusters just past VALID_END and at the end of
                           the file hold leftover bytes on disk
ntfsfallocate leaves the initialized size where the written data end; it is
raised to VALID_END in the MFT record so that real data lie beyond 4 GiB, in
clusters past the first 4 GiB of the volume.

Needs ntfs-3g, ntfsfallocate, ntfsinfo, mkntfs, root and /dev/fuse.
"""

import hashlib
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import tempfile

GIB = 1 << 30
MIB = 1 << 20
KIB = 1 << 10
LABEL = "Beyond 4G"
# ntfsfallocate keeps out of the MFT zone (an eighth of the volume), so the
# volume is well above the file's size.
VOLUME_BYTES = 6400 * MIB
SIZE = 5 * GIB + 12345
PREFIX = 64 * KIB
DATA_START = 4 * GIB - 512 * KIB
VALID_END = 4 * GIB + MIB + 5
LEFTOVER = 64 * KIB
PATH = "/huge.bin"
SMALL_PATH = "/small.txt"
SMALL_TEXT = b"A small neighbour of a file beyond 4 GiB.\n"
DATA_INITIALIZED_SIZE = 56  # offset in a non-resident attribute header
NOT_SPARSE_OR_COMPRESSED = "0x0000"
BLOCK = 32


def content(offset, length):
    """The known bytes of the file at [offset, offset + length): a stream of
    SHA-256 blocks of the block number, so any range is quick to compute."""
    first, last = offset // BLOCK, (offset + length + BLOCK - 1) // BLOCK
    stream = b"".join(hashlib.sha256(b"korrin-big-%d" % n).digest() for n in range(first, last))
    start = offset - first * BLOCK
    return stream[start:start + length]


def expected(offset, length):
    """What a reader must return for length bytes at offset."""
    length = max(0, min(length, SIZE - offset))
    out = bytearray(length)
    for start, end in ((0, PREFIX), (DATA_START, VALID_END)):
        low, high = max(start, offset), min(end, offset + length)
        if low < high:
            out[low - offset:high - offset] = content(low, high - low)
    return bytes(out)


def files():
    """{path: (size, sha256 or None when the file is too large to hash in firmware)}."""
    return {PATH: (SIZE, None), SMALL_PATH: (len(SMALL_TEXT), hashlib.sha256(SMALL_TEXT).hexdigest())}


def ntfs_image_module():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ntfs-image.py")
    found = importlib.util.spec_from_file_location("ntfs_image", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run(command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


class Mount:
    def __init__(self, image, read_only=False):
        self.image, self.read_only = image, read_only

    def __enter__(self):
        self.point = tempfile.mkdtemp(prefix="korrin-big-")
        run(["ntfs-3g", "-o", "ro" if self.read_only else "noatime", self.image, self.point])
        return self.point

    def __exit__(self, *_):
        run(["umount", self.point])
        os.rmdir(self.point)


def available():
    """None when the volume can be made here, else what is missing."""
    for tool in ("mkntfs", "ntfs-3g", "ntfsfallocate", "ntfsinfo"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return tool + " (package ntfs-3g)"
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        return "root and /dev/fuse for the ntfs-3g mount"
    return None


def raise_initialized_size(image, size):
    ntfs_image = ntfs_image_module()
    volume = ntfs_image.Volume(image, writable=True)
    number = ntfs_image.find_path(volume, PATH)[1]
    record = volume.record(number)
    data = volume.find(record, ntfs_image.ATTR_DATA)
    struct.pack_into("<Q", record, data.offset + DATA_INITIALIZED_SIZE, size)
    volume.write_record(number, record)
    volume.file.close()


def write_leftovers(image):
    """Old bytes in the clusters past the initialized size, which a reader
    that ignores it would show."""
    ntfs_image = ntfs_image_module()
    volume = ntfs_image.Volume(image, writable=True)
    data = volume.find(volume.record(ntfs_image.find_path(volume, PATH)[1]), ntfs_image.ATTR_DATA)
    junk = bytes((0xA5 ^ i) & 0xFF or 0x5A for i in range(256)) * (LEFTOVER // 256)
    volume.write_stream(data.runs, VALID_END, junk)
    volume.write_stream(data.runs, data.allocated_size - LEFTOVER, junk)
    volume.file.close()


def check_attribute(image):
    """ntfsinfo must see a plain (not sparse, not compressed) $DATA with our sizes."""
    text = run(["ntfsinfo", "-F", PATH, image])
    data = text[text.index("Dumping attribute $DATA"):]
    flags = re.search(r"Attribute flags:\s+(\S+)", data).group(1)
    sizes = {name: int(value) for name, value in re.findall(r"(Data|Initialized) size:\s+(\d+)", data, re.I)}
    if flags != NOT_SPARSE_OR_COMPRESSED or sizes.get("Data") != SIZE or sizes.get("Initialized") != VALID_END:
        raise SystemExit(f"big_volume: ntfsinfo shows {PATH} with flags {flags} and sizes {sizes}")


def check_through_mount(image, offsets):
    """ntfs-3g must read the file as expected() says at every offset."""
    with Mount(image, read_only=True) as point, open(point + PATH, "rb") as handle:
        if os.fstat(handle.fileno()).st_size != SIZE:
            raise SystemExit(f"big_volume: the mount shows {PATH} with the wrong size")
        for offset, length in offsets:
            handle.seek(offset)
            if handle.read(length) != expected(offset, length):
                raise SystemExit(f"big_volume: ntfs-3g reads other bytes at {offset} than intended")


def make(image, check_offsets=()):
    """Makes the volume in image (a sparse file of VOLUME_BYTES)."""
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as handle:
        handle.truncate(VOLUME_BYTES)
    run(["mkntfs", "-F", "-Q", "-q", "-L", LABEL, image])
    with Mount(image) as point:
        with open(point + PATH, "wb") as handle:
            handle.write(content(0, PREFIX))
        with open(point + SMALL_PATH, "wb") as handle:
            handle.write(SMALL_TEXT)
    run(["ntfsfallocate", "-l", str(SIZE), image, PATH])
    raise_initialized_size(image, VALID_END)
    with Mount(image) as point, open(point + PATH, "r+b") as handle:
        handle.seek(DATA_START)
        handle.write(content(DATA_START, VALID_END - DATA_START))
    write_leftovers(image)
    check_attribute(image)
    check_through_mount(image, [(0, PREFIX), (DATA_START, VALID_END - DATA_START + LEFTOVER),
                                (SIZE - LEFTOVER, LEFTOVER), *check_offsets])
