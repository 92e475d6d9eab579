// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A builder of small synthetic NTFS volumes in memory, for unit tests.
//
//   using namespace ntfsfix;
//   NtfsFixture Vol(Geometry{512, 8});
//   UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
//   UINT64 A = Vol.AddFile(Docs, u"a.txt", Bytes);
//   std::vector<UINT8> Image = Vol.Build();
//   MountedVolume M;
//   ASSERT_EQ(MountImage(Fw, Image, &M), EFI_SUCCESS);   // driver loaded, disk connected
//
// Files and directories are named by their MFT record number. Every record
// is kept as a model (NtfsFixture::Record) until Build() lays the volume
// out: the boot sector (and its backup after the last sector), $MFT in one
// or several fragments with its mirror, records 0 to 15 (the system files,
// $Volume carrying the label, $UpCase a full table, the root directory as
// record 5), and from record 16 on every added file and directory with its $STANDARD_INFORMATION,
// $FILE_NAME, $DATA (resident or placed in clusters) or index ($INDEX_ROOT,
// and for larger directories INDX blocks in $INDEX_ALLOCATION with a
// $BITMAP). Records and index blocks are written with their update
// sequence fixups applied, as on disk. The images are complete enough for
// the ntfs-3g tools (ntfsls, ntfscat, ntfsfix -n) to read, which is how
// the layouts were checked.
//
// To damage a volume, edit a record's model before Build() (its attributes,
// flags, or a Patch run over the plain record bytes before the fixups), or
// patch the image afterwards through the locations Build() reports
// (ClusterOffset, RecordPieces, PatchRecord, and the runs Build() stores in
// each non-resident attribute of the model).

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "ntfs/OnDisk.h"
#include "SimFirmware.h"

namespace ntfsfix {

// One run of a non-resident attribute: Clusters clusters from absolute
// cluster Lcn. A sparse run has no offset field in the encoding.
struct RunSpec {
  UINT64 Lcn = 0;
  UINT64 Clusters = 0;
  bool Sparse = false;
};

// The mapping-pairs encoding of Runs with the smallest fields, ending with
// a zero header unless Terminate is false.
std::vector<UINT8> EncodeRuns(const std::vector<RunSpec> &Runs, bool Terminate = true);

// The extents of an open non-resident stream as runs (holes sparse), and a
// run list with each run that continues the previous one on disk joined to
// it, as an extent map holds them: equal when the stream maps those runs.
std::vector<RunSpec> StreamRuns(const NTFS_STREAM &Stream);
std::vector<RunSpec> JoinedRuns(const std::vector<RunSpec> &Runs);
bool operator==(const RunSpec &A, const RunSpec &B);

// Writes the update sequence number Usn over the last two bytes of every
// 512-byte stride of a FILE or INDX buffer, saving the true bytes in its
// update sequence array (offset and count taken from the buffer's header).
void ProtectStrides(std::vector<UINT8> &Buffer, UINT16 Usn);

// Little-endian stores into a byte vector, growing it when needed.
void Put16(std::vector<UINT8> &Bytes, size_t Offset, UINT16 Value);
void Put32(std::vector<UINT8> &Bytes, size_t Offset, UINT32 Value);
void Put64(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value);
UINT16 Get16(const std::vector<UINT8> &Bytes, size_t Offset);
UINT32 Get32(const std::vector<UINT8> &Bytes, size_t Offset);
UINT64 Get64(const std::vector<UINT8> &Bytes, size_t Offset);

struct Geometry {
  Geometry(UINT16 Sector = 512, UINT32 PerCluster = 8) : BytesPerSector(Sector), SectorsPerCluster(PerCluster) {}

