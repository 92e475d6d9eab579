// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver's shared records and the operations each subsystem offers the
// others. The driver's own records are laid out naturally, so a
// strict-alignment target reads their fields with plain loads; the one
// on-disk layout among them, NTFS_ENTRY_HEAD, is byte-packed: never take the
// address of one of its fields wider than a byte (copy it with NtfsCopyMem).

#pragma once

#include "NtfsBytes.h"
#include "NtfsList.h"
#include "Uefi.h"
#include "../ntfs/OnDisk.h"

// ---- Constants -------------------------------------------------------------

constexpr UINT32 NTFS_DRIVER_VERSION = 0x00010000;

// Read classes of NtfsReadVolume.
constexpr UINT32 NTFS_CLASS_MFT = 1;
constexpr UINT32 NTFS_CLASS_INDEX = 2;
constexpr UINT32 NTFS_CLASS_DIRECT = 3;

// Private pool: 32 KiB pages of 128-byte chunks behind a 256-byte map.
constexpr UINT32 NTFS_CHUNK_SIZE = 128;
constexpr UINT32 NTFS_POOL_CHUNKS = 256;
constexpr UINT32 NTFS_POOL_MAP_BYTES = NTFS_POOL_CHUNKS;
constexpr UINT32 NTFS_POOL_PAGE_BYTES = NTFS_POOL_MAP_BYTES + NTFS_POOL_CHUNKS * NTFS_CHUNK_SIZE;
constexpr UINT32 NTFS_POOL_MAX_SMALL = 1024;  // larger requests go to AllocatePool

// Volume record.
constexpr UINT32 NTFS_BOOT_SECTOR_COPY = 84;
constexpr UINT32 NTFS_LABEL_UNITS = 128;
constexpr UINT32 NTFS_RECORD_BUFFER_MIN = 4096;
constexpr UINT32 NTFS_MFT_CACHE_MIN = 16384;
constexpr UINT32 NTFS_INDEX_CACHE_MIN = 32768;
constexpr UINT32 NTFS_CONTROLLER_NAME_BYTES = 80;

// Node sweep and path components.
constexpr UINT32 NTFS_IDLE_NODE_LIMIT = 32;
constexpr UINT32 NTFS_MAX_COMPONENT = 260;
// Longest name an NTFS index entry holds (its length is one byte).
constexpr UINT32 NTFS_MAX_NAME_LENGTH = 255;
// The $UpCase table: one upper-case unit for each of the 65,536 UTF-16 units.
constexpr UINT32 NTFS_UPCASE_UNITS = 65536;
constexpr UINT32 NTFS_UPCASE_BYTES = NTFS_UPCASE_UNITS * 2;

// Data the driver does not read: encrypted files are not listed.
constexpr UINT32 NTFS_FILE_ATTR_UNREADABLE = NTFS_FILE_ATTR_ENCRYPTED;

// IndexState values of a node.
constexpr UINT8 NTFS_INDEX_RUNS = 0;
constexpr UINT8 NTFS_INDEX_RESIDENT = 1;
constexpr UINT8 NTFS_INDEX_ROOT_AND_RUNS = 2;

// ---- Records -----------------------------------------------------------------

struct NTFS_NODE;
struct NTFS_WOF;

// One extent of a non-resident stream: Clusters clusters from stream
// cluster Vcn lie at volume cluster Lcn, or are a hole (NTFS_HOLE) that
// reads as zeros.
constexpr UINT64 NTFS_HOLE = ~0ull;
struct NTFS_EXTENT {
  UINT64 Vcn;
  UINT64 Lcn;
  UINT64 Clusters;
};

// The contents of one attribute, whatever records it lies in: resident
// bytes (a copy) or an extent map decoded once from every attribute record
// of the attribute, sorted by VCN and covering the clusters the sizes need.
// A compressed $DATA stream is read a compression unit at a time; the unit
// read last stays decompressed in Unit until the stream is closed.
// A stream never opened, or closed, has Open = 0 and owns nothing.
struct NTFS_STREAM {
  UINT8 *Resident;       // resident: the value, Size bytes
  NTFS_EXTENT *Extents;  // non-resident: Count extents in VCN order
  UINT32 Count;
  UINT32 Hint;           // the extent the last read ended in
  UINT64 Size;           // bytes of data
  UINT64 ValidSize;      // bytes below which the data is valid; zeros past it
  UINT64 AllocatedSize;
  UINT32 Class;          // read class of its clusters (NTFS_CLASS_*)
  UINT16 Flags;          // the attribute header's flags (compressed, sparse, ...)
  UINT8 Open;
  UINT8 IsResident;
  UINT8 UnitShift;       // compressed: log2 of the clusters per unit; 0 for data stored as it is
  UINT8 UnitFilled;      // Unit holds unit UnitIndex, decompressed
  UINT8 *Unit;           // compressed: one unit's bytes, then room for its clusters as stored
  UINT64 UnitIndex;
};

