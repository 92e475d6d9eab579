// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What a lookup found. Inside the driver a lookup (a name in an index, the
// target of a link, the root of an index to walk) says what it found;
// NtfsResultStatus (as NtfsLookupStatus or NtfsRequiredStatus) is the one
// place that becomes the EFI_STATUS a caller sees, so no status code
// carries a meaning of its own on the way up.

#pragma once

#include "Uefi.h"

enum NTFS_FOUND : UINT8 {
  NtfsFoundIt,       // there, and usable
  NtfsAbsent,        // not there: no such name, no link, nothing to walk
  NtfsNotFollowed,   // there, but not one the driver follows (a junction, an absolute link, a loop)
  NtfsDamaged,       // the structures that should hold it contradict themselves
  NtfsDeviceStatus,  // the device or the pool failed; Status says how
};

struct NTFS_LOOKUP {
  NTFS_FOUND What;
  EFI_STATUS Status;  // the failed read's or allocation's status for NtfsDeviceStatus, else EFI_SUCCESS
};

inline NTFS_LOOKUP NtfsLookupResult(NTFS_FOUND What) { return NTFS_LOOKUP{What, EFI_SUCCESS}; }

// Whether a status from the parsing layer is explained by the volume's
// structures (a record or map that is not there or contradicts itself)
// rather than by the device or the pool, whose statuses pass up unchanged.
inline bool NtfsIsStructuralFailure(EFI_STATUS Status) {
  return Status == EFI_NOT_FOUND || Status == EFI_VOLUME_CORRUPTED || Status == EFI_END_OF_FILE;
}

// A status from the layers below as a lookup's result: success is found,
// a structural failure damaged, anything else the device's or the pool's.
inline NTFS_LOOKUP NtfsLookupOf(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return NtfsLookupResult(NtfsFoundIt);
  }
  if (NtfsIsStructuralFailure(Status)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  return NTFS_LOOKUP{NtfsDeviceStatus, Status};
}

// A device's or the pool's failure as a lookup's result.
inline NTFS_LOOKUP NtfsDeviceResult(EFI_STATUS Status) { return NTFS_LOOKUP{NtfsDeviceStatus, Status}; }

// A lookup's result as the status a caller sees: EFI_SUCCESS for found;
// NotThere for anything absent, not followed or damaged; else the
// device's or the pool's status.
inline EFI_STATUS NtfsResultStatus(NTFS_LOOKUP Result, EFI_STATUS NotThere) {
  switch (Result.What) {
  case NtfsFoundIt:
    return EFI_SUCCESS;
  case NtfsDeviceStatus:
    return Result.Status;
  default:
    return NotThere;
  }
}

// The status a caller sees for a name: EFI_NOT_FOUND when it is absent,
// not followed or behind damaged structures.
inline EFI_STATUS NtfsLookupStatus(NTFS_LOOKUP Result) { return NtfsResultStatus(Result, EFI_NOT_FOUND); }

// The status a caller sees for something the file must have, its data or
// the records and lists that locate them: EFI_VOLUME_CORRUPTED when it is
// absent or damaged (the volume contradicts itself).
inline EFI_STATUS NtfsRequiredStatus(NTFS_LOOKUP Result) { return NtfsResultStatus(Result, EFI_VOLUME_CORRUPTED); }
