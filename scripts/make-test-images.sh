#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# make-test-images.sh OUTDIR
#
# Makes the NTFS volumes the image tests and firmware tests read: formatted
# with mkntfs, filled through the ntfs-3g mount (ntfscp where no mount is
# possible), each IMAGE.img beside IMAGE.manifest. Needs root and /dev/fuse
# for the mount, and python3 (scripts/ntfs-image.py reads and patches images).
#
# Manifest (TSV, UTF-8, fields separated by one TAB):
#   #korrin-manifest 1
#   volume  LABEL  CLUSTER_SIZE  SECTOR_SIZE  RECORD_SIZE
#   pattern OFFSET LENGTH                                   (optional, see below)
#   runs    PATH LCN:CLUSTERS ...                           (optional, see below)
#   reparse PATH TAG_HEX                                    (optional, see below)
#   link    PATH TARGET_PATH                                (optional, see below)
#   short   PATH ALIAS                                      (optional, see below)
#   times   PATH CREATION MODIFICATION ACCESS               (optional, see below)
#   KIND MFT_RECORD SIZE LISTED_SIZE LISTED_ALLOCATED NTFS_ATTRIBUTES_HEX
#        CREATION MODIFICATION ACCESS SHA256 PATH             (one per object)
#
# KIND is d or f. SIZE is the length of a file's data (0 for directories).
# LISTED_SIZE, LISTED_ALLOCATED, NTFS_ATTRIBUTES_HEX and the three times are
# what the $FILE_NAME key of the object's entry in its parent's index holds
# (for the root "/": the $FILE_NAME attribute of MFT record 5): raw NTFS
# values, attributes including 0x10000000 for directories, times as decimal
# 100-ns counts since 1601. They can differ from SIZE: NTFS updates index
# entries lazily (hard links above all). SHA256 is "-" for directories and
# for files whose bytes lie in a pattern range. PATH starts with '/' and uses
# '/' as separator; lines are sorted by path, the root first. Only the
# volume's own files are listed: not the metadata files (records below 16)
# nor anything under $Extend. Encrypted files (attribute 0x4000) are listed
# here though the driver leaves them out of directory listings.
#
# A pattern line says that disk bytes [OFFSET, OFFSET + LENGTH) lie beyond the
# image file and are to be served by the reader from this computed pattern:
#   W = (X div 8) * 0x9E3779B97F4A7C15 mod 2^64;  V = W xor (W >> 29);
#   the byte at disk offset X is byte (X mod 8) of V, counted from its low end.
# A runs line gives the data runs (first cluster and length, space-separated)
# of a file whose bytes lie there, so a reader can compute what it holds.
# Such an image cannot be read by tools that see only the file. A reparse line
# gives the reparse tag of an object whose index key carries the reparse bit:
# of those that are also sparse (data kept elsewhere), only Compact OS files
# (tag 80000017) are listed, and SHA256 is that of their plain bytes. A link
# line marks a symbolic link: the driver lists it with its target's line (a
# directory with the target's children) under its own path, or leaves it out
# when TARGET_PATH is "-" (a link not followed); the link's own line holds
# the link file's facts. A short line gives a DOS 8.3 alias the object's
# directory holds for it (not listed; a path walk reaches the object by
# it). A times line gives the object's own times ($STANDARD_INFORMATION, as
# ntfs-3g reports them, what a handle on it reports) where they are not
# those of its index entry; without one they are the same. Readers
# skip lines whose first field they do not know.
#
# The volumes (sector size / cluster size):
#   c512, c1024, c65536   512 / 512, 1024 (label of 128 units), 65536
#   c128k, c1m, c2m       512 / 131072, 1048576, 2097152: clusters above 64 KiB,
#                         their MFT records and index blocks a fraction of one
#   s4096                 4096 / 4096
#   large-records         512 / 4096, with 4096-byte MFT records
#   empty                 nothing but the root
#   busy                  512 / 4096: a directory of 1200 entries, one where
#                         most of 800 files were deleted, hard links with stale
#                         index sizes, a file whose valid data end early,
#                         a sparse and a compressed file
#   fragmented            a file in 33 runs
#   huge                  a 5 GiB file in a pattern range beyond a 16 MiB image
#   aged                  512 / 4096, 2 GiB (about 100 MiB on disk): files in
#                         hundreds and thousands of runs behind attribute lists,
#                         a directory whose index lies in hundreds of runs, an
#                         MFT whose $DATA goes on in an extension record
#   mft-fragmented        an MFT in about 200 runs, all in record 0
#   sparse                holes at the start, middle and end, all hole, >4 GiB
#   streams               named streams, a file with 41 names (attribute list)
#   compressed            ntfs-3g's compression: text, zeros, random, sizes
#                         around the 64 KiB unit, 300 MB, with a hole
#   wide/wide             512 / 4096: directories of 10 to 100,000 entries
#   links                 Interix links, Windows symbolic links, a junction and
#                         data kept elsewhere by other reparse tags
#   compact-os            Compact OS files in every algorithm (made only with
#                         libwim15), and on compact-os-damaged a damaged table
#                         and damaged chunks
#   names                 names that open only as they stand (" lead", "a:b",
#                         "dot" beside "dot.", ...), DOS 8.3 aliases, index
#                         entries older than their files' own times
# All but empty, fragmented, huge, wide and the nine above carry the common tree
# (common_tree below).
#
# OUTDIR/images.stamp marks a complete set. Images are small sparse files;
# they are made in parallel. KORRIN_IMAGES_NO_MOUNT=1 makes what can be made
# without the mount. KORRIN_IMAGES_ONLY="NAME ..." remakes only those volumes
# (while working on one of them).

