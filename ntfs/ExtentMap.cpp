// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Extent maps: the data runs of every attribute record of one attribute,
// decoded once into entries of (first VCN, first LCN or hole, clusters)
// sorted by VCN. Each attribute record maps the VCNs from its lowest VCN
// (header 0x10) on; the records of one attribute continue one another
// without gap or overlap. Decoding checks everything a later read relies
// on, so a read through a finished map can only fail at the device.

#include "BootSector.h"
#include "OnDisk.h"
#include "Ntfs.h"

namespace {

constexpr UINT32 NTFS_FIRST_EXTENT_CAPACITY = 4;
constexpr UINT32 NTFS_MAX_EXTENTS = 0xFFFFFFFFu / sizeof(NTFS_EXTENT);

// Clusters the volume holds; nothing may be mapped past them.
UINT64 VolumeClusters(const NTFS_VOLUME *Volume) {
  UINT32 PerCluster = NtfsSectorsPerCluster(Volume);
  return PerCluster == 0 ? 0 : Volume->DataSectors / PerCluster;
}

EFI_STATUS Grow(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder) {
  UINT32 Capacity = Builder->Capacity == 0 ? NTFS_FIRST_EXTENT_CAPACITY : Builder->Capacity * 2;
  if (Builder->Capacity >= NTFS_MAX_EXTENTS / 2) {
    if (Builder->Capacity == NTFS_MAX_EXTENTS) {
      return EFI_OUT_OF_RESOURCES;
    }
    Capacity = NTFS_MAX_EXTENTS;
  }
  NTFS_EXTENT *Extents = nullptr;
  EFI_STATUS Status =
      NtfsAllocate(Volume, Capacity * static_cast<UINT32>(sizeof(NTFS_EXTENT)), reinterpret_cast<VOID **>(&Extents),
                   FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Builder->Extents != nullptr) {
    NtfsCopyMem(Extents, Builder->Extents, Builder->Count * sizeof(NTFS_EXTENT));
    NtfsFree(Volume, Builder->Extents);
  }
  Builder->Extents = Extents;
  Builder->Capacity = Capacity;
  return EFI_SUCCESS;
}

// Appends a run, joined to the previous extent when it continues it.
EFI_STATUS Append(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder, UINT64 Vcn, UINT64 Lcn, UINT64 Clusters) {
  if (Builder->Count != 0) {
    NTFS_EXTENT &Last = Builder->Extents[Builder->Count - 1];
    bool BothHoles = Last.Lcn == NTFS_HOLE && Lcn == NTFS_HOLE;
    bool Adjacent = Last.Lcn != NTFS_HOLE && Lcn != NTFS_HOLE && Last.Lcn + Last.Clusters == Lcn;
    if (BothHoles || Adjacent) {
      Last.Clusters += Clusters;
      return EFI_SUCCESS;
    }
  }
  if (Builder->Count == Builder->Capacity) {
    EFI_STATUS Status = Grow(Volume, Builder);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Builder->Extents[Builder->Count++] = {Vcn, Lcn, Clusters};
  return EFI_SUCCESS;
}

}  // namespace

// Volume: the volume the clusters must lie in; Builder: zeroed before the
// first record; Attribute: the next non-resident attribute record in VCN
// order. Returns EFI_SUCCESS; EFI_VOLUME_CORRUPTED when the record does not
// begin where the previous one ended, holds no run list, a run is empty,
// VCNs overflow, or a run leaves the volume; an allocation's status.
EFI_STATUS NtfsAddExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder, NtfsBytes Attribute) {
  NtfsBytes Runs;
  if (Attribute.U8(NTFS_ATTR_NON_RESIDENT) == 0 || !Attribute.Has(0, NTFS_ATTR_RUNS_OFFSET + sizeof(UINT16)) ||
      Attribute.U64(NTFS_ATTR_LOWEST_VCN) != Builder->NextVcn || EFI_ERROR(NtfsAttributeRuns(Attribute.Data, &Runs))) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT64 Clusters = VolumeClusters(Volume);
  const UINT8 *Cursor = Runs.Data;
  const UINT8 *End = Runs.Data + Runs.Length;
  UINT64 Vcn = Builder->NextVcn;
  UINT64 Lcn = 0;
  for (;;) {
    BOOLEAN Hole = FALSE;
    UINT64 Length = 0;
    if (!NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE, &Hole)) {
      break;
    }
    if (Length == 0 || Length > ~0ull - Vcn) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The running LCN wraps on a hostile delta; a wrapped value is far
    // past the volume's clusters and fails here.
    if (!Hole && (Lcn >= Clusters || Length > Clusters - Lcn)) {
      return EFI_VOLUME_CORRUPTED;
    }
    EFI_STATUS Status = Append(Volume, Builder, Vcn, Hole ? NTFS_HOLE : Lcn, Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Vcn += Length;
  }
  Builder->NextVcn = Vcn;
  return EFI_SUCCESS;
}

