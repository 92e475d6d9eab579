#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Our check application in real firmware: after the Shell loads and connects
the driver, KorrinCheck.efi exercises every volume of the driver and logs one
line per result to \\check.log on the system partition. On the host every
CHECK line must pass, each volume (found by its label) must show the
geometry and controller name its boot sector implies, every file of its
manifest must be read back with its size and hash and every directory
reached, each handle must report its file's own times, and the sampled reads of a file above 256 MiB must return exactly
the bytes it holds there. On the wide volume the application lists the
10,000-entry directory in collation order and opens a sample of its names in
other letter cases, non-ASCII letters included."""

import argparse
import collections
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import big_volume  # noqa: E402
import manifests  # noqa: E402
import test_disks  # noqa: E402
import uefi_shell  # noqa: E402

# Test volume, attachment, logical block size.
VOLUMES = [("c1024", "gpt", 512), ("c512", "superfloppy", 512), ("s4096", "superfloppy", 4096),
           ("busy", "superfloppy", 512), ("c65536", "superfloppy", 512), ("fragmented", "superfloppy", 512),
           ("large-records", "superfloppy", 512), ("aged", "superfloppy", 512), ("compressed", "superfloppy", 512),
           ("links", "superfloppy", 512), ("compact-os", "superfloppy", 512), ("names", "superfloppy", 512)]
VOLUMES.append(("c2m", "superfloppy", 512))  # 2 MiB clusters
# The wide volume (made beside the others when the mount is at hand) and the
# checks made on it alone.
WIDE_IMAGE = os.path.join("wide", "wide.img")
WIDE_DIRECTORY = "/w10000"
WIDE_CHECKS = ["wide-open-volume", "wide-upcase", "wide-open-directory", "wide-list", "wide-order", "wide-case",
               "wide-between"]
LOG_NAME = "check.log"
LABEL_UNITS = 127  # the driver keeps a label in 128 units with its terminator
GIB = 1 << 30
BIG_READ_BYTES = 8192
SAMPLED_FILE_BYTES = 256 << 20
# Where the application samples a file above SAMPLED_FILE_BYTES (see
# KorrinCheck.cpp): these, the middle and the end.
BIG_READ_OFFSETS = [0, 4 * GIB - 4096, 4 * GIB + 12345, 4 * GIB + (1 << 20) - 4096]
BIG_READ_TAILS = [BIG_READ_BYTES, 100]
# Checks made once, and once for every volume.
GLOBAL_CHECKS = ["driver-found", "driver-name-en-US", "driver-name-text", "driver-name-fr-FR", "volumes-found"]
VOLUME_CHECKS = [
    "open-volume", "controller-name-with-size", "controller-name-child", "fsinfo-too-small", "fsinfo",
    "fsinfo-read-only", "fsinfo-free-space", "label", "label-matches-fsinfo", "root-info", "root-info-fields",
    "info-unknown-type", "open-mode-0", "open-mode-write-only", "open-mode-read-write", "open-mode-create",
    "open-attribute-reserved", "open-attribute-above-archive", "open-attribute-valid", "dir-get-position",
    "dir-set-position-5", "dir-set-position-0", "dir-read-too-small", "dir-read-exact-size", "walk", "seek-end",
    "seek-end-is-size", "read-at-end", "read-past-end", "seek-middle", "write-refused", "setinfo-refused",
    "flush-refused", "delete-refused", "file-survives-delete", "revision-2", "token-event", "token-reference-read",
    "openex-blocking", "readex-blocking", "flushex-blocking", "writeex-blocking", "openex-event", "readex-event",
    "flushex-event", "writeex-event", "disconnect", "read-after-disconnect",
    "getinfo-after-disconnect", "dir-read-after-disconnect", "set-position-after-disconnect",
    "open-after-disconnect", "root-close-after-disconnect", "reconnect", "controller-name-unmounted",
    "reconnect-open-volume", "reconnect-open-file"]

STARTUP = """\
fs0:
echo KORRIN-STEP load
load KorrinNtfsDxe.efi
connect -r
echo KORRIN-STEP check
KorrinCheck.efi
echo KORRIN-STEP end
reset -s
"""


class Expected:
    """What one volume must show: label, boot-sector facts, files, directories."""

    def __init__(self, image, label, files, directories, big_reads=None, listed=None, own=None):
        self.image, self.label, self.files, self.directories = image, label, files, directories
        self.big_reads = big_reads  # {path: expected(offset, length)} for sampled files
        self.listed = listed  # {path: the fields of its INFO line}, when known
        self.own = own  # {path: the fields of its OWN line} for handles with other times, when known
        self.volume_size, self.cluster_size = manifests.geometry(image)

    @staticmethod
    def from_manifest(image):
        manifest = manifests.read(image)
        # The application samples the largest files instead of hashing them.
        files = {path: (entry.size, None if entry.sha == "-" or entry.size > SAMPLED_FILE_BYTES else entry.sha)
                 for path, entry in manifest.files().items()}
        listed = {path: " ".join([str(entry.listed_size), str(entry.listed_allocated), "0x%X" % entry.efi_attribute,
                                  manifests.efi_time(entry.creation), manifests.efi_time(entry.modification),
                                  manifests.efi_time(entry.access)])
                  for path, entry in manifest.entries.items()}
        own = {path: " ".join(manifests.efi_time(t) for t in entry.own_times)
               for path, entry in manifest.entries.items()
               if entry.own_times != (entry.creation, entry.modification, entry.access)}
        big_reads = {path: (ntfscat_reader if manifest.files()[path].attributes & manifests.NTFS_COMPRESSED
                            else image_reader)(image, path)
                     for path, (size, _) in files.items() if size > SAMPLED_FILE_BYTES}
        return Expected(image, manifest.label, files, set(manifest.directories()), big_reads, listed, own)


def image_reader(image, path):
    """expected(offset, length) for a file of a test volume: its bytes as the
    volume's own structures give them, zeros past the initialized size."""
    ntfs = big_volume.ntfs_image_module()
    volume = ntfs.Volume(image)
    data = volume.lookup(ntfs.find_path(volume, path)[1], ntfs.ATTR_DATA)

    def expected(offset, length):
        length = max(0, min(length, data.data_size - offset))
        if data.resident:
            return data.value[offset:offset + length]
        valid = max(0, min(offset + length, data.initialized_size) - offset)
        return volume.read_stream(data.runs, offset, valid) + bytes(length - valid)
    return expected


