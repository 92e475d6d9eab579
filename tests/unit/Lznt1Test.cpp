// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// NTFS compression units: hand-made chunks at the format's edges, each
// corruption, and round trips through the test compressor. Inputs and
// outputs live in vectors of exactly their own size, so a read or write
// past either is an AddressSanitizer error.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CodecSamples.h"
#include "Lznt1Compressor.h"
#include "ntfs/Lznt1.h"

using lznt1test::ChunkWriter;
using Bytes = std::vector<UINT8>;

namespace {

// Tests the decompression of one NTFS compression unit. ChunkWriter builds the compressed input
// while Counting and Reference append the same bytes to Plain, so each good case carries its own
// expected output. Good units must decode to those bytes followed by zeros up to the unit size,
// damaged ones must return EFI_VOLUME_CORRUPTED, and the round trips feed the decoder from the
// test compressor. A unit is split into slots of 4096 bytes, each filled by one chunk, and a new
// ChunkWriter is needed per chunk because positions count from the chunk's start.
constexpr UINT32 kUnit = 65536;

void Append(Bytes *To, const Bytes &More) { To->insert(To->end(), More.begin(), More.end()); }

// Literals 0, 1, 2, ... (mod 251, so no run repeats early) up to position Count.
void Counting(ChunkWriter *W, Bytes *Plain, unsigned Count) {
  // Count is a position to reach, not a number of bytes to add: a writer already at or past Count
  // gets nothing. The values restart at 0 with each new writer, even when Plain already holds
  // earlier chunks.
  while (W->Position() < Count) {
    UINT8 Byte = static_cast<UINT8>(W->Position() % 251);
    W->Literal(Byte);
    Plain->push_back(Byte);
  }
}

// A back-reference written to W and applied to Plain the way the format means it.
void Reference(ChunkWriter *W, Bytes *Plain, unsigned Offset, unsigned Length) {
  W->Match(Offset, Length);
  for (unsigned I = 0; I < Length; I++) {
    // One byte at a time, so a reference longer than its offset reads bytes it has just written.
    // After "ab", offset 2 and length 7 give "abababa". A block copy would not do this.
    Plain->push_back((*Plain)[Plain->size() - Offset]);
  }
}

struct Built {
  Bytes Input;
  Bytes Plain;  // the unit's bytes before the zero tail
};

struct UnitCase {
  std::string What;
  std::function<Built()> Make;
  UINT32 UnitSize = kUnit;
};

// At position P, the farthest and longest reference the token allows there.
UnitCase SplitAt(unsigned P) {
  return {"farthest, longest reference at " + std::to_string(P), [P] {
            ChunkWriter W;
            Built B;
            Counting(&W, &B.Plain, P);
            // A token has 16 bits, Bits of them for the length and the rest for the offset.
            // Lengths start at 3, so the longest is 2^Bits - 1 + 3. At P = 16 there are 12 length
            // bits: 4098 is cut to the 4080 bytes left in the chunk, and the farthest offset is
            // 16. At P = 17 there are 11, so the longest is 2050.
            unsigned Bits = lznt1test::LengthBits(P);
            unsigned Longest = std::min((1u << Bits) + 2, NTFS_LZNT1_CHUNK_SIZE - P);
            Reference(&W, &B.Plain, std::min(P, 1u << (16 - Bits)), Longest);
            B.Input = W.Finish();
            return B;
          }};
}

std::vector<UnitCase> GoodUnits() {
  std::vector<UnitCase> Cases = {
      {"literals only, across two flag groups",
       [] {
         ChunkWriter W;
         Built B;
         // A flag byte covers eight items, so the second one here covers just three.
         Counting(&W, &B.Plain, 11);
         B.Input = W.Finish();
         return B;
       }},
      {"longest reference: one literal repeated through the chunk",
       [] {
         ChunkWriter W;
         Built B;
         W.Literal('z');
         B.Plain.push_back('z');
         // One literal and 4095 copies of it fill the chunk exactly.
         Reference(&W, &B.Plain, 1, NTFS_LZNT1_CHUNK_SIZE - 1);
         B.Input = W.Finish();
         return B;
       }},
      {"overlapping copies: offset 1 and offset 2 shorter than their lengths",
       [] {
         ChunkWriter W;
         Built B;
         W.Literal('a');
         B.Plain.push_back('a');
         Reference(&W, &B.Plain, 1, 9);
         W.Literal('b');
         B.Plain.push_back('b');
         // Plain is now ten times 'a' and one 'b'; the copy continues the pair "ab" for seven
         // bytes, which makes 18 in all.
         Reference(&W, &B.Plain, 2, 7);
         B.Input = W.Finish();
         return B;
       }},
      {"stored chunk, then a compressed one in the next slot",
       [] {
         Built B;
         for (unsigned I = 0; I < NTFS_LZNT1_CHUNK_SIZE; I++) {
           B.Plain.push_back(static_cast<UINT8>(I * 7));
         }
         B.Input = lznt1test::StoredChunk(B.Plain.data(), B.Plain.size());
         ChunkWriter W;
         // The new writer starts at position 0, so the values 0 to 4 follow the 4096 stored bytes.
         Counting(&W, &B.Plain, 5);
         Append(&B.Input, W.Finish());
         return B;
       }},
      {"short chunk: the rest of its slot is zeros, the next chunk starts at 4096",
       [] {
         Built B;
         ChunkWriter First;
         Counting(&First, &B.Plain, 10);
         // The gap counts as output: 10 bytes are padded to 4096 and the second chunk adds 3, so
         // Produced must be 4099.
         B.Plain.resize(NTFS_LZNT1_CHUNK_SIZE, 0);
         ChunkWriter Second;
         Counting(&Second, &B.Plain, 3);
         B.Input = First.Finish();
         Append(&B.Input, Second.Finish());
         return B;
       }},
      {"zero header ends the unit early; what follows it is not read",
       [] {
         ChunkWriter W;
         Built B;
         Counting(&W, &B.Plain, 100);
         B.Input = W.Finish();
         Append(&B.Input, {0, 0, 0xFF, 0xBF, 0x12, 0x34});
         return B;
       }},
      {"input ends after a chunk, with one stray byte",
       [] {
         ChunkWriter W;
         Built B;
         Counting(&W, &B.Plain, 4);
         B.Input = W.Finish();
         // One byte cannot hold a two-byte chunk header, so the decoder has to end the unit here
         // with success and not report damage.
         B.Input.push_back(0x55);
         return B;
       }},
      {"empty input: a unit of zeros", [] { return Built{}; }},
      {"sixteen full chunks fill the unit", [] {
         Built B;
         // 16 * 4096 is the whole unit, so decoding must stop because the output is full and the
         // input is used up, with no zero header to end it.
         for (int Chunk = 0; Chunk < 16; Chunk++) {
           ChunkWriter W;
           W.Literal(static_cast<UINT8>(Chunk));
           B.Plain.push_back(static_cast<UINT8>(Chunk));
           Reference(&W, &B.Plain, 1, NTFS_LZNT1_CHUNK_SIZE - 1);
           Append(&B.Input, W.Finish());
         }
         return B;
       }}};
  // The split between offset and length bits changes just after each power of two, so P and P + 1
  // test both sides of each change, up to 2048 and 2049.
  for (unsigned P = 16; P <= 2048; P *= 2) {
    Cases.push_back(SplitAt(P));
    Cases.push_back(SplitAt(P + 1));
  }
  Cases.push_back({"farthest reference at the chunk's last three bytes", [] {
                     ChunkWriter W;
                     Built B;
                     Counting(&W, &B.Plain, 4 * 251);
                     // Fills the chunk up to position 4093 with references that continue the
                     // counting pattern. From 1004 the steps are 66, then 34 up to 2056, then 18,
                     // which leaves a last one of 3. A different start could leave 1 or 2 bytes,
                     // too few for any reference.
                     while (W.Position() < NTFS_LZNT1_CHUNK_SIZE - 3) {
                       unsigned Longest = (1u << lznt1test::LengthBits(W.Position())) + 2;
                       Reference(&W, &B.Plain, 4 * 251, std::min(Longest, NTFS_LZNT1_CHUNK_SIZE - 3 - W.Position()));
                     }
                     // Reaches back to the chunk's first byte and copies the values 0, 1 and 2
                     // into its last three places.
                     Reference(&W, &B.Plain, NTFS_LZNT1_CHUNK_SIZE - 3, 3);
                     B.Input = W.Finish();
                     return B;
                   }});
  return Cases;
}

class Lznt1Units : public ::testing::TestWithParam<UnitCase> {};

TEST_P(Lznt1Units, DecompressToTheirBytesThenZeros) {
  const UnitCase &C = GetParam();
  Built B = C.Make();
  // The 0xEE fill makes a tail the decoder failed to zero show up in the comparison.
  Bytes Out(C.UnitSize, 0xEE);
  UINT32 Produced = 0;
  ASSERT_EQ(NtfsLznt1DecompressUnit(B.Input.data(), static_cast<UINT32>(B.Input.size()), Out.data(), C.UnitSize,
                                    &Produced),
            EFI_SUCCESS);
  Bytes Expected = B.Plain;
  Expected.resize(C.UnitSize, 0);
  EXPECT_EQ(Out, Expected);
  // Produced stops where the last chunk's output ends and leaves out the zero tail; for empty
  // input it is 0.
  EXPECT_EQ(Produced, B.Plain.size());
}

INSTANTIATE_TEST_SUITE_P(HandMade, Lznt1Units, ::testing::ValuesIn(GoodUnits()));

struct BadCase {
  const char *What;
  std::function<Bytes()> Make;
  UINT32 UnitSize;
};

Bytes Chunk(std::function<void(ChunkWriter *)> Items) {
  ChunkWriter W;
  Items(&W);
  return W.Finish();
}

void Literals(ChunkWriter *W, unsigned Count) {
  Bytes Ignored;
  // Counting takes an end position, so the current one is added to get Count more literals.
  Counting(W, &Ignored, W->Position() + Count);
}

class Lznt1Corrupt : public ::testing::TestWithParam<BadCase> {};

TEST_P(Lznt1Corrupt, IsRefused) {
  const BadCase &C = GetParam();
  Bytes Input = C.Make();
  Bytes Out(C.UnitSize);
  UINT32 Produced = 0;
  EXPECT_EQ(NtfsLznt1DecompressUnit(Input.data(), static_cast<UINT32>(Input.size()), Out.data(), C.UnitSize, &Produced),
            EFI_VOLUME_CORRUPTED);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, Lznt1Corrupt,
    ::testing::Values(
        BadCase{"header claims one byte more than the input holds",
                [] {
                  // The header still counts the byte removed on the next line.
                  Bytes B = Chunk([](ChunkWriter *W) { Literals(W, 20); });
                  B.pop_back();
                  return B;
                },
                kUnit},
        BadCase{"stored chunk header claims 4096 bytes, 10 follow",
                [] {
                  Bytes B = lznt1test::ChunkHeader(NTFS_LZNT1_CHUNK_SIZE, false);
                  // Two header bytes and ten bytes of data.
                  B.resize(12, 'x');
                  return B;
                },
                kUnit},
        BadCase{"reference as the chunk's first item", [] { return Chunk([](ChunkWriter *W) { W->Match(1, 3); }); },
                kUnit},
        BadCase{"reference one byte before the chunk's start",
                [] {
                  return Chunk([](ChunkWriter *W) {
                    Literals(W, 5);
                    W->Match(6, 3);
                  });
                },
                kUnit},
        BadCase{"reference into the previous chunk's bytes",
                [] {
                  Bytes B = Chunk([](ChunkWriter *W) {
                    W->Literal('a');
                    W->Match(1, NTFS_LZNT1_CHUNK_SIZE - 1);
                  });
                  Append(&B, Chunk([](ChunkWriter *W) {
                           Literals(W, 3);
                           // Offset 4 at position 3 points to the last byte of the first chunk.
                           // That byte exists in the output buffer, so a check against the unit's
                           // start alone would let it through.
                           W->Match(4, 3);
                         }));
                  return B;
                },
                kUnit},
        BadCase{"reference running past 4096 bytes in its chunk",
                [] {
                  return Chunk([](ChunkWriter *W) {
                    W->Literal('a');
                    // Brings the position to 4094, so the next reference, of the shortest length,
                    // ends at 4097.
                    W->Match(1, NTFS_LZNT1_CHUNK_SIZE - 1 - 2);
                    W->Match(1, 3);
                  });
                },
                kUnit},
        BadCase{"literal past 4096 bytes in its chunk",
                [] {
                  return Chunk([](ChunkWriter *W) {
                    W->Literal('a');
                    W->Match(1, NTFS_LZNT1_CHUNK_SIZE - 1);
                    W->Literal('b');
                  });
                },
                kUnit},
        BadCase{"reference token cut by the end of the chunk's data",
                [] {
                  Bytes B = Chunk([](ChunkWriter *W) {
                    Literals(W, 4);
                    W->Match(2, 3);
                  });
                  B.pop_back();
                  // The data was a flag byte, four literals and a two-byte token, 7 bytes, which
                  // the header stores as 6. Lowering it to 5 needs no borrow from the second
                  // header byte, and it matches the shortened input, so only the cut token is
                  // wrong.
                  B[0]--;  // the header now ends the data inside the token
                  return B;
                },
                kUnit},
        BadCase{"a third chunk in a unit of two",
                [] {
                  Bytes B;
                  // Each chunk takes a whole 4096-byte slot although it gives two bytes, so the
                  // third would start at 8192, the unit's end.
                  for (int I = 0; I < 3; I++) {
                    Append(&B, Chunk([](ChunkWriter *W) { Literals(W, 2); }));
                  }
                  return B;
                },
                2 * NTFS_LZNT1_CHUNK_SIZE},
        BadCase{"stored chunk longer than the unit's last, short slot",
                [] {
                  Bytes Plain(NTFS_LZNT1_CHUNK_SIZE, 'q');
                  Bytes B = lznt1test::StoredChunk(Plain.data(), Plain.size());
                  // The second slot has only 2048 bytes left for 4096 stored ones.
                  Append(&B, lznt1test::StoredChunk(Plain.data(), Plain.size()));
                  return B;
                },
                NTFS_LZNT1_CHUNK_SIZE + 2048}));

TEST(Lznt1RoundTrip, TextZerosRandomAndMixedOfEverySize) {
  std::vector<std::pair<std::string, Bytes>> Kinds;
  // The sizes lie at and around the edges of a chunk and of the unit.
  for (size_t Size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65535}, size_t{65536}}) {
    for (auto &Kind : codectest::Samples(Size)) {
      Kinds.push_back(std::move(Kind));
    }
  }
  for (const auto &[Kind, Plain] : Kinds) {
    Bytes Input = lznt1test::CompressUnit(Plain);
    Bytes Out(kUnit, 0xEE);
    UINT32 Produced = 0;
    ASSERT_EQ(NtfsLznt1DecompressUnit(Input.data(), static_cast<UINT32>(Input.size()), Out.data(), kUnit, &Produced),
              EFI_SUCCESS)
        << Kind << " " << Plain.size();
    Bytes Expected = Plain;
    Expected.resize(kUnit, 0);
    EXPECT_EQ(Out, Expected) << Kind << " " << Plain.size();
    // Holds for plain bytes that end in zeros too, so the compressor cannot leave them to the zero
    // tail.
    EXPECT_EQ(Produced, Plain.size()) << Kind;
  }
}

}  // namespace
