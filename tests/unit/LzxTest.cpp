// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// LZX chunks as WIM and Compact OS store them: hand-made blocks of each
// type (offsets of every slot, repeated offsets, the longest match, code
// lengths sent as differences with every run symbol), the call
// translation at the chunk's end, each corruption, truncation at every
// length, and round trips through the WIM library's compressor. Inputs and
// outputs live in vectors of exactly their own size.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BitWriter16.h"
#include "CodecChecks.h"
#include "WimCompressors.h"
#include "ntfs/Lzx.h"

using namespace codectest;
using Bytes = std::vector<UINT8>;

namespace {

// Tests the LZX chunk decoder against chunks that LzxChunk writes bit by bit. Each block method
// appends the encoded block to W and its meaning to Plain, so a test finishes W, decodes it
// through this helper and compares the result with Plain. The helper gives every call a fresh
// context and an output of exactly the chunk's size, filled with 0xEE, and checks the produced
// count only on success. Further tests cover call translation, damaged and cut input, bad
// parameters and the WIM library's own output.
EFI_STATUS Decompress(const Bytes &Input, UINT32 ChunkSize, Bytes *Out) {
  auto Context = std::make_unique<NTFS_LZX_CONTEXT>();
  Out->assign(ChunkSize, 0xEE);
  UINT32 Produced = 0;
  EFI_STATUS Status =
      NtfsLzxDecompress(Context.get(), Input.data(), static_cast<UINT32>(Input.size()), Out->data(), ChunkSize, &Produced);
  if (Status == EFI_SUCCESS) {
    EXPECT_EQ(Produced, ChunkSize);
  }
  return Status;
}

constexpr unsigned kMain = NTFS_LZX_MAIN_SYMBOLS;
constexpr unsigned kLengths = NTFS_LZX_LENGTH_SYMBOLS;

// Offset slot bases and footer widths for a 32 KiB window.
struct Slots {
  std::array<unsigned, 30> Base{}, Footer{};
  Slots() {
    unsigned Next = 0;
    for (unsigned S = 0; S < 30; S++) {
      // Slots 0 to 3 have no extra bits, then the width grows by one every two slots: slots 4 and
      // 5 have 1, slots 28 and 29 have 13. The bases run 0, 1, 2, 3, 4, 6, 8, 12, 16 and so on to
      // 24576 for slot 29, which ends at 32767.
      Footer[S] = S < 4 ? 0 : S / 2 - 1;
      Base[S] = Next;
      Next += 1u << Footer[S];
    }
  }
};
const Slots kSlots;

// An even code over all 20 pretree symbols, its lengths written to W.
HuffmanWriter EvenPretree(BitWriter16 *W) {
  // Every symbol gets a code, the run symbols 17 to 19 too, so a test can send any symbol,
  // including in places where it is not valid.
  std::vector<unsigned> All;
  for (unsigned S = 0; S < 20; S++) {
    All.push_back(S);
  }
  HuffmanWriter Pretree(EvenLengths(20, All));
  for (uint8_t L : Pretree.Lengths) {
    W->Bits(L, 4);
  }
  return Pretree;
}

// One item of a verbatim or aligned block: a literal (Length 0) or a match.
struct Item {
  uint8_t Byte = 0;
  unsigned Offset = 0;
  unsigned Length = 0;
};
Item Lit(uint8_t Byte) { return Item{Byte, 0, 0}; }
Item Copy(unsigned Offset, unsigned Length) { return Item{0, Offset, Length}; }

// A chunk written block by block, with the bytes it stands for before the
// call translation is undone.
class LzxChunk {
 public:
  // Size: what the header claims (0: the number of bytes the items give).
  void Verbatim(const std::vector<Item> &Items, unsigned Size = 0) { Coded(1, Items, Size); }
  void Aligned(const std::vector<Item> &Items, unsigned Size = 0) { Coded(2, Items, Size); }
  void Uncompressed(const Bytes &Data, std::array<uint32_t, 3> Repeated) {
    Header(3, static_cast<unsigned>(Data.size()));
    // The bytes that follow must start on a 16-bit word. When the header already ends on one, a
    // whole word of padding is written.
    W.PadForBytes();
    for (uint32_t R : Repeated) {
      for (int I = 0; I < 4; I++) {
        W.Byte(static_cast<uint8_t>(R >> (8 * I)));
      }
    }
    for (uint8_t B : Data) {
      W.Byte(B);
    }
    // Pads odd data to a full word, so that the next block's header starts where the decoder looks
    // for it. The pad byte is neither in the block's size nor in Plain.
    if (Data.size() % 2 != 0) {
      W.Byte(0);
    }
    Plain.insert(Plain.end(), Data.begin(), Data.end());
    // The block's three offsets replace the queue, so Code can refer to them by slots 0 to 2 in
    // the next block.
    R_ = {Repeated[0], Repeated[1], Repeated[2]};
  }
  void Header(unsigned Type, unsigned Size) {
    W.Bits(Type, 3);
    // The default size takes a single bit; any other size takes a 0 bit and 16 more, which makes a
    // header of 20 bits.
    if (Size == 32768) {
      W.Bits(1, 1);
    } else {
      W.Bits(0, 1);
      W.Bits(Size, 16);
    }
  }
  // Code lengths as differences from the block before, through an even
  // pretree, with runs of zeros (17, 18) and of one difference (19).
  void Lengths(std::vector<uint8_t> *Previous, const std::vector<uint8_t> &Next, size_t From, size_t Count) {
    // Each call sends a pretree of its own, 20 lengths of 4 bits, before the code lengths.
    HuffmanWriter Pretree = EvenPretree(&W);
    size_t I = From;
    while (I < From + Count) {
      size_t Zeros = 0;
      while (I + Zeros < From + Count && Next[I + Zeros] == 0) {
        Zeros++;
      }
      // Differences are taken modulo 17, as lengths go from 0 to 16. Going from 0 to 8 sends 9,
      // and the decoder gets (0 + 17 - 9) % 17 = 8.
      unsigned Delta = ((*Previous)[I] + 17 - Next[I]) % 17;
      size_t Same = 0;
      // Symbol 19 can stand for 4 or 5 lengths, hence the limit. The items must agree both in
      // difference and in new length, so it makes no difference which item's previous length the
      // decoder starts from.
      while (I + Same < From + Count && Same < 5 && ((*Previous)[I + Same] + 17 - Next[I + Same]) % 17 == Delta &&
             Next[I + Same] == ((*Previous)[I] + 17 - Delta) % 17) {
        Same++;
      }
      size_t Run = 1;
      // Runs of zeros are tried first, as they need no difference. Symbol 18 covers 20 to 51 zeros
      // and 17 covers 4 to 19; 120 zeros go out as 51, 51 and 18. Shorter runs fall through to the
      // cases below.
      if (Zeros >= 20) {
        Run = std::min<size_t>(Zeros, 51);
        Pretree.Put(&W, 18);
        W.Bits(static_cast<uint32_t>(Run - 20), 5);
      } else if (Zeros >= 4) {
        Run = std::min<size_t>(Zeros, 19);
        Pretree.Put(&W, 17);
        W.Bits(static_cast<uint32_t>(Run - 4), 4);
      } else if (Same >= 4) {
        Run = Same;
        Pretree.Put(&W, 19);
        W.Bits(static_cast<uint32_t>(Run - 4), 1);
        Pretree.Put(&W, Delta);
      } else {
        Pretree.Put(&W, Delta);
      }
      // The lengths just sent become the base for the next block's differences.
      for (size_t J = I; J < I + Run; J++) {
        (*Previous)[J] = Next[J];
      }
      I += Run;
    }
  }
  BitWriter16 W{0};
  Bytes Plain;
  // Main and length code lengths to send instead of the even codes of the
  // symbols used.
  std::function<void(std::vector<uint8_t> *)> BendMain, BendLength;

