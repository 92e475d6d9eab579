#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Installs, with apt-get, the packages that building and testing need and
# that are not installed yet. Runs `apt-get update` once, and only when
# something is missing. Safe to run again: it installs nothing when all is
# present. Root runs apt-get directly; other users through sudo.
#
#   setup.sh [DOWNLOADS]    DOWNLOADS: where fetched packages are unpacked
#                           (default build/downloads)
set -euo pipefail

packages=(
  clang lld cmake ninja-build make   # both builds
  libgtest-dev                       # unit tests
  python3 coreutils util-linux xxd   # test scripts (timeout, fallocate, hashes)
  qemu-system-x86 ovmf               # firmware tests, demo and shell (x86-64)
  qemu-system-arm qemu-efi-aarch64   # firmware tests (AArch64)
  sbsigntool openssl                 # the Secure Boot test signs our images
  mtools dosfstools                  # the FAT system partition
  ntfs-3g gdisk                      # test volumes and the GPT sample disk
)

install_missing() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "setup: no dpkg-query here; install these by hand: ${packages[*]}" >&2
    return 0
  fi

  local missing=() package
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done

  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#packages[@]} packages are installed"
    return 0
  fi

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing ${missing[*]}"
  ${as_root[@]+"${as_root[@]}"} apt-get update -q
  ${as_root[@]+"${as_root[@]}"} apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing

# The OS-boot firmware test boots Debian's own kernel and a static busybox:
# their packages are fetched with `apt-get download` and unpacked (not
# installed) under DOWNLOADS, once.
fetch_unpacked() {
  local package=$1 into=$2
  if [ -f "$into/.unpacked" ]; then
    return 0
  fi
  mkdir -p "$into"
  (cd "$into" && apt-get download -q "$package" >/dev/null && dpkg-deb -x ./*.deb root && rm -f ./*.deb \
    && touch .unpacked)
}

downloads=${1:-build/downloads}
# The kernel package the architecture's metapackage names today.
kernel=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: no apt-get here; the OS-boot test will be skipped" >&2
  exit 0
fi
if [ -n "$kernel" ]; then
  fetch_unpacked "$kernel" "$downloads/kernel-amd64" || echo "setup: could not fetch $kernel" >&2
else
  echo "setup: apt knows no linux-image-amd64; the OS-boot test will be skipped" >&2
fi
fetch_unpacked busybox-static "$downloads/busybox-static" || echo "setup: could not fetch busybox-static" >&2
