// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Lays out the synthetic volumes of NtfsFixture.h. The layouts follow the
// published NTFS 3.1 formats: FILE records with the update sequence array
// at 0x30, resident attribute headers of 0x18 bytes and non-resident ones
// of 0x40, index entries with a $FILE_NAME key, INDX blocks with the update
// sequence array at 0x28 and the node header at 0x18.

#include "NtfsFixture.h"

#include <algorithm>
#include <stdexcept>

namespace ntfsfix {

namespace {

// Builds an NTFS volume image in memory from a model of records, attributes and directory nodes,
// and has helpers to mount it or to set up a bare driver volume over a disk. Adding files only
// changes the model. Build then places $MFT, makes the indexes, assigns clusters, spreads
// attributes over extension records and writes everything out; later steps rely on sizes and
// clusters fixed by earlier ones. Build changes the model as it goes, so it runs once per fixture.
constexpr UINT32 Stride = 512;
constexpr UINT32 RecordUsaOffset = 0x30;
constexpr UINT32 IndxUsaOffset = 0x28;
constexpr UINT32 IndxNodeHeader = 0x18;
constexpr UINT32 ResidentHeader = 0x18;
constexpr UINT32 NonResidentHeader = 0x40;
constexpr UINT32 CompressedHeader = 0x48;  // and the compressed size
constexpr UINT32 FileNameFixed = 0x42;
constexpr UINT32 IndexEntryHeader = 0x10;
constexpr UINT32 IndexRootHeader = 0x10;
constexpr UINT32 NodeHeaderSize = 0x10;
constexpr UINT32 EndEntrySize = 0x10;
constexpr UINT32 SubNodeVcnSize = 8;
constexpr UINT16 EntryHasSubNode = 0x01;
constexpr UINT16 EntryIsLast = 0x02;
constexpr UINT8 NodeHasChildren = 0x01;
constexpr UINT32 CollationFileName = 1;
constexpr UINT32 AttrVolumeInformation = 0x70;
constexpr UINT32 StandardInformationSize = 0x48;
// Goes into the attributes of $FILE_NAME only; $STANDARD_INFORMATION is written without it.
constexpr UINT32 FileAttrDirectoryIndex = 0x10000000;
constexpr UINT8 NamespacePosix = 0;
constexpr UINT64 BootAreaBytes = 8192;
constexpr UINT64 DefaultMftOffset = 16384;
// Room for this many records is made in $MFT even when fewer exist, unless the geometry gives the
// runs itself.
constexpr UINT64 MinimumMftRecords = 64;
constexpr UINT64 SpareClusters = 8;
// Up to this size the image is returned whole, with the backup boot sector; a larger volume is cut
// after the last allocated cluster.
constexpr UINT64 FullImageLimit = 64ull << 20;
constexpr UINT32 MirrorRecords = 4;
constexpr UINT32 UpcaseUnits = 65536;
const std::u16string I30 = u"$I30";

size_t Align8(size_t Value) { return (Value + 7) & ~size_t(7); }

// Rounds up when Value is not a power of two: 512 gives 9 and 513 gives 10. Both 0 and 1 give 0.
UINT32 Log2(UINT64 Value) {
  UINT32 Shift = 0;
  while ((1ull << Shift) < Value) {
    Shift++;
  }
  return Shift;
}

// The boot sector's sectors-per-cluster byte: the count up to 128, above it
// the negative exponent of the power of two.
UINT8 SectorsPerClusterByte(UINT32 Sectors) {
  // For 256 sectors the exponent is 8, so the byte is 256 - 8 = 248, which reads as -8 when
  // signed.
  return Sectors <= 128 ? static_cast<UINT8>(Sectors) : static_cast<UINT8>(256 - Log2(Sectors));
}

// Writes the units alone, with no length and no terminator. Put16 grows the buffer, so a name can
// be appended by passing the current size as Offset.
void PutName(std::vector<UINT8> &Bytes, size_t Offset, const std::u16string &Name) {
  for (size_t I = 0; I < Name.size(); I++) {
    Put16(Bytes, Offset + 2 * I, Name[I]);
  }
}

std::vector<UINT8> TableBytes(const std::vector<char16_t> &Table) {
  std::vector<UINT8> Bytes(2 * Table.size());
  for (size_t Unit = 0; Unit < Table.size(); Unit++) {
    Put16(Bytes, 2 * Unit, Table[Unit]);
  }
  return Bytes;
}

char16_t Fold(char16_t Unit) { return (Unit >= u'a' && Unit <= u'z') ? char16_t(Unit - u'a' + u'A') : Unit; }

// The filename collation: units folded by the volume's table, compared as
// unsigned numbers, a shorter name first; names equal so (a DOS name and
// its long name) in the order of their own units.
bool NameBefore(const std::vector<char16_t> &UpCase, const std::u16string &A, const std::u16string &B) {
  // The table is indexed by the unit itself, so it must cover every unit that occurs in a name.
  // With the default table "a" and "A" fold alike, and the last comparison then puts "A" first.
  size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; I++) {
    if (UpCase[A[I]] != UpCase[B[I]]) {
      return UpCase[A[I]] < UpCase[B[I]];
    }
  }
  return A.size() != B.size() ? A.size() < B.size() : A < B;
}

// Smallest little-endian field holding Value as a signed number.
std::vector<UINT8> SignedField(INT64 Value) {
  std::vector<UINT8> Field;
  for (;;) {
    UINT8 Byte = static_cast<UINT8>(Value);
    Field.push_back(Byte);
    Value >>= 8;
    bool SignClear = (Byte & 0x80) == 0;
    // The field may end only when the top bit of its last byte agrees with the sign. So 127 is 7F,
    // 128 needs 80 00 because 80 alone would read as -128, and -128 is the single byte 80. Zero
    // still takes one byte.
    if ((Value == 0 && SignClear) || (Value == -1 && !SignClear)) {
      return Field;
    }
  }
}

// Wrong use of the fixture throws instead of producing a damaged image. RecordPieces ends in this
// call without returning a value, which noreturn allows.
[[noreturn]] void Fail(const std::string &Why) { throw std::runtime_error("NtfsFixture: " + Why); }

}  // namespace

// Grows the buffer when the field lies past its end, and the wider writers inherit this. Code that
// needs a fixed size, such as a record or a block, must therefore keep its offsets in range
// itself.
void Put16(std::vector<UINT8> &Bytes, size_t Offset, UINT16 Value) {
  if (Bytes.size() < Offset + 2) {
    Bytes.resize(Offset + 2);
  }
  Bytes[Offset] = static_cast<UINT8>(Value);
  Bytes[Offset + 1] = static_cast<UINT8>(Value >> 8);
}
void Put32(std::vector<UINT8> &Bytes, size_t Offset, UINT32 Value) {
  Put16(Bytes, Offset, static_cast<UINT16>(Value));
  Put16(Bytes, Offset + 2, static_cast<UINT16>(Value >> 16));
}
void Put64(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value) {
  Put32(Bytes, Offset, static_cast<UINT32>(Value));
  Put32(Bytes, Offset + 4, static_cast<UINT32>(Value >> 32));
}
UINT16 Get16(const std::vector<UINT8> &Bytes, size_t Offset) {
  // The at() calls throw std::out_of_range when the field is not wholly inside the buffer; Get32
  // and Get64 rely on this check too.
  return static_cast<UINT16>(Bytes.at(Offset) | (Bytes.at(Offset + 1) << 8));
}
UINT32 Get32(const std::vector<UINT8> &Bytes, size_t Offset) {
  return Get16(Bytes, Offset) | (static_cast<UINT32>(Get16(Bytes, Offset + 2)) << 16);
}
UINT64 Get64(const std::vector<UINT8> &Bytes, size_t Offset) {
  return Get32(Bytes, Offset) | (static_cast<UINT64>(Get32(Bytes, Offset + 4)) << 32);
}

// Each run becomes a byte with the two field sizes, the length, then the LCN as a signed step from
// the previous run. Runs of 5 clusters at LCN 100 and then 90 give 11 05 64 and 11 05 F6.
std::vector<UINT8> EncodeRuns(const std::vector<RunSpec> &Runs, bool Terminate) {
  std::vector<UINT8> Bytes;
  UINT64 Previous = 0;
  for (const RunSpec &Run : Runs) {
    // Lengths are written with their top bit clear too, as NTFS writers do.
    std::vector<UINT8> Length = SignedField(static_cast<INT64>(Run.Clusters));
    std::vector<UINT8> Delta;
    // A sparse run gets no LCN field, which leaves the high half of the size byte 0. Previous
    // stays as it was, so the next real run is counted from the last real one.
    if (!Run.Sparse) {
      Delta = SignedField(static_cast<INT64>(Run.Lcn - Previous));
      Previous = Run.Lcn;
    }
    Bytes.push_back(static_cast<UINT8>((Delta.size() << 4) | Length.size()));
    Bytes.insert(Bytes.end(), Length.begin(), Length.end());
    Bytes.insert(Bytes.end(), Delta.begin(), Delta.end());
  }
  if (Terminate) {
    Bytes.push_back(0);
  }
  return Bytes;
}