struct NTFS_CACHE_BLOCK {
  UINT64 FirstByte;
  UINT64 EndByte;
  UINT8 *Data;
  UINT32 Class;
  NTFS_LIST_LINK Link;
};

struct NTFS_POOL_PAGE {
  UINT8 *Map;
  UINT32 ChunkCount;
  UINT8 *ChunkBase;
  UINT8 *ChunkEnd;
  NTFS_LIST_LINK Link;
};

#pragma pack(push, 1)

// The first 84 bytes of a directory index entry: the entry header and the
// fixed part of its $FILE_NAME key, in on-disk layout.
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

#pragma pack(pop)

// Signatures of the records behind the protocol pointers the driver hands
// out, checked where a pointer becomes a record; cleared when the record is
// given back, so a stale or foreign pointer is told apart from ours.
constexpr UINT32 NTFS_VOLUME_SIGNATURE = 0x564F544B;       // "KTOV"
constexpr UINT32 NTFS_FILE_HANDLE_SIGNATURE = 0x4846544B;  // "KTFH"

struct NTFS_VOLUME {
  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: the interface pointer is the record.
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  UINT32 Signature;  // NTFS_VOLUME_SIGNATURE while the record is live

  EFI_HANDLE Handle;
  EFI_STATUS Status;
  UINT8 BootSector[NTFS_BOOT_SECTOR_COPY];
  UINT8 LabelValid;
  CHAR16 Label[NTFS_LABEL_UNITS];
  CHAR16 *ControllerName;
  UINT8 SectorShift;
  UINT32 ClusterSize;
  UINT64 DataSectors;
  UINT64 VolumeSize;
  UINT8 ReadOnly;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT32 MediaId;
  UINT32 MftCacheBytes;
  UINT32 IndexCacheBytes;
  UINT8 *RecordBuffer;
  VOID *CacheMemory;
  NTFS_NODE *Root;
  NTFS_LIST Nodes;
  NTFS_LIST OpenFiles;
  NTFS_LIST CacheBlocks;
  NTFS_LIST PoolPages;
  NTFS_STREAM Mft;           // $MFT's unnamed $DATA: where every record lies
  EFI_STATUS MediaLost;      // EFI_NO_MEDIA or EFI_MEDIA_CHANGED seen by a read; acted on at the protocol's exit

  // Geometry beyond the boot-sector copy.
  UINT32 RecordSize;        // bytes per MFT record
  UINT32 RecordBufferSize;  // bytes RecordBuffer holds
  UINT32 CacheClusterSize;  // cluster size the cache buffers were carved for

  // The volume's $UpCase table, read on the first name comparison of a
  // mount (AllocatePool); NULL while not read. UpCaseUnusable: this mount's
  // table is absent or malformed, so names fold ASCII letters only.
  UINT16 *UpCase;
  UINT8 UpCaseUnusable;
  // Handle records given out and not yet closed, open or cut off. A stopped
  // volume's record and pool pages stay until the last of them is closed.
  UINT32 HandleRecords;
  UINT8 Stopped;
};

struct NTFS_NODE {
  NTFS_VOLUME *Volume;
  UINT8 IsRoot;
  CHAR16 *Name;
  NTFS_ENTRY_HEAD Entry;
  UINT16 OpenCount;
  UINT8 IndexState;
  NTFS_NODE *Parent;
  NTFS_LIST_LINK NodeLink;
  NTFS_LIST Children;
  NTFS_LIST_LINK SiblingLink;
  UINT8 Classified;        // Data, IndexBitmap, IndexState and IndexBlockSize are set
  NTFS_STREAM Data;        // files: the unnamed $DATA; directories: the $I30 $INDEX_ALLOCATION
  NTFS_STREAM IndexBitmap; // directories: the $I30 $BITMAP

  NTFS_WOF *Wof;           // files: the reader of a Compact OS file's bytes, or nullptr
  UINT64 InitializedSize;  // files: bytes of valid data; past it the file reads as zeros
  UINT32 IndexBlockSize;   // directories: bytes per INDX block, from $INDEX_ROOT
};

