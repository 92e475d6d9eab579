// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Sha256.h"

namespace {

// Computes SHA-256 over data that arrives in pieces and gives the digest as text. Sha256Init comes
// first, then Sha256Update any number of times, then Sha256FinalHex once; the running state is all
// in the caller's context. Sha256Update gathers bytes into a 64-byte block and runs Compress when
// it fills, and Sha256FinalHex sends its padding down the same path.
constexpr UINT32 kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr UINT32 kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr UINT32 kBlockBytes = 64;

// N must be from 1 to 31: with 0 the left shift would be by 32, which is undefined.
UINT32 Rotr(UINT32 X, UINT32 N) { return (X >> N) | (X << (32 - N)); }

void Compress(UINT32 State[8], const UINT8 *Block) {
  UINT32 W[64];
  for (UINT32 I = 0; I < 16; I++) {
    // The cast comes before the shift, because a UINT8 promoted to int and shifted by 24 could
    // reach the sign bit.
    W[I] = (UINT32(Block[4 * I]) << 24) | (UINT32(Block[4 * I + 1]) << 16) | (UINT32(Block[4 * I + 2]) << 8) |
           UINT32(Block[4 * I + 3]);
  }
  for (UINT32 I = 16; I < 64; I++) {
    UINT32 S0 = Rotr(W[I - 15], 7) ^ Rotr(W[I - 15], 18) ^ (W[I - 15] >> 3);
    UINT32 S1 = Rotr(W[I - 2], 17) ^ Rotr(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  UINT32 E = State[4], F = State[5], G = State[6], H = State[7];
  for (UINT32 I = 0; I < 64; I++) {
    UINT32 T1 = H + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + kRound[I] + W[I];
    UINT32 T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // Moves from H downwards so that each variable takes its neighbour's old value; E needs D
    // before D is overwritten.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

}  // namespace

void Sha256Init(Sha256 *Ctx) {
  for (UINT32 I = 0; I < 8; I++) {
    Ctx->State[I] = kInitial[I];
  }
  Ctx->BlockBytes = 0;
  Ctx->TotalBytes = 0;
}

void Sha256Update(Sha256 *Ctx, const UINT8 *Data, UINTN Size) {
  Ctx->TotalBytes += Size;
  for (UINTN I = 0; I < Size; I++) {
    Ctx->Block[Ctx->BlockBytes++] = Data[I];
    if (Ctx->BlockBytes == kBlockBytes) {
      Compress(Ctx->State, Ctx->Block);
      Ctx->BlockBytes = 0;
    }
  }
}

void Sha256FinalHex(Sha256 *Ctx, CHAR8 Hex[65]) {
  // Taken before the padding, since the updates below also add to TotalBytes.
  const UINT64 BitCount = Ctx->TotalBytes * 8;
  const UINT8 Pad = 0x80;
  const UINT8 Zero = 0;
  Sha256Update(Ctx, &Pad, 1);
  // Leaves 8 bytes for the length. After 3 data bytes, 0x80 makes 4 and 52 zeros reach 56; after
  // 60, the block fills, is compressed, and 56 zeros start the next.
  while (Ctx->BlockBytes != kBlockBytes - 8) {
    Sha256Update(Ctx, &Zero, 1);
  }
  UINT8 Length[8];
  for (UINT32 I = 0; I < 8; I++) {
    Length[I] = UINT8(BitCount >> (56 - 8 * I));
  }
  Sha256Update(Ctx, Length, 8);
  const CHAR8 *Digits = "0123456789abcdef";
  for (UINT32 I = 0; I < 32; I++) {
    // Most significant byte first: I = 5 takes bits 23 to 16 of State[1].
    UINT8 Byte = UINT8(Ctx->State[I / 4] >> (24 - 8 * (I % 4)));
    Hex[2 * I] = Digits[Byte >> 4];
    Hex[2 * I + 1] = Digits[Byte & 0xF];
  }
  Hex[64] = 0;
}