set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
HELPER="$(cd "$(dirname "$0")" && pwd)/ntfs-image.py"
COMPACT="$(cd "$(dirname "$0")" && pwd)/compact-os.py"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korrin-images.XXXXXX")
MiB=$((1024 * 1024))

cleanup() {
  local m
  for m in "$WORK"/mnt-*; do
    [[ -d $m ]] && mountpoint -q "$m" && umount "$m"
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

note() { echo "make-test-images: $*" >&2; }

# format NAME SIZE_MIB SECTOR CLUSTER LABEL
format() {
  local img="$WORK/$1.img"
  rm -f "$img"
  truncate -s $(($2 * MiB)) "$img"
  mkntfs -F -Q -q -T -s "$3" -c "$4" ${5:+-L "$5"} "$img" >/dev/null 2>&1 ||
    { note "$1: mkntfs failed"; return 1; }
}

# mount_image NAME [OPTIONS]: OPTIONS are more ntfs-3g mount options.
mount_image() {
  mkdir -p "$WORK/mnt-$1"
  ntfs-3g -o "noatime${2:+,$2}" "$WORK/$1.img" "$WORK/mnt-$1"
}

unmount_image() {
  umount "$WORK/mnt-$1"
}

can_mount() {
  format probe 2 512 4096 "" && mount_image probe 2>/dev/null && unmount_image probe
}

# fill NAME FUNCTION ARGS...: FUNCTION writes into the directory it is given.
# With a mount that is the volume; without, a staging directory whose top
# files ntfscp copies in (it cannot make directories).
fill() {
  local name=$1 fn=$2 stage="$WORK/stage-$1" entry
  shift 2
  if ((MOUNT)); then
    mount_image "$name" && "$fn" "$WORK/mnt-$name" "$@" && unmount_image "$name"
    return
  fi
  mkdir -p "$stage" && "$fn" "$stage" "$@" || return 1
  for entry in "$stage"/* "$stage"/.[!.]*; do
    if [[ -f $entry ]]; then
      ntfscp -q "$WORK/$name.img" "$entry" "/${entry##*/}" || return 1
    elif [[ -d $entry ]]; then
      note "$name: ${entry##*/}/ left out: directories need the mount"
    fi
  done
}

# scan NAME: fixed times, then the mount's view of every object (without a
# mount: the image's own view, times as ntfscp left them).
scan() {
  local name=$1 m="$WORK/mnt-$1"
  if ((!MOUNT)); then
    python3 "$HELPER" image-scan "$WORK/$name.img" >"$WORK/$name.scan"
    return
  fi
  mount_image "$name"
  python3 "$HELPER" settimes "$m"
  python3 "$HELPER" scan "$m" | grep -v -P '^/\$Extend(/|\t)' >"$WORK/$name.scan"
  unmount_image "$name"
}

# finish NAME: the manifest from the mount's view and the image's indexes,
# which must agree with what the image's own structures say.
finish() {
  [[ -e $WORK/$1.scan ]] || scan "$1"
  python3 "$HELPER" manifest "$WORK/$1.img" "$WORK/$1.scan" >"$WORK/$1.manifest"
  python3 "$HELPER" image-scan "$WORK/$1.img" >"$WORK/$1.own-scan"
  python3 "$HELPER" manifest "$WORK/$1.img" "$WORK/$1.own-scan" 2>/dev/null >"$WORK/$1.own-manifest"
  python3 "$HELPER" agree "$WORK/$1.manifest" "$WORK/$1.own-manifest"
}

# publish NAME: the image, its zero blocks given back to the host (the fill
# files of the fragmented volumes were zeros), and its manifest.
publish() {
  fallocate --dig-holes "$WORK/$1.img" 2>/dev/null || true
  mv "$WORK/$1.img" "$OUT/$1.img"
  mv "$WORK/$1.manifest" "$OUT/$1.manifest"
}

# The tree every populated volume carries: empty, resident, cluster-sized and
# multi-megabyte files, a deep tree, names that need care, and a directory
# of several index blocks.
common_tree() {
  local m=$1 cluster=$2 big=$3
  : >"$m/empty.txt"
  printf 'A tiny file that lives inside its MFT record.\n' >"$m/tiny.txt"
  head -c "$cluster" /dev/urandom >"$m/cluster.bin"
  head -c $((cluster + 1)) /dev/urandom >"$m/cluster-plus-one.bin"
  head -c "$big" /dev/urandom >"$m/multi.bin"
  mkdir -p "$m/deep/level1/level2/level3/level4/level5/level6"
  echo "at the bottom" >"$m/deep/level1/level2/level3/level4/level5/level6/leaf.txt"
  echo "half way" >"$m/deep/level1/level2/middle.txt"
  mkdir "$m/Names" "$m/Dir With Spaces" "$m/EmptyDir"
  local n
  for n in "name with spaces.txt" "several.dots.in.one.name.txt" ".leading-dot" \
    "Ünïcödé façade.txt" "Грамота.txt" "日本語のファイル.txt" "MiXeD CaSe.TxT" \
    "no-extension" "a" "x%20y+z=(1)[2]{3}~!@#\$&';,.txt"; do
    printf '%s\n' "$n" >"$m/Names/$n"
  done
  echo "inside" >"$m/Dir With Spaces/inner file.txt"
  # Several index blocks: on 64 KiB clusters they share one cluster, on
  # 512-byte clusters each spans eight.
  mkdir "$m/Many"
  for n in $(seq -w 1 150); do
    echo "$n" >"$m/Many/entry $n with a name long enough to fill index blocks.txt"
  done
}

