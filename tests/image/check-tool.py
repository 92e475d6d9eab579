#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""check-tool.py KORRIN_NTFS IMAGE_DIR

korrin-ntfs over every test volume: `info` shows its label and cluster size,
`tree --json` equals the manifest (names, sizes, attributes, the three
times), `cat` of every file matches its hash, `stat` gives a file's own
size where its index entry is stale and its own times (those ntfs-3g
reports, from $STANDARD_INFORMATION) where the index's are older, and
every 8.3 alias reaches its file under the listed name. `extract` of every
volume of modest size writes the manifest's tree, each file with its bytes,
and each entry with the modification and access times ntfs-3g's mount shows
for it. A few volumes are also compared with
ntfs-3g's own reading of them: `ntfsls` (names and record numbers of every
directory) and `ntfscat` (chosen files, and every file of the compressed
volume).
Volumes with a pattern range are skipped: their data lie beyond the file.
"""

import concurrent.futures
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
from manifests import unescape_path  # noqa: E402

NTFS_DIRECTORY = 0x10000000
NTFS_UNLISTED = 0x4000  # encrypted: left out of listings
NTFS_REPARSE_OVER_HOLE = 0x0400 | 0x0200  # reparse point over a hole: data kept elsewhere, left out
COMPACT_OS_TAG = 0x80000017  # ... but for Compact OS files, which are read


def unlisted(entry):
    attributes = entry["attributes"]
    return bool(attributes & NTFS_UNLISTED) or (attributes & NTFS_REPARSE_OVER_HOLE == NTFS_REPARSE_OVER_HOLE and
                                                entry.get("reparse") != COMPACT_OS_TAG)
EFI_DIRECTORY = 0x10
EFI_ATTRIBUTE_MASK = 0x37
CROSS_CHECKED = ("c512", "busy", "fragmented", "large-records", "aged", "mft-fragmented", "sparse", "streams",
                 "compressed", "names", "c128k", "c1m", "c2m")
NTFSCAT_FILES = ("/multi.bin", "/fragmented.bin", "/valid-data.bin", "/tiny.txt", "/Links/second name.txt",
                 "/scattered.bin", "/Images/installer.iso", "/hole-middle.bin", "/many-holes.bin",
                 "/with-streams.bin", "/only-streams.bin", "/Links/linked.bin", "/Packed/odd-size.txt",
                 "/Packed/with-hole.txt", "/Packed/compressed.txt")
# Volumes of at most this many entries have every entry's `stat` compared
# (elsewhere: those whose index entry differs from the file's own facts).
STAT_EVERY_ENTRY = 250
# Volumes whose every file is compared with ntfscat.
NTFSCAT_EVERY_FILE = ("compressed", "c2m")
CHUNK = 1 << 20
# extract writes its volume's files out: volumes holding more are left out.
EXTRACT_LIMIT = 400 * 1000 * 1000
WORKERS = os.cpu_count() or 4

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def read_manifest(path):
    volume, entries, pattern, tags, links, own, aliases = None, [], False, {}, {}, {}, {}
    with open(path, encoding="utf-8") as handle:
        if handle.readline().rstrip("\n") != "#korrin-manifest 1":
            raise SystemExit(path + ": not a manifest")
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "volume":
                volume = {"label": fields[1], "cluster": int(fields[2]), "sector": int(fields[3])}
            elif fields[0] == "pattern":
                pattern = True
            elif fields[0] == "reparse":
                tags[fields[1]] = int(fields[2], 16)
            elif fields[0] == "link":
                links[fields[1]] = fields[2]
            elif fields[0] == "times":
                own[unescape_path(fields[1])] = [int(t) for t in fields[2:5]]
            elif fields[0] == "short":
                aliases.setdefault(unescape_path(fields[1]), []).append(fields[2])
            elif fields[0] in ("d", "f"):
                keys = ("kind", "record", "size", "listed_size", "listed_allocated", "attributes",
                        "creation", "modification", "access", "sha256", "path")
                entry = dict(zip(keys, fields))
                for key in keys[1:5] + keys[6:9]:
                    entry[key] = int(entry[key])
                entry["attributes"] = int(entry["attributes"], 16)
                entry["path"] = unescape_path(entry["path"])
                entries.append(entry)
    for entry in entries:
        entry["reparse"] = tags.get(entry["path"], 0)
        entry["own"] = own.get(entry["path"], [entry["creation"], entry["modification"], entry["access"]])
        entry["aliases"] = aliases.get(entry["path"], [])
    return volume, apply_links(entries, links), pattern


def apply_links(entries, links):
    """A followed link shows its target (a directory with its children) under
    its own name; a link not followed ("-") is not listed."""
    out = [e for e in entries if e["path"] not in links]
    for link, target in links.items():
        if target != "-":
            out += [dict(e, path=link + e["path"][len(target):]) for e in entries
                    if e["path"] == target or e["path"].startswith(target + "/")]
    return sorted(out, key=lambda e: [] if e["path"] == "/" else e["path"].split("/")[1:])


def efi_time(ntfs):
    seconds, units = divmod(ntfs, 10**7)
    moment = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=seconds)
    return "%s.%09d" % (moment.strftime("%Y-%m-%dT%H:%M:%S"), units * 100)


def efi_attribute(entry):
    attributes = entry["attributes"]
    if attributes & NTFS_DIRECTORY:
        attributes = (attributes & ~NTFS_DIRECTORY) | EFI_DIRECTORY
    return attributes & EFI_ATTRIBUTE_MASK


def reachable(entries):
    """The entries a path walk reaches: listed, and every directory above them listed."""
    hidden = [e["path"] for e in entries if unlisted(e)]
    return [e for e in entries
            if not any(e["path"] == p or e["path"].startswith(p + "/") for p in hidden)]


def is_metadata(path):
    # The root's metadata files ($MFT ... $Extend), with all below them. The
    # root's entry for itself (".") is not listed, so it is no metadata here.
    return path.split("/")[1].startswith("$")


def tool(tool_path, image, volume, *args):
    command = [tool_path, "--block-size", str(volume["sector"]), image] + list(args)
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        fail("%s: exit %d: %s" % (" ".join(command[3:]), result.returncode,
                                  result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode("utf-8")


def streamed_sha256(command):
    """The SHA-256 of what command writes, read a piece at a time (files of
    gigabytes stay out of memory); None when it fails."""
    digest = hashlib.sha256()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        for piece in iter(lambda: process.stdout.read(CHUNK), b""):
            digest.update(piece)
        error = process.stderr.read()
    if process.returncode != 0:
        fail("%s: exit %d: %s" % (" ".join(command[1:]), process.returncode, error.decode(errors="replace").strip()))
        return None
    return digest.hexdigest()


def cat_command(tool_path, image, volume, path):
    return [tool_path, "--block-size", str(volume["sector"]), image, "cat", path]


def check_info(tool_path, name, image, volume):
    info = json.loads(tool(tool_path, image, volume, "--json", "info") or "{}")
    # A firmware label record holds 127 units and a terminator.
    label = volume["label"].encode("utf-16-le")[:2 * 127].decode("utf-16-le")
    expected = {"VolumeLabel": label, "BlockSize": volume["cluster"], "ReadOnly": True}
    for key, value in expected.items():
        if info.get(key) != value:
            fail("%s: info %s is %r, expected %r" % (name, key, info.get(key), value))


def check_tree(tool_path, name, image, volume, entries):
    listed = {}
    for line in tool(tool_path, image, volume, "--json", "tree", "/").splitlines():
        record = json.loads(line)
        if not is_metadata(record["Path"]):
            if record["Path"] in listed:
                fail("%s: %s listed twice by tree" % (name, record["Path"]))
            listed[record["Path"]] = record
    for entry in entries:
        if entry["path"] == "/":
            continue
        record = listed.pop(entry["path"], None)
        if record is None:
            fail("%s: %s missing from tree" % (name, entry["path"]))
            continue
        directory = entry["kind"] == "d"
        expected = {
            "FileName": entry["path"].rsplit("/", 1)[1],
            "FileSize": 0 if directory else entry["listed_size"],
            "PhysicalSize": 0 if directory else entry["listed_allocated"],
            "Attribute": efi_attribute(entry),
            "CreateTime": efi_time(entry["creation"]),
            "ModificationTime": efi_time(entry["modification"]),
            "LastAccessTime": efi_time(entry["access"]),
        }
        for key, value in expected.items():
            if record.get(key) != value:
                fail("%s: %s: %s is %r, expected %r" % (name, entry["path"], key, record.get(key), value))
    for path in listed:
        fail("%s: tree shows %s, which the volume does not hold" % (name, path))


def check_cat(tool_path, name, image, volume, entries):
    files = [e for e in entries if e["kind"] == "f" and e["sha256"] != "-"]

    def digest(entry):
        return entry, streamed_sha256(cat_command(tool_path, image, volume, entry["path"]))

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for entry, got in pool.map(digest, files):
            if got != entry["sha256"]:
                fail("%s: cat %s gives other bytes than the volume holds" % (name, entry["path"]))


def check_stat(tool_path, name, image, volume, entries):
    """A handle reports the data's own size and the object's own times even
    where the index entry is stale, and an 8.3 alias opens its file under
    the name a listing shows."""
    def listed_times(entry):
        return [entry["creation"], entry["modification"], entry["access"]]

    checks = []
    every = len(entries) <= STAT_EVERY_ENTRY
    for entry in entries:
        stale_size = entry["kind"] == "f" and entry["size"] != entry["listed_size"]
        if every or stale_size or entry["own"] != listed_times(entry):
            checks.append((entry["path"], entry))
        parent = entry["path"].rsplit("/", 1)[0]
        checks += [(parent + "/" + alias, entry) for alias in entry["aliases"]]

    def stat(check):
        path, entry = check
        return path, entry, json.loads(tool(tool_path, image, volume, "--json", "stat", path) or "{}")

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for path, entry, info in pool.map(stat, checks):
            expected = {
                "FileName": entry["path"].rsplit("/", 1)[1],
                "FileSize": 0 if entry["kind"] == "d" else entry["size"],
                "CreateTime": efi_time(entry["own"][0]),
                "ModificationTime": efi_time(entry["own"][1]),
                "LastAccessTime": efi_time(entry["own"][2]),
            }
            for key, value in expected.items():
                if info.get(key) != value:
                    fail("%s: stat %s gives %s %r, expected %r" % (name, path, key, info.get(key), value))


def check_against_ntfs3g(tool_path, name, image, volume, entries):
    by_path = {e["path"]: e for e in entries}
    reachable_paths = {e["path"] for e in reachable(entries)}
    for directory in [e for e in reachable(entries) if e["kind"] == "d"]:
        path = directory["path"]
        shown = subprocess.run(["ntfsls", "-i", "-p", path, image], capture_output=True, text=True, check=True)
        theirs = {}
        for line in shown.stdout.splitlines():
            record, entry_name = line.lstrip().split(" ", 1)  # names may end in a space
            child = by_path.get(path.rstrip("/") + "/" + entry_name)
            if child is not None and unlisted(child):
                continue
            if entry_name not in (".", "..") and not (path == "/" and is_metadata("/" + entry_name)):
                theirs[entry_name] = int(record)
        ours = {}
        for line in tool(tool_path, image, volume, "--json", "ls", path).splitlines():
            file_name = json.loads(line)["FileName"]
            if not (path == "/" and is_metadata("/" + file_name)):
                ours[file_name] = True
        if set(theirs) != set(ours):
            fail("%s: ls %s differs from ntfsls: only ntfsls %s, only ours %s" % (
                name, path, sorted(set(theirs) - set(ours)), sorted(set(ours) - set(theirs))))
        for entry_name, record in theirs.items():
            child = by_path.get(path.rstrip("/") + "/" + entry_name)
            if child is None or child["record"] != record:
                fail("%s: ntfsls shows %s/%s as record %d, the manifest differs" % (name, path, entry_name, record))
    compared = NTFSCAT_FILES
    if name in NTFSCAT_EVERY_FILE:
        compared = [e["path"] for e in entries if e["kind"] == "f"]
    for path in compared:
        if path in reachable_paths:
            theirs = streamed_sha256(["ntfscat", image, path])
            if streamed_sha256(cat_command(tool_path, image, volume, path)) != theirs:
                fail("%s: cat %s differs from ntfscat" % (name, path))


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(CHUNK), b""):
            digest.update(piece)
    return digest.hexdigest()


def mounted_times(image, paths):
    """{path: (mtime ns, atime ns)} of paths as ntfs-3g's read-only mount
    shows them (following links, as the driver does); None where the mount
    is not available."""
    mount = tempfile.mkdtemp(prefix="korrin-extract-mnt-")
    try:
        if subprocess.run(["ntfs-3g", "-o", "ro", image, mount], capture_output=True).returncode != 0:
            return None
        try:
            times = {}
            for path in paths:
                try:
                    info = os.stat(mount + path)
                    times[path] = (info.st_mtime_ns, info.st_atime_ns)
                except OSError:
                    pass  # a file ntfs-3g does not show (a Compact OS file): its bytes are still compared
            return times
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        os.rmdir(mount)


def check_extract(tool_path, name, image, volume, entries, work):
    """Files the manifest gives no hash for are unreadable (a damaged Compact
    OS file): extract must name each one as damaged, leave it out, copy the
    rest and end with exit status 1."""
    wanted = {e["path"]: e for e in entries if e["path"] != "/" and not is_metadata(e["path"])}
    damaged = sorted(p for p, e in wanted.items() if e["kind"] == "f" and e["sha256"] == "-")
    dest = os.path.join(work, name)
    command = [tool_path, "--block-size", str(volume["sector"]), image, "extract", dest]
    result = subprocess.run(command, capture_output=True)
    expected_errors = "".join("korrin-ntfs: %s: the volume is damaged (EFI_VOLUME_CORRUPTED)\n" % p for p in damaged)
    if result.returncode != (1 if damaged else 0) or sorted(result.stderr.decode(errors="replace").splitlines(True)) \
            != sorted(expected_errors.splitlines(True)):
        fail("%s: extract: exit %d: %s" % (name, result.returncode, result.stderr.decode(errors="replace").strip()))
    for path in damaged:
        del wanted[path]
    written = {}
    for directory, dirs, files in os.walk(dest):
        for entry in dirs + files:
            path = os.path.join(directory, entry)
            written["/" + os.path.relpath(path, dest)] = os.lstat(path)
    for path in sorted(set(wanted) ^ set(written)):
        fail("%s: extract %s %s" % (name, "left out" if path in wanted else "wrote", path))
    theirs = mounted_times(image, sorted(wanted))
    if theirs is None:
        print("%s: extract's times not compared: the ntfs-3g mount is not available here" % name)
    for path, info in sorted(written.items()):
        if theirs and path in theirs and (info.st_mtime_ns, info.st_atime_ns) != theirs[path]:
            fail("%s: extract %s: times %r, the ntfs-3g mount shows %r" % (name, path, (info.st_mtime_ns,
                                                                                     info.st_atime_ns), theirs[path]))
    for path, entry in sorted(wanted.items()):
        if path in written and entry["kind"] == "f" and entry["sha256"] != "-":
            if file_sha256(dest + path) != entry["sha256"]:
                fail("%s: extract %s gives other bytes than the volume holds" % (name, path))
    shutil.rmtree(dest)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    tool_path, directory = sys.argv[1], sys.argv[2]
    names = sorted(f[:-len(".manifest")] for f in os.listdir(directory) if f.endswith(".manifest"))
    if not names:
        raise SystemExit("no manifests in " + directory)
    work = tempfile.mkdtemp(prefix="korrin-extract-", dir=os.path.dirname(os.path.abspath(directory)))
    for name in names:
        volume, entries, pattern = read_manifest(os.path.join(directory, name + ".manifest"))
        if pattern:
            print("%s: skipped, its data lie beyond the image file" % name)
            continue
        image = os.path.join(directory, name + ".img")
        shown = reachable(entries)
        check_info(tool_path, name, image, volume)
        check_tree(tool_path, name, image, volume, shown)
        check_cat(tool_path, name, image, volume, shown)
        check_stat(tool_path, name, image, volume, shown)
        if name in CROSS_CHECKED:
            check_against_ntfs3g(tool_path, name, image, volume, entries)
        if sum(e["size"] for e in shown if e["kind"] == "f") <= EXTRACT_LIMIT:
            check_extract(tool_path, name, image, volume, shown, work)
        print("%s: checked" % name)
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        raise SystemExit("%d checks failed" % len(failures))


if __name__ == "__main__":
    main()
