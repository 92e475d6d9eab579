# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The USB case of `make bench`: the firmware case's two disks (the same
256 MiB file and 10,000-entry directory on NTFS and on FAT32) as USB mass
storage devices on QEMU's xHCI controller, driven by the firmware's own USB
stack, where every device request costs a round trip, as on real USB sticks
and SD cards.

BenchRead.efi reads the file whole from each volume in turn in Reads of
512 B, 4 KiB, 64 KiB and 1 MiB (a warm-up round, then ROUNDS), and the
Shell lists each directory in turn (output to NUL). Timed by the host's
clock as marker lines reach the serial log, as in the firmware case; each
ratio is the median of the rounds' NTFS / FAT ratios."""

import os
import statistics

import firmware_case
from firmware_case import FAT_LABEL, NTFS_LABEL, READ_BYTES, uefi_shell

NAME = "firmware-usb"
# The listing alone, without the reads (`make bench CASE=usb-ls-10k`).
LS_NAME = "usb-ls-10k"
PLATFORM = "x64"
WHAT = ("QEMU + OVMF, both disks on USB mass storage (xHCI, the firmware's USB stack): read of a 256 MiB file "
        "in 512 B, 4 KiB, 64 KiB and 1 MiB Reads, and Shell ls of a 10,000-entry directory, NTFS through the "
        "driver vs FAT32 through the firmware's driver")
VOLUMES = firmware_case.VOLUMES
PIECES = [512, 4096, 64 << 10, 1 << 20]
ROUNDS = 3
LS_ROUNDS = 3
# The xHCI controller's PCI slot; the FAT disk on its first port, the NTFS
# disk on its second, so the Shell maps the system partition FS0, the FAT
# disk FS1 and the NTFS disk FS2 (mappings follow the device paths' order).
XHCI_SLOT = 0x10
FAT_PORT, NTFS_PORT = 1, 2
FAT_MAPPING, NTFS_MAPPING = "FS1", "FS2"
# Emulated USB is slow; a run before read-ahead took minutes per round.
BASE_TIMEOUT = 3600


def piece_text(piece):
    if piece < 1024:
        return "%d B" % piece
    return "%d KiB" % (piece >> 10) if piece < (1 << 20) else "%d MiB" % (piece >> 20)


def piece_name(piece):
    if piece < 1024:
        return "%d" % piece
    return "%dk" % (piece >> 10) if piece < (1 << 20) else "%dm" % (piece >> 20)


def startup(pieces=PIECES):
    lines = ["fs0:", "load KorrinNtfsDxe.efi", "connect -r", "map -r"]
    lines += ["BenchRead.efi %d %d" % (piece, ROUNDS) for piece in pieces]
    for number in range(1, LS_ROUNDS + 1):
        for label, mapping in ((FAT_LABEL, FAT_MAPPING), (NTFS_LABEL, NTFS_MAPPING)):
            lines += ["echo KORRIN-BENCH begin ls %s %d" % (label, number),
                      "ls %s:\\WIDE > NUL" % mapping,
                      "echo KORRIN-BENCH end ls %s %d" % (label, number)]
    lines += ["map", "echo KORRIN-BENCH-FINISHED", "reset -s"]
    return "\n".join(lines) + "\n"


def usb_disks(volumes):
    """QEMU arguments for the xHCI controller and the two USB disks."""
    args = ["-device", "qemu-xhci,id=xhci,addr=0x%x" % XHCI_SLOT]
    for name, image, port in (("ufat", "fw-fat.img", FAT_PORT), ("untfs", "fw-ntfs.img", NTFS_PORT)):
        args += ["-drive", "file=%s,format=raw,if=none,id=%s" % (os.path.join(volumes, image), name),
                 "-device", "usb-storage,bus=xhci.0,port=%d,drive=%s" % (port, name)]
    return args


