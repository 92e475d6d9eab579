// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Compact OS files: listed with their plain size, read through their
// compressed stream in every algorithm, each chunk decompressed once for a
// sequential read, seeks through the table, and damage refused.

#include "DirTestSupport.h"
#include "CodecSamples.h"
#include "WimCompressors.h"
#include "ReparseFixture.h"
#include "ntfs/Wof.h"

namespace {

using namespace ntfsfix;
using dirtest::NodeOf;

constexpr UINT32 kAlgorithms[] = {NTFS_WOF_XPRESS4K, NTFS_WOF_LZX, NTFS_WOF_XPRESS8K, NTFS_WOF_XPRESS16K};

std::vector<UINT8> Text(size_t Size) { return codectest::SampleText(Size); }

class WofTest : public dirtest::DirTest {
protected:
  std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File, UINTN Piece, EFI_STATUS *Last = nullptr,
                             size_t Limit = SIZE_MAX) {
    std::vector<UINT8> All;
    while (All.size() < Limit) {
      std::vector<UINT8> Bytes(Piece);
      UINTN Got = Piece;
      EFI_STATUS Status = File->Read(File, &Got, Bytes.data());
      All.insert(All.end(), Bytes.begin(), Bytes.begin() + Got);
      if (EFI_ERROR(Status) || Got == 0) {
        if (Last != nullptr) {
          *Last = Status;
        } else {
          EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
        }
        return All;
      }
    }
    return All;
  }
};

// Every algorithm, at the sizes around one chunk, several chunks with a
// tail, and incompressible data stored plainly, reads its plain bytes and
// is listed with its plain size.
TEST_F(WofTest, EveryAlgorithmReadsItsPlainBytes) {
  struct Case {
    const char16_t *Name;
    size_t Size;
    bool Random;
  };
  const Case Cases[] = {{u"empty", 0, false},        {u"one", 1, false},          {u"below", 4095, false},
                        {u"chunk", 4096, false},     {u"above", 4097, false},     {u"several", 3 * 32768 + 1234, false},
                        {u"random", 70001, true}};
  NtfsFixture Vol;
  std::vector<std::pair<std::u16string, std::vector<UINT8>>> Files;
  for (UINT32 Algorithm : kAlgorithms) {
    for (const Case &C : Cases) {
      std::vector<UINT8> Plain = C.Random ? codectest::SampleRandom(C.Size, 5) : Text(C.Size);
      std::u16string Name = std::u16string(C.Name) + u"-" + static_cast<char16_t>(u'0' + Algorithm);
      AddWofFile(Vol, Vol.Root(), Name, Algorithm, Plain.size(), MakeWofStream(Algorithm, Plain).Bytes);
      Files.push_back({Name, Plain});
    }
  }
  Mount(Vol.Build());
  std::map<std::u16string, UINT64> Listed = dirtest::ListedSizes(Root);
  for (const auto &[Name, Plain] : Files) {
    SCOPED_TRACE(std::string(Name.begin(), Name.end()));
    EXPECT_EQ(Listed[Name], Plain.size());
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(Name, &Handle), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(Handle, 5000) == Plain);
    EXPECT_TRUE(NodeOf(Handle)->Reader != nullptr || Plain.empty());
  }
}

// A sequential read in small pieces reads each chunk's stored bytes once,
// the chunks after the first with it; a seek lands in its chunk through
// the table, across chunk ends, and reads only that chunk.
TEST_F(WofTest, ChunksAreDecompressedOnceAndSeeksGoToTheirChunk) {
  NtfsFixture Vol;
  // More stored bytes than one input window holds.
  std::vector<UINT8> Plain = Text(48 * 4096 + 77);
  WofStream Stream = MakeWofStream(NTFS_WOF_XPRESS4K, Plain);
  UINT64 DataBytes = Stream.Bytes.size() - Stream.ChunkStart[0];
  ASSERT_GT(DataBytes, NTFS_WOF_INPUT_WINDOW);
  AddWofFile(Vol, Vol.Root(), u"file", NTFS_WOF_XPRESS4K, Plain.size(), Stream.Bytes);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"file", &Handle), EFI_SUCCESS);
  Mounted.Disk->ClearReadLog();
  EXPECT_TRUE(ReadAll(Handle, 100) == Plain);
  // One read of the table window, then the chunks read on together a
  // window at a time (each window ends inside a chunk, read again with the
  // next one).
  EXPECT_LE(Mounted.Disk->ReadLog().size(), 1 + DataBytes / (NTFS_WOF_INPUT_WINDOW - 4096) + 1);

  for (UINT64 At : {UINT64{4096 * 7 - 3}, UINT64{5}, UINT64{4096 * 48 + 70}, UINT64{4096 * 3}}) {
    ASSERT_EQ(Handle->SetPosition(Handle, At), EFI_SUCCESS);
    std::vector<UINT8> Bytes(10);
    UINTN Got = Bytes.size();
    ASSERT_EQ(Handle->Read(Handle, &Got, Bytes.data()), EFI_SUCCESS);
    ASSERT_EQ(Got, std::min<UINT64>(10, Plain.size() - At));
    EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.begin() + Got, Plain.begin() + At)) << At;
  }
  Mounted.Disk->ClearReadLog();
  ASSERT_EQ(Handle->SetPosition(Handle, 4096 * 30 + 5), EFI_SUCCESS);
  std::vector<UINT8> Bytes(10);
  UINTN Got = Bytes.size();
  ASSERT_EQ(Handle->Read(Handle, &Got, Bytes.data()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Plain.begin() + 4096 * 30 + 5));
  UINT64 Read = 0;
  for (const sim::ReadRecord &R : Mounted.Disk->ReadLog()) {
    Read += R.Size;
  }
  EXPECT_EQ(Read, Stream.Stored[30]);
}

