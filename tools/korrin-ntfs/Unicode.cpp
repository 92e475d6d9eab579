// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Unicode.h"

#include <cstdint>
#include <cstdio>

namespace korrin {

namespace {

// Each bound is the first code point that needs one more UTF-8 byte. The encoders branch on them,
// and the decoder reuses them as the smallest value a sequence of a given length may carry.
constexpr char32_t kFirstTwoByte = 0x80;
constexpr char32_t kFirstThreeByte = 0x800;
constexpr char32_t kFirstFourByte = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char16_t kFirstHighSurrogate = 0xD800;
constexpr char16_t kFirstLowSurrogate = 0xDC00;
constexpr char16_t kLastSurrogate = 0xDFFF;
constexpr char32_t kSurrogateBits = 10;
constexpr char32_t kSurrogateMask = 0x3FF;
constexpr char32_t kContinuationMask = 0x3F;
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned char kContinuationTagMask = 0xC0;
constexpr unsigned char kFirstPrintable = 0x20;

bool IsSurrogate(char32_t Unit) { return Unit >= kFirstHighSurrogate && Unit <= kLastSurrogate; }
bool IsHighSurrogate(char16_t Unit) { return Unit >= kFirstHighSurrogate && Unit < kFirstLowSurrogate; }
bool IsLowSurrogate(char16_t Unit) { return Unit >= kFirstLowSurrogate && Unit <= kLastSurrogate; }

// The lead byte takes the bits left over after six go to each continuation byte. U+20AC has three
// bytes: 0xE0 | 0x2 is E2, then 82, then AC.
void PutCodePoint(std::string &Out, char32_t Code) {
  if (Code < kFirstTwoByte) {
    Out += static_cast<char>(Code);
  } else if (Code < kFirstThreeByte) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(kContinuationTag | (Code & kContinuationMask));
  } else if (Code < kFirstFourByte) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(kContinuationTag | ((Code >> 6) & kContinuationMask));
    Out += static_cast<char>(kContinuationTag | (Code & kContinuationMask));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(kContinuationTag | ((Code >> 12) & kContinuationMask));
    Out += static_cast<char>(kContinuationTag | ((Code >> 6) & kContinuationMask));
    Out += static_cast<char>(kContinuationTag | (Code & kContinuationMask));
  }
}

// Expects a checked high and low surrogate; other units would wrap below zero. D83D DE00 gives
// 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
char32_t Combine(char16_t High, char16_t Low) {
  return kFirstFourByte + ((char32_t{High} - kFirstHighSurrogate) << kSurrogateBits) +
         (char32_t{Low} - kFirstLowSurrogate);
}

// Walks Units to the first zero unit, calling Ascii for a unit below 0x80,
// Code for any other code point and Lone for an unpaired surrogate.
template <typename AsciiFn, typename CodeFn, typename LoneFn>
void WalkUnits(const char16_t *Units, size_t Count, AsciiFn Ascii, CodeFn Code, LoneFn Lone) {
  for (size_t I = 0; I < Count && Units[I] != 0; I++) {
    char16_t Unit = Units[I];
    if (Unit < kFirstTwoByte) {
      Ascii(static_cast<char>(Unit));
    } else if (IsHighSurrogate(Unit) && I + 1 < Count && IsLowSurrogate(Units[I + 1])) {
      // Both units are consumed here, so the extra increment keeps the low half from being seen
      // again as a lone surrogate.
      Code(Combine(Unit, Units[I + 1]));
      I++;
    } else if (IsSurrogate(Unit)) {
      Lone(Unit);
    } else {
      Code(Unit);
    }
  }
}