def pairs_of(watch, kind, numbers):
    ntfs = [watch.seconds(kind, NTFS_LABEL, n) for n in numbers]
    fat = [watch.seconds(kind, FAT_LABEL, n) for n in numbers]
    pairs = [(a, b) for a, b in zip(ntfs, fat) if a is not None and b is not None]
    result = {"ntfs_seconds": ntfs, "fat_seconds": fat}
    if pairs:
        result.update({"ntfs_median_s": statistics.median(a for a, _ in pairs),
                       "fat_median_s": statistics.median(b for _, b in pairs),
                       "ratio": statistics.median(a / b for a, b in pairs), "pairs": len(pairs)})
    return result


def run(build, volumes, unmade, ls_budget, line, pieces=PIECES):
    """pieces: the piece sizes to read (none: the listing alone)."""
    prepared = firmware_case.prepare(build, unmade, "firmware-usb", startup(pieces))
    if isinstance(prepared, dict):
        return prepared
    platform, work, log, esp = prepared
    command = uefi_shell.qemu_command(platform, work, esp, [], False, log) + usb_disks(volumes)
    timeout = BASE_TIMEOUT + LS_ROUNDS * ls_budget
    watch, qemu, cut_short, transcript = firmware_case.watch_session(command, log, timeout, ls_budget, line, "usb ")
    result = {"status": "ran", "what": WHAT, "log": log + ".txt",
              "timed_out": qemu.returncode in (uefi_shell.TIMED_OUT, uefi_shell.KILLED), "reads": {}}
    for piece in pieces:
        kind = "read-%d" % piece
        whole = all(watch.ends.get((kind, label, n), (0, ["0", "1"]))[1][:2] == [str(READ_BYTES), "0" * 16]
                    for label in (NTFS_LABEL, FAT_LABEL) for n in range(0, ROUNDS + 1))
        entry = pairs_of(watch, kind, range(1, ROUNDS + 1))
        entry["complete"] = whole and entry.get("pairs") == ROUNDS
        result["reads"][str(piece)] = entry
    result["ls"] = pairs_of(watch, "ls", range(1, LS_ROUNDS + 1))
    if cut_short:
        result["ls"]["cut_short"] = {"label": cut_short[1], "round": cut_short[2], "budget_s": ls_budget}
    found = uefi_shell.mappings(transcript)
    controller = "PciRoot(0x0)/Pci(0x%X,0x0)/USB(" % XHCI_SLOT
    result["mappings_as_expected"] = (found.get(FAT_MAPPING, "").startswith(controller + "0x%X," % (FAT_PORT - 1))
                                      and found.get(NTFS_MAPPING, "").startswith(
                                          controller + "0x%X," % (NTFS_PORT - 1)))
    return result


def table_rows(result):
    if not result:
        return []
    if result["status"] != "ran":
        return [[NAME, "skipped", "", "", "", "", result["reason"]]]
    rows = []
    for piece in (p for p in PIECES if str(p) in result["reads"]):
        read = result["reads"][str(piece)]
        name = "usb-read-%s" % piece_name(piece)
        if read["complete"]:
            rows.append([name, "NTFS driver / FAT driver, %s Reads" % piece_text(piece),
                         "%.2f s" % read["ntfs_median_s"], "%.2f s" % read["fat_median_s"], "%.2f" % read["ratio"],
                         "", "%.0f MB/s vs %.0f MB/s" % (READ_BYTES / read["ntfs_median_s"] / 1e6,
                                                         READ_BYTES / read["fat_median_s"] / 1e6)])
        else:
            rows.append([name, "failed", "", "", "", "", "BenchRead.efi did not read the whole file from both "
                         "volumes in every round; see " + result["log"]])
    ls = result["ls"]
    note = "" if result["mappings_as_expected"] else "the Shell's mappings were not as expected: see the log"
    if "ratio" in ls and "cut_short" not in ls:
        rows.append(["usb-ls-10k", "NTFS driver / FAT driver", "%.2f s" % ls["ntfs_median_s"],
                     "%.2f s" % ls["fat_median_s"], "%.2f" % ls["ratio"], "",
                     ("%d rounds" % ls["pairs"]) + ("; " + note if note else "")])
    else:
        rows.append(["usb-ls-10k", "failed", "", "", "", "", "no complete pair of listings; see " + result["log"]])
    return rows
