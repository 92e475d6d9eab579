// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Text helpers for tests and tools: UTF-8 and UCS-2 conversion (the BMP
// only, as UEFI strings are), status names and GUID text.

#include <cstdio>

#include "SimInternal.h"

namespace sim {

// Converts text between UTF-8 and UCS-2 one 16-bit unit at a time, and turns status codes and
// GUIDs into printable text. Both ToUtf8 overloads send each unit through AppendUtf8 to PutUtf8,
// which writes one to three bytes without a terminator and returns the position after them.
// ToUtf16 goes the other way, sizing each sequence from its lead byte and putting U+FFFD where it
// cannot decode. Only StatusName keeps state between calls, for codes absent from its table.
char *PutUtf8(char *At, char16_t Unit) {
  if (Unit < 0x80) {
    *At++ = static_cast<char>(Unit);
  } else if (Unit < 0x800) {
    *At++ = static_cast<char>(0xC0 | (Unit >> 6));
    *At++ = static_cast<char>(0x80 | (Unit & 0x3F));
  } else {
    *At++ = static_cast<char>(0xE0 | (Unit >> 12));
    *At++ = static_cast<char>(0x80 | ((Unit >> 6) & 0x3F));
    *At++ = static_cast<char>(0x80 | (Unit & 0x3F));
  }
  return At;
}

namespace {

constexpr char16_t kReplacement = 0xFFFD;

struct NamedStatus {
  EFI_STATUS Status;
  const char *Name;
};

// The # operator takes the argument as spelled, before macro expansion, so the text stays the
// constant's name even where that constant is itself a macro.
#define NAMED(S) {S, #S}
const NamedStatus kStatusNames[] = {
    NAMED(EFI_SUCCESS),           NAMED(EFI_LOAD_ERROR),          NAMED(EFI_INVALID_PARAMETER),
    NAMED(EFI_UNSUPPORTED),       NAMED(EFI_BAD_BUFFER_SIZE),     NAMED(EFI_BUFFER_TOO_SMALL),
    NAMED(EFI_NOT_READY),         NAMED(EFI_DEVICE_ERROR),        NAMED(EFI_WRITE_PROTECTED),
    NAMED(EFI_OUT_OF_RESOURCES),  NAMED(EFI_VOLUME_CORRUPTED),    NAMED(EFI_VOLUME_FULL),
    NAMED(EFI_NO_MEDIA),          NAMED(EFI_MEDIA_CHANGED),       NAMED(EFI_NOT_FOUND),
    NAMED(EFI_ACCESS_DENIED),     NAMED(EFI_NO_RESPONSE),         NAMED(EFI_NO_MAPPING),
    NAMED(EFI_TIMEOUT),           NAMED(EFI_NOT_STARTED),         NAMED(EFI_ALREADY_STARTED),
    NAMED(EFI_ABORTED),           NAMED(EFI_ICMP_ERROR),          NAMED(EFI_TFTP_ERROR),
    NAMED(EFI_PROTOCOL_ERROR),    NAMED(EFI_INCOMPATIBLE_VERSION), NAMED(EFI_SECURITY_VIOLATION),
    NAMED(EFI_CRC_ERROR),         NAMED(EFI_END_OF_MEDIA),        NAMED(EFI_END_OF_FILE),
    NAMED(EFI_INVALID_LANGUAGE),  NAMED(EFI_COMPROMISED_DATA),    NAMED(EFI_WARN_UNKNOWN_GLYPH),
    NAMED(EFI_WARN_DELETE_FAILURE), NAMED(EFI_WARN_WRITE_FAILURE), NAMED(EFI_WARN_BUFFER_TOO_SMALL),
};
#undef NAMED

// The number of continuation bytes after a UTF-8 lead byte, or -1 when the
// byte cannot start a sequence.
int ContinuationBytes(unsigned char Lead) {
  if (Lead < 0x80) {
    return 0;
  }
  if ((Lead & 0xE0) == 0xC0) {
    return 1;
  }
  if ((Lead & 0xF0) == 0xE0) {
    return 2;
  }
  if ((Lead & 0xF8) == 0xF0) {
    return 3;
  }
  return -1;
}

void AppendUtf8(std::string &Out, char16_t Unit) {
  char Bytes[kMaxUtf8BytesPerUnit];
  // The returned end pointer bounds the append, so the bytes need no terminator and a zero unit is
  // appended too.
  Out.append(Bytes, PutUtf8(Bytes, Unit));
}

}  // namespace

// Code points beyond the BMP and malformed sequences become U+FFFD.
std::u16string ToUtf16(const std::string &Utf8) {
  std::u16string Out;
  for (size_t I = 0; I < Utf8.size();) {
    unsigned char Lead = static_cast<unsigned char>(Utf8[I]);
    int More = ContinuationBytes(Lead);
    if (More < 0 || Utf8.size() - I - 1 < static_cast<size_t>(More)) {
      Out += kReplacement;
      I++;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    UINT32 Code = (More == 0) ? Lead : (Lead & (0x3F >> More));
    bool Valid = true;
    for (int K = 1; K <= More; K++) {
      unsigned char Next = static_cast<unsigned char>(Utf8[I + K]);
      if ((Next & 0xC0) != 0x80) {
        Valid = false;
        break;
      }
      Code = (Code << 6) | (Next & 0x3F);
    }
    if (!Valid || More == 3 || (Code >= 0xD800 && Code <= 0xDFFF)) {
      Out += kReplacement;
      // A complete sequence is skipped whole and leaves one U+FFFD. A broken one gives up only its
      // lead byte, so C3 41 yields U+FFFD and then 'A'.
      I += Valid ? More + 1 : 1;
      continue;
    }
    Out += static_cast<char16_t>(Code);
    I += More + 1;
  }
  return Out;
}

std::string ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t Unit : Text) {
    AppendUtf8(Out, Unit);
  }
  return Out;
}

// A null pointer gives an empty string; other text must end in a zero unit.
std::string ToUtf8(const CHAR16 *Text) {
  std::string Out;
  if (Text != nullptr) {
    for (; *Text != 0; Text++) {
      AppendUtf8(Out, *Text);
    }
  }
  return Out;
}

const char *StatusName(EFI_STATUS Status) {
  for (const auto &Named : kStatusNames) {
    if (Named.Status == Status) {
      return Named.Name;
    }
  }
  // Unknown codes are rare; a small ring of buffers keeps a few names valid at once.
  static char Buffers[8][40];
  static unsigned Next = 0;
  // The ninth unknown code reuses the first buffer, so a caller that keeps such a name longer must
  // copy it.
  char *Text = Buffers[Next++ % 8];
  std::snprintf(Text, sizeof(Buffers[0]), "EFI_STATUS(0x%llx)", static_cast<unsigned long long>(Status));
  return Text;
}

std::string GuidText(const EFI_GUID &Guid) {
  // The text is always 36 characters, 32 hex digits and four hyphens, plus the terminator.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

}  // namespace sim
