#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""check-cli.py KORRIN_NTFS WORK_DIR [MAKE_HOSTILE_VOLUME]

The command line of korrin-ntfs: finding the volume in a bare image, behind
an MBR and behind a GPT (first NTFS partition, --partition, --offset), the
partitions command, the commands and their JSON, the exit statuses and the
messages for images that hold no readable NTFS volume, names outside the
BMP and unpaired surrogates, and extract's confinement to its destination
(with MAKE_HOSTILE_VOLUME, also over a crafted volume whose indexes hold
names no path can hold: extract writes exactly its ordinary tree).
"""

import hashlib
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

SECTOR = 512
VOLUME_BYTES = 16 << 20
PARTITION_LBA = 2048
HELLO = b"hello from the command line\n"
EMOJI_NAME = "\U0001F600 smile.txt"
# A name whose "X" is patched into an unpaired high surrogate on the volume;
# it sorts last in the root, so the index stays in order.
LONE_NAME = "zz-lone-X.txt"
LONE_UNIT = 0xD800
SUPERSECTOR = 512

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
    for name in ("hello.txt", EMOJI_NAME, LONE_NAME):
        subprocess.run(["ntfscp", "-q", volume, hello, name], check=True, capture_output=True)
    patch_lone_surrogate(volume)
    with open(volume, "rb") as handle:
        return volume, handle.read()


def patch_lone_surrogate(volume):
    """Turns the X of LONE_NAME into LONE_UNIT wherever the volume holds the
    name (its $FILE_NAME and the root's index entry)."""
    with open(volume, "rb") as handle:
        data = bytearray(handle.read())
    name = LONE_NAME.encode("utf-16-le")
    unit = name.index("X".encode("utf-16-le"))
    found = 0
    at = data.find(name)
    while at >= 0:
        # The last two bytes of each sector of a record are fixup slots.
        if (at + unit) % SUPERSECTOR == SUPERSECTOR - 2:
            raise SystemExit("the name's unit falls on a fixup slot; pick another name")
        data[at + unit:at + unit + 2] = struct.pack("<H", LONE_UNIT)
        found += 1
        at = data.find(name, at + 1)
    if found < 2:
        raise SystemExit("expected the name in the record and in the index, found it %d times" % found)
    with open(volume, "wb") as handle:
        handle.write(data)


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


def make_gpt(work, volume, name="gpt.img", declared_bytes=None):
    """declared_bytes: the NTFS partition's size in its entry (default the volume's)."""
    esp = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").bytes_le
    basic = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B9B99AC7").bytes_le
    last = PARTITION_LBA + (declared_bytes or len(volume)) // SECTOR - 1
    entries = struct.pack("<16s16sQQQ72s", esp, uuid.uuid4().bytes_le, 64, 1087, 0, bytes(72))
    entries += struct.pack("<16s16sQQQ72s", basic, uuid.uuid4().bytes_le, PARTITION_LBA, last, 0, bytes(72))
    entries = entries.ljust(128 * 128, b"\0")
    disk_lbas = last + 64 + 1
    header = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, 1, disk_lbas - 1, 34,
                         disk_lbas - 34, uuid.uuid4().bytes_le, 2, 128, 128, zlib.crc32(entries))
    header = header[:16] + struct.pack("<I", zlib.crc32(header)) + header[20:]
    protective = mbr_entry(0xEE, 1, disk_lbas - 1)
    sector0 = bytes(446) + protective + bytes(48) + b"\x55\xaa"
    path = os.path.join(work, name)
    write_disk(path, sector0, [(SECTOR, header), (2 * SECTOR, entries)], volume)
    return path


def label_of(tool, *args):
    result = run(tool, *args, "info", "--json")
    check(result.returncode == 0, "%s info: exit %d %s" % (args, result.returncode, result.stderr))
    return json.loads(result.stdout)["VolumeLabel"] if result.returncode == 0 else None