def ntfscat_reader(image, path):
    """expected(offset, length) for a compressed file: its bytes as ntfs-3g
    decompresses them, kept in a temporary file."""
    copy = tempfile.TemporaryFile()
    subprocess.run(["ntfscat", image, path], stdout=copy, check=True)

    def expected(offset, length):
        copy.seek(offset)
        return copy.read(max(0, length))
    return expected


def parse_log(text):
    """(checks: [(name, passed, line)], volumes: {n: {kind: [fields]}}, ended)."""
    checks, volumes, ended = [], collections.defaultdict(lambda: collections.defaultdict(list)), False
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "CHECK":
            name, _, outcome = rest.partition(" ")
            checks.append((name, outcome == "PASS", line))
        elif kind in ("VOLUME", "GEOMETRY", "CONTROLLER", "DIR"):
            number, _, value = rest.partition(" ")
            volumes[number][kind].append(value)
        elif kind == "INFO":
            number, *fields, path = rest.split(" ", 7)
            volumes[number][kind].append((path, " ".join(fields)))
        elif kind == "OWN":
            number, *fields, path = rest.split(" ", 4)
            volumes[number][kind].append((path, " ".join(fields)))
        elif kind == "FILE":
            number, size, sha, path = rest.split(" ", 3)
            volumes[number][kind].append((path, int(size), sha))
        elif kind == "BIGREAD":
            number, offset, length, sha, path = rest.split(" ", 4)
            volumes[number][kind].append((path, int(offset), int(length), sha))
        elif kind == "WIDE":
            volumes["wide"][kind].append(rest)
        elif kind == "END":
            ended = True
    return checks, volumes, ended


