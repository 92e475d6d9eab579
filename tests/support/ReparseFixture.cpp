// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "ReparseFixture.h"

#include <algorithm>

#include "WimCompressors.h"

namespace ntfsfix {

namespace {
constexpr unsigned kWimLevel = 50;
}

// Plain bytes per chunk. Any value not listed gets 4096 too, so an unknown algorithm still yields
// a usable chunk size.
UINT32 WofChunkSize(UINT32 Algorithm) {
  switch (Algorithm) {
  case NTFS_WOF_LZX:
    return 32768;
  case NTFS_WOF_XPRESS8K:
    return 8192;
  case NTFS_WOF_XPRESS16K:
    return 16384;
  default:
    return 4096;
  }
}

// Lays out a table of chunk offsets followed by the chunks. The first chunk has no table entry
// because its offset is 0. With 4096-byte chunks, 10000 plain bytes make three chunks (the last of
// 1808 bytes) behind two 4-byte entries, so chunk data begins at byte 8.
WofStream MakeWofStream(UINT32 Algorithm, const std::vector<UINT8> &Plain, bool Compress) {
  const size_t ChunkSize = WofChunkSize(Algorithm);
  const size_t Chunks = (Plain.size() + ChunkSize - 1) / ChunkSize;
  WofStream Out;
  Out.EntryBytes = Plain.size() >= NTFS_WOF_WIDE_TABLE_SIZE ? 8 : 4;
  // Chunks is unsigned, so without the zero case an empty Plain would wrap around to a huge table.
  const size_t TableBytes = Chunks == 0 ? 0 : (Chunks - 1) * Out.EntryBytes;
  Out.Bytes.assign(TableBytes, 0);
  auto Codec = Algorithm == NTFS_WOF_LZX ? codectest::WimCodec::Lzx : codectest::WimCodec::Xpress;
  for (size_t I = 0; I < Chunks; I++) {
    std::vector<UINT8> Chunk(Plain.begin() + I * ChunkSize,
                             Plain.begin() + std::min(Plain.size(), (I + 1) * ChunkSize));
    std::optional<std::vector<uint8_t>> Packed;
    // The limit of one byte less than the plain size means a packed chunk is strictly smaller. A
    // chunk stored at its full plain size is therefore a raw one, and a one-byte chunk cannot
    // shrink.
    if (Compress && Chunk.size() > 1) {
      Packed = codectest::WimCompress(Codec, ChunkSize, kWimLevel, Chunk, Chunk.size() - 1);
    }
    const std::vector<UINT8> &Stored = Packed ? *Packed : Chunk;
    // Table offsets count from the end of the table, while ChunkStart counts from the start of the
    // stream. If chunk 0 stores 1500 bytes behind an 8-byte table, entry 0 holds 1500 and
    // ChunkStart[1] is 1508.
    UINT64 Offset = Out.Bytes.size() - TableBytes;
    if (I > 0) {
      for (UINT32 B = 0; B < Out.EntryBytes; B++) {
        Out.Bytes[(I - 1) * Out.EntryBytes + B] = static_cast<UINT8>(Offset >> (8 * B));
      }
    }
    Out.ChunkStart.push_back(Out.Bytes.size());
    Out.Stored.push_back(static_cast<UINT32>(Stored.size()));
    Out.Bytes.insert(Out.Bytes.end(), Stored.begin(), Stored.end());
  }
  return Out;
}

std::vector<UINT8> WofReparsePoint(UINT32 Algorithm, UINT32 Provider) {
  std::vector<UINT8> Value(NTFS_REPARSE_DATA + NTFS_WOF_INFO_END + 4, 0);
  Put32(Value, NTFS_REPARSE_TAG, NTFS_REPARSE_TAG_WOF);
  // The length covers only what follows the reparse header.
  Put16(Value, NTFS_REPARSE_DATA_LENGTH, static_cast<UINT16>(Value.size() - NTFS_REPARSE_DATA));
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_VERSION, NTFS_WOF_CURRENT_VERSION);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_PROVIDER, Provider);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_FILE_VERSION, NTFS_WOF_FILE_CURRENT_VERSION);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_ALGORITHM, Algorithm);
  return Value;
}

