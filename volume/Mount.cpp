// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Mounting a volume: MFT record 0 tells where the MFT lies, MFT record 5
// becomes the root directory node.

#include "NtfsDriver.h"
#include "VolumeInternal.h"


// $FILE_NAME value: name length in units at 0x40, name space at 0x41, the
// name from 0x42 on. Its first 68 bytes have the layout of bytes 16 to 83 of
// an index entry head (parent reference through the first name unit).
constexpr UINT32 NTFS_FILE_NAME_LENGTH = 0x40;
constexpr UINT32 NTFS_FILE_NAME_TEXT = 0x42;
constexpr UINT32 NTFS_FILE_NAME_HEAD_BYTES = sizeof(NTFS_ENTRY_HEAD) - offsetof(NTFS_ENTRY_HEAD, ParentReference);
static_assert(NTFS_FILE_NAME_HEAD_BYTES == 68, "a $FILE_NAME key's fixed part and first name unit");

// Attribute header fields tested on record 0's $FILE_NAME.
constexpr UINT32 NTFS_ATTR_LENGTH = 4;
constexpr UINT32 NTFS_ATTR_NON_RESIDENT = 8;
constexpr UINT32 NTFS_ATTR_FLAGS = 12;

// An $INDEX_ROOT attribute longer than this holds entries besides its end entry.
constexpr UINT32 NTFS_EMPTY_INDEX_ROOT_BYTES = 88;

// The root's entry, as a directory index would carry it: record 5 with
// sequence number 5, an entry of 88 bytes holding a 68-byte key.
constexpr UINT64 NTFS_ROOT_REFERENCE = 0x0005000000000005ull;
constexpr UINT16 NTFS_ROOT_ENTRY_LENGTH = 88;
constexpr UINT16 NTFS_ROOT_KEY_LENGTH = 68;

constexpr UINT32 NTFS_ROOT_NAME_BYTES = 4;
static const CHAR16 NtfsMftName[] = {'$', 'M', 'F', 'T'};
constexpr UINT8 NTFS_MFT_NAME_UNITS = sizeof(NtfsMftName) / sizeof(NtfsMftName[0]);

// A medium mounted after the volume was created may have larger clusters
// than the record buffer and the cache were carved for. Grows both, each new
// block obtained before the old one goes, so a failure leaves the old ones
// in place. Returns EFI_SUCCESS or the allocation's status.
static EFI_STATUS NtfsFitBuffers(NTFS_VOLUME *Volume) {
  UINT32 Need = NtfsRecordBufferBytes(Volume);
  if (Volume->RecordBuffer == nullptr || Volume->RecordBufferSize < Need) {
    VOID *Buffer = nullptr;
    EFI_STATUS Status = NtfsAllocate(Volume, Need, &Buffer, FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Volume->RecordBuffer != nullptr) {
      NtfsFree(Volume, Volume->RecordBuffer);
    }
    Volume->RecordBuffer = static_cast<UINT8 *>(Buffer);
    Volume->RecordBufferSize = Need;
  }
  if (Volume->CacheMemory == nullptr || Volume->CacheClusterSize < Volume->ClusterSize) {
    return NtfsCarveCache(Volume);
  }
  return EFI_SUCCESS;
}

// Whether a $FILE_NAME value names exactly "$MFT" (case-sensitive).
static bool NtfsNamesMft(NtfsBytes Value) {
  if (Value.U8(NTFS_FILE_NAME_LENGTH) != NTFS_MFT_NAME_UNITS ||
      !Value.Has(NTFS_FILE_NAME_TEXT, NTFS_MFT_NAME_UNITS * sizeof(CHAR16))) {
    return false;
  }
  for (UINT32 I = 0; I < NTFS_MFT_NAME_UNITS; I++) {
    if (Value.U16(NTFS_FILE_NAME_TEXT + I * sizeof(CHAR16)) != NtfsMftName[I]) {
      return false;
    }
  }
  return true;
}

