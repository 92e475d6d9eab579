// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory helpers a compiler may emit calls to (structure copies and
// zeroing) in the freestanding EFI image, which links no C runtime. The
// host build uses its C library instead and leaves this file out.
//
// The image is compiled with -ffreestanding, which keeps the compiler from
// turning these loops back into calls to themselves.

#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  uint8_t *To = static_cast<uint8_t *>(Destination);
  const uint8_t *From = static_cast<const uint8_t *>(Source);
  for (size_t I = 0; I < Length; I++) {
    To[I] = From[I];
  }
  return Destination;
}

// Overlapping ranges are copied from the end when the destination lies
// above the source, so no byte is overwritten before it is read.
void *memmove(void *Destination, const void *Source, size_t Length) {
  uint8_t *To = static_cast<uint8_t *>(Destination);
  const uint8_t *From = static_cast<const uint8_t *>(Source);
  if (To <= From || To >= From + Length) {
    return memcpy(Destination, Source, Length);
  }
  for (size_t I = Length; I > 0; I--) {
    To[I - 1] = From[I - 1];
  }
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  uint8_t *To = static_cast<uint8_t *>(Buffer);
  for (size_t I = 0; I < Length; I++) {
    To[I] = static_cast<uint8_t>(Value);
  }
  return Buffer;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const uint8_t *A = static_cast<const uint8_t *>(Left);
  const uint8_t *B = static_cast<const uint8_t *>(Right);
  for (size_t I = 0; I < Length; I++) {
    if (A[I] != B[I]) {
      return A[I] < B[I] ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"
