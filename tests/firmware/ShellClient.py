#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI Shell as a client of the driver: with a GPT partition, a
whole-disk ("superfloppy") volume, a disk of 4096-byte sectors and a FAT disk
attached at once, the Shell loads and connects the driver, copies every NTFS
volume's tree to the FAT system partition with `cp -r` (one volume's whole
root, metadata files and all, in one `cp -r`; names FAT cannot hold are
shown with `type` instead), lists it with `ls -r -a` and shows it with
`vol`; an empty NTFS directory and an empty FAT directory go through
`ls dir\\*`, `attrib dir\\*` and `cp -r dir\\* target` alike; then the driver
is unloaded. On the host the copies, the listings and the volume facts are
compared with the volumes' manifests, and the empty directories' answers
with each other."""

import argparse
import hashlib
import os
import re
import shutil
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "firmware"))
import manifests  # noqa: E402
import test_disks  # noqa: E402
import uefi_shell  # noqa: E402

# Test volume (made by scripts/make-test-images.sh), how it is attached.
# Mapping numbers follow the PCI slots: FS0 is the system partition.
VOLUMES = [
    ("gpt", "c1024", "FS1"),
    ("superfloppy", "c512", "FS2"),
    ("sector4096", "s4096", "FS3"),
]
# Volumes the ntfs-3g mount makes: compared when they could be made.
MOUNTED_VOLUMES = [("aged", "aged"), ("compressed", "compressed"), ("links", "links"), ("compact", "compact-os"),
                   ("names", "names")]
# 2 MiB clusters, the largest NTFS has, with its directories (made through the mount).
MOUNTED_VOLUMES.append(("clusters", "c2m"))
# Volumes copied whole, root and all, with one `cp -r`: the Shell must come to
# the end of the volume, whose root holds the metadata files too, and of
# every empty directory on the way (2 MiB clusters hold one).
WHOLE_VOLUMES = {"compact", "clusters"}
# The names volume: the names FAT cannot hold are not copied (the Shell's
# `cp` stops at the first file it cannot create); those the Shell can write
# in its own syntax are shown with `type`. The Shell finds a file by
# matching its name against a listing, so it cannot name one by its 8.3
# alias (the image and tool tests open every alias).
NAMES_VOLUME = "names"
NAMES_TYPED = ["/Exact/dot", "/Exact/dot.", "/Exact/alone.", "/Exact/ lead", "/Exact/trail ",
               "/Exact/dir./inner.txt", "/Exact/..."]
FAT_LABEL = "FATDISK"
FAT_FILE = "firmware.txt"
FAT_EMPTY = "EmptyDir"
FAT_TEXT = b"This disk belongs to the firmware's own FAT driver.\r\n"
FAT_MB = 8
ESP_MB = 96
LOGICAL_BLOCK = {"sector4096": 4096}
# The Shell copies slowly under emulation: larger files are left out of the
# copy (`ls` still shows them; the check application samples their bytes).
COPIED_FILE_BYTES = 256 << 20
# Listing a directory of thousands of entries takes the Shell more than four
# minutes under emulation (our check application lists and reads the same
# directory in seconds): such a directory is neither listed nor copied
# whole; three of its files are copied.
CROWDED_CHILDREN = 500
# The driver keeps a label in 128 units with its terminator.
LABEL_UNITS = 127
# Characters a FAT long name cannot hold; names with them are not compared.
FAT_FORBIDDEN = set('"*/:<>?\\|')
LISTING_LINE = re.compile(r"^(\d\d/\d\d/\d{4})\s+(\d\d:\d\d)\s+(<DIR>)?\s+([\d,]+)\s\s(.*)$")
BACKSLASH = "\\"
LISTING_HEADER = re.compile(r"^Directory of: (\S+?):\\(.*)$")


def step(name):
    return f"KORRIN-STEP {name}"


def fat_mapping(volumes):
    """The FAT disk comes after the NTFS volumes."""
    return f"FS{len(volumes) + 1}"


def quoted(path):
    return '"' + path + '"'


def empty_directory(manifest, path):
    entry = manifest.entries.get(path)
    return entry is not None and entry.kind == "d" and not any(other.startswith(path + "/")
                                                               for other in manifest.entries)


def startup_script(volumes, arch):
    lines = ["fs0:", f"echo {step('load')}", "load KorrinNtfsDxe.efi", f"echo {step('connect')}", "connect -r",
             f"echo {step('map')}", "map -r", f"echo {step('drivers')}", "drivers", "mkdir fs0:\\out"]
    for name, manifest, mapping in volumes:
        lines += [f"echo {step('vol-' + name)}", f"vol {mapping}:", f"echo {step('ls-' + name)}"]
        lines += list_commands(manifest, mapping)
        lines += [f"echo {step('cp-' + name)}", f"mkdir fs0:\\out\\{name}"]
        if name in WHOLE_VOLUMES:
            lines += [f"cp -r -q {mapping}:\\* fs0:\\out\\{name}"]
        else:
            lines += copy_commands(manifest, mapping, "/", f"fs0:\\out\\{name}", arch)
        if name == NAMES_VOLUME:
            lines += typed_commands(name, manifest, mapping)
    lines += empty_directory_commands(volumes)
    lines += [f"echo {step('fat')}", f"vol {fat_mapping(volumes)}:", f"ls {fat_mapping(volumes)}:\\",
              f"echo {step('unload')}", "UnloadDriver.efi",
              f"echo {step('map-unloaded')}", "map -r", f"echo {step('end')}", "reset -s"]
    for line in lines:
        if not line.isascii():
            raise SystemExit(f"shell client: a startup.nsh line is not ASCII (pick other volumes): {line}")
    return "\n".join(lines) + "\n"


def too_large(entry):
    return entry.kind == "f" and entry.size > COPIED_FILE_BYTES


def crowded(manifest):
    """The directories of more than CROWDED_CHILDREN entries."""
    return {path for path in manifest.directories() if len(manifest.children(path)) > CROWDED_CHILDREN}


def within(path, directories):
    return any(path == d or path.startswith(d + "/") for d in directories)


def crowd_sample(manifest, directory):
    """The files of a crowded directory that are copied: the first, middle and last by name."""
    files = sorted(path for path, entry in manifest.children(directory).items()
                   if entry.kind == "f" and not too_large(entry))
    return sorted({files[0], files[len(files) // 2], files[-1]}) if files else []


def list_commands(manifest, mapping):
    """`ls -r -a` of the whole volume, or of each directory outside the crowded ones."""
    skipped = crowded(manifest)
    if not skipped:
        return [f"ls -r -a {mapping}:{BACKSLASH}"]
    return [f"ls -a {quoted(mapping + ':' + path.replace('/', BACKSLASH))}"
            for path in ["/"] + sorted(manifest.directories()) if not within(path, skipped)]


def copy_commands(manifest, mapping, directory, target, arch):
    """`cp -r` of each entry of directory into target (empty directories
    included); a directory holding a file too large to copy, or a crowded
    one, is made and copied entry by entry (a crowded one: its sample)
    instead."""
    lines, skipped = [], crowded(manifest)
    for path, entry in sorted(manifest.children(directory).items()):
        leaf = path.rsplit("/", 1)[1]
        holds_large = any((too_large(e) or not fat_safe(p)) and within(p, [path]) for p, e in manifest.entries.items())
        if not fat_safe(path):
            continue  # FAT cannot hold it: the Shell's cp would stop there
        if path in skipped:
            inner = target + BACKSLASH + leaf
            lines.append(f"mkdir {quoted(inner)}")
            lines += [f"cp -q {quoted(mapping + ':' + sample.replace('/', BACKSLASH))} {quoted(inner)}"
                      for sample in crowd_sample(manifest, path)]
        elif not holds_large and not within(path, skipped):
            lines.append(f"cp -r -q {quoted(mapping + ':' + path.replace('/', BACKSLASH))} {quoted(target)}")
        elif entry.kind == "d":
            inner = target + BACKSLASH + leaf
            lines += [f"mkdir {quoted(inner)}"] + copy_commands(manifest, mapping, path, inner, arch)
    return lines


EMPTY_COMMANDS = ("ls", "attrib", "cp")


def empty_ntfs_directory(volumes):
    """(mapping, path) of the first empty directory of the NTFS volumes."""
    for _, manifest, mapping in volumes:
        for path in sorted(manifest.directories()):
            if empty_directory(manifest, path):
                return mapping, path
    raise SystemExit("shell client: no test volume holds an empty directory")


def empty_directory_commands(volumes):
    """The Shell's wildcard commands on an empty directory, on NTFS and on FAT."""
    mapping, path = empty_ntfs_directory(volumes)
    lines = []
    for kind, directory in [("ntfs", f"{mapping}:{path.replace('/', BACKSLASH)}"),
                            ("fat", f"{fat_mapping(volumes)}:{BACKSLASH}{FAT_EMPTY}")]:
        target = f"fs0:{BACKSLASH}empty-{kind}"
        lines += [f"mkdir {target}",
                  f"echo {step('empty-ls-' + kind)}", f"ls {quoted(directory + BACKSLASH + '*')}",
                  f"echo {step('empty-attrib-' + kind)}", f"attrib {quoted(directory + BACKSLASH + '*')}",
                  f"echo {step('empty-cp-' + kind)}", f"cp -r {quoted(directory + BACKSLASH + '*')} {target}",
                  f"echo {step('empty-done-' + kind)}"]
    return lines


