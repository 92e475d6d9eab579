// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Mounting a volume: MFT record 0 tells where the MFT lies (the volume's
// $MFT stream), MFT record 5 becomes the root directory node.

#include "../ntfs/BootSector.h"
#include "../ntfs/OnDisk.h"
#include "Volume.h"
#include "VolumeInternal.h"

namespace {

// The root's entry, as a directory index would carry it: record 5 with
// sequence number 5, an entry of 88 bytes holding a 68-byte key.
constexpr UINT64 NTFS_ROOT_REFERENCE = 0x0005000000000005ull;
constexpr UINT16 NTFS_ROOT_ENTRY_LENGTH = 88;
constexpr UINT16 NTFS_ROOT_KEY_LENGTH = 68;

constexpr UINT32 NTFS_ROOT_NAME_BYTES = 4;

// A medium mounted after the volume was created may have larger clusters
// than the record buffer and the cache were carved for. Grows both, each new
// block obtained before the old one goes, so a failure leaves the old ones
// in place. Returns EFI_SUCCESS or the allocation's status.
EFI_STATUS FitBuffers(NTFS_VOLUME *Volume) {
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
  return NtfsFitCache(Volume);
}

// The part of $MFT that record 0's own unnamed $DATA maps, as the volume's
// $MFT stream: enough to reach the extension records that map the rest
// (NTFS places them there). Returns EFI_SUCCESS, EFI_NOT_FOUND without such
// an attribute, or the extent map's status.
EFI_STATUS MapFirstMftPart(NTFS_VOLUME *Volume, const UINT8 *Record) {
  UINT32 Offset = 0;
  NtfsBytes Data;
  BOOLEAN Found;
  do {
    Found = NtfsNextRecordAttribute(Record, Volume->RecordSize, &Offset, &Data);
  } while (Found && !(Data.U32(NTFS_ATTR_TYPE) == NTFS_ATTR_DATA && NtfsAttributeNamed(Data, nullptr)));
  NTFS_DATA_SIZES Sizes;
  if (!Found || Data.U8(NTFS_ATTR_NON_RESIDENT) == 0 || EFI_ERROR(NtfsAttributeSizes(Data.Data, &Sizes))) {
    return EFI_NOT_FOUND;
  }
  NTFS_STREAM *Mft = &Volume->Mft;
  NtfsZeroMem(Mft, sizeof(*Mft));
  NtfsSetStreamSizes(Mft, &Sizes);
  Mft->Class = NTFS_CLASS_MFT;
  NTFS_EXTENT_BUILDER Builder;
  NtfsZeroMem(&Builder, sizeof(Builder));
  EFI_STATUS Status = NtfsAddExtents(Volume, &Builder, Data);
  if (EFI_ERROR(Status)) {
    NtfsDropExtents(Volume, &Builder);
    return Status;
  }
  Status = NtfsFinishExtents(Volume, &Builder, TRUE, Mft);
  if (!EFI_ERROR(Status)) {
    Mft->Open = 1;
  }
  return Status;
}

// Whether record 0 is the $MFT's own: its first $FILE_NAME, resident and
// without flags, names exactly "$MFT" (case-sensitive).
bool NamesMft(NTFS_ATTRIBUTES *Attributes) {
  static const CHAR16 MftName[] = u"$MFT";
  NtfsBytes Name;
  NtfsBytes Value;
  if (NtfsFindFileAttribute(Attributes, NTFS_ATTR_FILE_NAME, nullptr, &Name).What != NtfsFoundIt ||
      Name.U8(NTFS_ATTR_NON_RESIDENT) != 0 || Name.U16(NTFS_ATTR_FLAGS) != 0 ||
      EFI_ERROR(NtfsResidentValue(Name.Data, &Value))) {
    return false;
  }
  return NtfsNameUnitsEqual(Value, NTFS_FILE_NAME_TEXT, Value.U8(NTFS_FILE_NAME_LENGTH), MftName);
}

// Reads MFT record 0 straight from the boot sector's MftLcn and opens the
// volume's $MFT stream from it, so every later record can be located: first
// the part record 0 maps itself, then the whole of its $DATA through its
// attribute list. The read covers at least one record (4096-byte records on
// 512-byte clusters span eight clusters) and at most the record buffer.
// Returns found; damaged when the record is not the $MFT's own or its map
// is broken; or the device's status: the volume read's (EFI_INVALID_PARAMETER,
// as a disk answers, for an MftLcn past the 64-bit address range) or
// EFI_OUT_OF_RESOURCES. On failure the $MFT stream is closed.
NTFS_LOOKUP OpenMftStream(NTFS_VOLUME *Volume) {
  UINT32 RecordSize = Volume->RecordSize;
  UINT32 Length = Volume->CacheBlockSize > RecordSize ? Volume->CacheBlockSize : RecordSize;
  if (Length > Volume->RecordBufferSize) {
    Length = Volume->RecordBufferSize;
  }
  if (RecordSize == 0 || RecordSize > Length) {
    return NtfsLookupResult(NtfsDamaged);
  }
  UINT8 *Record = Volume->RecordBuffer;
  // A cluster whose first sector lies past 2^64 is on no disk; multiplied
  // out, its sector number would wrap around to a real one.
  UINT64 MftLcn = NtfsMftLcn(Volume);
  UINT32 SectorsPerCluster = NtfsSectorsPerCluster(Volume);
  if (MftLcn > ~0ull / SectorsPerCluster) {
    return NtfsDeviceResult(EFI_INVALID_PARAMETER);
  }
  EFI_STATUS Status = NtfsReadVolume(Volume, Record, MftLcn * SectorsPerCluster, 0, Length, NTFS_CLASS_MFT);
  if (EFI_ERROR(Status)) {
    return NtfsDeviceResult(Status);
  }
  if (EFI_ERROR(NtfsCheckRecord(Record, RecordSize, NTFS_SIGNATURE_FILE))) {
    return NtfsLookupResult(NtfsDamaged);
  }
  NTFS_LOOKUP Mapped = NtfsLookupOf(MapFirstMftPart(Volume, Record));
  if (Mapped.What != NtfsFoundIt) {
    NtfsCloseStream(Volume, &Volume->Mft);
    return Mapped;
  }

  NTFS_ATTRIBUTES Attributes;
  NTFS_STREAM Whole;
  NtfsZeroMem(&Whole, sizeof(Whole));
  NTFS_LOOKUP Opened = NtfsLookupOf(NtfsOpenAttributesOf(Volume, NTFS_MFT_RECORD, Record, &Attributes));
  if (Opened.What == NtfsFoundIt) {
    Opened = NamesMft(&Attributes) ? NtfsOpenStream(&Attributes, NTFS_ATTR_DATA, nullptr, NTFS_CLASS_MFT, &Whole)
                                       : NtfsLookupResult(NtfsDamaged);
  }
  NtfsCloseAttributes(&Attributes);
  NtfsCloseStream(Volume, &Volume->Mft);
  if (Opened.What != NtfsFoundIt) {
    return Opened;
  }
  Volume->Mft = Whole;
  return NtfsLookupResult(NtfsFoundIt);
}

// The root has no index entry of its own; build one from record 5's
// $FILE_NAME. The root is a directory whatever that name's attributes say
// (compressing or encrypting a whole volume marks its root so, and a root
// without a directory index is refused anyway), so it always gets the
// rewrite that listed directories get. Returns found, or what the lookup of
// that $FILE_NAME found instead.
NTFS_LOOKUP BuildRootEntry(NTFS_NODE *Root, NTFS_ATTRIBUTES *Attributes) {
  NTFS_ENTRY_HEAD Entry;
  NtfsZeroMem(&Entry, sizeof(Entry));
  Entry.FileReference = NTFS_ROOT_REFERENCE;
  Entry.EntryLength = NTFS_ROOT_ENTRY_LENGTH;
  Entry.KeyLength = NTFS_ROOT_KEY_LENGTH;
  Entry.EntryFlags = 0;

  NtfsBytes Value;
  NTFS_LOOKUP Found = NtfsFileAttributeValue(Attributes, NTFS_ATTR_FILE_NAME, nullptr, &Value);
  if (Found.What != NtfsFoundIt) {
    return Found;
  }
  NtfsDecodeFileNameKey(Value, &Entry);

  Entry.FileAttributes = static_cast<UINT32>((Entry.FileAttributes & ~NTFS_FILE_ATTR_DIRECTORY) | EFI_FILE_DIRECTORY);
  Entry.AllocatedSize = 0;
  Entry.RealSize = 0;
  Root->Entry = Entry;
  return Found;
}

// Reads record 5 and makes Root the root directory: its entry, and where its
// index lies. Returns found; damaged (record 5 damaged, without $FILE_NAME,
// or with neither index blocks nor a filled index root); or the status of a
// failed read or allocation.
NTFS_LOOKUP LoadRoot(NTFS_NODE *Root) {
  NTFS_ATTRIBUTES Attributes;
  NTFS_LOOKUP Result = NtfsLookupOf(NtfsOpenAttributes(Root->Volume, NTFS_ROOT_RECORD, &Attributes));
  if (Result.What == NtfsFoundIt) {
    Result = BuildRootEntry(Root, &Attributes);
  }
  if (Result.What == NtfsFoundIt) {
    Result = NtfsLookupOf(NtfsClassifyDirectory(Root, &Attributes));
  }
  // Without index blocks every entry must be in the index root.
  if (Result.What == NtfsFoundIt && !NtfsHasIndexAllocation(&Attributes) && !NtfsIndexRootHasEntries(&Attributes)) {
    Result = NtfsLookupResult(NtfsDamaged);
  }
  NtfsCloseAttributes(&Attributes);
  return Result;
}

void FreeNode(NTFS_VOLUME *Volume, NTFS_NODE *Node) {
  NtfsCloseStream(Volume, &Node->IndexAllocation);
  NtfsCloseStream(Volume, &Node->IndexBitmap);
  if (Node->Name != nullptr) {
    NtfsFree(Volume, Node->Name);
  }
  NtfsFree(Volume, Node);
}

}  // namespace