  UINT16 BytesPerSector;
  UINT32 SectorsPerCluster;  // a power of two; above 128 the boot sector gives its negative exponent
  UINT64 TotalSectors = 0;      // 0: just enough for what is placed, plus a few spare clusters
  UINT64 MftLcn = 0;            // 0: the first cluster at or past 16 KiB (ignored with MftRuns)
  UINT32 RecordSize = 0;        // 0: 1024, or the sector size when larger
  INT8 ClustersPerRecord = 0;   // boot-sector byte 0x40; 0: derived from RecordSize
  UINT32 IndexBlockSize = 4096; // bytes per INDX block
  std::vector<RunSpec> MftRuns; // the fragments of $MFT; empty: one run at MftLcn
  bool SystemEntries = true;    // list the system files ($MFT, $Volume, ., ...) in the root index
};

// Times every node gets unless its options say otherwise (NTFS time units).
constexpr UINT64 DefaultTime = 132000000000000000ull;  // 2019-04-18

struct Times {
  UINT64 Creation = DefaultTime;
  UINT64 Modification = DefaultTime;
  UINT64 MftChange = DefaultTime;
  UINT64 Access = DefaultTime;
};

enum class DataForm { Auto, Resident, NonResident };
enum class IndexForm { Auto, Root, Blocks };

struct FileOptions {
  DataForm Form = DataForm::Auto;  // Auto: resident below half a record
  UINT32 Fragments = 1;            // non-resident: number of runs, placed at falling cluster numbers
  UINT32 Attributes = 0;           // extra NTFS file attribute bits (hidden, sparse, ...)
  UINT8 Namespace = 1;             // of the primary name: 0 POSIX, 1 Win32, 3 Win32 and DOS
  std::u16string DosName;          // adds a DOS-namespace name and index entry
  Times Time;
  std::optional<UINT64> InitializedSize;  // non-resident; default: the real size
  UINT32 ReparseTag = 0;           // the tag the $FILE_NAME keys carry (with the reparse bit)
};

struct DirOptions {
  IndexForm Form = IndexForm::Auto;  // Auto: blocks once the entries outgrow a small root
  UINT32 Fragments = 1;              // runs of $INDEX_ALLOCATION
  UINT32 Attributes = 0;
  Times Time;
  // Blocks only: at most this many names per node, the tree as deep as
  // that takes, with names in the root and inner nodes too (0: leaves
  // filled whole, their separators in the root).
  UINT32 Fanout = 0;
};

struct Attribute {
  UINT32 Type = 0;
  std::u16string Name;
  UINT16 Flags = 0;
  bool NonResident = false;
  // Resident: the value. Non-resident: the contents Build() writes
  // through Runs (placing them first when Runs is empty).
  std::vector<UINT8> Value;
  std::vector<RunSpec> Runs;
  UINT32 Fragments = 1;
  // Non-resident sizes; unset ones follow from Value and the runs.
  std::optional<UINT64> AllocatedSize;
  std::optional<UINT64> RealSize;
  std::optional<UINT64> InitializedSize;
  // Non-resident: written as the mapping pairs instead of encoding Runs.
  std::optional<std::vector<UINT8>> RawRuns;
  // Non-resident: the compression unit (log2 clusters, header byte 0x22);
  // set, the header grows by the compressed size (the clusters the runs
  // allocate) as NTFS writes it for compressed data.
  std::optional<UINT8> CompressionUnit;
  // Non-resident: the first VCN this attribute record maps (0 unless it
  // continues another record of the same attribute).
  UINT64 LowestVcn = 0;
  // The attribute id; unset: its place in the record.
  std::optional<UINT16> Id;
};

struct Record {
  UINT16 Flags = NTFS_RECORD_IN_USE;
  UINT16 Sequence = 1;
  UINT64 BaseReference = 0;  // an extension record: the file reference of its base record
  std::vector<Attribute> Attributes;  // written in ascending type order (stable)
  std::function<void(std::vector<UINT8> &)> Patch;  // over the plain record, before fixups

  Attribute *Find(UINT32 Type, size_t Nth = 0);
};

// One entry of an $ATTRIBUTE_LIST, as Build() writes it.
struct ListEntry {
  UINT32 Type = 0;
  std::u16string Name;
  UINT64 LowestVcn = 0;
  UINT64 Reference = 0;  // record number and sequence number of the record holding it
  UINT16 Id = 0;
};

// How Build() spreads an attribute of a record over extension records
// behind an $ATTRIBUTE_LIST (see NtfsFixture::Spread).
struct SpreadOptions {
  bool ListNonResident = false;              // the list itself in clusters
  INT64 LastPieceShift = 0;                  // added to the last piece's lowest VCN (gap > 0, overlap < 0)
  std::function<void(std::vector<ListEntry> &)> EditList;  // before the list is written
};

// Attribute makers for records built by hand.
Attribute Resident(UINT32 Type, std::vector<UINT8> Value, std::u16string Name = u"");
Attribute NonResident(UINT32 Type, std::vector<UINT8> Contents, std::u16string Name = u"");

class NtfsFixture {
public:
  using Attribute = ntfsfix::Attribute;
  using Record = ntfsfix::Record;

