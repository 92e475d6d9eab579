// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A file's own times. $STANDARD_INFORMATION (always in the base record)
// holds the times NTFS keeps current: creation, last data change, last
// change of the record, last access, 100-ns units since 1601. The copies in
// the $FILE_NAME keys of directory indexes are refreshed lazily (Windows
// updates them when the name changes or on its own schedule), so a listing
// may show older ones; a handle reports these.

#include "OnDisk.h"
#include "Ntfs.h"

namespace {

constexpr UINT32 NTFS_STANDARD_CREATION = 0x00;
constexpr UINT32 NTFS_STANDARD_MODIFICATION = 0x08;
constexpr UINT32 NTFS_STANDARD_MFT_CHANGE = 0x10;
constexpr UINT32 NTFS_STANDARD_ACCESS = 0x18;
constexpr UINT32 NTFS_STANDARD_TIMES_BYTES = 0x20;

}  // namespace

EFI_STATUS NtfsTakeStandardTimes(NTFS_ATTRIBUTES *Attributes, NTFS_ENTRY_HEAD *Head) {
  NtfsBytes Value;
  NTFS_LOOKUP Found = NtfsFileAttributeValue(Attributes, NTFS_ATTR_STANDARD_INFORMATION, nullptr, &Value);
  if (Found.What == NtfsDeviceStatus) {
    return Found.Status;
  }
  // Without a usable $STANDARD_INFORMATION the head keeps its own times.
  if (Found.What != NtfsFoundIt) {
    return EFI_SUCCESS;
  }
  if (!Value.Has(0, NTFS_STANDARD_TIMES_BYTES)) {
    return EFI_SUCCESS;
  }
  Head->CreationTime = Value.U64(NTFS_STANDARD_CREATION);
  Head->ModificationTime = Value.U64(NTFS_STANDARD_MODIFICATION);
  Head->MftChangeTime = Value.U64(NTFS_STANDARD_MFT_CHANGE);
  Head->AccessTime = Value.U64(NTFS_STANDARD_ACCESS);
  return EFI_SUCCESS;
}
