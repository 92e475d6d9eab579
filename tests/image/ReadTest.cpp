// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// File contents through Read: whole, in odd-sized pieces, from chosen
// positions, beyond 4 GiB, and a listing that survives the trim of its
// directory's entry cache.

#include "ImageTest.h"

#include <algorithm>
#include <map>
#include <set>

#include "Sha256.h"

namespace {

constexpr size_t kWholePiece = 1 << 20;
constexpr size_t kOddPieces[] = {1, 7, 4095, 4097, 65537};
constexpr uint64_t kReadsPerPiece = 4096;  // enough to cross several clusters, quick for 1-byte reads
constexpr uint64_t kPieceReadLimit = 16ull << 20;  // of a file read in odd pieces, for files of gigabytes
// Larger files are read whole but not hashed here: that would take half a
// minute of the suite; the tool check hashes every file's bytes through the
// same driver code.
constexpr uint64_t kHashedFileBytes = 256ull << 20;
constexpr size_t kWindow = 5000;
constexpr uint64_t kFourGiB = 1ull << 32;

// The bytes of a file whose runs lie in the image's pattern range.
std::vector<uint8_t> PatternFileBytes(const image::Manifest &M, const std::vector<image::Run> &Runs,
                                      uint64_t Offset, uint64_t Length) {
  std::vector<uint8_t> Out(Length);
  uint64_t RunStart = 0;
  for (const auto &R : Runs) {
    uint64_t RunBytes = R.Clusters * M.ClusterSize;
    uint64_t From = std::max(Offset, RunStart), To = std::min(Offset + Length, RunStart + RunBytes);
    if (From < To) {
      image::FillPattern(R.Lcn * M.ClusterSize + (From - RunStart), Out.data() + (From - Offset), To - From);
    }
    RunStart += RunBytes;
  }
  return Out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t Length) {
  if (Offset >= Bytes.size()) {
    return {};
  }
  auto First = Bytes.begin() + static_cast<ptrdiff_t>(Offset);
  return std::vector<uint8_t>(First, First + static_cast<ptrdiff_t>(std::min<uint64_t>(Length, Bytes.size() - Offset)));
}

// A file read whole once, without holding gigabytes: its length and hash,
// its first bytes and the bytes of chosen windows.
struct WholeFile {
  uint64_t Size = 0;
  std::string Sha256;
  std::vector<uint8_t> Prefix;
  std::map<uint64_t, std::vector<uint8_t>> Windows;  // by first position
};

}  // namespace

class ImageReadTest : public ImageTest {
protected:
  void SetPosition(EFI_FILE_PROTOCOL *File, uint64_t Position) {
    EXPECT_EQ(File->SetPosition(File, Position), EFI_SUCCESS) << "SetPosition " << Position;
  }

  // Reads the file from its start to its end in Piece-sized reads, hashing
  // them when asked, keeping PrefixLength bytes and the Window bytes from
  // each of Positions.
  WholeFile ReadWhole(EFI_FILE_PROTOCOL *File, size_t Piece, bool Hash, uint64_t PrefixLength,
                      const std::vector<uint64_t> &Positions, uint64_t Window) {
    WholeFile Out;
    for (uint64_t Position : Positions) {
      Out.Windows[Position];
    }
    Sha256 Ctx;
    Sha256Init(&Ctx);
    std::vector<uint8_t> Buffer(Piece);
    for (;;) {
      UINTN Size = Piece;
      EFI_STATUS Status = File->Read(File, &Size, Buffer.data());
      if (Status != EFI_SUCCESS) {
        ADD_FAILURE() << "Read after " << Out.Size << " bytes: " << sim::StatusName(Status);
        break;
      }
      if (Size == 0) {
        break;
      }
      if (Hash) {
        Sha256Update(&Ctx, Buffer.data(), Size);
      }
      const uint64_t Start = Out.Size, End = Start + Size;
      auto Keep = [&](std::vector<uint8_t> *Into, uint64_t From, uint64_t To) {
        From = std::max(From, Start);
        To = std::min(To, End);
        if (From < To) {
          Into->insert(Into->end(), Buffer.begin() + static_cast<ptrdiff_t>(From - Start),
                       Buffer.begin() + static_cast<ptrdiff_t>(To - Start));
        }
      };
      Keep(&Out.Prefix, 0, PrefixLength);
      for (auto &[Position, Bytes] : Out.Windows) {
        Keep(&Bytes, Position, Position + Window);
      }
      Out.Size = End;
    }
    CHAR8 Hex[65];
    Sha256FinalHex(&Ctx, Hex);
    Out.Sha256 = Hex;
    return Out;
  }