// The buffer must already hold the array's offset at 4 and its count at 6. The count includes the
// sequence number itself: a 1024-byte record has a count of 3, and the words at 510 and 1022 are
// moved into the array and replaced by Usn.
void ProtectStrides(std::vector<UINT8> &Buffer, UINT16 Usn) {
  UINT16 UsaOffset = Get16(Buffer, 4);
  UINT16 Count = Get16(Buffer, 6);
  Put16(Buffer, UsaOffset, Usn);
  for (UINT32 I = 1; I < Count; I++) {
    size_t End = size_t(Stride) * I - 2;
    // The word at the end of the stride must be saved before the next line overwrites it, since a
    // reader restores it from the array.
    Put16(Buffer, UsaOffset + 2 * I, Get16(Buffer, End));
    Put16(Buffer, End, Usn);
  }
}

Attribute Resident(UINT32 Type, std::vector<UINT8> Value, std::u16string Name) {
  Attribute A;
  A.Type = Type;
  A.Name = std::move(Name);
  A.Value = std::move(Value);
  return A;
}

Attribute NonResident(UINT32 Type, std::vector<UINT8> Contents, std::u16string Name) {
  Attribute A = Resident(Type, std::move(Contents), std::move(Name));
  A.NonResident = true;
  return A;
}

// Nth counts from 0 among the attributes of this type, in the order they stand in the record; past
// the last one the result is null. The pointer goes into the Attributes vector, so adding or
// sorting attributes makes it invalid.
Attribute *Record::Find(UINT32 Type, size_t Nth) {
  for (Attribute &A : Attributes) {
    if (A.Type == Type && Nth-- == 0) {
      return &A;
    }
  }
  return nullptr;
}

NtfsFixture::NtfsFixture(Geometry G) : Geo_(G) {
  ClusterSize_ = UINT32(Geo_.BytesPerSector) * Geo_.SectorsPerCluster;
  // Without a size of its own the geometry gets 1024-byte records, or records of one sector where
  // sectors are larger: 4096-byte sectors give 4096-byte records.
  RecordSize_ = Geo_.RecordSize != 0 ? Geo_.RecordSize : std::max<UINT32>(1024, Geo_.BytesPerSector);
  AddSystemFiles();
}

UINT64 NtfsFixture::FileReference(UINT64 Number) const {
  auto It = Records_.find(Number);
  // The sequence number fills the top 16 bits: record 5 with sequence 5 is 0x0005000000000005. A
  // number without a record gets sequence 1, so references to absent records can be made as well.
  UINT64 Sequence = It == Records_.end() ? 1 : It->second.Sequence;
  return Number | (Sequence << 48);
}

Record &NtfsFixture::RecordAt(UINT64 Number) {
  auto It = Records_.find(Number);
  if (It == Records_.end()) {
    Fail("no record " + std::to_string(Number));
  }
  return It->second;
}

Record &NtfsFixture::AddRecord(UINT64 Number) {
  if (Records_.count(Number) != 0) {
    Fail("record " + std::to_string(Number) + " exists");
  }
  // Moves the next automatic number past one chosen by hand, so AddNode does not run into it.
  NextRecord_ = std::max(NextRecord_, Number + 1);
  return Records_[Number];
}

// Only notes the request, because the attribute has no runs to divide until Build has placed it.
// The extension records are created at once, so that Build counts them when it sizes $MFT and its
// bitmap.
void NtfsFixture::Spread(UINT64 Base, UINT32 Type, const std::u16string &Name, const std::vector<UINT64> &Extensions,
                         const SpreadOptions &Options) {
  for (UINT64 Number : Extensions) {
    if (Records_.count(Number) == 0) {
      AddRecord(Number);
    }
  }
  Spreads_.push_back({Base, Type, Name, Extensions, Options});
}

void NtfsFixture::ApplySpread(const SpreadRequest &Request) {
  Record &Base = RecordAt(Request.Base);
  // The first attribute with this type and name is taken. It must be non-resident, since the
  // pieces are cut along its runs.
  auto Whole = std::find_if(Base.Attributes.begin(), Base.Attributes.end(), [&](const Attribute &A) {
    return A.Type == Request.Type && A.Name == Request.Name;
  });
  if (Whole == Base.Attributes.end() || !Whole->NonResident) {
    Fail("nothing to spread in record " + std::to_string(Request.Base));
  }
  // The sizes have to be fixed while the attribute is whole; worked out after the cut they would
  // cover the first piece only.
  FinishSizes(*Whole);
  // Runs and contents are copied because the first round of the loop below replaces those of
  // Whole.
  const std::vector<RunSpec> Runs = Whole->Runs;
  const std::vector<UINT8> Contents = Whole->Value;
  auto Slice = [&](UINT64 FromVcn, UINT64 ToVcn) {
    // Both ends are held to the contents, so a piece beyond them gets fewer bytes or none. That is
    // the case for clusters past the data and for attributes described by runs alone.
    size_t From = std::min<size_t>(Contents.size(), FromVcn * ClusterSize_);
    size_t To = std::min<size_t>(Contents.size(), ToVcn * ClusterSize_);
    return std::vector<UINT8>(Contents.begin() + From, Contents.begin() + To);
  };
  const size_t Pieces = Request.Extensions.size() + 1;
  // Runs are not split, so each piece needs at least one; an attribute to be spread must be
  // fragmented enough beforehand.
  if (Runs.size() < Pieces) {
    Fail("fewer runs than pieces");
  }
  // The base keeps the first piece with the sizes; each extension record a
  // later piece, from the VCN where the previous one ended.
  std::vector<ListEntry> Entries;
  UINT64 Vcn = 0;
  size_t Next = 0;
  for (size_t Piece = 0; Piece < Pieces; Piece++) {
    // The remainder goes to the first pieces: 7 runs over 3 pieces are dealt out as 3, 2 and 2.
    size_t Count = Runs.size() / Pieces + (Piece < Runs.size() % Pieces ? 1 : 0);
    std::vector<RunSpec> Part(Runs.begin() + Next, Runs.begin() + Next + Count);
    Next += Count;
    UINT64 Lowest = Vcn;
    for (const RunSpec &Run : Part) {
      Vcn += Run.Clusters;
    }
    std::vector<UINT8> Bytes = Slice(Lowest, Vcn);
    // The shift changes only the start recorded for the last piece, after its bytes were cut. A
    // positive shift leaves a gap in the VCNs and a negative one an overlap, while the runs stay
    // the same.
    if (Piece + 1 == Pieces) {
      Lowest = static_cast<UINT64>(static_cast<INT64>(Lowest) + Request.Options.LastPieceShift);
    }
    if (Piece == 0) {
      Whole->Runs = Part;
      Whole->Value = Bytes;
      continue;
    }
    UINT64 Number = Request.Extensions[Piece - 1];
    Record &Extension = RecordAt(Number);
    // A base reference that is already set, by the test or by an earlier request, is left alone.
    if (Extension.BaseReference == 0) {
      Extension.BaseReference = FileReference(Request.Base);
    }
    Attribute A = NonResident(Request.Type, Bytes, Request.Name);
    A.Runs = Part;
    A.LowestVcn = Lowest;
    // The sizes belong to the first piece, in the base record. The later pieces get explicit
    // zeros, because FinishSizes would fill in any size left unset.
    A.AllocatedSize = 0;
    A.RealSize = 0;
    A.InitializedSize = 0;
    // The list entry made below names id 0, so the attribute must carry that id rather than one
    // given by its place when the record is written.
    A.Id = 0;
    Extension.Attributes.push_back(A);
    Entries.push_back({Request.Type, Request.Name, Lowest, Number | UINT64(Extension.Sequence) << 48, 0});
  }

  // Every attribute of the base record, with ids by place, in the list too.
  Base.Attributes.push_back(Resident(NTFS_ATTR_ATTRIBUTE_LIST, {}));
  // Ids are given by place, so the order must be the one SerializeRecord writes; both sort stably
  // by type.
  std::stable_sort(Base.Attributes.begin(), Base.Attributes.end(),
                   [](const Attribute &A, const Attribute &B) { return A.Type < B.Type; });
  for (size_t I = 0; I < Base.Attributes.size(); I++) {
    Attribute &A = Base.Attributes[I];
    A.Id = static_cast<UINT16>(I);
    Entries.push_back({A.Type, A.Name, 0, FileReference(Request.Base), *A.Id});
  }
  // The base's entries were added after those of the extensions, so sorting is what brings the
  // piece at VCN 0 in front of the later ones.
  std::stable_sort(Entries.begin(), Entries.end(), [](const ListEntry &A, const ListEntry &B) {
    return A.Type != B.Type ? A.Type < B.Type : A.Name != B.Name ? A.Name < B.Name : A.LowestVcn < B.LowestVcn;
  });
  // The edit comes after sorting and before encoding, so changed fields, a changed order or
  // missing entries reach the volume as the test left them.
  if (Request.Options.EditList) {
    Request.Options.EditList(Entries);
  }
  std::vector<UINT8> List;
  for (const ListEntry &E : Entries) {
    size_t At = List.size();
    // An entry for a four-unit name such as $I30 takes 0x1A + 8 = 34 bytes, padded to 40; the
    // recorded length includes the padding.
    size_t Length = Align8(0x1A + 2 * E.Name.size());
    List.resize(At + Length, 0);
    std::vector<UINT8> Entry(Length, 0);
    Put32(Entry, 0x00, E.Type);
    Put16(Entry, 0x04, static_cast<UINT16>(Length));
    Entry[0x06] = static_cast<UINT8>(E.Name.size());
    Entry[0x07] = 0x1A;
    Put64(Entry, 0x08, E.LowestVcn);
    Put64(Entry, 0x10, E.Reference);
    Put16(Entry, 0x18, E.Id);
    PutName(Entry, 0x1A, E.Name);
    std::copy(Entry.begin(), Entry.end(), List.begin() + At);
  }
  Attribute *ListAttribute = Base.Find(NTFS_ATTR_ATTRIBUTE_LIST);
  // The assignment below replaces the whole attribute, its id included, so the id that the list
  // already names is kept and put back.
  UINT16 ListId = *ListAttribute->Id;
  *ListAttribute = Request.Options.ListNonResident ? NonResident(NTFS_ATTR_ATTRIBUTE_LIST, List)
                                                   : Resident(NTFS_ATTR_ATTRIBUTE_LIST, List);
  ListAttribute->Id = ListId;
  // Build has placed the other attributes by now, so a non-resident list must get its clusters
  // here. A resident one passes through unchanged.
  PlaceAttribute(*ListAttribute);
}

