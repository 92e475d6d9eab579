// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// JSON records. Keys are the EFI record field names; numbers are plain
// decimal, times strings.

#include "Output.h"
#include "Unicode.h"

namespace korrin {

namespace {

// Builds one JSON object as text. Members come out in the order of the Add calls, and the braces
// are put on only in Text(), so Body_ holds nothing but the comma-joined members. Keys go in
// unescaped and must be plain literals.
class Object {
public:
  Object &Add(const char *Key, const std::u16string &Value) {
    std::string Text;
    AppendJsonString(Text, Value);
    return Raw(Key, Text);
  }
  // Goes through UTF-16 so that both string forms share one escaping path.
  Object &Add(const char *Key, const std::string &Value) { return Add(Key, Utf8ToUtf16(Value)); }
  Object &Add(const char *Key, uint64_t Value) { return Raw(Key, std::to_string(Value)); }
  // A bare string literal passed as a value would pick this overload, since pointer to bool beats
  // the conversion to std::string. Wrap text in std::string first.
  Object &Add(const char *Key, bool Value) { return Raw(Key, Value ? "true" : "false"); }
  std::string Text() const { return "{" + Body_ + "}"; }

private:
  // Value must already be valid JSON: quoted and escaped text, a number, or true/false.
  Object &Raw(const char *Key, const std::string &Value) {
    if (!Body_.empty()) {
      Body_ += ",";
    }
    Body_ += '"';
    Body_ += Key;
    Body_ += "\":";
    Body_ += Value;
    return *this;
  }
  std::string Body_;
};

}  // namespace

std::string FileJson(const FileRecord &Record, const std::u16string *Path) {
  Object Json;
  if (Path != nullptr) {
    Json.Add("Path", *Path);
  }
  Json.Add("FileName", Record.Name)
      .Add("FileSize", Record.FileSize)
      .Add("PhysicalSize", Record.PhysicalSize)
      .Add("Attribute", Record.Attribute)
      .Add("CreateTime", FormatTime(Record.CreateTime))
      .Add("LastAccessTime", FormatTime(Record.LastAccessTime))
      .Add("ModificationTime", FormatTime(Record.ModificationTime));
  return Json.Text();
}

std::string VolumeJson(const VolumeRecord &Record) {
  // The uint64_t{...} wrappers are needed: a uint32_t converts equally well to uint64_t and to
  // bool, so a plain Add call would be ambiguous. BlockSize and ClusterSize carry the same number.
  return Object()
      .Add("VolumeLabel", Record.Label)
      .Add("VolumeSize", Record.VolumeSize)
      .Add("BlockSize", uint64_t{Record.BlockSize})
      .Add("ClusterSize", uint64_t{Record.BlockSize})
      .Add("SectorSize", uint64_t{Record.SectorSize})
      .Add("ReadOnly", Record.ReadOnly)
      .Add("FreeSpace", Record.FreeSpace)
      .Add("DriverName", Record.DriverName)
      .Add("ControllerName", Record.ControllerName)
      .Text();
}

std::string PartitionJson(const PartitionRecord &Record) {
  // Ntfs is derived by comparing with the exact name FileSystemAt returns, so the two spellings
  // must stay the same.
  return Object()
      .Add("Number", uint64_t{Record.Entry.Number})
      .Add("Table", Record.Table)
      .Add("Type", Record.Entry.Type)
      .Add("TypeName", Record.Entry.TypeName)
      .Add("Offset", Record.Entry.Offset)
      .Add("Size", Record.Entry.Size)
      .Add("FileSystem", Record.FileSystem)
      .Add("Ntfs", Record.FileSystem == "NTFS")
      .Text();
}

}  // namespace korrin
