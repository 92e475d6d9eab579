# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware case of `make bench`: one QEMU + OVMF run (software
emulation) with an NTFS disk read through our driver and a FAT32 disk read
through the firmware's own FAT driver, both virtio-blk with 512-byte blocks,
holding the same 256 MiB file and a directory of 10,000 empty files.

Timed by the host's clock as marker lines reach the serial log (polled every
few milliseconds): BenchRead.efi reads the file whole from each volume in
turn (a warm-up round, then five), the Shell lists each directory in turn
(output to NUL, so the console's cost stays out), and `connect -r` plus
`map -r` is timed without the driver (nothing new to bind) and with it
(binding and mapping the NTFS volume)."""

import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts", "firmware"))
import uefi_shell  # noqa: E402

NAME = "firmware"
PLATFORM = "x64"
WHAT = ("QEMU + OVMF: read of a 256 MiB file and Shell ls of a 10,000-entry directory, NTFS through the driver "
        "vs FAT32 through the firmware's driver; connect -r to mapping")
VOLUMES = ["fw-ntfs", "fw-fat"]
NTFS_LABEL, FAT_LABEL = "BENCHNTFS", "BENCHFAT"
FAT_SLOT, NTFS_SLOT = 0x10, 0x11
# After the driver's `map -r` the Shell numbers mappings in device-path
# order: the system partition FS0, the FAT disk FS1, the NTFS disk FS2.
FAT_MAPPING, NTFS_MAPPING = "FS1", "FS2"
LS_ROUNDS = 3
LS_BUDGET = 300
READ_BYTES = 256 << 20
POLL_SECONDS = 0.005
# Boot, reads and the FAT listings take a few minutes under emulation.
BASE_TIMEOUT = 900
MARKER = re.compile(r"KORRIN-BENCH (begin|end) (\S+) (\S+) (\d+)(.*)$")


def startup():
    lines = ["fs0:",
             "echo KORRIN-BENCH begin connect none 0", "connect -r", "map -r", "echo KORRIN-BENCH end connect none 0",
             "load KorrinNtfsDxe.efi",
             "echo KORRIN-BENCH begin connect ntfs 0", "connect -r", "map -r", "echo KORRIN-BENCH end connect ntfs 0",
             "BenchRead.efi"]
    for number in range(1, LS_ROUNDS + 1):
        for label, mapping in ((FAT_LABEL, FAT_MAPPING), (NTFS_LABEL, NTFS_MAPPING)):
            lines += ["echo KORRIN-BENCH begin ls %s %d" % (label, number),
                      "ls %s:\\WIDE > NUL" % mapping,
                      "echo KORRIN-BENCH end ls %s %d" % (label, number)]
    lines += ["map", "echo KORRIN-BENCH-FINISHED", "reset -s"]
    return "\n".join(lines) + "\n"


class Watch:
    """Reads the serial log as QEMU writes it and timestamps each marker."""

    def __init__(self, log):
        self.log, self.offset, self.pending = log, 0, b""
        self.begins, self.ends, self.open_since = {}, {}, {}

    def poll(self):
        try:
            with open(self.log, "rb") as handle:
                handle.seek(self.offset)
                data = handle.read()
        except OSError:
            return
        now = time.perf_counter()
        self.offset += len(data)
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for raw in lines:
            text = uefi_shell.clean(raw.decode("utf-8", "replace")).strip()
            match = MARKER.match(text)
            if not match:
                continue
            edge, kind, label, number, rest = match.groups()
            key = (kind, label, int(number))
            if edge == "begin":
                self.begins[key] = now
                self.open_since[key] = now
            else:
                self.ends[key] = (now, rest.split())
                self.open_since.pop(key, None)

    def seconds(self, kind, label, number):
        key = (kind, label, number)
        if key in self.begins and key in self.ends:
            return self.ends[key][0] - self.begins[key]
        return None


def prepare(build, unmade, work_name, startup_text):
    """The driver, BenchRead.efi and a system partition for one session in
    build/work_name: (platform, work, log, esp), or a "skipped" result."""
    missing = [v for v in VOLUMES if v in unmade]
    driver = os.path.join(build, "KorrinNtfsDxe.efi")
    reader = os.path.join(build, "BenchRead.efi")
    if missing:
        return {"status": "skipped", "reason": "volume not made: " + ", ".join(missing)}
    for path in (driver, reader):
        if not os.path.exists(path):
            return {"status": "skipped", "reason": "%s not built" % os.path.basename(path)}
    platform = uefi_shell.PLATFORMS[PLATFORM]
    try:
        uefi_shell.find_firmware(platform)
    except SystemExit as error:
        return {"status": "skipped", "reason": str(error)}
    work = os.path.join(build, work_name)
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "serial.log")
    esp = os.path.join(work, "esp.img")
    uefi_shell.make_esp(esp, uefi_shell.DEFAULT_ESP_MB, esp_files=[driver, reader], startup=startup_text)
    return platform, work, log, esp


def watch_session(command, log, timeout, ls_budget, line, prefix=""):
    """Runs QEMU, reporting each timed step as it ends and stopping the
    session when a listing runs past ls_budget. Returns (watch, qemu,
    cut_short: the (kind, label, round) stopped, or None, and the transcript)."""
    if os.path.exists(log):
        os.remove(log)
    watch = Watch(log)
    qemu = subprocess.Popen(["timeout", "-k", "10", str(timeout), *command], stdin=subprocess.DEVNULL)
    cut_short, reported = None, set()
    while qemu.poll() is None:
        time.sleep(POLL_SECONDS)
        watch.poll()
        for key, when in list(watch.open_since.items()):
            if key[0] == "ls" and time.perf_counter() - when > ls_budget:
                cut_short = key
        for key in watch.ends:
            if key not in reported:
                reported.add(key)
                seconds = watch.seconds(*key)
                if seconds is not None:
                    line("%s%s %s round %d: %.2f s" % (prefix, key[0], key[1], key[2], seconds))
        if cut_short:
            line("%sls %s round %d still running after %d s: stopping QEMU" % (prefix, cut_short[1], cut_short[2],
                                                                               ls_budget))
            qemu.terminate()
            qemu.wait()
            break
    watch.poll()
    transcript = uefi_shell.clean(uefi_shell.read_log(log))
    with open(log + ".txt", "w") as handle:
        handle.write(transcript)
    return watch, qemu, cut_short, transcript


def run(build, volumes, unmade, ls_budget, line):
    prepared = prepare(build, unmade, "firmware", startup())
    if isinstance(prepared, dict):
        return prepared
    platform, work, log, esp = prepared
    disks = [uefi_shell.Disk(os.path.join(volumes, "fw-fat.img"), 512, FAT_SLOT),
             uefi_shell.Disk(os.path.join(volumes, "fw-ntfs.img"), 512, NTFS_SLOT)]
    command = uefi_shell.qemu_command(platform, work, esp, disks, False, log)
    timeout = BASE_TIMEOUT + LS_ROUNDS * ls_budget
    watch, qemu, cut_short, transcript = watch_session(command, log, timeout, ls_budget, line)
    result = {"status": "ran", "what": WHAT, "log": log + ".txt",
              "timed_out": qemu.returncode in (uefi_shell.TIMED_OUT, uefi_shell.KILLED)}

    def series(kind, label, numbers):
        return [watch.seconds(kind, label, n) for n in numbers]

    reads = {}
    for label in (NTFS_LABEL, FAT_LABEL):
        times = series("read", label, range(1, 6))
        good = all(watch.ends.get(("read", label, n), (0, ["0", "1"]))[1][:2] == [str(READ_BYTES), "0" * 16]
                   for n in range(0, 6))
        reads[label] = {"seconds": times, "complete": good and None not in times}
    if all(r["complete"] for r in reads.values()):
        pairwise = [a / b for a, b in zip(reads[NTFS_LABEL]["seconds"], reads[FAT_LABEL]["seconds"])]
        result["read"] = {"ntfs_median_s": statistics.median(reads[NTFS_LABEL]["seconds"]),
                          "fat_median_s": statistics.median(reads[FAT_LABEL]["seconds"]),
                          "ratio": statistics.median(pairwise), "pairwise": pairwise, "reads": reads}
    else:
        result["read"] = {"error": "BenchRead.efi did not read the whole file from both volumes", "reads": reads,
                          "missing": [l for l in transcript.splitlines() if "KORRIN-BENCH missing" in l]}
    ls_ntfs = series("ls", NTFS_LABEL, range(1, LS_ROUNDS + 1))
    ls_fat = series("ls", FAT_LABEL, range(1, LS_ROUNDS + 1))
    pairs = [(a, b) for a, b in zip(ls_ntfs, ls_fat) if a is not None and b is not None]
    result["ls"] = {"ntfs_seconds": ls_ntfs, "fat_seconds": ls_fat}
    if pairs:
        result["ls"].update({"ntfs_median_s": statistics.median(a for a, _ in pairs),
                             "fat_median_s": statistics.median(b for _, b in pairs),
                             "ratio": statistics.median(a / b for a, b in pairs), "pairs": len(pairs)})
    if cut_short:
        result["ls"]["cut_short"] = {"label": cut_short[1], "round": cut_short[2], "budget_s": ls_budget,
                                     "fat_median_s": statistics.median(t for t in ls_fat if t is not None)
                                     if any(t is not None for t in ls_fat) else None}
    found = uefi_shell.mappings(transcript)
    result["mappings_as_expected"] = (found.get(FAT_MAPPING, "").startswith("PciRoot(0x0)/Pci(0x%X,0x0)" % FAT_SLOT)
                                      and found.get(NTFS_MAPPING, "").startswith(
                                          "PciRoot(0x0)/Pci(0x%X,0x0)" % NTFS_SLOT))
    result["connect"] = {"without_driver_s": watch.seconds("connect", "none", 0),
                         "with_driver_s": watch.seconds("connect", "ntfs", 0)}
    return result


def table_rows(result):
    if not result:
        return []
    if result["status"] != "ran":
        return [[NAME, "skipped", "", "", "", "", result["reason"]]]
    rows = []
    read = result["read"]
    if "ratio" in read:
        rows.append(["fw-read-256m", "NTFS driver / FAT driver", "%.2f s" % read["ntfs_median_s"],
                     "%.2f s" % read["fat_median_s"], "%.2f" % read["ratio"], "",
                     "%.0f MB/s vs %.0f MB/s" % (READ_BYTES / read["ntfs_median_s"] / 1e6,
                                                 READ_BYTES / read["fat_median_s"] / 1e6)])
    else:
        rows.append(["fw-read-256m", "failed", "", "", "", "", read["error"]])
    ls = result["ls"]
    note = "" if result["mappings_as_expected"] else "the Shell's mappings were not as expected: see the log"
    if "ratio" in ls:
        rows.append(["fw-ls-10k", "NTFS driver / FAT driver", "%.2f s" % ls["ntfs_median_s"],
                     "%.2f s" % ls["fat_median_s"], "%.2f" % ls["ratio"], "",
                     ("%d rounds" % ls["pairs"]) + ("; " + note if note else "")])
    elif "cut_short" in ls:
        cut = ls["cut_short"]
        fat = cut["fat_median_s"]
        rows.append(["fw-ls-10k", "NTFS driver / FAT driver", "> %d s" % cut["budget_s"],
                     "%.2f s" % fat if fat else "?", "> %.0f" % (cut["budget_s"] / fat) if fat else "?", "",
                     "the NTFS ls was stopped after %d s" % cut["budget_s"]])
    else:
        rows.append(["fw-ls-10k", "failed", "", "", "", "", "no complete pair of listings; see " + result["log"]])
    connect = result["connect"]
    if connect["with_driver_s"] is not None and connect["without_driver_s"] is not None:
        rows.append(["fw-connect", "connect -r + map -r: with the NTFS disk to bind / nothing new",
                     "%.2f s" % connect["with_driver_s"], "%.2f s" % connect["without_driver_s"],
                     "%.2f" % (connect["with_driver_s"] / connect["without_driver_s"]), "", "one run each"])
    return rows
