// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read-ahead windows for file data. The volume's ReadWindows list holds
// the windows in use, least recently used first, never more than
// NTFS_READ_WINDOWS_PER_VOLUME of them; a handle that needs one when all
// are taken takes over the least recently used. A window is filled by one
// device read of at most NTFS_READ_WINDOW_BYTES from the piece a handle
// asks for on, never past its extent or the valid data, so holes and the
// zeros past the valid size are never read.

#include "DeviceRead.h"

namespace {

template <typename T> T Smaller(T A, T B) { return A < B ? A : B; }

UINT8 *WindowData(NTFS_READ_WINDOW *Window) {
  UINT8 *After = reinterpret_cast<UINT8 *>(Window + 1);
  UINTN Misalign = reinterpret_cast<UINTN>(After) & (NTFS_READ_WINDOW_ALIGN - 1);
  return Misalign == 0 ? After : After + (NTFS_READ_WINDOW_ALIGN - Misalign);
}

// The streak goes on when a piece starts where the last one ended; any
// other piece starts a new streak. StreakBytes saturates at a window: a
// fill never asks for more.
void NoteStreak(NTFS_READ_AHEAD *State, UINT64 Offset, UINT64 Length) {
  UINT64 Before = (State->StreakBytes != 0 && Offset == State->StreakEnd) ? State->StreakBytes : 0;
  State->StreakBytes = Smaller<UINT64>(Before + Length, NTFS_READ_WINDOW_BYTES);
  State->StreakEnd = Offset + Length;
}

// The window State holds, or a new one for it: from memory while the
// volume holds fewer than its limit, else the least recently used window
// of another handle. nullptr when no memory can be had.
NTFS_READ_WINDOW *TakeWindow(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State) {
  if (State->Window != nullptr) {
    return State->Window;
  }
  NtfsWindowList Windows(&Volume->ReadWindows);
  NTFS_READ_WINDOW *Window = nullptr;
  if (Windows.Count() < NTFS_READ_WINDOWS_PER_VOLUME) {
    VOID *Block = nullptr;
    if (EFI_ERROR(NtfsAllocate(Volume, NTFS_READ_WINDOW_BLOCK_BYTES, &Block, FALSE))) {
      return nullptr;
    }
    Window = static_cast<NTFS_READ_WINDOW *>(Block);
    Windows.Append(Window);
  } else {
    Window = Windows.First();
    Window->Owner->Window = nullptr;
  }
  Window->Owner = State;
  Window->Length = 0;
  State->Window = Window;
  return Window;
}

// The bytes Window holds from stream byte Offset on; 0 when it holds none.
UINT32 HeldFrom(const NTFS_READ_WINDOW *Window, UINT64 Offset) {
  if (Window == nullptr || Offset < Window->Offset || Offset - Window->Offset >= Window->Length) {
    return 0;
  }
  return Window->Length - static_cast<UINT32>(Offset - Window->Offset);
}

// Copies Piece bytes of Window (which holds them) from stream byte Offset
// on to Buffer; the window becomes the most recently used.
void CopyOut(NTFS_VOLUME *Volume, NTFS_READ_WINDOW *Window, UINT64 Offset, UINT32 Piece, UINT8 *Buffer) {
  NtfsCopyMem(Buffer, WindowData(Window) + (Offset - Window->Offset), Piece);
  NtfsWindowList(&Volume->ReadWindows).MoveToTail(Window);
}

// Copies what State's window holds of the piece at Offset (from its start
// on) to Buffer; returns the bytes copied, 0 when the window holds none.
UINT32 CopyFromWindow(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Offset, UINT64 Address, UINT32 Length,
                      UINT8 *Buffer) {
  NTFS_READ_WINDOW *Window = State->Window;
  UINT32 Held = HeldFrom(Window, Offset);
  if (Held == 0 || Address - Window->Address != Offset - Window->Offset) {
    return 0;
  }
  UINT32 Piece = Smaller(Held, Length);
  CopyOut(Volume, Window, Offset, Piece, Buffer);
  return Piece;
}

}  // namespace