namespace {

std::vector<UINT8> StandardInformation(const Times &Time, UINT32 Attributes) {
  std::vector<UINT8> Value(StandardInformationSize, 0);
  Put64(Value, 0x00, Time.Creation);
  Put64(Value, 0x08, Time.Modification);
  Put64(Value, 0x10, Time.MftChange);
  Put64(Value, 0x18, Time.Access);
  Put32(Value, 0x20, Attributes);
  return Value;
}

std::vector<UINT8> FileNameValue(UINT64 ParentReference, const Times &Time, UINT32 Attributes,
                                 UINT8 Namespace, const std::u16string &Name) {
  // The size fields at 0x28 and 0x30 stay zero until RefreshFileNameSizes fills them from $DATA.
  // The name's length is stored in one byte, so a name can have at most 255 units.
  std::vector<UINT8> Value(FileNameFixed + 2 * Name.size(), 0);
  Put64(Value, 0x00, ParentReference);
  Put64(Value, 0x08, Time.Creation);
  Put64(Value, 0x10, Time.Modification);
  Put64(Value, 0x18, Time.MftChange);
  Put64(Value, 0x20, Time.Access);
  Put32(Value, 0x38, Attributes);
  Value[0x40] = static_cast<UINT8>(Name.size());
  Value[0x41] = Namespace;
  PutName(Value, FileNameFixed, Name);
  return Value;
}

}  // namespace

// Does what files and directories share: makes the record with its standard information and names,
// and links a node under the parent. No index is written yet; BuildIndex makes it from the list of
// children, so children can be added until Build.
UINT64 NtfsFixture::AddNode(UINT64 Parent, const std::u16string &Name, bool Directory, UINT32 Attributes,
                            const Times &Time, UINT8 Namespace, const std::u16string &DosName) {
  if (Nodes_.count(Parent) == 0 || !Nodes_[Parent].Directory) {
    Fail("parent " + std::to_string(Parent) + " is not a directory");
  }
  UINT64 Number = NextRecord_;
  Record &R = AddRecord(Number);
  UINT32 NameAttributes = Attributes | (Directory ? FileAttrDirectoryIndex : 0);
  R.Flags = NTFS_RECORD_IN_USE | (Directory ? NTFS_RECORD_IS_DIRECTORY : 0);
  R.Attributes.push_back(Resident(NTFS_ATTR_STANDARD_INFORMATION, StandardInformation(Time, Attributes)));
  R.Attributes.push_back(
      Resident(NTFS_ATTR_FILE_NAME, FileNameValue(FileReference(Parent), Time, NameAttributes, Namespace, Name)));
  // The short name is a second $FILE_NAME with the same parent. BuildIndex makes an entry from
  // each name, so the directory's index holds both.
  if (!DosName.empty()) {
    R.Attributes.push_back(Resident(
        NTFS_ATTR_FILE_NAME, FileNameValue(FileReference(Parent), Time, NameAttributes, NTFS_NAMESPACE_DOS, DosName)));
  }
  Node &N = Nodes_[Number];
  N.Parent = Parent;
  N.Name = Name;
  N.Directory = Directory;
  Nodes_[Parent].Children.push_back(Number);
  return Number;
}

UINT64 NtfsFixture::AddDirectory(UINT64 Parent, const std::u16string &Name, const DirOptions &Options) {
  UINT64 Number = AddNode(Parent, Name, true, Options.Attributes, Options.Time, 1, u"");
  // The index options are only stored here; they take effect in BuildIndex, once the number and
  // length of the names are known.
  Nodes_[Number].Index = Options.Form;
  Nodes_[Number].Fragments = Options.Fragments;
  Nodes_[Number].Fanout = Options.Fanout;
  return Number;
}

UINT64 NtfsFixture::AddFile(UINT64 Parent, const std::u16string &Name, const std::vector<UINT8> &Contents,
                            const FileOptions &Options) {
  UINT64 Number = AddNode(Parent, Name, false, Options.Attributes, Options.Time, Options.Namespace, Options.DosName);
  for (Attribute &A : RecordAt(Number).Attributes) {
    if (A.Type == NTFS_ATTR_FILE_NAME) {
      // The tag is written into each of the file's names, the DOS name included, and so reaches
      // the index entries copied from them.
      Put32(A.Value, 0x3C, Options.ReparseTag);
    }
  }
  Attribute Data = Resident(NTFS_ATTR_DATA, Contents);
  // Auto moves the contents out of the record from half its size on: with 1024-byte records 511
  // bytes stay resident and 512 do not.
  Data.NonResident = Options.Form == DataForm::NonResident ||
                     (Options.Form == DataForm::Auto && Contents.size() >= RecordSize_ / 2);
  Data.Fragments = Options.Fragments;
  Data.InitializedSize = Options.InitializedSize;
  RecordAt(Number).Attributes.push_back(Data);
  // This has to follow the push of $DATA, from which the sizes in the names are taken.
  RefreshFileNameSizes(Number);
  return Number;
}

// Describes a file by size and place without holding its contents. Value stays empty, so WriteRuns
// writes nothing for it. The caller picks Lcn, and Allocate takes no account of it, so the run
// must be kept clear of clusters allocated during Build.
UINT64 NtfsFixture::AddLargeFile(UINT64 Parent, const std::u16string &Name, UINT64 Size, UINT64 Lcn,
                                 const FileOptions &Options) {
  UINT64 Number = AddNode(Parent, Name, false, Options.Attributes, Options.Time, Options.Namespace, Options.DosName);
  Attribute Data = NonResident(NTFS_ATTR_DATA, {});
  Data.Runs.push_back({Lcn, (Size + ClusterSize_ - 1) / ClusterSize_});
  Data.RealSize = Size;
  Data.InitializedSize = Options.InitializedSize;
  RecordAt(Number).Attributes.push_back(Data);
  RefreshFileNameSizes(Number);
  return Number;
}

// Gives a directory an entry that no $FILE_NAME of the target record matches. The name is not
// checked, so names that a real volume would refuse can be entered too.
void NtfsFixture::AddIndexEntry(UINT64 Directory, const std::u16string &Name, UINT64 Target) {
  if (Nodes_.count(Directory) == 0 || !Nodes_[Directory].Directory) {
    Fail("record " + std::to_string(Directory) + " is not a directory");
  }
  // BuildIndex copies the target's first $FILE_NAME for the times and sizes of the entry, so the
  // target must have one.
  if (Records_.count(Target) == 0 || RecordAt(Target).Find(NTFS_ATTR_FILE_NAME) == nullptr) {
    Fail("record " + std::to_string(Target) + " has no name to copy");
  }
  Nodes_[Directory].ExtraEntries.emplace_back(Target, Name);
}

void NtfsFixture::SetLabel(const std::u16string &Label) {
  std::vector<UINT8> Value;
  // Value starts empty and grows with the name, so an empty label gives an empty attribute.
  PutName(Value, 0, Label);
  RecordAt(NTFS_VOLUME_RECORD).Find(NTFS_ATTR_VOLUME_NAME)->Value = Value;
}

void NtfsFixture::SetUpCase(const std::vector<char16_t> &Table) {
  // The two copies must change together: UpCase_ orders the names in BuildIndex, and the $DATA of
  // record 10 is the table the volume itself carries. The table has to be set before Build to have
  // an effect.
  UpCase_ = Table;
  RecordAt(10).Find(NTFS_ATTR_DATA)->Value = TableBytes(Table);
}

