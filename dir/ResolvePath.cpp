// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Path resolution: a path is walked component by component from the node of
// the handle Open was called on (or from the root after a leading
// backslash), through the known child nodes first and a descent of the
// directory's index second, making child nodes as it goes. Names are
// matched with the volume's own case folding. What a listing shows opens
// that very entry: a component is looked up as it is first, and only when
// no entry holds it, with its leading spaces and trailing spaces and full
// stops trimmed (as Windows and the FAT driver take "name." for "name").

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

constexpr CHAR16 NTFS_BACKSLASH = u'\\';
constexpr CHAR16 NTFS_SPACE = u' ';
constexpr CHAR16 NTFS_FULL_STOP = u'.';
constexpr CHAR16 NTFS_FIRST_PRINTABLE = u' ';
// Units no component may hold, besides the control units below a space.
constexpr CHAR16 NTFS_REFUSED_UNITS[] = u"\"*/:<>?\\|";
// A trailing backslash after a name goes, whatever the name's length:
// "d\" opens d as "docs\" opens docs.
constexpr UINT32 NTFS_SHORTEST_TRIMMED_PATH = 2;

UINT32 UnitCount(const CHAR16 *Text) {
  UINT32 Units = 0;
  while (Text[Units] != 0) {
    Units++;
  }
  return Units;
}

BOOLEAN IsRefusedUnit(CHAR16 Unit) {
  if (Unit < NTFS_FIRST_PRINTABLE) {
    return TRUE;
  }
  for (const CHAR16 *Refused = NTFS_REFUSED_UNITS; *Refused != 0; Refused++) {
    if (Unit == *Refused) {
      return TRUE;
    }
  }
  return FALSE;
}

// Whether two null-terminated strings hold the same units.
BOOLEAN SameUnits(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *A == *B; A++, B++) {
  }
  return *A == *B;
}

