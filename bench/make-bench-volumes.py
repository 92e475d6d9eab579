#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make-bench-volumes.py OUTDIR [VOLUME...]

Makes the volumes `make bench` reads, as sparse files in OUTDIR, each NAME.img
beside NAME.json (what it holds: paths, sizes, SHA-256 of the bytes, and for
files read raw the byte ranges of their clusters). A volume is remade only
when this script has changed since it was made (NAME.stamp holds the
script's hash). NTFS volumes are formatted with mkntfs and filled through the
ntfs-3g mount (root and /dev/fuse); the FAT32 volume of the firmware case is
formatted with mkfs.fat and its files and directory are written straight into
the image in one pass.

  files    1 GiB contiguous, 1 GiB in about 10,000 runs, 256 MiB, and a
           300 MB compressible file in a compressed directory
  dirs     directories of 10, 10,000 and 100,000 empty files
  empty    nothing but the root
  compact  a 256 MiB file stored in each Compact OS algorithm (with the byte
           ranges of each compressed stream), and plainly
  clusters-4k, clusters-2m
           the same 256 MiB file on volumes of 4 KiB and of 2 MiB clusters
  tree     3,000 files of 1 KiB to 100 KiB (about 150 MB) in 30 directories of 3 levels
  fw-ntfs  the firmware case's NTFS disk: 256 MiB file, 10,000-entry directory
  fw-fat   the same on FAT32
"""

import concurrent.futures
import ctypes
import ctypes.util
import hashlib
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MIB = 1 << 20
GIB = 1 << 30
CLUSTER = 4096
WRITE_PIECE = 4 * MIB
SCRIPT = os.path.abspath(__file__)
HELPER = os.path.join(os.path.dirname(SCRIPT), "..", "scripts", "ntfs-image.py")
# FILE records: the flags at byte 22 (bit 0: in use); the first record of
# ordinary files; $FILE_NAME's name length in units at byte 64, the name
# from byte 66.
RECORD_FLAGS = 22
RECORD_IN_USE = 1
FIRST_USER_RECORD = 16
MFT_RECORD = 0
ATTR_FILE_NAME = 0x30
FILE_NAME_UNITS = 64
FILE_NAME_TEXT = 66

# Fill files of 26 clusters: about 10,000 holes hold 1 GiB once every other
# one is deleted.
FILL_BYTES = 26 * CLUSTER
# More records than the fill files and the fragmented file will need.
MFT_RECORDS_AHEAD = 40_000
FRAGMENTED_BYTES = GIB
FILE_ATTRIBUTE_COMPRESSED = 0x800
WIDE_COUNTS = {"wide10": 10, "wide10k": 10_000, "wide100k": 100_000}
FIRMWARE_FILE_BYTES = 256 * MIB
FIRMWARE_ENTRIES = 10_000

# Compact OS: the reparse tag, WOF_EXTERNAL_INFO (version 1, the file
# provider) and FILE_PROVIDER_EXTERNAL_INFO_V1 (version 1, the algorithm,
# flags); the algorithms with their chunk sizes and the compressor library's
# compression type for each (1 XPRESS, 2 LZX).
WOF_REPARSE_TAG = 0x80000017
WOF_VERSION = 1
WOF_PROVIDER_FILE = 2
FILE_PROVIDER_VERSION = 1
WOF_ALGORITHMS = [("xpress4k", 0, 4096, 1), ("lzx", 1, 32768, 2), ("xpress8k", 2, 8192, 1),
                  ("xpress16k", 3, 16384, 1)]
COMPACT_BYTES = 256 * MIB
WOF_STREAM = "WofCompressedData"
# The extract case's tree: TREE_DIRECTORIES directories of TREE_FILES_EACH
# files, sizes spread evenly from TREE_SMALLEST to TREE_LARGEST.
TREE_DIRECTORIES = 30
TREE_FILES_EACH = 100
TREE_SMALLEST = 1024
TREE_LARGEST = 100 * 1024


def note(text):
    print("make-bench-volumes: " + text, file=sys.stderr, flush=True)


def script_hash():
    digest = hashlib.sha256()
    for path in (SCRIPT, HELPER, os.path.join(os.path.dirname(SCRIPT), "fat32.py")):
        with open(path, "rb") as handle:
            digest.update(handle.read())
    return digest.hexdigest()


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def random_stream(size, seed):
    """size bytes of a fast deterministic pseudo-random stream, in pieces."""
    block = hashlib.shake_256(seed.encode()).digest(WRITE_PIECE)
    done, counter = 0, 0
    while done < size:
        piece = min(WRITE_PIECE, size - done)
        # A counter in every 4 KiB keeps the pieces distinct, so no block repeats.
        stamp = counter.to_bytes(8, "little")
        data = bytearray(block[:piece])
        for at in range(0, piece, CLUSTER):
            data[at:at + 8] = stamp
            counter += 1
        yield bytes(data)
        done += piece


def text_stream(size):
    """size bytes of compressible text (numbered lines of a few kinds)."""
    words = ["alpha", "boot", "cluster", "driver", "entry", "firmware", "guid", "handle", "index", "journal"]
    done, line = 0, 0
    while done < size:
        lines = []
        for _ in range(20000):
            lines.append("%09d %s %s record=%d flags=0x%04x\n" % (
                line, words[line % 10], words[(line * 7) % 10], line % 997, (line * 31) & 0xFFFF))
            line += 1
        piece = "".join(lines).encode()[:size - done]
        yield piece
        done += len(piece)


def write_file(path, chunks):
    digest, size = hashlib.sha256(), 0
    with open(path, "wb") as handle:
        for chunk in chunks:
            handle.write(chunk)
            digest.update(chunk)
            size += len(chunk)
    return {"size": size, "sha256": digest.hexdigest()}


class Mount:
    def __init__(self, image, work, options="noatime,big_writes"):
        self.image, self.options = image, options
        self.path = tempfile.mkdtemp(prefix="mnt-", dir=work)

    def __enter__(self):
        run("ntfs-3g", "-o", self.options, self.image, self.path)
        return self.path

    def __exit__(self, *exc):
        run("umount", self.path)
        os.rmdir(self.path)


def mkntfs(image, size, label, cluster=CLUSTER):
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as handle:
        handle.truncate(size)
    run("mkntfs", "-F", "-Q", "-q", "-T", "-s", "512", "-c", str(cluster), "-L", label, image)


def runlist(image, path):
    """[(lcn, clusters)] of path's $DATA (path: a path, or an MFT record
    number) in VCN order, as ntfsinfo lists them (every attribute record of
    it, behind an attribute list too)."""
    which = ["-i", str(path)] if isinstance(path, int) else ["-F", path]
    out = subprocess.run(["ntfsinfo", "-v"] + which + [image], capture_output=True, text=True).stdout
    runs, in_data = [], False
    for line in out.splitlines():
        if line.startswith("Dumping attribute"):
            in_data = "$DATA" in line
        fields = line.split()
        if in_data and len(fields) == 3 and all(f.startswith("0x") for f in fields):
            runs.append((int(fields[0], 16), int(fields[1], 16), int(fields[2], 16)))
    return [(lcn, clusters) for _, lcn, clusters in sorted(runs)]


def stream_runlist(image, path, stream):
    """[(lcn, clusters)] of path's $DATA stream named stream, in VCN order."""
    out = subprocess.run(["ntfsinfo", "-v", "-F", path, image], capture_output=True, text=True).stdout
    runs, in_data, named = [], False, False
    for line in out.splitlines():
        if line.startswith("Dumping attribute"):
            in_data, named = "$DATA" in line, False
        if line.strip().startswith("Attribute name:"):
            named = line.split(":", 1)[1].strip() == "'%s'" % stream
        fields = line.split()
        if in_data and named and len(fields) == 3 and all(f.startswith("0x") for f in fields):
            runs.append((int(fields[0], 16), int(fields[1], 16), int(fields[2], 16)))
    return [(lcn, clusters) for _, lcn, clusters in sorted(runs)]