// The unnamed $DATA becomes one hole of PlainSize bytes, and Stream goes into a named $DATA beside
// it. The two are not checked against each other, so a test can pair a stream with a different
// size.
UINT64 AddWofFile(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, UINT32 Algorithm, UINT64 PlainSize,
                  const std::vector<UINT8> &Stream) {
  FileOptions Options;
  Options.Attributes = NTFS_FILE_ATTR_SPARSE | NTFS_FILE_ATTR_REPARSE;
  Options.ReparseTag = NTFS_REPARSE_TAG_WOF;
  Options.Form = PlainSize == 0 ? DataForm::Resident : DataForm::NonResident;
  UINT64 File = Vol.AddFile(Parent, Name, {}, Options);
  Record &R = Vol.RecordAt(File);
  // Data points into R.Attributes, so it must not be used after the push_back calls below, which
  // may move the elements.
  Attribute *Data = R.Find(NTFS_ATTR_DATA);
  if (PlainSize != 0) {
    // Rounded up to whole clusters: 10000 bytes in 4096-byte clusters take 3, giving an allocated
    // size of 12288.
    UINT64 Clusters = (PlainSize + Vol.ClusterSize() - 1) / Vol.ClusterSize();
    Data->Runs = {{0, Clusters, true}};
    Data->Flags = NTFS_ATTR_FLAG_SPARSE;
    Data->RealSize = PlainSize;
    Data->InitializedSize = PlainSize;
    Data->AllocatedSize = Clusters * Vol.ClusterSize();
    // AddFile was given no contents, so the plain size is put into the key of each name, a DOS
    // name included.
    for (size_t I = 0; Attribute *Key = R.Find(NTFS_ATTR_FILE_NAME, I); I++) {
      Put64(Key->Value, 0x30, PlainSize);
    }
  }
  Attribute Compressed = Stream.empty() ? Resident(NTFS_ATTR_DATA, Stream, NTFS_WOF_STREAM)
                                        : NonResident(NTFS_ATTR_DATA, Stream, NTFS_WOF_STREAM);
  R.Attributes.push_back(Compressed);
  R.Attributes.push_back(Resident(NTFS_ATTR_REPARSE_POINT, WofReparsePoint(Algorithm)));
  return File;
}

namespace {

// Low byte first, with no terminator; surrogates pass through unit by unit.
std::vector<UINT8> Utf16(const std::u16string &Text) {
  std::vector<UINT8> Bytes;
  for (char16_t Unit : Text) {
    Bytes.push_back(static_cast<UINT8>(Unit));
    Bytes.push_back(static_cast<UINT8>(Unit >> 8));
  }
  return Bytes;
}

}  // namespace

// The target's length is stored nowhere and follows from the file size: "a/b" gives 8 + 6 = 14
// bytes.
UINT64 AddInterixLink(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, const std::u16string &Target) {
  std::vector<UINT8> Data = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
  std::vector<UINT8> Units = Utf16(Target);
  Data.insert(Data.end(), Units.begin(), Units.end());
  FileOptions Options;
  Options.Attributes = NTFS_FILE_ATTR_SYSTEM;
  return Vol.AddFile(Parent, Name, Data, Options);
}

// Target is stored twice in a row, as substitute name and as print name. For 5 units the
// substitute name is at offset 0 and the print name at offset 10, each 10 bytes long. These fields
// are 16 bits wide and count bytes, so Target must be short enough for both copies to fit.
UINT64 AddReparseLink(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, UINT32 Tag,
                      const std::u16string &Target, bool Relative, bool Directory) {
  std::vector<UINT8> Units = Utf16(Target);
  std::vector<UINT8> Value(NTFS_REPARSE_DATA + NTFS_SYMLINK_PATH, 0);
  Put32(Value, NTFS_REPARSE_TAG, Tag);
  Put16(Value, NTFS_REPARSE_DATA + NTFS_SYMLINK_SUBSTITUTE_OFFSET, 0);
  Put16(Value, NTFS_REPARSE_DATA + NTFS_SYMLINK_SUBSTITUTE_LENGTH, static_cast<UINT16>(Units.size()));
  Put16(Value, NTFS_REPARSE_DATA + 4, static_cast<UINT16>(Units.size()));  // the print name: the same
  Put16(Value, NTFS_REPARSE_DATA + 6, static_cast<UINT16>(Units.size()));
  Put32(Value, NTFS_REPARSE_DATA + NTFS_SYMLINK_FLAGS, Relative ? NTFS_SYMLINK_RELATIVE : 0);
  Value.insert(Value.end(), Units.begin(), Units.end());
  Value.insert(Value.end(), Units.begin(), Units.end());
  // Written last, since the size is final only once both names are appended.
  Put16(Value, NTFS_REPARSE_DATA_LENGTH, static_cast<UINT16>(Value.size() - NTFS_REPARSE_DATA));
  UINT64 Link = 0;
  if (Directory) {
    DirOptions Options;
    Options.Attributes = NTFS_FILE_ATTR_REPARSE;
    Link = Vol.AddDirectory(Parent, Name, Options);
    // DirOptions has no reparse tag, unlike FileOptions, so the tag is written straight into each
    // name's key.
    for (size_t I = 0; Attribute *Key = Vol.RecordAt(Link).Find(NTFS_ATTR_FILE_NAME, I); I++) {
      Put32(Key->Value, 0x3C, Tag);
    }
  } else {
    FileOptions Options;
    Options.Attributes = NTFS_FILE_ATTR_REPARSE;
    Options.ReparseTag = Tag;
    Link = Vol.AddFile(Parent, Name, {}, Options);
  }
  Vol.RecordAt(Link).Attributes.push_back(Resident(NTFS_ATTR_REPARSE_POINT, Value));
  return Link;
}

}  // namespace ntfsfix
