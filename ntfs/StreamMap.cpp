// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reading byte ranges of a non-resident stream through its run list: each
// piece that lies in one run is one volume read.

#include "NtfsDriver.h"

// Map: the map to set up; Runs: a run list of RunsBytes bytes.
VOID NtfsStartStreamMap(NTFS_STREAM_MAP *Map, const UINT8 *Runs, UINT32 RunsBytes) {
  Map->Cursor = Runs;
  Map->End = Runs + RunsBytes;
  Map->Lcn = 0;
  Map->RunVcn = 0;
  Map->RunEnd = 0;
}

// Moves Map to the run that holds stream cluster Vcn. Returns EFI_SUCCESS,
// or EFI_END_OF_FILE when the runs end first.
static EFI_STATUS NtfsMapCluster(NTFS_STREAM_MAP *Map, UINT64 Vcn) {
  while (Vcn >= Map->RunEnd) {
    UINT64 Length = 0;
    EFI_STATUS Status = NtfsDecodeRun(&Map->Cursor, Map->End, &Length, &Map->Lcn, TRUE);
    if (EFI_ERROR(Status)) {
      return EFI_END_OF_FILE;
    }
    Map->RunVcn = Map->RunEnd;
    // A run that would reach past the last cluster number ends there.
    Map->RunEnd = Length > ~0ull - Map->RunVcn ? ~0ull : Map->RunVcn + Length;
  }
  return EFI_SUCCESS;
}

// Volume: the volume; Map: where the stream lies; Offset, Length: the byte
// range of the stream; Buffer: receives it; Class: the read class. Each
// piece that lies in one run is one volume read. A cluster past the 64-bit
// sector range gets EFI_INVALID_PARAMETER, as the volume read answers for
// any address past the byte range.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM_MAP *Map, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 Class) {
  const UINT32 ClusterSize = Volume->ClusterSize;
  while (Length > 0) {
    UINT64 Vcn = Offset / ClusterSize;
    UINT32 InCluster = static_cast<UINT32>(Offset % ClusterSize);
    EFI_STATUS Status = NtfsMapCluster(Map, Vcn);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 ClustersLeft = Map->RunEnd - Vcn;
    UINT32 Piece = Length;
    if (ClustersLeft <= Length / ClusterSize + 1) {
      UINT64 RunBytes = ClustersLeft * ClusterSize - InCluster;
      Piece = RunBytes < Length ? static_cast<UINT32>(RunBytes) : Length;
    }
    // A cluster whose first sector lies past 2^64 is on no disk; multiplied
    // out, its sector number would wrap around to a real one.
    UINT64 Lcn = Map->Lcn + (Vcn - Map->RunVcn);
    UINT32 SectorsPerCluster = NtfsSectorsPerCluster(Volume);
    if (Lcn > ~0ull / SectorsPerCluster) {
      return EFI_INVALID_PARAMETER;
    }
    UINT64 Sector = Lcn * SectorsPerCluster;
    Status = NtfsReadVolume(Volume, Buffer, Sector, InCluster, Piece, Class);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Buffer += Piece;
    Offset += Piece;
    Length -= Piece;
  }
  return EFI_SUCCESS;
}
