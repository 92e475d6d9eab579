// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Our own declarations of the UEFI types, status codes, tables and
// protocols the driver uses or produces, written from the UEFI
// specification. Layouts the firmware shares with us are pinned by
// static_asserts at the end of the file.

#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware's calling convention. On x86-64 that is the Microsoft one,
// which the host build (System V) must ask for by name; on IA32 it is cdecl,
// the compiler's default there. On AArch64 and 32-bit ARM it is the
// platform's standard procedure call standard, which needs no attribute. (The
// Windows AArch64 target passes variadic arguments differently only when
// they are floating point or do not fit the eight argument registers; the
// variadic services we call take a few pointers.)
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__) || defined(__aarch64__) || defined(__arm__)
#define EFIAPI
#else
#error "Korrin NTFS is built for x86-64, AArch64, IA32 and 32-bit ARM only"
#endif

// UINTN and INTN are as wide as a pointer: 64 bits on x86-64 and AArch64,
// 32 on IA32 and ARM.
typedef uint8_t BOOLEAN;
typedef intptr_t INTN;
typedef uintptr_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
// A distinct type in C++, so u"" literals convert to const CHAR16 pointers without a cast while a
// UINT16 pointer does not. Its strings are two bytes per unit, whatever the width of wchar_t on
// the build host.
typedef char16_t CHAR16;
typedef void VOID;

// As wide as a pointer, with the error mark in the top bit. Keeping a status in a UINT32 on a
// 64-bit target would drop that bit, and EFI_ERROR would then read the failure as a success.
typedef UINTN EFI_STATUS;
// Handles and events are plain VOID pointers, so the compiler accepts one for the other, and any
// object pointer for either. The order of arguments in calls such as OpenProtocol has to be
// checked by eye.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
// Counts blocks of the medium's BlockSize, whereas the Offset of ReadDisk counts bytes.
typedef UINT64 EFI_LBA;
// Stays 64 bits wide on the 32-bit targets too, so turning an address from AllocatePages into a
// pointer there narrows it.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// BOOLEAN is a byte, not bool: converting 0x100 to it gives 0. Test a firmware BOOLEAN against
// zero rather than for equality with TRUE.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// ---- Status codes -------------------------------------------------------