  // The whole file; with Pieces, also in odd-sized pieces and from chosen positions.
  void ExpectReadsBack(EFI_FILE_PROTOCOL *File, const image::Entry &E, uint32_t ClusterSize, bool Pieces) {
    const std::vector<uint64_t> Positions = {1, ClusterSize - 1ull, ClusterSize, ClusterSize + 1ull, E.Size / 2,
                                             E.Size - 1, E.Size};
    const uint64_t PieceLimit = std::min<uint64_t>(
        {E.Size, kOddPieces[std::size(kOddPieces) - 1] * kReadsPerPiece, kPieceReadLimit});
    const bool Hash = E.Size <= kHashedFileBytes;
    WholeFile Whole = ReadWhole(File, kWholePiece, Hash, PieceLimit, Positions, kWindow);
    EXPECT_EQ(Whole.Size, E.Size);
    if (Hash) {
      EXPECT_EQ(Whole.Sha256, E.Sha256);
    }
    if (!Pieces) {
      return;
    }
    for (size_t Piece : kOddPieces) {
      SetPosition(File, 0);
      uint64_t Limit = std::min<uint64_t>(PieceLimit, Piece * kReadsPerPiece);
      EXPECT_TRUE(Read(File, Piece, Limit) == Slice(Whole.Prefix, 0, Limit)) << "in pieces of " << Piece;
    }
    for (uint64_t Position : Positions) {
      if (Position > E.Size) {
        continue;  // E.Size - 1 of an empty file
      }
      SetPosition(File, Position);
      EXPECT_TRUE(Read(File, kWindow, kWindow) == Whole.Windows[Position]) << "from " << Position;
    }
    // A position past the end is allowed; reading there is an error.
    SetPosition(File, E.Size + 1);
    uint8_t Byte = 0;
    UINTN Size = sizeof(Byte);
    EXPECT_EQ(File->Read(File, &Size, &Byte), EFI_DEVICE_ERROR);
    EXPECT_EQ(Size, 0u);
  }
};

TEST_F(ImageReadTest, EveryFileReadsBackAsItsHashInAnyPieces) {
  ForEachImage([&](const image::Manifest &M) {
    EFI_FILE_PROTOCOL *Root = AttachRoot(M);
    if (Root == nullptr) {
      return;
    }
    std::set<uint64_t> Records;  // the other names of a file read the same data: whole only
    for (const auto &E : M.Entries) {
      if (E.IsDirectory || E.Sha256 == "-" || !M.Reachable(E)) {
        continue;
      }
      SCOPED_TRACE(E.Path);
      EFI_FILE_PROTOCOL *File = Open(Root, image::DriverPath(E.Path));
      if (File == nullptr) {
        continue;
      }
      // An open handle reports the data's own size, not a stale index entry's.
      EXPECT_EQ(Info(File).FileSize, E.Size);
      ExpectReadsBack(File, E, M.ClusterSize, Records.insert(E.Record).second);
      Close(File);
    }
    Close(Root);
    Detach();
  });
}

TEST_F(ImageReadTest, FilesBeyondFourGiBReadThroughTheirRuns) {
  bool Seen = false;
  ForEachImage([&](const image::Manifest &M) {
    if (M.PatternRuns.empty()) {
      return;
    }
    EFI_FILE_PROTOCOL *Root = AttachRoot(M);
    if (Root == nullptr) {
      return;
    }
    for (const auto &[Path, Runs] : M.PatternRuns) {
      SCOPED_TRACE(Path);
      const image::Entry *E = M.Find(Path);
      ASSERT_NE(E, nullptr);
      ASSERT_GT(E->Size, kFourGiB);
      Seen = true;
      EFI_FILE_PROTOCOL *File = Open(Root, image::DriverPath(Path));
      if (File == nullptr) {
        continue;
      }
      EXPECT_EQ(Info(File).FileSize, E->Size);
      const uint64_t FirstRunEnd = Runs.front().Clusters * M.ClusterSize;
      const uint64_t Positions[] = {0, FirstRunEnd - kWindow / 2, kFourGiB - 3, kFourGiB,
                                    E->Size - kWindow / 2, E->Size};
      for (uint64_t Position : Positions) {
        SetPosition(File, Position);
        uint64_t Length = std::min<uint64_t>(kWindow, E->Size - Position);
        EXPECT_TRUE(Read(File, kWindow, kWindow) == PatternFileBytes(M, Runs, Position, Length))
            << "from " << Position;
      }
      SetPosition(File, kFourGiB - kWholePiece);
      EXPECT_TRUE(Read(File, 4097, 2 * kWholePiece) == PatternFileBytes(M, Runs, kFourGiB - kWholePiece, 2 * kWholePiece))
          << "across 4 GiB in pieces";
      Close(File);
    }
    Close(Root);
    Detach();
  });
  EXPECT_TRUE(Seen) << "no image holds a file beyond 4 GiB";
}