def byte_ranges(image, path, size, stream=None):
    """[(offset, length)] of the clusters holding path's data, in file order."""
    ranges, left = [], size
    for lcn, clusters in (stream_runlist(image, path, stream) if stream else runlist(image, path)):
        length = min(left, clusters * CLUSTER)
        ranges.append((lcn * CLUSTER, length))
        left -= length
    return ranges


def fill_places(image):
    """[(first LCN, name)] of the fill files (names of digits only), from a
    scan of the MFT's records: the order in which they lie on the volume."""
    location = importlib.util.spec_from_file_location("ntfs_image", HELPER)
    helper = importlib.util.module_from_spec(location)
    location.loader.exec_module(helper)
    volume = helper.Volume(image)
    # Record 0 may keep only the first part of the $MFT's runs (the rest
    # behind its attribute list): take them all from ntfsinfo.
    volume.mft_runs = runlist(image, MFT_RECORD)
    records = sum(clusters for _, clusters in volume.mft_runs) * CLUSTER // volume.record_size
    places = []
    for number in range(FIRST_USER_RECORD, records):
        raw = volume.read_stream(volume.mft_runs, number * volume.record_size, volume.record_size)
        if raw[:4] != b"FILE" or not struct.unpack_from("<H", raw, RECORD_FLAGS)[0] & RECORD_IN_USE:
            continue
        record = volume.fixed_up(raw)
        name = volume.find(record, ATTR_FILE_NAME)
        data = volume.find(record, helper.ATTR_DATA)
        if name is None or data is None or data.resident or not data.runs:
            continue
        text = name.value[FILE_NAME_TEXT:FILE_NAME_TEXT + 2 * name.value[FILE_NAME_UNITS]]
        text = text.decode("utf-16-le")
        if text.isdigit():
            places.append((data.runs[0][0], text))
    return places


