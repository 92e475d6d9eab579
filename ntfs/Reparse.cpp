// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reparse points ($REPARSE_POINT, type 0xC0: a 32-bit tag, the length of
// the data, the data). A file whose reparse point keeps its data elsewhere
// (a deduplication store, a cloud placeholder, hierarchical storage) has an
// unnamed $DATA that is a hole of the file's size: read through the file
// it would give zeros where the owner sees real bytes. Such a file is not
// listed (its index key carries the reparse and sparse bits, and the tag)
// and Open refuses it (its record shows the reparse point and the hole). A
// reparse point on a file with real data leaves it readable as it is.
//
// Compact OS files are the one such kind the driver reads: their bytes lie
// compressed in a named stream of the file itself.

#include "OnDisk.h"
#include "Ntfs.h"
#include "Wof.h"

namespace {

// The readers of data a reparse point keeps in a form of its own, by tag.
struct NTFS_READER_KIND {
  UINT32 Tag;
  NtfsOpenReader Open;
};
constexpr NTFS_READER_KIND NTFS_READER_KINDS[] = {
    {NTFS_REPARSE_TAG_WOF, NtfsOpenWof},
};

// The reader kind of a tag, or nullptr.
const NTFS_READER_KIND *ReaderKind(UINT32 Tag) {
  for (const NTFS_READER_KIND &Kind : NTFS_READER_KINDS) {
    if (Kind.Tag == Tag) {
      return &Kind;
    }
  }
  return nullptr;
}

}  // namespace

BOOLEAN NtfsKeyDataElsewhere(UINT32 FileAttributes, UINT32 ReparseTag) {
  constexpr UINT32 ReparseOverHole = NTFS_FILE_ATTR_REPARSE | NTFS_FILE_ATTR_SPARSE;
  return (FileAttributes & ReparseOverHole) == ReparseOverHole && ReaderKind(ReparseTag) == nullptr;
}

// Attributes: the file's attributes. Tag and Data receive the reparse
// point's tag and data, the data confined to the length it gives itself.
// Returns found; absent without a reparse point; damaged for one that is
// not resident, whose data leave the value, or whose attribute list is
// broken; a read's status.
NTFS_LOOKUP NtfsReadReparsePoint(NTFS_ATTRIBUTES *Attributes, UINT32 *Tag, NtfsBytes *Data) {
  NtfsBytes Attribute;
  NTFS_LOOKUP Found = NtfsFindFileAttribute(Attributes, NTFS_ATTR_REPARSE_POINT, nullptr, &Attribute);
  if (Found.What != NtfsFoundIt) {
    return Found;
  }
  NtfsBytes Value;
  if (EFI_ERROR(NtfsResidentValue(Attribute.Data, &Value)) || !Value.Has(0, NTFS_REPARSE_DATA)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  UINT16 Length = Value.U16(NTFS_REPARSE_DATA_LENGTH);
  if (!Value.Has(NTFS_REPARSE_DATA, Length)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  *Tag = Value.U32(NTFS_REPARSE_TAG);
  *Data = Value.Sub(NTFS_REPARSE_DATA, Length);
  return NtfsLookupResult(NtfsFoundIt);
}

// Attributes: the file's attributes; Data: its open unnamed $DATA stream;
// Reader: receives the reader of a tag that keeps the data in a form of its
// own (else stays nullptr). Such a file is read through its reader whatever
// its unnamed $DATA holds: a Compact OS file's is a hole as Windows leaves
// it, or bytes (a tiny file's resident data, clusters written before it was
// compacted), and the overlay filter serves the compressed stream's bytes
// all the same. Only a file with real data whose reparse point the reader
// refuses (another provider, an unknown algorithm) is read as it is.
// Returns EFI_SUCCESS when the file can be read, as it is or through
// *Reader; EFI_ACCESS_DENIED when a reparse point, or a damaged one, keeps
// its data elsewhere or names a provider or algorithm the driver cannot
// read; EFI_VOLUME_CORRUPTED for damaged data of a reader; or a read's or an
// allocation's status.
EFI_STATUS NtfsCheckReparsePoint(NTFS_ATTRIBUTES *Attributes, const NTFS_STREAM *Data,
                                 NTFS_REPARSE_READER **Reader) {
  UINT32 Tag = 0;
  NtfsBytes ReparseData;
  NTFS_LOOKUP Read = NtfsReadReparsePoint(Attributes, &Tag, &ReparseData);
  BOOLEAN Hole = NtfsStreamIsAllHole(Data);
  const NTFS_READER_KIND *Kind = Read.What == NtfsFoundIt ? ReaderKind(Tag) : nullptr;
  if (Kind != nullptr) {
    EFI_STATUS Status = Kind->Open(Attributes, ReparseData, Data->Size, Reader);
    return Status == EFI_ACCESS_DENIED && !Hole ? EFI_SUCCESS : Status;
  }
  if (Read.What == NtfsDeviceStatus) {
    return Read.Status;
  }
  // Without a reparse point, or with data of its own, the file is read as
  // it is; a hole behind any other reparse point, or a damaged one, is data
  // kept elsewhere.
  return Read.What == NtfsAbsent || !Hole ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
