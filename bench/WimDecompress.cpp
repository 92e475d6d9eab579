// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// korrin-bench-wim ALGORITHM PLAIN_SIZE STREAM_SIZE IMAGE OFFSET:LENGTH...
//
// The Compact OS cases' anchor: the WIM library's decompressors over the
// very chunks the driver reads. The WofCompressedData stream of a file is
// read straight from the image (its clusters' byte ranges, in stream
// order), then every chunk is decompressed by the library, or copied when
// stored plain, and the file's bytes go to standard output in 1 MiB
// writes, as `korrin-ntfs cat` gives them.
//
// ALGORITHM: xpress4k, xpress8k, xpress16k or lzx. Exit status 0, or 1
// with a message for a stream the library refuses.

#include <fcntl.h>
#include <unistd.h>
#include <wimlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kWideTableSize = 1ull << 32;  // files this large have 8-byte table entries
constexpr size_t kWriteSize = 1 << 20;

struct Algorithm {
  const char *Name;
  wimlib_compression_type Type;
  size_t ChunkSize;
};
constexpr Algorithm kAlgorithms[] = {{"xpress4k", WIMLIB_COMPRESSION_TYPE_XPRESS, 4096},
                                     {"xpress8k", WIMLIB_COMPRESSION_TYPE_XPRESS, 8192},
                                     {"xpress16k", WIMLIB_COMPRESSION_TYPE_XPRESS, 16384},
                                     {"lzx", WIMLIB_COMPRESSION_TYPE_LZX, 32768}};

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "korrin-bench-wim: %s\n", Why.c_str());
  std::exit(1);
}

std::vector<uint8_t> ReadStream(const char *Image, uint64_t StreamSize, char **Ranges, int RangeCount) {
  int Fd = open(Image, O_RDONLY);
  if (Fd < 0) {
    Fail(std::string("cannot open ") + Image);
  }
  std::vector<uint8_t> Stream(StreamSize);
  uint64_t Done = 0;
  for (int I = 0; I < RangeCount && Done < StreamSize; I++) {
    unsigned long long Offset = 0, Length = 0;
    if (std::sscanf(Ranges[I], "%llu:%llu", &Offset, &Length) != 2) {
      Fail(std::string("not OFFSET:LENGTH: ") + Ranges[I]);
    }
    if (Length > StreamSize - Done) {
      Length = StreamSize - Done;
    }
    while (Length > 0) {
      ssize_t Got = pread(Fd, Stream.data() + Done, Length, static_cast<off_t>(Offset));
      if (Got <= 0) {
        Fail("short read of the image");
      }
      Done += Got;
      Offset += Got;
      Length -= Got;
    }
  }
  close(Fd);
  if (Done != StreamSize) {
    Fail("the ranges hold less than the stream");
  }
  return Stream;
}

uint64_t TableEntry(const std::vector<uint8_t> &Stream, uint64_t Index, unsigned EntryBytes) {
  uint64_t Value = 0;
  std::memcpy(&Value, Stream.data() + Index * EntryBytes, EntryBytes);  // little-endian host
  return Value;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    Fail("usage: korrin-bench-wim ALGORITHM PLAIN_SIZE STREAM_SIZE IMAGE OFFSET:LENGTH...");
  }
  const Algorithm *Chosen = nullptr;
  for (const Algorithm &A : kAlgorithms) {
    if (std::strcmp(argv[1], A.Name) == 0) {
      Chosen = &A;
    }
  }
  if (Chosen == nullptr) {
    Fail(std::string("no algorithm ") + argv[1]);
  }
  uint64_t PlainSize = std::strtoull(argv[2], nullptr, 10);
  uint64_t StreamSize = std::strtoull(argv[3], nullptr, 10);
  std::vector<uint8_t> Stream = ReadStream(argv[4], StreamSize, argv + 5, argc - 5);

  uint64_t Chunks = (PlainSize + Chosen->ChunkSize - 1) / Chosen->ChunkSize;
  unsigned EntryBytes = PlainSize >= kWideTableSize ? 8 : 4;
  uint64_t TableBytes = Chunks == 0 ? 0 : (Chunks - 1) * EntryBytes;
  if (TableBytes > StreamSize) {
    Fail("stream shorter than its table");
  }
  wimlib_decompressor *Decompressor = nullptr;
  if (wimlib_create_decompressor(Chosen->Type, Chosen->ChunkSize, &Decompressor) != 0) {
    Fail("the library refused the chunk size");
  }
  std::vector<uint8_t> Out(kWriteSize);
  size_t Filled = 0;
  uint64_t DataBytes = StreamSize - TableBytes;
  for (uint64_t Chunk = 0; Chunk < Chunks; Chunk++) {
    uint64_t Begin = Chunk == 0 ? 0 : TableEntry(Stream, Chunk - 1, EntryBytes);
    uint64_t End = Chunk + 1 < Chunks ? TableEntry(Stream, Chunk, EntryBytes) : DataBytes;
    size_t Plain = static_cast<size_t>(
        Chunk + 1 < Chunks || PlainSize % Chosen->ChunkSize == 0 ? Chosen->ChunkSize : PlainSize % Chosen->ChunkSize);
    if (Begin >= End || End > DataBytes || End - Begin > Plain) {
      Fail("damaged offset table at chunk " + std::to_string(Chunk));
    }
    const uint8_t *Stored = Stream.data() + TableBytes + Begin;
    size_t StoredSize = static_cast<size_t>(End - Begin);
    // The write buffer is a whole number of chunks, so a chunk never straddles it.
    if (StoredSize == Plain) {
      std::memcpy(Out.data() + Filled, Stored, Plain);
    } else if (wimlib_decompress(Stored, StoredSize, Out.data() + Filled, Plain, Decompressor) != 0) {
      Fail("the library refused chunk " + std::to_string(Chunk));
    }
    Filled += Plain;
    if (Filled == Out.size() || Chunk + 1 == Chunks) {
      if (std::fwrite(Out.data(), 1, Filled, stdout) != Filled) {
        Fail("write failed");
      }
      Filled = 0;
    }
  }
  wimlib_free_decompressor(Decompressor);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
