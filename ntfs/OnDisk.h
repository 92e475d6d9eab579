// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The NTFS on-disk layouts the driver reads, as byte offsets into the
// structure named, with their flags and codes. Every walk reads these
// fields through a bounded NtfsBytes view, never through a cast.

#pragma once

#include "Uefi.h"

// ---- Boot sector ---------------------------------------------------------------

constexpr UINT32 NTFS_BOOT_JUMP = 0x00;
constexpr UINT32 NTFS_BOOT_OEM = 0x03;
constexpr UINT32 NTFS_BOOT_BYTES_PER_SECTOR = 0x0B;
constexpr UINT32 NTFS_BOOT_SECTORS_PER_CLUSTER = 0x0D;
constexpr UINT32 NTFS_BOOT_RESERVED_SECTORS = 0x0E;
constexpr UINT32 NTFS_BOOT_SECTORS16 = 0x13;
constexpr UINT32 NTFS_BOOT_SECTORS32 = 0x20;
constexpr UINT32 NTFS_BOOT_TOTAL_SECTORS = 0x28;
constexpr UINT32 NTFS_BOOT_MFT_LCN = 0x30;
constexpr UINT32 NTFS_BOOT_RECORD_SIZE = 0x40;
constexpr UINT32 NTFS_BOOT_SIGNATURE = 0x1FE;

constexpr UINT8 NTFS_JUMP_SHORT = 0xEB;
constexpr UINT8 NTFS_JUMP_NEAR = 0xE9;
constexpr UINT32 NTFS_OEM_NTFS = 0x5346544E;  // "NTFS" as a little-endian word
constexpr UINT16 NTFS_BOOT_SIGNATURE_VALUE = 0xAA55;

// ---- MFT records --------------------------------------------------------------

constexpr UINT64 NTFS_MFT_RECORD = 0;
constexpr UINT64 NTFS_VOLUME_RECORD = 3;
constexpr UINT64 NTFS_ROOT_RECORD = 5;
constexpr UINT64 NTFS_SECURE_RECORD = 9;
constexpr UINT64 NTFS_UPCASE_RECORD = 10;
constexpr UINT64 NTFS_EXTEND_RECORD = 11;
constexpr UINT64 NTFS_FIRST_USER_RECORD = 16;
// A file reference: the record number in the low 48 bits, the record's
// sequence number in the high 16.
constexpr UINT64 NTFS_RECORD_NUMBER_MASK = 0x0000FFFFFFFFFFFFull;
constexpr UINT32 NTFS_REFERENCE_SEQUENCE_SHIFT = 48;

// The signatures that open MFT records and index blocks, as little-endian
// 32-bit words at offset NTFS_RECORD_SIGNATURE.
constexpr UINT32 NTFS_RECORD_SIGNATURE = 0x00;
constexpr UINT32 NTFS_SIGNATURE_FILE = 0x454C4946;  // "FILE"
constexpr UINT32 NTFS_SIGNATURE_INDX = 0x58444E49;  // "INDX"

// FILE record header: the multi-sector header (signature, update sequence
// array offset and count), the log sequence number, then these.
constexpr UINT32 NTFS_RECORD_SEQUENCE = 0x10;
constexpr UINT32 NTFS_RECORD_FIRST_ATTRIBUTE = 0x14;
constexpr UINT32 NTFS_RECORD_FLAGS = 0x16;
constexpr UINT32 NTFS_RECORD_BASE_REFERENCE = 0x20;  // 0 in a base record

constexpr UINT16 NTFS_RECORD_IN_USE = 0x0001;
constexpr UINT16 NTFS_RECORD_IS_DIRECTORY = 0x0002;

// ---- Attributes -----------------------------------------------------------------

// Attribute type codes, compared in all 32 bits.
constexpr UINT32 NTFS_ATTR_STANDARD_INFORMATION = 0x10;
constexpr UINT32 NTFS_ATTR_ATTRIBUTE_LIST = 0x20;
constexpr UINT32 NTFS_ATTR_FILE_NAME = 0x30;
constexpr UINT32 NTFS_ATTR_VOLUME_NAME = 0x60;
constexpr UINT32 NTFS_ATTR_DATA = 0x80;
constexpr UINT32 NTFS_ATTR_INDEX_ROOT = 0x90;
constexpr UINT32 NTFS_ATTR_INDEX_ALLOCATION = 0xA0;
constexpr UINT32 NTFS_ATTR_BITMAP = 0xB0;
constexpr UINT32 NTFS_ATTR_REPARSE_POINT = 0xC0;
constexpr UINT32 NTFS_ATTR_END = 0xFFFFFFFF;

