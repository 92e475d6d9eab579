// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver image's .sbat section: the SBAT text (CSV, one component per
// line) by which a Secure Boot chain that honours SBAT can revoke images of
// a given component and generation. The text comes from the build
// (cmake/MakeSbat.py): the format's own line, ours, and any vendor's. The
// section is read-only data that nothing in the driver reads; the terminating
// zero and the file alignment's zero padding follow the text.

#include "KorrinSbat.h"

namespace {

__attribute__((section(".sbat"), used)) const char NtfsSbat[] = KORRIN_SBAT_TEXT;

}  // namespace