// The error bit is the top bit of UINTN, whatever its width.
constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1);
// EfiErrorCode(14) is 0x800000000000000E where UINTN has 64 bits and 0x8000000E where it has 32,
// so error values must not be written as literals.
constexpr EFI_STATUS EfiErrorCode(UINTN Code) { return EFI_ERROR_BIT | Code; }
// Looks at the top bit alone, so warnings count as not failed: EFI_WARN_BUFFER_TOO_SMALL (4) gives
// false, EFI_BAD_BUFFER_SIZE (the error bit with 4) gives true. Code that needs complete success
// compares with EFI_SUCCESS instead.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
// With EFI_NOT_FOUND and EFI_END_OF_FILE, one of the three statuses NtfsIsStructuralFailure blames
// on the volume's contents. It is also what NtfsRequiredStatus reports when something a file must
// have is absent or damaged.
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
// Coming up from the parsing layer through NtfsLookupOf this becomes NtfsDamaged, not NtfsAbsent;
// a lookup that means "no such name" has to say NtfsAbsent itself.
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErrorCode(28);
// The numbering jumps from 28 to 31 here, so a code cannot be worked out by counting lines.
constexpr EFI_STATUS EFI_END_OF_FILE = EfiErrorCode(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErrorCode(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErrorCode(33);

// Warnings reuse the small numbers of the errors without the error bit: this is 1, and
// EFI_LOAD_ERROR is 1 with the top bit set.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// ---- Task priority levels, memory types, open attributes ----------------

constexpr EFI_TPL TPL_APPLICATION = 4;
// An event notification runs only while the current level is below its own, so code at this level
// holds back notifications at TPL_CALLBACK but can still be interrupted by those at TPL_NOTIFY.
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
// RaiseTPL must not be given a level below the current one. This is the highest level, so it is a
// valid argument whatever the current level is, which NtfsLockTpl depends on.
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// CreateEvent types.
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;

// Values follow from position, starting at 0 (EfiBootServicesData is 4), and are shared with the
// firmware, so entries must not be reordered or removed. The fixed UINT32 base keeps the size in
// structures and calls constant and lets the type hold values not named here.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  // A bound, not a memory type: 15 with the entries above.
  EfiMaxMemoryType
};

// Selects how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact address wanted for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Selects which arguments a handle search uses: none for AllHandles, SearchKey for
// ByRegisterNotify, Protocol for ByProtocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
// An open of this kind needs no matching CloseProtocol, but it also gives no notice when the
// protocol goes away, so the pointer must not be kept past the time the interface is known to be
// installed.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
// Only asks whether the protocol is there; no interface pointer is handed back.
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// Makes the agent the managing driver: a second such open by another agent is refused, and the
// firmware calls the driver's Stop when the protocol has to be released. Each one needs its
// CloseProtocol.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
// A separate bit, so it can be joined with BY_DRIVER (0x30). Asking for it makes the firmware try
// to disconnect drivers that hold the protocol BY_DRIVER.
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// ---- Time ----------------------------------------------------------------

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7: the year takes two bytes and the five fields after it one each, so Nanosecond
  // starts at its aligned offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes, with local time equal to UTC minus this value, so zones east of Greenwich are
  // negative: UTC+1 is -60. The range is -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

// 2047, outside the valid range of -1440 to 1440, so it cannot be mistaken for an offset. Zero
// would not do in its place, as it states UTC.
constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

// ---- Device path (opaque to the driver) ----------------------------------

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes, low byte first, rather than a UINT16, because nodes follow one another unpadded and
  // may start at an odd address. The length includes this four-byte header, so the smallest node
  // has {4, 0}.
  UINT8 Length[2];
};

// ---- Tables ----------------------------------------------------------------

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Bytes of the whole table, this header included, not just of the header; the CRC covers that
  // many bytes with the CRC32 field itself taken as zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Entries of a memory map must be stepped through by the DescriptorSize that GetMemoryMap returns,
