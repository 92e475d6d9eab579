// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// UTF-8 on the command line and in output, UTF-16 in the driver's records.
// NTFS names are sequences of 16-bit units that need not be valid UTF-16:
// pairs of surrogates stand for one code point beyond the BMP, and a
// surrogate without its partner is kept as it is on the volume.

#pragma once

#include <cstddef>
#include <string>

namespace korrin {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Text as UTF-16: code points beyond the BMP become surrogate pairs. A
// surrogate written out on its own in three bytes (as some systems encode
// an unpaired one) stands for that unit, so a name holding one can still be
// named; any other malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string &Text);

// Appends the UTF-8 of Count units (up to the first zero unit) to Out: a
// surrogate pair as its code point, an unpaired surrogate as U+FFFD.
void AppendUtf8(std::string &Out, const char16_t *Units, size_t Count);
std::string Utf16ToUtf8(const std::u16string &Units);

// Appends Units as a JSON string (with its quotes) to Out: '"', '\' and
// control characters escaped, a surrogate pair as its code point in UTF-8,
// an unpaired surrogate escaped as \udXXX so that no unit is lost.
void AppendJsonString(std::string &Out, const std::u16string &Units);

}  // namespace korrin
