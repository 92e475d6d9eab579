// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "WofFixture.h"

#include <algorithm>

#include "WimCompressors.h"

namespace ntfsfix {

namespace {
// Builds a compressed stream and its reparse point as raw bytes and attaches both to a fixture
// file. MakeWofStream cuts the plain text by WofChunkSize and packs each chunk, while AddWofFile
// takes a finished stream and builds the reparse point itself. Both must be given the same
// Algorithm, since the stream does not record it.
constexpr unsigned kWimLevel = 50;
}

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

WofStream MakeWofStream(UINT32 Algorithm, const std::vector<UINT8> &Plain, bool Compress) {
  const size_t ChunkSize = WofChunkSize(Algorithm);
  // Rounds up: 10000 bytes in 4096-byte chunks make 3 chunks, the last of 1808 bytes.
  const size_t Chunks = (Plain.size() + ChunkSize - 1) / ChunkSize;
  WofStream Out;
  Out.EntryBytes = Plain.size() >= NTFS_WOF_WIDE_TABLE_SIZE ? 8 : 4;
  // The first chunk needs no entry because its offset is 0, so 3 chunks with 4-byte entries take 8
  // table bytes. The test for 0 keeps Chunks - 1 from wrapping on empty input.
  const size_t TableBytes = Chunks == 0 ? 0 : (Chunks - 1) * Out.EntryBytes;
  Out.Bytes.assign(TableBytes, 0);
  auto Codec = Algorithm == NTFS_WOF_LZX ? codectest::WimCodec::Lzx : codectest::WimCodec::Xpress;
  for (size_t I = 0; I < Chunks; I++) {
    std::vector<UINT8> Chunk(Plain.begin() + I * ChunkSize,
                             Plain.begin() + std::min(Plain.size(), (I + 1) * ChunkSize));
    std::optional<std::vector<uint8_t>> Packed;
    // Room is one byte less than the chunk, so a stored size equal to the chunk's own size can
    // only mean plain bytes. A one-byte chunk has no room to shrink.
    if (Compress && Chunk.size() > 1) {
      Packed = codectest::WimCompress(Codec, ChunkSize, kWimLevel, Chunk, Chunk.size() - 1);
    }
    const std::vector<UINT8> &Stored = Packed ? *Packed : Chunk;
    // Table offsets count from the end of the table, whereas ChunkStart counts from the start of
    // Bytes.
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
  Put16(Value, NTFS_REPARSE_DATA_LENGTH, static_cast<UINT16>(Value.size() - NTFS_REPARSE_DATA));
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_VERSION, NTFS_WOF_CURRENT_VERSION);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_PROVIDER, Provider);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_FILE_VERSION, NTFS_WOF_FILE_CURRENT_VERSION);
  Put32(Value, NTFS_REPARSE_DATA + NTFS_WOF_ALGORITHM, Algorithm);
  return Value;
}

UINT64 AddWofFile(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, UINT32 Algorithm, UINT64 PlainSize,
                  const std::vector<UINT8> &Stream) {
  FileOptions Options;
  Options.Attributes = NTFS_FILE_ATTR_SPARSE | NTFS_FILE_ATTR_REPARSE;
  Options.ReparseTag = NTFS_REPARSE_TAG_WOF;
  // An empty file has no clusters to map, so its $DATA stays resident and the hole below is
  // skipped.
  Options.Form = PlainSize == 0 ? DataForm::Resident : DataForm::NonResident;
  UINT64 File = Vol.AddFile(Parent, Name, {}, Options);
  Record &R = Vol.RecordAt(File);
  Attribute *Data = R.Find(NTFS_ATTR_DATA);
  if (PlainSize != 0) {
    UINT64 Clusters = (PlainSize + Vol.ClusterSize() - 1) / Vol.ClusterSize();
    Data->Runs = {{0, Clusters, true}};
    Data->Flags = NTFS_ATTR_FLAG_SPARSE;
    Data->RealSize = PlainSize;
    Data->InitializedSize = PlainSize;
    Data->AllocatedSize = Clusters * Vol.ClusterSize();
    // The file was added without content, so the size in each of its name attributes is set here
    // to match $DATA.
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

}  // namespace ntfsfix