  struct Piece {
    UINT64 ImageOffset;
    UINT32 Length;
  };

  explicit NtfsFixture(Geometry G = {});

  UINT64 Root() const { return NTFS_ROOT_RECORD; }
  UINT64 AddDirectory(UINT64 Parent, const std::u16string &Name, const DirOptions &Options = {});
  UINT64 AddFile(UINT64 Parent, const std::u16string &Name, const std::vector<UINT8> &Contents,
                 const FileOptions &Options = {});
  // A non-resident file of Size bytes at cluster Lcn whose contents are not
  // stored in the image: a test serves them with sim::Disk::SetPattern.
  // The boot sector's TotalSectors grows to cover it; pick an Lcn past the
  // clusters the rest of the volume uses (say 4 GiB / ClusterSize). Images
  // whose TotalSectors exceed 64 MiB hold only the clusters placed.
  UINT64 AddLargeFile(UINT64 Parent, const std::u16string &Name, UINT64 Size, UINT64 Lcn,
                      const FileOptions &Options = {});
  // An index entry of Directory naming record Target as Name, its key a
  // copy of Target's first $FILE_NAME (attributes, sizes, times) in the
  // POSIX name space. Target's record is left as it is. A second name of a
  // file (a hard link as its directory sees it), or, for a damaged or
  // crafted index, any name at all for any record: the directory itself,
  // one above it, "", "..", a name holding a backslash.
  void AddIndexEntry(UINT64 Directory, const std::u16string &Name, UINT64 Target);
  // A bare in-use record (no attributes) at Number, outside every directory.
  Record &AddRecord(UINT64 Number);
  // At Build(), once clusters are placed: the first attribute of Type named
  // Name in record Base is cut into Extensions.size() + 1 attribute records
  // along its runs (the first stays in Base, one in each extension record,
  // added now as bare records unless they exist, whose base reference
  // becomes Base unless it is set), and
  // Base gets an $ATTRIBUTE_LIST naming every attribute record it has.
  // Base may be record 0: its $DATA is the $MFT's own.
  void Spread(UINT64 Base, UINT32 Type, const std::u16string &Name, const std::vector<UINT64> &Extensions,
              const SpreadOptions &Options = {});
  void SetLabel(const std::u16string &Label);
  // The $UpCase table (65,536 units) the volume carries and its indexes
  // are sorted by; the default folds a to z only.
  void SetUpCase(const std::vector<char16_t> &Table);
  const std::vector<char16_t> &UpCase() const { return UpCase_; }

  Record &RecordAt(UINT64 Number);
  UINT64 FileReference(UINT64 Number) const;

  // Lays the volume out. May be called once.
  std::vector<UINT8> Build();

  // After Build().
  const Geometry &Geo() const { return Geo_; }
  UINT32 ClusterSize() const { return ClusterSize_; }
  UINT32 RecordSize() const { return RecordSize_; }
  UINT64 ClusterOffset(UINT64 Lcn) const { return Lcn * ClusterSize_; }
  // Where record Number lies in the image, piece by piece along the runs of $MFT.
  std::vector<Piece> RecordPieces(UINT64 Number) const;
  UINT64 RecordOffset(UINT64 Number) const { return RecordPieces(Number).front().ImageOffset; }
  // The record as written (fixups applied), gathered from the image.
  std::vector<UINT8> RecordImage(const std::vector<UINT8> &Image, UINT64 Number) const;
  // Writes Bytes at byte Offset of record Number in the image, through the pieces.
  void PatchRecord(std::vector<UINT8> &Image, UINT64 Number, UINT32 Offset, const std::vector<UINT8> &Bytes) const;
  // Runs of $MFT as placed.
  const std::vector<RunSpec> &MftRuns() const { return MftRuns_; }