// The length of the sequence a UTF-8 lead byte starts, and its payload
// bits; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char Lead, char32_t *Bits) {
  if (Lead < 0x80) {
    *Bits = Lead;
    return 1;
  }
  // These masks test only the length prefix, so C0 and F5, for example, get through. Utf8ToUtf16
  // rejects them later by the value they decode to.
  if ((Lead & 0xE0) == 0xC0) {
    *Bits = Lead & 0x1F;
    return 2;
  }
  if ((Lead & 0xF0) == 0xE0) {
    *Bits = Lead & 0x0F;
    return 3;
  }
  if ((Lead & 0xF8) == 0xF0) {
    *Bits = Lead & 0x07;
    return 4;
  }
  // Continuation bytes (80 to BF) and F8 to FF end here, with *Bits left as it was.
  return 0;
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string &Text) {
  // Indexed by sequence length; entry 0 is a filler, since a length of 0 has already cleared
  // Valid.
  static const char32_t kSmallest[] = {0, 0, kFirstTwoByte, kFirstThreeByte, kFirstFourByte};
  std::u16string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    char32_t Code = 0;
    size_t Length = SequenceLength(static_cast<unsigned char>(Text[I]), &Code);
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    bool Valid = Length != 0 && Text.size() - I >= Length;
    for (size_t K = 1; Valid && K < Length; K++) {
      unsigned char Next = static_cast<unsigned char>(Text[I + K]);
      Valid = (Next & kContinuationTagMask) == kContinuationTag;
      Code = (Code << 6) | (Next & kContinuationMask);
    }
    // Overlong forms and code points beyond Unicode stand for nothing.
    Valid = Valid && Code >= kSmallest[Length] && Code <= kLastCodePoint;
    if (!Valid) {
      Out += kReplacementCharacter;
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // becomes U+FFFD, U+FFFD, 'A'.
      I++;
      continue;
    }
    // U+1F600 less 0x10000 is 0xF600: the top bits 0x3D give D83D and the low ten, 0x200, give
    // DE00.
    if (Code >= kFirstFourByte) {
      Code -= kFirstFourByte;
      Out += static_cast<char16_t>(kFirstHighSurrogate + (Code >> kSurrogateBits));
      Out += static_cast<char16_t>(kFirstLowSurrogate + (Code & kSurrogateMask));
    } else {
      // Surrogate values pass through unchanged: ED A0 80 becomes the single unit D800.
      Out += static_cast<char16_t>(Code);
    }
    I += Length;
  }
  return Out;
}

void AppendUtf8(std::string &Out, const char16_t *Units, size_t Count) {
  // Listings convert a name per entry: the bytes are written in place into
  // room for the longest form (3 bytes per unit; a pair takes 4 for 2).
  constexpr size_t kMaxBytesPerUnit = 3;
  size_t Start = Out.size();
  Out.resize(Start + Count * kMaxBytesPerUnit);
  // Taken after the resize, which may move the buffer. Out must not change size again until the
  // last byte is written through At.
  char *Base = &Out[0];
  char *At = Base + Start;
  // Has no one-byte case: WalkUnits hands units below 0x80 to the other callback, which writes
  // them directly.
  auto Put = [&](char32_t Code) {
    if (Code < kFirstThreeByte) {
      *At++ = static_cast<char>(0xC0 | (Code >> 6));
    } else if (Code < kFirstFourByte) {
      *At++ = static_cast<char>(0xE0 | (Code >> 12));
      *At++ = static_cast<char>(kContinuationTag | ((Code >> 6) & kContinuationMask));
    } else {
      *At++ = static_cast<char>(0xF0 | (Code >> 18));
      *At++ = static_cast<char>(kContinuationTag | ((Code >> 12) & kContinuationMask));
      *At++ = static_cast<char>(kContinuationTag | ((Code >> 6) & kContinuationMask));
    }
    *At++ = static_cast<char>(kContinuationTag | (Code & kContinuationMask));
  };
  WalkUnits(
      Units, Count, [&](char C) { *At++ = C; }, Put, [&](char16_t) { Put(kReplacementCharacter); });
  // Cuts off the unused room, including that of units after a zero. Text already in Out before the
  // call stays.
  Out.resize(static_cast<size_t>(At - Base));
}

std::string Utf16ToUtf8(const std::u16string &Units) {
  std::string Out;
  AppendUtf8(Out, Units.data(), Units.size());
  return Out;
}

void AppendJsonString(std::string &Out, const std::u16string &Units) {
  auto Escape = [&](unsigned Unit) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), "\\u%04x", Unit);
    Out += Text;
  };
  Out += '"';
  WalkUnits(
      Units.data(), Units.size(),
      [&](char C) {
        if (C == '"' || C == '\\') {
          Out += '\\';
          Out += C;
        } else if (static_cast<unsigned char>(C) < kFirstPrintable) {
          Escape(static_cast<unsigned char>(C));
        } else {
          Out += C;
        }
      },
      [&](char32_t Code) { PutCodePoint(Out, Code); }, [&](char16_t Unit) { Escape(Unit); });
  Out += '"';
}

}  // namespace korrin
