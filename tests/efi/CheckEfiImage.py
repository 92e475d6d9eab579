#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that a PE file is an image current UEFI firmware will load.

    CheckEfiImage.py [--arch x64|aarch64|ia32|arm] [--subsystem N] [--sbat FILE]
                     [--self-test] IMAGE

Checked: the architecture's machine type (x64 0x8664, aarch64 0xAA64, ia32
0x14C, arm 0x1C2), its optional header (PE32+ 0x20B on the 64-bit
architectures, PE32 0x10B on the 32-bit ones), the given subsystem (11
boot-service driver, 10 application), an entry point inside an executable
section, 4096-byte section alignment, no section both writable and
executable, NX_COMPAT in DllCharacteristics, and base relocations wherever the
image holds absolute addresses: every pointer-sized value in an initialised
data section that points into the image must be covered by a relocation of
the pointer's width (DIR64, or HIGHLOW on the 32-bit architectures; ARM code
also carries MOVW/MOVT pairs), and every relocation must lie inside the image.
So that the same sources give the same image from any checkout at any time,
the COFF time stamp must be 0 and there must be no debug directory (where a
PDB path would go).

--sbat FILE: the image must have a read-only .sbat section (initialised
data, neither writable nor executable) whose text, up to the zeros that pad
it, is FILE's, and that text must be SBAT: lines of six comma-separated
fields, the first line naming the format ("sbat,1,...").