// not by sizeof, since firmware may use a larger descriptor than the one declared here.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct EFI_SYSTEM_TABLE;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// A function given to CreateEvent must itself be declared EFIAPI. On x86-64 the host's own
// convention passes arguments in other registers, and the function would read wrong values for
// Event and Context.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// The firmware fills this table and we index it by position, so each slot must stay, used or not:
// adding or dropping one would make all later calls reach the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Returns the level in force before the call. That value is what RestoreTPL needs, which is why
  // NtfsLock keeps it for its destructor.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  // Lowering the level may run notifications that were held back before this call returns, so
  // state they can touch must be consistent by then. Nested raises are undone in reverse order.
  VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                   UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  // Promises only 8-byte alignment. NTFS_READ_WINDOW_BLOCK_BYTES therefore carries 63 spare bytes,
  // enough to move the data up to a 64-byte boundary from any start.
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  // Takes exactly the pointer AllocatePool gave, so an aligned address worked out inside a block
  // cannot be freed; the start of the block must be kept.
  EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);

  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
  // TriggerTime is in units of 100 ns: one second is 10,000,000.
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Valid only at TPL_APPLICATION; it fails with EFI_UNSUPPORTED at a higher level, so it cannot
  // be used while an NtfsLock is in scope.
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);

  // A null *Handle makes the firmware create a new handle and store it there. Interface is kept as
  // a pointer, not copied, so the structure must outlive the installation.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID *OldInterface, VOID *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Unused, but it holds slot 17; without it RegisterProtocolNotify and everything after would be
  // read one slot early.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  // BufferSize is in bytes, both ways; when the buffer is too small it comes back as the size
  // needed. LocateHandleBuffer counts handles instead.
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       EFI_HANDLE *Device);
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);

  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey must be that of the latest memory map, and an allocation in between makes it stale.
  // Once this succeeds no boot service may be called, including those behind NtfsCopyMem,
  // NtfsZeroMem and NtfsLock.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  // Timeout is in seconds, and 0 turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);

  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);

  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  // Agent and controller must be the same pair as in the OpenProtocol call, or the open is not
  // found and stays in place.
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  // The firmware allocates the entry array from pool and the caller frees it with FreePool.
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              UINTN *EntryCount);

  // The caller frees the returned array, but not the GUIDs its entries point to, which belong to
  // the firmware.
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // Takes pairs of GUID pointer and interface pointer, ended by a null. The end must be a null of
  // pointer width: a plain 0 is passed as an int, whose upper half is undefined on 64-bit targets.
  // If one pair fails, those installed earlier in the call are removed again.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  // Takes the same pairs and null end, and the handle by value. If one removal fails, the
  // interfaces already removed by the call are put back.
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

  EFI_STATUS(EFIAPI *CalculateCrc32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);

  // Handles overlapping buffers, as memmove does, and so does NtfsCopyMem, which passes straight
  // to it.
  VOID(EFIAPI *CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
  // The size comes before the value, the reverse of memset. With the two swapped, a zero fill
  // would have length 0 and change nothing, and the compiler would accept it.
  VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// ---- Runtime services (used by our boot application) ----------------------

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Services not called here are bare VOID pointers: they keep their slots, so GetVariable stays at
// slot 6 and ResetSystem at slot 10, without needing a signature.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  // DataSize goes in as the buffer's bytes and comes out as the variable's; when it is too small,
  // the call fails and reports the size needed.
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data);
  VOID *GetNextVariableName;
  VOID *SetVariable;
  VOID *GetNextHighMonotonicCount;
  VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // The number of elements in the ConfigurationTable array, which has no end marker; an entry is
  // found by comparing its VendorGuid.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// An error returned from here keeps the image loaded, which is how an unload can be refused while
// gNtfsHandleRecords is not zero.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

// ---- Console output (used by our check application) ----------------------

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // String must end in a null, and a new line needs both a carriage return and a line feed: the
  // line feed alone moves down without returning to the first column.
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                UINTN *Rows);
  EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  VOID *Mode;
};

// ---- Disk I/O and block I/O -----------------------------------------------

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  // Offset and BufferSize are in bytes and need no block alignment, unlike ReadBlocks. A MediaId
  // that is no longer the medium's makes the read fail with EFI_MEDIA_CHANGED.
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                               VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                VOID *Buffer);
};

constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

// The identifier and five flag bytes end at 9, so BlockSize is padded to 12; IoAlign ends at 20,
// so the 64-bit LastBlock is padded to 24.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // Alignment needed for transfer buffers in memory, a power of two; 0 and 1 both mean that any
  // address will do.
  UINT32 IoAlign;
  // The last valid block, not the count: with LastBlock 2047 and 512-byte blocks the device holds
  // 2048 * 512 bytes, 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  // Points to the firmware's live description, so its fields can change when a medium is swapped;
  // a MediaId copied earlier, as in NTFS_VOLUME, is what lets a read notice.
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes but must be a whole multiple of BlockSize, and Buffer must meet
  // IoAlign.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};

// ---- Loaded image --------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Set by the loaded driver itself; while it is null, the firmware has no way to unload the
  // image.
  EFI_IMAGE_UNLOAD Unload;
};

// ---- Unicode collation (the EFI 1.10 protocol) ------------------------------

