#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Makes Compact OS files on an ntfs-3g mount (streams_interface=windows) for
make-test-images.sh, with the WIM library's compressors as a test tool.

  write FILE ALGORITHM SIZE KIND [DAMAGE [UNNAMED]]
      FILE gets SIZE bytes of KIND (text, random, zeros) compressed in chunks
      of the ALGORITHM (0 XPRESS 4 KiB, 1 LZX 32 KiB, 2 XPRESS 8 KiB,
      3 XPRESS 16 KiB) into FILE:WofCompressedData, its unnamed data a hole of
      SIZE bytes. DAMAGE: table (an offset past the stream), chunk (a chunk's
      bytes overwritten), none. UNNAMED: hole (the default, as Windows leaves
      most files), or resident or allocated: SIZE zero bytes written, kept in
      the record (a tiny file) or in clusters. Prints the SHA-256 of the plain
      bytes.
  seal FILE ALGORITHM
      sets FILE's reparse point (after which ntfs-3g cannot read it).

A chunk the compressor cannot make smaller is stored plainly.
"""

import ctypes
import hashlib
import os
import random
import struct
import sys

WOF_TAG = 0x80000017
CHUNK_SHIFT = {0: 12, 1: 15, 2: 13, 3: 14}
WIM_XPRESS, WIM_LZX = 1, 2
WIM_LEVEL = 50
WIDE_TABLE = 1 << 32
HOLE_FIRST = 1 << 16
WORDS = b"the quick brown fox jumps over lazy dogs while boot loaders read compact files".split()


def plain_bytes(size, kind, seed):
    generator = random.Random(seed)
    if kind == "zeros":
        return bytes(size)
    if kind == "random":
        return generator.randbytes(size)
    out = bytearray()
    while len(out) < size:
        out += b" ".join(generator.choice(WORDS) for _ in range(12)) + b"\n"
    return bytes(out[:size])


class Compressor:
    def __init__(self, algorithm):
        self.lib = ctypes.CDLL("libwim.so.15")
        self.lib.wimlib_compress.restype = ctypes.c_size_t
        self.lib.wimlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                             ctypes.c_void_p]
        self.handle = ctypes.c_void_p()
        kind = WIM_LZX if algorithm == 1 else WIM_XPRESS
        if self.lib.wimlib_create_compressor(kind, ctypes.c_size_t(1 << CHUNK_SHIFT[algorithm]),
                                             ctypes.c_uint(WIM_LEVEL), ctypes.byref(self.handle)) != 0:
            raise SystemExit("compact-os: the WIM library cannot make the compressor")

    def compress(self, chunk):
        room = len(chunk) - 1
        if room <= 0:
            return chunk
        out = ctypes.create_string_buffer(room)
        size = self.lib.wimlib_compress(chunk, len(chunk), out, room, self.handle)
        return out.raw[:size] if size else chunk


def wof_stream(plain, algorithm, damage):
    chunk_size = 1 << CHUNK_SHIFT[algorithm]
    compressor = Compressor(algorithm)
    chunks = [compressor.compress(plain[i:i + chunk_size]) for i in range(0, len(plain), chunk_size)]
    entry = "<Q" if len(plain) >= WIDE_TABLE else "<I"
    offsets, at = [], 0
    for chunk in chunks[:-1]:
        at += len(chunk)
        offsets.append(at)
    if damage == "table" and offsets:
        offsets[len(offsets) // 2] = 0x7FFFFFFF
    body = bytearray(b"".join(chunks))
    if damage == "chunk" and len(chunks) > 1:
        start = sum(len(c) for c in chunks[:1])
        body[start:start + len(chunks[1])] = bytes(len(chunks[1]))
    return b"".join(struct.pack(entry, o) for o in offsets) + bytes(body)


def write(path, algorithm, size, kind, damage="none", unnamed="hole"):
    plain = plain_bytes(size, kind, path.rsplit("/", 1)[-1])
    open(path, "wb").close()
    with open(path + ":WofCompressedData", "wb") as handle:
        handle.write(wof_stream(plain, algorithm, damage))
    if unnamed == "hole":
        # Grown past a compression unit and cut back, the data stay a hole in
        # clusters even when they are small enough to lie in the record.
        os.truncate(path, size + HOLE_FIRST)
        os.truncate(path, size)
    else:
        with open(path, "wb") as handle:
            handle.write(bytes(size))
    print(hashlib.sha256(plain).hexdigest())


def seal(path, algorithm):
    data = struct.pack("<IIIII", 1, 2, 1, algorithm, 0)
    os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", WOF_TAG, len(data), 0) + data)


def main(argv):
    if len(argv) >= 6 and argv[1] == "write":
        write(argv[2], int(argv[3]), int(argv[4]), argv[5], *argv[6:8])
    elif len(argv) == 4 and argv[1] == "seal":
        seal(argv[2], int(argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
