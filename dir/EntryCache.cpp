// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The volume's cache of directory entries is held near a soft limit by
// dropping whole entry lists, oldest node first. Lists are never dropped in
// part: a reload yields the same entries with the same ordinals, so a
// listing in progress carries on after its list was dropped.

#include "NtfsDriver.h"

// Directory: a node whose cached entries are freed. Returns EFI_SUCCESS.
EFI_STATUS NtfsFreeDirEntries(NTFS_NODE *Directory) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NtfsEntryList Entries(&Directory->Entries);
  for (NTFS_DIR_ENTRY *Entry : Entries) {
    Volume->CachedEntryCount--;
    NtfsFree(Volume, Entry->Name);
    Entries.Unlink(Entry);
    NtfsFree(Volume, Entry);
  }
  return EFI_SUCCESS;
}

// Volume: the volume to trim; Keep: a node whose entries stay, or NULL.
// Frees the entry lists of nodes from the oldest on while more than the
// soft limit of entries are cached. Returns EFI_SUCCESS.
EFI_STATUS NtfsTrimDirectoryCaches(NTFS_VOLUME *Volume, NTFS_NODE *Keep) {
  for (NTFS_NODE *Node : NtfsNodeList(&Volume->Nodes)) {
    if (Volume->CachedEntryCount <= NTFS_CACHED_ENTRY_LIMIT) {
      break;
    }
    if (Node != Keep && Node->Entries.Count != 0) {
      NtfsFreeDirEntries(Node);
    }
  }
  return EFI_SUCCESS;
}