struct EFI_UNICODE_COLLATION_PROTOCOL {
  INTN(EFIAPI *StriColl)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str1, CHAR16 *Str2);
  BOOLEAN(EFIAPI *MetaiMatch)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern);
  VOID(EFIAPI *StrLwr)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  VOID(EFIAPI *StrUpr)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  VOID(EFIAPI *FatToStr)(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat, CHAR16 *String);
  BOOLEAN(EFIAPI *StrToFat)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, UINTN FatSize, CHAR8 *Fat);
  // One structure serves both collation GUIDs, but the format of this list depends on which was
  // used: three-letter ISO 639-2 codes run together for the first, RFC 4646 codes separated by
  // semicolons for the second.
  CHAR8 *SupportedLanguages;
};

// ---- Driver binding and component name 2 ----------------------------------

struct EFI_DRIVER_BINDING_PROTOCOL {
  // Asked of many controllers, often repeatedly, so it must leave the controller as it found it
  // and close what it opened.
  EFI_STATUS(EFIAPI *Supported)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS(EFIAPI *Start)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  // With NumberOfChildren 0 the driver gives up the controller itself; otherwise only the children
  // listed.
  EFI_STATUS(EFIAPI *Stop)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer);
  // Where several drivers support a controller, those with the higher version are tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                    CHAR16 **DriverName);
  EFI_STATUS(EFIAPI *GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
  const CHAR8 *SupportedLanguages;
};

// ---- Simple file system and file protocol ---------------------------------

struct EFI_FILE_PROTOCOL;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

// A null Event asks the Ex functions to finish before returning; otherwise the event is signalled
// on completion, and the result is read from Status.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};

// Each function gets the handle back as This, so an implementation can put its own fields after
// this layout and reach them from the same pointer.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  // Closes the handle whatever the outcome; a file that could not be deleted gives
  // EFI_WARN_DELETE_FAILURE, which EFI_ERROR does not report.
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  // BufferSize goes in as the room and comes out as the bytes returned, 0 at the end. On a
  // directory each call returns one EFI_FILE_INFO, or EFI_BUFFER_TOO_SMALL with the size needed
  // and the position unchanged.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  // A position of all ones means the end of the file. A directory accepts only 0, which restarts
  // its listing.
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                              VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
  // Revision 2 additions.
  EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};

constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
// Tells callers that the four Ex functions are present; with the first revision the structure ends
// after Flush.
constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with read and write, as 0x8000000000000003.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_RESERVED = 0x08;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;
// The sum of the bits above without EFI_FILE_RESERVED: 0x01 + 0x02 + 0x04 + 0x10 + 0x20.
constexpr UINT64 EFI_FILE_VALID_ATTR = 0x37;

// The information records end in a variable-length CHAR16 name; the fixed
// parts below are what the size rules count (80 and 36 bytes).
struct EFI_FILE_INFO {
  // Bytes of this whole record, name and its null included: for "a.txt" 80 + 6 * 2 = 92. The
  // file's own length is FileSize.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  // One byte, followed by seven of padding so that VolumeSize starts at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};

struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  CHAR16 VolumeLabel[1];
};

// Taken with offsetof because sizeof also counts the one-unit name and tail padding: 80 + 2,
// rounded up to 88.
constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);
constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel);

// ---- GUIDs ----------------------------------------------------------------

constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_UNICODE_COLLATION_PROTOCOL_GUID = {0x1D85CD7F, 0xF43D, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// Unicode Collation 2: the same functions, languages named by RFC 4646 codes.
constexpr EFI_GUID EFI_UNICODE_COLLATION2_PROTOCOL_GUID = {0xA4C751FC, 0x23AE, 0x4C3E, {0x92, 0xE9, 0x49, 0x64, 0xCF, 0x63, 0xF3, 0x49}};
constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
// Differs from the block I/O GUID only in the last digit of Data1 (5B22 against 5B21), so the two
// are easily confused when read or copied.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// The vendor of the variables UEFI defines (SecureBoot among them).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID EFI_FILE_SYSTEM_VOLUME_LABEL_ID = {0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Compares field by field, which covers all 16 bytes as the structure has no padding, and needs no
// boot service.
inline bool EfiGuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (int I = 0; I < 8; I++) {
    if (A.Data4[I] != B.Data4[I]) {
      return false;
    }
  }
  return true;
}