// Copies the sizes of a file's $DATA into every $FILE_NAME of its record.
void NtfsFixture::RefreshFileNameSizes(UINT64 Number) {
  Record &R = RecordAt(Number);
  Attribute *Data = R.Find(NTFS_ATTR_DATA);
  if (Data == nullptr) {
    return;
  }
  // The sizes are worked out on a copy, so the record's own attribute keeps its unset fields and a
  // later change to its contents still counts.
  Attribute Sized = *Data;
  FinishSizes(Sized);
  // Resident contents count as allocated in steps of 8 bytes: 5 bytes give a real size of 5 and an
  // allocated size of 8.
  UINT64 Allocated = Sized.NonResident ? *Sized.AllocatedSize : Align8(Sized.Value.size());
  UINT64 Real = Sized.NonResident ? *Sized.RealSize : Sized.Value.size();
  for (size_t I = 0; Attribute *Name = R.Find(NTFS_ATTR_FILE_NAME, I); I++) {
    Put64(Name->Value, 0x28, Allocated);
    Put64(Name->Value, 0x30, Real);
  }
}

void NtfsFixture::AddSystemFiles() {
  static const char16_t *const Names[] = {u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume",
                                          u"$AttrDef", u".",      u"$Bitmap",  u"$Boot",
                                          u"$BadClus", u"$Secure", u"$UpCase", u"$Extend"};
  constexpr UINT32 HiddenSystem = NTFS_FILE_ATTR_HIDDEN | NTFS_FILE_ATTR_SYSTEM;
  Times Time;
  Nodes_[NTFS_ROOT_RECORD].Directory = true;
  // All records below the first user record are created, so NextRecord_ does not decide their
  // numbers. Those without an entry in Names get standard information only.
  for (UINT64 Number = 0; Number < NTFS_FIRST_USER_RECORD; Number++) {
    Record &R = Records_[Number];
    // The system files carry their record number as sequence number, $MFT 1.
    R.Sequence = static_cast<UINT16>(Number == 0 ? 1 : Number);
    R.Attributes.push_back(Resident(NTFS_ATTR_STANDARD_INFORMATION, StandardInformation(Time, HiddenSystem)));
  }
  for (UINT64 Number = 0; Number < sizeof(Names) / sizeof(Names[0]); Number++) {
    Record &R = Records_[Number];
    bool Directory = Number == NTFS_ROOT_RECORD || Names[Number] == std::u16string(u"$Extend");
    UINT32 Attributes = HiddenSystem | (Directory ? FileAttrDirectoryIndex : 0);
    R.Flags = NTFS_RECORD_IN_USE | (Directory ? NTFS_RECORD_IS_DIRECTORY : 0);
    // The root is the parent of every system file and of itself. Its sequence number equals its
    // record number, which is why the same constant stands in both parts of the reference.
    R.Attributes.push_back(Resident(NTFS_ATTR_FILE_NAME, FileNameValue(NTFS_ROOT_RECORD | (NTFS_ROOT_RECORD << 48),
                                                                       Time, Attributes, 3, Names[Number])));
    if (Directory) {
      if (Number != NTFS_ROOT_RECORD) {
        Nodes_[Number].Directory = true;
        Nodes_[Number].Parent = NTFS_ROOT_RECORD;
        Nodes_[Number].Name = Names[Number];
      }
    } else if (Number == NTFS_VOLUME_RECORD) {
      std::vector<UINT8> Information(12, 0);
      Information[8] = 3;  // NTFS 3.1
      Information[9] = 1;
      // The empty attribute is needed even without a label, because SetLabel looks it up and fills
      // it.
      R.Attributes.push_back(Resident(NTFS_ATTR_VOLUME_NAME, {}));
      R.Attributes.push_back(Resident(AttrVolumeInformation, Information));
    } else if (Names[Number] == std::u16string(u"$UpCase")) {
      // The upper-case table: one unit per UCS-2 unit, folding a to z only
      // unless SetUpCase says otherwise.
      UpCase_.resize(UpcaseUnits);
      for (UINT32 Unit = 0; Unit < UpcaseUnits; Unit++) {
        UpCase_[Unit] = Fold(static_cast<char16_t>(Unit));
      }
      R.Attributes.push_back(NonResident(NTFS_ATTR_DATA, TableBytes(UpCase_)));
    } else if (Number != NTFS_MFT_RECORD) {
      R.Attributes.push_back(Resident(NTFS_ATTR_DATA, {}));
    }
    // Without SystemEntries these files still exist as records, but the root's index does not list
    // them. The root is left out here because it is added after the loop.
    if (Number != NTFS_ROOT_RECORD && Geo_.SystemEntries) {
      Nodes_[NTFS_ROOT_RECORD].Children.push_back(Number);
    }
  }
  if (Geo_.SystemEntries) {
    Nodes_[NTFS_ROOT_RECORD].Children.push_back(NTFS_ROOT_RECORD);  // "." lists the root itself
  }
}

// Hands out clusters in rising order and returns the first one. There is no check against runs set
// by hand.
UINT64 NtfsFixture::Allocate(UINT64 Clusters) {
  UINT64 First = NextCluster_;
  NextCluster_ += Clusters;
  return First;
}

// Fills in only the sizes left unset, so a test can give sizes that contradict the runs or
// contents. After it each of the three sizes of a non-resident attribute holds a value, which its
// callers rely on when they read them.
void NtfsFixture::FinishSizes(Attribute &A) const {
  if (!A.NonResident) {
    return;
  }
  UINT64 Clusters = 0;
  for (const RunSpec &Run : A.Runs) {
    Clusters += Run.Clusters;
  }
  // Without runs the clusters follow from the size, rounded up: 5000 bytes in clusters of 4096
  // take 2 and allocate 8192. With runs every cluster counts, sparse ones included.
  if (A.Runs.empty()) {
    UINT64 Size = A.RealSize.value_or(A.Value.size());
    Clusters = (Size + ClusterSize_ - 1) / ClusterSize_;
  }
  if (!A.AllocatedSize) {
    A.AllocatedSize = Clusters * ClusterSize_;
  }
  if (!A.RealSize) {
    A.RealSize = A.Value.size();
  }
  // Must come after the real size, from which it is taken.
  if (!A.InitializedSize) {
    A.InitializedSize = *A.RealSize;
  }
}

// Places a non-resident attribute without runs: its clusters are split into
// Fragments runs at falling cluster numbers, a free cluster between each.
void NtfsFixture::PlaceAttribute(Attribute &A) {
  FinishSizes(A);
  // Runs given by the test are kept as they are; only an attribute without any gets clusters.
  if (!A.NonResident || !A.Runs.empty()) {
    return;
  }
  UINT64 Clusters = *A.AllocatedSize / ClusterSize_;
  // There cannot be more fragments than clusters, and a count of 0 is taken as 1.
  UINT64 Fragments = std::max<UINT64>(1, std::min<UINT64>(A.Fragments, Clusters));
  if (Clusters == 0) {
    return;
  }
  std::vector<RunSpec> Placed;
  for (UINT64 I = 0; I < Fragments; I++) {
    // The first runs take the remainder: 10 clusters in 3 fragments become 4, 3 and 3.
    UINT64 Size = Clusters / Fragments + (I < Clusters % Fragments ? 1 : 0);
    Placed.push_back({0, Size});
  }
  // The last run is allocated first, so file order runs against disk order. In the example of 4, 3
  // and 3, starting at cluster 100, the runs land at 108, 104 and 100, and the steps in the run
  // list are negative.
  for (size_t I = Placed.size(); I-- > 0;) {
    Placed[I].Lcn = Allocate(Placed[I].Clusters);
    Allocate(Fragments > 1 ? 1 : 0);
  }
  A.Runs = Placed;
}

void NtfsFixture::WriteRuns(std::vector<UINT8> &Image, const Attribute &A) const {
  size_t Done = 0;
  for (const RunSpec &Run : A.Runs) {
    // Contents may end before the runs do; the clusters that remain keep the zeros of the fresh
    // image.
    if (Done >= A.Value.size()) {
      return;
    }
    size_t Bytes = std::min<size_t>(A.Value.size() - Done, Run.Clusters * ClusterSize_);
    // A sparse run writes nothing but still uses up its share of Value, so the contents must
    // include the bytes that stand for the hole.
    if (!Run.Sparse) {
      std::copy_n(A.Value.begin() + Done, Bytes, Image.begin() + ClusterOffset(Run.Lcn));
    }
    Done += Bytes;
  }
}

