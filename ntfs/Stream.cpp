// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Streams: the one reader of everything that lies in an attribute's value,
// resident or in clusters. A non-resident stream maps a byte position to
// its VCN (position / cluster size) and the VCN to an extent of its map;
// a piece that lies in one extent is one volume read. Holes, and all bytes
// at or past the valid (initialized) size, read as zeros without touching
// the device: NTFS keeps no valid data there. Compressed data go through
// the same map a compression unit at a time (CompressedStream.cpp).

#include "BootSector.h"
#include "OnDisk.h"
#include "Ntfs.h"

namespace {

template <typename T> T Smaller(T A, T B) { return A < B ? A : B; }

EFI_STATUS OpenResident(NTFS_VOLUME *Volume, NtfsBytes Attribute, NTFS_STREAM *Stream) {
  NtfsBytes Value;
  if (EFI_ERROR(NtfsResidentValue(Attribute.Data, &Value))) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (Value.Length != 0) {
    EFI_STATUS Status = NtfsAllocate(Volume, Value.Length, reinterpret_cast<VOID **>(&Stream->Resident), FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    NtfsCopyMem(Stream->Resident, Value.Data, Value.Length);
  }
  Stream->Size = Value.Length;
  Stream->ValidSize = Value.Length;
  Stream->AllocatedSize = Value.Length;
  Stream->IsResident = 1;
  return EFI_SUCCESS;
}

// Reads a piece that lies in one allocated extent, at stream byte Offset,
// through the handle's read-ahead when ReadAhead is given (file data
// only); Reach: the bytes from the piece's start on that the extent holds
// below the valid data, within which a metadata cache miss reads a run.
EFI_STATUS ReadClusters(NTFS_VOLUME *Volume, const NTFS_STREAM *Stream, UINT64 Lcn, UINT32 InCluster, UINT32 Length,
                        UINT8 *Buffer, NTFS_READ_AHEAD *ReadAhead, UINT64 Offset, UINT64 Reach) {
  if (NtfsSectorsPerCluster(Volume) == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 PerClusterShift = NtfsClusterShift(Volume) - Volume->SectorShift;
  UINT32 SectorInCluster = InCluster >> Volume->SectorShift;
  UINT32 InSector = InCluster & ((static_cast<UINT32>(1) << Volume->SectorShift) - 1);
  // A cluster whose bytes lie past 2^64 is on no disk; multiplied out, its
  // sector number or byte address would wrap around to a real one.
  if (Lcn > (~0ull - SectorInCluster) >> PerClusterShift) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Sector = (Lcn << PerClusterShift) + SectorInCluster;
  UINT64 LastSector = (~0ull - InSector - Length) >> Volume->SectorShift;
  if (Sector > LastSector) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (ReadAhead != nullptr && Stream->Class == NTFS_CLASS_DIRECT) {
    return NtfsReadAhead(Volume, ReadAhead, Sector, InSector, Length, Offset, Reach, Buffer);
  }
  return NtfsReadVolume(Volume, Buffer, Sector, InSector, Length, Stream->Class, Reach);
}

// Decodes the runs of Attribute, the first record of Type named Name, and
// of every later one into Stream's extent map. Returns EFI_SUCCESS;
// EFI_VOLUME_CORRUPTED for records that do not continue one another, a map
// that fails its checks or a chain of records that breaks; an allocation's
// or a read's status.
EFI_STATUS OpenExtents(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes Attribute,
                       NTFS_STREAM *Stream) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  NTFS_EXTENT_BUILDER Builder;
  NtfsZeroMem(&Builder, sizeof(Builder));
  for (;;) {
    EFI_STATUS Status = NtfsAddExtents(Volume, &Builder, Attribute);
    if (EFI_ERROR(Status)) {
      NtfsDropExtents(Volume, &Builder);
      return Status;
    }
    NTFS_LOOKUP Next = NtfsNextFileAttribute(Attributes, Type, Name, &Attribute);
    if (Next.What == NtfsAbsent) {
      return NtfsFinishExtents(Volume, &Builder, FALSE, Stream);
    }
    if (Next.What != NtfsFoundIt) {
      NtfsDropExtents(Volume, &Builder);
      return NtfsRequiredStatus(Next);
    }
  }
}

}  // namespace

// Stream: a non-resident stream; Sizes: its attribute's sizes. The valid
// size never lies past the end of the data.
VOID NtfsSetStreamSizes(NTFS_STREAM *Stream, const NTFS_DATA_SIZES *Sizes) {
  Stream->AllocatedSize = Sizes->AllocatedSize;
  Stream->Size = Sizes->RealSize;
  Stream->ValidSize = Smaller(Sizes->InitializedSize, Sizes->RealSize);
}

// Attributes: the file's attributes; Type, Name: the attribute (Name
// nullptr for the unnamed one); Class: the read class of its clusters;
// Stream: receives the stream.
NTFS_LOOKUP NtfsOpenStream(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, UINT32 Class,
                           NTFS_STREAM *Stream) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  NtfsZeroMem(Stream, sizeof(*Stream));
  NtfsBytes Attribute;
  NTFS_LOOKUP Found = NtfsFindFileAttribute(Attributes, Type, Name, &Attribute);
  if (Found.What != NtfsFoundIt) {
    return Found;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  Stream->Flags = Attribute.U16(NTFS_ATTR_FLAGS);
  Stream->Class = Class;
  NTFS_DATA_SIZES Sizes;
  if (Attribute.U8(NTFS_ATTR_NON_RESIDENT) == 0) {
    Status = OpenResident(Volume, Attribute, Stream);
  } else if (EFI_ERROR(NtfsAttributeSizes(Attribute.Data, &Sizes))) {
    Status = EFI_VOLUME_CORRUPTED;
  } else {
    // The sizes and the compression are those of the first attribute
    // record (lowest VCN 0).
    NtfsSetStreamSizes(Stream, &Sizes);
    if (Type == NTFS_ATTR_DATA && (Stream->Flags & NTFS_ATTR_COMPRESSION_METHOD) != 0) {
      Status = NtfsSetCompression(Volume, Attribute, Stream);
    }
    if (!EFI_ERROR(Status)) {
      Status = OpenExtents(Attributes, Type, Name, Attribute, Stream);
    }
  }
  if (EFI_ERROR(Status)) {
    NtfsCloseStream(Volume, Stream);
    return NtfsLookupOf(Status);
  }
  Stream->Open = 1;
  return NtfsLookupResult(NtfsFoundIt);
}

// Volume: the stream's volume; Stream: an open stream; Offset, Length, Buffer:
// the range wanted and where it goes.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 *Done, NTFS_READ_AHEAD *ReadAhead) {
  UINT32 Placed = 0;
  if (Done == nullptr) {
    Done = &Placed;
  }
  *Done = 0;
  if (!Stream->Open || Offset > Stream->Size || Length > Stream->Size - Offset) {
    return EFI_END_OF_FILE;
  }
  if (Stream->IsResident) {
    if (Length != 0) {
      NtfsCopyMem(Buffer, Stream->Resident + Offset, Length);
    }
    *Done = Length;
    return EFI_SUCCESS;
  }
  // Most small Reads of a file read in turn lie in the handle's window. One
  // that reaches the end of the valid data goes the long way, which gives
  // the window back there.
  if (ReadAhead != nullptr && Offset < Stream->ValidSize && Length < Stream->ValidSize - Offset &&
      NtfsReadAheadServe(Volume, ReadAhead, Offset, Length, Buffer)) {
    *Done = Length;
    return EFI_SUCCESS;
  }
  UINT32 Valid = 0;
  if (Offset < Stream->ValidSize) {
    Valid = static_cast<UINT32>(Smaller<UINT64>(Length, Stream->ValidSize - Offset));
    // A Read as large as a window goes straight to the caller's buffer.
    NTFS_READ_AHEAD *Ahead = Length < NTFS_READ_WINDOW_BYTES ? ReadAhead : nullptr;
    EFI_STATUS Status = Stream->UnitShift != 0 ? NtfsReadUnits(Volume, Stream, Offset, Valid, Buffer, Done)
                                               : NtfsReadExtents(Volume, Stream, Offset, Valid, Buffer, Done, Ahead);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (ReadAhead != nullptr && Ahead == nullptr) {
      NtfsReadAheadPassed(ReadAhead, Offset, Valid);
    }
  }
  // Past the valid data nothing more is read: the window goes back.
  if (ReadAhead != nullptr && Offset + Length >= Stream->ValidSize) {
    NtfsReadAheadRelease(Volume, ReadAhead);
  }
  NtfsZeroMem(Buffer + Valid, Length - Valid);
  *Done = Length;
  return EFI_SUCCESS;
}

