// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A text console whose output is kept as UTF-8 for tests and tools to read.

#include "SimInternal.h"

namespace sim {

namespace {

// Presents a text console with a single mode of 80 columns and 25 rows. Output strings are
// appended as UTF-8 to the ConsoleText of the current firmware state, while the remaining calls
// check their arguments, update the mode record or simply succeed. Nothing is drawn, so clearing
// the screen leaves the captured text alone.
constexpr UINTN kColumns = 80;
constexpr UINTN kRows = 25;

EFI_STATUS EFIAPI SimReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SimOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  State().ConsoleText += ToUtf8(Text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SimQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  // Mode 0 is the only mode, in step with the MaxMode of 1 set by InitConsole.
  if (Mode != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SimSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  // The cast from the protocol pointer holds only while Protocol is the first member of
  // ConsoleInstance.
  reinterpret_cast<ConsoleInstance *>(This)->Mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SimSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  // The position is checked but not stored; column 79 in row 24 is the last one accepted.
  return (Column < kColumns && Row < kRows) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SimEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  reinterpret_cast<ConsoleInstance *>(This)->Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace

void InitConsole(ConsoleInstance &Console) {
  // The protocol points at the Mode beside it, so the instance must stay at its address: a copy
  // would still refer to the old Mode.
  Console.Protocol = {SimReset,        SimOutputString,      SimTestString,   SimQueryMode, SimSetMode,
                      SimSetAttribute, SimClearScreen,       SimSetCursorPosition, SimEnableCursor, &Console.Mode};
  Console.Mode.MaxMode = 1;
  Console.Mode.CursorVisible = TRUE;
}

}  // namespace sim
