// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the parsing layer offers: data runs, MFT records and fixups,
// attributes, streams and their extent maps, names under the volume's
// $UpCase table, reparse points. The on-disk layouts are in OnDisk.h.

#pragma once

#include "../storage/Storage.h"
#include "NtfsLookup.h"

// The $UpCase table: one upper-case unit for each of the 65,536 UTF-16 units.
constexpr UINT32 NTFS_UPCASE_UNITS = 65536;
constexpr UINT32 NTFS_UPCASE_BYTES = NTFS_UPCASE_UNITS * 2;


// The head of a directory index entry, decoded: the entry header and the
// fixed part of its $FILE_NAME key (the layout is in OnDisk.h), as the
// directory code keeps it for a listed entry and a node.
struct NTFS_ENTRY_HEAD {
  UINT64 FileReference;
  UINT16 EntryLength;
  UINT16 KeyLength;
  UINT32 EntryFlags;
  UINT64 ParentReference;
  UINT64 CreationTime;
  UINT64 ModificationTime;
  UINT64 MftChangeTime;
  UINT64 AccessTime;
  UINT64 AllocatedSize;
  UINT64 RealSize;
  UINT32 FileAttributes;
  UINT32 ReparseTag;  // the reparse point's tag when FileAttributes has the reparse bit
  UINT8 NameLength;
  UINT8 Namespace;
  UINT16 FirstNameUnit;
};

static_assert(alignof(NTFS_ENTRY_HEAD) >= kNtfsRecordAlign, "the driver's own records are laid out naturally");

// Decodes the fixed part of a $FILE_NAME key (a $FILE_NAME value) into
// Head's fields from ParentReference on, and the first name unit. A field
// that does not lie wholly inside Key reads 0.
VOID NtfsDecodeFileNameKey(NtfsBytes Key, NTFS_ENTRY_HEAD *Head);
// Decodes an index entry's head from Entry (its bytes from its start,
// confined to the entry): the entry header, then its key as above.
VOID NtfsDecodeEntryHead(NtfsBytes Entry, NTFS_ENTRY_HEAD *Head);



// Decodes the run element at *Cursor. End is the first byte past the buffer
// that holds the list: an element cut by it ends the list (EFI_END_OF_FILE).
// Hole, when given, tells a run without an offset field (a sparse run).
EFI_STATUS NtfsDecodeRun(const UINT8 **Cursor, const UINT8 *End, UINT64 *Length, UINT64 *Lcn, BOOLEAN Advance,
                         BOOLEAN *Hole = nullptr);

// Reads MFT record FileReference (low 48 bits) through the $MFT stream into
// Buffer, which holds at least the volume's RecordSize bytes, and applies
// its fixups: found, damaged, or the device's status. NtfsReadMftRecord
// gives the same as a caller's status (EFI_NOT_FOUND for damaged).
NTFS_LOOKUP NtfsFindMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer);
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer);
// Applies the update-sequence fixups to a FILE record or INDX block of
// BufferSize bytes.
EFI_STATUS NtfsApplyFixups(UINT8 *Buffer, UINT32 BufferSize);
// The same for a buffer read as a record of one kind: EFI_NOT_FOUND unless
// it opens with Signature (NTFS_SIGNATURE_FILE or NTFS_SIGNATURE_INDX),
// else what NtfsApplyFixups returns.
EFI_STATUS NtfsCheckRecord(UINT8 *Buffer, UINT32 BufferSize, UINT32 Signature);
// Finds the first attribute of Type (all 32 bits, any name) in one fixed-up
// FILE record of RecordSize bytes. A found attribute lies wholly inside the
// record. The attribute enumerator is the way to an attribute of a file.
EFI_STATUS NtfsFindAttribute(const UINT8 *Record, UINT32 RecordSize, UINT32 Type, const UINT8 **Attribute);
// The attribute after Attribute in a record of RecordSize bytes (the first
// when *Offset is 0): *Offset moves past it. EFI_NOT_FOUND at the end marker
// or an attribute that leaves the record.
EFI_STATUS NtfsNextRecordAttribute(const UINT8 *Record, UINT32 RecordSize, UINT32 *Offset, NtfsBytes *Attribute);
// Whether the Units name units at byte Offset of Bytes are Name (nullptr: the
// empty name); FALSE when they leave Bytes.
BOOLEAN NtfsNameUnitsEqual(NtfsBytes Bytes, UINT64 Offset, UINT32 Units, const CHAR16 *Name);
// Whether an attribute's name is Name (nullptr or "" for unnamed), unit for unit.
BOOLEAN NtfsAttributeNamed(NtfsBytes Attribute, const CHAR16 *Name);