def shell_answer(text, volumes):
    """A command's output with what differs between the two disks taken out:
    mapping names, paths, dates, times, sizes (a FAT directory's "." counts
    its cluster), attributes but the directory bit (NTFS directories carry
    the archive bit) and the names of the directories."""
    mapping, path = empty_ntfs_directory(volumes)
    text = (text or "").replace(path.replace("/", BACKSLASH), BACKSLASH + FAT_EMPTY)
    text = re.sub(r"\bFS\d+:", "FS:", text, flags=re.I)
    text = re.sub(r"\d\d/\d\d/\d{4}\s+\d\d:\d\d[ap]?", "DATE", text)
    text = re.sub(r"empty-(ntfs|fat)", "empty-target", text, flags=re.I)
    text = re.sub(r"(DATE\s+(?:<DIR>\s+)?)[\d,]+", r"\1N", text)
    text = re.sub(r"^(\s*Attrib:\s+)(\S*)", lambda m: m.group(1) + ("D" if "D" in m.group(2) else "-"), text, flags=re.M)
    return [re.sub(r"\s+", " ", line).strip() for line in text.splitlines()
            if line.strip() and "KORRIN-STEP" not in line]


def check_empty_directories(expect, transcript, volumes):
    """The Shell answers the same for an empty NTFS directory as for an empty FAT one."""
    mapping, path = empty_ntfs_directory(volumes)
    for command in EMPTY_COMMANDS:
        answers = {}
        for kind in ("ntfs", "fat"):
            end = step(f"empty-{EMPTY_COMMANDS[EMPTY_COMMANDS.index(command) + 1]}-{kind}") \
                if command != "cp" else step(f"empty-done-{kind}")
            answers[kind] = shell_answer(uefi_shell.section(transcript, step(f"empty-{command}-{kind}"), end), volumes)
        print(f"shell client: `{command}` of an empty directory's *: NTFS {answers['ntfs']}, FAT {answers['fat']}")
        expect.true(f"`{command} {mapping}:{path}\\*` answers as on an empty FAT directory", answers["ntfs"] == answers["fat"])
        expect.true(f"`{command} {mapping}:{path}\\*` reports no missing file",
                    not any(re.search(r"not found|cannot open", line, re.I) for line in answers["ntfs"]))


