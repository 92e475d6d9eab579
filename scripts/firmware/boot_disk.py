# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The disk of the boot tests: a GPT disk whose one NTFS partition, labelled
LABEL, holds the files given, copied in with ntfscp (no mount needed); and
the signing of images for Secure Boot."""

import os
import subprocess

import test_disks
import uefi_shell

LABEL = "KorrinBoot"
HELLO_NAME = "hello.txt"
HELLO_TEXT = b"Read through Korrin NTFS under the firmware's own loader.\n"


def make(path, work_dir, size_mb, files=()):
    """files: (host path, name in the volume's root) pairs; hello.txt is always there."""
    partition = os.path.join(work_dir, "boot-partition.img")
    test_disks.ntfs_partition(partition, size_mb, label=LABEL)
    hello = os.path.join(work_dir, HELLO_NAME)
    with open(hello, "wb") as handle:
        handle.write(HELLO_TEXT)
    for source, name in [(hello, HELLO_NAME), *files]:
        test_disks.run(["ntfscp", "-q", partition, source, name])
    test_disks.gpt_disk(path, partition, name="Korrin boot")
    os.remove(partition)


def sign(image, signed, work_dir):
    """Signs image with the test key whose certificate the Secure Boot variable
    store's db holds. The package ships the key encrypted with the passphrase
    its documentation gives; sbsign wants it plain."""
    key = os.path.join(work_dir, "test-signing.key")
    if not os.path.exists(key):
        subprocess.run(["openssl", "pkey", "-in", uefi_shell.SECURE_BOOT_KEY, "-passin",
                        "pass:" + uefi_shell.SECURE_BOOT_KEY_PASSPHRASE, "-out", key],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    subprocess.run(["sbsign", "--key", key, "--cert", uefi_shell.SECURE_BOOT_CERT, "--output", signed, image],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def sign_into(image, work_dir):
    """A signed copy of image in work_dir (named signed-<name>); returns its path."""
    signed = os.path.join(work_dir, "signed-" + os.path.basename(image))
    sign(image, signed, work_dir)
    return signed


def signing_available():
    return all(os.path.exists(path) for path in (uefi_shell.SECURE_BOOT_KEY, uefi_shell.SECURE_BOOT_CERT)) \
        and all(subprocess.run(["which", tool], stdout=subprocess.DEVNULL).returncode == 0
                for tool in ("sbsign", "openssl"))


def read_log(esp_image, work_dir, name="boot.log"):
    """The boot application's log from the system partition, or None."""
    out = os.path.join(work_dir, "esp-out")
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, name)
    if os.path.exists(target):
        os.remove(target)
    try:
        uefi_shell.copy_out(esp_image, "/" + name, out)
    except subprocess.CalledProcessError:
        return None
    with open(target, encoding="utf-8", errors="replace") as handle:
        return handle.read()