--self-test first damages copies of IMAGE in memory, one property at a time,
and fails unless each damaged copy is refused for the right reason.
"""

import argparse
import struct
import sys

MACHINES = {"x64": 0x8664, "aarch64": 0xAA64, "ia32": 0x14C, "arm": 0x1C2}
# What lld-link writes for ARM by itself, and firmware refuses.
MACHINE_ARMNT = 0x1C4
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
MAGICS = {"x64": PE32_PLUS_MAGIC, "aarch64": PE32_PLUS_MAGIC, "ia32": PE32_MAGIC, "arm": PE32_MAGIC}
REQUIRED_SECTION_ALIGNMENT = 4096
DLL_CHARACTERISTICS_NX_COMPAT = 0x0100
FILE_RELOCS_STRIPPED = 0x0001
SCN_CNT_INITIALIZED_DATA = 0x00000040
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000
DIRECTORY_BASE_RELOCATION = 5
DIRECTORY_DEBUG = 6
REL_BASED_ABSOLUTE = 0
REL_BASED_HIGHLOW = 3
REL_BASED_THUMB_MOV32 = 7
REL_BASED_DIR64 = 10
# The relocations each architecture's images may carry: the one covering a
# pointer in data, and on ARM the MOVW/MOVT pair that loads an address in code.
POINTER_RELOCATION = {"x64": REL_BASED_DIR64, "aarch64": REL_BASED_DIR64,
                      "ia32": REL_BASED_HIGHLOW, "arm": REL_BASED_HIGHLOW}
CODE_RELOCATIONS = {"arm": {REL_BASED_THUMB_MOV32}}
RELOCATION_SIZE = {REL_BASED_HIGHLOW: 4, REL_BASED_THUMB_MOV32: 8, REL_BASED_DIR64: 8}
SBAT_SECTION = ".sbat"
SBAT_HEADER = "sbat,1,"
SBAT_FIELDS = 6

DOS_LFANEW_OFFSET = 0x3C
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
# Offsets inside the optional header, the same in PE32 and PE32+ ...
OPT_ENTRY_POINT = 16
OPT_SECTION_ALIGNMENT = 32
OPT_SIZE_OF_IMAGE = 56
OPT_SUBSYSTEM = 68
OPT_DLL_CHARACTERISTICS = 70
# ... and those that differ: PE32 has BaseOfData and 4-byte stack and heap
# sizes, PE32+ an 8-byte ImageBase. (offset, format) per magic.
OPT_IMAGE_BASE = {PE32_MAGIC: (28, "<I"), PE32_PLUS_MAGIC: (24, "<Q")}
OPT_NUMBER_OF_RVA_AND_SIZES = {PE32_MAGIC: 92, PE32_PLUS_MAGIC: 108}
OPT_DATA_DIRECTORIES = {PE32_MAGIC: 96, PE32_PLUS_MAGIC: 112}


class Malformed(Exception):
    pass


def field(data, offset, fmt):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"header field at 0x{offset:x} lies outside the file")
    return struct.unpack_from(fmt, data, offset)[0]


class Image:
    """The parsed headers of a PE32 or PE32+ file, with the offsets needed to damage it."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise Malformed("no MZ header")
        self.pe = field(data, DOS_LFANEW_OFFSET, "<I")
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise Malformed("no PE signature")
        self.coff = self.pe + 4
        self.machine = field(data, self.coff, "<H")
        self.section_count = field(data, self.coff + 2, "<H")
        self.time_stamp = field(data, self.coff + 4, "<I")
        optional_size = field(data, self.coff + 16, "<H")
        self.file_characteristics = field(data, self.coff + 18, "<H")
        self.opt = self.coff + COFF_HEADER_SIZE
        self.magic = field(data, self.opt, "<H")
        if self.magic not in OPT_IMAGE_BASE:
            return
        self.pointer_size = 8 if self.magic == PE32_PLUS_MAGIC else 4
        self.entry = field(data, self.opt + OPT_ENTRY_POINT, "<I")
        base_offset, base_format = OPT_IMAGE_BASE[self.magic]
        self.image_base = field(data, self.opt + base_offset, base_format)
        self.section_alignment = field(data, self.opt + OPT_SECTION_ALIGNMENT, "<I")
        self.size_of_image = field(data, self.opt + OPT_SIZE_OF_IMAGE, "<I")
        self.subsystem = field(data, self.opt + OPT_SUBSYSTEM, "<H")
        self.dll_characteristics = field(data, self.opt + OPT_DLL_CHARACTERISTICS, "<H")
        directory_count = field(data, self.opt + OPT_NUMBER_OF_RVA_AND_SIZES[self.magic], "<I")
        self.reloc_dir = self.opt + OPT_DATA_DIRECTORIES[self.magic] + 8 * DIRECTORY_BASE_RELOCATION
        if directory_count > DIRECTORY_BASE_RELOCATION:
            self.reloc_rva = field(data, self.reloc_dir, "<I")
            self.reloc_size = field(data, self.reloc_dir + 4, "<I")
        else:
            self.reloc_rva = self.reloc_size = 0
        self.debug_dir = self.opt + OPT_DATA_DIRECTORIES[self.magic] + 8 * DIRECTORY_DEBUG
        self.debug_size = field(data, self.debug_dir + 4, "<I") if directory_count > DIRECTORY_DEBUG else 0
        self.sections = []
        table = self.opt + optional_size
        for index in range(self.section_count):
            header = table + index * SECTION_HEADER_SIZE
            name = bytes(data[header:header + 8]).rstrip(b"\0").decode("ascii", "replace")
            self.sections.append({
                "header": header,
                "name": name,
                "vsize": field(data, header + 8, "<I"),
                "rva": field(data, header + 12, "<I"),
                "raw_size": field(data, header + 16, "<I"),
                "raw": field(data, header + 20, "<I"),
                "flags": field(data, header + 36, "<I"),
            })

    def section_at(self, rva):
        for section in self.sections:
            if section["rva"] <= rva < section["rva"] + max(section["vsize"], section["raw_size"]):
                return section
        return None

    def file_bytes(self, rva, size):
        section = self.section_at(rva)
        if section is None:
            raise Malformed(f"RVA 0x{rva:x} lies in no section")
        start = section["raw"] + rva - section["rva"]
        if rva + size > section["rva"] + section["raw_size"] or start + size > len(self.data):
            raise Malformed(f"RVA 0x{rva:x}+{size} lies outside the file data of {section['name']}")
        return self.data[start:start + size]

    def relocated_rvas(self, allowed, pointer_kind):
        """The RVAs of pointers covered by relocations of pointer_kind; raises
        Malformed on a bad block or on a relocation of a kind not allowed."""
        covered = set()
        if self.reloc_size == 0:
            return covered
        table = self.file_bytes(self.reloc_rva, self.reloc_size)
        offset = 0
        while offset < len(table):
            if offset + 8 > len(table):
                raise Malformed("truncated base relocation block")
            page, block_size = struct.unpack_from("<II", table, offset)
            if block_size < 8 or offset + block_size > len(table) or block_size % 2:
                raise Malformed(f"base relocation block of size {block_size} at 0x{offset:x}")
            for entry_offset in range(offset + 8, offset + block_size, 2):
                entry = struct.unpack_from("<H", table, entry_offset)[0]
                kind, rva = entry >> 12, page + (entry & 0xFFF)
                if kind == REL_BASED_ABSOLUTE:
                    continue
                if kind not in allowed:
                    raise Malformed(f"base relocation of type {kind} at RVA 0x{rva:x}")
                if rva + RELOCATION_SIZE[kind] > self.size_of_image:
                    raise Malformed(f"base relocation at RVA 0x{rva:x} lies outside the image")
                if kind == pointer_kind:
                    covered.add(rva)
            offset += block_size
        return covered