def make_files(image, work):
    # Room for the fill files to leave more holes than the fragmented file
    # needs: it takes about 10,000 of them, whichever they are.
    mkntfs(image, 4096 * MIB, "BenchFiles")
    files = {}
    with Mount(image, work) as m:
        # Grow the MFT while the volume is empty, so that the fill files
        # and the fragmented file's extension records find free records
        # and the MFT itself stays in few runs.
        grow = os.path.join(m, "grow")
        os.mkdir(grow)
        for number in range(MFT_RECORDS_AHEAD):
            os.close(os.open(os.path.join(grow, "%06d" % number), os.O_CREAT | os.O_WRONLY, 0o644))
        shutil.rmtree(grow)
        os.mkdir(os.path.join(m, "packed"))
        attribute = struct.pack("<I", FILE_ATTRIBUTE_COMPRESSED)
        os.setxattr(os.path.join(m, "packed"), "system.ntfs_attrib", attribute)
        files["/packed/compressible.txt"] = write_file(os.path.join(m, "packed", "compressible.txt"),
                                                       text_stream(300_000_000))
        files["/contiguous.bin"] = write_file(os.path.join(m, "contiguous.bin"), random_stream(GIB, "contiguous"))
        files["/pieces.bin"] = write_file(os.path.join(m, "pieces.bin"), random_stream(256 * MIB, "pieces"))
        # Fill the rest of the volume with small files, then delete every
        # other one in the order of their clusters: the holes take the file.
        fill = os.path.join(m, "fill")
        os.mkdir(fill)
        piece = hashlib.shake_256(b"fill").digest(FILL_BYTES)
        count = 0
        while True:
            try:
                with open(os.path.join(fill, "%06d" % count), "wb") as handle:
                    handle.write(piece)
            except OSError:
                os.remove(os.path.join(fill, "%06d" % count))
                break
            count += 1
    places = sorted(fill_places(image))  # before the mount: ntfsinfo refuses a mounted volume
    if len(places) != count:
        raise RuntimeError("the MFT scan found %d fill files of %d" % (len(places), count))
    with Mount(image, work) as m:
        for _, name in places[::2]:
            os.remove(os.path.join(m, "fill", name))
        files["/fragmented.bin"] = write_file(os.path.join(m, "fragmented.bin"),
                                              random_stream(FRAGMENTED_BYTES, "fragmented"))
        shutil.rmtree(os.path.join(m, "fill"))
    files["/contiguous.bin"]["ranges"] = byte_ranges(image, "/contiguous.bin", files["/contiguous.bin"]["size"])
    for path in files:
        files[path]["runs"] = len(runlist(image, path))
    return {"files": files}


