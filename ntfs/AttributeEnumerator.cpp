// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The attributes of a file across its records. A file whose attributes do
// not fit its base record carries an $ATTRIBUTE_LIST (resident, or itself
// in clusters): one entry per attribute record, in order of type, name and
// lowest VCN, naming the record that holds it (a file reference with the
// sequence number it must carry) and the attribute's id in that record.
// An extension record counts only when it is in use, its base reference
// names this file's base record and its sequence number is the one the
// list names; anything else is a broken chain, not an attribute.
//
// The lists inside extension records are never followed, so a list that
// names records that name records cannot loop.

#include "OnDisk.h"
#include "Ntfs.h"

namespace {

// The largest attribute list taken: 4 MiB of 32-byte entries names about
// 130,000 attribute records, far past any real file.
constexpr UINT64 NTFS_ATTRIBUTE_LIST_MAX = 4ull << 20;
constexpr UINT64 NTFS_NO_RECORD = ~0ull;

UINT64 RecordNumber(UINT64 Reference) { return Reference & NTFS_RECORD_NUMBER_MASK; }
UINT16 ReferenceSequence(UINT64 Reference) { return static_cast<UINT16>(Reference >> NTFS_REFERENCE_SEQUENCE_SHIFT); }

EFI_STATUS AllocateRecordBuffer(NTFS_VOLUME *Volume, UINT8 **Buffer) {
  return NtfsAllocate(Volume, Volume->RecordSize, reinterpret_cast<VOID **>(Buffer), FALSE);
}

// Takes the base record's $ATTRIBUTE_LIST value into a buffer of its own.
// A list in clusters is read through a stream over the base record's
// attribute (the list is not loaded yet, so the lookup sees the base record
// only). Returns EFI_SUCCESS (also without a list), EFI_VOLUME_CORRUPTED for
// a list that cannot be located or read or is larger than any real one, or
// a device read's or an allocation's status.
EFI_STATUS LoadList(NTFS_ATTRIBUTES *Attributes) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  NTFS_STREAM Stream;
  NTFS_LOOKUP Opened = NtfsOpenStream(Attributes, NTFS_ATTR_ATTRIBUTE_LIST, nullptr, NTFS_CLASS_MFT, &Stream);
  if (Opened.What == NtfsAbsent) {
    return EFI_SUCCESS;
  }
  if (Opened.What != NtfsFoundIt) {
    return NtfsRequiredStatus(Opened);
  }
  if (Stream.Size > NTFS_ATTRIBUTE_LIST_MAX) {
    NtfsCloseStream(Volume, &Stream);
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Length = static_cast<UINT32>(Stream.Size);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Length != 0) {
    Status = NtfsAllocate(Volume, Length, reinterpret_cast<VOID **>(&Attributes->List), FALSE);
    if (!EFI_ERROR(Status)) {
      Status = NtfsReadStream(Volume, &Stream, 0, Length, Attributes->List);
      if (EFI_ERROR(Status)) {
        NtfsFree(Volume, Attributes->List);
        Attributes->List = nullptr;
        Status = NtfsRequiredStatus(NtfsLookupOf(Status));
      }
    }
  }
  NtfsCloseStream(Volume, &Stream);
  Attributes->ListLength = Attributes->List != nullptr ? Length : 0;
  return Status;
}

