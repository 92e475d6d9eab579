// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

// Data the driver does not read: encrypted files are not listed.
constexpr UINT32 NTFS_FILE_ATTR_UNREADABLE = NTFS_FILE_ATTR_ENCRYPTED;

// Name: the entry's name units. A client builds a path from every listed
// name and opens it, so a name that no path component can stand for is not
// listed: an empty one (the directory itself once joined to its path),
// "." and ".." (which a path walk takes for the directory and its parent),
// one holding a backslash or a slash (it would split into components: many
// clients take a slash for a backslash) or a NUL unit (it would reach the
// client cut short). NTFS names never hold a slash or a NUL, names made by
// Windows no backslash; a damaged or crafted index can hold any of them.
BOOLEAN NameFitsPath(NtfsBytes Name) {
  static constexpr UINT32 LongestDotName = 2;
  UINT32 Units = Name.Length / sizeof(CHAR16);
  if (Units == 0) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Units; I++) {
    CHAR16 Unit = Name.U16(I * sizeof(CHAR16));
    if (Unit == 0 || Unit == NTFS_PATH_SEPARATOR || Unit == NTFS_SLASH) {
      return FALSE;
    }
  }
  if (Units > LongestDotName) {
    return TRUE;
  }
  for (UINT32 I = 0; I < Units; I++) {
    if (Name.U16(I * sizeof(CHAR16)) != NTFS_FULL_STOP) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Head: a copy of the first 84 bytes of an index entry, rewritten in place;
// Name: the entry's name bytes. Returns TRUE when the entry is listed.
//
// Records 0 to 15 are the volume's own metadata files ($MFT, $LogFile, ...)
// and are shown hidden and system. Data the driver cannot read (encrypted,
// or kept elsewhere by a reparse point other than a Compact OS overlay,
// whose bytes the driver reads) is not shown at all; a sparse file is shown
// and read, its holes as zeros, a compressed one decompressed. Nor is the
// DOS 8.3 alias that
// NTFS keeps beside a long name (Open finds the file by it all the same);
// a name valid in both name spaces (3) is shown once. Nor is a name no path can hold, among them the root's entry
// for itself ("."). The $FILE_NAME key marks a directory with its own bit
// and carries no meaningful sizes for it.
BOOLEAN NtfsApplyEntryRules(NTFS_ENTRY_HEAD *Head, NtfsBytes Name) {
  return Head->Namespace != NTFS_NAMESPACE_DOS && NtfsApplyKeyRules(Head, Name);
}

namespace {

// Of the metadata files, $Secure and $Extend (the home of $ObjId, $Quota,
// $Reparse, $UsnJrnl, ...) hold no unnamed data: nothing a client could
// read or copy. Windows shows none of the metadata files; these two are
// left out here too, so a copy of a whole volume comes to its end.
BOOLEAN IsHiddenMetadata(UINT64 Record) {
  return Record == NTFS_SECURE_RECORD || Record == NTFS_EXTEND_RECORD;
}

}  // namespace

BOOLEAN NtfsApplyKeyRules(NTFS_ENTRY_HEAD *Head, NtfsBytes Name) {
  UINT64 Record = Head->FileReference & NTFS_RECORD_NUMBER_MASK;
  if (Record < NTFS_FIRST_USER_RECORD) {
    Head->FileAttributes |= NTFS_FILE_ATTR_HIDDEN | NTFS_FILE_ATTR_SYSTEM;
  }
  if (IsHiddenMetadata(Record)) {
    return FALSE;
  }
  if ((Head->FileAttributes & NTFS_FILE_ATTR_UNREADABLE) != 0 ||
      NtfsKeyDataElsewhere(Head->FileAttributes, Head->ReparseTag)) {
    return FALSE;
  }
  if (!NameFitsPath(Name)) {
    return FALSE;
  }
  if ((Head->FileAttributes & NTFS_FILE_ATTR_DIRECTORY) != 0) {
    Head->FileAttributes = (Head->FileAttributes & ~NTFS_FILE_ATTR_DIRECTORY) | static_cast<UINT32>(EFI_FILE_DIRECTORY);
    Head->AllocatedSize = 0;
    Head->RealSize = 0;
  }
  Head->AllocatedSize &= NTFS_ENTRY_SIZE_MASK;
  Head->RealSize &= NTFS_ENTRY_SIZE_MASK;
  return TRUE;
}

// Directory: a directory node; Head: an entry of its index.
// Every node on Directory's chain up to the root was reached through names
// the walk has already taken, so an entry naming the record of any of them
// would send a recursive client back to where it has been. A hard link of a
// file names a file's record, never a directory's, and is not affected.
BOOLEAN NtfsEntryLeadsBack(NTFS_NODE *Directory, const NTFS_ENTRY_HEAD *Head) {
  UINT64 Record = Head->FileReference & NTFS_RECORD_NUMBER_MASK;
  for (NTFS_NODE *Node = Directory; Node != nullptr; Node = Node->Parent) {
    if ((Node->Entry.FileReference & NTFS_RECORD_NUMBER_MASK) == Record) {
      return TRUE;
    }
  }
  return FALSE;
}
