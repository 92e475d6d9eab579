// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Symbolic links met on a path walk. Two kinds are followed: an Interix
// link (a system file whose data are "IntxLNK\1" and the target in UTF-16,
// as POSIX tools write links on NTFS) and a symbolic-link reparse point
// marked relative. The target is taken as a path from the link's own
// directory and spliced in front of what is left of the path, so the walk
// goes on as one loop; ".." above the root does not resolve, so no target
// leaves the volume. Absolute targets (a leading separator, a drive or a
// device name) and junctions are not followed: such links resolve to
// nothing. At most NTFS_MAX_LINKS links are followed in one walk, which
// ends every loop.

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

constexpr UINT32 NTFS_MAX_LINKS = 40;
// The longest target taken: a POSIX path of 4096 bytes.
constexpr UINT32 NTFS_MAX_LINK_UNITS = 4096;
constexpr UINT64 NTFS_MAX_INTERIX_LINK = NTFS_INTERIX_LINK_TARGET + NTFS_MAX_LINK_UNITS * sizeof(CHAR16);
constexpr CHAR16 NTFS_SLASH = u'/';
constexpr CHAR16 NTFS_BACKSLASH = u'\\';
constexpr CHAR16 NTFS_COLON = u':';

bool IsSeparator(CHAR16 Unit) { return Unit == NTFS_SLASH || Unit == NTFS_BACKSLASH; }

UINT32 Units(const CHAR16 *Text) {
  UINT32 Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// Target (Count units, at any alignment) checked and copied into Out as a
// walkable path: '\' separators, none doubled, leading or trailing.
// Found, not followed (an absolute or malformed target), or the pool's status.
NTFS_LOOKUP TakeTarget(NTFS_VOLUME *Volume, const UINT8 *Target, UINT32 Count, CHAR16 **Out) {
  NtfsBytes Bytes(Target, Count * sizeof(CHAR16));
  while (Count > 0 && Bytes.U16((Count - 1) * sizeof(CHAR16)) == 0) {
    Count--;
  }
  if (Count == 0 || Count > NTFS_MAX_LINK_UNITS || IsSeparator(Bytes.U16(0))) {
    return NtfsLookupResult(NtfsNotFollowed);
  }
  CHAR16 *Path = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, (Count + 1) * sizeof(CHAR16), reinterpret_cast<VOID **>(&Path), FALSE))) {
    return NTFS_LOOKUP{NtfsDeviceStatus, EFI_OUT_OF_RESOURCES};
  }
  UINT32 Length = 0;
  for (UINT32 I = 0; I < Count; I++) {
    CHAR16 Unit = Bytes.U16(I * sizeof(CHAR16));
    if (Unit == NTFS_COLON || Unit == 0) {
      NtfsFree(Volume, Path);
      return NtfsLookupResult(NtfsNotFollowed);
    }
    if (IsSeparator(Unit)) {
      if (Length == 0 || Path[Length - 1] == NTFS_BACKSLASH) {
        continue;
      }
      Unit = NTFS_BACKSLASH;
    }
    Path[Length++] = Unit;
  }
  while (Length > 0 && Path[Length - 1] == NTFS_BACKSLASH) {
    Length--;
  }
  Path[Length] = 0;
  *Out = Path;
  return NtfsLookupResult(NtfsFoundIt);
}

// The target of an Interix link. Absent when the file is not one (its data
// unreadable, of another size or without the link's magic).
NTFS_LOOKUP InterixTarget(NTFS_ATTRIBUTES *Attributes, CHAR16 **Target) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  NTFS_STREAM Data;
  NTFS_LOOKUP Opened = NtfsOpenStream(Attributes, NTFS_ATTR_DATA, nullptr, NTFS_CLASS_DIRECT, &Data);
  if (Opened.What != NtfsFoundIt) {
    return Opened.What == NtfsDeviceStatus ? Opened : NtfsLookupResult(NtfsAbsent);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 *Bytes = nullptr;
  UINT32 Size = static_cast<UINT32>(Data.Size);
  NTFS_LOOKUP Result = NtfsLookupResult(NtfsAbsent);
  if (Data.Size > NTFS_INTERIX_LINK_TARGET && Data.Size <= NTFS_MAX_INTERIX_LINK && Size % sizeof(CHAR16) == 0 &&
      (Data.Flags & (NTFS_ATTR_FLAG_COMPRESSED | NTFS_ATTR_FLAG_ENCRYPTED)) == 0) {
    Status = NtfsAllocate(Volume, Size, reinterpret_cast<VOID **>(&Bytes), FALSE);
    if (EFI_ERROR(Status)) {
      Result = NTFS_LOOKUP{NtfsDeviceStatus, Status};
    } else {
      Status = NtfsReadStream(Volume, &Data, 0, Size, Bytes);
      if (EFI_ERROR(Status)) {
        Result = NTFS_LOOKUP{NtfsDeviceStatus, Status};
      } else if (NtfsBytes(Bytes, Size).U64(0) == NTFS_INTERIX_LINK_MAGIC) {
        Result = TakeTarget(Volume, Bytes + NTFS_INTERIX_LINK_TARGET,
                            (Size - NTFS_INTERIX_LINK_TARGET) / sizeof(CHAR16), Target);
      }
      NtfsFree(Volume, Bytes);
    }
  }
  NtfsCloseStream(Volume, &Data);
  return Result;
}