// The index of a directory. Entries are sorted by folded name. A small
// index lives wholly in $INDEX_ROOT; a larger one is a B+ tree of leaf INDX
// blocks, the entry between two leaves kept one level up as the separator
// that points down to the leaf before it, and the end entry pointing to the
// last leaf.
void NtfsFixture::BuildIndex(UINT64 Directory) {
  struct Key {
    UINT64 Reference;
    std::vector<UINT8> Value;
    std::u16string Name;
  };
  std::vector<Key> Keys;
  for (UINT64 Child : Nodes_[Directory].Children) {
    Record &R = RecordAt(Child);
    // One key is made for each $FILE_NAME, so a file with a DOS name gives two keys with the same
    // reference.
    for (size_t I = 0; Attribute *Name = R.Find(NTFS_ATTR_FILE_NAME, I); I++) {
      std::u16string Text;
      for (UINT32 U = 0; U < Name->Value.at(0x40); U++) {
        Text.push_back(Get16(Name->Value, FileNameFixed + 2 * U));
      }
      Keys.push_back({FileReference(Child), Name->Value, Text});
    }
  }
  for (const auto &[Target, Name] : Nodes_[Directory].ExtraEntries) {
    // The copy keeps the target's times, sizes and attributes. It is cut back to the fixed part
    // before the new name is written, so a shorter name leaves no units of the old one behind.
    std::vector<UINT8> Value = RecordAt(Target).Find(NTFS_ATTR_FILE_NAME)->Value;
    Value.resize(FileNameFixed);
    // The parent field names the directory holding the entry, while the entry's reference names
    // the target; the two may be any records, even the same one.
    Put64(Value, 0x00, FileReference(Directory));
    Value[0x40] = static_cast<UINT8>(Name.size());
    Value[0x41] = NamespacePosix;
    PutName(Value, FileNameFixed, Name);
    Keys.push_back({FileReference(Target), Value, Name});
  }
  std::stable_sort(Keys.begin(), Keys.end(),
                   [this](const Key &A, const Key &B) { return NameBefore(UpCase_, A.Name, B.Name); });

  auto EntryBytes = [](const Key &K, bool SubNode) {
    // A five-unit name makes 0x10 + 0x42 + 10 = 92 bytes, padded to 96, and 104 when the entry
    // also points to a child node.
    return Align8(IndexEntryHeader + K.Value.size()) + (SubNode ? SubNodeVcnSize : 0);
  };
  // A null K writes the end entry, which has no name but can still point to a child node.
  auto AppendEntry = [&](std::vector<UINT8> &Out, const Key *K, bool SubNode, UINT64 Vcn) {
    size_t At = Out.size();
    size_t Length = K != nullptr ? EntryBytes(*K, SubNode) : EndEntrySize + (SubNode ? SubNodeVcnSize : 0);
    Out.resize(At + Length, 0);
    UINT16 Flags = (SubNode ? EntryHasSubNode : 0) | (K == nullptr ? EntryIsLast : 0);
    if (K != nullptr) {
      Put64(Out, At, K->Reference);
      Put16(Out, At + 0x0A, static_cast<UINT16>(K->Value.size()));
      std::copy(K->Value.begin(), K->Value.end(), Out.begin() + At + IndexEntryHeader);
    }
    Put16(Out, At + 0x08, static_cast<UINT16>(Length));
    Put32(Out, At + 0x0C, Flags);
    if (SubNode) {
      // The child's VCN takes the last 8 bytes of the entry, after the padding, so it is found
      // from the entry's length alone.
      Put64(Out, At + Length - SubNodeVcnSize, Vcn);
    }
  };

  size_t Total = 0;
  for (const Key &K : Keys) {
    Total += EntryBytes(K, false);
  }
  const Node &N = Nodes_[Directory];
  // Auto keeps the index in the record while the entries take at most a third of it, which leaves
  // room for the other attributes.
  bool Blocks = N.Index == IndexForm::Blocks || (N.Index == IndexForm::Auto && Total > RecordSize_ / 3);

  UINT32 BlockSize = Geo_.IndexBlockSize;
  // Index VCNs count clusters, or 512-byte units where a cluster is larger than a block. A
  // 4096-byte block spans 4 VCNs with 1024-byte clusters and 8 with 8192-byte ones.
  UINT32 VcnUnit = ClusterSize_ <= BlockSize ? ClusterSize_ : Stride;
  UINT32 UsaCount = BlockSize / Stride + 1;
  // The entries start behind the update sequence array: a 4096-byte block has 9 words there, 0x28
  // + 18 = 58, rounded up to 64.
  UINT32 EntriesStart = static_cast<UINT32>(Align8(IndxUsaOffset + 2 * UsaCount));
  std::vector<UINT8> RootEntries;
  std::vector<UINT8> Allocation;
  UINT64 BlockCount = 0;

  // Writes one INDX block holding Entries (their end entry included).
  auto FlushNode = [&](const std::vector<UINT8> &Entries, bool HasChildren) {
    // Entries are not split further at this point, so a node that outgrows its block stops the
    // build instead of running past the end.
    if (EntriesStart + Entries.size() > BlockSize) {
      Fail("index of record " + std::to_string(Directory) + " needs a deeper tree");
    }
    std::vector<UINT8> Block(BlockSize, 0);
    std::copy(Entries.begin(), Entries.end(), Block.begin() + EntriesStart);
    Block[0] = 'I', Block[1] = 'N', Block[2] = 'D', Block[3] = 'X';
    Put16(Block, 4, IndxUsaOffset);
    Put16(Block, 6, static_cast<UINT16>(UsaCount));
    Put64(Block, 0x10, BlockCount * BlockSize / VcnUnit);
    // Offsets in a node header count from that header, not from the start of the block: entries at
    // 64 are recorded as 64 - 24 = 40.
    Put32(Block, IndxNodeHeader + 0, EntriesStart - IndxNodeHeader);
    Put32(Block, IndxNodeHeader + 4, static_cast<UINT32>(EntriesStart - IndxNodeHeader + Entries.size()));
    Put32(Block, IndxNodeHeader + 8, BlockSize - IndxNodeHeader);
    Block[IndxNodeHeader + 12] = HasChildren ? NodeHasChildren : 0;
    // Protecting the block must be its last change, because it moves the words at the stride ends
    // into the array and puts the sequence number in their place.
    ProtectStrides(Block, 1);
    Allocation.insert(Allocation.end(), Block.begin(), Block.end());
    // Returns the VCN of the block just added, the same as in its header, and only then counts it.
    // The caller needs it for the entry that points here.
    return BlockCount++ * BlockSize / VcnUnit;
  };
  auto FlushLeaf = [&](const std::vector<size_t> &Leaf) {
    std::vector<UINT8> Entries;
    for (size_t K : Leaf) {
      AppendEntry(Entries, &Keys[K], false, 0);
    }
    AppendEntry(Entries, nullptr, false, 0);
    return FlushNode(Entries, false);
  };

  // A tree of at most Fanout names per node: a node of more names keeps
  // Fanout of them, spread evenly, and the runs between them go one level
  // down, each into a node of its own.
  std::function<std::vector<UINT8>(size_t, size_t, bool &)> FanoutNode = [&](size_t First, size_t End,
                                                                             bool &HasChildren) {
    std::vector<UINT8> Entries;
    size_t Count = End - First;
    HasChildren = Count > N.Fanout;
    if (!HasChildren) {
      for (size_t K = First; K < End; K++) {
        AppendEntry(Entries, &Keys[K], false, 0);
      }
      AppendEntry(Entries, nullptr, false, 0);
      return Entries;
    }
    size_t Below = Count - N.Fanout;
    size_t At = First;
    for (size_t Child = 0; Child <= N.Fanout; Child++) {
      // With a Fanout of 2 and 10 names, 8 go down into three children as 3, 3 and 2, and the
      // names numbered 3 and 7 from zero stay as separators.
      size_t Size = Below / (N.Fanout + 1) + (Child < Below % (N.Fanout + 1) ? 1 : 0);
      bool Inner = false;
      std::vector<UINT8> ChildEntries = FanoutNode(At, At + Size, Inner);
      // A child is written before the entry that leads to it, because its VCN is known only then.
      // The topmost node is not written here but returned, and ends up in $INDEX_ROOT.
      UINT64 Vcn = FlushNode(ChildEntries, Inner);
      At += Size;
      AppendEntry(Entries, Child < N.Fanout ? &Keys[At++] : nullptr, true, Vcn);
    }
    return Entries;
  };

  if (Blocks && N.Fanout != 0) {
    bool HasChildren = false;
    RootEntries = FanoutNode(0, Keys.size(), HasChildren);
    // If all names fit in the topmost node, no block was written, and the directory ends up with
    // $INDEX_ROOT alone.
    Blocks = HasChildren;
  } else if (!Blocks) {
    for (const Key &K : Keys) {
      AppendEntry(RootEntries, &K, false, 0);
    }
    AppendEntry(RootEntries, nullptr, false, 0);
  } else {
    // Leaves of whole keys; the key after each full leaf goes up as its
    // separator. The last key never does, so the last leaf is never empty.
    size_t Capacity = BlockSize - EntriesStart - EndEntrySize;
    std::vector<size_t> Leaf;
    size_t LeafBytes = 0;
    auto Flush = [&](size_t Separator) {
      // The leaf is written while the arguments are evaluated, so its VCN is ready when the
      // separator is appended.
      AppendEntry(RootEntries, &Keys[Separator], true, FlushLeaf(Leaf));
      Leaf.clear();
      LeafBytes = 0;
    };
    for (size_t I = 0; I < Keys.size(); I++) {
      size_t Length = EntryBytes(Keys[I], false);
      if (LeafBytes + Length > Capacity && !Leaf.empty()) {
        if (I + 1 < Keys.size()) {
          Flush(I);
          continue;
        }
        // The last key must not go up, so the one before it does. If keys 0 to 9 fill the leaf and
        // 10 is the last, 9 becomes the separator and 10 is alone in the final leaf.
        size_t Separator = Leaf.back();
        Leaf.pop_back();
        Flush(Separator);
      }
      Leaf.push_back(I);
      LeafBytes += Length;
    }
    AppendEntry(RootEntries, nullptr, true, FlushLeaf(Leaf));
    // Too many separators for the record: they move down into one more
    // level, an INDX node of their own that the root points to.
    if (RootEntries.size() > RecordSize_ / 3) {
      // The root then holds nothing but an end entry pointing to this node. There is no further
      // level, so FlushNode fails if the separators do not fit in one block.
      UINT64 Vcn = FlushNode(RootEntries, true);
      RootEntries.clear();
      AppendEntry(RootEntries, nullptr, true, Vcn);
    }
  }

  std::vector<UINT8> Root(IndexRootHeader + NodeHeaderSize, 0);
  Put32(Root, 0x00, NTFS_ATTR_FILE_NAME);
  Put32(Root, 0x04, CollationFileName);
  Put32(Root, 0x08, BlockSize);
  // The size of a block in the same unit as its VCNs, clusters or strides.
  Root[0x0C] = static_cast<UINT8>(BlockSize / VcnUnit);
  Put32(Root, IndexRootHeader + 0, NodeHeaderSize);
  Put32(Root, IndexRootHeader + 4, static_cast<UINT32>(NodeHeaderSize + RootEntries.size()));
  Put32(Root, IndexRootHeader + 8, static_cast<UINT32>(NodeHeaderSize + RootEntries.size()));
  Root[IndexRootHeader + 12] = Blocks ? NodeHasChildren : 0;
  Root.insert(Root.end(), RootEntries.begin(), RootEntries.end());

  Record &R = RecordAt(Directory);
  R.Attributes.push_back(Resident(NTFS_ATTR_INDEX_ROOT, Root, I30));
  if (Blocks) {
    Attribute Index = NonResident(NTFS_ATTR_INDEX_ALLOCATION, Allocation, I30);
    Index.Fragments = N.Fragments;
    R.Attributes.push_back(Index);
    // One bit per block, padded to 8 bytes: 9 blocks need 2 bytes and are stored as 8. The bits
    // past the last block stay clear.
    std::vector<UINT8> Bitmap(Align8((BlockCount + 7) / 8), 0);
    for (UINT64 I = 0; I < BlockCount; I++) {
      Bitmap[I / 8] |= static_cast<UINT8>(1u << (I % 8));
    }
    R.Attributes.push_back(Resident(NTFS_ATTR_BITMAP, Bitmap, I30));
  }
}

