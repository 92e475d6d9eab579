// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Compressed $DATA: the data fall in compression units of 16 clusters, each
// read through the stream's extent map and told apart by its clusters. A
// unit none of whose clusters is allocated is a hole and reads as zeros; a
// unit all of whose clusters are allocated is stored as it is (its data did
// not shrink); any other unit holds its data LZNT1-compressed in its leading
// clusters, the rest of the unit a hole. The unit read last stays
// decompressed in the stream's own buffer, so the small sequential reads of
// firmware clients read and decompress each unit once.

#include "OnDisk.h"
#include "Lznt1.h"
#include "Ntfs.h"

namespace {

// How a unit's clusters are allocated: in all, and before the first hole.
struct UNIT_LAYOUT {
  UINT64 Allocated;
  UINT64 Leading;
};

UINT32 UnitClusters(const NTFS_STREAM *Stream) { return static_cast<UINT32>(1) << Stream->UnitShift; }

// Clusters of the unit that the map does not reach count as holes.
UNIT_LAYOUT LayoutOf(NTFS_STREAM *Stream, UINT64 Unit) {
  UNIT_LAYOUT Layout = {0, 0};
  const UINT64 First = Unit << Stream->UnitShift;
  const UINT64 End = First + UnitClusters(Stream);
  bool HoleSeen = false;
  for (UINT64 Vcn = First; Vcn < End;) {
    const NTFS_EXTENT *Extent = NtfsFindExtent(Stream, Vcn);
    if (Extent == nullptr) {
      break;
    }
    UINT64 ExtentEnd = Extent->Vcn + Extent->Clusters;
    UINT64 Covered = (ExtentEnd < End ? ExtentEnd : End) - Vcn;
    if (Extent->Lcn == NTFS_HOLE) {
      HoleSeen = true;
    } else {
      Layout.Allocated += Covered;
      if (!HoleSeen) {
        Layout.Leading += Covered;
      }
    }
    Vcn += Covered;
  }
  return Layout;
}

// Reads the Clusters leading clusters of Unit and decompresses them into
// the stream's unit buffer, which is marked filled only once that worked.
EFI_STATUS FillUnit(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Unit, UINT32 Clusters) {
  if (Stream->UnitFilled && Stream->UnitIndex == Unit) {
    return EFI_SUCCESS;
  }
  const UINT32 ClusterSize = Volume->ClusterSize;
  const UINT32 UnitBytes = ClusterSize << Stream->UnitShift;
  if (Stream->Unit == nullptr) {
    // The unit's bytes, then its compressed clusters: one cluster fewer than the unit.
    EFI_STATUS Status =
        NtfsAllocate(Volume, 2 * UnitBytes - ClusterSize, reinterpret_cast<VOID **>(&Stream->Unit), FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Stream->UnitFilled = 0;
  UINT8 *Stored = Stream->Unit + UnitBytes;
  const UINT32 StoredBytes = Clusters * ClusterSize;
  EFI_STATUS Status = NtfsReadExtents(Volume, Stream, Unit * UnitBytes, StoredBytes, Stored, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Produced = 0;
  Status = NtfsLznt1DecompressUnit(Stored, StoredBytes, Stream->Unit, UnitBytes, &Produced);
  if (EFI_ERROR(Status)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Stream->UnitIndex = Unit;
  Stream->UnitFilled = 1;
  return EFI_SUCCESS;
}

}  // namespace

// Volume: the stream's volume; Attribute: the first record of a
// non-resident $DATA attribute whose flags name a compression method;
// Stream: takes the unit size.
EFI_STATUS NtfsSetCompression(NTFS_VOLUME *Volume, NtfsBytes Attribute, NTFS_STREAM *Stream) {
  if ((Stream->Flags & NTFS_ATTR_COMPRESSION_METHOD) != NTFS_ATTR_FLAG_COMPRESSED ||
      Volume->ClusterSize > NTFS_MAX_COMPRESSED_CLUSTER ||
      Attribute.U8(NTFS_ATTR_COMPRESSION_UNIT) != NTFS_COMPRESSION_UNIT_SHIFT) {
    return EFI_VOLUME_CORRUPTED;
  }
  Stream->UnitShift = NTFS_COMPRESSION_UNIT_SHIFT;
  return EFI_SUCCESS;
}

EFI_STATUS NtfsReadUnits(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                         UINT32 *Done) {
  const UINT32 UnitBytes = Volume->ClusterSize << Stream->UnitShift;
  *Done = 0;
  while (Length > 0) {
    const UINT64 Unit = Offset / UnitBytes;
    const UINT32 InUnit = static_cast<UINT32>(Offset % UnitBytes);
    const UINT32 Piece = Length < UnitBytes - InUnit ? Length : UnitBytes - InUnit;
    const UNIT_LAYOUT Layout = LayoutOf(Stream, Unit);
    EFI_STATUS Status = EFI_SUCCESS;
    UINT32 Placed = Piece;
    if (Layout.Allocated == 0) {
      NtfsZeroMem(Buffer, Piece);
    } else if (Layout.Allocated == UnitClusters(Stream)) {
      Status = NtfsReadExtents(Volume, Stream, Offset, Piece, Buffer, &Placed);
    } else if (Layout.Leading != Layout.Allocated) {
      // Compressed data fill the unit's first clusters; clusters after a hole belong to no format.
      Status = EFI_VOLUME_CORRUPTED;
      Placed = 0;
    } else {
      Status = FillUnit(Volume, Stream, Unit, static_cast<UINT32>(Layout.Leading));
      if (EFI_ERROR(Status)) {
        Placed = 0;
      } else {
        NtfsCopyMem(Buffer, Stream->Unit + InUnit, Piece);
      }
    }
    *Done += Placed;
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Buffer += Piece;
    Offset += Piece;
    Length -= Piece;
  }
  return EFI_SUCCESS;
}
