#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Rewrites the machine type in the COFF header of a PE image.

    SetPeMachine.py IMAGE MACHINE

lld-link marks 32-bit ARM images 0x1C4 (ARMNT, the Windows flavour), while
UEFI firmware loads ARM images marked 0x1C2 (ARM/Thumb) and refuses the
other with EFI_UNSUPPORTED. The code is the same Thumb-2 either way. The
image carries no checksum (lld-link writes 0), so nothing else changes.
"""

import struct
import sys

DOS_LFANEW_OFFSET = 0x3C
PE_SIGNATURE = b"PE\0\0"


def main(image, machine):
    with open(image, "r+b") as handle:
        data = bytearray(handle.read())
        if data[:2] != b"MZ":
            raise SystemExit(f"{image}: no MZ header")
        pe = struct.unpack_from("<I", data, DOS_LFANEW_OFFSET)[0]
        if data[pe:pe + 4] != PE_SIGNATURE:
            raise SystemExit(f"{image}: no PE signature")
        struct.pack_into("<H", data, pe + 4, machine)
        handle.seek(0)
        handle.write(data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2], 0)))
