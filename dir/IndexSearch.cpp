// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Open's lookup of one name in a directory, through the index cursor that
// lists it: a seek from the $INDEX_ROOT node down the tree, one node per
// level, to the entry that holds the name or to the leaf where it would
// lie. Nothing of the directory is loaded or kept; a seek reads at most the
// tree's depth in index blocks. Only when the entry met is one that is not
// listed (a DOS name, equal to its long name but for case, or an 8.3 alias
// of its own) are the names equal to it walked on in order.

#include "DirectoryInternal.h"

namespace {

// Cursor: seeked to the first entry that does not sort before Name. The
// names equal to Name, under the volume's folding, follow one another in
// the index; the first that the entry rules list is the one. Without one,
// the first DOS 8.3 alias among them stands for its file. Returns found,
// absent, or a failed read's or allocation's status.
NTFS_LOOKUP WalkEqualNames(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, const CHAR16 *Name, UINT32 Length,
                              NTFS_DIR_ENTRY *Result) {
  CHAR16 EntryName[NTFS_MAX_NAME_LENGTH + 1];
  BOOLEAN HaveAlias = FALSE;
  for (;;) {
    NTFS_INDEX_ENTRY Entry;
    BOOLEAN AtEnd = FALSE;
    EFI_STATUS Status = NtfsCursorSettle(Directory, Cursor, &Entry, &AtEnd);
    if (EFI_ERROR(Status)) {
      return NtfsDeviceResult(Status);
    }
    UINT32 EntryLength = AtEnd ? 0 : NtfsIndexEntryName(&Entry, EntryName);
    if (AtEnd || NtfsCompareNames(Directory->Volume, Name, Length, EntryName, EntryLength) != 0) {
      return NtfsLookupResult(HaveAlias ? NtfsFoundIt : NtfsAbsent);
    }
    NTFS_ENTRY_HEAD Head;
    BOOLEAN Listed = NtfsAcceptIndexEntry(Directory, &Entry, &Head);
    if (Listed || (!HaveAlias && NtfsAcceptShortName(Directory, &Entry, &Head))) {
      Result->Head = Head;
      NtfsCopyMem(Result->Name, EntryName, (EntryLength + 1) * sizeof(CHAR16));
      if (Listed) {
        return NtfsLookupResult(NtfsFoundIt);
      }
      HaveAlias = TRUE;
    }
    NtfsCursorStep(Cursor);
  }
}

}  // namespace

NTFS_LOOKUP NtfsSearchIndex(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_DIR_ENTRY *Entry) {
  UINT32 Length = 0;
  while (Name[Length] != 0) {
    if (++Length > NTFS_MAX_NAME_LENGTH) {
      return NtfsLookupResult(NtfsAbsent);
    }
  }
  NTFS_INDEX_CURSOR Cursor;
  NTFS_LOOKUP Result = NtfsCursorOpen(Directory, &Cursor, TRUE);
  if (Result.What != NtfsFoundIt) {
    // No index to walk, or a damaged one: no name is listed there.
    return Result.What == NtfsDeviceStatus ? Result : NtfsLookupResult(NtfsAbsent);
  }
  BOOLEAN Found = FALSE;
  EFI_STATUS Status = NtfsCursorSeek(Directory, &Cursor, Name, Length, Entry, &Found);
  if (EFI_ERROR(Status)) {
    Result = NtfsDeviceResult(Status);
  } else if (!Found) {
    Result = WalkEqualNames(Directory, &Cursor, Name, Length, Entry);
  }
  NtfsCursorClose(&Cursor);
  return Result;
}
