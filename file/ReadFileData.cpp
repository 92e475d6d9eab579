// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// File data, from the handle's position. Resident data are copied out of the
// $DATA value in the file's MFT record. Non-resident data are mapped through
// the node's run list, byte position to virtual cluster (VCN) to volume
// cluster (LCN), and read straight from the device into the caller's buffer
// one run piece at a time.
//
// Two parts of a non-resident file hold no clusters and read as zeros
// without touching the device: runs whose element has no offset field
// (sparse runs), and everything at or past the initialized size, below which
// NTFS keeps the valid data (what lies beyond it on disk is stale). Bytes
// that should be in clusters but that the runs do not cover are never taken
// from anywhere: the read stops there.

#include "FileHandle.h"

namespace {

template <typename T> T NtfsMin(T A, T B) { return A < B ? A : B; }

constexpr UINT64 UINT64_LIMIT = ~static_cast<UINT64>(0);

// The high nibble of a run element's header is the size of its offset field.
constexpr UINT8 RUN_OFFSET_SIZE_SHIFT = 4;

// A walk over a node's run list that knows where each run starts in the
// file, so positions are mapped by VCN: a sparse run shares the previous
// run's LCN and could not be told apart by cluster number.
struct RunWalk {
  const UINT8 *Cursor;
  const UINT8 *End;
  UINT64 Lcn = 0;       // first cluster of the current run (wrapping, as decoded)
  UINT64 StartVcn = 0;  // the current run's first VCN
  UINT64 Length = 0;    // clusters in the current run; 0 before the first
  bool Sparse = false;

  RunWalk(const UINT8 *Runs, const UINT8 *RunsEnd) : Cursor(Runs), End(RunsEnd) {}

  bool Covers(UINT64 Vcn) const { return Vcn >= StartVcn && Vcn - StartVcn < Length; }

