// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The boot services that are not about handles, pool or TPL: memory moves,
// CRC-32, counters, and a refusal for every service the simulation does not
// offer (timers, waits, pages, images, memory map, configuration tables). Every slot
// of the table is filled, so a stray call returns EFI_UNSUPPORTED instead of
// jumping through a null pointer.

#include <cstring>

#include "SimInternal.h"

namespace sim {

namespace {

// Bit-reversed form of the polynomial: the register shifts right and takes each byte's lowest bit
// first, so this constant and the shift direction in Crc32 must change together.
constexpr UINT32 kCrcPolynomial = 0xEDB88320u;  // reflected IEEE 802.3

VOID EFIAPI SimCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // Passing a null pointer to memmove is undefined even for zero bytes, so an empty copy must
  // return before the call.
  if (Length != 0) {
    // CopyMem has to cope with overlapping buffers, which memcpy does not allow.
    std::memmove(Destination, Source, Length);
  }
}

VOID EFIAPI SimSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) {
    // SetMem takes the size before the value, memset the other way round.
    std::memset(Buffer, Value, Size);
  }
}

// The sum is complete before it is stored, so Crc may point into Data, as with a table header's
// own checksum field. That field's old contents are then part of the sum.
EFI_STATUS EFIAPI SimCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimGetNextMonotonicCount(UINT64 *Count) {
  // One count for the whole process: the first call yields 1, and a later simulated firmware
  // continues it instead of starting over.
  static UINT64 Counter = 0;
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = ++Counter;
  return EFI_SUCCESS;
}

// Returns at once, so a polling loop that stalls between tries runs through them without any time
// passing.
EFI_STATUS EFIAPI SimStall(UINTN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SimSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }

// ---- Services the simulation does not offer --------------------------------

EFI_STATUS EFIAPI NoAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  // Like the other refusals, this leaves the output parameters untouched; only the status tells
  // the caller that nothing was produced.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoWaitForEvent(UINTN, EFI_EVENT *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoRegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoLocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoInstallConfigurationTable(const EFI_GUID *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoStartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoUnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoExitBootServices(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *, EFI_EVENT *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

UINT32 Crc32(const VOID *Data, UINTN Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; I++) {
    Crc ^= Bytes[I];
    for (int Bit = 0; Bit < 8; Bit++) {
      // Divides by the polynomial one bit at a time: a register of 2 just shifts to 1, while 1
      // shifts to 0 and becomes 0xEDB88320.
      Crc = (Crc >> 1) ^ ((Crc & 1u) ? kCrcPolynomial : 0u);
    }
  }
  // The final inversion undoes the all-ones start when Size is 0, giving 0.
  return ~Crc;
}

// Sets only the slots served here and leaves the rest of Table as it was.
void InstallBootServices(EFI_BOOT_SERVICES &Table) {
  Table.AllocatePages = NoAllocatePages;
  Table.FreePages = NoFreePages;
  Table.GetMemoryMap = NoGetMemoryMap;
  Table.SetTimer = NoSetTimer;
  Table.WaitForEvent = NoWaitForEvent;
  Table.RegisterProtocolNotify = NoRegisterProtocolNotify;
  Table.LocateDevicePath = NoLocateDevicePath;
  Table.InstallConfigurationTable = NoInstallConfigurationTable;
  Table.LoadImage = NoLoadImage;
  Table.StartImage = NoStartImage;
  Table.Exit = NoExit;
  Table.UnloadImage = NoUnloadImage;
  Table.ExitBootServices = NoExitBootServices;
  Table.GetNextMonotonicCount = SimGetNextMonotonicCount;
  Table.Stall = SimStall;
  Table.SetWatchdogTimer = SimSetWatchdogTimer;
  Table.CalculateCrc32 = SimCalculateCrc32;
  Table.CopyMem = SimCopyMem;
  Table.SetMem = SimSetMem;
  Table.CreateEventEx = NoCreateEventEx;
}

}  // namespace sim
