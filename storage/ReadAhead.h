// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read-ahead for file data. A handle that reads a file sequentially in
// pieces smaller than a window has the bytes after its position read into
// a window of its own, one device request per window, and its following
// Reads copied from there. Windows are few per volume (their memory is
// bounded however many handles read) and given back when their handle is
// closed, reaches the end of its data, or the volume is invalidated.

#pragma once

#include "Uefi.h"
#include "NtfsList.h"

// Bytes of one window: requests of this size and above cost a device
// little more than their transfer, on USB and SD as on disks.
constexpr UINT32 NTFS_READ_WINDOW_BYTES = 256 * 1024;
// Windows a volume holds at most, all handles together.
constexpr UINT32 NTFS_READ_WINDOWS_PER_VOLUME = 4;

struct NTFS_READ_AHEAD;

// A window: one AllocatePool block, this header followed by the data.
// It holds Length bytes of one stream from stream byte Offset on, read
// from volume byte Address on, all in one extent and below the valid data.
struct NTFS_READ_WINDOW {
  NTFS_READ_AHEAD *Owner;  // the handle's read-ahead the window serves
  UINT64 Offset;
  UINT64 Address;
  UINT32 Length;
  NTFS_LIST_LINK Link;     // on the volume's ReadWindows, least recently used first
};

// A handle's read-ahead: its window (nullptr when it holds none) and the
// sequential streak its Reads are on. A streak is the run of Reads each of
// which starts where the one before ended; each window read is at most the
// bytes the streak has asked for so far plus the current Read, so the
// device never reads more than twice the bytes asked for, whatever the
// pattern. All zero: no window, no streak.
struct NTFS_READ_AHEAD {
  NTFS_READ_WINDOW *Window;
  UINT64 StreakEnd;    // stream byte after the last piece read
  UINT64 StreakBytes;  // bytes asked for in the streak so far (0: none)
};

using NtfsWindowList = NtfsListView<NTFS_READ_WINDOW, offsetof(NTFS_READ_WINDOW, Link)>;

struct NTFS_VOLUME;

// Volume: the volume; State: the reading handle's read-ahead; Sector and
// InSector: the piece's first byte is (Sector << SectorShift) + InSector;
// Length: its bytes, all in one extent; Offset: the stream byte they start
// at; Reach: the bytes from there on that the same extent holds below the
// stream's valid data (at least Length), which no window passes; Buffer:
// where the piece goes. Serves the piece from the handle's window, or
// reads it with the window after it when the streak asks for one, or reads
// it alone straight into Buffer. A window that cannot be had (no memory)
// only means no read-ahead.
// Returns EFI_SUCCESS; EFI_INVALID_PARAMETER for a range past 64-bit
// addresses; the device's status (the handle's window is given back and
// nothing of the piece counts as read).
EFI_STATUS NtfsReadAhead(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Sector, UINT32 InSector,
                         UINT32 Length, UINT64 Offset, UINT64 Reach, VOID *Buffer);
// State: a handle's read-ahead; Offset, Length: stream bytes it received
// without its window (zeros of a hole, a Read as large as a window). The
// streak goes on through them.
VOID NtfsReadAheadPassed(NTFS_READ_AHEAD *State, UINT64 Offset, UINT64 Length);
// Gives back the handle's window, if it holds one; the streak starts anew.
VOID NtfsReadAheadRelease(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State);
// Gives back every window of the volume (invalidation, Stop).
VOID NtfsReleaseReadWindows(NTFS_VOLUME *Volume);