// Attribute header, common part.
constexpr UINT32 NTFS_ATTR_TYPE = 0x00;
constexpr UINT32 NTFS_ATTR_LENGTH = 0x04;
constexpr UINT32 NTFS_ATTR_NON_RESIDENT = 0x08;
constexpr UINT32 NTFS_ATTR_NAME_LENGTH = 0x09;  // in UTF-16 units
constexpr UINT32 NTFS_ATTR_NAME_OFFSET = 0x0A;
constexpr UINT32 NTFS_ATTR_FLAGS = 0x0C;
constexpr UINT32 NTFS_ATTR_ID = 0x0E;
constexpr UINT32 NTFS_ATTR_HEADER_MIN = 0x10;
// Resident attributes.
constexpr UINT32 NTFS_ATTR_VALUE_LENGTH = 0x10;
constexpr UINT32 NTFS_ATTR_VALUE_OFFSET = 0x14;
// Non-resident attributes: the VCN range this attribute record maps, its
// mapping pairs, and (in the record with lowest VCN 0) the sizes of the data.
constexpr UINT32 NTFS_ATTR_LOWEST_VCN = 0x10;
constexpr UINT32 NTFS_ATTR_HIGHEST_VCN = 0x18;
constexpr UINT32 NTFS_ATTR_RUNS_OFFSET = 0x20;
constexpr UINT32 NTFS_ATTR_COMPRESSION_UNIT = 0x22;  // log2 of the clusters per compression unit
constexpr UINT32 NTFS_ATTR_ALLOCATED_SIZE = 0x28;
constexpr UINT32 NTFS_ATTR_REAL_SIZE = 0x30;
constexpr UINT32 NTFS_ATTR_INITIALIZED_SIZE = 0x38;
constexpr UINT32 NTFS_ATTR_SIZES_END = 0x40;

// Attribute header flags. The low byte is the compression method: 0 for
// none, 1 (the compressed flag) for LZNT1, the only one NTFS defines.
constexpr UINT16 NTFS_ATTR_COMPRESSION_METHOD = 0x00FF;
constexpr UINT16 NTFS_ATTR_FLAG_COMPRESSED = 0x0001;
constexpr UINT16 NTFS_ATTR_FLAG_ENCRYPTED = 0x4000;
constexpr UINT16 NTFS_ATTR_FLAG_SPARSE = 0x8000;

// Compressed data lie in compression units of 2^4 clusters. NTFS compresses
// only on volumes of clusters up to 4 KiB, so a unit is at most 64 KiB.
constexpr UINT8 NTFS_COMPRESSION_UNIT_SHIFT = 4;
constexpr UINT32 NTFS_MAX_COMPRESSED_CLUSTER = 4096;

// $ATTRIBUTE_LIST entry: which record holds which attribute record.
constexpr UINT32 NTFS_LIST_TYPE = 0x00;
constexpr UINT32 NTFS_LIST_ENTRY_LENGTH = 0x04;
constexpr UINT32 NTFS_LIST_NAME_LENGTH = 0x06;
constexpr UINT32 NTFS_LIST_NAME_OFFSET = 0x07;
constexpr UINT32 NTFS_LIST_LOWEST_VCN = 0x08;
constexpr UINT32 NTFS_LIST_REFERENCE = 0x10;
constexpr UINT32 NTFS_LIST_ATTRIBUTE_ID = 0x18;
constexpr UINT32 NTFS_LIST_ENTRY_MIN = 0x1A;