// The target of a symbolic-link reparse point: its substitute name, when
// the link is relative. Not followed for any other reparse point or a
// damaged one.
NTFS_LOOKUP ReparseTarget(NTFS_ATTRIBUTES *Attributes, CHAR16 **Target) {
  UINT32 Tag = 0;
  NtfsBytes Data;
  NTFS_LOOKUP Read = NtfsReadReparsePoint(Attributes, &Tag, &Data);
  if (Read.What != NtfsFoundIt) {
    return Read.What == NtfsDeviceStatus ? Read : NtfsLookupResult(NtfsNotFollowed);
  }
  if (Tag != NTFS_REPARSE_TAG_SYMLINK || (Data.U32(NTFS_SYMLINK_FLAGS) & NTFS_SYMLINK_RELATIVE) == 0) {
    return NtfsLookupResult(NtfsNotFollowed);
  }
  NtfsBytes Paths = Data.From(NTFS_SYMLINK_PATH);
  UINT16 Offset = Data.U16(NTFS_SYMLINK_SUBSTITUTE_OFFSET);
  UINT16 Length = Data.U16(NTFS_SYMLINK_SUBSTITUTE_LENGTH);
  if (!Paths.Has(Offset, Length) || Length % sizeof(CHAR16) != 0) {
    return NtfsLookupResult(NtfsNotFollowed);
  }
  return TakeTarget(Attributes->Volume, Paths.Data + Offset, Length / sizeof(CHAR16), Target);
}

// Whether Directory is Node or lies below it.
bool ContainsDirectory(const NTFS_NODE *Node, const NTFS_NODE *Directory) {
  for (const NTFS_NODE *Up = Directory; Up != nullptr; Up = Up->Parent) {
    if (Up == Node) {
      return true;
    }
  }
  return false;
}

}  // namespace

BOOLEAN NtfsMayBeLink(const NTFS_ENTRY_HEAD *Head) {
  if ((Head->FileReference & NTFS_RECORD_NUMBER_MASK) < NTFS_FIRST_USER_RECORD) {
    return FALSE;
  }
  if ((Head->FileAttributes & NTFS_FILE_ATTR_REPARSE) != 0) {
    return Head->ReparseTag == NTFS_REPARSE_TAG_SYMLINK || Head->ReparseTag == NTFS_REPARSE_TAG_MOUNT_POINT;
  }
  return (Head->FileAttributes & NTFS_FILE_ATTR_SYSTEM) != 0 && (Head->FileAttributes & EFI_FILE_DIRECTORY) == 0 &&
         Head->RealSize > NTFS_INTERIX_LINK_TARGET && Head->RealSize <= NTFS_MAX_INTERIX_LINK;
}

NTFS_LOOKUP NtfsReadLinkTarget(NTFS_NODE *Node, CHAR16 **Target) {
  *Target = nullptr;
  if (!NtfsMayBeLink(&Node->Entry)) {
    return NtfsLookupResult(NtfsAbsent);
  }
  if ((Node->Entry.FileAttributes & NTFS_FILE_ATTR_REPARSE) != 0 &&
      Node->Entry.ReparseTag == NTFS_REPARSE_TAG_MOUNT_POINT) {
    return NtfsLookupResult(NtfsNotFollowed);
  }
  NTFS_ATTRIBUTES Attributes;
  NTFS_LOOKUP Result = NtfsLookupOf(NtfsOpenAttributes(Node->Volume, Node->Entry.FileReference, &Attributes));
  if (Result.What == NtfsFoundIt) {
    Result = (Node->Entry.FileAttributes & NTFS_FILE_ATTR_REPARSE) != 0 ? ReparseTarget(&Attributes, Target)
                                                                        : InterixTarget(&Attributes, Target);
  } else if (Result.What == NtfsDamaged) {
    Result = NtfsLookupResult(NtfsNotFollowed);
  }
  NtfsCloseAttributes(&Attributes);
  return Result;
}