std::vector<UINT8> NtfsFixture::SerializeRecord(UINT64 Number, const Record &R) const {
  std::vector<UINT8> Bytes(RecordSize_, 0);
  UINT32 UsaCount = RecordSize_ / Stride + 1;
  // In a 1024-byte record the array of 3 words ends at 0x30 + 6 = 54, so the first attribute
  // starts at 56.
  UINT32 Offset = static_cast<UINT32>(Align8(RecordUsaOffset + 2 * UsaCount));
  Bytes[0] = 'F', Bytes[1] = 'I', Bytes[2] = 'L', Bytes[3] = 'E';
  Put16(Bytes, 0x04, RecordUsaOffset);
  Put16(Bytes, 0x06, static_cast<UINT16>(UsaCount));
  Put16(Bytes, 0x10, R.Sequence);
  Put16(Bytes, 0x12, 1);
  Put16(Bytes, 0x14, static_cast<UINT16>(Offset));
  Put16(Bytes, 0x16, R.Flags);
  Put64(Bytes, 0x20, R.BaseReference);
  Put32(Bytes, 0x1C, RecordSize_);
  Put32(Bytes, 0x2C, static_cast<UINT32>(Number));

  // Attributes must lie in order of type, but tests may add them in any order. Sorting a copy
  // leaves the model alone, and the stable sort keeps attributes of one type as they were added.
  std::vector<Attribute> Sorted = R.Attributes;
  std::stable_sort(Sorted.begin(), Sorted.end(), [](const Attribute &A, const Attribute &B) { return A.Type < B.Type; });
  UINT16 Id = 0;
  for (Attribute &A : Sorted) {
    // Makes sure that the sizes read below hold values, also for an attribute a test added without
    // them.
    FinishSizes(A);
    const UINT32 Header = !A.NonResident ? ResidentHeader
                          : A.CompressionUnit ? CompressedHeader
                                              : NonResidentHeader;
    std::vector<UINT8> Attr(Header, 0);
    PutName(Attr, Attr.size(), A.Name);
    size_t Body = Align8(Attr.size());
    Put32(Attr, 0x00, A.Type);
    Attr[0x08] = A.NonResident ? 1 : 0;
    Attr[0x09] = static_cast<UINT8>(A.Name.size());
    Put16(Attr, 0x0A, static_cast<UINT16>(Header));
    Put16(Attr, 0x0C, A.Flags);
    Put16(Attr, 0x0E, A.Id.value_or(Id));
    // The counter also moves on for an attribute with an id of its own, so its final value, stored
    // at 0x28 as the next id, is the number of attributes.
    Id++;
    if (A.NonResident) {
      // Raw bytes replace the encoded list only. The sizes and the last VCN are still worked out
      // from the other fields, so a damaged list can stand under a sound header.
      std::vector<UINT8> Runs = A.RawRuns ? *A.RawRuns : EncodeRuns(A.Runs);
      UINT64 Clusters = *A.AllocatedSize / ClusterSize_;
      // A later piece has an allocated size of zero, so its end comes from its runs: 4 clusters
      // from VCN 8 give 12, and the last VCN is 11.
      if (A.LowestVcn != 0) {
        Clusters = 0;
        for (const RunSpec &Run : A.Runs) {
          Clusters += Run.Clusters;
        }
        Put64(Attr, 0x10, A.LowestVcn);
        Clusters += A.LowestVcn;
      }
      // With no clusters the subtraction wraps to all ones, which is -1 as the last VCN of an
      // empty attribute.
      Put64(Attr, 0x18, Clusters - 1);
      Put16(Attr, 0x20, static_cast<UINT16>(Body));
      Put64(Attr, 0x28, *A.AllocatedSize);
      Put64(Attr, 0x30, *A.RealSize);
      Put64(Attr, 0x38, *A.InitializedSize);
      if (A.CompressionUnit) {
        // For a compressed attribute the stored size leaves out sparse runs, while the allocated
        // size counts them.
        UINT64 Stored = 0;
        for (const RunSpec &Run : A.Runs) {
          Stored += Run.Sparse ? 0 : Run.Clusters;
        }
        Attr[0x22] = *A.CompressionUnit;
        Put64(Attr, NonResidentHeader, Stored * ClusterSize_);
      }
      Attr.resize(Body, 0);
      Attr.insert(Attr.end(), Runs.begin(), Runs.end());
    } else {
      Put32(Attr, 0x10, static_cast<UINT32>(A.Value.size()));
      Put16(Attr, 0x14, static_cast<UINT16>(Body));
      Attr[0x16] = A.Type == NTFS_ATTR_FILE_NAME ? 1 : 0;  // indexed
      Attr.resize(Body, 0);
      Attr.insert(Attr.end(), A.Value.begin(), A.Value.end());
    }
    Attr.resize(Align8(Attr.size()), 0);
    Put32(Attr, 0x04, static_cast<UINT32>(Attr.size()));
    // The 8 bytes kept free are for the end marker and its padding, which the used size at 0x18
    // includes.
    if (Offset + Attr.size() + 8 > RecordSize_) {
      Fail("record " + std::to_string(Number) + " overflows");
    }
    std::copy(Attr.begin(), Attr.end(), Bytes.begin() + Offset);
    Offset += static_cast<UINT32>(Attr.size());
  }
  Put32(Bytes, Offset, 0xFFFFFFFF);
  Put32(Bytes, 0x18, Offset + 8);
  Put16(Bytes, 0x28, Id);
  // The patch sees the finished record before Build protects the strides, so it can change any
  // field and the update sequence will still match.
  if (R.Patch) {
    R.Patch(Bytes);
  }
  return Bytes;
}

// Finds where a record lies in the image, in several parts if it crosses from one $MFT run to the
// next. With 512-byte clusters, 1024-byte records and a first run of 3 clusters, record 1 is half
// in each run. The runs are set in Build, so this is of use only after that point.
std::vector<NtfsFixture::Piece> NtfsFixture::RecordPieces(UINT64 Number) const {
  std::vector<Piece> Pieces;
  UINT64 Position = Number * RecordSize_;
  UINT64 Left = RecordSize_;
  for (const RunSpec &Run : MftRuns_) {
    UINT64 RunBytes = Run.Clusters * ClusterSize_;
    if (Position >= RunBytes) {
      Position -= RunBytes;
      continue;
    }
    UINT64 Take = std::min(Left, RunBytes - Position);
    Pieces.push_back({ClusterOffset(Run.Lcn) + Position, static_cast<UINT32>(Take)});
    Left -= Take;
    Position = 0;
    if (Left == 0) {
      return Pieces;
    }
  }
  Fail("record " + std::to_string(Number) + " lies beyond $MFT");
}