 private:
  struct Coding {
    unsigned Main;
    int Length = -1;         // length symbol, if any
    unsigned FooterBits = 0;  // verbatim extra bits
    unsigned Footer = 0;
    int AlignedLow = -1;     // aligned symbol, if any
  };
  // Picks the symbols for one item and updates the repeated offsets, so it must run exactly once
  // per item, in the order of the output.
  Coding Code(const Item &It, bool Aligned) {
    Coding C;
    if (It.Length == 0) {
      C.Main = It.Byte;
      return C;
    }
    // Lengths 2 to 8 fit in the main symbol. From 9 on the header is 7 and a length symbol carries
    // the rest: 9 gives symbol 0 and 257 gives 248.
    unsigned Header = std::min(It.Length - 2, 7u);
    if (Header == 7) {
      C.Length = static_cast<int>(It.Length - 2 - 7);
    }
    unsigned Slot;
    // Tested in queue order, so when entries are equal, as in the initial 1, 1, 1, the lowest slot
    // is used.
    if (It.Offset == R_[0]) {
      Slot = 0;
    } else if (It.Offset == R_[1]) {
      Slot = 1;
      // A repeated offset trades places with the first and the third entry stays where it is; the
      // queue is not shifted.
      std::swap(R_[0], R_[1]);
    } else if (It.Offset == R_[2]) {
      Slot = 2;
      std::swap(R_[0], R_[2]);
    } else {
      // New offsets are stored plus 2, which keeps values 0 to 2 for the repeated ones. Offset 100
      // becomes 102 and lands in slot 13, base 96, with Extra 6 in 5 bits.
      unsigned Formatted = It.Offset + 2;
      Slot = 3;
      while (Slot + 1 < 30 && kSlots.Base[Slot + 1] <= Formatted) {
        Slot++;
      }
      unsigned Extra = Formatted - kSlots.Base[Slot];
      unsigned Bits = kSlots.Footer[Slot];
      // In an aligned block the low three bits go through the aligned code if the slot has at
      // least three. For offset 100 that is two plain bits of 0 and aligned symbol 6.
      if (Aligned && Bits >= 3) {
        C.FooterBits = Bits - 3;
        C.Footer = Extra >> 3;
        C.AlignedLow = static_cast<int>(Extra & 7);
      } else {
        C.FooterBits = Bits;
        C.Footer = Extra;
      }
      // A new offset goes to the front and the oldest drops out.
      R_ = {It.Offset, R_[0], R_[1]};
    }
    // Literals take the first 256 symbols, then each slot has eight. The largest, for slot 29 and
    // header 7, is 495.
    C.Main = 256 + Slot * 8 + Header;
    return C;
  }
  void Coded(unsigned Type, const std::vector<Item> &Items, unsigned Size) {
    std::vector<Coding> Codings;
    std::vector<unsigned> Main, Length, Low;
    auto Use = [](std::vector<unsigned> *Set, unsigned S) {
      if (std::find(Set->begin(), Set->end(), S) == Set->end()) {
        Set->push_back(S);
      }
    };
    unsigned Produced = 0;
    // First pass: the codes must be sent before the items, so all symbols are chosen and gathered
    // here and written only at the end. Plain grows along the way.
    for (const Item &It : Items) {
      Codings.push_back(Code(It, Type == 2));
      Use(&Main, Codings.back().Main);
      if (Codings.back().Length >= 0) {
        Use(&Length, static_cast<unsigned>(Codings.back().Length));
      }
      if (Codings.back().AlignedLow >= 0) {
        Use(&Low, static_cast<unsigned>(Codings.back().AlignedLow));
      }
      if (It.Length == 0) {
        Plain.push_back(It.Byte);
        Produced++;
      } else {
        for (unsigned I = 0; I < It.Length; I++) {
          // Offsets that reach before the chunk, or are 0, give zero bytes, so that damaged chunks
          // can be built as well without reading outside Plain.
          Plain.push_back(It.Offset != 0 && It.Offset <= Plain.size() ? Plain[Plain.size() - It.Offset] : 0);
        }
        Produced += It.Length;
      }
    }
    std::sort(Main.begin(), Main.end());
    std::sort(Length.begin(), Length.end());
    std::sort(Low.begin(), Low.end());
    Header(Type, Size != 0 ? Size : Produced);
    // With no aligned symbol in use, eight lengths of 3 still make a complete code.
    std::vector<uint8_t> AlignedLengths = Low.empty() ? std::vector<uint8_t>(8, 3) : EvenLengths(8, Low);
    if (Type == 2) {
      for (uint8_t L : AlignedLengths) {
        W.Bits(L, 3);
      }
    }
    std::vector<uint8_t> MainLengths = EvenLengths(kMain, Main);
    if (BendMain) {
      BendMain(&MainLengths);
    }
    // A block whose matches are all short needs no length code, and its lengths are then all zero.
    std::vector<uint8_t> LengthLengths = Length.empty() ? std::vector<uint8_t>(kLengths, 0) : EvenLengths(kLengths, Length);
    if (BendLength) {
      BendLength(&LengthLengths);
    }
    // The main lengths go out in two parts, literals and matches, each with its own pretree, so no
    // run crosses symbol 256.
    Lengths(&MainPrevious_, MainLengths, 0, 256);
    Lengths(&MainPrevious_, MainLengths, 256, kMain - 256);
    Lengths(&LengthPrevious_, LengthLengths, 0, kLengths);
    HuffmanWriter MainCode(MainLengths), LengthCode(LengthLengths), AlignedCode(AlignedLengths);
    if (BendLength) {
      LengthCode = HuffmanWriter(EvenLengths(kLengths, Length));  // still write the symbols used
    }
    // Second pass. The order is fixed: main symbol, length symbol, plain offset bits, aligned
    // symbol. For a literal the footer has no bits and writes nothing.
    for (const Coding &C : Codings) {
      MainCode.Put(&W, C.Main);
      if (C.Length >= 0) {
        LengthCode.Put(&W, static_cast<unsigned>(C.Length));
      }
      W.Bits(C.Footer, C.FooterBits);
      if (C.AlignedLow >= 0) {
        AlignedCode.Put(&W, static_cast<unsigned>(C.AlignedLow));
      }
    }
  }
  // A chunk starts with all previous lengths 0 and all repeated offsets 1; a first block is coded
  // against these.
  std::vector<uint8_t> MainPrevious_ = std::vector<uint8_t>(kMain, 0);
  std::vector<uint8_t> LengthPrevious_ = std::vector<uint8_t>(kLengths, 0);
  std::array<uint32_t, 3> R_ = {1, 1, 1};
};

// Bytes without 0xE8, so the call translation leaves them alone.
std::vector<Item> Counting(unsigned Count, unsigned Step = 7) {
  std::vector<Item> Items;
  for (unsigned I = 0; I < Count; I++) {
    // The remainder keeps every byte below 0xD0. With steps 3, 7 and 11 all 208 values come up
    // before any repeats.
    Items.push_back(Lit(static_cast<uint8_t>(I * Step % 0xD0)));
  }
  return Items;
}

// Counting literals, then matches of every slot from 3 on at both ends of
// its range, up to the window's largest offset, 32765; lengths from 2 to
// 257 in turn, filler matches between.
std::vector<Item> EverySlot() {
  std::vector<Item> Items = Counting(300);
  unsigned Position = 300;
  unsigned Length = 2;
  for (unsigned Slot = 3; Slot < 30; Slot++) {
    // The two are the smallest and the largest offset of the slot, less the 2 that Code adds back.
    // For slot 29 they are 24574 and 32765.
    for (unsigned Offset : {kSlots.Base[Slot] - 2, kSlots.Base[Slot] - 2 + (1u << kSlots.Footer[Slot]) - 1}) {
      // An offset is valid only once that many bytes exist, so filler brings the position up to it
      // first.
      while (Position < Offset) {
        unsigned L = std::min(257u, Offset - Position);
        // A single missing byte needs a literal, as matches start at 2. The filler's offsets stay
        // within 1 to 250, inside the 300 bytes already there.
        Items.push_back(L == 1 ? Lit(7) : Copy(1 + Position % 250, L));
        Position += L;
      }
      // Cut to what is left of the chunk: the last match starts at 32765 and has room for 3 bytes.
      Length = std::min(Length % 256 + 2, NTFS_LZX_MAX_CHUNK - Position);
      Items.push_back(Copy(Offset, Length));
      Position += Length;
    }
  }
  return Items;
}

struct LzxCase {
  std::string What;
  std::function<LzxChunk()> Make;
};

class LzxChunks : public ::testing::TestWithParam<LzxCase> {};

TEST_P(LzxChunks, DecompressToTheirBytes) {
  LzxChunk C = GetParam().Make();
  Bytes Input = C.W.Finish();
  Bytes Out;
  ASSERT_EQ(Decompress(Input, static_cast<UINT32>(C.Plain.size()), &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, C.Plain);
}

INSTANTIATE_TEST_SUITE_P(
    HandMade, LzxChunks,
    ::testing::Values(
        LzxCase{"verbatim block: offsets of every slot, at both ends of each",
                [] {
                  LzxChunk C;
                  C.Verbatim(EverySlot());
                  return C;
                }},
        LzxCase{"aligned offset block: the same offsets through the aligned code",
                [] {
                  LzxChunk C;
                  C.Aligned(EverySlot());
                  return C;
                }},
        LzxCase{"repeated offsets R0, R1, R2 and their swaps; the longest match",
                [] {
                  LzxChunk C;
                  std::vector<Item> Items = Counting(40);
                  // The queue goes 3,1,1; 5,3,1; 9,5,3 with the new offsets. Then 3 is R2 (3,5,9),
                  // 5 is R1 (5,3,9), 5 is R0, 9 is R2 (9,3,5), 9 is R0, 3 is R1 (3,9,5), 17 and 1
                  // are new (1,17,3), and 17 is R1.
                  for (unsigned Offset : {3u, 5u, 9u, 3u, 5u, 5u, 9u, 9u, 3u, 17u, 1u, 17u}) {
                    Items.push_back(Copy(Offset, 4));
                  }
                  Items.push_back(Copy(1, 257));
                  C.Verbatim(Items);
                  return C;
                }},
        LzxCase{"uncompressed block of odd size between coded blocks, its offsets used after it",
                [] {
                  LzxChunk C;
                  C.Verbatim(Counting(1000));
                  Bytes Stored;
                  for (unsigned I = 0; I < 999; I++) {
                    Stored.push_back(static_cast<UINT8>(I % 0xD0));
                  }
                  // The block ends at byte 1999, so 1999 is the largest offset valid there. The
                  // next block uses the three as R0, R1 and R2.
                  C.Uncompressed(Stored, {5, 300, 1999});
                  C.Aligned({Copy(5, 10), Copy(300, 20), Copy(1999, 30), Lit(1)});
                  return C;
                }},
        LzxCase{"uncompressed block whose header ends on a word: a whole word of padding; a one-symbol main code",
                [] {
                  for (unsigned N = 1;; N++) {
                    LzxChunk C;
                    C.Verbatim(std::vector<Item>(N, Lit(5)));
                    // The next header has 20 bits, so N grows until that header would end on a
                    // word. Each round starts a new chunk.
                    if ((C.W.BitCount() + 20) % 16 == 0) {
                      C.Uncompressed({6, 7, 8}, {1, 1, 1});
                      return C;
                    }
                  }
                }},
        LzxCase{"a chunk of one uncompressed block", [] {
                  LzxChunk C;
                  C.Uncompressed({1, 2, 3, 4}, {1, 1, 1});
                  return C;
                }},
        LzxCase{"code lengths sent as differences from the block before",
                [] {
                  LzxChunk C;
                  C.Verbatim(Counting(500, 3));
                  std::vector<Item> Items = Counting(100, 11);
                  // Length 200 needs a length symbol, which the blocks on either side do not, so
                  // that code goes from empty to used and back to empty.
                  Items.push_back(Copy(100, 200));
                  C.Verbatim(Items);
                  C.Verbatim(Counting(500, 3));
                  return C;
                }},
        LzxCase{"a full chunk in one block of the default size",
                [] {
                  LzxChunk C;
                  std::vector<Item> Items = Counting(200);
                  // 126 matches of 257 and one of 186 fill the chunk to 32768, the size Header
                  // sends as one bit.
                  for (unsigned Position = 200; Position < NTFS_LZX_MAX_CHUNK;) {
                    unsigned L = std::min(257u, NTFS_LZX_MAX_CHUNK - Position);
                    Items.push_back(Copy(200, L));
                    Position += L;
                  }
                  C.Verbatim(Items);
                  return C;
                }},
        LzxCase{"the last block of a short chunk claiming the default size", [] {
                  LzxChunk C;
                  // The block claims 32768 bytes but the chunk holds 100, so the decoder must stop
                  // at the chunk's end and still succeed.
                  C.Verbatim(Counting(100), NTFS_LZX_MAX_CHUNK);
                  return C;
                }}));

// The call translation, undone on the chunk's bytes as stored in one
// uncompressed block: each case puts E8 and a 32-bit field at a position.
struct CallCase {
  const char *What;
  unsigned ChunkSize;
  unsigned At;
  int32_t Stored;
  int32_t Expected;
};

class LzxCalls : public ::testing::TestWithParam<CallCase> {};

TEST_P(LzxCalls, AreTranslatedBackWithinTheirRange) {
  const CallCase &C = GetParam();
  Bytes Stored(C.ChunkSize, 0x90);
  auto Put = [](Bytes *B, unsigned At, int32_t Value) {
    for (int I = 0; I < 4; I++) {
      (*B)[At + 1 + I] = static_cast<UINT8>(static_cast<uint32_t>(Value) >> (8 * I));
    }
  };
  Stored[C.At] = 0xE8;
  Put(&Stored, C.At, C.Stored);
  Bytes Expected = Stored;
  Put(&Expected, C.At, C.Expected);
  LzxChunk Chunk;
  Chunk.Uncompressed(Stored, {1, 1, 1});
  Bytes Out;
  ASSERT_EQ(Decompress(Chunk.W.Finish(), C.ChunkSize, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Expected);
}

// Only an E8 more than 10 bytes before the end counts: at 89 of 100 the field 100 becomes 11, at
// 90 it stays. Targets from 0 up to 12000000 have the position subtracted, so 50 at 10 gives 40.
// Negative targets down to minus the position get 12000000 added: at 20, -20 changes and -21 does
// not.
INSTANTIATE_TEST_SUITE_P(
    Translation, LzxCalls,
    ::testing::Values(CallCase{"positive target", 100, 10, 50, 40},
                      CallCase{"negative target, no further back than the chunk's start", 100, 20, -20, 12000000 - 20},
                      CallCase{"target before the chunk's start: left alone", 100, 20, -21, -21},
                      CallCase{"target at the translation size: left alone", 100, 30, 12000000, 12000000},
                      CallCase{"last byte translated: 11 before the end", 100, 89, 100, 11},
                      CallCase{"in the last 10 bytes: left alone", 100, 90, 100, 100},
                      CallCase{"a chunk of 11 bytes has only its first byte looked at", 11, 1, 100, 100},
                      CallCase{"a chunk of 12 bytes has its second byte translated", 12, 1, 100, 99},
                      CallCase{"a full chunk, at its last translated byte", NTFS_LZX_MAX_CHUNK, NTFS_LZX_MAX_CHUNK - 11,
                               5, 5 - static_cast<int32_t>(NTFS_LZX_MAX_CHUNK - 11)}));

TEST(LzxCalls, TheFourBytesAfterACallAreNotACall) {
  Bytes Stored(40, 0);
  Stored[5] = 0xE8;
  Stored[6] = 0xE8;  // field 0x000000E8: target 232, and byte 6 is not looked at as a call
  Bytes Expected = Stored;
  // Bytes 6 to 9 become 227. If byte 6 were taken as a call too, the zero field after it would
  // change as well and the comparison would fail.
  int32_t Relative = 232 - 5;
  for (int I = 0; I < 4; I++) {
    Expected[6 + I] = static_cast<UINT8>(static_cast<uint32_t>(Relative) >> (8 * I));
  }
  LzxChunk Chunk;
  Chunk.Uncompressed(Stored, {1, 1, 1});
  Bytes Out;
  ASSERT_EQ(Decompress(Chunk.W.Finish(), 40, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Expected);
}

struct BadLzx {
  const char *What;
  std::function<Bytes()> Make;
  UINT32 ChunkSize;
};

class LzxCorrupt : public ::testing::TestWithParam<BadLzx> {};

TEST_P(LzxCorrupt, IsRefused) {
  Bytes Out;
  EXPECT_EQ(Decompress(GetParam().Make(), GetParam().ChunkSize, &Out), EFI_VOLUME_CORRUPTED);
}

Bytes Written(std::function<void(LzxChunk *)> Build) {
  LzxChunk C;
  Build(&C);
  return C.W.Finish();
}

// Most hand-written damage is followed by spare zero bits, so that the refusal comes from the
// damage itself and not from the input running out.
INSTANTIATE_TEST_SUITE_P(
    Damaged, LzxCorrupt,
    ::testing::Values(
        BadLzx{"block type 0", [] { return Written([](LzxChunk *C) { C->Header(0, 100); C->W.Bits(0, 32); }); }, 100},
        BadLzx{"block type 4", [] { return Written([](LzxChunk *C) { C->Header(4, 100); C->W.Bits(0, 32); }); }, 100},
        BadLzx{"block of size 0", [] { return Written([](LzxChunk *C) { C->Header(1, 0); C->W.Bits(0, 32); }); }, 100},
        BadLzx{"over-subscribed pretree",
               [] {
                 return Written([](LzxChunk *C) {
                   C->Header(1, 100);
                   // Twenty codes of length 1, where only two can exist.
                   for (int I = 0; I < 20; I++) {
                     C->W.Bits(1, 4);
                   }
                   C->W.Bits(0, 32);
                 });
               },
               100},
        BadLzx{"incomplete main code",
               [] {
                 return Written([](LzxChunk *C) {
                   // Three codes of length 2 fill three quarters of the code space.
                   C->BendMain = [](std::vector<uint8_t> *L) { (*L)[0] = 2, (*L)[1] = 2, (*L)[2] = 2; };
                   C->Verbatim({Lit(0), Lit(1)});
                 });
               },
               2},
        BadLzx{"over-subscribed main code",
               [] {
                 return Written([](LzxChunk *C) {
                   // Symbols 0 and 1 already use both codes of length 1.
                   C->BendMain = [](std::vector<uint8_t> *L) { (*L)[2] = 1; };
                   C->Verbatim({Lit(0), Lit(1)});
                 });
               },
               2},
        BadLzx{"match reaching one byte before the chunk's start",
               [] { return Written([](LzxChunk *C) { C->Verbatim({Lit(1), Lit(2), Copy(3, 2)}); }); }, 4},
        BadLzx{"match running past the chunk's end",
               [] { return Written([](LzxChunk *C) { C->Verbatim({Lit(1), Copy(1, 20)}, 10); }); }, 10},
        BadLzx{"offset 0 from an uncompressed block's repeated offsets",
               [] {
                 return Written([](LzxChunk *C) {
                   // The stored zero becomes R0, so the copy below is coded as slot 0 and the
                   // decoder meets the offset only when it uses it.
                   C->Uncompressed({1, 2, 3, 4}, {0, 1, 1});
                   C->Verbatim({Lit(9), Copy(0, 2)});  // slot 0: R0
                 });
               },
               7},
        BadLzx{"uncompressed block longer than the input",
               [] {
                 Bytes B = Written([](LzxChunk *C) { C->Uncompressed(Bytes(50, 1), {1, 1, 1}); });
                 // The block's size is even and has no pad byte, so the cut takes real data.
                 B.resize(B.size() - 2);
                 return B;
               },
               50},
        BadLzx{"zero run past the 256 literal lengths",
               [] {
                 return Written([](LzxChunk *C) {
                   C->Header(1, 10);
                   HuffmanWriter Pretree = EvenPretree(&C->W);
                   for (int I = 0; I < 6; I++) {  // 5 * 51 zeros, then 51 more where 1 is left
                     Pretree.Put(&C->W, 18);
                     // 31 is the longest run, 51 zeros.
                     C->W.Bits(31, 5);
                   }
                   C->W.Bits(0, 32);
                   C->W.Bits(0, 32);
                 });
               },
               10},
        BadLzx{"run of one difference whose difference is a run symbol",
               [] {
                 return Written([](LzxChunk *C) {
                   C->Header(1, 10);
                   HuffmanWriter Pretree = EvenPretree(&C->W);
                   Pretree.Put(&C->W, 19);
                   // A run of four; the symbol after it must be a difference from 0 to 16, and 17
                   // is not.
                   C->W.Bits(0, 1);
                   Pretree.Put(&C->W, 17);
                   C->W.Bits(0, 32);
                   C->W.Bits(0, 32);
                 });
               },
               10},
        BadLzx{"match of a length the empty length code cannot give",
               [] {
                 return Written([](LzxChunk *C) {
                   // Length 9 needs length symbol 0. Only the lengths sent are emptied: Coded
                   // still writes the symbol's bits, so the decoder meets a match it has no code
                   // for.
                   C->BendLength = [](std::vector<uint8_t> *L) { L->assign(L->size(), 0); };
                   C->Verbatim({Lit(1), Copy(1, 9)});
                 });
               },
               10}));

// Cut anywhere, a chunk either fails or, when only words the decoder did
// not need were cut, still gives its exact bytes.
TEST(LzxTruncated, EveryCutFailsOrGivesTheSameBytes) {
  LzxChunk C;
  std::vector<Item> Items = Counting(200);
  for (unsigned I = 1; I < 40; I++) {
    // Offsets 5 to 195 all lie within the 200 literals.
    Items.push_back(Copy(I * 5, 3 + I));
  }
  C.Verbatim(Items);
  // Odd size, so the cuts also fall around the pad byte and the three offsets.
  C.Uncompressed(Bytes(33, 0x42), {7, 8, 9});
  C.Aligned({Copy(100, 50), Copy(64, 20), Lit(3)});
  Bytes Full = C.W.Finish();
  size_t Failed = CutsThatFail(Full, C.Plain, Decompress);
  // Keeps the test from passing when many cuts succeed: all but a couple have to fail.
  EXPECT_GE(Failed, Full.size() - 2);
}

TEST(LzxParameters, ChunkSizesOutsideTheFormatAreTheCallersError) {
  auto Context = std::make_unique<NTFS_LZX_CONTEXT>();
  Bytes In(16, 0);
  Bytes Out(1);
  UINT32 Produced = 7;
  // Out has room for one byte, so the size must be refused before anything is written. The status
  // differs from the one for damaged input.
  EXPECT_EQ(NtfsLzxDecompress(Context.get(), In.data(), 16, Out.data(), 0, &Produced), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NtfsLzxDecompress(Context.get(), In.data(), 16, Out.data(), NTFS_LZX_MAX_CHUNK + 1, &Produced),
            EFI_INVALID_PARAMETER);
}

TEST(LzxRoundTrip, WimCompressorOutput) {
  if (!WimAvailable()) {
    GTEST_SKIP() << "no WIM library";
  }
  // The sizes include 11, at the edge of call translation, and those around 4096 and the full
  // chunk. The lower bound makes a run that tried almost nothing fail.
  EXPECT_GE(WimRoundTrips(WimCodec::Lzx, NTFS_LZX_MAX_CHUNK, {1, 11, 4095, 4096, 4097, 32767, 32768}, Decompress), 85u);
}

}  // namespace
