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
constexpr UINT32 NTFS_MFT_RUNS_BYTES = 256;
constexpr UINT32 NTFS_NODE_RUNS_BYTES = 128;
constexpr UINT32 NTFS_RECORD_BUFFER_MIN = 4096;
constexpr UINT32 NTFS_MFT_CACHE_MIN = 16384;
constexpr UINT32 NTFS_INDEX_CACHE_MIN = 32768;
constexpr UINT32 NTFS_CONTROLLER_NAME_BYTES = 80;

// Directory entry cache and node sweep.
constexpr UINT32 NTFS_CACHED_ENTRY_LIMIT = 100;
constexpr UINT32 NTFS_IDLE_NODE_LIMIT = 32;
constexpr UINT32 NTFS_MAX_COMPONENT = 260;

// MFT record numbers.
constexpr UINT64 NTFS_MFT_RECORD = 0;
constexpr UINT64 NTFS_VOLUME_RECORD = 3;
constexpr UINT64 NTFS_ROOT_RECORD = 5;
constexpr UINT64 NTFS_FIRST_USER_RECORD = 16;
constexpr UINT64 NTFS_RECORD_NUMBER_MASK = 0x0000FFFFFFFFFFFFull;

// Attribute type codes (the low byte is what the walk compares).
constexpr UINT8 NTFS_ATTR_STANDARD_INFORMATION = 0x10;
constexpr UINT8 NTFS_ATTR_FILE_NAME = 0x30;
constexpr UINT8 NTFS_ATTR_VOLUME_NAME = 0x60;
constexpr UINT8 NTFS_ATTR_DATA = 0x80;
constexpr UINT8 NTFS_ATTR_INDEX_ROOT = 0x90;
constexpr UINT8 NTFS_ATTR_INDEX_ALLOCATION = 0xA0;
constexpr UINT8 NTFS_ATTR_BITMAP = 0xB0;
constexpr UINT8 NTFS_ATTR_END = 0xFF;

// NTFS file attribute bits of a $FILE_NAME key.
constexpr UINT32 NTFS_FILE_ATTR_HIDDEN = 0x00000002;
constexpr UINT32 NTFS_FILE_ATTR_SYSTEM = 0x00000004;
constexpr UINT32 NTFS_FILE_ATTR_SPARSE = 0x00000200;
constexpr UINT32 NTFS_FILE_ATTR_COMPRESSED = 0x00000800;
constexpr UINT32 NTFS_FILE_ATTR_ENCRYPTED = 0x00004000;
constexpr UINT32 NTFS_FILE_ATTR_UNREADABLE = NTFS_FILE_ATTR_SPARSE | NTFS_FILE_ATTR_COMPRESSED | NTFS_FILE_ATTR_ENCRYPTED;
constexpr UINT32 NTFS_FILE_ATTR_DIRECTORY = 0x10000000;
constexpr UINT8 NTFS_NAMESPACE_DOS = 2;
constexpr UINT64 NTFS_ENTRY_SIZE_MASK = 0xFFFFFFFFFFFull;  // 44 bits

// The signatures that open MFT records and index blocks, as little-endian
// 32-bit words.
constexpr UINT32 NTFS_SIGNATURE_FILE = 0x454C4946;  // "FILE"
constexpr UINT32 NTFS_SIGNATURE_INDX = 0x58444E49;  // "INDX"

// FILE record header flags.
constexpr UINT16 NTFS_RECORD_IN_USE = 0x0001;
constexpr UINT16 NTFS_RECORD_IS_DIRECTORY = 0x0002;

// IndexState values of a node.
constexpr UINT8 NTFS_INDEX_RUNS = 0;
constexpr UINT8 NTFS_INDEX_RESIDENT = 1;
constexpr UINT8 NTFS_INDEX_ROOT_AND_RUNS = 2;

// ---- Records -----------------------------------------------------------------

struct NTFS_NODE;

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
  UINT32 Reserved;
  UINT8 NameLength;
  UINT8 Namespace;
  UINT16 FirstNameUnit;
};

#pragma pack(pop)

struct NTFS_VOLUME {
  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: the interface pointer is the record.
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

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
  UINT32 CachedEntryCount;
  UINT32 MftCacheBytes;
  UINT32 IndexCacheBytes;
  UINT8 *RecordBuffer;
  VOID *CacheMemory;
  NTFS_NODE *Root;
  NTFS_LIST Nodes;
  NTFS_LIST OpenFiles;
  NTFS_LIST CacheBlocks;
  NTFS_LIST PoolPages;
  UINT8 MftRuns[NTFS_MFT_RUNS_BYTES];

  // Geometry beyond the boot-sector copy.
  UINT32 RecordSize;        // bytes per MFT record
  UINT32 RecordBufferSize;  // bytes RecordBuffer holds
  UINT32 CacheClusterSize;  // cluster size the cache buffers were carved for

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
  NTFS_LIST Entries;
  NTFS_LIST_LINK NodeLink;
  NTFS_LIST Children;
  NTFS_LIST_LINK SiblingLink;
  UINT8 Runs[NTFS_NODE_RUNS_BYTES];