// The volume's $UpCase table, read once per mount. Returns EFI_SUCCESS
// with the table in Volume->UpCase, or with UpCaseUnusable set when the
// volume has no usable table (names then fold ASCII letters only), or a
// device read's status (nothing is kept; a later call tries again).
EFI_STATUS NtfsLoadUpCase(NTFS_VOLUME *Volume);
// Gives the table back; the next comparison reads it again.
VOID NtfsFreeUpCase(NTFS_VOLUME *Volume);
// Unit folded to upper case by the volume's table (ASCII letters only
// without one).
CHAR16 NtfsUpCaseUnit(const NTFS_VOLUME *Volume, CHAR16 Unit);
// NTFS filename collation: the units of both names folded by the volume's
// table, compared as unsigned numbers; a name that is the start of the
// other comes first. Negative, 0 or positive as A sorts before, with or
// after B.
INT32 NtfsCompareNames(const NTFS_VOLUME *Volume, const CHAR16 *A, UINT32 ALength, const CHAR16 *B,
                       UINT32 BLength);
// Null-terminated names equal under the volume's case folding.
BOOLEAN NtfsNamesMatch(const NTFS_VOLUME *Volume, const CHAR16 *A, const CHAR16 *B);
// A hash of the null-terminated Name's units folded as NtfsNamesMatch folds
// them: names that match hash alike.
UINT32 NtfsNameHash(const NTFS_VOLUME *Volume, const CHAR16 *Name);

// Views of an attribute found by NtfsFindAttribute, confined to the
// attribute's own length.
NtfsBytes NtfsAttributeBytes(const UINT8 *Attribute);
// The value of a resident attribute; EFI_NOT_FOUND when it is non-resident
// or its value does not lie inside the attribute.
EFI_STATUS NtfsResidentValue(const UINT8 *Attribute, NtfsBytes *Value);
// The data-run bytes of a non-resident attribute, from its run offset to the
// attribute's end; EFI_NOT_FOUND when it is resident or the offset is outside.
EFI_STATUS NtfsAttributeRuns(const UINT8 *Attribute, NtfsBytes *Runs);
struct NTFS_DATA_SIZES {
  UINT64 AllocatedSize;
  UINT64 RealSize;
  UINT64 InitializedSize;
};
// The sizes of a $DATA attribute: the value length for resident data, the
// header's three sizes for non-resident data.
EFI_STATUS NtfsAttributeSizes(const UINT8 *Attribute, NTFS_DATA_SIZES *Sizes);

// The attributes of one file: its base record and, through its
// $ATTRIBUTE_LIST, the extension records that hold the rest. Each record
// lies in a buffer of the enumerator's own. A view it returns stays valid
// until the next lookup (an extension record may be read over it) or Close.
struct NTFS_ATTRIBUTES {
  NTFS_VOLUME *Volume;
  UINT64 BaseReference;    // the base record's number and sequence number
  UINT8 *Base;             // the base record, fixed up
  UINT8 *Extension;        // the extension record read last, or nullptr
  UINT64 ExtensionNumber;  // its record number
  UINT8 *List;             // the $ATTRIBUTE_LIST value, or nullptr
  UINT32 ListLength;
  UINT32 Next;             // where the next lookup goes on: a list offset, or a base-record offset
};
// Reads record FileReference into a buffer of its own and its attribute
// list, if any. EFI_SUCCESS, EFI_NOT_FOUND for a record that is not there
// or fails its checks, EFI_VOLUME_CORRUPTED for an attribute list that
// cannot be located or read, or a device read's or an allocation's status.
// Close it whatever Open returned.
EFI_STATUS NtfsOpenAttributes(NTFS_VOLUME *Volume, UINT64 FileReference, NTFS_ATTRIBUTES *Attributes);
// The same over a base record the caller has already read and fixed up
// (Record, RecordSize bytes; copied): $MFT's record 0 before its stream is known.
EFI_STATUS NtfsOpenAttributesOf(NTFS_VOLUME *Volume, UINT64 FileReference, const UINT8 *Record,
                                NTFS_ATTRIBUTES *Attributes);