NtfsLinkWalk::~NtfsLinkWalk() {
  if (Owned != nullptr) {
    NtfsFree(Volume, Owned);
  }
}

EFI_STATUS NtfsFollowLink(NTFS_NODE **Current, CHAR16 **Rest, NtfsLinkWalk *Walk) {
  NTFS_NODE *Link = *Current;
  CHAR16 *Target = nullptr;
  NTFS_LOOKUP Read = NtfsReadLinkTarget(Link, &Target);
  if (Read.What == NtfsAbsent) {
    return EFI_SUCCESS;
  }
  if (Read.What != NtfsFoundIt) {
    return NtfsLookupStatus(Read);
  }
  NTFS_VOLUME *Volume = Link->Volume;
  if (++Walk->Links > NTFS_MAX_LINKS || Link->Parent == nullptr) {
    NtfsFree(Volume, Target);
    return EFI_NOT_FOUND;
  }
  // The target, then a separator and the rest of the path, if any.
  UINT32 TargetUnits = Units(Target);
  UINT32 RestUnits = Units(*Rest);
  if (RestUnits == 0 && Walk->Owned == nullptr) {
    Walk->LastLinkName = Link->Name;
  }
  UINT32 Total = TargetUnits + (RestUnits != 0 ? 1 + RestUnits : 0);
  CHAR16 *Path = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, (Total + 1) * sizeof(CHAR16), reinterpret_cast<VOID **>(&Path), FALSE))) {
    NtfsFree(Volume, Target);
    return EFI_OUT_OF_RESOURCES;
  }
  NtfsCopyMem(Path, Target, TargetUnits * sizeof(CHAR16));
  if (RestUnits != 0) {
    Path[TargetUnits] = NTFS_BACKSLASH;
    NtfsCopyMem(Path + TargetUnits + 1, *Rest, RestUnits * sizeof(CHAR16));
  }
  Path[Total] = 0;
  NtfsFree(Volume, Target);
  if (Walk->Owned != nullptr) {
    NtfsFree(Volume, Walk->Owned);
  }
  Walk->Owned = Path;
  Walk->Volume = Volume;
  *Rest = Path;
  *Current = Link->Parent;
  return EFI_SUCCESS;
}

NTFS_LOOKUP NtfsListedLinkHead(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_ENTRY_HEAD *Head) {
  UINT32 Bytes = (Units(Name) + 1) * sizeof(CHAR16);
  CHAR16 *Path = nullptr;
  if (EFI_ERROR(NtfsAllocate(Directory->Volume, Bytes, reinterpret_cast<VOID **>(&Path), FALSE))) {
    return NTFS_LOOKUP{NtfsDeviceStatus, EFI_OUT_OF_RESOURCES};
  }
  NtfsCopyMem(Path, Name, Bytes);
  NTFS_NODE *Target = Directory;
  NtfsLinkWalk Walk;
  EFI_STATUS Status = NtfsWalkPath(&Target, Path, &Walk);
  NtfsFree(Directory->Volume, Path);
  if (!EFI_ERROR(Status) && Walk.Links == 0) {
    return NtfsLookupResult(NtfsAbsent);
  }
  if (!EFI_ERROR(Status) && ContainsDirectory(Target, Directory)) {
    // A tree copied through the listing would hold itself without end.
    return NtfsLookupResult(NtfsNotFollowed);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsClassifyTarget(Target);
    if (!EFI_ERROR(Status)) {
      NtfsCopyMem(Head, &Target->Entry, sizeof(*Head));
    }
    if (Target->OpenCount == 0) {
      NtfsDropNodeStreams(Target);
    }
  }
  // A target that cannot be reached or read is left out like a link that is
  // not followed.
  NTFS_LOOKUP Result = NtfsLookupOf(Status);
  return Result.What == NtfsDamaged || Status == EFI_ACCESS_DENIED ? NtfsLookupResult(NtfsNotFollowed) : Result;
}