// Reads MFT record 0 straight from the boot sector's MftLcn and keeps the
// data runs of $MFT in MftRuns, so every later record can be located.
// The read covers at least one record (4096-byte records on 512-byte
// clusters span eight clusters) and at most the record buffer.
// Returns EFI_SUCCESS, the volume read's status (EFI_INVALID_PARAMETER for
// an MftLcn past the 64-bit address range), or EFI_NOT_FOUND when the
// record is not the $MFT's own.
static EFI_STATUS NtfsReadMftRuns(NTFS_VOLUME *Volume) {
  UINT32 RecordSize = Volume->RecordSize;
  UINT32 Length = Volume->ClusterSize > RecordSize ? Volume->ClusterSize : RecordSize;
  if (Length > Volume->RecordBufferSize) {
    Length = Volume->RecordBufferSize;
  }
  if (RecordSize == 0 || RecordSize > Length) {
    return EFI_NOT_FOUND;
  }
  UINT8 *Record = Volume->RecordBuffer;
  // A cluster whose first sector lies past 2^64 is on no disk; multiplied
  // out, its sector number would wrap around to a real one.
  UINT64 MftLcn = NtfsMftLcn(Volume);
  UINT32 SectorsPerCluster = NtfsSectorsPerCluster(Volume);
  if (MftLcn > ~0ull / SectorsPerCluster) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Sector = MftLcn * SectorsPerCluster;
  EFI_STATUS Status = NtfsReadVolume(Volume, Record, Sector, 0, Length, NTFS_CLASS_MFT);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const UINT8 *FileName = nullptr;
  const UINT8 *Data = nullptr;
  NtfsBytes NameValue;
  NtfsBytes Runs;
  if (NtfsBytes(Record, RecordSize).U32(0) != NTFS_SIGNATURE_FILE || EFI_ERROR(NtfsApplyFixups(Record, RecordSize)) ||
      EFI_ERROR(NtfsFindAttribute(Record, RecordSize, NTFS_ATTR_FILE_NAME, &FileName))) {
    return EFI_NOT_FOUND;
  }
  NtfsBytes NameAttribute = NtfsAttributeBytes(FileName);
  if (NameAttribute.U8(NTFS_ATTR_NON_RESIDENT) != 0 || NameAttribute.U16(NTFS_ATTR_FLAGS) != 0 ||
      EFI_ERROR(NtfsResidentValue(FileName, &NameValue)) ||
      EFI_ERROR(NtfsFindAttribute(Record, RecordSize, NTFS_ATTR_DATA, &Data)) ||
      EFI_ERROR(NtfsAttributeRuns(Data, &Runs)) || !NtfsNamesMft(NameValue)) {
    return EFI_NOT_FOUND;
  }

  // A run list longer than MftRuns is cut there; the decoder stops at the cut.
  UINT32 Copied = Runs.Length < NTFS_MFT_RUNS_BYTES ? Runs.Length : NTFS_MFT_RUNS_BYTES;
  NtfsZeroMem(Volume->MftRuns, NTFS_MFT_RUNS_BYTES);
  NtfsCopyMem(Volume->MftRuns, Runs.Data, Copied);
  return EFI_SUCCESS;
}

// The root has no index entry of its own; build one from record 5's
// $FILE_NAME. The root is a directory whatever that name's attributes say
// (compressing or encrypting a whole volume marks its root so, and a root
// without a directory index is refused anyway), so it always gets the
// rewrite that listed directories get.
static EFI_STATUS NtfsBuildRootEntry(NTFS_NODE *Root, const UINT8 *Record, UINT32 RecordSize) {
  NTFS_ENTRY_HEAD Entry;
  NtfsZeroMem(&Entry, sizeof(Entry));
  Entry.FileReference = NTFS_ROOT_REFERENCE;
  Entry.EntryLength = NTFS_ROOT_ENTRY_LENGTH;
  Entry.KeyLength = NTFS_ROOT_KEY_LENGTH;
  Entry.EntryFlags = 0;

  const UINT8 *FileName = nullptr;
  NtfsBytes Value;
  if (EFI_ERROR(NtfsFindAttribute(Record, RecordSize, NTFS_ATTR_FILE_NAME, &FileName)) ||
      EFI_ERROR(NtfsResidentValue(FileName, &Value))) {
    return EFI_NOT_FOUND;
  }
  UINT32 Copied = Value.Length < NTFS_FILE_NAME_HEAD_BYTES ? Value.Length : NTFS_FILE_NAME_HEAD_BYTES;
  NtfsCopyMem(reinterpret_cast<UINT8 *>(&Entry) + offsetof(NTFS_ENTRY_HEAD, ParentReference), Value.Data, Copied);

  Entry.FileAttributes = static_cast<UINT32>((Entry.FileAttributes & ~NTFS_FILE_ATTR_DIRECTORY) | EFI_FILE_DIRECTORY);
  Entry.AllocatedSize = 0;
  Entry.RealSize = 0;
  NtfsCopyMem(&Root->Entry, &Entry, sizeof(Entry));
  return EFI_SUCCESS;
}

