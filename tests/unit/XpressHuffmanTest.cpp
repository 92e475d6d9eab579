// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// XPRESS with Huffman coding: hand-made chunks at the format's edges (codes
// of one symbol and of all 512, the longest match in both length forms,
// the widest offset), each corruption, truncation at every length, and
// round trips through the WIM library's compressor. Inputs and outputs
// live in vectors of exactly their own size.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BitWriter16.h"
#include "CodecChecks.h"
#include "WimCompressors.h"
#include "ntfs/XpressHuffman.h"

using namespace codectest;
using Bytes = std::vector<UINT8>;

namespace {

// A chunk written item by item, with the plain bytes it stands for.
class XpressChunk {
 public:
  // Lengths holds one code length for each of the 512 symbols; a test has to give a length to each
  // symbol its items will use.
  explicit XpressChunk(const std::vector<uint8_t> &Lengths) : Code_(Lengths) {}
  static std::vector<unsigned> AllSymbols() {
    std::vector<unsigned> All;
    for (unsigned S = 0; S < 512; S++) {
      All.push_back(S);
    }
    return All;
  }

  // Each item goes both into the coded stream and into Plain, so the expected output grows in step
  // with the input.
  void Literal(uint8_t Byte) {
    Code_.Put(&W_, Byte);
    Plain.push_back(Byte);
  }
  // Wide: a long length in its 32-bit form.
  void Match(unsigned Offset, unsigned Length, bool Wide = false) {
    unsigned Bits = 0;
    // Leaves Bits as the position of Offset's highest set bit: offset 5 gives 2, since 4 <= 5 < 8.
    while ((2u << Bits) <= Offset) {
      Bits++;
    }
    // Lengths 3 to 17 fit the symbol's low four bits as 0 to 14; 15 says that length bytes follow.
    unsigned Field = std::min(Length - 3, 15u);
    // Symbols below 256 are literals. Offset 5 with length 20 gives 256 + 2 * 16 + 15 = 303.
    Code_.Put(&W_, 256 + Bits * 16 + Field);
    if (Field == 15) {
      unsigned Rest = Length - 3 - 15;
      // One byte covers a Rest of 0 to 254, that is lengths 18 to 272; the value 255 is kept as
      // the mark of a longer form.
      if (Rest < 255 && !Wide) {
        W_.Byte(static_cast<uint8_t>(Rest));
      } else {
        W_.Byte(255);
        // The longer forms carry Length - 3 whole, not Rest: length 273 is written as 255, then
        // 270. A zero in these two bytes announces the four-byte form.
        Word(Wide ? 0 : Length - 3, 2);
        if (Wide) {
          Word(Length - 3, 4);
        }
      }
    }
    // The offset's bits below its highest come last, after any length bytes. Offset 5 leaves 1 in
    // two bits; offset 1 needs no bits.
    W_.Bits(Offset - (1u << Bits), Bits);
    for (unsigned I = 0; I < Length; I++) {
      // Copying byte by byte lets a match overlap its own output, so offset 1 repeats the last
      // byte. An offset beyond the start yields 0, which lets a corrupt chunk be built without
      // reading outside Plain.
      Plain.push_back(Offset <= Plain.size() ? Plain[Plain.size() - Offset] : 0);
    }
  }
  // Writes the low byte first, so 297 (0x0129) in two bytes becomes 0x29, 0x01.
  void Word(uint32_t Value, unsigned Size) {
    for (unsigned I = 0; I < Size; I++) {
      W_.Byte(static_cast<uint8_t>(Value >> (8 * I)));
    }
  }
  // Lets a test add raw bits that belong to no symbol; Plain does not follow them.
  BitWriter16 &Writer() { return W_; }
  Bytes Finish() {
    Bytes Out;
    for (unsigned I = 0; I < 256; I++) {
      // Two four-bit lengths share a byte, the even symbol in the low half. With only 'A' (65) at
      // length 1, byte 32 is 0x10.
      Out.push_back(static_cast<UINT8>(Code_.Lengths[2 * I] | (Code_.Lengths[2 * I + 1] << 4)));
    }
    Bytes Stream = W_.Finish();
    Out.insert(Out.end(), Stream.begin(), Stream.end());
    return Out;
  }
  // What the chunk should decompress to; its size also serves as the chunk size.
  Bytes Plain;