// One directory entry as listed: its head after the entry rules and its
// null-terminated name.
struct NTFS_DIR_ENTRY {
  NTFS_ENTRY_HEAD Head;
  CHAR16 *Name;
};

struct NTFS_INDEX_CURSOR;

struct NTFS_FILE_HANDLE {
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;  // NTFS_FILE_HANDLE_SIGNATURE until Close
  EFI_STATUS Status;
  NTFS_NODE *Node;
  UINT64 OpenMode;
  UINT64 Position;
  NTFS_LIST_LINK Link;

  // Directories: the listing's place in the index, while a listing is in
  // progress (AllocatePool; NULL before the first Read and after the end).
  NTFS_INDEX_CURSOR *Listing;
  UINT8 ListingEnded;  // the last Read reached the end; SetPosition(0) restarts
  NTFS_VOLUME *Volume;  // the owner of the handle's memory, kept when it is cut off
  CHAR16 *LinkName;     // opened through a link named this (in the volume's pool), or nullptr
};

static_assert(sizeof(NTFS_ENTRY_HEAD) == 84, "NTFS_ENTRY_HEAD is the first 84 bytes of an index entry");
static_assert(offsetof(NTFS_ENTRY_HEAD, ParentReference) == 0x10, "ParentReference");
static_assert(offsetof(NTFS_ENTRY_HEAD, AllocatedSize) == 0x38, "AllocatedSize");
static_assert(offsetof(NTFS_ENTRY_HEAD, FileAttributes) == 0x48, "FileAttributes");
static_assert(offsetof(NTFS_ENTRY_HEAD, NameLength) == 0x50, "NameLength");
static_assert(offsetof(NTFS_ENTRY_HEAD, FirstNameUnit) == 0x52, "name");
static_assert(offsetof(NTFS_VOLUME, Revision) == 0 && offsetof(NTFS_VOLUME, OpenVolume) == 8,
              "NTFS_VOLUME begins with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
static_assert(offsetof(NTFS_FILE_HANDLE, File) == 0, "NTFS_FILE_HANDLE begins with EFI_FILE_PROTOCOL");
// Natural layout: no record is packed below the alignment of the pointers it holds.
constexpr size_t kNtfsRecordAlign = alignof(VOID *);
static_assert(alignof(NTFS_VOLUME) >= kNtfsRecordAlign && alignof(NTFS_NODE) >= kNtfsRecordAlign &&
                  alignof(NTFS_FILE_HANDLE) >= kNtfsRecordAlign && alignof(NTFS_DIR_ENTRY) >= kNtfsRecordAlign &&
                  alignof(NTFS_CACHE_BLOCK) >= kNtfsRecordAlign && alignof(NTFS_POOL_PAGE) >= kNtfsRecordAlign,
              "the driver's own records are laid out naturally");

using NtfsNodeList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, NodeLink)>;
using NtfsChildList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, SiblingLink)>;
using NtfsHandleList = NtfsListView<NTFS_FILE_HANDLE, offsetof(NTFS_FILE_HANDLE, Link)>;
using NtfsCacheList = NtfsListView<NTFS_CACHE_BLOCK, offsetof(NTFS_CACHE_BLOCK, Link)>;
using NtfsPageList = NtfsListView<NTFS_POOL_PAGE, offsetof(NTFS_POOL_PAGE, Link)>;

// ---- Driver-wide state -------------------------------------------------------

extern EFI_SYSTEM_TABLE *gNtfsSystemTable;
extern EFI_BOOT_SERVICES *gNtfsBootServices;
extern EFI_DRIVER_BINDING_PROTOCOL gNtfsDriverBinding;
extern EFI_COMPONENT_NAME2_PROTOCOL gNtfsComponentName2;
extern EFI_UNICODE_COLLATION_PROTOCOL *gNtfsUnicodeCollation;
// File handle records of every volume given out and not yet closed, open or
// cut off: each holds function pointers into this image, so Unload refuses
// while any remains.
extern UINT32 gNtfsHandleRecords;

inline void NtfsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  gNtfsBootServices->CopyMem(Destination, Source, Length);
}
inline void NtfsZeroMem(VOID *Buffer, UINTN Length) { gNtfsBootServices->SetMem(Buffer, Length, 0); }