// $FILE_NAME value, also the key of a directory index entry: the parent
// directory's file reference, the four times (100-ns units since 1601),
// the allocated and real sizes of the data, the file attribute bits, the
// reparse point's tag (for a file with the reparse bit), the name length in
// units, the name space, then the name.
constexpr UINT32 NTFS_FILE_NAME_PARENT = 0x00;
constexpr UINT32 NTFS_FILE_NAME_CREATION = 0x08;
constexpr UINT32 NTFS_FILE_NAME_MODIFICATION = 0x10;
constexpr UINT32 NTFS_FILE_NAME_MFT_CHANGE = 0x18;
constexpr UINT32 NTFS_FILE_NAME_ACCESS = 0x20;
constexpr UINT32 NTFS_FILE_NAME_ALLOCATED_SIZE = 0x28;
constexpr UINT32 NTFS_FILE_NAME_REAL_SIZE = 0x30;
constexpr UINT32 NTFS_FILE_NAME_ATTRIBUTES = 0x38;
constexpr UINT32 NTFS_FILE_NAME_REPARSE_TAG = 0x3C;
constexpr UINT32 NTFS_FILE_NAME_LENGTH = 0x40;
constexpr UINT32 NTFS_FILE_NAME_NAMESPACE = 0x41;
constexpr UINT32 NTFS_FILE_NAME_TEXT = 0x42;

// $REPARSE_POINT value: the tag, the length of the data, two reserved
// bytes, the data.
constexpr UINT32 NTFS_REPARSE_TAG = 0x00;
constexpr UINT32 NTFS_REPARSE_DATA_LENGTH = 0x04;
constexpr UINT32 NTFS_REPARSE_DATA = 0x08;

// Reparse tags the driver interprets.
constexpr UINT32 NTFS_REPARSE_TAG_WOF = 0x80000017;
constexpr UINT32 NTFS_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr UINT32 NTFS_REPARSE_TAG_MOUNT_POINT = 0xA0000003;

// Compact OS (the overlay filter's file provider): the reparse data holds
// the overlay's version and provider, then the file provider's version and
// compression algorithm. The file's bytes lie in the named $DATA stream
// "WofCompressedData": a table with one offset per chunk after the first
// (4 bytes each, 8 when the file is 4 GiB or more), counted from the
// table's end, then the chunks one after another. A chunk as long stored
// as it is plain is stored plainly.
constexpr UINT32 NTFS_WOF_VERSION = 0x00;
constexpr UINT32 NTFS_WOF_PROVIDER = 0x04;
constexpr UINT32 NTFS_WOF_FILE_VERSION = 0x08;
constexpr UINT32 NTFS_WOF_ALGORITHM = 0x0C;
constexpr UINT32 NTFS_WOF_INFO_END = 0x10;
constexpr UINT32 NTFS_WOF_CURRENT_VERSION = 1;
constexpr UINT32 NTFS_WOF_PROVIDER_FILE = 2;
constexpr UINT32 NTFS_WOF_FILE_CURRENT_VERSION = 1;
constexpr UINT32 NTFS_WOF_XPRESS4K = 0;
constexpr UINT32 NTFS_WOF_LZX = 1;
constexpr UINT32 NTFS_WOF_XPRESS8K = 2;
constexpr UINT32 NTFS_WOF_XPRESS16K = 3;
constexpr CHAR16 NTFS_WOF_STREAM[] = u"WofCompressedData";
constexpr UINT64 NTFS_WOF_WIDE_TABLE_SIZE = 1ull << 32;  // files this large have 8-byte offsets

// Symbolic link reparse data: the substitute and print names (offset and
// length in bytes into the path buffer), flags, then the path buffer.
constexpr UINT32 NTFS_SYMLINK_SUBSTITUTE_OFFSET = 0x00;
constexpr UINT32 NTFS_SYMLINK_SUBSTITUTE_LENGTH = 0x02;
constexpr UINT32 NTFS_SYMLINK_FLAGS = 0x08;
constexpr UINT32 NTFS_SYMLINK_PATH = 0x0C;
constexpr UINT32 NTFS_SYMLINK_RELATIVE = 0x00000001;

// An Interix symbolic link: a system file whose data is this 8-byte magic
// followed by the target in UTF-16.
constexpr UINT64 NTFS_INTERIX_LINK_MAGIC = 0x014B4E4C78746E49ull;  // "IntxLNK\1"
constexpr UINT32 NTFS_INTERIX_LINK_TARGET = 8;

// ---- File attribute bits (of $STANDARD_INFORMATION and $FILE_NAME keys) ----------

constexpr UINT32 NTFS_FILE_ATTR_HIDDEN = 0x00000002;
constexpr UINT32 NTFS_FILE_ATTR_SYSTEM = 0x00000004;
constexpr UINT32 NTFS_FILE_ATTR_SPARSE = 0x00000200;
constexpr UINT32 NTFS_FILE_ATTR_REPARSE = 0x00000400;
constexpr UINT32 NTFS_FILE_ATTR_COMPRESSED = 0x00000800;
constexpr UINT32 NTFS_FILE_ATTR_ENCRYPTED = 0x00004000;
constexpr UINT32 NTFS_FILE_ATTR_DIRECTORY = 0x10000000;
constexpr UINT8 NTFS_NAMESPACE_DOS = 2;