VOID NtfsDropExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder) {
  if (Builder->Extents != nullptr) {
    NtfsFree(Volume, Builder->Extents);
  }
  NtfsZeroMem(Builder, sizeof(*Builder));
}

// Volume, Builder: as for NtfsAddExtents, after the last record; Partial:
// TRUE when the map may end early; Stream: its sizes set, receives the map.
// Returns EFI_SUCCESS, EFI_VOLUME_CORRUPTED when the map stops short of the
// clusters ValidSize needs, or an allocation's status.
EFI_STATUS NtfsFinishExtents(NTFS_VOLUME *Volume, NTFS_EXTENT_BUILDER *Builder, BOOLEAN Partial, NTFS_STREAM *Stream) {
  UINT32 ClusterSize = Volume->ClusterSize;
  UINT64 Needed = ClusterSize == 0 ? 0 : Stream->ValidSize / ClusterSize + (Stream->ValidSize % ClusterSize != 0);
  if ((!Partial && Builder->NextVcn < Needed) || (ClusterSize == 0 && Stream->ValidSize != 0)) {
    NtfsDropExtents(Volume, Builder);
    return EFI_VOLUME_CORRUPTED;
  }
  if (Builder->Count != Builder->Capacity && Builder->Count != 0) {
    NTFS_EXTENT *Fitted = nullptr;
    EFI_STATUS Status = NtfsAllocate(Volume, Builder->Count * static_cast<UINT32>(sizeof(NTFS_EXTENT)),
                                     reinterpret_cast<VOID **>(&Fitted), FALSE);
    if (EFI_ERROR(Status)) {
      NtfsDropExtents(Volume, Builder);
      return Status;
    }
    NtfsCopyMem(Fitted, Builder->Extents, Builder->Count * sizeof(NTFS_EXTENT));
    NtfsFree(Volume, Builder->Extents);
    Builder->Extents = Fitted;
  }
  if (Builder->Count == 0 && Builder->Extents != nullptr) {
    NtfsFree(Volume, Builder->Extents);
    Builder->Extents = nullptr;
  }
  Stream->Extents = Builder->Extents;
  Stream->Count = Builder->Count;
  Stream->Hint = 0;
  NtfsZeroMem(Builder, sizeof(*Builder));
  return EFI_SUCCESS;
}

// Stream: an open non-resident stream; Vcn: a stream cluster. The hint's
// extent and the one after it are tried first (a sequential read moves on
// by one at most), then a binary search. The hint follows the answer.
const NTFS_EXTENT *NtfsFindExtent(NTFS_STREAM *Stream, UINT64 Vcn) {
  const NTFS_EXTENT *Extents = Stream->Extents;
  UINT32 Count = Stream->Count;
  auto Covers = [&](UINT32 Index) {
    return Index < Count && Vcn >= Extents[Index].Vcn && Vcn - Extents[Index].Vcn < Extents[Index].Clusters;
  };
  for (UINT32 Index = Stream->Hint; Index < Count && Index <= Stream->Hint + 1; Index++) {
    if (Covers(Index)) {
      Stream->Hint = Index;
      return &Extents[Index];
    }
  }
  UINT32 Low = 0;
  UINT32 High = Count;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    if (Extents[Middle].Vcn <= Vcn) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  if (Low == 0 || !Covers(Low - 1)) {
    return nullptr;
  }
  Stream->Hint = Low - 1;
  return &Extents[Low - 1];
}