def typed_commands(name, manifest, mapping):
    """`type` of files by the names the Shell can write: names that end in a
    space or a full stop, or begin with a space."""
    lines = []
    for index, path in enumerate(typed_files(manifest)):
        lines += [f"echo {step(f'type-{name}-{index}')}",
                  f"type {quoted(mapping + ':' + path.replace('/', BACKSLASH))}"]
    return lines + [f"echo {step('typed-' + name)}"]


def typed_files(manifest):
    return [path for path in NAMES_TYPED if path in manifest.entries]


def fat_safe(path):
    """Whether FAT can hold every name of path as NTFS has it."""
    return not any(set(name) & FAT_FORBIDDEN or name != name.rstrip(". ") or name != name.lstrip(" ")
                   or any(ord(c) < 0x20 for c in name) for name in path.split("/"))


def case_collisions(paths):
    """The paths that FAT, which ignores case, would take for another path's."""
    seen, clashing = {}, set()
    for path in sorted(paths):
        folded = path.casefold()
        if folded in seen:
            clashing |= {path, seen[folded]}
        seen[folded] = path
    return {path for path in paths if any(path == c or path.startswith(c + "/") for c in clashing)}


def name_pattern(name):
    """The serial console shows only ASCII faithfully: any other unit matches
    any one character, a control unit any run of blanks; a line's trailing
    blanks do not survive it."""
    trailing = name != name.rstrip(" ")
    name = name.rstrip(" ")
    return "".join(re.escape(c) if c.isascii() and c.isprintable() else (r"\s*" if c.isascii() else ".")
                   for c in name) + (r"\s*" if trailing else "")