# plain NAME SIZE_MIB SECTOR CLUSTER LABEL BIG_FILE_BYTES
plain() {
  format "$1" "$2" "$3" "$4" "$5" && fill "$1" common_tree "$4" "$6" && finish "$1" && publish "$1"
}

empty_volume() {
  format empty 8 512 4096 "" && finish empty && publish empty
}

# The busy volume: a directory of 1200 entries, one where most of 800 files
# were deleted again, hard links, a file whose valid data end early, and
# sparse and compressed files.
busy() {
  local m="$WORK/mnt-busy" i
  format busy 48 512 4096 "Données 2024" && mount_image busy || return 1
  common_tree "$m" 4096 $((5 * MiB + 4321))
  mkdir "$m/Big" "$m/Churn" "$m/Links" "$m/Other"
  for i in $(seq -w 1 1200); do echo "entry $i" >"$m/Big/file-$i.txt"; done
  for i in $(seq -w 1 800); do echo "short-lived $i" >"$m/Churn/churn-$i.txt"; done
  for i in $(seq -w 1 800); do
    ((10#$i % 23 == 0)) || rm "$m/Churn/churn-$i.txt"
  done
  head -c 20000 /dev/urandom >"$m/Links/original.txt"
  ln "$m/Links/original.txt" "$m/Links/second name.txt"
  ln "$m/Links/original.txt" "$m/Other/third name.txt"
  head -c 50000 /dev/urandom >>"$m/Links/original.txt"
  head -c 5000 /dev/urandom >"$m/valid-data.bin"
  # A sparse file, and a compressed one (made in a directory while it
  # carried the compressed attribute).
  truncate -s $((3 * MiB)) "$m/sparse.bin" && echo "tail" >>"$m/sparse.bin"
  mkdir "$m/Packed"
  python3 "$HELPER" set-attribute "$m/Packed" 0x800
  printf "squeeze me %s\n" {1..20000} >"$m/Packed/compressed.txt"
  python3 "$HELPER" set-attribute "$m/Packed" 0
  echo "plain" >"$m/Packed/plain.txt"
  unmount_image busy
  ntfsfallocate -l $((MiB + 777)) "$WORK/busy.img" /valid-data.bin >/dev/null 2>&1
  # Old bytes past the valid data, which a careless reader would show.
  python3 "$HELPER" fill-slack "$WORK/busy.img" /valid-data.bin
  scan busy
  # NTFS leaves the sizes of a file's other names as they were when the
  # name was made; ntfs-3g updates them all, so age two of them by hand.
  python3 "$HELPER" stale-entry "$WORK/busy.img" "/Links/second name.txt" 20000
  python3 "$HELPER" stale-entry "$WORK/busy.img" "/Other/third name.txt" 20000
  finish busy && publish busy
}

# A file in 30-odd runs: fill a small volume with one-cluster files, delete
# every other one in the order of their clusters, then write the file into
# the holes.
fragmented() {
  local m="$WORK/mnt-fragmented" i runs
  format fragmented 8 512 4096 "Fragments" && mount_image fragmented || return 1
  mkdir "$m/fill"
  for ((i = 0; ; i++)); do
    head -c 4096 /dev/urandom >"$m/fill/$i" 2>/dev/null || { rm -f "$m/fill/$i"; break; }
  done
  unmount_image fragmented
  python3 "$HELPER" every-other "$WORK/fragmented.img" /fill >"$WORK/fragmented.holes"
  mount_image fragmented
  (cd "$m/fill" && xargs rm <"$WORK/fragmented.holes")
  head -c $((32 * 4096 + 100)) /dev/urandom >"$m/fragmented.bin"
  # The fill directory's own index grew in scattered blocks (40-odd runs);
  # the file is what this volume is for.
  rm -r "$m/fill"
  unmount_image fragmented
  runs=$(python3 "$HELPER" runs "$WORK/fragmented.img" /fragmented.bin)
  note "fragmented: /fragmented.bin has $runs runs"
  finish fragmented && publish fragmented
}

# written NAME PATH SHA256: the bytes a volume's file was written with, checked
# against what the mount reads back once the volume is scanned.
written() {
  printf '%s\t%s\n' "$2" "$3" >>"$WORK/$1.written"
}

# write_file NAME FILE SIZE PIECES: FILE (on the mount of NAME) gets seeded
# bytes in the OFFSET:LENGTH PIECES, holes between them.
write_file() {
  local sha
  sha=$(python3 "$HELPER" write "$2" "$3" "$4") || return 1
  written "$1" "${2#"$WORK/mnt-$1"}" "$sha"
}

# thin NAME DIR COUNT: COUNT one-cluster files in DIR, then every other one of
# them in the order of their clusters deleted again, leaving one-cluster holes.
thin() {
  local m="$WORK/mnt-$1"
  python3 "$HELPER" fill "$m/$2" 4096 "$3" && unmount_image "$1" &&
    python3 "$HELPER" every-other "$WORK/$1.img" "/$2" >"$WORK/$1.holes" &&
    mount_image "$1" && (cd "$m/$2" && xargs rm <"$WORK/$1.holes")
}

# sealed NAME: scan, check what was written, write the manifest, publish.
sealed() {
  scan "$1" && python3 "$HELPER" check-written "$WORK/$1.scan" "$WORK/$1.written" && finish "$1" && publish "$1"
}

# A volume that has been used for years. A file over 1 GiB in a few hundred
# runs: allocated by ntfsfallocate around clusters reserved one in a thousand
# (writing a gigabyte through the mount would take half a minute), so it
# reads zeros but for 16-byte markers every 256 KiB and at both ends of every
# run. Then the volume made full but for a region of AGED_REGION clusters
# (ntfs-3g spreads new files over all free space), the MFT's growth going
# there too, that region filled with
# one-cluster files and every other one deleted; into the holes go a file in
# thousands of runs, a directory of thousands of files whose index blocks lie
# in as many runs, and a deep path whose every directory is fragmented.
AGED_BIG=$((1024 * MiB + 12345))
AGED_REGION=18000
AGED_FILL=13000  # the rest of the region: the MFT records and index of the fill
AGED_RUNS_CLUSTERS=4000
AGED_LISTED=3000
AGED_LEVELS=8
AGED_LEVEL_ENTRIES=48
aged() {
  local m="$WORK/mnt-aged" img="$WORK/aged.img" o piece i level path
  format aged 2048 512 4096 "Aged Disk" && mount_image aged || return 1
  mkdir "$m/Images" && : >"$m/Images/installer.iso"
  unmount_image aged
  python3 "$HELPER" reserve "$img" 1000 "$WORK/aged.reserved"
  # One allocation at a time that fits the record: ntfsfallocate fails when a
  # single allocation has to move the runs out to an extension record.
  for ((o = 0; o < AGED_BIG; o += 32 * MiB)); do
    piece=$((AGED_BIG - o < 32 * MiB ? AGED_BIG - o : 32 * MiB))
    ntfsfallocate -o "$o" -l "$piece" "$img" /Images/installer.iso >/dev/null 2>&1 ||
      { note "aged: ntfsfallocate failed at $o"; return 1; }
  done
  python3 "$HELPER" release "$img" "$WORK/aged.reserved"
  python3 "$HELPER" raise-initialized "$img" /Images/installer.iso
  python3 "$HELPER" marker-pieces "$img" /Images/installer.iso $((256 * 1024)) >"$WORK/aged.markers"
  python3 "$HELPER" confine "$img" "$AGED_REGION" "$WORK/aged.confined"
  mount_image aged || return 1
  write_file aged "$m/Images/installer.iso" "$AGED_BIG" - <"$WORK/aged.markers" || return 1
  thin aged fill "$AGED_FILL" || return 1
  write_file aged "$m/scattered.bin" $((AGED_RUNS_CLUSTERS * 4096 + 1234)) "0:$((AGED_RUNS_CLUSTERS * 4096 + 1234))"
  mkdir "$m/Thousands"
  for i in $(seq -w 1 "$AGED_LISTED"); do
    echo "document $i" >"$m/Thousands/document $i with a name that spreads the index over many blocks.txt"
  done
  path="$m/deep"
  for ((level = 1; level <= AGED_LEVELS; level++)); do path+="/level $level"; done
  mkdir -p "$path"
  # Round the levels so that each directory's index blocks lie apart.
  for i in $(seq -w 1 "$AGED_LEVEL_ENTRIES"); do
    path="$m/deep"
    for ((level = 0; level <= AGED_LEVELS; level++)); do
      ((level == 0)) || path+="/level $level"
      echo "$level $i" >"$path/entry $i at level $level with a name long enough for blocks.txt"
    done
  done
  write_file aged "$path/leaf.bin" $((10 * 4096 + 99)) "0:$((10 * 4096 + 99))"
  rm -r "$m/fill"
  unmount_image aged
  python3 "$HELPER" release "$img" "$WORK/aged.confined"
  for path in /Images/installer.iso /scattered.bin /Thousands /deep "/deep/level 1" "${path#"$m"}" "${path#"$m"}/leaf.bin" /\$MFT; do
    note "aged: $(python3 "$HELPER" layout "$img" "$path")"
  done
  sealed aged
}

# An MFT in many fragments: a small volume filled with one-cluster files,
# every other one of them emptied (its record stays in use, so new files
# cannot take it), then enough new files that the MFT grows into the holes;
# then the fill deleted, as a user clears out old files (the MFT keeps its
# size and its runs). Its runs still fit record 0; the aged volume's MFT
# goes on behind an attribute list.
mft_fragmented() {
  local m="$WORK/mnt-mft-fragmented" i
  format mft-fragmented 16 512 4096 "MFT Fragments" && mount_image mft-fragmented || return 1
  python3 "$HELPER" fill "$m/fill" 4096 0
  unmount_image mft-fragmented
  python3 "$HELPER" every-other "$WORK/mft-fragmented.img" /fill >"$WORK/mft-fragmented.holes"
  mount_image mft-fragmented || return 1
  (cd "$m/fill" && xargs truncate -s 0 <"$WORK/mft-fragmented.holes")
  mkdir "$m/records"
  for i in $(seq -w 1 600); do echo "record $i" >"$m/records/file $i.txt"; done
  echo "what is left" >"$m/readme.txt"
  rm -r "$m/fill"
  unmount_image mft-fragmented
  note "mft-fragmented: $(python3 "$HELPER" layout "$WORK/mft-fragmented.img" /\$MFT)"
  finish mft-fragmented && publish mft-fragmented
}

# Sparse files as a user's tools leave them (ntfs-3g makes the holes of a
# write past the end and of a truncation upwards): holes at the start, in
# the middle and at the end, a file that is all hole, many small pieces, and
# a file over 4 GiB that is mostly hole, with data across the 4 GiB line.
sparse() {
  local m="$WORK/mnt-sparse" four=$((4 * 1024 * MiB)) big
  big=$((four + 5 * MiB + 321))
  format sparse 32 512 4096 "Sparse Files" && mount_image sparse || return 1
  write_file sparse "$m/hole-start.bin" $((3 * MiB + 100)) "$((2 * MiB)):$((MiB + 100))" &&
    write_file sparse "$m/hole-middle.bin" $((3 * MiB)) "0:262144,$((2 * MiB + 123)):$((MiB - 123))" &&
    write_file sparse "$m/hole-end.bin" $((4 * MiB)) "0:$((300 * 1024 + 7))" &&
    write_file sparse "$m/all-hole.bin" $((10 * MiB)) "" &&
    write_file sparse "$m/many-holes.bin" $((16 * MiB)) \
      "$(for i in $(seq 0 15); do printf '%d:5000,' $((i * MiB + 777 * i)); done)" &&
    write_file sparse "$m/beyond-4g.bin" "$big" "0:65536,$((four - 40000)):80000,$((big - 10000)):10000" || return 1
  echo "not sparse" >"$m/plain.txt"
  unmount_image sparse
  note "sparse: $(python3 "$HELPER" layout "$WORK/sparse.img" /beyond-4g.bin)"
  sealed sparse
}

# Named streams (through the mount's Windows-style "file:stream" names) and a
# file with so many names that its record overflows into an attribute list.
# Attributes sort by type and then name within a record, so ntfs-3g never
# places a named $DATA before the unnamed one.
STREAMS_LINKS=40
streams() {
  local m="$WORK/mnt-streams" i
  format streams 16 512 4096 "Streams" && mount_image streams streams_interface=windows || return 1
  write_file streams "$m/with-streams.bin" 5000 "0:5000" &&
    python3 "$HELPER" write "$m/with-streams.bin:summary" 100 "0:100" >/dev/null &&
    python3 "$HELPER" write "$m/with-streams.bin:large" $((200 * 1024)) "0:$((200 * 1024))" >/dev/null &&
    : >"$m/only-streams.bin" &&
    python3 "$HELPER" write "$m/only-streams.bin:hidden" 50000 "0:50000" >/dev/null &&
    write_file streams "$m/small-with-stream.txt" 10 "0:10:text" &&
    python3 "$HELPER" write "$m/small-with-stream.txt:big" $((3 * MiB)) "0:$((3 * MiB))" >/dev/null || return 1
  mkdir "$m/Links" "$m/Links/Elsewhere"
  write_file streams "$m/Links/linked.bin" 70000 "0:70000" || return 1
  for i in $(seq -w 2 "$STREAMS_LINKS"); do
    ln "$m/Links/linked.bin" "$m/Links/name $i of a file with very many names.bin"
  done
  ln "$m/Links/linked.bin" "$m/Links/Elsewhere/one more name.bin"
  unmount_image streams
  note "streams: $(python3 "$HELPER" layout "$WORK/streams.img" /Links/linked.bin)"
  sealed streams
}

# Files ntfs-3g compresses (its compression mount option, in a directory that
# carries the compressed attribute before the files are written): text,
# zeros, random bytes (units stored plainly), sizes around the 64 KiB unit,
# 300 MB of text (little on disk) and a compressed file with a hole.
compressed() {
  local m="$WORK/mnt-compressed" p size
  format compressed 256 512 4096 "Compressed" && mount_image compressed compression || return 1
  p="$m/Packed"
  mkdir "$p" && python3 "$HELPER" set-attribute "$p" 0x800
  write_file compressed "$p/text.txt" $((MiB + 3)) "0:$((MiB + 3)):text" &&
    write_file compressed "$p/zeros.bin" $((2 * MiB)) "" &&
    write_file compressed "$p/random.bin" $((300 * 1024)) "0:$((300 * 1024))" &&
    write_file compressed "$p/odd-size.txt" $((3 * 65536 + 4321)) "0:$((3 * 65536 + 4321)):text" &&
    write_file compressed "$p/large.txt" 300000000 "0:300000000:text" &&
    write_file compressed "$p/with-hole.txt" $((5 * MiB + 70000)) "0:102400:text,$((5 * MiB)):70000:text" || return 1
  # zeros.bin is written as zeros, not left a hole.
  head -c $((2 * MiB)) /dev/zero >"$p/zeros.bin"
  for size in 1 4095 4096 65535 65536 65537; do
    write_file compressed "$p/size-$size.txt" "$size" "0:$size:text" || return 1
  done
  python3 "$HELPER" set-attribute "$p" 0
  echo "not compressed" >"$p/plain.txt"
  unmount_image compressed
  sealed compressed
}

# Compact OS files, laid out as Windows leaves them: the unnamed data a hole
# of the file's size, the bytes compressed chunk by chunk (by the WIM
# library, through scripts/compact-os.py) in the WofCompressedData stream,
# the reparse point set last. Every algorithm at the sizes around a chunk,
# several chunks with a tail, incompressible data (chunks stored plainly);
# tiny files whose unnamed data lie in the record and a file whose unnamed
# data were written to clusters (the stream's bytes are the file's all the
# same); on a volume of their own (firmware tests read every file of a
# volume), a damaged table and damaged chunks (hash "-": their reads fail). The
# scan runs before the reparse points are set, since ntfs-3g cannot read
# such files; the hashes are then those of the plain bytes.
COMPACT_DIRS=(Xpress4K Lzx Xpress8K Xpress16K)
# compact_file NAME PATH ALGORITHM SIZE KIND [DAMAGE [UNNAMED]]: see compact-os.py write.
compact_file() {
  local name=$1 path=$2 sha
  sha=$(python3 "$COMPACT" write "$WORK/mnt-$name$path" "$3" "$4" "$5" "${6:-none}" "${7:-hole}") || return 1
  [[ ${6:-none} == none ]] || sha=-
  printf '%s\t%s\t%s\n' "$path" "$sha" "$3" >>"$WORK/$name.wof"
}
compact_files() {
  local name=$1 m="$WORK/mnt-$1" alg size
  for alg in 0 1 2 3; do
    mkdir "$m/${COMPACT_DIRS[$alg]}"
    for size in 0 1 4095 4096 4097 $((3 * 32768 + 1000)); do
      compact_file "$name" "/${COMPACT_DIRS[$alg]}/size-$size.txt" "$alg" "$size" text || return 1
    done
    compact_file "$name" "/${COMPACT_DIRS[$alg]}/random.bin" "$alg" 100000 random &&
      compact_file "$name" "/${COMPACT_DIRS[$alg]}/large.txt" "$alg" $((3 * MiB + 7)) text || return 1
  done
  compact_unnamed "$name" || return 1
  echo "a plain neighbour" >"$m/plain.txt"
}
compact_unnamed() {
  mkdir "$WORK/mnt-$1/Unnamed" &&
    compact_file "$1" /Unnamed/resident-one.txt 0 1 text none resident &&
    compact_file "$1" /Unnamed/resident.txt 1 100 text none resident &&
    compact_file "$1" /Unnamed/allocated.txt 2 20000 text none allocated
}
compact_damaged() {
  compact_file "$1" /table.txt 0 50000 text table &&
    compact_file "$1" /chunk.txt 1 100000 text chunk &&
    compact_file "$1" /chunk-xpress.txt 2 100000 text chunk
}
# compact_volume NAME SIZE_MIB LABEL FILLER
compact_volume() {
  local name=$1 m="$WORK/mnt-$1" path sha alg
  format "$name" "$2" 512 4096 "$3" && mount_image "$name" streams_interface=windows || return 1
  : >"$WORK/$name.wof"
  "$4" "$name" || return 1
  unmount_image "$name"
  scan "$name" && mount_image "$name" streams_interface=windows || return 1
  while IFS=$'\t' read -r path sha alg; do
    python3 "$COMPACT" seal "$m$path" "$alg" || return 1
  done <"$WORK/$name.wof"
  unmount_image "$name"
  awk -F'\t' -v OFS='\t' 'NR == FNR { sha[$1] = $2; next } $1 in sha { $6 = sha[$1] } { print }' \
    "$WORK/$name.wof" "$WORK/$name.scan" >"$WORK/$name.scan2"
  awk -F'\t' -v OFS='\t' '{ print "reparse", $1, "80000017" }' "$WORK/$name.wof" >"$WORK/$name.extra"
  python3 "$HELPER" manifest "$WORK/$name.img" "$WORK/$name.scan2" |
    sed "2r $WORK/$name.extra" >"$WORK/$name.manifest"
  publish "$name"
}
compact_os() { compact_volume compact-os 48 "Compact OS" compact_files; }
compact_os_damaged() { compact_volume compact-os-damaged 8 "Damaged Compact OS" compact_damaged; }

# Symbolic links as POSIX tools and Windows leave them: Interix links made by
# ln -s on the mount (a file link, a directory link (to a directory beside
# it, so ".." agrees either way), a chain, a link going
# up, a loop, a link leaving the volume, an absolute one, a dangling one, one
# to its own directory), Windows symbolic links (relative, absolute) and a
# junction set as reparse data, a deduplication-tagged and an unknown-tagged
# file over a hole (left out), and an unknown tag over real data (read as it
# is). The scan runs before the reparse points are set, since ntfs-3g cannot
# read those files. Link lines name each link's target, "-" for those the
# driver leaves out.
links_volume() {
  local name=links m="$WORK/mnt-links" reparse="$(dirname "$HELPER")/reparse-point.py"
  format "$name" 16 512 4096 "Links" && mount_image "$name" || return 1
  mkdir -p "$m/boot/grub" "$m/data" "$m/junction" "$m/EFI/BOOT"
  write_file "$name" "$m/boot/vmlinuz" 300000 "0:300000" &&
    write_file "$name" "$m/boot/grub/grub.cfg" 5000 "0:5000:text" &&
    write_file "$name" "$m/data/notes.txt" 700 "0:700:text" &&
    write_file "$name" "$m/EFI/BOOT/BOOTX64.EFI" 40000 "0:40000" &&
    write_file "$name" "$m/reparse-real.txt" 900 "0:900:text" || return 1
  ln -s boot/vmlinuz "$m/vmlinuz" && ln -s EFI "$m/esp" && ln -s vmlinuz "$m/chain" &&
    ln -s ../boot/grub/grub.cfg "$m/data/up" && ln -s loop-b "$m/loop-a" && ln -s loop-a "$m/loop-b" &&
    ln -s ../../etc/passwd "$m/outside" && ln -s /boot/vmlinuz "$m/absolute" && ln -s missing "$m/dangling" &&
    ln -s .. "$m/data/top" || return 1
  : >"$m/win-relative" && : >"$m/win-absolute" && : >"$m/dedup.bin" && : >"$m/unknown.bin"
  truncate -s 70000 "$m/dedup.bin" "$m/unknown.bin" && truncate -s 5000 "$m/dedup.bin" "$m/unknown.bin"
  unmount_image "$name"
  scan "$name" && python3 "$HELPER" check-written "$WORK/$name.scan" "$WORK/$name.written" &&
    mount_image "$name" || return 1
  python3 "$reparse" symlink "$m/win-relative" 'boot\vmlinuz' relative &&
    python3 "$reparse" symlink "$m/win-absolute" '\??\C:\boot\vmlinuz' absolute &&
    python3 "$reparse" junction "$m/junction" '\??\C:\boot' &&
    python3 "$reparse" tag "$m/dedup.bin" 80000013 && python3 "$reparse" tag "$m/unknown.bin" 80000099 &&
    python3 "$reparse" tag "$m/reparse-real.txt" 80000099 || return 1
  unmount_image "$name"
  printf 'link\t%s\t%s\n' /vmlinuz /boot/vmlinuz /esp /EFI /chain /boot/vmlinuz \
    /data/up /boot/grub/grub.cfg /win-relative /boot/vmlinuz /loop-a - /loop-b - /outside - /absolute - \
    /dangling - /data/top - /win-absolute - /junction - >"$WORK/$name.extra"
  printf 'reparse\t%s\t%s\n' /win-relative a000000c /win-absolute a000000c /junction a0000003 \
    /dedup.bin 80000013 /unknown.bin 80000099 /reparse-real.txt 80000099 >>"$WORK/$name.extra"
  python3 "$HELPER" manifest "$WORK/$name.img" "$WORK/$name.scan" |
    sed "2r $WORK/$name.extra" >"$WORK/$name.manifest"
  publish "$name"
}

# Names: every name a listing may show that a path walk must open as it
# stands (leading and trailing spaces and full stops, the units Windows
# refuses in names, a tab, "..."), "dot" beside "dot.", DOS 8.3 aliases that
# differ from their long names (ntfs-3g's system.ntfs_dos_name, on files and
# on a directory), and objects whose index entries carry older times than
# their own $STANDARD_INFORMATION, as Windows leaves them (made by ageing
# the index entries once the scan has read the true times).
NAMES_EXACT=(" lead" "trail " "alone." "a:b" "what?" "st*r" "a<b" "x>y" "p|q" 'say"hi"' $'tab\there' "dot" "dot." "...")
NAMES_SHORT=("/Program Files:PROGRA~1" "/Program Files/Read Me First.txt:README~1.TXT"
  "/Short/Long File Name.txt:LONGFI~1.TXT" "/Short/report for the year 2024.docx:REPORT~1.DOC"
  "/Short/Ünïcödé façade.txt:NICDEF~1.TXT" "/Short/Second Long Name.txt:LONGFI~2.TXT")
NAMES_STALE=("/Exact/dot" "/Exact/trail " "/Short" "/Program Files/Read Me First.txt" "/Short/Long File Name.txt")
names_volume() {
  local m="$WORK/mnt-names" n entry
  format names 16 512 4096 "Names" && mount_image names || return 1
  mkdir "$m/Exact" "$m/Exact/dir." "$m/Program Files" "$m/Short"
  for n in "${NAMES_EXACT[@]}"; do printf '%s\n' "$n" >"$m/Exact/$n"; done
  echo "inside a directory whose name ends in a full stop" >"$m/Exact/dir./inner.txt"
  for entry in "${NAMES_SHORT[@]}"; do
    [[ -e $m${entry%:*} ]] || printf '%s\n' "${entry%:*}" >"$m${entry%:*}"
    python3 "$HELPER" dos-name "$m${entry%:*}" "${entry##*:}" || return 1
  done
  unmount_image names
  scan names
  for n in "${NAMES_STALE[@]}"; do python3 "$HELPER" stale-times "$WORK/names.img" "$n" || return 1; done
  finish names && publish names
}

# 4096-byte records on 512-byte sectors: mkntfs sizes records by the sector,
# so format with 4096-byte sectors and recount the same bytes in 512s.
large_records() {
  format large-records 16 4096 4096 "Large Records" && fill large-records common_tree 4096 $((MiB + 1)) &&
    python3 "$HELPER" large-records "$WORK/large-records.img" &&
    finish large-records && publish large-records
}

huge_files() {
  echo "small neighbour" >"$1/small.txt"
  head -c 8192 /dev/urandom >"$1/huge.bin"
}

# A 5 GiB file on a 16 MiB image: its runs are patched to lie beyond the
# image, where the test serves the pattern described above.
huge() {
  local size=$((5 * 1024 * MiB + 12345))
  format huge 16 512 4096 "Huge" && fill huge huge_files || return 1
  scan huge
  python3 "$HELPER" huge "$WORK/huge.img" /huge.bin "$size" >"$WORK/huge.extra"
  awk -F'\t' -v OFS='\t' -v size="$size" \
    '$1 == "/huge.bin" { $4 = size; $6 = "-" } { print }' "$WORK/huge.scan" >"$WORK/huge.scan2"
  python3 "$HELPER" manifest "$WORK/huge.img" "$WORK/huge.scan2" |
    sed "2r $WORK/huge.extra" >"$WORK/huge.manifest"
  publish huge
}

# The wide volume, in OUTDIR/wide/ so that the tests of every volume leave
# it alone: directories of 10, 1,000, 10,000 and 100,000 empty files whose
# names vary in length and carry letters the volume's $UpCase table folds
# (Latin-1, Greek, Cyrillic). Empty files cost one MFT record each.
wide_names() {
  python3 - "$1" <<'PY'
import os, sys
words = ["Äpfel", "éclair", "Ωmega", "жук", "Naïve", "Øre", "Ψυχή", "Ёлка", "plain", "MiXeD", "çà", "Ÿes"]
tail = "abcdefghijklmnopqrstuvwxyzäöüéèêñçøåæ"
for count in (10, 1000, 10000, 100000):
    directory = os.path.join(sys.argv[1], "w%d" % count)
    os.mkdir(directory)
    for i in range(count):
        word = words[i % len(words)]
        pad = "".join(tail[(i * 7 + k) % len(tail)] for k in range(i % 29))
        name = "%s%s-%06d%s" % (word, pad, i, ".txt" if i % 3 else "")
        os.close(os.open(os.path.join(directory, name), os.O_CREAT | os.O_WRONLY, 0o644))
PY
}

wide() {
  format wide 160 512 4096 "Wide" && fill wide wide_names && finish wide || return 1
  mkdir -p "$OUT/wide"
  mv "$WORK/wide.img" "$WORK/wide.manifest" "$OUT/wide/"
}

if [[ -z ${KORRIN_IMAGES_ONLY:-} ]]; then
  rm -f "$OUT"/*.img "$OUT"/*.manifest "$OUT"/wide/*
fi
rm -f "$OUT/images.stamp"
for tool in mkntfs python3; do
  if ! command -v "$tool" >/dev/null; then
    note "$tool is missing (packages ntfs-3g, python3): no test volumes made"
    exit 0
  fi
done
# The longest label NTFS holds: 128 units, one more than a firmware label
# record keeps with its terminator.
long_label=$(printf 'One-K-label-%s-' {1..12})
long_label=${long_label:0:128}
jobs=(
  "plain c512 16 512 512 Half-K $((3 * MiB + 17))"
  "plain c1024 16 512 1024 $long_label $((3 * MiB + 1))"
  "plain c65536 64 512 65536 Wide-Clusters $((4 * MiB + 999))"
  "plain c128k 64 512 131072 Clusters-128K $((3 * MiB + 4321))"
  "plain c1m 96 512 1048576 Clusters-1M $((3 * MiB + 77))"
  "plain c2m 128 512 2097152 Clusters-2M $((2 * MiB + 3))"
  "plain s4096 24 4096 4096 Big-Sectors $((2 * MiB + 5))"
  "empty_volume"
  "large_records"
  "huge"
)
if [[ -z ${KORRIN_IMAGES_NO_MOUNT:-} ]] && can_mount; then
  MOUNT=1
  jobs+=("busy" "fragmented" "aged" "mft_fragmented" "sparse" "streams" "compressed" "wide")
  jobs+=("links_volume")
  jobs+=("names_volume")
  python3 -c 'import ctypes; ctypes.CDLL("libwim.so.15")' 2>/dev/null && jobs+=("compact_os" "compact_os_damaged")
else
  MOUNT=0
  export LC_ALL=C.UTF-8  # ntfscp converts names through the locale
  note "cannot mount with ntfs-3g (needs root and /dev/fuse): filling volumes with ntfscp;" \
    "left out: directories, the busy volume (big and thinned directories, hard links," \
    "valid data length), the fragmented, aged, mft-fragmented, sparse, streams and" \
    "compressed volumes, which all need the mount"
fi
pids=()
for job in "${jobs[@]}"; do
  name=${job#* }; name=${name%% *}
  [[ -z ${KORRIN_IMAGES_ONLY:-} || " $KORRIN_IMAGES_ONLY " == *" $name "* ]] || continue
  ($job >"$WORK/log-${name}" 2>&1) &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    note "${entry#*:} failed:"; sed 's/^/  /' "$WORK/log-${entry#*:}" >&2
    status=1
  else
    [[ -s $WORK/log-${entry#*:} ]] && sed 's/^/  /' "$WORK/log-${entry#*:}" >&2
  fi
done
((status == 0)) && touch "$OUT/images.stamp"
exit $status