  UINT64 InitializedSize;  // files: bytes of valid data; past it the file reads as zeros
  UINT32 IndexBlockSize;   // directories: bytes per INDX block, from $INDEX_ROOT
};

struct NTFS_DIR_ENTRY {
  NTFS_ENTRY_HEAD Head;
  CHAR16 *Name;
  UINT32 Ordinal;
  NTFS_LIST_LINK EntryLink;
};

struct NTFS_FILE_HANDLE {
  EFI_FILE_PROTOCOL File;
  EFI_STATUS Status;
  NTFS_NODE *Node;
  UINT64 OpenMode;
  UINT64 Position;
  UINT64 CurrentLcn;
  UINT32 ClusterOffset;
  UINT8 *RunCursor;
  NTFS_LIST_LINK Link;
  NTFS_VOLUME *Volume;  // the owner of the handle's memory, kept when it is cut off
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
static_assert(sizeof(NTFS_DIR_ENTRY) <= NTFS_CHUNK_SIZE, "a cached entry fills one pool chunk");
static_assert(alignof(NTFS_VOLUME) == 8 && alignof(NTFS_NODE) == 8 && alignof(NTFS_FILE_HANDLE) == 8 &&
                  alignof(NTFS_DIR_ENTRY) == 8 && alignof(NTFS_CACHE_BLOCK) == 8 && alignof(NTFS_POOL_PAGE) == 8,
              "the driver's own records are laid out naturally");

using NtfsNodeList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, NodeLink)>;
using NtfsChildList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, SiblingLink)>;
using NtfsEntryList = NtfsListView<NTFS_DIR_ENTRY, offsetof(NTFS_DIR_ENTRY, EntryLink)>;
using NtfsHandleList = NtfsListView<NTFS_FILE_HANDLE, offsetof(NTFS_FILE_HANDLE, Link)>;
using NtfsCacheList = NtfsListView<NTFS_CACHE_BLOCK, offsetof(NTFS_CACHE_BLOCK, Link)>;
using NtfsPageList = NtfsListView<NTFS_POOL_PAGE, offsetof(NTFS_POOL_PAGE, Link)>;

// ---- Driver-wide state -------------------------------------------------------

extern EFI_SYSTEM_TABLE *gNtfsSystemTable;
extern EFI_BOOT_SERVICES *gNtfsBootServices;
extern EFI_DRIVER_BINDING_PROTOCOL gNtfsDriverBinding;
extern EFI_COMPONENT_NAME2_PROTOCOL gNtfsComponentName2;
extern EFI_UNICODE_COLLATION_PROTOCOL *gNtfsUnicodeCollation;

inline void NtfsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  gNtfsBootServices->CopyMem(Destination, Source, Length);
}
inline void NtfsZeroMem(VOID *Buffer, UINTN Length) { gNtfsBootServices->SetMem(Buffer, Length, 0); }

// Boot-sector fields kept in the volume's copy.
inline UINT16 NtfsBytesPerSector(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U16(0x0B);
}
inline UINT8 NtfsSectorsPerCluster(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U8(0x0D);
}
inline UINT64 NtfsMftLcn(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U64(0x30);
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

// Reads MFT record FileReference (low 48 bits) into Buffer, which holds at
// least the volume's RecordSize bytes, and applies its fixups.
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer);
// Applies the update-sequence fixups to a FILE record or INDX block of
// BufferSize bytes.
EFI_STATUS NtfsApplyFixups(UINT8 *Buffer, UINT32 BufferSize);
// Finds the first attribute of Type in a fixed-up FILE record of RecordSize
// bytes. A found attribute lies wholly inside the record.
EFI_STATUS NtfsFindAttribute(const UINT8 *Record, UINT32 RecordSize, UINT8 Type, const UINT8 **Attribute);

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

// ---- dir/ ----------------------------------------------------------------------

EFI_STATUS NtfsLoadDirectory(NTFS_NODE *Directory);
// The classification rule: sets a directory node's IndexState, Runs and
// IndexBlockSize from its fixed-up MFT record.
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *Directory, const UINT8 *Record);
EFI_STATUS NtfsCreateChildNode(NTFS_DIR_ENTRY *Source, NTFS_NODE *Parent, NTFS_NODE **Child);
EFI_STATUS NtfsReleaseNode(NTFS_NODE *Node);
EFI_STATUS NtfsFreeDirEntries(NTFS_NODE *Directory);
EFI_STATUS NtfsTrimDirectoryCaches(NTFS_VOLUME *Volume, NTFS_NODE *Keep);
// Names compared with ASCII-only case folding; both must end together.
BOOLEAN NtfsNamesMatch(const CHAR16 *A, const CHAR16 *B);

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

EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize);

EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
// Label is the caller's buffer of *Size bytes; it need not be aligned.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *Volume, UINTN *Size, VOID *Label);
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime);

inline NTFS_FILE_HANDLE *NtfsHandleFromFile(EFI_FILE_PROTOCOL *File) { return reinterpret_cast<NTFS_FILE_HANDLE *>(File); }
inline NTFS_VOLUME *NtfsVolumeFromFs(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) { return reinterpret_cast<NTFS_VOLUME *>(Fs); }
