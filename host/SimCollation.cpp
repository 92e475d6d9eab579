// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The EFI 1.10 unicode collation protocol with ASCII-only case rules: enough
// for a driver that only needs to find it, and for tools that call it.

#include "SimInternal.h"

namespace sim {
namespace {


// Compares, wildcard-matches and changes the case of UTF-16 text and converts it to and from FAT
// names, with InitCollation placing these functions in a protocol record. Upper and Lower shift
// only the 26 ASCII letters, so an accented letter compares only as itself. Comparison and both
// kinds of matching, single units and sets, fold through Upper on both sides. No function looks at
// its protocol argument or keeps state, so one set can serve several records.
CHAR16 Upper(CHAR16 Unit) { return (Unit >= u'a' && Unit <= u'z') ? static_cast<CHAR16>(Unit - u'a' + u'A') : Unit; }
CHAR16 Lower(CHAR16 Unit) { return (Unit >= u'A' && Unit <= u'Z') ? static_cast<CHAR16>(Unit - u'A' + u'a') : Unit; }

// B needs no end test: if it ends first, its 0 differs from the nonzero unit of A and stops the
// loop. "ab" against "A" gives 66 - 0 = 66.
INTN EFIAPI SimStriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *A, CHAR16 *B) {
  while (*A != 0 && Upper(*A) == Upper(*B)) {
    A++;
    B++;
  }
  return static_cast<INTN>(Upper(*A)) - static_cast<INTN>(Upper(*B));
}

// Matches one [...] set at *Pattern (just past '['); advances past ']'.
bool MatchSet(CHAR16 Unit, const CHAR16 **Pattern) {
  const CHAR16 *P = *Pattern;
  bool Found = false;
  CHAR16 Previous = 0;
  // The scan goes on after a hit, because the caller needs the position past ']' to continue with
  // the pattern.
  while (*P != 0 && *P != u']') {
    // A dash makes a range only between two units: in [a-c] it tests A to C and skips the 'c' as
    // well. A leading dash, or one just before ']', is an ordinary unit.
    if (*P == u'-' && Previous != 0 && P[1] != 0 && P[1] != u']') {
      if (Upper(Unit) >= Upper(Previous) && Upper(Unit) <= Upper(P[1])) {
        Found = true;
      }
      // The end of one range cannot start another, so the second dash in [a-c-e] is an ordinary
      // unit.
      Previous = 0;
      P += 2;
      continue;
    }
    if (Upper(Unit) == Upper(*P)) {
      Found = true;
    }
    Previous = *P;
    P++;
  }
  *Pattern = (*P == u']') ? P + 1 : P;
  return Found;
}

bool Match(const CHAR16 *String, const CHAR16 *Pattern) {
  for (;;) {
    switch (*Pattern) {
    case 0:
      return *String == 0;
    case u'*':
      // Tries the rest of the pattern on each suffix of String, the empty one included, so a
      // trailing '*' matches whatever is left.
      for (const CHAR16 *Rest = String;; Rest++) {
        if (Match(Rest, Pattern + 1)) {
          return true;
        }
        if (*Rest == 0) {
          return false;
        }
      }
    case u'?':
      if (*String == 0) {
        return false;
      }
      String++;
      Pattern++;
      break;
    case u'[': {
      if (*String == 0) {
        return false;
      }
      const CHAR16 *P = Pattern + 1;
      if (!MatchSet(*String, &P)) {
        return false;
      }
      String++;
      Pattern = P;
      break;
    }
    default:
      // If String has ended, its 0 differs from the nonzero pattern unit, so String is not moved
      // past its terminator.
      if (Upper(*String) != Upper(*Pattern)) {
        return false;
      }
      String++;
      Pattern++;
      break;
    }
  }
}

BOOLEAN EFIAPI SimMetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  return Match(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI SimStrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    *Text = Lower(*Text);
  }
}

VOID EFIAPI SimStrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    *Text = Upper(*Text);
  }
}

VOID EFIAPI SimFatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  UINTN I = 0;
  for (; I < FatSize && Fat[I] != 0; I++) {
    String[I] = static_cast<UINT8>(Fat[I]);
  }
  String[I] = 0;
}

// Upper-cases into 8-bit FAT characters; anything outside printable ASCII
// becomes '_' and makes the conversion lossy (TRUE).
BOOLEAN EFIAPI SimStrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  constexpr CHAR16 kFirstPrintable = 0x20;
  constexpr CHAR16 kLastPrintable = 0x7E;
  BOOLEAN Lossy = FALSE;
  for (UINTN I = 0; I < FatSize && String[I] != 0; I++) {
    CHAR16 Unit = Upper(String[I]);
    if (Unit < kFirstPrintable || Unit > kLastPrintable) {
      Fat[I] = '_';
      Lossy = TRUE;
    } else {
      Fat[I] = static_cast<CHAR8>(Unit);
    }
  }
  return Lossy;
}

}  // namespace

// Only the pointer to Languages is kept, so the string must outlive the record.
void InitCollation(EFI_UNICODE_COLLATION_PROTOCOL &Collation, CHAR8 *Languages) {
  Collation.StriColl = SimStriColl;
  Collation.MetaiMatch = SimMetaiMatch;
  Collation.StrLwr = SimStrLwr;
  Collation.StrUpr = SimStrUpr;
  Collation.FatToStr = SimFatToStr;
  Collation.StrToFat = SimStrToFat;
  Collation.SupportedLanguages = Languages;
}

}  // namespace sim