// A chunk whose stored size equals its plain size is taken as it is; the
// reader never decompresses it.
TEST_F(WofTest, ChunksStoredPlainly) {
  NtfsFixture Vol;
  std::vector<UINT8> Plain = Text(3 * 8192 + 5);
  AddWofFile(Vol, Vol.Root(), u"file", NTFS_WOF_XPRESS8K, Plain.size(),
             MakeWofStream(NTFS_WOF_XPRESS8K, Plain, false).Bytes);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"file", &Handle), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Handle, 3000) == Plain);
}

// Damage in the table or a chunk fails the read of the chunk it touches
// with EFI_VOLUME_CORRUPTED, after the good chunks before it, and never
// gives bytes from outside the file; a stream too short for its table
// fails Open.
TEST_F(WofTest, DamageIsRefused) {
  std::vector<UINT8> Plain = Text(6 * 4096);
  WofStream Good = MakeWofStream(NTFS_WOF_XPRESS4K, Plain);
  ASSERT_GT(Good.Stored[3], 16u);
  struct Case {
    const char16_t *Name;
    std::function<void(std::vector<UINT8> &)> Damage;
    size_t GoodChunks;  // chunks that read before the failure
  };
  auto SetEntry = [](std::vector<UINT8> &S, size_t Entry, UINT32 Value) { Put32(S, Entry * 4, Value); };
  const Case Cases[] = {
      {u"past-end", [&](std::vector<UINT8> &S) { SetEntry(S, 2, 0x7FFFFFFF); }, 2},
      {u"backwards", [&](std::vector<UINT8> &S) { SetEntry(S, 3, Get32(S, 4)); }, 3},
      {u"longer-than-plain",
       [&](std::vector<UINT8> &S) { SetEntry(S, 0, 4097); SetEntry(S, 1, 4097 + Good.Stored[1]); }, 0},
      {u"garbage-chunk",
       [&](std::vector<UINT8> &S) { std::fill_n(S.begin() + Good.ChunkStart[3], 256, UINT8{0}); }, 3},
      {u"cut-last-chunk", [&](std::vector<UINT8> &S) { S.resize(S.size() - Good.Stored[5] / 2); }, 5},
  };
  NtfsFixture Vol;
  for (const Case &C : Cases) {
    std::vector<UINT8> Stream = Good.Bytes;
    C.Damage(Stream);
    AddWofFile(Vol, Vol.Root(), C.Name, NTFS_WOF_XPRESS4K, Plain.size(), Stream);
  }
  AddWofFile(Vol, Vol.Root(), u"short-table", NTFS_WOF_XPRESS4K, Plain.size(), std::vector<UINT8>(8, 1));
  Mount(Vol.Build());
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(C.Name, &Handle), EFI_SUCCESS);
    EFI_STATUS Last = EFI_SUCCESS;
    std::vector<UINT8> Got = ReadAll(Handle, 4096, &Last);
    EXPECT_EQ(Last, EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Got.size(), C.GoodChunks * 4096);
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Plain.begin()));
    // The failed chunk is not kept: asked again, it fails again.
    UINTN Size = 1;
    UINT8 Byte = 0;
    EXPECT_EQ(Handle->Read(Handle, &Size, &Byte), EFI_VOLUME_CORRUPTED);
    // Read whole in one piece, the chunks go straight to the caller's
    // buffer: past the bytes given it holds nothing of the damaged chunk.
    ASSERT_EQ(Handle->SetPosition(Handle, 0), EFI_SUCCESS);
    std::vector<UINT8> Whole(Plain.size(), 0xAA);
    Size = Whole.size();
    EXPECT_EQ(Handle->Read(Handle, &Size, Whole.data()), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Size, C.GoodChunks * 4096);
    EXPECT_TRUE(std::all_of(Whole.begin() + Size, Whole.end(), [](UINT8 B) { return B == 0 || B == 0xAA; }));
  }
  EXPECT_EQ(Open(u"short-table"), EFI_VOLUME_CORRUPTED);
}