  // The plain (unprotected) bytes of one record of RecordSize bytes; used by Build().
  std::vector<UINT8> SerializeRecord(UINT64 Number, const Record &R) const;

private:
  struct Node {
    UINT64 Parent = 0;
    std::u16string Name;
    bool Directory = false;
    IndexForm Index = IndexForm::Auto;
    UINT32 Fragments = 1;
    UINT32 Fanout = 0;
    std::vector<UINT64> Children;
    std::vector<std::pair<UINT64, std::u16string>> ExtraEntries;  // target record, name
  };

  UINT64 AddNode(UINT64 Parent, const std::u16string &Name, bool Directory, UINT32 Attributes, const Times &Time,
                 UINT8 Namespace, const std::u16string &DosName);
  void AddSystemFiles();
  void BuildIndex(UINT64 Directory);
  UINT64 Allocate(UINT64 Clusters);
  void PlaceAttribute(Attribute &A);
  void FinishSizes(Attribute &A) const;
  void RefreshFileNameSizes(UINT64 Number);
  void WriteRuns(std::vector<UINT8> &Image, const Attribute &A) const;
  struct SpreadRequest {
    UINT64 Base;
    UINT32 Type;
    std::u16string Name;
    std::vector<UINT64> Extensions;
    SpreadOptions Options;
  };
  void ApplySpread(const SpreadRequest &Request);
  std::vector<SpreadRequest> Spreads_;

  Geometry Geo_;
  UINT32 ClusterSize_;
  UINT32 RecordSize_;
  std::map<UINT64, Record> Records_;
  std::map<UINT64, Node> Nodes_;
  UINT64 NextRecord_ = NTFS_FIRST_USER_RECORD;
  UINT64 NextCluster_ = 0;
  UINT64 HighCluster_ = 0;  // past every cluster a run names, stored or not
  std::vector<RunSpec> MftRuns_;
  std::vector<char16_t> UpCase_;
  bool Built_ = false;
};

// A volume on the simulated firmware.
struct MountedVolume {
  sim::Disk *Disk = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
};

// Puts Image on a new memory disk (give volumes with 4096-byte sectors a
// matching Options.BlockSize), loads the driver when it is not loaded,
// connects the disk and finds the file-system protocol.
// Returns the first failing status (EFI_NOT_FOUND when the driver did not
// install the protocol).
EFI_STATUS MountImage(sim::Firmware &Fw, std::vector<UINT8> Image, MountedVolume *Out,
                      const sim::DiskOptions &Options = {});

// Whether Block is the buffers of one of the cluster cache's classes: memory
// the volume keeps while mounted, which grows with use.
bool IsCacheBuffers(const NTFS_VOLUME *Volume, const void *Block);

// An NTFS_VOLUME made by hand over a disk, without the driver's binding,
// for tests of the storage and metadata layers: the geometry given, a
// cluster cache of MftBlocks class-1 blocks then IndexBlocks class-2 blocks
// (all empty, in that list order), a record buffer, and the $MFT stream
// over the runs given.
// Its memory belongs to the test, not to the firmware's pool.
class BareVolume {
public:
  BareVolume(sim::Firmware &Fw, sim::Disk *Disk, UINT16 BytesPerSector, UINT32 SectorsPerCluster,
             UINT32 MftBlocks = 2, UINT32 IndexBlocks = 2);
  // The geometry, record size and runs of $MFT of a built fixture.
  BareVolume(sim::Firmware &Fw, sim::Disk *Disk, const NtfsFixture &Built);

  NTFS_VOLUME *Get() { return &Volume_; }
  NTFS_VOLUME *operator->() { return &Volume_; }
  void SetMftRuns(const std::vector<UINT8> &Runs);
  // The cache blocks in their current recency order, least recent first.
  std::vector<NTFS_CACHE_BLOCK *> Blocks();

private:
  NTFS_VOLUME Volume_;
  std::vector<UINT8> Buffers_;
  std::vector<NTFS_CACHE_BLOCK> Descriptors_;
  std::vector<UINT8> Record_;
  std::vector<NTFS_EXTENT> MftExtents_;
};

}  // namespace ntfsfix