// Boot-sector fields kept in the volume's copy.
inline UINT16 NtfsBytesPerSector(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U16(NTFS_BOOT_BYTES_PER_SECTOR);
}
inline UINT8 NtfsSectorsPerCluster(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U8(NTFS_BOOT_SECTORS_PER_CLUSTER);
}
inline UINT64 NtfsMftLcn(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U64(NTFS_BOOT_MFT_LCN);
}

// Whether a failure is explained by the volume's structures (a record or
// map that is not there or contradicts itself, a cluster past the disk)
// rather than by the device or the pool, whose statuses pass up unchanged.
inline bool NtfsIsStructuralFailure(EFI_STATUS Status) {
  return Status == EFI_NOT_FOUND || Status == EFI_VOLUME_CORRUPTED || Status == EFI_END_OF_FILE ||
         Status == EFI_INVALID_PARAMETER;
}

inline bool NtfsNodeIsDirectory(const NTFS_NODE *Node) { return (Node->Entry.FileAttributes & EFI_FILE_DIRECTORY) != 0; }

// ---- driver/ -------------------------------------------------------------------

extern "C" EFI_STATUS EFIAPI NtfsDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI NtfsDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NtfsDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NtfsDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI NtfsUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI NtfsGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI NtfsGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
BOOLEAN NtfsMatchLanguage(const CHAR8 *Language);

// The level the driver lock raises to: TPL_CALLBACK, or the caller's level
// when that is higher.
EFI_TPL NtfsLockTpl();

// The driver lock as a scope: raises the TPL on construction and restores
// the previous level on destruction.
class NtfsLock {
public:
  NtfsLock();
  ~NtfsLock();
  NtfsLock(const NtfsLock &) = delete;
  NtfsLock &operator=(const NtfsLock &) = delete;

private:
  EFI_TPL OldTpl_;
};

// ---- volume/ -------------------------------------------------------------------

EFI_STATUS NtfsCreateVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_HANDLE Controller);
EFI_STATUS NtfsReadBootSector(NTFS_VOLUME *Volume, UINT8 ProbeOnly);
// Carves CacheMemory into ClusterSize buffers and their descriptors for the
// geometry in force and links them on CacheBlocks.
EFI_STATUS NtfsCarveCache(NTFS_VOLUME *Volume);
EFI_STATUS EFIAPI NtfsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
EFI_STATUS NtfsMountVolume(NTFS_VOLUME *Volume, NTFS_NODE **RootNode);
CHAR16 *NtfsUintToString(UINT64 Value, CHAR16 *Text);
EFI_STATUS NtfsInvalidateVolume(NTFS_VOLUME *Volume, EFI_STATUS Status);
// Stop's end of a volume: invalidated, its buffers given back, marked
// stopped; the record and its pool go too unless handle records remain.
VOID NtfsStopVolume(NTFS_VOLUME *Volume);
// Gives back a volume record with everything it still holds: record buffer,
// cache memory, pool pages. No handle record may remain in its pool.
VOID NtfsFreeVolume(NTFS_VOLUME *Volume);
// The exit of every protocol operation, under the lock: a volume whose
// medium a read found gone or changed is invalidated now, and the call
// answers that status; otherwise Status is returned.
EFI_STATUS NtfsFinishOperation(NTFS_VOLUME *Volume, EFI_STATUS Status);
// The volume's status as a caller would see it now: a medium loss not yet
// acted on, else Status.
inline EFI_STATUS NtfsVolumeHealth(const NTFS_VOLUME *Volume) {
  return EFI_ERROR(Volume->MediaLost) ? Volume->MediaLost : Volume->Status;
}

// ---- storage/ ------------------------------------------------------------------

EFI_STATUS NtfsAllocate(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero);
EFI_STATUS NtfsAllocateChunks(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero);
EFI_STATUS NtfsFree(NTFS_VOLUME *Volume, VOID *Buffer);
// Gives back every page of a volume whose pool nothing uses any more.
VOID NtfsReleasePoolPages(NTFS_VOLUME *Volume);

EFI_STATUS NtfsReadVolume(NTFS_VOLUME *Volume, VOID *Buffer, UINT64 Sector, UINT32 Offset, UINT32 Length,
                          UINT32 Class);
EFI_STATUS NtfsCacheGetBlock(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, UINT32 Class,
                             const UINT8 **Source, UINT32 *Piece);
BOOLEAN NtfsCacheLookup(NTFS_VOLUME *Volume, UINT32 Class, UINT64 Address, UINT32 Length, const UINT8 **Source,
                        UINT32 *Piece);

// ---- ntfs/ ---------------------------------------------------------------------

