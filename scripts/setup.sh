#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Installs, with apt-get, the packages that building and testing need and
# that are not installed yet. Runs `apt-get update` once, and only when
# something is missing. Safe to run again: it installs nothing when all is
# present. Root runs apt-get directly; other users through sudo.
#
#   scripts/setup.sh         what building and testing need
#   scripts/setup.sh bench   that, and what `make bench` needs besides
set -euo pipefail

packages=(
  clang lld cmake ninja-build make   # both builds
  libgtest-dev                       # unit tests
  python3 coreutils util-linux xxd   # test scripts (timeout, fallocate, hashes)
  qemu-system-x86 ovmf               # firmware tests, demo and shell
  mtools dosfstools                  # the FAT system partition
  ntfs-3g gdisk                      # test volumes and the GPT sample disk
)
if [[ ${1:-} == bench ]]; then
  packages+=(
    python3-matplotlib               # the benchmarks' plot
    libwim15                         # compressors for the Compact OS bench volume
  )
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: no dpkg-query here; install these by hand: ${packages[*]}" >&2
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
${as_root[@]+"${as_root[@]}"} apt-get update -q
${as_root[@]+"${as_root[@]}"} apt-get install -y -q --no-install-recommends "${missing[@]}"