// Returns the record as it lies on disk, with the sequence number still at the end of each stride.
std::vector<UINT8> NtfsFixture::RecordImage(const std::vector<UINT8> &Image, UINT64 Number) const {
  std::vector<UINT8> Bytes;
  for (const Piece &P : RecordPieces(Number)) {
    Bytes.insert(Bytes.end(), Image.begin() + P.ImageOffset, Image.begin() + P.ImageOffset + P.Length);
  }
  return Bytes;
}

// Writes into the record as it lies on disk, without touching the update sequence. Changing the
// last two bytes of a stride therefore changes its sequence number, not the data word saved in the
// array.
void NtfsFixture::PatchRecord(std::vector<UINT8> &Image, UINT64 Number, UINT32 Offset,
                              const std::vector<UINT8> &Bytes) const {
  std::vector<Piece> Pieces = RecordPieces(Number);
  for (size_t I = 0; I < Bytes.size(); I++) {
    UINT64 At = Offset + I;
    for (const Piece &P : Pieces) {
      // At is counted down piece by piece until it falls inside one. A byte past the end of the
      // record falls in none and is not written.
      if (At < P.Length) {
        Image.at(P.ImageOffset + At) = Bytes[I];
        break;
      }
      At -= P.Length;
    }
  }
}

std::vector<UINT8> NtfsFixture::Build() {
  // A second run would add indexes, the $MFT attributes and the attribute lists to the records
  // again.
  if (Built_) {
    Fail("Build() called twice");
  }
  Built_ = true;

  // $MFT first: the boot area, then its runs, then everything else after them.
  NextCluster_ = (BootAreaBytes + ClusterSize_ - 1) / ClusterSize_;
  // Records_ is ordered by number, so its last key decides how far $MFT must reach, whatever gaps
  // lie below.
  UINT64 Records = std::max<UINT64>(Records_.rbegin()->first + 1, MinimumMftRecords);
  if (Geo_.MftRuns.empty()) {
    UINT64 Lcn = Geo_.MftLcn != 0 ? Geo_.MftLcn : (DefaultMftOffset + ClusterSize_ - 1) / ClusterSize_;
    MftRuns_ = {{Lcn, (Records * RecordSize_ + ClusterSize_ - 1) / ClusterSize_}};
  } else {
    MftRuns_ = Geo_.MftRuns;
  }
  UINT64 MftBytes = 0;
  for (const RunSpec &Run : MftRuns_) {
    // Allocation resumes after the highest $MFT run, so nothing else is placed between runs that a
    // test has set apart.
    NextCluster_ = std::max(NextCluster_, Run.Lcn + Run.Clusters);
    MftBytes += Run.Clusters * ClusterSize_;
  }
  if (MftBytes / RecordSize_ < Records_.rbegin()->first + 1) {
    Fail("$MFT runs hold fewer records than the volume has");
  }
  UINT64 MirrorClusters = (MirrorRecords * RecordSize_ + ClusterSize_ - 1) / ClusterSize_;
  UINT64 MirrorLcn = Allocate(MirrorClusters);
  // A mirror that the test has already made non-resident is left as it is. The boot sector and the
  // copy at the end of Build use MirrorLcn in either case.
  if (Attribute *Mirror = RecordAt(NTFS_MFT_RECORD + 1).Find(NTFS_ATTR_DATA); Mirror != nullptr && !Mirror->NonResident) {
    *Mirror = NonResident(NTFS_ATTR_DATA, {});
    // Value stays empty, because the mirrored records are copied in directly once they have been
    // serialized.
    Mirror->Runs = {{MirrorLcn, MirrorClusters}};
    Mirror->RealSize = MirrorRecords * RecordSize_;
    RefreshFileNameSizes(NTFS_MFT_RECORD + 1);
  }

  Record &Mft = RecordAt(NTFS_MFT_RECORD);
  Attribute MftData = NonResident(NTFS_ATTR_DATA, {});
  MftData.Runs = MftRuns_;
  MftData.RealSize = MftBytes;
  Mft.Attributes.push_back(MftData);
  std::vector<UINT8> Bitmap(Align8((MftBytes / RecordSize_ + 7) / 8), 0);
  for (const auto &Entry : Records_) {
    // A record in the model has its bit set whatever its flags say; the spare records of $MFT stay
    // clear.
    Bitmap[Entry.first / 8] |= static_cast<UINT8>(1u << (Entry.first % 8));
  }
  Mft.Attributes.push_back(Resident(NTFS_ATTR_BITMAP, Bitmap));
  RefreshFileNameSizes(NTFS_MFT_RECORD);

  // Indexes come after the sizes of $MFT and its mirror are in their names, because entries copy
  // the names whole. They come before placement, because a large index adds an attribute that
  // needs clusters.
  for (auto &[Number, N] : Nodes_) {
    if (N.Directory) {
      BuildIndex(Number);
    }
  }

  for (auto &[Number, R] : Records_) {
    for (Attribute &A : R.Attributes) {
      if (A.NonResident) {
        PlaceAttribute(A);
      }
    }
  }

  // Spreading cuts attributes along their runs, so it has to wait until all of them have been
  // placed.
  for (const SpreadRequest &Request : Spreads_) {
    ApplySpread(Request);
  }

  // Runs set by hand, such as those of AddLargeFile, may lie far beyond the allocated clusters, so
  // the end of the volume is taken from the highest of both.
  HighCluster_ = NextCluster_;
  for (const auto &Entry : Records_) {
    for (const Attribute &A : Entry.second.Attributes) {
      for (const RunSpec &Run : A.Runs) {
        if (!Run.Sparse) {
          HighCluster_ = std::max(HighCluster_, Run.Lcn + Run.Clusters);
        }
      }
    }
  }
  UINT64 TotalSectors = Geo_.TotalSectors != 0 ? Geo_.TotalSectors
                                                : (HighCluster_ + SpareClusters) * Geo_.SectorsPerCluster;
  UINT64 ImageBytes = TotalSectors * Geo_.BytesPerSector;
  // The backup boot sector follows the last sector the boot sector counts.
  bool Full = ImageBytes <= FullImageLimit;
  // In a shortened image only the clusters below NextCluster_ have bytes, so contents with runs
  // set by hand must lie below it. A file made by AddLargeFile may lie beyond, as it has nothing
  // to write.
  std::vector<UINT8> Image(Full ? ImageBytes + Geo_.BytesPerSector : NextCluster_ * ClusterSize_, 0);

  std::vector<UINT8> Boot(Geo_.BytesPerSector, 0);
  Boot[0] = 0xEB, Boot[1] = 0x52, Boot[2] = 0x90;
  std::copy_n("NTFS    ", 8, Boot.begin() + 3);
  Put16(Boot, 0x0B, Geo_.BytesPerSector);
  Boot[0x0D] = SectorsPerClusterByte(Geo_.SectorsPerCluster);
  Boot[0x15] = 0xF8;
  Put16(Boot, 0x18, 63);
  Put16(Boot, 0x1A, 255);
  Put32(Boot, 0x24, 0x00800080);
  Put64(Boot, 0x28, TotalSectors);
  Put64(Boot, 0x30, MftRuns_.front().Lcn);
  Put64(Boot, 0x38, MirrorLcn);
  INT8 PerRecord = Geo_.ClustersPerRecord;
  // A record smaller than a cluster is given as a negative exponent: 1024 bytes in 4096-byte
  // clusters give -10, stored as F6, and in 512-byte clusters the plain count 2. A value in the
  // geometry takes precedence, even if it does not match.
  if (PerRecord == 0) {
    PerRecord = RecordSize_ >= ClusterSize_ ? static_cast<INT8>(RecordSize_ / ClusterSize_)
                                            : static_cast<INT8>(-static_cast<INT32>(Log2(RecordSize_)));
  }
  Boot[0x40] = static_cast<UINT8>(PerRecord);
  UINT32 BlockSize = Geo_.IndexBlockSize;
  Boot[0x44] = BlockSize >= ClusterSize_ ? static_cast<UINT8>(BlockSize / ClusterSize_)
                                         : static_cast<UINT8>(-static_cast<INT32>(Log2(BlockSize)));
  Put64(Boot, 0x48, 0x1C0FFEE5EED5EED5ull);
  Boot[0x1FE] = 0x55, Boot[0x1FF] = 0xAA;
  std::copy(Boot.begin(), Boot.end(), Image.begin());
  if (Full) {
    // The image was made one sector longer than the counted ones for this copy.
    std::copy(Boot.begin(), Boot.end(), Image.end() - Geo_.BytesPerSector);
  }

  for (const auto &[Number, R] : Records_) {
    for (const Attribute &A : R.Attributes) {
      if (A.NonResident) {
        WriteRuns(Image, A);
      }
    }
    std::vector<UINT8> Bytes = SerializeRecord(Number, R);
    // Protection follows serialization, and with it any patch of the test, so that the array saves
    // the final words.
    ProtectStrides(Bytes, 1);
    PatchRecord(Image, Number, 0, Bytes);
    if (Number < MirrorRecords) {
      // The mirror gets the same protected bytes, one after another from MirrorLcn, even where
      // $MFT itself is in pieces.
      std::copy(Bytes.begin(), Bytes.end(), Image.begin() + ClusterOffset(MirrorLcn) + Number * RecordSize_);
    }
  }
  return Image;
}