VOID NtfsCloseAttributes(NTFS_ATTRIBUTES *Attributes);
// The first attribute record of Type named Name (nullptr: unnamed), then the
// next ones in list order (ascending lowest VCN). EFI_NOT_FOUND after the
// last; EFI_VOLUME_CORRUPTED when the list names a record that is not in
// use, belongs to another file, has another sequence number or lacks the
// attribute; a device read's status.
EFI_STATUS NtfsFindFileAttribute(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute);
EFI_STATUS NtfsNextFileAttribute(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute);
// The resident value of the first attribute of Type named Name. Found;
// absent when there is none; damaged when it is not resident, its value
// leaves it or the list naming it is damaged; a device read's status when
// an extension record could not be read.
NTFS_LOOKUP NtfsFileAttributeValue(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Value);

// Head: a node's entry head, its times replaced by those of the file's
// $STANDARD_INFORMATION (left as they are when the record has none).
// Returns EFI_SUCCESS, or a device read's status.
EFI_STATUS NtfsTakeStandardTimes(NTFS_ATTRIBUTES *Attributes, NTFS_ENTRY_HEAD *Head);

// Streams. Open decodes the attribute Type named Name of the file whose
// attributes are given, reading its clusters with read class Class.
// Found; absent without such an attribute; damaged for an extent map that
// fails its checks (records that do not continue one another, a length or
// cluster number that overflows or leaves the volume, a map that does not
// reach the clusters the sizes need) or a chain of records that breaks; an
// allocation's or a read's status. A stream that failed to open owns
// nothing.
NTFS_LOOKUP NtfsOpenStream(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, UINT32 Class,
                           NTFS_STREAM *Stream);
// Reads Length bytes at byte Offset of the stream into Buffer: holes and
// everything past ValidSize as zeros without a device read, the rest
// through the extent map (binary search, starting at the hint).
// EFI_SUCCESS; EFI_END_OF_FILE for a range that leaves the stream's Size;
// EFI_VOLUME_CORRUPTED for a cluster past the 64-bit sector range; the
// volume read's status. Done, when given, receives the bytes placed in
// Buffer, also when a later piece fails.
// ReadAhead, when given, is the reading handle's: pieces of a stream
// stored as it is then go through its read-ahead window.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 *Done = nullptr, NTFS_READ_AHEAD *ReadAhead = nullptr);
VOID NtfsCloseStream(NTFS_VOLUME *Volume, NTFS_STREAM *Stream);
// Compressed streams (CompressedStream.cpp). SetCompression takes the
// compression of a non-resident $DATA attribute whose header names a
// method: EFI_SUCCESS for LZNT1 in units of 16 clusters of at most 4 KiB,
// else EFI_VOLUME_CORRUPTED. ReadUnits reads Length bytes at Offset, all
// below ValidSize, unit by unit: a unit of holes as zeros without a device
// read, a unit whose every cluster is allocated as it is stored, any other
// unit decompressed from its leading clusters into the stream's unit
// buffer (kept for the next read of that unit) and copied from there.
// EFI_SUCCESS; EFI_VOLUME_CORRUPTED for a unit that does not decompress or
// whose clusters do not lead it; a device read's or an allocation's status.
// Done receives the bytes placed in Buffer; nothing of a unit that failed
// is placed there.
EFI_STATUS NtfsSetCompression(NTFS_VOLUME *Volume, NtfsBytes Attribute, NTFS_STREAM *Stream);
EFI_STATUS NtfsReadUnits(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                         UINT32 *Done);
// Reads Length bytes at Offset of a non-resident stream through its extent
// map as they are stored (holes as zeros), whatever ValidSize says; the
// range lies inside the map. Done as for NtfsReadStream.
// ReadAhead as for NtfsReadStream (its windows never pass ValidSize).
EFI_STATUS NtfsReadExtents(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                           UINT32 *Done, NTFS_READ_AHEAD *ReadAhead = nullptr);
// Takes a non-resident attribute's sizes into Stream.
VOID NtfsSetStreamSizes(NTFS_STREAM *Stream, const NTFS_DATA_SIZES *Sizes);
// Whether a non-resident stream with data has no allocated cluster at all.
BOOLEAN NtfsStreamIsAllHole(const NTFS_STREAM *Stream);

