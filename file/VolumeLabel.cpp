// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The volume label: the resident value of the $VOLUME_NAME attribute (type
// 0x60) of MFT record 3 ($Volume), a CHAR16 string without terminator. It is
// read once per mounted medium and kept in the volume's Label; invalidation
// clears LabelValid so a new medium's label is read afresh.

#include "../ntfs/OnDisk.h"
#include "InfoRecord.h"

namespace {

constexpr UINTN LABEL_BYTES = NTFS_LABEL_UNITS * sizeof(CHAR16);
constexpr UINTN MAX_LABEL_VALUE_BYTES = NTFS_MAX_LABEL_UNITS * sizeof(CHAR16);

UINT8 *LabelBytes(NTFS_VOLUME *Volume) { return reinterpret_cast<UINT8 *>(Volume) + offsetof(NTFS_VOLUME, Label); }

// Reads the label from record 3 into the volume's Label and sets LabelValid.
// Returns found; absent when the volume says it has no label (no
// $VOLUME_NAME, a non-resident one, or a damaged record 3); as the device's
// status the volume's when the medium was lost meanwhile, or that of a read
// that failed (EFI_DEVICE_ERROR, ...): that is no answer about the label, so
// it is the query's answer.
NTFS_LOOKUP LoadLabel(NTFS_VOLUME *Volume) {
  NTFS_ATTRIBUTES Attributes;
  NtfsBytes Value;
  NTFS_LOOKUP Found = NtfsLookupOf(NtfsOpenAttributes(Volume, NTFS_VOLUME_RECORD, &Attributes));
  if (Found.What == NtfsFoundIt) {
    Found = NtfsFileAttributeValue(&Attributes, NTFS_ATTR_VOLUME_NAME, nullptr, &Value);
  }
  if (Found.What != NtfsFoundIt) {
    NtfsCloseAttributes(&Attributes);
    EFI_STATUS Health = NtfsVolumeHealth(Volume);
    if (EFI_ERROR(Health)) {
      return NtfsDeviceResult(Health);
    }
    // A damaged record or attribute says there is no label; a failed read
    // or allocation says nothing about it.
    return Found.What == NtfsDeviceStatus ? Found : NtfsLookupResult(NtfsAbsent);
  }

  // A value too long for Label with its terminator is cut to 127 units; an
  // odd trailing byte is no unit and is dropped.
  UINTN Copy = Value.Length & ~static_cast<UINTN>(1);
  if (Copy > MAX_LABEL_VALUE_BYTES) {
    Copy = MAX_LABEL_VALUE_BYTES;
  }
  UINT8 *Label = LabelBytes(Volume);
  NtfsZeroMem(Label, LABEL_BYTES);
  if (Copy != 0) {
    NtfsCopyMem(Label, Value.Data, Copy);
  }
  NtfsCloseAttributes(&Attributes);
  Volume->LabelValid = 1;
  return NtfsLookupResult(NtfsFoundIt);
}

}  // namespace

// Volume: a mounted volume, under the lock. Size: in, the bytes at Label;
// out, the bytes of the label with its terminator (in every case). Label:
// the caller's buffer, any alignment. Returns EFI_SUCCESS,
// EFI_BUFFER_TOO_SMALL with nothing written, the volume's status when the
// medium was lost, or the status of a failed read of record 3. A volume
// whose record 3 has no $VOLUME_NAME, or is damaged, has the empty label;
// that is not cached, so the next query tries again.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *Volume, UINTN *Size, VOID *Label) {
  const VOID *Source = nullptr;
  if (!Volume->LabelValid) {
    NTFS_LOOKUP Loaded = LoadLabel(Volume);
    if (Loaded.What == NtfsDeviceStatus) {
      return Loaded.Status;
    }
  }
  if (Volume->LabelValid) {
    Source = LabelBytes(Volume);
  }

  UINTN Units = NtfsStringUnits(Source, NTFS_MAX_LABEL_UNITS);
  UINTN Needed = (Units + 1) * sizeof(CHAR16);
  if (NtfsClaimBuffer(Size, Needed) != EFI_SUCCESS) {
    return EFI_BUFFER_TOO_SMALL;
  }
  NtfsPutString(static_cast<UINT8 *>(Label), Source, Units);
  return EFI_SUCCESS;
}
