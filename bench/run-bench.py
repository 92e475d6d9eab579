#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""run-bench.py --build BUILD_BENCH [--case NAME] [--pairs N]

Runs the benchmark cases against their anchors and writes BUILD_BENCH/
results.json, results.md (the table for the README) and scaling.svg; a run
of one case writes results-NAME.json, results-NAME.md and scaling-NAME.svg.

Every case runs its variants in turn, round after round (A B A B ..., or
A B C for a case with two anchors), after a warm-up round that also checks
that korrin-ntfs gives the right result: a case whose feature the driver
does not have yet (it refuses the file, or gives other bytes) is skipped with
the reason. Each variant is a whole process, timed from its start to its
end, with the image in the page cache. A case reports the median time of
each variant and, for each of its ratios, the median of the ratios of the
rounds (never a ratio of figures from different runs), with the peak pool
bytes the simulated firmware saw (korrin-ntfs --stats) and the peak resident
memory of every process.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import firmware_case  # noqa: E402
import usb_case  # noqa: E402

DEFAULT_PAIRS = 5
# A case whose round takes less than SHORT_ROUND_S runs more rounds, as many
# as fit in SHORT_CASE_S, up to SHORT_CASE_MAX_PAIRS: a process of a few
# milliseconds varies by more than the cases' differences, and a median of
# five of them by as much.
SHORT_ROUND_S = 0.2
SHORT_CASE_S = 2.0
SHORT_CASE_MAX_PAIRS = 51
HASH_PIECE = 1 << 20
STATS_LINE = re.compile(rb"^stats pool_peak_bytes=(\d+) pool_bytes_in_use=(\d+) device_reads=(\d+) "
                        rb"device_bytes=(\d+)$", re.M)
MB = 1_000_000


class Variant:
    """One command of a case. expect: ("sha256", hex) of standard output,
    ("lines", n) or ("at least lines", n) of output lines (ntfsls adds "."),
    or None (exit status 0 only)."""

    def __init__(self, name, argv, korrin=False, expect=None, size=None):
        self.name, self.argv, self.korrin, self.expect, self.size = name, argv, korrin, expect, size


class Case:
    """memory: (variant, other variant) whose peak pool bytes are compared.
    one_cpu: every process of the case runs on one CPU, the same for all
    variants (False where an anchor runs processes side by side)."""

    def __init__(self, name, what, volumes, variants, ratios, waits_for=None, memory=None, one_cpu=True):
        self.name, self.what, self.volumes = name, what, volumes
        self.variants, self.ratios, self.waits_for, self.memory = variants, ratios, waits_for, memory
        self.one_cpu = one_cpu


def korrin(tool, image, *args, piece=None):
    argv = [tool, "--stats"]
    if piece:
        argv += ["--piece-size", str(piece)]
    return argv + [image] + list(args)


def raw_reader(image, ranges):
    """Reads the byte ranges of a file's clusters straight from the image."""
    commands = ["dd if=%s of=/dev/stdout bs=1M iflag=skip_bytes,count_bytes skip=%d count=%d status=none" %
                (image, offset, length) for offset, length in ranges]
    return ["sh", "-c", "; ".join(commands)]