// ---- Directory indexes ------------------------------------------------------------

// The name of a directory's filename index and of its allocation and bitmap.
constexpr CHAR16 NTFS_FILE_NAME_INDEX[] = u"$I30";

// $INDEX_ROOT value: an index root header of 16 bytes (the indexed
// attribute type, the collation rule, the bytes per index block and the
// clusters per index block), then the index node header.
constexpr UINT32 NTFS_INDEX_ROOT_BLOCK_SIZE = 0x08;
constexpr UINT32 NTFS_INDEX_ROOT_NODE_HEADER = 0x10;
// An INDX block: the multi-sector header with its update sequence array,
// the block's own VCN, then the index node header at byte 0x18.
constexpr UINT32 NTFS_INDX_NODE_HEADER = 0x18;
// Index node header fields, from the header's start.
constexpr UINT32 NTFS_NODE_ENTRIES_OFFSET = 0x00;
constexpr UINT32 NTFS_NODE_INDEX_LENGTH = 0x04;

// An $INDEX_ROOT attribute (with its $I30 name) of exactly this length
// holds nothing but the end entry.
constexpr UINT32 NTFS_EMPTY_INDEX_ROOT_LENGTH = 88;
// The shortest index entry that can carry a name: 82 fixed bytes plus one
// name unit, rounded to 8. A remaining count below it holds only the end
// entry.
constexpr INT32 NTFS_MIN_NAMED_ENTRY = 88;
// A directory index entry: the file reference of the record its key
// names, the entry's length in bytes (the walk advances by it), the key's
// length, the flags, then the key, a $FILE_NAME value.
constexpr UINT32 NTFS_ENTRY_FILE_REFERENCE = 0x00;
constexpr UINT32 NTFS_ENTRY_LENGTH = 0x08;
constexpr UINT32 NTFS_ENTRY_KEY_LENGTH = 0x0A;
constexpr UINT32 NTFS_ENTRY_KEY = 0x10;
// Byte offset of the name inside an index entry.
constexpr UINT32 NTFS_ENTRY_NAME_OFFSET = NTFS_ENTRY_KEY + NTFS_FILE_NAME_TEXT;
static_assert(NTFS_ENTRY_NAME_OFFSET == 0x52, "an entry's name follows its 16-byte header and the key's fixed part");
// The least an entry with a key holds: its header, the key's fixed part and
// one name unit (84 bytes).
constexpr UINT32 NTFS_ENTRY_HEAD_BYTES = NTFS_ENTRY_NAME_OFFSET + 2;
// An index entry's sizes are 44-bit in practice; the high bits are noise.
constexpr UINT64 NTFS_ENTRY_SIZE_MASK = 0xFFFFFFFFFFFull;

// The index is a B+ tree. An entry with the subnode flag has, in its last 8
// bytes, the VCN of the node holding the names that sort before it; the end
// entry (the last flag, no key) ends every node.
constexpr UINT32 NTFS_ENTRY_FLAGS = 0x0C;
constexpr UINT32 NTFS_ENTRY_HAS_SUBNODE = 0x01;
constexpr UINT32 NTFS_ENTRY_IS_LAST = 0x02;
constexpr UINT32 NTFS_ENTRY_HEADER_BYTES = 0x10;  // an end entry without subnode
constexpr UINT32 NTFS_SUBNODE_VCN_BYTES = 8;
// An INDX block records its own VCN here.
constexpr UINT32 NTFS_INDX_OWN_VCN = 0x10;
// The index node header's own size; entries never start inside it.
constexpr UINT32 NTFS_NODE_HEADER_BYTES = 0x10;
// Below this block size a block's VCNs count 512-byte units instead of clusters.
constexpr UINT32 NTFS_INDEX_VCN_SMALL_UNIT = 512;

// ---- Update sequence fixups -------------------------------------------------------

constexpr UINT32 NTFS_USA_OFFSET_FIELD = 4;
constexpr UINT32 NTFS_USA_COUNT_FIELD = 6;
constexpr UINT32 NTFS_FIXUP_STRIDE = 512;
constexpr UINT32 NTFS_USA_WORD = 2;