// Loads the extension record Reference names into the enumerator's second
// buffer and checks that it belongs to this file. Returns EFI_SUCCESS,
// EFI_VOLUME_CORRUPTED for a record that is damaged or does not belong, or
// a device read's or an allocation's status.
EFI_STATUS LoadExtension(NTFS_ATTRIBUTES *Attributes, UINT64 Reference) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  UINT64 Number = RecordNumber(Reference);
  if (Attributes->Extension != nullptr && Attributes->ExtensionNumber == Number) {
    return EFI_SUCCESS;
  }
  if (Attributes->Extension == nullptr) {
    EFI_STATUS Status = AllocateRecordBuffer(Volume, &Attributes->Extension);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Attributes->ExtensionNumber = NTFS_NO_RECORD;
  NTFS_LOOKUP Read = NtfsFindMftRecord(Volume, Number, Attributes->Extension);
  if (Read.What != NtfsFoundIt) {
    return NtfsRequiredStatus(Read);
  }
  NtfsBytes Record(Attributes->Extension, Volume->RecordSize);
  if ((Record.U16(NTFS_RECORD_FLAGS) & NTFS_RECORD_IN_USE) == 0 ||
      Record.U64(NTFS_RECORD_BASE_REFERENCE) != Attributes->BaseReference ||
      Record.U16(NTFS_RECORD_SEQUENCE) != ReferenceSequence(Reference)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Attributes->ExtensionNumber = Number;
  return EFI_SUCCESS;
}

// The attribute of Type, Name and Id in Record. EFI_SUCCESS or EFI_NOT_FOUND.
EFI_STATUS FindById(NTFS_VOLUME *Volume, const UINT8 *Record, UINT32 Type, const CHAR16 *Name, UINT16 Id,
                    NtfsBytes *Attribute) {
  UINT32 Offset = 0;
  NtfsBytes Found;
  while (!EFI_ERROR(NtfsNextRecordAttribute(Record, Volume->RecordSize, &Offset, &Found))) {
    if (Found.U32(NTFS_ATTR_TYPE) == Type && Found.U16(NTFS_ATTR_ID) == Id && NtfsAttributeNamed(Found, Name)) {
      *Attribute = Found;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The next attribute record of Type and Name that the list names.
EFI_STATUS NextThroughList(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute) {
  NtfsBytes List(Attributes->List, Attributes->ListLength);
  while (Attributes->Next < List.Length) {
    UINT32 At = Attributes->Next;
    UINT32 Length = List.U16(At + NTFS_LIST_ENTRY_LENGTH);
    if (!List.Has(At, NTFS_LIST_ENTRY_MIN) || Length < NTFS_LIST_ENTRY_MIN || !List.Has(At, Length)) {
      Attributes->Next = List.Length;
      return EFI_VOLUME_CORRUPTED;
    }
    Attributes->Next = At + Length;
    NtfsBytes Entry = List.Sub(At, Length);
    if (Entry.U32(NTFS_LIST_TYPE) != Type ||
        !NtfsNameUnitsEqual(Entry, Entry.U8(NTFS_LIST_NAME_OFFSET), Entry.U8(NTFS_LIST_NAME_LENGTH), Name)) {
      continue;
    }
    UINT64 Reference = Entry.U64(NTFS_LIST_REFERENCE);
    UINT16 Id = Entry.U16(NTFS_LIST_ATTRIBUTE_ID);
    const UINT8 *Record = Attributes->Base;
    if (RecordNumber(Reference) != RecordNumber(Attributes->BaseReference)) {
      EFI_STATUS Status = LoadExtension(Attributes, Reference);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Record = Attributes->Extension;
    }
    if (EFI_ERROR(FindById(Attributes->Volume, Record, Type, Name, Id, Attribute))) {
      return EFI_VOLUME_CORRUPTED;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The next attribute of Type and Name in the base record alone.
EFI_STATUS NextInBase(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute) {
  NtfsBytes Found;
  while (!EFI_ERROR(NtfsNextRecordAttribute(Attributes->Base, Attributes->Volume->RecordSize, &Attributes->Next,
                                            &Found))) {
    if (Found.U32(NTFS_ATTR_TYPE) == Type && NtfsAttributeNamed(Found, Name)) {
      *Attribute = Found;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Common tail of both opens: Base holds the fixed-up base record.
EFI_STATUS FinishOpen(NTFS_ATTRIBUTES *Attributes, UINT64 FileReference) {
  NtfsBytes Base(Attributes->Base, Attributes->Volume->RecordSize);
  Attributes->BaseReference = RecordNumber(FileReference) |
                              static_cast<UINT64>(Base.U16(NTFS_RECORD_SEQUENCE)) << NTFS_REFERENCE_SEQUENCE_SHIFT;
  return LoadList(Attributes);
}

// Sets up an empty enumerator with its base record buffer.
EFI_STATUS BeginOpen(NTFS_VOLUME *Volume, NTFS_ATTRIBUTES *Attributes) {
  NtfsZeroMem(Attributes, sizeof(*Attributes));
  Attributes->Volume = Volume;
  Attributes->ExtensionNumber = NTFS_NO_RECORD;
  return AllocateRecordBuffer(Volume, &Attributes->Base);
}

}  // namespace

// Volume: a mounted volume; FileReference: the base record (low 48 bits);
// Attributes: set up, to be closed by NtfsCloseAttributes in every case.
EFI_STATUS NtfsOpenAttributes(NTFS_VOLUME *Volume, UINT64 FileReference, NTFS_ATTRIBUTES *Attributes) {
  EFI_STATUS Status = BeginOpen(Volume, Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NtfsReadMftRecord(Volume, FileReference, Attributes->Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FinishOpen(Attributes, FileReference);
}

// Volume: the volume; FileReference: the record Record is; Record: a
// fixed-up FILE record of the volume's RecordSize, copied.
EFI_STATUS NtfsOpenAttributesOf(NTFS_VOLUME *Volume, UINT64 FileReference, const UINT8 *Record,
                                NTFS_ATTRIBUTES *Attributes) {
  EFI_STATUS Status = BeginOpen(Volume, Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsCopyMem(Attributes->Base, Record, Volume->RecordSize);
  return FinishOpen(Attributes, FileReference);
}

VOID NtfsCloseAttributes(NTFS_ATTRIBUTES *Attributes) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  UINT8 *Owned[] = {Attributes->Base, Attributes->Extension, Attributes->List};
  for (UINT8 *Buffer : Owned) {
    if (Buffer != nullptr) {
      NtfsFree(Volume, Buffer);
    }
  }
  Attributes->Base = nullptr;
  Attributes->Extension = nullptr;
  Attributes->List = nullptr;
  Attributes->ListLength = 0;
}

EFI_STATUS NtfsNextFileAttribute(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute) {
  if (Attributes->Base == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Attributes->List != nullptr) {
    return NextThroughList(Attributes, Type, Name, Attribute);
  }
  return NextInBase(Attributes, Type, Name, Attribute);
}

EFI_STATUS NtfsFindFileAttribute(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Attribute) {
  Attributes->Next = 0;
  return NtfsNextFileAttribute(Attributes, Type, Name, Attribute);
}

NTFS_LOOKUP NtfsFileAttributeValue(NTFS_ATTRIBUTES *Attributes, UINT32 Type, const CHAR16 *Name, NtfsBytes *Value) {
  NtfsBytes Attribute;
  EFI_STATUS Status = NtfsFindFileAttribute(Attributes, Type, Name, &Attribute);
  if (Status == EFI_NOT_FOUND) {
    return NtfsLookupResult(NtfsAbsent);
  }
  if (EFI_ERROR(Status)) {
    return NtfsLookupOf(Status);
  }
  if (EFI_ERROR(NtfsResidentValue(Attribute.Data, Value))) {
    return NtfsLookupResult(NtfsDamaged);
  }
  return NtfsLookupResult(NtfsFoundIt);
}
