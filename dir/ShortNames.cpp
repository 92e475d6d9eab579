// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Open by a DOS 8.3 alias. Windows gives a long name a short alias in the
// DOS name space (a second $FILE_NAME of the file and a second index entry
// beside the long one); clients and stored paths use it where the FAT
// driver would. A listing shows only the long name, so the alias leads to
// the file's long-name entry: the handle is the file's, and it reports the
// name a listing shows.

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

// Attributes: the file's; Directory: the record number of the directory the
// alias was found in. Copies the file's long name there (any $FILE_NAME in
// that directory outside the DOS name space) into Name, NTFS_MAX_NAME_LENGTH
// + 1 units. Returns found, absent without one, damaged for a broken
// attribute list, or a read's status.
NTFS_LOOKUP FindLongName(NTFS_ATTRIBUTES *Attributes, UINT64 Directory, CHAR16 *Name) {
  NtfsBytes Attribute;
  NTFS_LOOKUP Found = NtfsFindFileAttribute(Attributes, NTFS_ATTR_FILE_NAME, nullptr, &Attribute);
  for (; Found.What == NtfsFoundIt;
       Found = NtfsNextFileAttribute(Attributes, NTFS_ATTR_FILE_NAME, nullptr, &Attribute)) {
    NtfsBytes Value;
    if (EFI_ERROR(NtfsResidentValue(Attribute.Data, &Value)) || !Value.Has(0, NTFS_FILE_NAME_TEXT)) {
      continue;
    }
    UINT32 Units = Value.U8(NTFS_FILE_NAME_LENGTH);
    if ((Value.U64(NTFS_FILE_NAME_PARENT) & NTFS_RECORD_NUMBER_MASK) != Directory ||
        Value.U8(NTFS_FILE_NAME_NAMESPACE) == NTFS_NAMESPACE_DOS || Units == 0 ||
        !Value.Has(NTFS_FILE_NAME_TEXT, Units * sizeof(CHAR16))) {
      continue;
    }
    for (UINT32 I = 0; I < Units; I++) {
      Name[I] = Value.U16(NTFS_FILE_NAME_TEXT + I * sizeof(CHAR16));
    }
    Name[Units] = 0;
    return NtfsLookupResult(NtfsFoundIt);
  }
  return Found;
}

}  // namespace

NTFS_LOOKUP NtfsLongNameEntry(NTFS_NODE *Directory, NTFS_DIR_ENTRY *Entry) {
  UINT64 Reference = Entry->Head.FileReference;
  CHAR16 LongName[NTFS_MAX_NAME_LENGTH + 1];
  NTFS_ATTRIBUTES Attributes;
  NTFS_LOOKUP Found = NtfsLookupOf(NtfsOpenAttributes(Directory->Volume, Reference, &Attributes));
  if (Found.What == NtfsFoundIt) {
    Found = FindLongName(&Attributes, Directory->Entry.FileReference & NTFS_RECORD_NUMBER_MASK, LongName);
  }
  NtfsCloseAttributes(&Attributes);
  if (Found.What != NtfsFoundIt) {
    return Found.What == NtfsDeviceStatus ? Found : NtfsLookupResult(NtfsAbsent);
  }
  // The long name must be listed in this directory and name the same file:
  // a crafted record cannot send the alias anywhere else.
  Found = NtfsSearchIndex(Directory, LongName, Entry);
  if (Found.What == NtfsFoundIt && (Entry->Head.Namespace == NTFS_NAMESPACE_DOS ||
                                    (Entry->Head.FileReference & NTFS_RECORD_NUMBER_MASK) !=
                                        (Reference & NTFS_RECORD_NUMBER_MASK))) {
    Found = NtfsLookupResult(NtfsAbsent);
  }
  return Found;
}