// Volume: a volume whose boot sector has just been accepted; RootNode:
// receives the root directory node, not yet on Nodes. Returns EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES (no memory for the node, its name or buffers grown
// for larger clusters), the status of reading record 0, or EFI_NOT_FOUND.
// On failure nothing stays allocated but buffers grown for the new geometry.
EFI_STATUS NtfsMountVolume(NTFS_VOLUME *Volume, NTFS_NODE **RootNode) {
  EFI_STATUS Status = FitBuffers(Volume);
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
  VOID *Name = nullptr;
  if (EFI_ERROR(NtfsAllocateChunks(Volume, NTFS_ROOT_NAME_BYTES, &Name, FALSE))) {
    FreeNode(Volume, Root);
    return EFI_OUT_OF_RESOURCES;
  }
  Root->Name = static_cast<CHAR16 *>(Name);
  NtfsZeroMem(Root->Name, sizeof(CHAR16));

  NtfsCloseStream(Volume, &Volume->Mft);
  NTFS_LOOKUP Loaded = OpenMftStream(Volume);
  if (Loaded.What == NtfsFoundIt) {
    Loaded = LoadRoot(Root);
  }
  // Damaged structures say the volume holds no NTFS the driver can mount.
  Status = NtfsLookupStatus(Loaded);
  if (EFI_ERROR(Status)) {
    FreeNode(Volume, Root);
    NtfsCloseStream(Volume, &Volume->Mft);
    return Status;
  }
  *RootNode = Root;
  return EFI_SUCCESS;
}