def path_pattern(path):
    return "/".join(name_pattern(name) for name in path.split("/"))


def parse_listing(text):
    """{directory path: [(date, time, is_dir, size, name)]} from `ls -r` output."""
    listing, current = {}, None
    for line in (text or "").splitlines():
        header = LISTING_HEADER.match(line.strip())
        if header:
            current = "/" + header.group(2).replace("\\", "/").strip("/")
            listing[current] = []
            continue
        entry = LISTING_LINE.match(line.strip())
        if entry and current is not None and entry.group(5) not in (".", ".."):
            date, time, directory, size, name = entry.groups()
            listing[current].append((date, time, directory is not None, int(size.replace(",", "")), name))
    return listing


def check_listing(expect, name, manifest, text):
    """Every directory of the manifest listed with the names, sizes, kinds and times of its entries."""
    listing, skipped = parse_listing(text), crowded(manifest)
    if skipped:
        print(f"shell client: {name}: not listed, more than {CROWDED_CHILDREN} entries: {sorted(skipped)}")
    for directory in ["/"] + sorted(manifest.directories()):
        if within(directory, skipped):
            continue
        if directory != "/" and manifest.entries[directory].below_link:
            # `ls -r` names a directory below a link to a directory by the
            # target's path (the handle is the target's); the target's own
            # listing covers it, and the copy below checks its bytes.
            continue
        headers = [header for header in listing if re.fullmatch(path_pattern(directory), header)]
        lines = [line for line in listing[headers[0]] if not (directory == "/" and line[4].startswith("$"))] \
            if len(headers) == 1 else []
        children = manifest.children(directory)
        # The Shell prints nothing for an empty directory.
        if not expect.true(f"{name}: `ls -r` lists {directory}", len(headers) == 1 or not children):
            continue
        for path, entry in sorted(children.items()):
            leaf = path.rsplit("/", 1)[1]
            date, time = manifests.shell_time(entry.modification)
            want = (date, time, entry.kind == "d", 0 if entry.kind == "d" else entry.listed_size)
            found = [line for line in lines if re.fullmatch(name_pattern(leaf), line[4]) and line[:4] == want]
            expect.true(f"{name}: `ls -r` line for {path}: {want[0]} {want[1]} "
                        f"{'<DIR>' if want[2] else want[3]}", len(found) == 1)
        expect.true(f"{name}: `ls -r` lists {len(children)} entries in {directory} (it lists {len(lines)})",
                    len(lines) == len(children))


def check_volume(expect, name, manifest, text):
    size, cluster = manifests.geometry(manifest.image)
    expect.line(f"{name}: `vol` with the label and read-only",
                r"^Volume " + re.escape(manifest.label[:LABEL_UNITS]) + r" \(r\)$", text)
    expect.line(f"{name}: `vol` with {size} bytes", rf"^{size} bytes total disk space$", text)
    expect.line(f"{name}: `vol` with {cluster}-byte clusters", rf"^{cluster} bytes in each allocation unit$", text)


def tree_of(top):
    """{path: sha256 or None for a directory} of the host tree under top."""
    found = {}
    for directory, directories, files in os.walk(top):
        relative = os.path.relpath(directory, top)
        base = "" if relative == "." else "/" + relative
        for leaf in directories:
            found[unicodedata.normalize("NFC", base + "/" + leaf)] = None
        for leaf in files:
            with open(os.path.join(directory, leaf), "rb") as handle:
                found[unicodedata.normalize("NFC", base + "/" + leaf)] = hashlib.sha256(handle.read()).hexdigest()
    return found


def check_typed(expect, name, manifest, transcript):
    """Each `type` shows the file's text (the files of the names volume hold their own name)."""
    typed = typed_files(manifest)
    for index, path in enumerate(typed):
        following = step(f"type-{name}-{index + 1}") if index + 1 < len(typed) else step("typed-" + name)
        text = uefi_shell.section(transcript, step(f"type-{name}-{index}"), following) or ""
        # The files directly in the Exact directory hold their own names.
        want = path.split("/")[-1] if path.count("/") == 2 and path.startswith("/Exact/") else None
        expect.true(f"{name}: `type {path}` shows its text" + (f" {want!r}" if want else ""),
                    re.search(r"cannot|not found|error|fail|denied", text, re.I) is None and
                    (want is None or any(line.strip() == want.strip() for line in text.splitlines())))


