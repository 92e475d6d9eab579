// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A mutator that knows where a volume's metadata lies. Most bytes of a disk
// image are file data and free space; mutating them anywhere mostly tests
// nothing. Three mutations in four therefore land inside one of the
// structures the driver parses: the boot sector, or a FILE record or INDX
// block found by its signature on a 512-byte boundary. Half of the mutated
// records are sealed again afterwards (the update sequence number written
// over each stride's end, the true bytes saved in the array), so that the
// driver gets past the fixups and parses the damaged contents. Extension
// records (those an attribute list names) are FILE records like any other
// and are found, mutated and sealed the same way.

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *Data, size_t Size, size_t MaxSize);

namespace {

constexpr size_t kStride = 512;
constexpr size_t kStructureBytes = 1024;
constexpr size_t kLargestStructure = 4096;
constexpr uint32_t kAnywhereOneIn = 4;
constexpr uint32_t kSealOneIn = 2;
constexpr size_t kUsaOffsetField = 4;
constexpr size_t kUsaCountField = 6;
constexpr size_t kUsaWord = 2;
constexpr uint16_t kSealNumber = 0x0001;
const char kFileSignature[] = "FILE";
const char kIndxSignature[] = "INDX";
constexpr size_t kSignatureBytes = 4;

uint16_t Load16(const uint8_t *Bytes) { return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8)); }
void Store16(uint8_t *Bytes, uint16_t Value) {
  Bytes[0] = static_cast<uint8_t>(Value);
  Bytes[1] = static_cast<uint8_t>(Value >> 8);
}

// Offsets of the boot sector and of every FILE record and INDX block.
std::vector<size_t> StructureStarts(const uint8_t *Data, size_t Size) {
  std::vector<size_t> Starts = {0};
  for (size_t At = kStride; At + kSignatureBytes <= Size; At += kStride) {
    if (std::memcmp(Data + At, kFileSignature, kSignatureBytes) == 0 ||
        std::memcmp(Data + At, kIndxSignature, kSignatureBytes) == 0) {
      Starts.push_back(At);
    }
  }
  return Starts;
}

// Writes the update sequence over the end of every stride the record's
// array covers within Length bytes, saving what was there in the array.
void Seal(uint8_t *Record, size_t Length) {
  if (Length < kUsaCountField + kUsaWord) {
    return;
  }
  size_t ArrayOffset = Load16(Record + kUsaOffsetField);
  size_t Count = Load16(Record + kUsaCountField);
  if (Count == 0 || ArrayOffset + Count * kUsaWord > Length) {
    return;
  }
  Store16(Record + ArrayOffset, kSealNumber);
  for (size_t Stride = 1; Stride < Count && Stride * kStride <= Length; Stride++) {
    uint8_t *End = Record + Stride * kStride - kUsaWord;
    if (End >= Record + ArrayOffset && End < Record + ArrayOffset + Count * kUsaWord) {
      continue;  // the array itself reaches the stride end
    }
    std::memcpy(Record + ArrayOffset + Stride * kUsaWord, End, kUsaWord);
    Store16(End, kSealNumber);
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *Data, size_t Size, size_t MaxSize, unsigned int Seed) {
  std::minstd_rand Random(Seed);
  if (Size < kStructureBytes || Random() % kAnywhereOneIn == 0) {
    return LLVMFuzzerMutate(Data, Size, MaxSize);
  }
  std::vector<size_t> Starts = StructureStarts(Data, Size);
  size_t Start = Starts[Random() % Starts.size()];
  size_t Length = Start == 0 ? kStride : kStructureBytes;
  // Larger records and blocks: take as many strides as their array covers.
  if (Start != 0 && Start + kUsaCountField + kUsaWord <= Size) {
    size_t Strides = Load16(Data + Start + kUsaCountField);
    if (Strides > 1 && (Strides - 1) * kStride <= kLargestStructure) {
      Length = (Strides - 1) * kStride;
    }
  }
  if (Start + Length > Size) {
    Length = Size - Start;
  }
  // The structure keeps its size, so nothing after it moves.
  LLVMFuzzerMutate(Data + Start, Length, Length);
  if (Start != 0 && Random() % kSealOneIn == 0) {
    Seal(Data + Start, Length);
  }
  return Size;
}