// Extent maps (ExtentMap.cpp). A map is built from the attribute records of
// one attribute in ascending VCN order; Partial allows it to end before the
// sizes' last cluster (the first part of $MFT, read before the rest is known).
struct NTFS_EXTENT_BUILDER {
  NTFS_EXTENT *Extents;
  UINT32 Count;
  UINT32 Capacity;
  UINT64 NextVcn;   // where the next attribute record must begin
};
EFI_STATUS NtfsAddExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder, NtfsBytes Attribute);
// Hands the built map to Stream, sized to fit, once it reaches the clusters
// Stream's ValidSize needs (unless Partial). Frees the builder's memory on failure.
EFI_STATUS NtfsFinishExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder, BOOLEAN Partial, NTFS_STREAM *Stream);
VOID NtfsDropExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder);
// The extent holding stream cluster Vcn, starting the search at Stream's
// hint; nullptr past the map.
const NTFS_EXTENT *NtfsFindExtent(NTFS_STREAM *Stream, UINT64 Vcn);

// Reparse points. Data a reparse point keeps elsewhere (its unnamed $DATA a
// hole where the size needs data) cannot be read through the file: such
// entries are not listed, and Open refuses such files.
// Data a reparse point keeps in a form of its own is read through a reader
// behind the file's node (Compact OS files: ntfs/Wof.cpp). A new kind is a
// reader in a file of its own plus its line in the table of Reparse.cpp.
BOOLEAN NtfsKeyDataElsewhere(UINT32 FileAttributes, UINT32 ReparseTag);
NTFS_LOOKUP NtfsReadReparsePoint(NTFS_ATTRIBUTES *Attributes, UINT32 *Tag, NtfsBytes *Data);

struct NTFS_REPARSE_READER;
struct NTFS_READER_OPS {
  // Reads Length plain bytes at Offset into Buffer; Done receives the bytes
  // placed, also when a later piece fails. EFI_SUCCESS; EFI_END_OF_FILE for
  // a range that leaves the file; EFI_VOLUME_CORRUPTED for damaged data
  // (nothing of the damaged piece is given); a read's status.
  EFI_STATUS (*Read)(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                     UINT32 *Done);
  // Gives back everything the reader holds, the reader included.
  VOID (*Close)(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader);
};
// The head of every reader's record.
struct NTFS_REPARSE_READER {
  const NTFS_READER_OPS *Ops;
};
// Opens the reader of one kind. Attributes: the file's attributes;
// ReparseData: its reparse point's data (after the 8-byte header);
// FileSize: the size of its unnamed $DATA; Reader: receives the reader.
using NtfsOpenReader = EFI_STATUS (*)(NTFS_ATTRIBUTES *Attributes, NtfsBytes ReparseData, UINT64 FileSize,
                                      NTFS_REPARSE_READER **Reader);

// Attributes: the file's attributes; Data: its open unnamed $DATA stream;
// Reader: receives the reader of data a reparse point keeps in a form of
// its own (else stays nullptr). Returns EFI_SUCCESS when the file can be
// read, as it is or through *Reader; EFI_ACCESS_DENIED when a reparse point
// keeps its data elsewhere; EFI_VOLUME_CORRUPTED for a damaged reparse point
// over a hole or damaged data behind one; or a read's or an allocation's
// status.
EFI_STATUS NtfsCheckReparsePoint(NTFS_ATTRIBUTES *Attributes, const NTFS_STREAM *Data,
                                 NTFS_REPARSE_READER **Reader);
inline EFI_STATUS NtfsReaderRead(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader, UINT64 Offset, UINT32 Length,
                                 UINT8 *Buffer, UINT32 *Done) {
  return Reader->Ops->Read(Volume, Reader, Offset, Length, Buffer, Done);
}
inline VOID NtfsReaderClose(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader) { Reader->Ops->Close(Volume, Reader); }