// A Compact OS file whose table or chunks are damaged (listed with hash
// "-") opens, and reading it through fails with EFI_VOLUME_CORRUPTED
// rather than give bytes that are not the file's.
TEST_F(ImageReadTest, DamagedCompactOsFilesFailTheirRead) {
  constexpr uint32_t kCompactOsTag = 0x80000017;
  bool Seen = false;
  ForEachImage([&](const image::Manifest &M) {
    EFI_FILE_PROTOCOL *Root = nullptr;
    for (const auto &E : M.Entries) {
      if (E.ReparseTag != kCompactOsTag || E.Sha256 != "-") {
        continue;
      }
      SCOPED_TRACE(E.Path);
      Root = Root != nullptr ? Root : AttachRoot(M);
      ASSERT_NE(Root, nullptr);
      Seen = true;
      EFI_FILE_PROTOCOL *File = Open(Root, image::DriverPath(E.Path));
      ASSERT_NE(File, nullptr);
      EFI_STATUS Status = EFI_SUCCESS;
      for (uint64_t Done = 0; Done <= E.Size && !EFI_ERROR(Status);) {
        std::vector<uint8_t> Bytes(65536);
        UINTN Size = Bytes.size();
        Status = File->Read(File, &Size, Bytes.data());
        Done += Size == 0 ? E.Size + 1 : Size;
      }
      EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
      Close(File);
    }
    if (Root != nullptr) {
      Close(Root);
      Detach();
    }
  });
  if (!Seen) {
    GTEST_SKIP() << "no volume holds damaged Compact OS files (made only with libwim15)";
  }
}

// A directory of more entries than a handful of index blocks hold.
constexpr size_t kLargeDirectory = 100;

TEST_F(ImageReadTest, ListingCompletesWhileOtherHandlesComeAndGo) {
  bool Seen = false;
  ForEachImage([&](const image::Manifest &M) {
    for (const auto &D : M.Entries) {
      auto Children = M.Children(D.Path);
      if (!D.IsDirectory || D.Path == "/" || !M.Reachable(D) || Children.size() <= kLargeDirectory) {
        continue;
      }
      SCOPED_TRACE(D.Path);
      Seen = true;
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = Attach(M);
      EFI_FILE_PROTOCOL *Root = Fs != nullptr ? OpenRoot(Fs) : nullptr;
      EFI_FILE_PROTOCOL *Dir = Root != nullptr ? Open(Root, image::DriverPath(D.Path)) : nullptr;
      if (Dir != nullptr) {
        std::vector<ListedFile> Listed = List(Dir, kLargeDirectory / 3);
        // Reaching and closing a file elsewhere sweeps the idle nodes.
        auto Elsewhere = std::find_if(M.Entries.begin(), M.Entries.end(), [&](const image::Entry &E) {
          return !E.IsDirectory && E.Parent() != D.Path && M.Reachable(E);
        });
        ASSERT_NE(Elsewhere, M.Entries.end());
        Close(Open(Root, image::DriverPath(Elsewhere->Path)));
        for (const auto &L : List(Dir)) {
          Listed.push_back(L);
        }
        std::set<std::string> Names;
        for (const auto &L : Listed) {
          EXPECT_TRUE(Names.insert(L.Name).second) << L.Name << " listed twice";
        }
        EXPECT_EQ(Listed.size(), Children.size());
        for (const auto *Child : Children) {
          EXPECT_EQ(Names.count(Child->Name()), 1u) << Child->Path << " is missing";
        }
        Close(Dir);
      }
      Close(Root);
      Detach();
    }
  });
  EXPECT_TRUE(Seen) << "no image holds a directory of more than " << kLargeDirectory << " entries";
}
