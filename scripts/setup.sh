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
#   setup.sh --bench        the packages `make bench` needs as well; fetches nothing
#   setup.sh --demo         only what `make demo` and `make shell` need (the x86-64
#                           driver, QEMU and OVMF, the sample disk's tools); fetches nothing
set -euo pipefail

bench=0
demo=0
if [[ ${1:-} == --bench ]]; then
  bench=1
  shift
elif [[ ${1:-} == --demo ]]; then
  demo=1
  shift
fi

demo_packages=(
  clang lld cmake ninja-build make   # the EFI image
  libgtest-dev                       # configuring the tree
  python3 coreutils                  # the demo script
  qemu-system-x86 ovmf               # the firmware
  mtools dosfstools                  # the FAT system partition
  ntfs-3g gdisk                      # the sample disk
)
packages=(
  clang lld cmake ninja-build make   # both builds
  libgtest-dev                       # unit tests
  python3 coreutils util-linux xxd   # test scripts (timeout, fallocate, hashes)
  qemu-system-x86 ovmf               # firmware tests, demo and shell (x86-64)
  ovmf-ia32                          # firmware tests (IA32)
  qemu-system-arm qemu-efi-aarch64   # firmware tests (AArch64)
  qemu-efi-arm                       # firmware tests (32-bit ARM)
  sbsigntool openssl                 # the Secure Boot test signs our images
  mtools dosfstools                  # the FAT system partition
  ntfs-3g gdisk                      # test volumes and the GPT sample disk
  e2fsprogs                          # an ext4 image for the host tool's messages
  libwim-dev                         # XPRESS and LZX compressors for decompressor round trips
)
if ((bench)); then
  packages+=(
    python3-matplotlib               # the benchmarks' plot
    libwim15 libwim-dev              # the Compact OS bench volume's compressors; the anchor's decompressors
  )
fi

if ((demo)); then
  packages=("${demo_packages[@]}")
fi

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
if ((bench || demo)); then
  exit 0
fi

# The OS-boot firmware test boots Debian's own kernel and a static busybox:
# their packages are fetched with `apt-get download` and unpacked (not
# installed) under DOWNLOADS, once. The AArch64 ones come through a private
# apt state under DOWNLOADS/apt-arm64 (its own `apt-get update` of the arm64
# package lists), so the system's apt configuration stays as it was.
downloads=$(realpath -m "${1:-build/downloads}")
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: no apt-get here; the OS-boot test will be skipped" >&2
  exit 0
fi

# fetch_unpacked PACKAGE DIRECTORY PART [APT OPTIONS...]: unpacks only PART
# of the package (./boot of a kernel: its modules are not needed).
fetch_unpacked() {
  local package=$1 into=$2 part=$3
  shift 3
  if [ -f "$into/.unpacked" ]; then
    return 0
  fi
  rm -rf "$into"
  mkdir -p "$into/root"
  (cd "$into" && apt-get -q "$@" download "$package" >/dev/null 2>&1 \
    && dpkg-deb --fsys-tarfile ./*.deb | tar -x -C root "$part" && rm -f ./*.deb && touch .unpacked)
}

# kernel_package METAPACKAGE [APT OPTIONS...]: the kernel package it names today.
kernel_package() {
  local meta=$1
  shift
  apt-cache "$@" depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}

# fetch_os ARCH SUFFIX [APT OPTIONS...]: the kernel and busybox-static of ARCH.
fetch_os() {
  local arch=$1 suffix=$2
  shift 2
  local kernel
  kernel=$(kernel_package "linux-image-$arch" "$@")
  if [ -z "$kernel" ]; then
    echo "setup: apt knows no linux-image-$arch; the OS-boot test for it will be skipped" >&2
    return 0
  fi
  fetch_unpacked "$kernel" "$downloads/kernel-$arch" ./boot "$@" || echo "setup: could not fetch $kernel" >&2
  fetch_unpacked busybox-static "$downloads/busybox-static$suffix" ./bin/busybox "$@" \
    || echo "setup: could not fetch busybox-static for $arch" >&2
}

fetch_os amd64 ""

arm64_state=$downloads/apt-arm64
arm64_apt=(-o APT::Architecture=arm64 -o "APT::Architectures::=arm64"
           -o "Dir::State::Lists=$arm64_state/lists" -o "Dir::Cache=$arm64_state/cache")
if [ ! -f "$downloads/kernel-arm64/.unpacked" ] || [ ! -f "$downloads/busybox-static-arm64/.unpacked" ]; then
  mkdir -p "$arm64_state/lists/partial" "$arm64_state/cache/archives/partial"
  if apt-get -q "${arm64_apt[@]}" update >/dev/null 2>&1; then
    fetch_os arm64 -arm64 "${arm64_apt[@]}"
  else
    echo "setup: could not read the arm64 package lists; the AArch64 OS-boot test will be skipped" >&2
  fi
fi