EFI_STATUS NtfsReadAhead(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Sector, UINT32 InSector,
                         UINT32 Length, UINT64 Offset, UINT64 Reach, VOID *Buffer) {
  // A hostile run list can name any cluster; an address that wraps would
  // read the wrong place instead of failing.
  constexpr UINT64 MaxAddress = ~0ull;
  if (Sector > (MaxAddress >> Volume->SectorShift)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Address = Sector << Volume->SectorShift;
  if (Address > MaxAddress - InSector - Length) {
    return EFI_INVALID_PARAMETER;
  }
  Address += InSector;
  // A window never reaches past the device's end (a volume cut short): the
  // bytes before it read as ever, a piece past it fails alone.
  UINT64 DeviceBytes = NtfsDeviceBytes(Volume);
  Reach = Smaller(Reach, MaxAddress - Address);
  Reach = Address < DeviceBytes ? Smaller(Reach, DeviceBytes - Address) : 0;

  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  UINT32 Held = CopyFromWindow(Volume, State, Offset, Address, Length, Out);
  if (Held != 0) {
    NoteStreak(State, Offset, Held);
    if (Held == Length) {
      return EFI_SUCCESS;
    }
    Out += Held;
    Offset += Held;
    Address += Held;
    Length -= Held;
    Reach -= Held;
  }

  // Each fill is at most what the streak has asked for before this piece
  // plus the piece itself: a first piece, or one out of sequence, is read
  // alone.
  UINT64 Asked = (State->StreakBytes != 0 && Offset == State->StreakEnd) ? State->StreakBytes : 0;
  UINT64 Fill = Smaller<UINT64>(Smaller<UINT64>(Asked + Length, NTFS_READ_WINDOW_BYTES), Reach);
  NTFS_READ_WINDOW *Window = Fill > Length ? TakeWindow(Volume, State) : nullptr;
  if (Window == nullptr) {
    EFI_STATUS Status = NtfsReadDevice(Volume, Address, Length, Out);
    if (!EFI_ERROR(Status)) {
      NoteStreak(State, Offset, Length);
    }
    return Status;
  }
  EFI_STATUS Status = NtfsReadDevice(Volume, Address, static_cast<UINT32>(Fill), WindowData(Window));
  if (EFI_ERROR(Status)) {
    NtfsReadAheadRelease(Volume, State);
    return Status;
  }
  Window->Offset = Offset;
  Window->Address = Address;
  Window->Length = static_cast<UINT32>(Fill);
  NtfsWindowList(&Volume->ReadWindows).MoveToTail(Window);
  NtfsCopyMem(Out, WindowData(Window), Length);
  NoteStreak(State, Offset, Length);
  return EFI_SUCCESS;
}

BOOLEAN NtfsReadAheadServe(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Offset, UINT32 Length,
                           VOID *Buffer) {
  if (Length == 0 || HeldFrom(State->Window, Offset) < Length) {
    return FALSE;
  }
  CopyOut(Volume, State->Window, Offset, Length, static_cast<UINT8 *>(Buffer));
  NoteStreak(State, Offset, Length);
  return TRUE;
}

VOID NtfsReadAheadPassed(NTFS_READ_AHEAD *State, UINT64 Offset, UINT64 Length) {
  if (Length != 0) {
    NoteStreak(State, Offset, Length);
  }
}

VOID NtfsReadAheadRelease(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State) {
  NTFS_READ_WINDOW *Window = State->Window;
  State->StreakBytes = 0;
  State->StreakEnd = 0;
  if (Window == nullptr) {
    return;
  }
  State->Window = nullptr;
  NtfsWindowList(&Volume->ReadWindows).Unlink(Window);
  NtfsFree(Volume, Window);
}

VOID NtfsReleaseReadWindows(NTFS_VOLUME *Volume) {
  for (NTFS_READ_WINDOW *Window : NtfsWindowList(&Volume->ReadWindows)) {
    NtfsReadAheadRelease(Volume, Window->Owner);
  }
}