// Decodes the run element at *Cursor. End is the first byte past the buffer
// that holds the list: an element cut by it ends the list (EFI_END_OF_FILE).
EFI_STATUS NtfsDecodeRun(const UINT8 **Cursor, const UINT8 *End, UINT64 *Length, UINT64 *Lcn, BOOLEAN Advance);

// Reads MFT record FileReference (low 48 bits) through the $MFT stream into
// Buffer, which holds at least the volume's RecordSize bytes, and applies
// its fixups.
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer);
// Applies the update-sequence fixups to a FILE record or INDX block of
// BufferSize bytes.
EFI_STATUS NtfsApplyFixups(UINT8 *Buffer, UINT32 BufferSize);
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
// The resident value of the first attribute of Type named Name.
// EFI_NOT_FOUND when there is none, it is not resident or the list naming
// it is damaged; a device read's status when an extension record could
// not be read.
EFI_STATUS NtfsFileAttributeValue(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Value);
// Head: a node's entry head, its times replaced by those of the file's
// $STANDARD_INFORMATION (left as they are when the record has none).
// Returns EFI_SUCCESS, or a device read's status.
EFI_STATUS NtfsTakeStandardTimes(NTFS_ATTRIBUTES *Attributes, NTFS_ENTRY_HEAD *Head);


// Streams. Open decodes the attribute Type named Name of the file whose
// attributes are given, reading its clusters with read class Class.
// EFI_SUCCESS; EFI_NOT_FOUND without such an attribute; EFI_VOLUME_CORRUPTED
// for an extent map that fails its checks (records that do not continue
// one another, a length or cluster number that overflows or leaves the
// volume, a map that does not reach the clusters the sizes need) or a chain
// of records that breaks; an allocation's or a read's status. A stream that
// failed to open owns nothing.
EFI_STATUS NtfsOpenStream(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, UINT32 Class,
                          NTFS_STREAM *Stream);
// Reads Length bytes at byte Offset of the stream into Buffer: holes and
// everything past ValidSize as zeros without a device read, the rest
// through the extent map (binary search, starting at the hint).
// EFI_SUCCESS; EFI_END_OF_FILE for a range that leaves the stream's Size;
// EFI_VOLUME_CORRUPTED for a cluster past the 64-bit sector range; the
// volume read's status. Done, when given, receives the bytes placed in
// Buffer, also when a later piece fails.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 *Done = nullptr);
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
EFI_STATUS NtfsReadExtents(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                           UINT32 *Done);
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
// Compact OS files are read through a reader of their own (ntfs/Wof.h).
BOOLEAN NtfsKeyDataElsewhere(UINT32 FileAttributes, UINT32 ReparseTag);
EFI_STATUS NtfsReadReparsePoint(NTFS_ATTRIBUTES *Attributes, UINT32 *Tag, NtfsBytes *Data);
EFI_STATUS NtfsCheckReparsePoint(NTFS_ATTRIBUTES *Attributes, const NTFS_STREAM *Data, struct NTFS_WOF **Wof);

// ---- dir/ ----------------------------------------------------------------------

// The classification rule: opens a directory node's $I30 streams and sets
// its IndexState and IndexBlockSize from its attributes.
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *Directory, NTFS_ATTRIBUTES *Attributes);
BOOLEAN NtfsIndexRootHasEntries(NTFS_ATTRIBUTES *Attributes);
EFI_STATUS NtfsCreateChildNode(NTFS_DIR_ENTRY *Source, NTFS_NODE *Parent, NTFS_NODE **Child);
EFI_STATUS NtfsReleaseNode(NTFS_NODE *Node);
// Closes a node's streams once no handle needs them.
VOID NtfsDropNodeStreams(NTFS_NODE *Node);

// Directory listing through a handle's cursor. Handle: a checked directory
// handle, under the lock. Entry: its Name points at NTFS_MAX_NAME_LENGTH + 1
// units of the caller. Places the entry the next Read returns in Entry
// without moving past it; *Found is FALSE at the end of the listing.
// Returns EFI_SUCCESS (a damaged index ends or shortens the listing
// quietly), EFI_OUT_OF_RESOURCES, or a device read's status (the cursor
// stays where it was; a lost medium is acted on at the protocol's exit).
EFI_STATUS NtfsListingPeek(NTFS_FILE_HANDLE *Handle, NTFS_DIR_ENTRY *Entry, BOOLEAN *Found);
// Moves the cursor past the entry the last NtfsListingPeek placed.
VOID NtfsListingAdvance(NTFS_FILE_HANDLE *Handle);
// Gives back what the handle's listing holds; the next Read starts afresh.
VOID NtfsListingRelease(NTFS_FILE_HANDLE *Handle);