EFI_STATUS NtfsReadExtents(NTFS_VOLUME *Volume, NTFS_STREAM *Stream, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                           UINT32 *Done, NTFS_READ_AHEAD *ReadAhead) {
  const UINT32 ClusterSize = Volume->ClusterSize;
  const UINT32 ClusterShift = NtfsClusterShift(Volume);
  UINT32 Placed = 0;
  if (Done == nullptr) {
    Done = &Placed;
  }
  *Done = 0;
  while (Length > 0) {
    UINT64 Vcn = Offset >> ClusterShift;
    UINT32 InCluster = static_cast<UINT32>(Offset & (ClusterSize - 1));
    const NTFS_EXTENT *Extent = NtfsFindExtent(Stream, Vcn);
    if (Extent == nullptr) {
      return EFI_VOLUME_CORRUPTED;  // the map was checked to cover ValidSize
    }
    UINT64 ClustersLeft = Extent->Clusters - (Vcn - Extent->Vcn);
    UINT64 Piece = Length;
    if (ClustersLeft <= (Piece >> ClusterShift) + 1) {
      Piece = Smaller<UINT64>(Piece, ClustersLeft * ClusterSize - InCluster);
    }
    if (Extent->Lcn == NTFS_HOLE) {
      NtfsZeroMem(Buffer, static_cast<UINTN>(Piece));
      if (ReadAhead != nullptr) {
        NtfsReadAheadPassed(ReadAhead, Offset, Piece);
      }
    } else {
      // What the extent holds from here, counted no further than a window
      // needs (a damaged map's lengths could overflow the product).
      UINT64 Needed = (NTFS_READ_WINDOW_BYTES >> ClusterShift) + 2;
      UINT64 Reach = Smaller(ClustersLeft, Needed) * ClusterSize - InCluster;
      Reach = Offset < Stream->ValidSize ? Smaller(Reach, Stream->ValidSize - Offset) : Piece;
      EFI_STATUS Status = ReadClusters(Volume, Stream, Extent->Lcn + (Vcn - Extent->Vcn), InCluster,
                                       static_cast<UINT32>(Piece), Buffer, ReadAhead, Offset,
                                       Reach < Piece ? Piece : Reach);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Buffer += Piece;
    Offset += Piece;
    Length -= static_cast<UINT32>(Piece);
    *Done += static_cast<UINT32>(Piece);
  }
  return EFI_SUCCESS;
}

VOID NtfsCloseStream(NTFS_VOLUME *Volume, NTFS_STREAM *Stream) {
  if (Stream->Unit != nullptr) {
    NtfsFree(Volume, Stream->Unit);
  }
  if (Stream->Resident != nullptr) {
    NtfsFree(Volume, Stream->Resident);
  }
  if (Stream->Extents != nullptr) {
    NtfsFree(Volume, Stream->Extents);
  }
  NtfsZeroMem(Stream, sizeof(*Stream));
}

// Stream: an open stream. TRUE for a non-resident stream with data whose
// extents below ValidSize are all holes (or that has no valid data at all).
BOOLEAN NtfsStreamIsAllHole(const NTFS_STREAM *Stream) {
  if (!Stream->Open || Stream->IsResident || Stream->Size == 0) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Stream->Count; I++) {
    const NTFS_EXTENT &Extent = Stream->Extents[I];
    if (Extent.Lcn != NTFS_HOLE) {
      return FALSE;
    }
  }
  return TRUE;
}
