#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that a PE32+ file is an image current UEFI firmware will load.

    CheckEfiImage.py [--arch x64|aarch64] [--subsystem N] [--self-test] IMAGE

Checked: the architecture's machine type (x64 0x8664, aarch64 0xAA64), PE32+
optional header (0x20B), the given
subsystem (11 boot-service driver, 10 application), an entry point inside an
executable section, 4096-byte section alignment, no section both writable and
executable, NX_COMPAT in DllCharacteristics, and base relocations wherever the
image holds absolute addresses: every 8-byte value in an initialised data
section that points into the image must be covered by a DIR64 relocation, and
every relocation must lie inside the image.

--self-test first damages copies of IMAGE in memory, one property at a time,
and fails unless each damaged copy is refused for the right reason.
"""

import argparse
import struct
import sys

MACHINES = {"x64": 0x8664, "aarch64": 0xAA64}
PE32_PLUS_MAGIC = 0x20B
REQUIRED_SECTION_ALIGNMENT = 4096
DLL_CHARACTERISTICS_NX_COMPAT = 0x0100
FILE_RELOCS_STRIPPED = 0x0001
SCN_CNT_INITIALIZED_DATA = 0x00000040
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIRECTORY_BASE_RELOCATION = 5
REL_BASED_ABSOLUTE = 0
REL_BASED_DIR64 = 10

DOS_LFANEW_OFFSET = 0x3C
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
# Offsets inside the PE32+ optional header.
OPT_ENTRY_POINT = 16
OPT_IMAGE_BASE = 24
OPT_SECTION_ALIGNMENT = 32
OPT_SIZE_OF_IMAGE = 56
OPT_SUBSYSTEM = 68
OPT_DLL_CHARACTERISTICS = 70
OPT_NUMBER_OF_RVA_AND_SIZES = 108
OPT_DATA_DIRECTORIES = 112


class Malformed(Exception):
    pass


def field(data, offset, fmt):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"header field at 0x{offset:x} lies outside the file")
    return struct.unpack_from(fmt, data, offset)[0]


class Image:
    """The parsed headers of a PE32+ file, with the offsets needed to damage it."""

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
        optional_size = field(data, self.coff + 16, "<H")
        self.file_characteristics = field(data, self.coff + 18, "<H")
        self.opt = self.coff + COFF_HEADER_SIZE
        self.magic = field(data, self.opt, "<H")
        if self.magic != PE32_PLUS_MAGIC:
            return
        self.entry = field(data, self.opt + OPT_ENTRY_POINT, "<I")
        self.image_base = field(data, self.opt + OPT_IMAGE_BASE, "<Q")
        self.section_alignment = field(data, self.opt + OPT_SECTION_ALIGNMENT, "<I")
        self.size_of_image = field(data, self.opt + OPT_SIZE_OF_IMAGE, "<I")
        self.subsystem = field(data, self.opt + OPT_SUBSYSTEM, "<H")
        self.dll_characteristics = field(data, self.opt + OPT_DLL_CHARACTERISTICS, "<H")
        directory_count = field(data, self.opt + OPT_NUMBER_OF_RVA_AND_SIZES, "<I")
        self.reloc_dir = self.opt + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_BASE_RELOCATION
        if directory_count > DIRECTORY_BASE_RELOCATION:
            self.reloc_rva = field(data, self.reloc_dir, "<I")
            self.reloc_size = field(data, self.reloc_dir + 4, "<I")
        else:
            self.reloc_rva = self.reloc_size = 0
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

    def relocated_rvas(self):
        """The RVAs covered by DIR64 relocations; raises Malformed on a bad block."""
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
                if kind != REL_BASED_DIR64:
                    raise Malformed(f"base relocation of type {kind} at RVA 0x{rva:x}")
                if rva + 8 > self.size_of_image:
                    raise Malformed(f"base relocation at RVA 0x{rva:x} lies outside the image")
                covered.add(rva)
            offset += block_size
        return covered


def check(data, subsystem, arch):
    """Returns the list of problems of the image in data (empty when it is sound)."""
    try:
        image = Image(data)
    except Malformed as error:
        return [f"malformed image: {error}"]
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append(f"machine is 0x{image.machine:x}, not {arch} (0x{MACHINES[arch]:x})")
    if image.magic != PE32_PLUS_MAGIC:
        problems.append(f"optional header magic is 0x{image.magic:x}, not PE32+ (0x20b)")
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
    problems += check_relocations(image)
    return problems


def check_relocations(image):
    try:
        covered = image.relocated_rvas()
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
        for offset in range(0, len(raw) - 7, 8):
            value = struct.unpack_from("<Q", raw, offset)[0]
            rva = section["rva"] + offset
            if low <= value < high and rva not in covered:
                problems.append(f"absolute address 0x{value:x} at RVA 0x{rva:x} ({section['name']}) "
                                "has no base relocation")
    return problems


def damaged_copies(data, arch):
    """(what was damaged, the damaged bytes, a text the refusal must contain)."""
    image = Image(data)

    def patched(offset, fmt, value):
        copy = bytearray(data)
        struct.pack_into(fmt, copy, offset, value)
        return copy

    first = image.sections[0]
    cases = [
        ("machine i386", patched(image.coff, "<H", 0x14C), "machine"),
        *[(f"machine {other}", patched(image.coff, "<H", machine), "machine")
          for other, machine in MACHINES.items() if other != arch],
        ("PE32 magic", patched(image.opt, "<H", 0x10B), "magic"),
        ("other subsystem", patched(image.opt + OPT_SUBSYSTEM, "<H", image.subsystem ^ 1), "subsystem"),
        ("no entry point", patched(image.opt + OPT_ENTRY_POINT, "<I", 0), "entry point"),
        ("512-byte sections", patched(image.opt + OPT_SECTION_ALIGNMENT, "<I", 512), "section alignment"),
        ("NX_COMPAT cleared", patched(image.opt + OPT_DLL_CHARACTERISTICS, "<H",
                                      image.dll_characteristics & ~DLL_CHARACTERISTICS_NX_COMPAT), "NX_COMPAT"),
        ("W+X section", patched(first["header"] + 36, "<I", first["flags"] | SCN_MEM_WRITE | SCN_MEM_EXECUTE),
         "writable and executable"),
        ("truncated file", bytearray(data[:image.opt + 8]), "malformed"),
    ]
    if image.reloc_size:
        cases.append(("relocations dropped", patched(image.reloc_dir + 4, "<I", 0), "no base relocation"))
        cases.append(("relocation block overrun", patched(image.reloc_dir + 4, "<I", image.reloc_size + 4096),
                      "bad base relocations"))
    return cases


def self_test(data, subsystem, arch):
    failures = 0
    for what, copy, expected in damaged_copies(data, arch):
        problems = check(bytes(copy), subsystem, arch)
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
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    with open(args.image, "rb") as handle:
        data = handle.read()
    failures = self_test(data, args.subsystem, args.arch) if args.self_test else 0
    problems = check(data, args.subsystem, args.arch)
    for problem in problems:
        print(f"FAIL: {args.image}: {problem}")
    if not problems:
        print(f"ok: {args.image} is a sound PE32+ {args.arch} image of subsystem {args.subsystem}")
    return 1 if problems or failures else 0


if __name__ == "__main__":
    sys.exit(main())
