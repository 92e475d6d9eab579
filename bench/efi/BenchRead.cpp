// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// BenchRead.efi: the firmware benchmark's reader. It finds the two bench
// volumes by their labels (one NTFS through our driver, one FAT32 through
// the firmware's own driver) and reads the same file whole from each, in
// 1 MiB Reads, alternately: a warm-up round, then kRounds rounds. Around
// every read it prints a marker line, and the host times the reads by its
// own clock between the markers as they reach the serial console:
//   KORRIN-BENCH begin read <label> <round>
//   KORRIN-BENCH end read <label> <round> <bytes> <status hex>
// `BenchRead.efi PIECE ROUNDS` reads in Reads of PIECE bytes instead, for
// ROUNDS rounds after the warm-up, and names its markers read-PIECE.
//   KORRIN-BENCH missing <label>      a volume was not found
//   KORRIN-BENCH done

#include "../../tools/efi-common/AppText.h"

namespace {

constexpr const CHAR16 *kLabels[] = {u"BENCHNTFS", u"BENCHFAT"};
constexpr UINTN kVolumes = sizeof(kLabels) / sizeof(kLabels[0]);
constexpr const CHAR16 *kFileName = u"\\BIG.BIN";
constexpr UINTN kRounds = 5;
constexpr UINTN kPieceBytes = 1024 * 1024;
constexpr UINTN kMaxRounds = 100;
constexpr UINTN kInfoBytes = 512;
constexpr UINTN kDecimalDigits = 20;

EFI_SYSTEM_TABLE *gSystemTable;

void Print(const CHAR16 *Text) { gSystemTable->ConOut->OutputString(gSystemTable->ConOut, Text); }

void PrintDecimal(UINT64 Value) {
  CHAR16 Text[kDecimalDigits + 1];
  UINTN At = kDecimalDigits;
  Text[At] = 0;
  do {
    Text[--At] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Print(&Text[At]);
}

void PrintHex(UINT64 Value) {
  CHAR16 Text[kAppHexDigits + 1];
  AppHexText(Value, Text);
  Print(Text);
}

// The markers' kind and the space after it: "read", or "read-PIECE" when
// the piece size was given.
void PrintKind(UINTN Given, UINTN Piece) {
  Print(u"read");
  if (Given > 0) {
    Print(u"-");
    PrintDecimal(Piece);
  }
  Print(u" ");
}

// The root of the volume whose label is Label, or nullptr.
EFI_FILE_PROTOCOL *FindVolume(const CHAR16 *Label, EFI_HANDLE Self) {
  EFI_BOOT_SERVICES *Bs = gSystemTable->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                       &Handles))) {
    return nullptr;
  }
  EFI_FILE_PROTOCOL *Found = nullptr;
  UINT64 Info[kInfoBytes / sizeof(UINT64)];
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(Bs->OpenProtocol(Handles[I], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface, Self, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
      continue;
    }
    UINTN Size = sizeof(Info) - sizeof(CHAR16);
    if (!EFI_ERROR(Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, Info))) {
      auto *Bytes = reinterpret_cast<CHAR16 *>(reinterpret_cast<UINT8 *>(Info) + SIZE_OF_EFI_FILE_SYSTEM_INFO);
      Bytes[(Size - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16)] = 0;
      if (Size > SIZE_OF_EFI_FILE_SYSTEM_INFO && AppSameText(Bytes, Label)) {
        Found = Root;
        continue;
      }
    }
    Root->Close(Root);
  }
  Bs->FreePool(Handles);
  return Found;
}

// The decimal numbers of the command line after the program's name, as the
// Shell passes it in LoadOptions; Count receives how many were found.
void CommandNumbers(EFI_HANDLE ImageHandle, UINT64 *Numbers, UINTN Wanted, UINTN *Count) {
  *Count = 0;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gSystemTable->BootServices->OpenProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface,
                                                         ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return;
  }
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  const CHAR16 *Text = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Units = Text == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  UINTN Word = 0;
  for (UINTN I = 0; I < Units && Text[I] != 0 && *Count < Wanted;) {
    if (Text[I] == u' ') {
      I++;
      continue;
    }
    UINT64 Value = 0;
    bool Digits = true;
    for (; I < Units && Text[I] != 0 && Text[I] != u' '; I++) {
      Digits = Digits && Text[I] >= u'0' && Text[I] <= u'9';
      Value = Value * 10 + static_cast<UINT64>(Text[I] - u'0');
    }
    if (Word++ > 0 && Digits) {
      Numbers[(*Count)++] = Value;
    }
  }
}

// Reads kFileName whole in Reads of Piece bytes; returns the bytes read and
// the first failure.
EFI_STATUS ReadWhole(EFI_FILE_PROTOCOL *Root, VOID *Buffer, UINTN Piece, UINT64 *Total) {
  EFI_FILE_PROTOCOL *File = nullptr;
  *Total = 0;
  EFI_STATUS Status = Root->Open(Root, &File, const_cast<CHAR16 *>(kFileName), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (;;) {
    UINTN Size = Piece;
    Status = File->Read(File, &Size, Buffer);
    *Total += Size;
    if (EFI_ERROR(Status) || Size == 0) {
      break;
    }
  }
  File->Close(File);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BenchReadMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  UINT64 Arguments[2] = {kPieceBytes, kRounds};
  UINTN Given = 0;
  CommandNumbers(ImageHandle, Arguments, 2, &Given);
  UINTN Piece = static_cast<UINTN>(Arguments[0]);
  UINTN Rounds = static_cast<UINTN>(Arguments[1]);
  if (Given > 0 && (Piece == 0 || Piece > kPieceBytes || Rounds == 0 || Rounds > kMaxRounds)) {
    Print(u"KORRIN-BENCH usage: BenchRead.efi [PIECE (1 to 1048576) ROUNDS (1 to 100)]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_PROTOCOL *Roots[kVolumes] = {};
  bool Complete = true;
  for (UINTN V = 0; V < kVolumes; V++) {
    Roots[V] = FindVolume(kLabels[V], ImageHandle);
    if (Roots[V] == nullptr) {
      Print(u"KORRIN-BENCH missing ");
      Print(kLabels[V]);
      Print(u"\r\n");
      Complete = false;
    }
  }
  VOID *Buffer = nullptr;
  if (Complete && EFI_ERROR(SystemTable->BootServices->AllocatePool(EfiLoaderData, Piece, &Buffer))) {
    Buffer = nullptr;
  }
  for (UINTN Round = 0; Buffer != nullptr && Round <= Rounds; Round++) {
    for (UINTN V = 0; V < kVolumes; V++) {
      Print(u"KORRIN-BENCH begin ");
      PrintKind(Given, Piece);
      Print(kLabels[V]);
      Print(u" ");
      PrintDecimal(Round);
      Print(u"\r\n");
      UINT64 Total = 0;
      EFI_STATUS Status = ReadWhole(Roots[V], Buffer, Piece, &Total);
      Print(u"KORRIN-BENCH end ");
      PrintKind(Given, Piece);
      Print(kLabels[V]);
      Print(u" ");
      PrintDecimal(Round);
      Print(u" ");
      PrintDecimal(Total);
      Print(u" ");
      PrintHex(Status);
      Print(u"\r\n");
    }
  }
  if (Buffer != nullptr) {
    SystemTable->BootServices->FreePool(Buffer);
  }
  for (EFI_FILE_PROTOCOL *Root : Roots) {
    if (Root != nullptr) {
      Root->Close(Root);
    }
  }
  Print(u"KORRIN-BENCH done\r\n");
  return Complete ? EFI_SUCCESS : EFI_NOT_FOUND;
}