// Whether a directory record's $INDEX_ROOT holds entries of its own.
static bool NtfsHasFilledIndexRoot(const UINT8 *Record, UINT32 RecordSize) {
  const UINT8 *IndexRoot = nullptr;
  return !EFI_ERROR(NtfsFindAttribute(Record, RecordSize, NTFS_ATTR_INDEX_ROOT, &IndexRoot)) &&
         NtfsAttributeBytes(IndexRoot).U32(NTFS_ATTR_LENGTH) > NTFS_EMPTY_INDEX_ROOT_BYTES;
}

// Reads record 5 and makes Root the root directory: its entry, and where its
// index lies. Returns EFI_SUCCESS or EFI_NOT_FOUND (record 5 unreadable,
// without $FILE_NAME, or with neither index blocks nor a filled index root).
static EFI_STATUS NtfsLoadRoot(NTFS_NODE *Root) {
  NTFS_VOLUME *Volume = Root->Volume;
  UINT8 *Record = Volume->RecordBuffer;
  EFI_STATUS Status = NtfsReadMftRecord(Volume, NTFS_ROOT_RECORD, Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NtfsBuildRootEntry(Root, Record, Volume->RecordSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NtfsClassifyDirectory(Root, Record);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  // Without index blocks every entry must be in the index root.
  if (Root->IndexState == NTFS_INDEX_RESIDENT && !NtfsHasFilledIndexRoot(Record, Volume->RecordSize)) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

static void NtfsFreeNode(NTFS_VOLUME *Volume, NTFS_NODE *Node) {
  if (Node->Name != nullptr) {
    NtfsFree(Volume, Node->Name);
  }
  NtfsFree(Volume, Node);
}

// Volume: a volume whose boot sector has just been accepted; RootNode:
// receives the root directory node, not yet on Nodes. Returns EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES (no memory for the node, its name or buffers grown
// for larger clusters), the status of reading record 0, or EFI_NOT_FOUND.
// On failure nothing stays allocated but buffers grown for the new geometry.
EFI_STATUS NtfsMountVolume(NTFS_VOLUME *Volume, NTFS_NODE **RootNode) {
  EFI_STATUS Status = NtfsFitBuffers(Volume);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Memory = nullptr;
  if (EFI_ERROR(NtfsAllocateChunks(Volume, sizeof(NTFS_NODE), &Memory, TRUE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  NTFS_NODE *Root = static_cast<NTFS_NODE *>(Memory);
  Root->Volume = Volume;
  Root->IsRoot = 1;
  Root->IndexState = NTFS_INDEX_RUNS;
  VOID *Name = nullptr;
  if (EFI_ERROR(NtfsAllocateChunks(Volume, NTFS_ROOT_NAME_BYTES, &Name, FALSE))) {
    NtfsFreeNode(Volume, Root);
    return EFI_OUT_OF_RESOURCES;
  }
  Root->Name = static_cast<CHAR16 *>(Name);
  NtfsZeroMem(Root->Name, sizeof(CHAR16));

  Status = NtfsReadMftRuns(Volume);
  if (!EFI_ERROR(Status)) {
    Status = NtfsLoadRoot(Root);
  }
  if (EFI_ERROR(Status)) {
    NtfsFreeNode(Volume, Root);
    return Status;
  }
  *RootNode = Root;
  return EFI_SUCCESS;
}