def check(data, subsystem, arch, sbat=None):
    """Returns the list of problems of the image in data (empty when it is sound);
    sbat: the text its .sbat section must hold, or None."""
    try:
        image = Image(data)
    except Malformed as error:
        return [f"malformed image: {error}"]
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append(f"machine is 0x{image.machine:x}, not {arch} (0x{MACHINES[arch]:x})")
    if image.magic != MAGICS[arch]:
        kind = "PE32+" if MAGICS[arch] == PE32_PLUS_MAGIC else "PE32"
        problems.append(f"optional header magic is 0x{image.magic:x}, not {kind} (0x{MAGICS[arch]:x})")
        return problems
    if image.subsystem != subsystem:
        problems.append(f"subsystem is {image.subsystem}, not {subsystem}")
    entry_section = image.section_at(image.entry) if image.entry else None
    if entry_section is None or not entry_section["flags"] & SCN_MEM_EXECUTE:
        problems.append(f"entry point 0x{image.entry:x} is not in an executable section")
    if image.section_alignment != REQUIRED_SECTION_ALIGNMENT:
        problems.append(f"section alignment is {image.section_alignment}, not {REQUIRED_SECTION_ALIGNMENT}")
    for section in image.sections:
        if section["rva"] % REQUIRED_SECTION_ALIGNMENT:
            problems.append(f"section {section['name']} starts at 0x{section['rva']:x}, not on a page")
        if section["flags"] & SCN_MEM_WRITE and section["flags"] & SCN_MEM_EXECUTE:
            problems.append(f"section {section['name']} is both writable and executable")
    if not image.dll_characteristics & DLL_CHARACTERISTICS_NX_COMPAT:
        problems.append("NX_COMPAT is not set in DllCharacteristics")
    if image.time_stamp != 0:
        problems.append(f"the COFF time stamp is 0x{image.time_stamp:x}, not 0: builds at other times differ")
    if image.debug_size != 0:
        problems.append("the image has a debug directory: builds from other checkouts differ")
    problems += check_relocations(image, arch)
    if sbat is not None:
        problems += check_sbat(image, sbat)
    return problems


def check_relocations(image, arch):
    pointer_kind = POINTER_RELOCATION[arch]
    try:
        covered = image.relocated_rvas({pointer_kind} | CODE_RELOCATIONS.get(arch, set()), pointer_kind)
    except Malformed as error:
        return [f"bad base relocations: {error}"]
    problems = []
    if covered and image.file_characteristics & FILE_RELOCS_STRIPPED:
        problems.append("relocations present but the file says they were stripped")
    low, high = image.image_base, image.image_base + image.size_of_image
    for section in image.sections:
        if not section["flags"] & SCN_CNT_INITIALIZED_DATA or section["rva"] == image.reloc_rva:
            continue
        size = min(section["vsize"], section["raw_size"])
        raw = image.data[section["raw"]:section["raw"] + size]
        width = image.pointer_size
        for offset in range(0, len(raw) - width + 1, width):
            value = struct.unpack_from("<Q" if width == 8 else "<I", raw, offset)[0]
            rva = section["rva"] + offset
            if low <= value < high and rva not in covered:
                problems.append(f"absolute address 0x{value:x} at RVA 0x{rva:x} ({section['name']}) "
                                "has no base relocation")
    return problems


def sbat_problems(text):
    """What keeps text from being an SBAT section's text."""
    lines = text.splitlines()
    if not lines or not lines[0].startswith(SBAT_HEADER):
        return [f"the SBAT text does not start with the format line ({SBAT_HEADER}...)"]
    problems = []
    for number, line in enumerate(lines, 1):
        fields = line.split(",")
        if len(fields) != SBAT_FIELDS or not all(fields):
            problems.append(f"SBAT line {number} has not {SBAT_FIELDS} non-empty fields: {line!r}")
        elif not fields[1].isdigit() or int(fields[1]) < 1:
            problems.append(f"SBAT line {number} has no positive generation: {line!r}")
    return problems


def check_sbat(image, text):
    sections = [section for section in image.sections if section["name"] == SBAT_SECTION]
    if not sections:
        return [f"no {SBAT_SECTION} section"]
    section = sections[0]
    problems = []
    if section["flags"] & (SCN_MEM_WRITE | SCN_MEM_EXECUTE):
        problems.append(f"the {SBAT_SECTION} section is writable or executable")
    if not section["flags"] & SCN_MEM_READ or not section["flags"] & SCN_CNT_INITIALIZED_DATA:
        problems.append(f"the {SBAT_SECTION} section is not readable initialised data")
    size = min(section["vsize"], section["raw_size"])
    held = bytes(image.data[section["raw"]:section["raw"] + size]).rstrip(b"\0")
    if held != text.encode("ascii"):
        problems.append(f"the {SBAT_SECTION} section holds {held[:80]!r}..., not the SBAT text given")
    return problems + sbat_problems(held.decode("ascii", "replace"))


