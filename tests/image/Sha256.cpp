// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The manifests name contents by SHA-256; the hash is the check
// application's own, so host and firmware checks agree by construction.

#include "Manifest.h"

#include "Sha256.h"

namespace image {

std::string Sha256Hex(const std::vector<uint8_t> &Bytes) {
  Sha256 Ctx;
  Sha256Init(&Ctx);
  Sha256Update(&Ctx, Bytes.data(), Bytes.size());
  CHAR8 Hex[65];
  Sha256FinalHex(&Ctx, Hex);
  return std::string(Hex);
}

}  // namespace image
