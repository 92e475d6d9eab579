#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The README's command blocks, taken from the README and run as written.

A block to run follows a line `<!-- readme-check: NAME -->`:
- quick-start: the host commands, in a fresh directory whose build/korrin-ntfs
  is the tool under test; `make` lines are dry runs (`make -n`, which still
  proves every target and recursive step exists; really running `make test`
  inside a test would recurse), the set-up line is syntax-checked;
- shell: the Shell lines, in OVMF with the driver on the system partition and
  a small NTFS disk, which `ls fs1:\\` must show;
- os-boot: the Shell lines that start a kernel from the NTFS volume, with
  Debian's kernel as vmlinuz.efi and an initrd whose /init prints a marker
  (skipped, 77, without the packages scripts/setup.sh fetches).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts", "firmware"))
import uefi_shell  # noqa: E402

MARKER_LINE = re.compile(r"^<!-- readme-check: ([a-z-]+) -->$")
HELLO = b"Hello from NTFS\n"
END = "KORRIN-README-END"
MIB = 1024 * 1024
INITRD_MB = 8


def blocks(readme):
    """{name: [lines]} of the marked blocks."""
    found, name, lines, inside = {}, None, [], False
    with open(readme, encoding="utf-8") as handle:
        for line in handle.read().splitlines():
            match = MARKER_LINE.match(line.strip())
            if match:
                name = match.group(1)
            elif name and not inside and line.startswith("```"):
                inside, lines = True, []
            elif inside and line.startswith("```"):
                found[name], name, inside = lines, None, False
            elif inside:
                lines.append(line)
    return found


def quick_start(lines, tool, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "build"))
    os.symlink(os.path.abspath(tool), os.path.join(work, "build", "korrin-ntfs"))
    failures, listing = [], b""
    for line in lines:
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "scripts/setup.sh":
            command = ["bash", "-n", os.path.join(SOURCE, words[0])]
        elif words[0] == "make":
            command = ["make", "-n", "-C", SOURCE, "BUILD=" + os.path.join(work, "build")] + words[1:]
        else:
            command = ["bash", "-e", "-c", line]
        result = subprocess.run(command, cwd=work, capture_output=True,
                                env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
        print("$ " + line)
        if result.returncode != 0:
            failures.append("`%s` exits with %d: %s" % (line, result.returncode,
                                                        result.stderr.decode(errors="replace").strip()))
        if words[0] == "build/korrin-ntfs" and "ls" in words:
            listing += result.stdout
    if b"hello.txt" not in listing:
        failures.append("the listing of the quick start shows no hello.txt: %r" % listing)
    extracted = os.path.join(work, "build", "out", "hello.txt")
    if not os.path.exists(extracted) or open(extracted, "rb").read() != HELLO:
        failures.append("the quick start's extract leaves no build/out/hello.txt with its bytes")
    return failures


def ntfs_disk(path, size_mb, files):
    with open(path, "wb") as handle:
        handle.truncate(size_mb * MIB)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-L", "Readme", path], check=True, capture_output=True)
    for source, name in files:
        subprocess.run(["ntfscp", "-q", path, source, name], check=True, capture_output=True)


def shell(lines, driver, work, timeout):
    os.makedirs(work, exist_ok=True)
    hello = os.path.join(work, "hello.txt")
    with open(hello, "wb") as handle:
        handle.write(HELLO)
    disk = uefi_shell.Disk(os.path.join(work, "ntfs.img"))
    ntfs_disk(disk.path, 16, [(hello, "hello.txt")])
    script = "\n".join(lines + [f"echo {END}", "reset -s"]) + "\n"
    log = os.path.join(work, "serial.log")
    result = uefi_shell.run_shell(script, [disk], esp_files=[f"{driver}=KorrinNtfsDxe.efi"], timeout=timeout,
                                  log=log, work_dir=work)
    sys.stdout.write(result.transcript)
    expect = uefi_shell.Expect(result.transcript)
    expect.line("`load` reporting the driver loaded with Success",
                r"Image '.*KorrinNtfsDxe\.efi' loaded at [0-9A-Fa-f]+ - Success")
    expect.line("hello.txt in `ls fs1:\\`", r"\shello\.txt\s*$", uefi_shell.section(result.transcript, "", END))
    expect.finished(result, END)
    return expect.failures, log


def os_boot(lines, driver, downloads, work, timeout):
    sys.path.insert(0, HERE)
    import OsBoot  # noqa: E402
    kernels = sorted(f for f in (os.listdir(os.path.join(downloads, "kernel-amd64", "root", "boot"))
                                 if os.path.isdir(os.path.join(downloads, "kernel-amd64", "root", "boot")) else [])
                     if f.startswith("vmlinuz-"))
    busybox = os.path.join(downloads, "busybox-static", "root", "bin", "busybox")
    if not kernels or not os.path.exists(busybox):
        return None, None
    os.makedirs(work, exist_ok=True)
    kernel = os.path.join(downloads, "kernel-amd64", "root", "boot", kernels[-1])
    initrd = os.path.join(work, "initrd.img")
    OsBoot.make_initrd(initrd, busybox, INITRD_MB)
    disk = uefi_shell.Disk(os.path.join(work, "boot.img"))
    ntfs_disk(disk.path, os.path.getsize(kernel) // MIB + INITRD_MB + 48, [(kernel, "vmlinuz.efi"),
                                                                           (initrd, "initrd.img")])
    log = os.path.join(work, "serial.log")
    result = uefi_shell.run_shell("\n".join(lines) + "\n", [disk], esp_files=[f"{driver}=KorrinNtfsDxe.efi"],
                                  timeout=timeout, log=log, work_dir=work, memory_mb=OsBoot.MEMORY_MB)
    sys.stdout.write(result.transcript[-3000:])
    expect = uefi_shell.Expect(result.transcript)
    expect.line("the EFI stub reading the initrd named on its command line",
                r"^EFI stub: Loaded initrd from command line option$")
    expect.line("the marker printed by the initrd's /init", "^" + re.escape(OsBoot.MARKER) + "$")
    expect.true(f"no CPU exception in the firmware ({result.crashed})", not result.crashed)
    expect.true("a power-off by /init before the timeout", not result.timed_out)
    return expect.failures, log


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("block", choices=("quick-start", "shell", "os-boot"))
    parser.add_argument("--readme", default=os.path.join(SOURCE, "README.md"))
    parser.add_argument("--tool", help="korrin-ntfs, for quick-start")
    parser.add_argument("--driver", help="KorrinNtfsDxe.efi, for shell and os-boot")
    parser.add_argument("--downloads", help="where scripts/setup.sh unpacked the packages, for os-boot")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    lines = blocks(args.readme).get(args.block)
    if not lines:
        print(f"readme: no block marked {args.block} in {args.readme}")
        return 1
    log = None
    if args.block == "quick-start":
        failures = quick_start(lines, args.tool, args.work_dir)
    elif args.block == "shell":
        failures, log = shell(lines, args.driver, args.work_dir, args.timeout)
    else:
        failures, log = os_boot(lines, args.driver, args.downloads, args.work_dir, args.timeout)
        if failures is None:
            print(f"readme: os-boot skipped, no kernel or busybox unpacked in {args.downloads}")
            return 77
    for failure in failures:
        print(f"readme {args.block}: {failure}")
    if failures and log:
        print(f"readme {args.block}: raw serial log in {log}, cleaned transcript in {log}.txt")
    if not failures:
        print(f"readme {args.block}: every line ran as written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