def check_copy(expect, name, manifest, copy):
    """The Shell's copy holds every file and directory of the manifest and nothing else, byte for byte."""
    copied = tree_of(copy)
    clashing = case_collisions(manifest.entries)
    skipped = crowded(manifest)
    sampled = {path for directory in skipped for path in crowd_sample(manifest, directory)}
    wanted = {path: entry for path, entry in manifest.entries.items()
              if fat_safe(path) and path not in clashing and not too_large(entry)
              and (not within(path, skipped) or path in skipped or path in sampled)}
    left_out = sorted(path for path in set(manifest.entries) - set(wanted)
                      if not too_large(manifest.entries[path]) and not within(path, skipped))
    if left_out:
        print(f"shell client: {name}: not compared, FAT cannot hold these names apart or at all: {left_out}")
    large = sorted(path for path, entry in manifest.entries.items() if too_large(entry))
    if large:
        print(f"shell client: {name}: not copied, above {COPIED_FILE_BYTES >> 20} MiB: {large}")
    for path, entry in sorted(wanted.items()):
        key = unicodedata.normalize("NFC", path)
        if entry.kind == "d":
            expect.true(f"{name}: the copy has the directory {path}", key in copied and copied[key] is None)
        else:
            expect.true(f"{name}: the copy of {path} has the volume's {entry.size} bytes "
                        f"(sha256 {entry.sha[:12]}...)", copied.get(key) == entry.sha)
    extra = sorted(set(copied) - {unicodedata.normalize("NFC", path) for path in manifest.entries})
    if name in WHOLE_VOLUMES:
        # A copy of the whole root holds the root's metadata files too.
        extra = [path for path in extra if not path.split("/")[1].startswith("$")]
    expect.true(f"{name}: nothing in the copy beyond the volume's tree (found {extra[:5]})", not extra)


def check(result, volumes, disks, fat, copies):
    transcript = result.transcript
    expect = uefi_shell.Expect(transcript)
    expect.true("the Shell running startup.nsh", step("load") in transcript)
    expect.line("`load` reporting KorrinNtfsDxe.efi loaded with Success",
                r"Image '.*KorrinNtfsDxe\.efi' loaded at [0-9A-Fa-f]+ - Success",
                uefi_shell.section(transcript, step("load"), step("connect")))
    mapped = uefi_shell.mappings(uefi_shell.section(transcript, step("map"), step("drivers")))
    for (name, manifest, mapping), disk in zip(volumes, disks):
        path = mapped.get(mapping, "")
        on_disk = path == disk.device_path or path.startswith(disk.device_path + "/")
        expect.true(f"{name}: {mapping} mapped on {disk.device_path}" + (", in a GPT partition" if name == "gpt" else ""),
                    on_disk and (name != "gpt" or "/HD(1,GPT," in path))
    expect.true(f"the FAT disk: {fat_mapping(volumes)} mapped on {fat.device_path}",
                mapped.get(fat_mapping(volumes)) == fat.device_path)
    expect.line(f"`drivers` showing Korrin NTFS Driver managing {len(volumes)} devices (not the FAT disk)",
                rf"^\s*[0-9A-F]+ 00010000 D - -\s+{len(volumes)}\s+- Korrin NTFS Driver\s",
                uefi_shell.section(transcript, step("drivers"), step("vol-" + volumes[0][0])))
    for index, (name, manifest, mapping) in enumerate(volumes):
        following = volumes[index + 1][0] if index + 1 < len(volumes) else None
        check_volume(expect, name, manifest, uefi_shell.section(transcript, step("vol-" + name), step("ls-" + name)))
        check_listing(expect, name, manifest, uefi_shell.section(transcript, step("ls-" + name), step("cp-" + name)))
        copied = uefi_shell.section(transcript, step("cp-" + name), step("vol-" + following) if following else step("fat"))
        if name == NAMES_VOLUME:
            copied = uefi_shell.section(transcript, step("cp-" + name), step("type-" + name + "-0"))
            check_typed(expect, name, manifest, transcript)
        expect.true(f"{name}: every `cp` ending with [ok] (one failed)", copied is not None and "[ok]" in copied
                    and not re.search(r"fail|error|denied", copied, re.I))
        if copies is not None:
            check_copy(expect, name, manifest, os.path.join(copies, "out", name))
    check_empty_directories(expect, transcript, volumes)
    fat_text = uefi_shell.section(transcript, step("fat"), step("unload"))
    expect.line("the FAT disk still the firmware's: `vol` shows its label, read-write",
                rf"^Volume {FAT_LABEL} \(rw\)$", fat_text)
    expect.line(f"the FAT disk's {FAT_FILE} in `ls`", re.escape(FAT_FILE) + "$", fat_text)
    expect.line("UnloadDriver reporting the driver unloaded", r"^UnloadDriver: unloaded Korrin NTFS Driver$",
                uefi_shell.section(transcript, step("unload"), step("map-unloaded")))
    unloaded = uefi_shell.section(transcript, step("map-unloaded"), step("end"))
    for (name, _, _), disk in zip(volumes, disks):
        expect.true(f"{name}: no FS mapping on {disk.device_path} after unloading (one was left)",
                    unloaded is not None and not uefi_shell.file_systems_on(unloaded, disk.device_path))
    expect.finished(result, step("end"))
    return expect


