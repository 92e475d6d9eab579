// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The commands, each a few file protocol calls through the driver.

#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ImageProbe.h"
#include "PartitionTable.h"
#include "Unicode.h"

namespace korrin {

namespace {

// The most bytes cat gathers from Reads of small pieces before writing.
constexpr size_t kCatBufferBytes = 1 << 20;

// tree stops descending this deep (a damaged volume may link a directory
// below itself).
constexpr unsigned kMaxTreeDepth = 128;

void PrintLine(const std::string &Line) {
  std::fwrite(Line.data(), 1, Line.size(), stdout);
  std::fputc('\n', stdout);
}

// A listing line (Name: the name or the path) or its JSON object (with
// JsonPath when not null), through Line, which keeps its room for the next.
void PrintRecord(std::string &Line, const FileRecord &Record, const std::string &Name, const std::u16string *JsonPath,
                 bool Json) {
  if (Json) {
    Line = FileJson(Record, JsonPath);
  } else {
    Line.clear();
    AppendFileLine(Line, Record, Name);
  }
  Line += '\n';
  std::fwrite(Line.data(), 1, Line.size(), stdout);
}

bool IsDirectory(const FileRecord &Record) { return (Record.Attribute & EFI_FILE_DIRECTORY) != 0; }

bool IsDotName(const std::string &Name) { return Name == "." || Name == ".."; }

}  // namespace

bool IsMetadataName(const std::u16string &Name) { return !Name.empty() && Name[0] == u'$'; }

namespace {

// The path as shown: '/' separators, starting with '/', no empty components.
std::string ShownPath(const std::string &Path) {
  std::string Out;
  std::string Component;
  for (size_t I = 0; I <= Path.size(); I++) {
    if (I == Path.size() || Path[I] == '/' || Path[I] == '\\') {
      if (!Component.empty()) {
        Out += "/" + Component;
      }
      Component.clear();
    } else {
      Component += Path[I];
    }
  }
  return Out;
}

// Opens Args.Path and reads its record; reports a failure.
int OpenWithInfo(const Session &Volume, const std::string &Path, FileHandle *Handle, FileRecord *Record) {
  EFI_STATUS Status = Volume.OpenPath(Path, Handle);
  if (!EFI_ERROR(Status)) {
    Status = Handle->Info(Record);
  }
  return EFI_ERROR(Status) ? Refused(Path, Status) : kExitSuccess;
}

int Info(const Session &Volume, const Arguments &Args) {
  VolumeRecord Record;
  EFI_STATUS Status = Volume.Volume(&Record);
  if (EFI_ERROR(Status)) {
    return Refused(Args.Image, Status);
  }
  PrintLine(Args.Json ? VolumeJson(Record) : VolumeText(Record));
  return kExitSuccess;
}

int Stat(const Session &Volume, const Arguments &Args) {
  FileHandle Handle;
  FileRecord Record;
  int Exit = OpenWithInfo(Volume, Args.Path, &Handle, &Record);
  if (Exit == kExitSuccess) {
    PrintLine(Args.Json ? FileJson(Record, nullptr) : FileText(Record));
  }
  return Exit;
}

struct ListOptions {
  bool Recurse = false;
  bool Json = false;
  bool All = false;
};

// Lists Directory, whose path is Shown (for messages and tree paths; Units:
// the same path in UTF-16, for JSON). With Recurse, descends into
// subdirectories down to Depth levels. AtRoot: the directory is the root,
// whose metadata files are left out unless asked for. The entry and the
// line are reused from one entry to the next.
int List(const FileHandle &Directory, const std::string &Shown, const std::u16string &Units, bool AtRoot,
         unsigned Depth, const ListOptions &Options) {
  int Exit = kExitSuccess;
  FileRecord Entry;
  std::string Path;
  std::u16string PathUnits;
  std::string Line;
  for (;;) {
    bool End = false;
    EFI_STATUS Status = Directory.NextEntry(&Entry, &End);
    if (EFI_ERROR(Status)) {
      return Refused(Shown.empty() ? "/" : Shown, Status);
    }
    if (End) {
      return Exit;
    }
    if (AtRoot && !Options.All && IsMetadataName(Entry.Name)) {
      continue;
    }
    if (!Options.Recurse) {
      PrintRecord(Line, Entry, Entry.FileName, nullptr, Options.Json);
      continue;
    }
    Path.assign(Shown).append(1, '/').append(Entry.FileName);
    PathUnits.assign(Units).append(1, u'/').append(Entry.Name);
    PrintRecord(Line, Entry, Path, &PathUnits, Options.Json);
    if (!IsDirectory(Entry) || IsDotName(Entry.FileName)) {
      continue;
    }
    if (Depth == 0) {
      Complain(Path, "too deep");
      Exit = kExitRefused;
      continue;
    }
    FileHandle Child;
    Status = Directory.Open(Entry.Name, &Child);
    int ChildExit =
        EFI_ERROR(Status) ? Refused(Path, Status) : List(Child, Path, PathUnits, false, Depth - 1, Options);
    if (ChildExit != kExitSuccess) {
      Exit = ChildExit;
    }
  }
}

int Listing(const Session &Volume, const Arguments &Args, bool Recurse) {
  FileHandle Handle;
  FileRecord Record;
  int Exit = OpenWithInfo(Volume, Args.Path, &Handle, &Record);
  if (Exit != kExitSuccess) {
    return Exit;
  }
  std::string Shown = ShownPath(Args.Path);
  std::u16string Units = Utf8ToUtf16(Shown);
  if (!IsDirectory(Record)) {
    // A file lists as itself; tree shows it with its path.
    std::string Line;
    PrintRecord(Line, Record, Recurse ? Shown : Record.FileName, Recurse ? &Units : nullptr, Args.Json);
    return kExitSuccess;
  }
  ListOptions Options;
  Options.Recurse = Recurse;
  Options.Json = Args.Json;
  Options.All = Args.All;
  return List(Handle, Shown, Units, Shown.empty(), kMaxTreeDepth, Options);
}

int Partitions(const Arguments &Args) {
  ImageReader Reader(Args.Image);
  std::vector<uint8_t> First;
  if (!Reader.Open() || !Reader.Read(0, 1, &First)) {
    Complain(Args.Image, std::string("cannot read the image: ") + std::strerror(errno));
    return kExitUsage;
  }
  PartitionTable Table = ReadPartitionTable(Reader, Args.BlockSize);
  if (Table.Kind == TableKind::None) {
    std::string Found = FileSystemAt(Reader, 0);
    Complain(Args.Image, "no partition table" + (Found.empty() ? std::string() : ": the image is one " + Found +
                                                                                   " volume"));
    return kExitRefused;
  }
  if (!Args.Json) {
    PrintLine(kPartitionHeader);
  }
  for (const PartitionEntry &Entry : Table.Entries) {
    PartitionRecord Record;
    Record.Table = TableName(Table.Kind);
    Record.Entry = Entry;
    Record.FileSystem = FileSystemAt(Reader, Entry.Offset);
    PrintLine(Args.Json ? PartitionJson(Record) : PartitionText(Record));
  }
  return kExitSuccess;
}

int Cat(const Session &Volume, const Arguments &Args) {
  FileHandle Handle;
  FileRecord Record;
  int Exit = OpenWithInfo(Volume, Args.Path, &Handle, &Record);
  if (Exit != kExitSuccess) {
    return Exit;
  }
  if (IsDirectory(Record)) {
    Complain(Args.Path, "is a directory");
    return kExitRefused;
  }
  // Small pieces are read one after another into a buffer of many, which
  // is written out when full: the bytes are copied once, by the driver, as
  // for a client reading a file into its own memory piece by piece.
  const size_t Piece = static_cast<size_t>(Args.PieceSize);
  const size_t Pieces = Piece >= kCatBufferBytes ? 1 : kCatBufferBytes / Piece;
  std::vector<uint8_t> Buffer(Piece * Pieces);
  size_t Filled = 0;
  for (;;) {
    UINTN Size = Piece;
    EFI_STATUS Status = Handle.Get()->Read(Handle.Get(), &Size, Buffer.data() + Filled);
    Filled += Size;
    bool Last = EFI_ERROR(Status) || Size == 0;
    // Whatever was placed in the buffer is written, also before a failure.
    if ((Last || Filled == Buffer.size()) && Filled != 0) {
      if (std::fwrite(Buffer.data(), 1, Filled, stdout) != Filled) {
        Complain(Args.Path, "cannot write standard output");
        return kExitRefused;
      }
      Filled = 0;
    }
    if (EFI_ERROR(Status)) {
      std::fflush(stdout);
      return Refused(Args.Path, Status);
    }
    if (Size == 0) {
      return kExitSuccess;
    }
  }
}

}  // namespace

int RunCommand(const Session &Volume, const Arguments &Args) {
  switch (Args.Action) {
    case Command::Info:
      return Info(Volume, Args);
    case Command::Ls:
      return Listing(Volume, Args, false);
    case Command::Tree:
      return Listing(Volume, Args, true);
    case Command::Stat:
      return Stat(Volume, Args);
    case Command::Cat:
      return Cat(Volume, Args);
    case Command::Extract:
      return Extract(Volume, Args);
    case Command::Partitions:
      return Partitions(Args);
  }
  return kExitUsage;
}

}  // namespace korrin