def make_tree_volume(work):
    """A volume with directories, made through the ntfs-3g mount; None where
    FUSE is not available."""
    volume = os.path.join(work, "tree.img")
    with open(volume, "wb") as handle:
        handle.truncate(VOLUME_BYTES)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-L", "TREE", volume], check=True, capture_output=True)
    mount = tempfile.mkdtemp(prefix="korrin-cli-mnt-", dir=work)
    if subprocess.run(["ntfs-3g", volume, mount], capture_output=True).returncode != 0:
        os.rmdir(mount)
        return None, {}
    files = {"hello.txt": HELLO, "-dash.txt": b"leading dash\n", EMOJI_NAME: b"emoji\n",
             "sub/deep/bytes.bin": bytes(range(256)) * 999, "sub/note.txt": b"note\n", "link/inside.txt": b"in\n"}
    try:
        for name, data in files.items():
            path = os.path.join(mount, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as handle:
                handle.write(data)
        os.utime(os.path.join(mount, "sub/deep/bytes.bin"), ns=(981173106123456700, 981173106987654300))
        os.makedirs(os.path.join(mount, "empty"))
    finally:
        subprocess.run(["umount", mount], check=True)
        os.rmdir(mount)
    return volume, files


def check_messages(tool, work, bare, volume):
    """Images that hold no readable volume: a message naming what was found, exit 2."""
    def image(name, data=None, make=None):
        path = os.path.join(work, name)
        if data is not None:
            with open(path, "wb") as handle:
                handle.write(data)
        if make:
            with open(path, "wb") as handle:
                handle.truncate(8 << 20)
            subprocess.run(make + [path], check=True, capture_output=True)
        return path

    corrupted = bytearray(volume)
    mft = struct.unpack_from("<Q", volume, 0x30)[0] * struct.unpack_from("<H", volume, 0x0B)[0] * volume[0x0D]
    corrupted[mft:mft + 4] = b"BAAD"
    no_ntfs_gpt = make_gpt(work, bytes(len(volume)), "gpt-no-ntfs.img")
    unsupported = r" \(EFI_UNSUPPORTED\)"
    cases = [
        (image("ext4.img", make=["mkfs.ext4", "-q", "-F"]), "not an NTFS volume: its file system is ext4" + unsupported),
        (image("fat.img", make=["mkfs.vfat"]), "not an NTFS volume: its file system is FAT1[26]" + unsupported),
        (image("random.img", data=bytes(random_bytes(1 << 20))),
         "not an NTFS volume: it holds no partition table or file system korrin-ntfs knows" + unsupported),
        (image("empty.img", data=b""), "not an NTFS volume: the image is empty" + unsupported),
        (no_ntfs_gpt, "not an NTFS volume: its GPT partition table holds no NTFS partition" + unsupported),
        (image("truncated.img", data=volume[:len(volume) // 2]),
         "the image is %d bytes, the volume needs %d bytes" % (len(volume) // 2, len(volume) - SECTOR)),
        (make_gpt(work, volume, "small-partition.img", len(volume) // 2),
         "partition 2 is %d bytes, the volume needs %d bytes" % (len(volume) // 2, len(volume) - SECTOR)),
        (image("corrupted.img", data=bytes(corrupted)), r"the volume is damaged \(EFI_[A-Z_]+\)"),
        (os.path.join(work, "missing.img"), "cannot open the image: No such file or directory"),
        (work, "cannot read the image: Is a directory"),
    ]
    for path, message in cases:
        result = run(tool, path, "ls")
        expected = re.escape("korrin-ntfs: %s: " % path).encode() + message.encode() + b"\n"
        check(result.returncode == 2 and re.fullmatch(expected, result.stderr) is not None,
              "%s: exit %d, %r, expected %r" % (os.path.basename(path), result.returncode, result.stderr, message))
    missing = run(tool, bare, "cat", "/no/such")
    check(missing.returncode == 1 and
          missing.stderr == b"korrin-ntfs: /no/such: no such file or directory (EFI_NOT_FOUND)\n",
          "cat of a missing path: %r" % missing.stderr)


def random_bytes(count):
    state = 0x12345678
    out = bytearray()
    while len(out) < count:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 24)
    return out


def check_names(tool, bare):
    """A name beyond the BMP round-trips as UTF-8; an unpaired surrogate shows
    as U+FFFD in text and escaped in JSON, and can be named in the form that
    encodes the unit alone."""
    text = run(tool, bare, "ls")
    lines = text.stdout.decode("utf-8")  # must be valid UTF-8
    check(EMOJI_NAME in lines, "ls shows the emoji name as UTF-8: %r" % text.stdout)
    check(LONE_NAME.replace("X", "\ufffd") in lines, "ls shows the lone surrogate as U+FFFD")
    listing = run(tool, "--json", bare, "ls").stdout
    check(b"zz-lone-\\ud800.txt" in listing, "JSON escapes the lone surrogate: %r" % listing)
    names = [json.loads(line)["FileName"] for line in listing.decode("utf-8").splitlines()]
    check(EMOJI_NAME in names and LONE_NAME.replace("X", "\ud800") in names, "JSON names: %r" % names)
    for name in ("/" + EMOJI_NAME).encode("utf-8"), LONE_NAME.replace("X", "\ud800").encode("utf-8", "surrogatepass"):
        cat = subprocess.run([tool.encode(), bare.encode(), b"cat", name], capture_output=True)
        check(cat.returncode == 0 and cat.stdout == HELLO, "cat %r: %r" % (name, cat.stderr))
    # extract writes both under their UTF-8 names, the lone unit as U+FFFD.
    dest = os.path.join(os.path.dirname(bare), "names-out")
    shutil.rmtree(dest, ignore_errors=True)
    result = run(tool, bare, "extract", dest)
    written = sorted(os.listdir(dest)) if os.path.isdir(dest) else []
    check(result.returncode == 0 and written == sorted(["hello.txt", EMOJI_NAME, LONE_NAME.replace("X", "\ufffd")]),
          "extract of the names: exit %d, %r" % (result.returncode, written))


def check_partitions(tool, bare, mbr, gpt):
    for image, kind in ((mbr, "MBR"), (gpt, "GPT")):
        result = run(tool, "--json", image, "partitions")
        check(result.returncode == 0, "partitions %s: %r" % (kind, result.stderr))
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        got = [(r["Number"], r["Table"], r["Offset"], r["Ntfs"]) for r in rows]
        expected = [(1, kind, 64 * SECTOR, False), (2, kind, PARTITION_LBA * SECTOR, True)]
        check(got == expected, "partitions %s: %r, expected %r" % (kind, got, expected))
        check(rows and rows[-1]["Size"] == VOLUME_BYTES, "partitions %s: the NTFS partition's size" % kind)
        text = run(tool, image, "partitions").stdout.decode().splitlines()
        check(len(text) == 3 and text[2].split()[:5] == ["2", kind, str(PARTITION_LBA * SECTOR), str(VOLUME_BYTES),
                                                          "NTFS"], "partitions %s as text: %r" % (kind, text))
    check(run(tool, bare, "partitions").returncode == 1, "partitions of a bare volume: no table, exit 1")


def tree_of(root):
    """{relative path: (bytes or None for a directory, mtime ns)} of a host tree."""
    out = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            data = None
            if not os.path.isdir(path):
                with open(path, "rb") as handle:
                    data = handle.read()
            out[os.path.relpath(path, root)] = (data, info.st_mtime_ns)
    return out


def check_extract(tool, work, tree, files):
    dest = os.path.join(work, "extracted")
    shutil.rmtree(dest, ignore_errors=True)
    result = run(tool, tree, "extract", dest)
    check(result.returncode == 0 and result.stderr == b"", "extract: exit %d %r" % (result.returncode, result.stderr))
    check(re.fullmatch(rb"extracted 6 files and 4 directories, \d+ bytes .*\n", result.stdout) is not None,
          "extract's summary: %r" % result.stdout)
    # Before anything reads the file, which may move its access time.
    check(os.stat(os.path.join(dest, "sub/deep/bytes.bin")).st_atime_ns == 981173106123456700,
          "extract sets the access time")
    got = tree_of(dest)
    want_dirs = {"sub", "sub/deep", "link", "empty"}
    check(set(got) == set(files) | want_dirs, "extract wrote %r" % sorted(got))
    for name, data in files.items():
        check(got.get(name, (None,))[0] == data, "extract %s: its bytes" % name)
    check(got.get("sub/deep/bytes.bin", (0, 0))[1] == 981173106987654300, "extract sets the modification time")
    listed = {json.loads(line)["Path"][1:] for line in run(tool, "--json", tree, "tree").stdout.splitlines()}
    check(listed == set(got), "tree and extract show the same entries")

    # On a terminal, a progress line (files, bytes, rate) on standard error.
    leader, follower = pty.openpty()
    with subprocess.Popen([tool, tree, "extract", os.path.join(work, "on-a-terminal")], stdout=subprocess.PIPE,
                          stderr=follower) as process:
        os.close(follower)
        shown = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:
                break
            if not piece:
                break
            shown += piece
        process.wait()
    os.close(leader)
    check(re.search(rb"\d+ files, [\d.]+ MB, [\d.]+ MB/s", shown) is not None, "progress on a terminal: %r" % shown)

    single = os.path.join(work, "single")
    shutil.rmtree(single, ignore_errors=True)
    result = run(tool, tree, "extract", "/sub/deep/bytes.bin", single)
    check(result.returncode == 0 and os.listdir(single) == ["bytes.bin"], "extract of one file: %r" % result.stderr)
    result = run(tool, tree, "extract", "/sub", os.path.join(work, "subtree"))
    check(result.returncode == 0 and sorted(tree_of(os.path.join(work, "subtree"))) ==
          ["deep", "deep/bytes.bin", "note.txt"], "extract of a directory copies what it holds")

    # Links already in DEST lead nowhere outside it: a symbolic link where a
    # directory goes is refused (and named), one where a file goes and a
    # hard link to a file outside are replaced, not written through.
    outside = os.path.join(work, "outside")
    shutil.rmtree(outside, ignore_errors=True)
    os.makedirs(outside)
    victim = os.path.join(outside, "victim.txt")
    with open(victim, "wb") as handle:
        handle.write(b"keep me\n")
    shutil.rmtree(dest)
    os.makedirs(os.path.join(dest, "sub"))
    os.symlink(outside, os.path.join(dest, "link"))
    os.symlink(victim, os.path.join(dest, "hello.txt"))
    os.link(victim, os.path.join(dest, "sub", "note.txt"))
    result = run(tool, tree, "extract", "/", dest)
    check(result.returncode == 1, "extract with a link in DEST: exit %d" % result.returncode)
    check(re.search(rb"^korrin-ntfs: /link: not copied: .*symbolic link", result.stderr, re.M) is not None,
          "extract names the entry it refused: %r" % result.stderr)
    check(b"; 1 entries not copied" in result.stdout, "the summary counts the failure: %r" % result.stdout)
    with open(victim, "rb") as handle:
        check(handle.read() == b"keep me\n", "nothing written through a link in DEST")
    check(os.listdir(outside) == ["victim.txt"], "nothing written into the linked directory")
    with open(os.path.join(dest, "hello.txt"), "rb") as handle:
        check(not os.path.islink(os.path.join(dest, "hello.txt")) and handle.read() == HELLO,
              "a symbolic link where a file goes is replaced by the file")
    with open(os.path.join(dest, "sub/deep/bytes.bin"), "rb") as handle:
        check(handle.read() == files["sub/deep/bytes.bin"], "the rest is still copied")
    check(not any(name.startswith(".korrin") for name in os.listdir(dest)), "no temporary file left")


def check_hostile_extract(tool, work, maker):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
    import manifests  # noqa: E402
    image = os.path.join(work, "hostile.img")
    subprocess.run([maker, image], check=True, capture_output=True)
    manifest = manifests.read(image)
    dest = os.path.join(work, "hostile-out")
    shutil.rmtree(dest, ignore_errors=True)
    result = run(tool, image, "extract", dest)
    check(result.returncode == 0 and result.stderr == b"", "extract of the hostile volume: exit %d %r" %
          (result.returncode, result.stderr))
    wanted = {path for path in manifest.entries if not path.split("/")[1].startswith("$")}
    got = set()
    for directory, dirs, files in os.walk(dest):
        got |= {"/" + os.path.relpath(os.path.join(directory, name), dest) for name in dirs + files}
    check(got == wanted, "extract of the hostile volume wrote %r, expected %r" % (sorted(got - wanted),
                                                                                 sorted(wanted - got)))
    for path, entry in manifest.files().items():
        if path in got and entry.sha != "-":
            with open(dest + path, "rb") as handle:
                check(hashlib.sha256(handle.read()).hexdigest() == entry.sha, "hostile volume: %s's bytes" % path)


def check_options(tool, bare, gpt):
    check(run(tool, "-h").stdout == run(tool, "--help").stdout, "-h is --help")
    version = run(tool, "--version")
    check(version.returncode == 0 and re.fullmatch(rb"korrin-ntfs \d+\.\d+\.\d+\n", version.stdout) is not None,
          "--version: %r" % version.stdout)
    info = run(tool, bare, "info").stdout.decode()
    check("ClusterSize: 4096\n" in info and "SectorSize: 512\n" in info and "BlockSize" not in info,
          "info names the cluster and the sector size: %r" % info)
    names = [line.split(" ", 3)[3] for line in run(tool, bare, "ls").stdout.decode().splitlines()]
    check(not any(name.startswith("$") for name in names) and "hello.txt" in names, "ls hides the root's $ names")
    for flag in ("-a", "--all"):
        shown = [line.split(" ", 3)[3] for line in run(tool, flag, bare, "ls").stdout.decode().splitlines()]
        check("$MFT" in shown and "hello.txt" in shown, "ls %s shows the metadata files" % flag)
    tree = run(tool, bare, "tree").stdout.decode()
    check("$MFT" not in tree and "/hello.txt" in tree, "tree hides the root's $ names")
    entry = run(tool, bare, "tree", "/hello.txt")
    check(entry.returncode == 0 and entry.stdout.decode().endswith(" /hello.txt\n"), "tree FILE prints the entry")
    for size in ("5", "1K", "1k", "1M", "0x10"):
        pieces = run(tool, "--piece-size", size, bare, "cat", "hello.txt")
        check(pieces.returncode == 0 and pieces.stdout == HELLO, "--piece-size %s" % size)
    check(label_of(tool, "--offset", "1M", gpt) == "CLI", "--offset 1M")
    check(label_of(tool, "--sector-size", "512", bare) == "CLI", "--sector-size")
    for bad in ("1T", "1KB", "K", "-1", "99999999999999999999G"):
        check(run(tool, "--piece-size", bad, bare, "cat", "hello.txt").returncode == 2, "--piece-size %s refused" % bad)


def main():
    # mkntfs, mkfs.ext4 and mkfs.vfat live in the system directories.
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    tool, work = sys.argv[1], sys.argv[2]
    hostile_maker = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(work, exist_ok=True)
    bare, volume = make_volume(work)
    mbr = make_mbr(work, volume)
    gpt = make_gpt(work, volume)

    usage = run(tool, "--help")
    check(usage.returncode == 0 and usage.stdout.startswith(b"usage: korrin-ntfs"), "--help prints the usage")
    for args in ([], [bare], [bare, "frob"], [bare, "cat"], ["--partition", "0", bare, "info"],
                 ["--partition", "1", "--offset", "0", bare, "info"], [os.path.join(work, "missing.img"), "info"],
                 ["--partition", "5", mbr, "info"], ["--piece-size", "0", bare, "cat", "hello.txt"],
                 ["--piece-size", "many", bare, "cat", "hello.txt"], [bare, "extract"],
                 [bare, "extract", "a", "b", "c"], [bare, "partitions", "x"]):
        check(run(tool, *args).returncode == 2, "%s: a usage error or unreadable image exits with 2" % args)

    info = run(tool, bare, "info", "--json")
    check(info.returncode == 0, "info on the bare volume")
    if info.returncode == 0:
        record = json.loads(info.stdout)
        expected = {"VolumeLabel": "CLI", "BlockSize": 4096, "ClusterSize": 4096, "SectorSize": 512,
                    "ReadOnly": True, "FreeSpace": 0, "DriverName": "Korrin NTFS Driver"}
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
        check(refused.returncode == 2 and
              refused.stderr == ("korrin-ntfs: %s: not an NTFS volume: partition 1 holds no file system "
                                 "korrin-ntfs knows (EFI_UNSUPPORTED)\n" % image).encode(),
              name + ": a partition without NTFS: %r" % refused.stderr)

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

    stat = run(tool, bare, "stat", "hello.txt", "--json")
    check(stat.returncode == 0 and json.loads(stat.stdout)["FileSize"] == len(HELLO), "stat --json FileSize")
    root = run(tool, bare, "stat", "/", "--json")
    check(root.returncode == 0 and json.loads(root.stdout)["Attribute"] == 0x10, "stat / is a plain directory")
    listing = [json.loads(line) for line in run(tool, bare, "--json", "ls").stdout.splitlines()]
    check(any(r["FileName"] == "hello.txt" and r["FileSize"] == len(HELLO) for r in listing), "ls --json")
    tree = [json.loads(line) for line in run(tool, bare, "--json", "tree", "/").stdout.splitlines()]
    check(any(r["Path"] == "/hello.txt" for r in tree), "tree --json gives paths")
    check(all(len(r["CreateTime"]) == len("YYYY-MM-DDTHH:MM:SS.nnnnnnnnn") for r in tree), "time format")

    check_options(tool, bare, gpt)
    check_messages(tool, work, bare, volume)
    check_names(tool, bare)
    check_partitions(tool, bare, mbr, gpt)
    tree_volume, files = make_tree_volume(work)
    if tree_volume:
        check_extract(tool, work, tree_volume, files)
    else:
        print("extract of a tree: skipped, the ntfs-3g mount is not available here")
    if hostile_maker:
        check_hostile_extract(tool, work, hostile_maker)

    print("%d checks failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