def cases(tool, volumes, wim_tool):
    """The cases, built from the volumes' descriptions (missing volumes give
    cases that are skipped)."""
    def info(name):
        try:
            with open(os.path.join(volumes, name + ".json")) as handle:
                return json.load(handle)
        except OSError:
            return None

    def image(name):
        return os.path.join(volumes, name + ".img")

    def file_of(name, path):
        description = info(name)
        return description["files"][path] if description else {"size": 0, "sha256": "", "runs": 0, "ranges": []}

    files, compact = image("files"), image("compact")
    contiguous = file_of("files", "/contiguous.bin")
    fragmented = file_of("files", "/fragmented.bin")
    pieces = file_of("files", "/pieces.bin")
    packed = file_of("files", "/packed/compressible.txt")
    dirs = image("dirs")
    out = [
        Case("read-contiguous", "cat of a 1 GiB contiguous file to /dev/null, vs the same bytes read straight "
             "from the image (the raw device) and vs ntfscat", ["files"],
             [Variant("korrin-ntfs", korrin(tool, files, "cat", "/contiguous.bin"), True,
                      ("sha256", contiguous["sha256"]), contiguous["size"]),
              Variant("raw image", raw_reader(files, contiguous.get("ranges", [])), False,
                      ("sha256", contiguous["sha256"]), contiguous["size"]),
              Variant("ntfscat", ["ntfscat", files, "/contiguous.bin"], False,
                      ("sha256", contiguous["sha256"]), contiguous["size"])],
             [("korrin-ntfs", "raw image"), ("korrin-ntfs", "ntfscat")]),
        Case("read-fragmented", "cat of a 1 GiB file in %d runs vs the 1 GiB contiguous file on the same volume, "
             "and vs ntfscat of the fragmented file" % fragmented.get("runs", 0), ["files"],
             [Variant("korrin-ntfs fragmented", korrin(tool, files, "cat", "/fragmented.bin"), True,
                      ("sha256", fragmented["sha256"]), fragmented["size"]),
              Variant("korrin-ntfs contiguous", korrin(tool, files, "cat", "/contiguous.bin"), True,
                      ("sha256", contiguous["sha256"]), contiguous["size"]),
              Variant("ntfscat fragmented", ["ntfscat", files, "/fragmented.bin"], False,
                      ("sha256", fragmented["sha256"]), fragmented["size"])],
             [("korrin-ntfs fragmented", "korrin-ntfs contiguous"), ("korrin-ntfs fragmented", "ntfscat fragmented")],
             waits_for="files in thousands of runs (the stream reader for lived-in volumes)"),
        Case("read-small-pieces", "cat of a 256 MiB file in 4 KiB Reads vs in 1 MiB Reads", ["files"],
             [Variant("4 KiB Reads", korrin(tool, files, "cat", "/pieces.bin", piece=4096), True,
                      ("sha256", pieces["sha256"]), pieces["size"]),
              Variant("1 MiB Reads", korrin(tool, files, "cat", "/pieces.bin", piece=1 << 20), True,
                      ("sha256", pieces["sha256"]), pieces["size"])],
             [("4 KiB Reads", "1 MiB Reads")]),
        Case("list-10k", "ls of a directory of 10,000 entries vs ntfsls", ["dirs"],
             [Variant("korrin-ntfs", korrin(tool, dirs, "ls", "/wide10k"), True, ("lines", 10_000)),
              Variant("ntfsls", ["ntfsls", dirs, "-p", "/wide10k"], False, ("at least lines", 10_000))],
             [("korrin-ntfs", "ntfsls")]),
        Case("list-100k", "ls of a directory of 100,000 entries vs ntfsls, and vs ls of the 10,000-entry one "
             "(linear would be 10)", ["dirs"],
             [Variant("korrin-ntfs", korrin(tool, dirs, "ls", "/wide100k"), True, ("lines", 100_000)),
              Variant("ntfsls", ["ntfsls", dirs, "-p", "/wide100k"], False, ("at least lines", 100_000)),
              Variant("korrin-ntfs 10k", korrin(tool, dirs, "ls", "/wide10k"), True, ("lines", 10_000)),
              Variant("korrin-ntfs 10", korrin(tool, dirs, "ls", "/wide10"), True, ("lines", 10))],
             [("korrin-ntfs", "ntfsls"), ("korrin-ntfs", "korrin-ntfs 10k")],
             memory=("korrin-ntfs", "korrin-ntfs 10")),
        Case("open-wide", "stat of one file in the 100,000-entry directory vs one in a 10-entry directory "
             "on the same volume", ["dirs"],
             [Variant("in 100,000", korrin(tool, dirs, "stat", "/wide100k/file-050000.bin"), True),
              Variant("in 10", korrin(tool, dirs, "stat", "/wide10/file-000005.bin"), True)],
             [("in 100,000", "in 10")]),
        Case("mount", "info on a volume of about 110,000 MFT records in use vs on an empty volume",
             ["dirs", "empty"],
             [Variant("110,000 records", korrin(tool, dirs, "info"), True),
              Variant("empty", korrin(tool, image("empty"), "info"), True)],
             [("110,000 records", "empty")]),
        Case("read-compressed", "cat of a 300 MB compressible NTFS-compressed file vs ntfscat of it", ["files"],
             [Variant("korrin-ntfs", korrin(tool, files, "cat", "/packed/compressible.txt"), True,
                      ("sha256", packed["sha256"]), packed["size"]),
              Variant("ntfscat", ["ntfscat", files, "/packed/compressible.txt"], False,
                      ("sha256", packed["sha256"]), packed["size"])],
             [("korrin-ntfs", "ntfscat")], waits_for="NTFS-compressed files"),
    ]
    small, big = file_of("clusters-4k", "/big.bin"), file_of("clusters-2m", "/big.bin")
    out.append(Case(
        "read-big-clusters", "cat of a 256 MiB file on a volume of 2 MiB clusters vs the same file on one of "
        "4 KiB clusters", ["clusters-2m", "clusters-4k"],
        [Variant("2 MiB clusters", korrin(tool, image("clusters-2m"), "cat", "/big.bin"), True,
                 ("sha256", big["sha256"]), big["size"]),
         Variant("4 KiB clusters", korrin(tool, image("clusters-4k"), "cat", "/big.bin"), True,
                 ("sha256", small["sha256"]), small["size"])],
        [("2 MiB clusters", "4 KiB clusters")], waits_for="clusters above 64 KiB",
        memory=("2 MiB clusters", "4 KiB clusters")))
    # extract of a tree against the ntfs-3g mount and `cp -r` of it: each
    # round starts from an empty destination, and the mount's own start and
    # stop are part of the anchor as the tool's are part of it.
    tree, tree_info = image("tree"), info("tree") or {"files": 0, "bytes": 0}
    scratch = os.path.join(os.path.dirname(volumes), "extract-scratch")
    korrin_out, copy_out, mount = (os.path.join(scratch, name) for name in ("korrin", "cp", "mnt"))
    out.append(Case(
        "extract-tree", "extract of %d files (%d MB) in %d directories vs the ntfs-3g mount and cp -r of the same "
        "tree" % (tree_info["files"], tree_info["bytes"] // MB, tree_info.get("directories", 0)), ["tree"],
        [Variant("korrin-ntfs extract", ["sh", "-c", 'out=$1; shift; rm -rf "$out" && mkdir -p "${out%/*}" && '
                                        'exec "$@"', "sh", korrin_out] + korrin(tool, tree, "extract", korrin_out),
                 True, None, tree_info["bytes"]),
         Variant("ntfs-3g + cp -r", ["sh", "-c", 'rm -rf "$3" && mkdir -p "$2" && ntfs-3g -o ro "$1" "$2" && '
                                    'cp -r "$2/." "$3"; status=$?; umount "$2"; exit $status',
                                    "sh", tree, mount, copy_out], False, None, tree_info["bytes"])],
        [("korrin-ntfs extract", "ntfs-3g + cp -r")], one_cpu=False))
    compact_info = info("compact")
    plain = compact_info["files"]["/plain.bin"] if compact_info else {"size": 0, "sha256": ""}
    for algorithm in ("xpress4k", "xpress8k", "xpress16k", "lzx"):
        path = "/wof-%s.bin" % algorithm
        stored = compact_info["files"][path] if compact_info else {}
        library = [wim_tool, algorithm, str(plain["size"]), str(stored.get("stream_size", 0)), compact] + \
            ["%d:%d" % (offset, length) for offset, length in stored.get("stream_ranges", [])]
        out.append(Case(
            "compact-" + algorithm, "cat of a 256 MiB Compact OS file (%s) vs the WIM library decompressing the "
            "same chunks from the image, and vs the same bytes stored plainly" %
            algorithm.upper().replace("K", " KiB").replace("XPRESS", "XPRESS "), ["compact"],
            [Variant("Compact OS", korrin(tool, compact, "cat", path), True, ("sha256", plain["sha256"]),
                     plain["size"]),
             Variant("WIM library", library, False, ("sha256", plain["sha256"]), plain["size"]),
             Variant("plain", korrin(tool, compact, "cat", "/plain.bin"), True, ("sha256", plain["sha256"]),
                     plain["size"])],
            [("Compact OS", "WIM library"), ("Compact OS", "plain")], waits_for="Compact OS (WOF) files"))
    return out


def timed(argv, capture):
    """Runs argv; returns (seconds, exit status, stdout digest and line
    count or None, stderr, peak resident KiB)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    digest, lines = hashlib.sha256(), 0
    if capture:
        while True:
            piece = process.stdout.read(HASH_PIECE)
            if not piece:
                break
            digest.update(piece)
            lines += piece.count(b"\n")
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return seconds, process.returncode, (digest.hexdigest(), lines) if capture else None, stderr, usage.ru_maxrss


def check(variant, result):
    """None when the warm-up run gave what it should, else what went wrong."""
    _, code, output, stderr, _ = result
    if code != 0:
        said = [l for l in stderr.decode(errors="replace").splitlines() if l and not l.startswith("stats ")]
        return "exit %d%s" % (code, ": " + said[-1] if said else "")
    if variant.expect is None:
        return None
    kind, value = variant.expect
    if kind == "sha256" and output[0] != value:
        return "other bytes than the file holds"
    if kind == "lines" and output[1] != value:
        return "%d entries listed, not %d" % (output[1], value)
    if kind == "at least lines" and output[1] < value:
        return "%d entries listed, fewer than %d" % (output[1], value)
    return None


def run_case(case, pairs, progress):
    missing = [v for v in case.volumes if v in progress["unmade"]]
    if missing:
        return {"status": "skipped", "reason": "volume not made: " + ", ".join(missing)}
    # A process and its anchor on different CPUs differ by the CPUs' own
    # speeds and loads, which on a shared machine vary by more than the
    # cases do: one CPU, the first the run may use, takes them all.
    allowed = os.sched_getaffinity(0)
    if case.one_cpu:
        os.sched_setaffinity(0, {min(allowed)})
    try:
        return measure_case(case, pairs, progress)
    finally:
        os.sched_setaffinity(0, allowed)


def measure_case(case, pairs, progress):
    # Warm-up: every variant once, checked; this also fills the page cache.
    for variant in case.variants:
        problem = check(variant, timed(variant.argv, variant.expect is not None))
        if problem:
            who = "korrin-ntfs" if variant.korrin else variant.argv[0]
            reason = "%s (%s): %s" % (who, variant.name, problem)
            if case.waits_for and variant.korrin:
                reason = "waits for %s; %s" % (case.waits_for, reason)
            return {"status": "skipped", "reason": reason}
    samples = {v.name: {"seconds": [], "maxrss_kib": [], "stats": None} for v in case.variants}
    round_number = 0
    while round_number < pairs:
        round_s = 0.0
        for variant in case.variants:
            seconds, code, _, stderr, rss = timed(variant.argv, False)
            if code != 0:
                return {"status": "failed", "reason": "%s exit %d in round %d" % (variant.name, code, round_number)}
            round_s += seconds
            sample = samples[variant.name]
            sample["seconds"].append(seconds)
            sample["maxrss_kib"].append(rss)
            stats = STATS_LINE.search(stderr)
            if stats:
                sample["stats"] = dict(zip(("pool_peak_bytes", "pool_bytes_in_use", "device_reads", "device_bytes"),
                                           (int(x) for x in stats.groups())))
        # The first round says how long the case's rounds are (the warm-up
        # round read the images from the disk).
        if round_number == 0 and round_s < SHORT_ROUND_S:
            pairs = max(pairs, min(SHORT_CASE_MAX_PAIRS, int(SHORT_CASE_S / max(round_s, 1e-3))))
        round_number += 1
        progress["line"]("%s: round %d of %d" % (case.name, round_number, pairs))
    result = {"status": "ran", "what": case.what, "pairs": pairs, "variants": {}, "ratios": []}
    for variant in case.variants:
        sample = samples[variant.name]
        entry = {"median_s": statistics.median(sample["seconds"]), "seconds": sample["seconds"],
                 "maxrss_kib": max(sample["maxrss_kib"]), "command": variant.argv}
        if sample["stats"]:
            entry.update(sample["stats"])
        if variant.size:
            entry["mb_per_s"] = variant.size / entry["median_s"] / MB
        result["variants"][variant.name] = entry
    for numerator, denominator in case.ratios:
        pairwise = [a / b for a, b in zip(samples[numerator]["seconds"], samples[denominator]["seconds"])]
        result["ratios"].append({"numerator": numerator, "denominator": denominator,
                                 "median": statistics.median(pairwise), "pairwise": pairwise})
    if case.memory:
        measured, other = (result["variants"][name].get("pool_peak_bytes", 0) for name in case.memory)
        result["pool_peak_above"] = {"variant": case.memory[0], "other": case.memory[1],
                                     "bytes": measured - other}
    return result


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as handle:
            cpu = next(line.split(":", 1)[1].strip() for line in handle if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    system = platform.platform()
    try:
        with open("/etc/os-release") as handle:
            system = next(line.split("=", 1)[1].strip().strip('"') for line in handle if line.startswith("PRETTY_NAME"))
    except (OSError, StopIteration):
        pass
    compiler = subprocess.run(["clang++", "--version"], capture_output=True, text=True).stdout.splitlines()[:1]
    commit = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"], capture_output=True,
                            text=True).stdout.strip()
    return {"cpu": cpu, "cpus": os.cpu_count(), "memory_gib": round(memory, 1), "system": system,
            "kernel": platform.release(), "compiler": compiler[0] if compiler else "", "commit": commit}


def seconds_text(value):
    return "%.3f s" % value if value >= 0.1 else "%.1f ms" % (value * 1000)


def memory_text(variant):
    parts = []
    if "pool_peak_bytes" in variant:
        parts.append("pool %.1f MiB" % (variant["pool_peak_bytes"] / (1 << 20)))
    parts.append("RSS %.0f MiB" % (variant["maxrss_kib"] / 1024))
    return ", ".join(parts)


def table_rows(results):
    rows = []
    for name, result in results["cases"].items():
        if result["status"] != "ran":
            rows.append([name, "skipped" if result["status"] == "skipped" else "failed", "", "", "", "",
                         result["reason"]])
            continue
        for index, ratio in enumerate(result["ratios"]):
            a, b = result["variants"][ratio["numerator"]], result["variants"][ratio["denominator"]]
            note = ""
            if "mb_per_s" in a:
                note = "%.0f MB/s vs %.0f MB/s" % (a["mb_per_s"], b["mb_per_s"])
            if "device_reads" in a:
                note += ("; " if note else "") + "%d device reads" % a["device_reads"]
            above = result.get("pool_peak_above")
            if above and index == 0:
                note += "; pool peak %.2f MiB above %s" % (above["bytes"] / (1 << 20), above["other"])
            rows.append([name, "%s / %s" % (ratio["numerator"], ratio["denominator"]), seconds_text(a["median_s"]),
                         seconds_text(b["median_s"]), "%.2f" % ratio["median"], memory_text(a), note])
    return rows


HEADER = ["case", "measured / anchor", "median", "anchor median", "ratio", "peak memory (measured)", "notes"]


def markdown(results):
    m = results["machine"]
    lines = ["Run of %s on %s (%d CPUs, %.0f GiB), %s, kernel %s, %s; commit %s; %d rounds per case "
             "(up to %d for cases of a few milliseconds)." % (
        results["date"], m["cpu"], m["cpus"], m["memory_gib"], m["system"], m["kernel"], m["compiler"],
        m["commit"], results["pairs"], SHORT_CASE_MAX_PAIRS), "",
        "| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in (table_rows(results) + firmware_case.table_rows(results.get("firmware")) +
                usb_case.table_rows(results.get("firmware-usb"))):
        lines.append("| " + " | ".join(cell.replace("|", "/") for cell in row) + " |")
    return "\n".join(lines) + "\n"


def terminal_table(results):
    rows = ([HEADER] + table_rows(results) + firmware_case.table_rows(results.get("firmware")) +
            usb_case.table_rows(results.get("firmware-usb")))
    widths = [max(len(row[i]) for row in rows) for i in range(len(HEADER) - 1)]
    out = []
    for index, row in enumerate(rows):
        out.append("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
        if index == 0:
            out.append("  ".join("-" * width for width in widths) + "  -----")
    return "\n".join(out)


def plot(results, path):
    """Listing time against the number of entries (korrin-ntfs and ntfsls),
    log-log, with the line a linear listing would follow."""
    try:
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        return "no matplotlib (scripts/setup.sh --bench installs it)"
    points = {"korrin-ntfs": [], "ntfsls": []}
    wide = results["cases"].get("list-100k")
    if wide and wide["status"] == "ran":
        points["korrin-ntfs"].append((10, wide["variants"]["korrin-ntfs 10"]["median_s"]))
    for name in ("list-10k", "list-100k"):
        result = results["cases"].get(name)
        if result and result["status"] == "ran":
            entries = 10_000 if name == "list-10k" else 100_000
            for tool in points:
                points[tool].append((entries, result["variants"][tool]["median_s"]))
    figure, axes = pyplot.subplots(1, 2, figsize=(10, 4))
    for tool, values in points.items():
        if values:
            axes[0].plot([x for x, _ in values], [y for _, y in values], marker="o", label=tool)
            base = [v for v in values if v[0] == 10_000]
            if base:
                axes[0].plot([10_000, 100_000], [base[0][1], base[0][1] * 10], linestyle=":", color="grey")
    axes[0].set_xscale("log")
    axes[0].set_yscale("log")
    axes[0].set_xlabel("entries in the directory")
    axes[0].set_ylabel("ls, whole process (s)")
    axes[0].set_title("Listing (dotted: linear from 10,000 entries)")
    if any(points.values()):
        axes[0].legend()
    bars = []
    for name, result in results["cases"].items():
        if result["status"] == "ran":
            for variant, entry in result["variants"].items():
                if "mb_per_s" in entry:
                    bars.append(("%s\n%s" % (name, variant), entry["mb_per_s"]))
    if bars:
        axes[1].barh([label for label, _ in bars], [value for _, value in bars])
        axes[1].set_xlabel("MB/s (whole process)")
        axes[1].set_title("Read throughput")
        axes[1].tick_params(axis="y", labelsize=6)
    figure.tight_layout()
    figure.savefig(path)
    return None


def settle_page_cache(images):
    """Drops what the page cache holds of each image, once its writes are on
    the disk, and reads the image back whole, from start to end. The pages
    the volumes' making wrote stay cached as they were written, and the
    pages a case's warm-up reads first are cached as its reads come (a
    contiguous file's in large pieces, a fragmented one's in small ones):
    reads from such pages were up to three times slower, differently for
    each image and each file. Read whole, every image is cached alike."""
    piece = bytearray(4 * MB)
    for image in images:
        try:
            fd = os.open(image, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_SEQUENTIAL)
            with os.fdopen(os.dup(fd), "rb", buffering=0) as reader:
                while reader.readinto(piece):
                    pass
        finally:
            os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--case", help="run only this case (firmware: the QEMU case)")
    parser.add_argument("--pairs", type=int, default=DEFAULT_PAIRS)
    parser.add_argument("--firmware-ls-budget", type=int, default=firmware_case.LS_BUDGET,
                        help="seconds one Shell ls may take before the firmware run is stopped")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    volumes = os.path.join(build, "volumes")
    tool = os.path.join(build, "tools", "korrin-ntfs")
    wim_tool = os.path.join(build, "bench", "korrin-bench-wim")
    all_cases = cases(tool, volumes, wim_tool)
    names = [case.name for case in all_cases] + [firmware_case.NAME, usb_case.NAME, usb_case.LS_NAME]
    usb = args.case in (None, usb_case.NAME, usb_case.LS_NAME)
    if args.case and args.case not in names:
        sys.exit("run-bench: no case %s; the cases: %s" % (args.case, " ".join(names)))
    chosen = [case for case in all_cases if args.case in (None, case.name)]
    wanted_volumes = sorted({v for case in chosen for v in case.volumes} |
                            (set(firmware_case.VOLUMES) if args.case in (None, firmware_case.NAME) else set()) |
                            (set(usb_case.VOLUMES) if usb else set()))
    print("run-bench: bench volumes in %s (made once, remade when their script changes)" % volumes, flush=True)
    subprocess.run([sys.executable, os.path.join(HERE, "make-bench-volumes.py"), volumes] + wanted_volumes)
    unmade = {v for v in wanted_volumes if not os.path.exists(os.path.join(volumes, v + ".json"))}
    settle_page_cache([os.path.join(volumes, v + ".img") for v in wanted_volumes if v not in unmade])
    all_cases = cases(tool, volumes, wim_tool)  # again, now that the volumes say what they hold
    chosen = [case for case in all_cases if args.case in (None, case.name)]

    def line(text):
        print("  " + text, flush=True)

    progress = {"unmade": unmade, "line": line}
    results = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "machine": machine(), "pairs": args.pairs, "cases": {}}
    total = (len(chosen) + (1 if args.case in (None, firmware_case.NAME) else 0) +
             (1 if usb else 0))
    for number, case in enumerate(chosen, 1):
        print("[%d/%d] %s: %s" % (number, total, case.name, case.what), flush=True)
        result = run_case(case, args.pairs, progress)
        results["cases"][case.name] = result
        if result["status"] == "ran":
            line("done: " + ", ".join("%s %.2f" % ("%s/%s" % (r["numerator"], r["denominator"]), r["median"])
                                      for r in result["ratios"]))
        else:
            line("%s: %s" % (result["status"], result["reason"]))
    number = len(chosen)
    if args.case in (None, firmware_case.NAME):
        number += 1
        print("[%d/%d] %s: %s" % (number, total, firmware_case.NAME, firmware_case.WHAT), flush=True)
        results["firmware"] = firmware_case.run(build, volumes, unmade, args.firmware_ls_budget, line)
    if usb:
        number += 1
        print("[%d/%d] %s: %s" % (number, total, usb_case.NAME, usb_case.WHAT), flush=True)
        pieces = [] if args.case == usb_case.LS_NAME else usb_case.PIECES
        results["firmware-usb"] = usb_case.run(build, volumes, unmade, args.firmware_ls_budget, line, pieces)
    # A run of one case leaves the results of the last whole run alone.
    stem = "results" if args.case is None else "results-" + args.case
    with open(os.path.join(build, stem + ".json"), "w") as handle:
        json.dump(results, handle, indent=1)
    with open(os.path.join(build, stem + ".md"), "w") as handle:
        handle.write(markdown(results))
    svg = "scaling.svg" if args.case is None else "scaling-%s.svg" % args.case
    problem = plot(results, os.path.join(build, svg))
    print()
    print(terminal_table(results))
    print()
    print("run-bench: ratios are medians of the rounds' ratios (measured / anchor: below 1 is faster).")
    print("run-bench: %s/%s.json, %s.md%s" % (build, stem, stem, "" if problem else ", " + svg))
    if problem:
        print("run-bench: no plot: " + problem)
    return 0


if __name__ == "__main__":
    sys.exit(main())
