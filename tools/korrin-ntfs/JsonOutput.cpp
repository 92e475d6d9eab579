// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// JSON records. Keys are the EFI record field names; numbers are plain
// decimal, times strings.

#include <cstdio>

#include "Output.h"

namespace korrin {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;

std::string Quote(const std::string &Text) {
  std::string Out = "\"";
  for (char C : Text) {
    unsigned char Unit = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (Unit < kFirstPrintable) {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04x", Unit);
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

class Object {
public:
  Object &Add(const char *Key, const std::string &Value) { return Raw(Key, Quote(Value)); }
  Object &Add(const char *Key, uint64_t Value) { return Raw(Key, std::to_string(Value)); }
  Object &Add(const char *Key, bool Value) { return Raw(Key, Value ? "true" : "false"); }
  std::string Text() const { return "{" + Body_ + "}"; }

private:
  Object &Raw(const char *Key, const std::string &Value) {
    if (!Body_.empty()) {
      Body_ += ",";
    }
    Body_ += Quote(Key) + ":" + Value;
    return *this;
  }
  std::string Body_;
};

}  // namespace

std::string FileJson(const FileRecord &Record, const std::string *Path) {
  Object Json;
  if (Path != nullptr) {
    Json.Add("Path", *Path);
  }
  Json.Add("FileName", Record.FileName)
      .Add("FileSize", Record.FileSize)
      .Add("PhysicalSize", Record.PhysicalSize)
      .Add("Attribute", Record.Attribute)
      .Add("CreateTime", FormatTime(Record.CreateTime))
      .Add("LastAccessTime", FormatTime(Record.LastAccessTime))
      .Add("ModificationTime", FormatTime(Record.ModificationTime));
  return Json.Text();
}

std::string VolumeJson(const VolumeRecord &Record) {
  return Object()
      .Add("VolumeLabel", Record.VolumeLabel)
      .Add("VolumeSize", Record.VolumeSize)
      .Add("BlockSize", uint64_t{Record.BlockSize})
      .Add("ReadOnly", Record.ReadOnly)
      .Add("FreeSpace", Record.FreeSpace)
      .Add("DriverName", Record.DriverName)
      .Add("ControllerName", Record.ControllerName)
      .Text();
}

}  // namespace korrin
