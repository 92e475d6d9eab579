// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The commands, each a few file protocol calls through the driver.

#include "Commands.h"

#include <cstdio>
#include <vector>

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
void PrintRecord(std::string &Line, const FileRecord &Record, const std::string &Name, const std::string *JsonPath,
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

// Lists Directory, whose path is Shown (for messages and tree paths). With
// Recurse, descends into subdirectories down to Depth levels. The entry
// and the line are reused from one entry to the next.
int List(const FileHandle &Directory, const std::string &Shown, bool Recurse, unsigned Depth, bool Json) {
  int Exit = kExitSuccess;
  FileRecord Entry;
  std::string Path;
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
    if (!Recurse) {
      PrintRecord(Line, Entry, Entry.FileName, nullptr, Json);
      continue;
    }
    Path.assign(Shown).append(1, '/').append(Entry.FileName);
    PrintRecord(Line, Entry, Path, &Path, Json);
    if (!IsDirectory(Entry) || IsDotName(Entry.FileName)) {
      continue;
    }
    if (Depth == 0) {
      Complain(Path, "too deep");
      Exit = kExitRefused;
      continue;
    }
    FileHandle Child;
    Status = Directory.Open(sim::ToUtf16(Entry.FileName), &Child);
    int ChildExit = EFI_ERROR(Status) ? Refused(Path, Status) : List(Child, Path, true, Depth - 1, Json);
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
  if (!IsDirectory(Record)) {
    // A file lists as itself; nothing lies below it.
    if (!Recurse) {
      std::string Line;
      PrintRecord(Line, Record, Record.FileName, nullptr, Args.Json);
    }
    return kExitSuccess;
  }
  return List(Handle, ShownPath(Args.Path), Recurse, kMaxTreeDepth, Args.Json);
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
  }
  return kExitUsage;
}

}  // namespace korrin