// Whether an entry's key marks a possible symbolic link: a symbolic-link or
// junction reparse point, or a system file of an Interix link's size. Only
// such entries cost a record read to tell.
BOOLEAN NtfsMayBeLink(const NTFS_ENTRY_HEAD *Head);
// Directory: a directory being listed; Name: the name of one of its
// entries whose key may mark a link; Head: a copy of the entry's head,
// replaced by the target's (with its true sizes) for a link that is
// followed. Returns EFI_SUCCESS; EFI_UNSUPPORTED for an entry that is no
// link (Head unchanged); EFI_NOT_FOUND for a link that is not followed,
// whose target cannot be read or is a directory holding the link (the entry
// is left out, so a tree copied through listings ends); a read's or an
// allocation's status.
EFI_STATUS NtfsListedLinkHead(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_ENTRY_HEAD *Head);

EFI_STATUS EFIAPI NtfsOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);
EFI_STATUS NtfsResolvePath(NTFS_FILE_HANDLE *Handle, CHAR16 **Path, NTFS_FILE_HANDLE **NewHandle, UINT64 OpenMode);

// ---- file/ ---------------------------------------------------------------------

EFI_STATUS NtfsCreateFileHandle(NTFS_NODE *Node, NTFS_FILE_HANDLE **Handle, UINT64 OpenMode);
EFI_STATUS NtfsCheckHandle(NTFS_FILE_HANDLE *Handle);
EFI_STATUS NtfsSeek(NTFS_FILE_HANDLE *Handle, UINT64 NewPosition);

EFI_STATUS EFIAPI NtfsClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI NtfsDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                     VOID *Buffer);
EFI_STATUS EFIAPI NtfsGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI NtfsSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI NtfsFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI NtfsOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsWriteExProtected(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize);

EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsFillDotInfo(NTFS_NODE *Directory, const CHAR16 *Name, UINTN *BufferSize, VOID *Buffer);
// The same for an entry of Directory's listing, a followed link showing its
// target's information under its own name. EFI_NOT_FOUND for an entry left
// out (a link not followed); a read's status.
EFI_STATUS NtfsFillListedInfo(NTFS_NODE *Directory, NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
// Label is the caller's buffer of *Size bytes; it need not be aligned.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *Volume, UINTN *Size, VOID *Label);
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime);

// The records behind the protocol pointers: nullptr for a NULL pointer or
// one whose record does not carry the signature (not ours, or given back).
inline NTFS_FILE_HANDLE *NtfsHandleFromFile(EFI_FILE_PROTOCOL *File) {
  NTFS_FILE_HANDLE *Handle = reinterpret_cast<NTFS_FILE_HANDLE *>(File);
  return Handle != nullptr && Handle->Signature == NTFS_FILE_HANDLE_SIGNATURE ? Handle : nullptr;
}
inline NTFS_VOLUME *NtfsVolumeFromFs(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  NTFS_VOLUME *Volume = reinterpret_cast<NTFS_VOLUME *>(Fs);
  return Volume != nullptr && Volume->Signature == NTFS_VOLUME_SIGNATURE ? Volume : nullptr;
}

// The preamble of every EFI_FILE_PROTOCOL entry, in this order: the handle
// record from the protocol pointer, the driver lock, the handle check. The
// check comes under the lock, so a Stop run by an event just before the
// lock was taken is seen by it. Status() is EFI_INVALID_PARAMETER for a
// pointer that is not one of our handles, else the check's status; the
// lock is held until the guard goes out of scope.
class NtfsHandleGuard {
public:
  explicit NtfsHandleGuard(EFI_FILE_PROTOCOL *File)
      : Handle_(NtfsHandleFromFile(File)),
        Status_(Handle_ == nullptr ? EFI_INVALID_PARAMETER : NtfsCheckHandle(Handle_)) {}
  NtfsHandleGuard(const NtfsHandleGuard &) = delete;
  NtfsHandleGuard &operator=(const NtfsHandleGuard &) = delete;
  NTFS_FILE_HANDLE *Handle() const { return Handle_; }
  EFI_STATUS Status() const { return Status_; }

private:
  NTFS_FILE_HANDLE *Handle_;
  NtfsLock Lock_;  // taken after the record is found and before it is checked
  EFI_STATUS Status_;
};
