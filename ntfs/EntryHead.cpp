// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The head of a directory index entry, read field by field from the
// entry's bytes into the driver's own record: the entry header, then the
// fixed part of its $FILE_NAME key. The root directory, which no index
// lists, gets its head from the key part alone, out of its own $FILE_NAME.

#include "Ntfs.h"
#include "OnDisk.h"

VOID NtfsDecodeFileNameKey(NtfsBytes Key, NTFS_ENTRY_HEAD *Head) {
  Head->ParentReference = Key.U64(NTFS_FILE_NAME_PARENT);
  Head->CreationTime = Key.U64(NTFS_FILE_NAME_CREATION);
  Head->ModificationTime = Key.U64(NTFS_FILE_NAME_MODIFICATION);
  Head->MftChangeTime = Key.U64(NTFS_FILE_NAME_MFT_CHANGE);
  Head->AccessTime = Key.U64(NTFS_FILE_NAME_ACCESS);
  Head->AllocatedSize = Key.U64(NTFS_FILE_NAME_ALLOCATED_SIZE);
  Head->RealSize = Key.U64(NTFS_FILE_NAME_REAL_SIZE);
  Head->FileAttributes = Key.U32(NTFS_FILE_NAME_ATTRIBUTES);
  Head->ReparseTag = Key.U32(NTFS_FILE_NAME_REPARSE_TAG);
  Head->NameLength = Key.U8(NTFS_FILE_NAME_LENGTH);
  Head->Namespace = Key.U8(NTFS_FILE_NAME_NAMESPACE);
  Head->FirstNameUnit = Key.U16(NTFS_FILE_NAME_TEXT);
}

VOID NtfsDecodeEntryHead(NtfsBytes Entry, NTFS_ENTRY_HEAD *Head) {
  Head->FileReference = Entry.U64(NTFS_ENTRY_FILE_REFERENCE);
  Head->EntryLength = Entry.U16(NTFS_ENTRY_LENGTH);
  Head->KeyLength = Entry.U16(NTFS_ENTRY_KEY_LENGTH);
  Head->EntryFlags = Entry.U32(NTFS_ENTRY_FLAGS);
  NtfsDecodeFileNameKey(Entry.From(NTFS_ENTRY_KEY), Head);
}
