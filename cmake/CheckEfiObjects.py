#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Refuses COFF objects that need start-up code the EFI image does not have.

    CheckEfiObjects.py OBJECT...

Nothing runs before the image's entry point: no C++ runtime walks the
initializer tables (.CRT$XC*, .CRT$XI*) or the terminator tables (.CRT$XP*,
.CRT$XT*), and firmware sets up no thread-local storage (.tls). An object
carrying one of those sections would link cleanly and then silently miss its
global constructor, so the link stops here instead, naming the file.
"""

import struct
import sys

COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
SECTION_NAME_SIZE = 8
FORBIDDEN = (".CRT$XC", ".CRT$XI", ".CRT$XP", ".CRT$XT", ".tls")


def section_names(data):
    count = struct.unpack_from("<H", data, 2)[0]
    symbols, symbol_count = struct.unpack_from("<II", data, 8)
    optional_size = struct.unpack_from("<H", data, 16)[0]
    strings = symbols + symbol_count * 18
    for index in range(count):
        header = COFF_HEADER_SIZE + optional_size + index * SECTION_HEADER_SIZE
        raw = data[header:header + SECTION_NAME_SIZE].rstrip(b"\0")
        if raw.startswith(b"/"):
            # A long name lives in the string table at the given decimal offset.
            start = strings + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        yield raw.decode("ascii", "replace")


def main(objects):
    failed = False
    for path in objects:
        with open(path, "rb") as handle:
            data = handle.read()
        for name in section_names(data):
            if name.startswith(FORBIDDEN):
                print(f"{path}: section {name} needs start-up code that the EFI image does not run "
                      "(a global constructor or destructor, or thread-local data)", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
