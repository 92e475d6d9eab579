// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// OpenEx, ReadEx, WriteEx and FlushEx: the calls revision 2 of the file
// protocol adds, each with an EFI_FILE_IO_TOKEN. The driver has nothing to
// do in the background, so every request is complete before the call
// returns. With a token whose Event is set, the request's status goes into
// Token->Status, the event is signalled (after the lock is released) and
// the call returns EFI_SUCCESS, as for a request that was queued; without
// an event the call returns the status itself, also placed in the token.

#include "File.h"

namespace {

// Token: the caller's token, or NULL where the call allows one. Status: what
// the request came to. Returns what the call returns.
EFI_STATUS CompleteToken(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  if (Token == nullptr) {
    return Status;
  }
  Token->Status = Status;
  if (Token->Event == nullptr) {
    return Status;
  }
  gNtfsBootServices->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

}  // namespace

// As Open; Token may be NULL (a blocking open). Returns as above.
EFI_STATUS EFIAPI NtfsOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  return CompleteToken(Token, NtfsOpen(This, NewHandle, FileName, OpenMode, Attributes));
}

// As Read, over Token->BufferSize and Token->Buffer. Returns
// EFI_INVALID_PARAMETER without a token (nothing read), else as above.
EFI_STATUS EFIAPI NtfsReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CompleteToken(Token, NtfsRead(This, &Token->BufferSize, Token->Buffer));
}

// Refused as Write is: returns EFI_WRITE_PROTECTED; the token is not touched
// and its event not signalled, since no request was taken up.
EFI_STATUS EFIAPI NtfsWriteExProtected(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_WRITE_PROTECTED; }

// As Flush (there is nothing to write back: EFI_ACCESS_DENIED); Token may
// be NULL. Returns as above.
EFI_STATUS EFIAPI NtfsFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  return CompleteToken(Token, NtfsFlush(This));
}
