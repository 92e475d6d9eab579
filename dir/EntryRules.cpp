// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DirectoryInternal.h"

// Head: a copy of the first 84 bytes of an index entry, rewritten in place.
// Returns TRUE when the entry is listed.
//
// Records 0 to 15 are the volume's own metadata files ($MFT, $LogFile, ...)
// and are shown hidden and system. Data the driver cannot read (compressed,
// encrypted, or kept elsewhere by a reparse point other than a Compact OS
// overlay, whose bytes the driver reads) is not shown at all; a
// sparse file is shown and read, its holes as zeros. Nor is the DOS 8.3 alias that
// NTFS keeps beside a long name; a name valid in both name spaces (3) is
// shown once. The $FILE_NAME key marks a directory with its own bit and
// carries no meaningful sizes for it.
BOOLEAN NtfsApplyEntryRules(NTFS_ENTRY_HEAD *Head) {
  if ((Head->FileReference & NTFS_RECORD_NUMBER_MASK) < NTFS_FIRST_USER_RECORD) {
    Head->FileAttributes |= NTFS_FILE_ATTR_HIDDEN | NTFS_FILE_ATTR_SYSTEM;
  }
  if ((Head->FileAttributes & NTFS_FILE_ATTR_UNREADABLE) != 0 ||
      NtfsKeyDataElsewhere(Head->FileAttributes, Head->ReparseTag)) {
    return FALSE;
  }
  if (Head->Namespace == NTFS_NAMESPACE_DOS) {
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
