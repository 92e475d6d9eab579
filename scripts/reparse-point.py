#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Sets reparse points through an ntfs-3g mount for make-test-images.sh.

  symlink PATH TARGET relative|absolute    a Windows symbolic link
  junction PATH TARGET                     a junction (mount point)
  tag PATH TAG_HEX                         a reparse point of TAG with 16 bytes of data
"""

import os
import struct
import sys

SYMLINK_TAG = 0xA000000C
MOUNT_POINT_TAG = 0xA0000003
SYMLINK_RELATIVE = 1


def set_point(path, tag, data):
    os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", tag, len(data), 0) + data,
                follow_symlinks=False)


def names(target):
    """Substitute and print names, each NUL-terminated, and their offsets and lengths."""
    substitute = target.encode("utf-16-le")
    printed = target.replace("\\??\\", "").encode("utf-16-le")
    header = struct.pack("<4H", 0, len(substitute), len(substitute) + 2, len(printed))
    return header, substitute + b"\0\0" + printed + b"\0\0"


def main(argv):
    if len(argv) == 5 and argv[1] == "symlink":
        header, buffer = names(argv[3])
        flags = SYMLINK_RELATIVE if argv[4] == "relative" else 0
        set_point(argv[2], SYMLINK_TAG, header + struct.pack("<I", flags) + buffer)
    elif len(argv) == 4 and argv[1] == "junction":
        header, buffer = names(argv[3])
        set_point(argv[2], MOUNT_POINT_TAG, header + buffer)
    elif len(argv) == 4 and argv[1] == "tag":
        set_point(argv[2], int(argv[3], 16), bytes(range(16)))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