def check_volume(expect, want, seen):
    name = os.path.basename(want.image)
    expect.true(f"{name}: GEOMETRY {want.volume_size} {want.cluster_size} (got {seen['GEOMETRY']})",
                seen["GEOMETRY"] == [f"{want.volume_size} {want.cluster_size}"])
    controller = manifests.controller_name(want.volume_size)
    expect.true(f"{name}: CONTROLLER {controller} (got {seen['CONTROLLER']})", seen["CONTROLLER"] == [controller])
    files = {}
    for path, size, sha in seen["FILE"]:
        expect.true(f"{name}: {path} read once (it was read again)", path not in files)
        files[path] = (size, sha)
    for path, (size, sha) in sorted(want.files.items()):
        got = files.get(path)
        expect.true(f"{name}: FILE {path} read back", got is not None)
        if got is None:
            continue
        expect.true(f"{name}: FILE {path} with {size} bytes (read {got[0]})", got[0] == size)
        if sha is not None:
            expect.true(f"{name}: FILE {path} with sha256 {sha} (read {got[1]})", got[1] == sha)
        else:
            expect.true(f"{name}: FILE {path}, above {SAMPLED_FILE_BYTES >> 20} MiB, sampled by BIGREAD",
                        got[1] == "-" and size > SAMPLED_FILE_BYTES)
    extra = sorted(set(files) - set(want.files))
    expect.true(f"{name}: no FILE beyond the manifest (found {extra[:5]})", not extra)
    directories = set(seen["DIR"])
    expect.true(f"{name}: every directory reached (missing {sorted(want.directories - directories)[:5]})",
                want.directories <= directories)
    expect.true(f"{name}: no DIR beyond the manifest (found {sorted(directories - want.directories)[:5]})",
                directories <= want.directories)
    check_big_reads(expect, name, want, seen["BIGREAD"])
    if want.listed is not None:
        listed = dict(seen["INFO"])
        for path, fields in sorted(want.listed.items()):
            expect.true(f"{name}: INFO {path} listed as {fields} (got {listed.get(path)})", listed.get(path) == fields)
        expect.true(f"{name}: one INFO line per entry ({len(seen['INFO'])} for {len(want.listed)})",
                    len(seen["INFO"]) == len(want.listed))
    if want.own is not None:
        own = dict(seen["OWN"])
        for path, fields in sorted(want.own.items()):
            expect.true(f"{name}: OWN {path}: a handle with its own times {fields} (got {own.get(path)})",
                        own.get(path) == fields)
        extra = sorted(set(own) - set(want.own))
        expect.true(f"{name}: no OWN line where the listing has the handle's times (found {extra[:5]})", not extra)