def make_disks(work_dir, volumes):
    disks = []
    for name, manifest, _ in volumes:
        path = os.path.join(work_dir, name + ".img")
        if name == "gpt":
            test_disks.gpt_disk(path, manifest.image)
        else:
            uefi_shell.run(["cp", "--sparse=always", manifest.image, path])
        disks.append(uefi_shell.Disk(path, LOGICAL_BLOCK.get(name, 512)))
    fat = uefi_shell.Disk(os.path.join(work_dir, "fat.img"))
    if os.path.exists(fat.path):
        os.remove(fat.path)
    uefi_shell.run(["mkfs.fat", "-C", "-n", FAT_LABEL, fat.path, str(FAT_MB * 1024)])
    text = os.path.join(work_dir, FAT_FILE)
    with open(text, "wb") as handle:
        handle.write(FAT_TEXT)
    tools = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    uefi_shell.run(["mcopy", "-i", fat.path, text, "::/" + FAT_FILE], env=tools)
    uefi_shell.run(["mmd", "-i", fat.path, "::/" + FAT_EMPTY], env=tools)
    return disks, fat


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--unload-app", required=True)
    parser.add_argument("--images", required=True, help="directory of the test volumes and their manifests")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--arch", choices=sorted(uefi_shell.PLATFORMS), default="x64")
    parser.add_argument("--sample", action="store_true",
                        help="only the volumes mkntfs makes, not those made through the mount (for the slower "
                             "platforms, where the check application reads those)")
    args = parser.parse_args()
    os.environ["LC_ALL"] = "C.UTF-8"  # mtools writes the long names through the locale
    missing = [image for _, image, _ in VOLUMES if not os.path.exists(os.path.join(args.images, image + ".img"))]
    if missing:
        print(f"shell client: skipped, test volumes {missing} not in {args.images} (they need ntfs-3g)")
        return 77
    os.makedirs(args.work_dir, exist_ok=True)
    chosen = list(VOLUMES)
    for name, image in [] if args.sample else MOUNTED_VOLUMES:
        if os.path.exists(os.path.join(args.images, image + ".img")):
            chosen.append((name, image, f"FS{len(chosen) + 1}"))
        else:
            print(f"shell client: NOT TESTED: the {image} volume, which needs the ntfs-3g mount")
    volumes = [(name, manifests.read(os.path.join(args.images, image + ".img")), mapping)
               for name, image, mapping in chosen]
    disks, fat = make_disks(args.work_dir, volumes)
    log = os.path.join(args.work_dir, "serial.log")
    result = uefi_shell.run_shell(startup_script(volumes, args.arch), disks + [fat], esp_files=[args.driver, args.unload_app],
                                  timeout=args.timeout, log=log, work_dir=args.work_dir, esp_size_mb=ESP_MB,
                                  arch=args.arch)
    sys.stdout.write(result.transcript)
    copies = os.path.join(args.work_dir, "copies")
    try:
        shutil.rmtree(copies, ignore_errors=True)
        uefi_shell.copy_out(result.esp_image, "/out", copies)
    except Exception as error:  # noqa: BLE001 - reported as a missing result below
        print(f"shell client: cannot copy /out off the system partition: {error}")
        copies = None
    expect = check(result, volumes, disks, fat, copies)
    expect.true("the Shell's copies on the system partition", copies is not None)
    print("shell client: compared " + ", ".join(
        f"{name} ({len(manifest.files())} files, {len(manifest.directories())} directories)"
        for name, manifest, _ in volumes))
    return expect.report("shell client", log)


if __name__ == "__main__":
    sys.exit(main())