 private:
  HuffmanWriter Code_;
  BitWriter16 W_{16};
};

EFI_STATUS Decompress(const Bytes &Input, UINT32 ChunkSize, Bytes *Out) {
  auto Context = std::make_unique<NTFS_XPRESS_CONTEXT>();
  // The filler makes output bytes the decoder never wrote show up in the comparison with the
  // expected bytes.
  Out->assign(ChunkSize, 0xEE);
  UINT32 Produced = 0;
  EFI_STATUS Status = NtfsXpressHuffmanDecompress(Context.get(), Input.data(), static_cast<UINT32>(Input.size()),
                                                  Out->data(), ChunkSize, &Produced);
  if (Status == EFI_SUCCESS) {
    EXPECT_EQ(Produced, ChunkSize);
  }
  return Status;
}

struct XpressCase {
  std::string What;
  std::function<XpressChunk()> Make;
};

class XpressChunks : public ::testing::TestWithParam<XpressCase> {};

TEST_P(XpressChunks, DecompressToTheirBytes) {
  XpressChunk C = GetParam().Make();
  Bytes Input = C.Finish();
  Bytes Out;
  // A failed decompression ends the test here, so the filler is not compared as if it were output.
  ASSERT_EQ(Decompress(Input, static_cast<UINT32>(C.Plain.size()), &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, C.Plain);
}

INSTANTIATE_TEST_SUITE_P(
    HandMade, XpressChunks,
    ::testing::Values(
        XpressCase{"all 512 symbols: every literal, then a match of every offset width and length field",
                   [] {
                     XpressChunk C(EvenLengths(512, XpressChunk::AllSymbols()));
                     for (unsigned B = 0; B < 256; B++) {
                       C.Literal(static_cast<uint8_t>(B));
                     }
                     for (unsigned Bits = 0; Bits <= 8; Bits++) {
                       for (unsigned Field = 0; Field < 15; Field++) {
                         // The remainder keeps the offset within its width: Bits 3 and Field 10
                         // give offset 8 + 2 and length 13. Fields stop at 14, so no length bytes
                         // are written here.
                         C.Match((1u << Bits) + Field % (1u << Bits), Field + 3);
                       }
                     }
                     return C;
                   }},
        XpressCase{"one symbol: a literal of a 1-bit code",
                   [] {
                     XpressChunk C(EvenLengths(512, {'A'}));
                     for (int I = 0; I < 1000; I++) {
                       C.Literal('A');
                     }
                     return C;
                   }},
        XpressCase{"longest match in the 16-bit length form",
                   [] {
                     XpressChunk C(EvenLengths(512, {'x', 256 + 15}));
                     C.Literal('x');
                     // With the literal before it, this match fills the largest chunk exactly.
                     C.Match(1, NTFS_XPRESS_MAX_CHUNK - 1);
                     return C;
                   }},
        XpressCase{"longest match in the 32-bit length form",
                   [] {
                     XpressChunk C(EvenLengths(512, {'x', 256 + 15}));
                     C.Literal('x');
                     C.Match(1, NTFS_XPRESS_MAX_CHUNK - 1, true);
                     return C;
                   }},
        XpressCase{"length byte at its edges: 18, 272, then the 16-bit form's least, 273",
                   [] {
                     // Offsets 2 and 3 have the same width, so the last symbol serves both of
                     // those matches.
                     XpressChunk C(EvenLengths(512, {'a', 'b', 256 + 15, 256 + 16 + 15}));
                     C.Literal('a');
                     C.Literal('b');
                     C.Match(2, 18);
                     C.Match(1, 272);
                     C.Match(3, 273);
                     return C;
                   }},
        XpressCase{"codes of every length up to 15, the longest beyond the lookup table, literals and matches",
                   [] {
                     // Lengths 1 to 14 and two of 15: a complete code.
                     std::vector<unsigned> Symbols = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                                                      'j', 'k', 256 + 2, 256 + 16 * 3 + 15, 'z', 256 + 16 + 0, 'y'};
                     std::vector<uint8_t> Lengths(512, 0);
                     for (unsigned I = 0; I < Symbols.size(); I++) {
                       // The sixteenth symbol shares length 15 with the one before it: 1/2 + 1/4 +
                       // ... + 1/2^14 + 2/2^15 = 1, so no bit pattern is left over.
                       Lengths[Symbols[I]] = static_cast<uint8_t>(I < 15 ? I + 1 : 15);
                     }
                     XpressChunk C(Lengths);
                     for (int Round = 0; Round < 3; Round++) {
                       for (unsigned Symbol : Symbols) {
                         if (Symbol < 256) {
                           C.Literal(static_cast<uint8_t>(Symbol));
                         }
                       }
                       // These three matches use exactly the match symbols in the list: 256 + 2,
                       // 256 + 16 * 3 + 15 and 256 + 16. Another offset width or length field
                       // would need a symbol that has no code.
                       C.Match(1, 5);
                       C.Match(9, 18 + Round * 100);
                       C.Match(3, 3);
                     }
                     return C;
                   }},
        XpressCase{"widest offset: 15 bits, to the chunk's first byte",
                   [] {
                     XpressChunk C(EvenLengths(512, {'q', 'r', 256 + 15, 256 + 15 * 16 + 0}));
                     C.Literal('q');
                     C.Literal('r');
                     C.Match(1, 40000);
                     // Two literals and 40000 copied bytes put the first byte 40002 back. That is
                     // 32768 + 7234, hence width 15, and the match copies "qrr".
                     C.Match(40002, 3);
                     return C;
                   }}));

// Builds input straight from table bytes, for length sets that are refused before any symbol
// matters. The callback sees just the 256 table bytes; a stream of zeros is added afterwards.
Bytes Table(std::function<void(Bytes *)> Lengths, size_t StreamBytes) {
  Bytes T(256, 0);
  Lengths(&T);
  T.resize(256 + StreamBytes, 0);
  return T;
}

struct BadXpress {
  const char *What;
  std::function<Bytes()> Make;
  // Given by hand, since a damaged input has no plain bytes to take the size from.
  UINT32 ChunkSize;
};

class XpressCorrupt : public ::testing::TestWithParam<BadXpress> {};

TEST_P(XpressCorrupt, IsRefused) {
  Bytes Out;
  EXPECT_EQ(Decompress(GetParam().Make(), GetParam().ChunkSize, &Out), EFI_VOLUME_CORRUPTED);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, XpressCorrupt,
    ::testing::Values(
        BadXpress{"over-subscribed lengths: three codes of one bit",
                  [] { return Table([](Bytes *T) { (*T)[0] = 0x11, (*T)[1] = 0x01; }, 16); }, 8},
        BadXpress{"incomplete lengths: two codes of two bits",
                  [] { return Table([](Bytes *T) { (*T)[0] = 0x22; }, 16); }, 8},
        BadXpress{"no code at all", [] { return Table([](Bytes *) {}, 16); }, 8},
        BadXpress{"table cut short", [] { return Bytes(255, 0x99); }, 8},
        BadXpress{"a code the one-symbol table does not hold",
                  [] {
                    XpressChunk C(EvenLengths(512, {'A'}));
                    C.Literal('A');
                    // The chunk size of 2 makes the decoder go on to this bit after the literal.
                    C.Writer().Bits(1, 1);
                    return C.Finish();
                  },
                  2},
        BadXpress{"match reaching one byte before the chunk's start",
                  [] {
                    XpressChunk C(EvenLengths(512, {'a', 256 + 16 + 0}));
                    C.Literal('a');
                    // Only one byte precedes the match, so offset 2 points just before it. The
                    // chunk size, 1 + 3, is right, which leaves the offset as the sole error.
                    C.Match(2, 3);
                    return C.Finish();
                  },
                  4},
        BadXpress{"match running past the chunk's end",
                  [] {
                    XpressChunk C(EvenLengths(512, {'a', 256 + 7}));
                    C.Literal('a');
                    // The literal and the match make 11 bytes for a chunk of 10.
                    C.Match(1, 10);
                    return C.Finish();
                  },
                  10},
        BadXpress{"16-bit length below 15",
                  [] {
                    XpressChunk C(EvenLengths(512, {'a', 256 + 15}));
                    C.Literal('a');
                    // Length 300 leaves a Rest of 282, so the stream holds 255 and then 297 in two
                    // bytes.
                    C.Match(1, 300);
                    Bytes B = C.Finish();
                    // The first plain byte after the table's two loaded words is the 255.
                    for (size_t I = 256; I + 2 < B.size(); I++) {
                      // Finds the marker with its length and puts 14 there, a value the symbol's
                      // own field could hold. If nothing matched, the chunk would stay valid for
                      // its 301 bytes and the test would fail, not pass unnoticed.
                      if (B[I] == 255 && B[I + 1] == (297 & 0xFF) && B[I + 2] == (297 >> 8)) {
                        B[I + 1] = 14;
                        B[I + 2] = 0;
                      }
                    }
                    return B;
                  },
                  301}));

// Cut anywhere, a chunk either fails or, when only look-ahead padding was
// cut, still gives its exact bytes; cut inside its bits it fails.
TEST(XpressTruncated, EveryCutFailsOrGivesTheSameBytes) {
  XpressChunk C(EvenLengths(512, XpressChunk::AllSymbols()));
  for (unsigned I = 0; I < 300; I++) {
    C.Literal(static_cast<uint8_t>(I * 37));
    if (I % 7 == 0) {
      C.Match(5, 20 + I);
    }
  }
  Bytes Full = C.Finish();
  size_t Failed = CutsThatFail(Full, C.Plain, Decompress);
  EXPECT_GE(Failed, Full.size() - 4);
}

TEST(XpressRoundTrip, WimCompressorOutputAtEveryChunkSize) {
  if (!WimAvailable()) {
    GTEST_SKIP() << "no WIM library";
  }
  size_t Compressed = 0;
  for (size_t Chunk : {size_t{4096}, size_t{8192}, size_t{16384}, size_t{65536}}) {
    std::vector<size_t> Sizes = {1, 4095, 4096};
    if (Chunk > 4096) {
      // Left out for 4096, where 4097 would exceed the chunk and Chunk would repeat a size already
      // listed.
      Sizes.insert(Sizes.end(), {4097, Chunk});
    }
    Compressed += WimRoundTrips(WimCodec::Xpress, Chunk, Sizes, Decompress);
  }
  // A floor on the summed counts, so that the test cannot pass with hardly anything compressed.
  EXPECT_GT(Compressed, 150u);
}

TEST(XpressParameters, ChunkSizesOutsideTheFormatAreTheCallersError) {
  NTFS_XPRESS_CONTEXT Context;
  // An all-zero table is corrupt in itself, so the status expected below also shows that the chunk
  // size is judged first.
  Bytes In(300, 0);
  Bytes Out(1);
  UINT32 Produced = 7;
  EXPECT_EQ(NtfsXpressHuffmanDecompress(&Context, In.data(), 300, Out.data(), 0, &Produced), EFI_INVALID_PARAMETER);
  // One past the upper limit, as 0 above is one below the least size. Out holds a single byte, so
  // the refusal must come before any output is written.
  EXPECT_EQ(NtfsXpressHuffmanDecompress(&Context, In.data(), 300, Out.data(), NTFS_XPRESS_MAX_CHUNK + 1, &Produced),
            EFI_INVALID_PARAMETER);
}

}  // namespace
