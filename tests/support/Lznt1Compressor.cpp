// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Lznt1Compressor.h"

#include <algorithm>
#include <stdexcept>

namespace lznt1test {

namespace {
// Builds LZNT1 chunks out of literals and back-references, and compresses whole buffers by feeding
// such items to a chunk writer. The buffer is cut into chunks of 4096 bytes, each with its own
// hash chains, so no match reaches into an earlier chunk. The writer's output position decides how
// a token is split, so items must be added in output order; the header is put in front once the
// data is complete.
constexpr unsigned kChunk = 4096;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kHashSize = 1u << 12;
constexpr unsigned kMaxTries = 64;

// Different byte triples can share a key, so the match loop still compares the bytes themselves.
unsigned Key(const uint8_t *Bytes) { return (Bytes[0] * 0x9E5u ^ Bytes[1] * 0x3Bu ^ Bytes[2]) & (kHashSize - 1); }
}  // namespace

// At position 16 the offset takes 4 bits and the length 12; at 17 the offset needs 5 and the
// length keeps 11.
unsigned LengthBits(unsigned Position) {
  unsigned OffsetBits = 4;
  while ((1u << OffsetBits) < Position) {
    OffsetBits++;
  }
  return 16 - OffsetBits;
}

void ChunkWriter::Flag(bool Reference) {
  // Items_ starts at 8, so the first item opens a flag byte. Its place is remembered because its
  // bits are set while items are appended behind it.
  if (Items_ == 8) {
    FlagAt_ = Data_.size();
    Data_.push_back(0);
    Items_ = 0;
  }
  if (Reference) {
    Data_[FlagAt_] |= static_cast<uint8_t>(1u << Items_);
  }
  Items_++;
}

void ChunkWriter::Literal(uint8_t Byte) {
  Flag(false);
  Data_.push_back(Byte);
  Position_++;
}

void ChunkWriter::Match(unsigned Offset, unsigned Length) {
  unsigned Bits = LengthBits(Position_);
  // At position 16 this admits offsets 1 to 16 and lengths 3 to 4098. Offset is not compared with
  // Position_.
  if (Offset < 1 || Length < kMinMatch || (Offset - 1) >> (16 - Bits) != 0 ||
      Length - kMinMatch >= (1u << Bits)) {
    throw std::invalid_argument("LZNT1 back-reference does not fit its token");
  }
  Flag(true);
  unsigned Token = ((Offset - 1) << Bits) | (Length - kMinMatch);
  Data_.push_back(static_cast<uint8_t>(Token));
  Data_.push_back(static_cast<uint8_t>(Token >> 8));
  Position_ += Length;
}

std::vector<uint8_t> ChunkHeader(size_t DataSize, bool Compressed) {
  // The low 12 bits hold the size less one: 4096 compressed bytes give 0xBFFF.
  unsigned Header = static_cast<unsigned>(DataSize - 1) | 0x3000u | (Compressed ? 0x8000u : 0);
  return {static_cast<uint8_t>(Header), static_cast<uint8_t>(Header >> 8)};
}

std::vector<uint8_t> ChunkWriter::Finish() const {
  if (Data_.empty() || Data_.size() > kChunk) {
    throw std::length_error("LZNT1 chunk data must be 1 to 4096 bytes");
  }
  std::vector<uint8_t> Out = ChunkHeader(Data_.size(), true);
  Out.insert(Out.end(), Data_.begin(), Data_.end());
  return Out;
}

std::vector<uint8_t> StoredChunk(const uint8_t *Bytes, size_t Size) {
  std::vector<uint8_t> Out = ChunkHeader(Size, false);
  Out.insert(Out.end(), Bytes, Bytes + Size);
  return Out;
}

std::vector<uint8_t> CompressUnit(const std::vector<uint8_t> &Plain) {
  std::vector<uint8_t> Out;
  for (size_t Start = 0; Start < Plain.size(); Start += kChunk) {
    const uint8_t *Chunk = Plain.data() + Start;
    unsigned Size = static_cast<unsigned>(std::min<size_t>(kChunk, Plain.size() - Start));
    ChunkWriter W;
    std::vector<int> Head(kHashSize, -1);
    std::vector<int> Previous(Size, -1);
    while (W.Position() < Size) {
      unsigned Pos = W.Position();
      unsigned Bits = LengthBits(Pos);
      unsigned MaxOffset = std::min(Pos, 1u << (16 - Bits));
      unsigned MaxLength = std::min(Size - Pos, (1u << Bits) - 1 + kMinMatch);
      unsigned BestLength = 0;
      unsigned BestOffset = 0;
      // Candidates are earlier positions with the same next three bytes,
      // nearest first, a bounded number of them.
      unsigned Tries = 0;
      for (int Candidate = Pos + kMinMatch <= Size ? Head[Key(Chunk + Pos)] : -1;
           Candidate >= 0 && Pos - Candidate <= MaxOffset && Tries < kMaxTries;
           Candidate = Previous[Candidate], Tries++) {
        unsigned Offset = Pos - static_cast<unsigned>(Candidate);
        unsigned Length = 0;
        // The source may overlap the bytes being matched, so a run of one value matches at offset
        // 1.
        while (Length < MaxLength && Chunk[Pos + Length] == Chunk[Pos + Length - Offset]) {
          Length++;
        }
        if (Length > BestLength) {
          BestLength = Length;
          BestOffset = Offset;
        }
      }
      unsigned Step = BestLength >= kMinMatch ? BestLength : 1;
      // Positions inside a match are entered too, so later matches can start there.
      for (unsigned I = Pos; I < Pos + Step && I + kMinMatch <= Size; I++) {
        unsigned K = Key(Chunk + I);
        Previous[I] = Head[K];
        Head[K] = static_cast<int>(I);
      }
      if (BestLength >= kMinMatch) {
        W.Match(BestOffset, BestLength);
      } else {
        W.Literal(Chunk[Pos]);
      }
    }
    // Comparing first also keeps a chunk whose items exceed 4096 bytes away from Finish, which
    // would throw.
    std::vector<uint8_t> Compressed = W.DataSize() < Size ? W.Finish() : StoredChunk(Chunk, Size);
    Out.insert(Out.end(), Compressed.begin(), Compressed.end());
  }
  return Out;
}

}  // namespace lznt1test