// Loads the driver if this firmware does not have it yet, so further images can be mounted by the
// same one. The disk is stored in Out before connecting, so a test can still reach it after a
// failed mount.
EFI_STATUS MountImage(sim::Firmware &Fw, std::vector<UINT8> Image, MountedVolume *Out,
                      const sim::DiskOptions &Options) {
  if (!Fw.DriverLoaded()) {
    EFI_STATUS Status = Fw.LoadDriver();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Out->Disk = Fw.AddMemoryDisk(std::move(Image), Options);
  EFI_STATUS Status = Fw.Connect(Out->Disk->Handle());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Out->Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw.FindProtocol(Out->Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  // A successful connect does not by itself prove that the file system was installed, so its
  // absence is reported as an error of its own.
  return Out->Fs != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

std::vector<RunSpec> StreamRuns(const NTFS_STREAM &Stream) {
  std::vector<RunSpec> Runs;
  for (UINT32 I = 0; I < Stream.Count; I++) {
    const NTFS_EXTENT &E = Stream.Extents[I];
    // A hole is given LCN 0 and the sparse mark, the form JoinedRuns also uses, so the lists can
    // be compared with operator==.
    Runs.push_back({E.Lcn == NTFS_HOLE ? 0 : E.Lcn, E.Clusters, E.Lcn == NTFS_HOLE});
  }
  return Runs;
}

// Brings run lists to one form, so that two which split the same clusters differently compare
// equal: 4 clusters at 100 and 2 at 104 become 6 at 100. Neighbouring holes are joined whatever
// LCN they carried.
std::vector<RunSpec> JoinedRuns(const std::vector<RunSpec> &Runs) {
  std::vector<RunSpec> Joined;
  for (RunSpec R : Runs) {
    if (R.Sparse) {
      R.Lcn = 0;
    }
    if (!Joined.empty() && Joined.back().Sparse == R.Sparse &&
        (R.Sparse || Joined.back().Lcn + Joined.back().Clusters == R.Lcn)) {
      Joined.back().Clusters += R.Clusters;
    } else {
      Joined.push_back(R);
    }
  }
  return Joined;
}

bool operator==(const RunSpec &A, const RunSpec &B) {
  return A.Lcn == B.Lcn && A.Clusters == B.Clusters && A.Sparse == B.Sparse;
}

// Fills a driver volume by hand instead of mounting it, with buffers that belong to this object.
// The volume points into Record_, Buffers_ and Descriptors_, so these must not be resized
// afterwards.
BareVolume::BareVolume(sim::Firmware &Fw, sim::Disk *Disk, UINT16 BytesPerSector, UINT32 SectorsPerCluster,
                       UINT32 MftBlocks, UINT32 IndexBlocks)
    : Volume_() {
  gNtfsBootServices = Fw.BootServices();  // the driver's copy helpers go through it
  std::vector<UINT8> Boot(NTFS_BOOT_SECTOR_COPY, 0);
  Put16(Boot, 0x0B, BytesPerSector);
  Boot[0x0D] = SectorsPerClusterByte(SectorsPerCluster);
  std::copy(Boot.begin(), Boot.end(), Volume_.BootSector);
  Volume_.Status = EFI_SUCCESS;
  Volume_.SectorShift = static_cast<UINT8>(Log2(BytesPerSector));
  Volume_.ClusterSize = UINT32(BytesPerSector) * SectorsPerCluster;
  Volume_.CacheBlockSize =
      Volume_.ClusterSize <= NTFS_WHOLE_CLUSTER_CACHE_MAX ? Volume_.ClusterSize : NTFS_CLUSTER_PIECE_CACHE;
  Volume_.CacheClusterSize = Volume_.CacheBlockSize;
  Volume_.RecordSize = std::max<UINT32>(1024, BytesPerSector);
  Volume_.DiskIo = Disk->DiskIo();
  Volume_.BlockIo = Disk->BlockIo();
  Volume_.MediaId = Disk->Media()->MediaId;
  // Converts the disk's size from its own blocks to volume sectors: 8 blocks of 512 bytes are one
  // sector of 4096.
  Volume_.DataSectors = (Disk->Media()->LastBlock + 1) * Disk->Media()->BlockSize / BytesPerSector;
  Record_.resize(std::max<UINT32>(NTFS_RECORD_BUFFER_MIN, 2 * Volume_.CacheBlockSize));
  Volume_.RecordBuffer = Record_.data();
  Volume_.RecordBufferSize = static_cast<UINT32>(Record_.size());
  // One buffer for all blocks, in descriptor order, as the driver carves it.
  Descriptors_.resize(MftBlocks + IndexBlocks);
  // All buffers are allocated before the loop takes pointers into them.
  Buffers_.resize(size_t{MftBlocks + IndexBlocks} * Volume_.CacheBlockSize);
  for (UINT32 I = 0; I < MftBlocks + IndexBlocks; I++) {
    NTFS_CACHE_BLOCK &Block = Descriptors_[I];
    // An equal start and end means the block covers no bytes yet.
    Block.FirstByte = 0;
    Block.EndByte = 0;
    Block.Data = Buffers_.data() + size_t{I} * Volume_.CacheBlockSize;
    // The first MftBlocks descriptors serve $MFT and the rest the indexes, which is the division
    // the class entries below describe.
    Block.Class = I < MftBlocks ? NTFS_CLASS_MFT : NTFS_CLASS_INDEX;
    NtfsCacheList(&Volume_.CacheBlocks).Append(&Block);
  }
  // Every block a class may have is there from the start: the cache does
  // not grow.
  Volume_.CacheSlots = Descriptors_.data();
  Volume_.CacheClasses[0] = {0, MftBlocks, MftBlocks};
  Volume_.CacheClasses[1] = {MftBlocks, IndexBlocks, IndexBlocks};
}

BareVolume::BareVolume(sim::Firmware &Fw, sim::Disk *Disk, const NtfsFixture &Built)
    : BareVolume(Fw, Disk, Built.Geo().BytesPerSector, Built.Geo().SectorsPerCluster) {
  // The delegated constructor chose a default record size, which the fixture's geometry may have
  // overridden.
  Volume_.RecordSize = Built.RecordSize();
  // The runs are known only once the fixture has been built. They pass through the on-disk
  // encoding so that both constructors' users share one way to set $MFT.
  SetMftRuns(EncodeRuns(Built.MftRuns()));
}

void BareVolume::SetMftRuns(const std::vector<UINT8> &Runs) {
  // The $MFT stream over exactly the clusters the runs name, its extents in
  // the test's memory.
  MftExtents_.clear();
  const UINT8 *Cursor = Runs.data();
  const UINT8 *End = Runs.data() + Runs.size();
  UINT64 Lcn = 0;
  UINT64 Vcn = 0;
  UINT64 Length = 0;
  // Lcn is carried from call to call because each run is stored as a step from the one before; Vcn
  // is summed here, as the encoded list holds only lengths.
  while (NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE)) {
    MftExtents_.push_back({Vcn, Lcn, Length});
    Vcn += Length;
  }
  NTFS_STREAM &Mft = Volume_.Mft;
  Mft = NTFS_STREAM{};
  // Set only after the vector is complete, since growing it could move the extents. A later call
  // clears the vector and sets this pointer anew.
  Mft.Extents = MftExtents_.data();
  Mft.Count = static_cast<UINT32>(MftExtents_.size());
  // Runs of 4 and 2 clusters of 4096 bytes make 24576, and all of it counts as valid, so reads of
  // $MFT are bounded by the runs alone.
  Mft.Size = Vcn * Volume_.ClusterSize;
  Mft.ValidSize = Mft.Size;
  Mft.AllocatedSize = Mft.Size;
  Mft.Class = NTFS_CLASS_MFT;
  Mft.Open = 1;
}

// Tells whether Block is the address where the buffers of a backed cache class begin. An address
// further inside those buffers does not match.
bool IsCacheBuffers(const NTFS_VOLUME *Volume, const void *Block) {
  for (const NTFS_CACHE_CLASS &Part : Volume->CacheClasses) {
    if (Part.Backed != 0 && Block == Volume->CacheSlots[Part.FirstSlot].Data) {
      return true;
    }
  }
  return false;
}

// Gives the blocks in their present list order, which starts as descriptor order, so a test can
// see how the cache has moved them.
std::vector<NTFS_CACHE_BLOCK *> BareVolume::Blocks() {
  std::vector<NTFS_CACHE_BLOCK *> Order;
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume_.CacheBlocks)) {
    Order.push_back(Block);
  }
  return Order;
}

}  // namespace ntfsfix
