// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// NTFS_LIST: a counted doubly linked list whose members embed a link.
// Links point at neighbouring links, not at the records; a record is found
// from its link by subtracting the link's offset in the record. Unlinking
// leaves the link's own Next and Prev intact, so a walk may still take the
// successor of a link it has just unlinked.

#pragma once

#include "Uefi.h"

struct NTFS_LIST_LINK {
  NTFS_LIST_LINK *Next;
  NTFS_LIST_LINK *Prev;
};

struct NTFS_LIST {
  UINT64 Count;
  NTFS_LIST_LINK *First;
  NTFS_LIST_LINK *Last;
};

static_assert(sizeof(NTFS_LIST_LINK) == 2 * sizeof(VOID *), "NTFS_LIST_LINK");
static_assert(sizeof(NTFS_LIST) == 8 + 2 * sizeof(VOID *), "NTFS_LIST");

inline void NtfsListAppend(NTFS_LIST *List, NTFS_LIST_LINK *Link) {
  Link->Next = nullptr;
  Link->Prev = List->Last;
  if (List->Last != nullptr) {
    List->Last->Next = Link;
  } else {
    List->First = Link;
  }
  List->Last = Link;
  List->Count++;
}

inline void NtfsListPrepend(NTFS_LIST *List, NTFS_LIST_LINK *Link) {
  Link->Prev = nullptr;
  Link->Next = List->First;
  if (List->First != nullptr) {
    List->First->Prev = Link;
  } else {
    List->Last = Link;
  }
  List->First = Link;
  List->Count++;
}

inline void NtfsListUnlink(NTFS_LIST *List, NTFS_LIST_LINK *Link) {
  if (Link == List->Last) {
    List->Last = Link->Prev;
  } else {
    Link->Next->Prev = Link->Prev;
  }
  if (Link == List->First) {
    List->First = Link->Next;
  } else {
    Link->Prev->Next = Link->Next;
  }
  List->Count--;
}

// A typed view of a list whose members are records of type T holding their
// link at byte offset LinkOffset. Iteration takes each successor before the
// loop body runs, so the body may unlink or free the current member.
template <typename T, size_t LinkOffset> class NtfsListView {
public:
  explicit NtfsListView(NTFS_LIST *List) : List_(List) {}

  static T *FromLink(NTFS_LIST_LINK *Link) {
    return Link == nullptr ? nullptr : reinterpret_cast<T *>(reinterpret_cast<UINT8 *>(Link) - LinkOffset);
  }
  static NTFS_LIST_LINK *LinkOf(T *Record) {
    return reinterpret_cast<NTFS_LIST_LINK *>(reinterpret_cast<UINT8 *>(Record) + LinkOffset);
  }
  static T *Next(T *Record) { return FromLink(LinkOf(Record)->Next); }
  static T *Prev(T *Record) { return FromLink(LinkOf(Record)->Prev); }

  T *First() const { return FromLink(List_->First); }
  T *Last() const { return FromLink(List_->Last); }
  UINT64 Count() const { return List_->Count; }
  bool Empty() const { return List_->Count == 0; }

  void Append(T *Record) { NtfsListAppend(List_, LinkOf(Record)); }
  void Prepend(T *Record) { NtfsListPrepend(List_, LinkOf(Record)); }
  void Unlink(T *Record) { NtfsListUnlink(List_, LinkOf(Record)); }
  void MoveToTail(T *Record) {
    Unlink(Record);
    Append(Record);
  }

  class Iterator {
  public:
    explicit Iterator(NTFS_LIST_LINK *Link) : Current_(Link), Next_(Link == nullptr ? nullptr : Link->Next) {}
    T *operator*() const { return FromLink(Current_); }
    Iterator &operator++() {
      Current_ = Next_;
      Next_ = Current_ == nullptr ? nullptr : Current_->Next;
      return *this;
    }
    bool operator!=(const Iterator &Other) const { return Current_ != Other.Current_; }

  private:
    NTFS_LIST_LINK *Current_;
    NTFS_LIST_LINK *Next_;
  };

  Iterator begin() const { return Iterator(List_->First); }
  Iterator end() const { return Iterator(nullptr); }

private:
  NTFS_LIST *List_;
};