def damaged_copies(data, arch, sbat=None):
    """(what was damaged, the damaged bytes, a text the refusal must contain)."""
    image = Image(data)

    def patched(offset, fmt, value):
        copy = bytearray(data)
        struct.pack_into(fmt, copy, offset, value)
        return copy

    first = image.sections[0]
    other_magic = PE32_MAGIC if image.magic == PE32_PLUS_MAGIC else PE32_PLUS_MAGIC
    cases = [
        ("machine ARMNT", patched(image.coff, "<H", MACHINE_ARMNT), "machine"),
        *[(f"machine {other}", patched(image.coff, "<H", machine), "machine")
          for other, machine in MACHINES.items() if other != arch],
        (f"magic 0x{other_magic:x}", patched(image.opt, "<H", other_magic), "magic"),
        ("other subsystem", patched(image.opt + OPT_SUBSYSTEM, "<H", image.subsystem ^ 1), "subsystem"),
        ("no entry point", patched(image.opt + OPT_ENTRY_POINT, "<I", 0), "entry point"),
        ("512-byte sections", patched(image.opt + OPT_SECTION_ALIGNMENT, "<I", 512), "section alignment"),
        ("NX_COMPAT cleared", patched(image.opt + OPT_DLL_CHARACTERISTICS, "<H",
                                      image.dll_characteristics & ~DLL_CHARACTERISTICS_NX_COMPAT), "NX_COMPAT"),
        ("W+X section", patched(first["header"] + 36, "<I", first["flags"] | SCN_MEM_WRITE | SCN_MEM_EXECUTE),
         "writable and executable"),
        ("truncated file", bytearray(data[:image.opt + 8]), "malformed"),
        ("time stamp set", patched(image.coff + 4, "<I", 0x6789ABCD), "time stamp"),
        ("debug directory", patched(image.debug_dir + 4, "<I", 28), "debug directory"),
    ]
    if image.reloc_size:
        cases.append(("relocations dropped", patched(image.reloc_dir + 4, "<I", 0), "no base relocation"))
        cases.append(("relocation block overrun", patched(image.reloc_dir + 4, "<I", image.reloc_size + 4096),
                      "bad base relocations"))
    sbat_sections = [section for section in image.sections if section["name"] == SBAT_SECTION]
    if sbat is not None and sbat_sections:
        section = sbat_sections[0]
        renamed = bytearray(data)
        renamed[section["header"]:section["header"] + 8] = b".sbax\0\0\0"
        cases.append((".sbat section missing", renamed, f"no {SBAT_SECTION} section"))
        cases.append((".sbat section writable", patched(section["header"] + 36, "<I",
                                                        section["flags"] | SCN_MEM_WRITE), "writable or executable"))
        cases.append((".sbat text changed", patched(section["raw"] + len(SBAT_HEADER), "<B", ord("9")),
                      "not the SBAT text given"))
    return cases


def self_test(data, subsystem, arch, sbat=None):
    failures = 0
    for what, copy, expected in damaged_copies(data, arch, sbat):
        problems = check(bytes(copy), subsystem, arch, sbat)
        if any(expected in problem for problem in problems):
            print(f"ok: refused with {what}")
        else:
            print(f"FAIL: {what} not refused for '{expected}' (got: {problems or 'no problem'})")
            failures += 1
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--arch", choices=sorted(MACHINES), default="x64")
    parser.add_argument("--subsystem", type=int, default=11)
    parser.add_argument("--sbat", help="the text file the image's .sbat section must hold")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    with open(args.image, "rb") as handle:
        data = handle.read()
    sbat = None
    if args.sbat:
        with open(args.sbat, encoding="ascii") as handle:
            sbat = handle.read()
    failures = self_test(data, args.subsystem, args.arch, sbat) if args.self_test else 0
    problems = check(data, args.subsystem, args.arch, sbat)
    for problem in problems:
        print(f"FAIL: {args.image}: {problem}")
    if not problems:
        kind = "PE32+" if MAGICS[args.arch] == PE32_PLUS_MAGIC else "PE32"
        print(f"ok: {args.image} is a sound {kind} {args.arch} image of subsystem {args.subsystem}"
              + (" with its SBAT section" if sbat is not None else ""))
    return 1 if problems or failures else 0


if __name__ == "__main__":
    sys.exit(main())
