// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Pool accounting: every live AllocatePool block with its size and type,
// the bytes in use and their peak,
// injected allocation failures, and detection of frees of unknown pointers.
// Fresh and freed blocks are filled with a junk byte so that code relying on
// memory it never cleared, or reading memory it gave back, sees garbage.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SimInternal.h"

namespace sim {

namespace {

constexpr UINT8 kFreshJunk = 0xA5;
constexpr UINT8 kFreedJunk = 0xDD;
constexpr UINT32 kOemMemoryTypeStart = 0x70000000u;

bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  return (Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory) ||
         static_cast<UINT32>(Type) >= kOemMemoryTypeStart;
}

std::string Hex(const VOID *Pointer) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%p", Pointer);
  return Text;
}

}  // namespace

EFI_STATUS EFIAPI SimAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Firmware::Impl &S = State();
  if (Buffer == nullptr || !ValidPoolType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Number = ++S.Allocations;
  if (S.FailAll || S.FailingAllocations.erase(Number) != 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // malloc aligns to 16 bytes, more than the 8 UEFI pool guarantees.
  VOID *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Block, kFreshJunk, Size);
  S.Blocks[Block] = {Block, Size, Type};
  S.PoolBytesInUse += Size;
  S.PoolPeakBytes = std::max(S.PoolPeakBytes, S.PoolBytesInUse);
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFreePool(VOID *Buffer) {
  Firmware::Impl &S = State();
  auto It = S.Blocks.find(Buffer);
  if (It == S.Blocks.end()) {
    S.Violation("FreePool of a pointer that is not a live pool block: " + Hex(Buffer));
    return EFI_INVALID_PARAMETER;
  }
  std::memset(Buffer, kFreedJunk, It->second.Size);
  std::free(Buffer);
  S.PoolBytesInUse -= It->second.Size;
  S.Blocks.erase(It);
  return EFI_SUCCESS;
}

void InstallPoolServices(EFI_BOOT_SERVICES &Table) {
  Table.AllocatePool = SimAllocatePool;
  Table.FreePool = SimFreePool;
}

std::vector<Firmware::PoolBlock> Firmware::LiveBlocks() const {
  std::vector<PoolBlock> Out;
  for (const auto &Block : State_->Blocks) {
    Out.push_back(Block.second);
  }
  return Out;
}

UINT64 Firmware::AllocationCount() const { return State_->Allocations; }
UINT64 Firmware::PoolBytesInUse() const { return State_->PoolBytesInUse; }
UINT64 Firmware::PoolPeakBytes() const { return State_->PoolPeakBytes; }

void Firmware::FailAllocation(UINT64 Nth) {
  if (Nth != 0) {
    State_->FailingAllocations.insert(State_->Allocations + Nth);
  }
}

void Firmware::FailAllAllocations(bool Fail) { State_->FailAll = Fail; }

void Firmware::ClearAllocationFaults() { State_->FailingAllocations.clear(); }

}  // namespace sim