// A Compact OS reparse point the driver cannot follow (another provider,
// an unknown algorithm) keeps the file's bytes elsewhere: Open refuses it
// rather than give zeros.
TEST_F(WofTest, UnknownProviderOrAlgorithmIsRefused) {
  NtfsFixture Vol;
  std::vector<UINT8> Plain = Text(5000);
  std::vector<UINT8> Stream = MakeWofStream(NTFS_WOF_XPRESS4K, Plain).Bytes;
  UINT64 Wim = AddWofFile(Vol, Vol.Root(), u"wim-backed", NTFS_WOF_XPRESS4K, Plain.size(), Stream);
  Vol.RecordAt(Wim).Find(NTFS_ATTR_REPARSE_POINT)->Value = WofReparsePoint(NTFS_WOF_XPRESS4K, 1);
  AddWofFile(Vol, Vol.Root(), u"algorithm-9", 9, Plain.size(), Stream);
  Mount(Vol.Build());
  EXPECT_EQ(Open(u"wim-backed"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(u"algorithm-9"), EFI_ACCESS_DENIED);
}

// The bytes of a Compact OS file come from its compressed stream whatever
// its unnamed $DATA holds: a tiny file's resident bytes, clusters written
// before the file was compacted, or the usual hole.
TEST_F(WofTest, UnnamedDataOfAnyFormIsNotRead) {
  struct Case {
    const char16_t *Name;
    size_t Size;
    DataForm Form;
  };
  const Case Cases[] = {{u"resident-one", 1, DataForm::Resident},
                        {u"resident", 300, DataForm::Resident},
                        {u"allocated", 9000, DataForm::NonResident}};
  NtfsFixture Vol;
  for (const Case &C : Cases) {
    std::vector<UINT8> Plain = Text(C.Size);
    UINT64 File = AddWofFile(Vol, Vol.Root(), C.Name, NTFS_WOF_XPRESS4K, Plain.size(),
                             MakeWofStream(NTFS_WOF_XPRESS4K, Plain).Bytes);
    std::vector<UINT8> Stale(C.Size, 0xEE);
    *Vol.RecordAt(File).Find(NTFS_ATTR_DATA) =
        C.Form == DataForm::Resident ? Resident(NTFS_ATTR_DATA, Stale) : NonResident(NTFS_ATTR_DATA, Stale);
  }
  Mount(Vol.Build());
  std::map<std::u16string, UINT64> Listed = dirtest::ListedSizes(Root);
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    EXPECT_EQ(Listed[C.Name], C.Size);
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(C.Name, &Handle), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(Handle, 128) == Text(C.Size));
    EXPECT_NE(NodeOf(Handle)->Reader, nullptr);
  }
}

// A file of 4 GiB or more has 8-byte table entries. LZX chunks of zeros
// (all the same, compressed once) stand for 4 GiB and a tail of plain bytes.
TEST_F(WofTest, FilesAboveFourGiBHaveWideTables) {
  if (!codectest::WimAvailable()) {
    GTEST_SKIP() << "the WIM library's compressors are not built in";
  }
  constexpr UINT64 kChunk = 32768;
  constexpr UINT64 kFourGiB = 1ull << 32;
  const std::vector<UINT8> Tail = Text(777);
  const UINT64 Size = kFourGiB + Tail.size();
  const UINT64 Chunks = kFourGiB / kChunk + 1;
  std::optional<std::vector<uint8_t>> Zeros =
      codectest::WimCompress(codectest::WimCodec::Lzx, kChunk, 50, std::vector<uint8_t>(kChunk, 0), kChunk - 1);
  ASSERT_TRUE(Zeros.has_value());
  std::vector<UINT8> Stream((Chunks - 1) * 8, 0);
  for (UINT64 I = 1; I < Chunks; I++) {
    Put64(Stream, (I - 1) * 8, I * Zeros->size());
  }
  for (UINT64 I = 0; I + 1 < Chunks; I++) {
    Stream.insert(Stream.end(), Zeros->begin(), Zeros->end());
  }
  Stream.insert(Stream.end(), Tail.begin(), Tail.end());
  NtfsFixture Vol;
  AddWofFile(Vol, Vol.Root(), u"big", NTFS_WOF_LZX, Size, Stream);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"big", &Handle), EFI_SUCCESS);
  ASSERT_EQ(Handle->SetPosition(Handle, kFourGiB - 5), EFI_SUCCESS);
  std::vector<UINT8> Expected(5, 0);
  Expected.insert(Expected.end(), Tail.begin(), Tail.end());
  EXPECT_TRUE(ReadAll(Handle, 300) == Expected);
  ASSERT_EQ(Handle->SetPosition(Handle, kFourGiB / 2 + 3), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Handle, 40000, nullptr, 40000) == std::vector<UINT8>(40000, 0));
}

}  // namespace