  // Moves to the next run. Returns EFI_SUCCESS, or EFI_END_OF_FILE when the
  // list ends (a zero header, or an element cut at the end of the buffer).
  EFI_STATUS Next() {
    bool NextSparse = Cursor < End && (*Cursor >> RUN_OFFSET_SIZE_SHIFT) == 0;
    UINT64 NextLength = 0;
    EFI_STATUS Status = NtfsDecodeRun(&Cursor, End, &NextLength, &Lcn, TRUE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 NextStart = StartVcn + Length;
    if (NextStart < StartVcn) {
      return EFI_END_OF_FILE;  // run lengths beyond the 64-bit VCN range
    }
    StartVcn = NextStart;
    Length = NextLength;
    Sparse = NextSparse;
    return EFI_SUCCESS;
  }
};

// Bytes from Position to the end of the run that holds it, saturated.
UINT64 BytesLeftInRun(const RunWalk &Walk, UINT64 Position, UINT32 ClusterSize) {
  UINT64 ClustersLeft = Walk.Length - (Position / ClusterSize - Walk.StartVcn);
  if (ClustersLeft > UINT64_LIMIT / ClusterSize) {
    return UINT64_LIMIT;
  }
  return ClustersLeft * ClusterSize - Position % ClusterSize;
}

// Reads Length bytes at Position, which lies in the walk's current
// (non-sparse) run, straight from the device into Buffer.
EFI_STATUS ReadPiece(NTFS_VOLUME *Volume, const RunWalk &Walk, UINT64 Position, UINT32 Length, UINT8 *Buffer) {
  UINT32 ClusterSize = Volume->ClusterSize;
  UINT64 Lcn = Walk.Lcn + (Position / ClusterSize - Walk.StartVcn);
  UINT32 ClusterOffset = static_cast<UINT32>(Position % ClusterSize);
  UINT32 SectorsPerCluster = NtfsSectorsPerCluster(Volume);
  UINT32 BytesPerSector = NtfsBytesPerSector(Volume);
  if (Lcn > (UINT64_LIMIT - ClusterOffset / BytesPerSector) / SectorsPerCluster) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Sector = Lcn * SectorsPerCluster + ClusterOffset / BytesPerSector;
  return NtfsReadVolume(Volume, Buffer, Sector, ClusterOffset % BytesPerSector, Length, NTFS_CLASS_DIRECT);
}

// Handle: a file handle whose data lie in runs. Reads *BufferSize bytes
// (below the file size) at the position. Returns EFI_SUCCESS;
// EFI_VOLUME_CORRUPTED when the runs do not cover the first byte wanted;
// EFI_END_OF_FILE when they end while bytes are still wanted; or the device
// read's status. *BufferSize and Position count the bytes placed in Buffer
// in every case.
EFI_STATUS ReadClusters(NTFS_FILE_HANDLE *Handle, UINT8 *Buffer, UINTN *BufferSize) {
  NTFS_NODE *Node = Handle->Node;
  NTFS_VOLUME *Volume = Node->Volume;
  UINT32 ClusterSize = Volume->ClusterSize;
  UINT64 ValidEnd = Node->InitializedSize;
  if (ClusterSize == 0 || NtfsSectorsPerCluster(Volume) == 0 || NtfsBytesPerSector(Volume) == 0) {
    *BufferSize = 0;
    return EFI_VOLUME_CORRUPTED;  // no geometry to map positions with
  }
  UINT64 Wanted = *BufferSize;
  UINT64 Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  RunWalk Walk(Handle->RunCursor, NtfsNodeRunsEnd(Node));
  while (Done < Wanted) {
    UINT64 Position = Handle->Position;
    UINT64 Piece = Wanted - Done;
    bool Zeros = Position >= ValidEnd;
    if (!Zeros) {
      // Positions only grow, so the walk goes on from the run it is in.
      while (!Walk.Covers(Position / ClusterSize)) {
        if (EFI_ERROR(Walk.Next())) {
          Status = Done == 0 ? EFI_VOLUME_CORRUPTED : EFI_END_OF_FILE;
          break;
        }
      }
      if (EFI_ERROR(Status)) {
        break;
      }
      Piece = NtfsMin(NtfsMin(Piece, ValidEnd - Position), BytesLeftInRun(Walk, Position, ClusterSize));
      Zeros = Walk.Sparse;
    }

    if (Zeros) {
      NtfsZeroMem(Buffer + Done, static_cast<UINTN>(Piece));
    } else {
      Status = ReadPiece(Volume, Walk, Position, static_cast<UINT32>(Piece), Buffer + Done);
      if (EFI_ERROR(Status)) {
        break;  // the volume may have been invalidated: touch no node now
      }
    }
    Done += Piece;
    Handle->Position += Piece;
  }

  *BufferSize = static_cast<UINTN>(Done);
  if (Handle->Status == EFI_SUCCESS && Handle->Position != 0) {
    // Keep the cluster cursor naming the cluster of the next byte. Reads map
    // by position; the cursor is what a seek to here would have set.
    NtfsSeek(Handle, Handle->Position);
  }
  return Status;
}

// Handle: a file handle with resident data. Copies the $DATA value from the
// position on, at most *BufferSize bytes. Returns EFI_SUCCESS, or
// EFI_NOT_FOUND when the record cannot be read or holds no resident $DATA.
EFI_STATUS ReadResident(NTFS_FILE_HANDLE *Handle, UINT8 *Buffer, UINTN *BufferSize) {
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  EFI_STATUS Status = NtfsReadMftRecord(Volume, Handle->Node->Entry.FileReference, Volume->RecordBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *Attribute = nullptr;
  Status = NtfsFindAttribute(Volume->RecordBuffer, Volume->RecordSize, NTFS_ATTR_DATA, &Attribute);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsBytes Value;
  Status = NtfsResidentValue(Attribute, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT64 Position = Handle->Position;
  UINT64 Count = Position < Value.Length ? NtfsMin<UINT64>(*BufferSize, Value.Length - Position) : 0;
  if (Count != 0) {
    NtfsCopyMem(Buffer, Value.Data + Position, static_cast<UINTN>(Count));
  }
  *BufferSize = static_cast<UINTN>(Count);
  Handle->Position += Count;
  return EFI_SUCCESS;
}

}  // namespace

// Handle: a checked file handle, under the lock, whose position lies below
// the file size with the request cut to end there. Buffer/BufferSize: the
// caller's buffer; BufferSize is set to the bytes read. Returns EFI_SUCCESS
// or the status of the resident or cluster read.
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize) {
  if (*BufferSize == 0) {
    return EFI_SUCCESS;
  }
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  if (Handle->Node->IndexState == NTFS_INDEX_RESIDENT) {
    return ReadResident(Handle, Out, BufferSize);
  }
  return ReadClusters(Handle, Out, BufferSize);
}
