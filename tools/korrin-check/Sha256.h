// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// SHA-256 (FIPS 180-4), so the check application can report file hashes
// that the host compares with the test volumes' manifests.

#pragma once

#include "Uefi.h"

struct Sha256 {
  UINT32 State[8];
  UINT8 Block[64];
  UINT32 BlockBytes;
  UINT64 TotalBytes;
};

void Sha256Init(Sha256 *Ctx);
void Sha256Update(Sha256 *Ctx, const UINT8 *Data, UINTN Size);
// Writes the digest as 64 lower-case hex characters and a terminating 0.
void Sha256FinalHex(Sha256 *Ctx, CHAR8 Hex[65]);