def make_dirs(image, work):
    mkntfs(image, 1024 * MIB, "BenchDirs")
    with Mount(image, work) as m:
        for name, count in WIDE_COUNTS.items():
            os.mkdir(os.path.join(m, name))
            for i in range(count):
                os.close(os.open(os.path.join(m, name, "file-%06d.bin" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    return {"directories": WIDE_COUNTS, "name": "file-%06d.bin"}


def make_empty(image, work):
    mkntfs(image, 64 * MIB, "BenchEmpty")
    return {}


def make_tree(image, work):
    mkntfs(image, 512 * MIB, "BenchTree")
    total, count = 0, 0
    with Mount(image, work) as m:
        for d in range(TREE_DIRECTORIES):
            directory = os.path.join(m, "level-%d" % (d % 3), "group-%02d" % d)
            os.makedirs(directory)
            for f in range(TREE_FILES_EACH):
                size = TREE_SMALLEST + (count * 7919) % (TREE_LARGEST - TREE_SMALLEST)
                total += write_file(os.path.join(directory, "file-%03d.bin" % f),
                                    random_stream(size, "tree-%d" % count))["size"]
                count += 1
    return {"files": count, "bytes": total, "directories": TREE_DIRECTORIES + 3}


def wof_stream(plain, chunk_size, compression_type):
    """The WofCompressedData stream of plain: the chunk offset table, then the
    chunks, each compressed by the compressor library or stored plainly
    when that is no smaller."""
    library = ctypes.CDLL(ctypes.util.find_library("wim") or "libwim.so.15")
    library.wimlib_create_compressor.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_uint,
                                                 ctypes.POINTER(ctypes.c_void_p)]
    library.wimlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.c_void_p]
    library.wimlib_compress.restype = ctypes.c_size_t
    library.wimlib_free_compressor.argtypes = [ctypes.c_void_p]
    compressor = ctypes.c_void_p()
    if library.wimlib_create_compressor(compression_type, chunk_size, 0, ctypes.byref(compressor)) != 0:
        raise RuntimeError("the compressor library refused the chunk size")
    out = ctypes.create_string_buffer(chunk_size)
    chunks = []
    for at in range(0, len(plain), chunk_size):
        chunk = plain[at:at + chunk_size]
        size = library.wimlib_compress(chunk, len(chunk), out, len(chunk) - 1, compressor)
        chunks.append(out.raw[:size] if 0 < size < len(chunk) else chunk)
    library.wimlib_free_compressor(compressor)
    entry = "<Q" if len(plain) >= 4 * GIB else "<I"
    table, end = bytearray(), 0
    for chunk in chunks[:-1]:
        end += len(chunk)
        table += struct.pack(entry, end)
    return bytes(table) + b"".join(chunks)


def make_compact(image, work):
    mkntfs(image, 1536 * MIB, "BenchCompact")
    plain = b"".join(text_stream(COMPACT_BYTES))
    files = {}
    with Mount(image, work, "noatime,big_writes,streams_interface=windows") as m:
        files["/plain.bin"] = write_file(os.path.join(m, "plain.bin"), [plain])
        digest = hashlib.sha256(plain).hexdigest()
        for name, algorithm, chunk_size, compression_type in WOF_ALGORITHMS:
            path = os.path.join(m, "wof-%s.bin" % name)
            stream = wof_stream(plain, chunk_size, compression_type)
            with open(path + ":" + WOF_STREAM, "wb") as handle:
                handle.write(stream)
            os.truncate(path, len(plain))
            data = struct.pack("<IIIII", WOF_VERSION, WOF_PROVIDER_FILE, FILE_PROVIDER_VERSION, algorithm, 0)
            os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", WOF_REPARSE_TAG, len(data), 0) + data)
            files["/wof-%s.bin" % name] = {"size": len(plain), "sha256": digest, "algorithm": algorithm,
                                           "stream_size": len(stream)}
    # The library's anchor reads the compressed streams straight from the image.
    for name, _, _, _ in WOF_ALGORITHMS:
        entry = files["/wof-%s.bin" % name]
        entry["stream_ranges"] = byte_ranges(image, "/wof-%s.bin" % name, entry["stream_size"], WOF_STREAM)
    return {"files": files}


CLUSTERS_FILE_BYTES = 256 * MIB


def make_clusters(cluster, label):
    def make(image, work):
        mkntfs(image, 512 * MIB, label, cluster)
        with Mount(image, work) as m:
            big = write_file(os.path.join(m, "big.bin"), random_stream(CLUSTERS_FILE_BYTES, "clusters"))
        return {"files": {"/big.bin": big}, "cluster": cluster}
    return make


def firmware_file():
    return random_stream(FIRMWARE_FILE_BYTES, "firmware")


def make_fw_ntfs(image, work):
    mkntfs(image, 400 * MIB, "BENCHNTFS")
    with Mount(image, work) as m:
        big = write_file(os.path.join(m, "big.bin"), firmware_file())
        os.mkdir(os.path.join(m, "wide"))
        for i in range(FIRMWARE_ENTRIES):
            os.close(os.open(os.path.join(m, "wide", "file-%06d.bin" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    return {"files": {"/big.bin": big}, "directories": {"wide": FIRMWARE_ENTRIES}}


def make_fw_fat(image, work):
    import fat32
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as handle:
        handle.truncate(400 * MIB)
    run("mkfs.fat", "-F", "32", "-S", "512", "-s", "8", "-n", "BENCHFAT", image)
    names = ["file-%06d.bin" % i for i in range(FIRMWARE_ENTRIES)]
    big = fat32.populate(image, "BIG.BIN", firmware_file(), FIRMWARE_FILE_BYTES, "WIDE", names)
    return {"files": {"/BIG.BIN": big}, "directories": {"WIDE": FIRMWARE_ENTRIES}}


VOLUMES = {"files": make_files, "dirs": make_dirs, "empty": make_empty, "compact": make_compact,
           "clusters-4k": make_clusters(4096, "Clusters4K"), "clusters-2m": make_clusters(2 * MIB, "Clusters2M"),
           "tree": make_tree, "fw-ntfs": make_fw_ntfs, "fw-fat": make_fw_fat}


def make(out, name, stamp):
    image = os.path.join(out, name + ".img")
    work = tempfile.mkdtemp(prefix="korrin-bench-%s-" % name)
    try:
        note("making %s" % name)
        description = VOLUMES[name](image, work)
    except (Exception, SystemExit) as error:  # reported, and the volume left unmade
        for suffix in (".img", ".json", ".stamp"):
            if os.path.exists(os.path.join(out, name + suffix)):
                os.remove(os.path.join(out, name + suffix))
        detail = error.stderr.decode(errors="replace").strip() if isinstance(error, subprocess.CalledProcessError) \
            else str(error)
        return "%s: %s" % (name, detail)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    description["image"] = image
    with open(os.path.join(out, name + ".json"), "w") as handle:
        json.dump(description, handle, indent=1)
    with open(os.path.join(out, name + ".stamp"), "w") as handle:
        handle.write(stamp)
    note("made %s" % name)
    return None


def current(out, name, stamp):
    try:
        with open(os.path.join(out, name + ".stamp")) as handle:
            return handle.read() == stamp and os.path.exists(os.path.join(out, name + ".img"))
    except OSError:
        return False


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    out = os.path.abspath(argv[1])
    os.makedirs(out, exist_ok=True)
    names = argv[2:] or list(VOLUMES)
    stamp = script_hash()
    sys.path.insert(0, os.path.dirname(SCRIPT))
    wanted = [name for name in names if not current(out, name, stamp)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, min(len(wanted), 4))) as pool:
        failures = [f for f in pool.map(make, [out] * len(wanted), wanted, [stamp] * len(wanted)) if f]
    for failure in failures:
        note("not made: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