// Component: a non-empty, null-terminated component that no entry holds as
// it is, trimmed in place. Leading spaces and trailing spaces and full stops
// carry no meaning, except in a component of full stops only ("..." is
// looked up as it is). Returns TRUE when the trimmed name is worth a second
// lookup, FALSE when trimming changed nothing, nothing is left or a unit no
// name a client could mean holds is there.
BOOLEAN TrimComponent(CHAR16 *Component) {
  UINT32 Length = UnitCount(Component);
  UINT32 Given = Length;
  UINT32 Dots = 0;
  while (Dots < Length && Component[Dots] == NTFS_FULL_STOP) {
    Dots++;
  }
  if (Dots < Length) {
    UINT32 Start = 0;
    while (Start < Length && Component[Start] == NTFS_SPACE) {
      Start++;
    }
    while (Length > Start && (Component[Length - 1] == NTFS_SPACE || Component[Length - 1] == NTFS_FULL_STOP)) {
      Length--;
    }
    Length -= Start;
    for (UINT32 I = 0; I < Length; I++) {
      Component[I] = Component[Start + I];
    }
    Component[Length] = 0;
  }
  if (Length == 0 || Length == Given) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Length; I++) {
    if (IsRefusedUnit(Component[I])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Current: the directory the walk stands in, moved to the named child;
// Name: a component. Known children are searched before the
// directory's index, by a descent of its B+ tree. No entry that leads back
// up the walk's chain is taken, so Open never reaches a node twice on one
// chain: the descent judges the entry it finds by the same rules as a
// listing, and an entry with the name that leads back is never opened.
// Returns found, absent, or the status of a failed read or of a failed
// allocation for the child node.
NTFS_LOOKUP StepToChild(NTFS_NODE **Current, const CHAR16 *Name) {
  NTFS_NODE *Directory = *Current;
  NTFS_VOLUME *Volume = Directory->Volume;
  if (!NtfsNodeIsDirectory(Directory)) {
    return NtfsLookupResult(NtfsAbsent);
  }
  EFI_STATUS Status = NtfsLoadUpCase(Volume);
  if (EFI_ERROR(Status)) {
    return NtfsDeviceResult(Status);
  }
  NTFS_NODE *Known = NtfsKnownChild(Directory, Name);
  if (Known != nullptr) {
    *Current = Known;
    return NtfsLookupResult(NtfsFoundIt);
  }
  CHAR16 FoundName[NTFS_MAX_NAME_LENGTH + 1];
  NTFS_DIR_ENTRY Found;
  Found.Name = FoundName;
  NTFS_LOOKUP Result = NtfsSearchIndex(Directory, Name, &Found);
  BOOLEAN ByAlias = Result.What == NtfsFoundIt && Found.Head.Namespace == NTFS_NAMESPACE_DOS;
  if (ByAlias) {
    Result = NtfsLongNameEntry(Directory, &Found);
  }
  // A directory passed through on a path walk keeps its decoded streams
  // while its node lives, so the next walk through it decodes nothing; the
  // idle-node sweep bounds what they hold.
  if (Result.What != NtfsFoundIt) {
    return Result;
  }
  // An 8.3 alias leads to the node of the file's long name when it exists.
  Known = ByAlias ? NtfsKnownChild(Directory, Found.Name) : nullptr;
  if (Known != nullptr) {
    *Current = Known;
    return NtfsLookupResult(NtfsFoundIt);
  }
  Status = NtfsCreateChildNode(&Found, Directory, Current);
  return EFI_ERROR(Status) ? NtfsDeviceResult(Status) : NtfsLookupResult(NtfsFoundIt);
}

// Current: the node the walk stands on, moved by one component (trimmed in
// place when it is looked up a second time). "." and ".." are path syntax,
// compared unit for unit and never through the volume's table. Returns
// EFI_SUCCESS, EFI_NOT_FOUND, or the status of a failed load.
EFI_STATUS Step(NTFS_NODE **Current, CHAR16 *Component) {
  static constexpr CHAR16 Here[] = u".";
  static constexpr CHAR16 Up[] = u"..";
  NTFS_NODE *Node = *Current;
  if (SameUnits(Component, Here)) {
    return EFI_SUCCESS;
  }
  if (SameUnits(Component, Up)) {
    if (Node == Node->Volume->Root || Node->IsRoot || Node->Parent == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Current = Node->Parent;
    return EFI_SUCCESS;
  }
  NTFS_LOOKUP Found = StepToChild(Current, Component);
  if (Found.What == NtfsAbsent && TrimComponent(Component)) {
    Found = StepToChild(Current, Component);
  }
  return NtfsLookupStatus(Found);
}

}  // namespace

EFI_STATUS NtfsWalkPath(NTFS_NODE **Node, CHAR16 *Cursor, NtfsLinkWalk *Walk) {
  NTFS_NODE *Current = *Node;
  CHAR16 Component[NTFS_MAX_COMPONENT + 1];
  for (;;) {
    UINT32 Length = 0;
    while (Cursor[Length] != 0 && Cursor[Length] != NTFS_BACKSLASH) {
      if (Length == NTFS_MAX_COMPONENT) {
        return EFI_NOT_FOUND;
      }
      Component[Length] = Cursor[Length];
      Length++;
    }
    Component[Length] = 0;
    if (Cursor[Length] == NTFS_BACKSLASH) {
      if (Cursor[Length + 1] == 0) {
        return EFI_NOT_FOUND;
      }
      Length++;
    }
    Cursor += Length;
    // An empty component ends the walk: the end of the path (separators
    // come single).
    if (Component[0] == 0) {
      break;
    }
    EFI_STATUS Status = Step(&Current, Component);
    if (!EFI_ERROR(Status)) {
      Status = NtfsFollowLink(&Current, &Cursor, Walk);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  *Node = Current;
  return EFI_SUCCESS;
}

namespace {

// Path: a writable, null-terminated path. A run of backslashes counts as
// one, as the Shell, Windows and POSIX resolve them: a client that joins a
// directory ending in a backslash and a name starting with one still opens
// the name. The run is closed up in place.
VOID CollapseSeparators(CHAR16 *Path) {
  UINT32 To = 0;
  for (UINT32 From = 0; Path[From] != 0; From++) {
    if (Path[From] != NTFS_BACKSLASH || To == 0 || Path[To - 1] != NTFS_BACKSLASH) {
      Path[To++] = Path[From];
    }
  }
  Path[To] = 0;
}

}  // namespace

EFI_STATUS NtfsResolvePath(NTFS_NODE *Start, CHAR16 **Path, NtfsLinkWalk *Walk, NTFS_NODE **Target) {
  NTFS_NODE *Current = Start;
  CHAR16 *Cursor = *Path;
  CollapseSeparators(Cursor);
  if (*Cursor == NTFS_BACKSLASH) {
    Cursor++;
    Current = Current->Volume->Root;
  }
  UINT32 Rest = UnitCount(Cursor);
  if (Rest >= NTFS_SHORTEST_TRIMMED_PATH && Cursor[Rest - 1] == NTFS_BACKSLASH) {
    Cursor[Rest - 1] = 0;
  }
  EFI_STATUS Status = NtfsWalkPath(&Current, Cursor, Walk);
  if (!EFI_ERROR(Status)) {
    Status = NtfsClassifyTarget(Current);
  }
  if (!EFI_ERROR(Status)) {
    *Target = Current;
  }
  return Status;
}