// ---- Layouts shared with the firmware ---------------------------------------

// Tables and protocols are rows of pointer-sized slots after their headers,
// so their offsets are counted in slots; the few fields whose offsets do not
// follow from that are given for each pointer width.
constexpr size_t kEfiSlot = sizeof(VOID *);
constexpr bool kEfi64 = kEfiSlot == 8;
static_assert(sizeof(UINTN) == kEfiSlot && sizeof(INTN) == kEfiSlot, "UINTN and INTN are pointer-sized");
static_assert(kEfiSlot == 8 || kEfiSlot == 4, "a 64-bit or a 32-bit platform");
// The System V ABI for IA32 aligns 64-bit members to 4 bytes, which would put LastBlock at 20
// instead of 24. This stops a build whose target or flags do so.
static_assert(alignof(UINT64) == 8, "UINT64 fields are 8-byte aligned in firmware layouts on every platform");
static_assert(EFI_ERROR_BIT == (kEfi64 ? 0x8000000000000000ull : 0x80000000ull), "the error bit is UINTN's top bit");
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME");
static_assert(offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12, "EFI_TIME fields");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "boot services start after the header");
// AllocatePool is the sixth service, slot 5: offset 64 with 8-byte pointers, 44 with 4-byte ones.
// The checks at several points narrow down where a slot was lost or added.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * kEfiSlot, "AllocatePool slot");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 13 * kEfiSlot, "protocol handler slots");
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 24 + 30 * kEfiSlot, "ConnectController slot");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 24 + 32 * kEfiSlot, "OpenProtocol slot");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * kEfiSlot, "LocateProtocol slot");
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 24 + 41 * kEfiSlot, "CopyMem slot");
// 376 bytes with 8-byte pointers, 200 with 4-byte ones. A new service at the end has to raise this
// count.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * kEfiSlot, "EFI_BOOT_SERVICES has 44 services");
// After the header: FirmwareVendor, FirmwareRevision (a UINT32, padded to a
// slot), three handle and protocol pairs, RuntimeServices.
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 24 + 9 * kEfiSlot, "EFI_SYSTEM_TABLE.BootServices");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * kEfiSlot &&
                  offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 24 + 10 * kEfiSlot,
              "EFI_RUNTIME_SERVICES slots");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12 && offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24,
              "EFI_BLOCK_IO_MEDIA");
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8, "EFI_BLOCK_IO_PROTOCOL");
// Revision, five pointers, LoadOptionsSize, two pointers, ImageSize (a
// UINT64, 8-byte aligned), two memory types, Unload.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == (kEfi64 ? 72 : 40) &&
                  offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == (kEfi64 ? 88 : 56),
              "EFI_LOADED_IMAGE_PROTOCOL");
// Version is a UINT32 padded to a full slot on 64-bit targets, so three functions, Version and two
// handles make six slots at either width.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 3 * kEfiSlot &&
                  sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 6 * kEfiSlot,
              "EFI_DRIVER_BINDING_PROTOCOL");
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 3 * kEfiSlot, "EFI_COMPONENT_NAME2_PROTOCOL");
// Holds at both widths: with 4-byte pointers the members end at 12, and the alignment of Revision
// rounds the size up to 16.
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && sizeof(EFI_FILE_PROTOCOL) == 8 + 14 * kEfiSlot,
              "EFI_FILE_PROTOCOL revision 2 has 14 functions");
static_assert(SIZE_OF_EFI_FILE_INFO == 80, "EFI_FILE_INFO fixed part");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "EFI_FILE_INFO.Attribute");
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36, "EFI_FILE_SYSTEM_INFO fixed part");
// VolumeSize at 16 and FreeSpace at 24 put BlockSize at 32, and the label follows directly at 36,
// where the fixed part ends.
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16 && offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32,
              "EFI_FILE_SYSTEM_INFO fields");