def check_big_reads(expect, name, want, reads):
    wanted = {}
    for path, expected in (want.big_reads or {}).items():
        size = want.files[path][0]
        offsets = [offset for offset in BIG_READ_OFFSETS if offset + BIG_READ_BYTES <= size]
        offsets += [size // 2 + 1] + [size - tail for tail in BIG_READ_TAILS]
        for offset in offsets:
            data = expected(offset, BIG_READ_BYTES)
            wanted[(path, offset)] = (len(data), hashlib.sha256(data).hexdigest())
    got = {(path, offset): (length, sha) for path, offset, length, sha in reads}
    for (path, offset), (length, sha) in sorted(wanted.items()):
        expect.true(f"{name}: BIGREAD of {path} at {offset}: {length} bytes, sha256 {sha} (got {got.get((path, offset))})",
                    got.get((path, offset)) == (length, sha))
    extra = sorted(set(got) - set(wanted))
    expect.true(f"{name}: no BIGREAD beyond the expected ones (found {extra[:3]})", not extra)


def check_wide(expect, checks, seen, image):
    counts = collections.Counter(name for name, _, _ in checks)
    for name in WIDE_CHECKS:
        expect.true(f"CHECK {name} once for the wide volume (seen {counts[name]} times)", counts[name] == 1)
    entries = len([path for path in manifests.read(image).entries
                   if path.startswith(WIDE_DIRECTORY + "/")])
    lines = seen.get("WIDE", [])
    expect.true(f"one WIDE line (got {lines})", len(lines) == 1)
    if len(lines) == 1:
        listed, folded = map(int, lines[0].split())
        expect.true(f"WIDE: {WIDE_DIRECTORY} lists {entries} entries (listed {listed})", listed == entries)
        expect.true(f"WIDE: non-ASCII letters folded (got {folded})", folded > 0)


def check(result, log_text, expected, wide=None):
    expect = uefi_shell.Expect(result.transcript)
    expect.true("the Shell running startup.nsh", "KORRIN-STEP load" in result.transcript)
    expect.line("`load` reporting KorrinNtfsDxe.efi loaded with Success",
                r"Image '.*KorrinNtfsDxe\.efi' loaded at [0-9A-Fa-f]+ - Success")
    expect.true(f"\\{LOG_NAME} on the system partition", log_text is not None)
    checks, volumes, ended = parse_log(log_text or "")
    expect.true(f"END in \\{LOG_NAME} (the application stopped early)", ended)
    for _, passed, line in checks:
        expect.true(f"a passing check, not: {line}", passed)
    counts = collections.Counter(name for name, _, _ in checks)
    for name in GLOBAL_CHECKS:
        expect.true(f"CHECK {name} once (seen {counts[name]} times)", counts[name] == 1)
    for name in VOLUME_CHECKS:
        expect.true(f"CHECK {name} for each of the {len(expected)} volumes (seen {counts[name]} times)",
                    counts[name] == len(expected))
    if wide is not None:
        check_wide(expect, checks, volumes.pop("wide", {}), wide)
    by_label = {}
    for number, seen in volumes.items():
        labels = seen["VOLUME"]
        expect.true(f"volume {number}: one VOLUME line (got {labels})", len(labels) == 1)
        by_label[labels[0] if labels else None] = seen
    for want in expected:
        label = want.label[:LABEL_UNITS]
        seen = by_label.pop(label, None)
        if expect.true(f"VOLUME with the label {label!r} of {os.path.basename(want.image)}", seen is not None):
            check_volume(expect, want, seen)
    expect.true(f"no volume beyond the test volumes (found {sorted(map(str, by_label))})", not by_label)
    expect.finished(result, "KORRIN-STEP end")
    return expect


def make_disks(work_dir, images):
    disks, expected = [], []
    for image, attachment, block in VOLUMES:
        source = os.path.join(images, image + ".img")
        path = os.path.join(work_dir, image + ".disk")
        if attachment == "gpt":
            test_disks.gpt_disk(path, source)
        else:
            uefi_shell.run(["cp", "--sparse=always", source, path])
        disks.append(uefi_shell.Disk(path, block))
        expected.append(Expected.from_manifest(source))
    missing = big_volume.available()
    path = os.path.join(work_dir, "big.img")
    if not missing:
        try:
            big_volume.make(path)
        except subprocess.CalledProcessError as error:
            missing = f"{' '.join(error.cmd)}, which failed: {error.stderr.strip()}"
    if missing:
        print(f"check application: NOT TESTED: reads beyond 4 GiB; the volume for them needs {missing}")
    else:
        disks.append(uefi_shell.Disk(path))
        expected.append(Expected(path, big_volume.LABEL, big_volume.files(), set(),
                                 {big_volume.PATH: big_volume.expected}))
    return disks, expected


def read_log(esp_image, work_dir):
    out = os.path.join(work_dir, "log")
    uefi_shell.run(["rm", "-rf", out])
    try:
        uefi_shell.copy_out(esp_image, "/" + LOG_NAME, out)
    except Exception:  # noqa: BLE001 - a missing log is reported as such
        return None
    with open(os.path.join(out, LOG_NAME), encoding="utf-8", errors="replace") as handle:
        return handle.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--check-app", required=True)
    parser.add_argument("--images", required=True, help="directory of the test volumes and their manifests")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--arch", choices=sorted(uefi_shell.PLATFORMS), default="x64")
    args = parser.parse_args()
    missing = [image for image, _, _ in VOLUMES if not os.path.exists(os.path.join(args.images, image + ".img"))]
    if missing:
        print(f"check application: skipped, test volumes {missing} not in {args.images} (they need ntfs-3g)")
        return 77
    os.makedirs(args.work_dir, exist_ok=True)
    disks, expected = make_disks(args.work_dir, args.images)
    wide = os.path.join(args.images, WIDE_IMAGE)
    if os.path.exists(wide):
        path = os.path.join(args.work_dir, "wide.disk")
        uefi_shell.run(["cp", "--sparse=always", wide, path])
        disks.append(uefi_shell.Disk(path))
    else:
        print(f"check application: NOT TESTED: the wide volume, not in {args.images} (it needs the ntfs-3g mount)")
        wide = None
    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(STARTUP, disks, esp_files=[args.driver, args.check_app],
                                  timeout=args.timeout, log=log, work_dir=args.work_dir, arch=args.arch)
    sys.stdout.write(result.transcript)
    log_text = read_log(result.esp_image, args.work_dir)
    expect = check(result, log_text, expected, wide)
    print("check application: compared " + ", ".join(
        f"{want.label[:20]!r} ({len(want.files)} files, {len(want.directories)} directories)" for want in expected))
    return expect.report("check application", log)


if __name__ == "__main__":
    sys.exit(main())
