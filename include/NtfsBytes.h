// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A bounded view over on-disk bytes. Every multi-byte read is little-endian
// and checks that the whole field lies inside the view; a field that does
// not reads as zero, so a walk over damaged metadata can fail but never
// read outside its buffer. Callers test Has() where a missing field means
// corruption rather than zero.

#pragma once

#include "Uefi.h"

struct NtfsBytes {
  const UINT8 *Data = nullptr;
  UINT32 Length = 0;

  NtfsBytes() = default;
  NtfsBytes(const UINT8 *Bytes, UINT32 Size) : Data(Bytes), Length(Size) {}

  bool Has(UINT64 Offset, UINT64 Size) const { return Offset <= Length && Size <= Length - Offset; }

  UINT64 Le(UINT64 Offset, UINT32 Size) const {
    if (!Has(Offset, Size)) {
      return 0;
    }
    UINT64 Value = 0;
    for (UINT32 I = Size; I > 0; I--) {
      Value = (Value << 8) | Data[Offset + I - 1];
    }
    return Value;
  }
  UINT8 U8(UINT64 Offset) const { return static_cast<UINT8>(Le(Offset, 1)); }
  UINT16 U16(UINT64 Offset) const { return static_cast<UINT16>(Le(Offset, 2)); }
  UINT32 U32(UINT64 Offset) const { return static_cast<UINT32>(Le(Offset, 4)); }
  UINT64 U64(UINT64 Offset) const { return Le(Offset, 8); }

  // The sub-view [Offset, Offset + Size), or an empty view when it does not fit.
  NtfsBytes Sub(UINT64 Offset, UINT64 Size) const {
    if (!Has(Offset, Size)) {
      return NtfsBytes();
    }
    return NtfsBytes(Data + Offset, static_cast<UINT32>(Size));
  }
  // Everything from Offset to the end of the view.
  NtfsBytes From(UINT64 Offset) const { return Offset <= Length ? Sub(Offset, Length - Offset) : NtfsBytes(); }
};

inline void NtfsPutLe16(UINT8 *Destination, UINT16 Value) {
  Destination[0] = static_cast<UINT8>(Value);
  Destination[1] = static_cast<UINT8>(Value >> 8);
}
