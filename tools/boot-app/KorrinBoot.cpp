// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The boot application: started by the firmware as the removable-media boot
// program (under Secure Boot the Shell does not run), it does what a boot
// manager does with the driver:
//   1. loads and starts \KorrinNtfsDxe.efi from its own system partition;
//   2. when \Unsigned.efi is there too, tries to load it (Secure Boot must
//      refuse it);
//   3. connects every controller, finds the NTFS volume labelled kLabel and
//      hashes its \hello.txt;
//   4. when the volume holds \vmlinuz, starts that kernel from it with
//      kKernelOptions, so its EFI stub reads \initrd.img through the driver;
//      else powers the machine off.
// Every result is one line on the console and in \boot.log on the system
// partition (written before the kernel starts):
//   SECUREBOOT <0|1>             the firmware's SecureBoot variable
//   CHECK <name> PASS | FAIL <detail>
//   STATUS <what> <hex status>
//   VOLUME <label>
//   FILE <size> <sha256> <path>
//   BOOT <path>
//   END

#include "Report.h"
#include "Sha256.h"

namespace {

constexpr const CHAR16 *kLogName = u"boot.log";
constexpr const CHAR16 *kDriverPath = u"\\KorrinNtfsDxe.efi";
constexpr const CHAR16 *kUnsignedPath = u"\\Unsigned.efi";
constexpr const CHAR16 *kLabel = u"KorrinBoot";
constexpr const CHAR16 *kFilePath = u"\\hello.txt";
constexpr const CHAR16 *kKernelPath = u"\\vmlinuz";
#if defined(__aarch64__) || defined(__arm__)
constexpr const CHAR16 *kKernelOptions = u"initrd=\\initrd.img console=ttyAMA0";
#else
constexpr const CHAR16 *kKernelOptions = u"initrd=\\initrd.img console=ttyS0";
#endif
constexpr UINTN kReadPiece = 65536;
constexpr UINTN kInfoBytes = 512;

// Device path nodes: a file path (media type, file path subtype) and the end
// of the whole path.
constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kMediaFilePath = 0x04;
constexpr UINT8 kEndDevicePath = 0x7F;
constexpr UINT8 kEndEntireDevicePath = 0xFF;
constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// A device path longer than this is taken as damaged.
constexpr UINTN kMaxDevicePath = 4096;

EFI_BOOT_SERVICES *BS() { return gCheckBootServices; }

void ReportStatusLine(const CHAR8 *What, EFI_STATUS Status) {
  Line Out;
  ReportWrite(Out.Text("STATUS ").Text(What).Text(" ").Hex(Status));
}

UINTN NodeLength(const UINT8 *Node) { return Node[2] | (static_cast<UINTN>(Node[3]) << 8); }

// The bytes of Path before its end node; 0 when it has none within
// kMaxDevicePath bytes or a node is shorter than its header.
UINTN DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + kNodeHeader <= kMaxDevicePath) {
    const UINT8 *Node = Start + Offset;
    if (Node[0] == kEndDevicePath && Node[1] == kEndEntireDevicePath) {
      return Offset;
    }
    UINTN Length = NodeLength(Node);
    if (Length < kNodeHeader) {
      return 0;
    }
    Offset += Length;
  }
  return 0;
}

// The device path of Device followed by a file path node for File; the
// caller frees it. nullptr when Device has no sound device path or memory
// is short.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *File) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(BS()->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID **>(&DevicePath)))) {
    return nullptr;
  }
  UINTN Prefix = DevicePathBytes(DevicePath);
  UINTN NameBytes = (StrLength(File) + 1) * sizeof(CHAR16);
  UINTN FileNode = kNodeHeader + NameBytes;
  UINT8 *Path = nullptr;
  if (Prefix == 0 ||
      EFI_ERROR(BS()->AllocatePool(EfiBootServicesData, Prefix + FileNode + kNodeHeader, reinterpret_cast<VOID **>(&Path)))) {
    return nullptr;
  }
  BS()->CopyMem(Path, DevicePath, Prefix);
  UINT8 *Node = Path + Prefix;
  Node[0] = kMediaDevicePath;
  Node[1] = kMediaFilePath;
  Node[2] = static_cast<UINT8>(FileNode);
  Node[3] = static_cast<UINT8>(FileNode >> 8);
  BS()->CopyMem(Node + kNodeHeader, File, NameBytes);
  UINT8 *End = Node + FileNode;
  End[0] = kEndDevicePath;
  End[1] = kEndEntireDevicePath;
  End[2] = static_cast<UINT8>(kNodeHeader);
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// LoadImage of File on Device, as a boot manager loads a boot option.
EFI_STATUS LoadFile(EFI_HANDLE Self, EFI_HANDLE Device, const CHAR16 *File, EFI_HANDLE *Image) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Device, File);
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Image = nullptr;
  EFI_STATUS Status = BS()->LoadImage(FALSE, Self, Path, nullptr, 0, Image);
  BS()->FreePool(Path);
  return Status;
}

bool FileExists(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Root->Open(Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0))) {
    return false;
  }
  File->Close(File);
  return true;
}

EFI_FILE_PROTOCOL *OpenRoot(EFI_HANDLE Device) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(BS()->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Fs))) ||
      EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
    return nullptr;
  }
  return Root;
}

void ReportSecureBoot() {
  UINT8 Enabled = 0;
  UINTN Size = sizeof(Enabled);
  EFI_STATUS Status =
      gCheckSystemTable->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Enabled);
  Line Out;
  ReportWrite(Out.Text("SECUREBOOT ").Dec(EFI_ERROR(Status) ? 0 : Enabled));
}

// Loads and starts the driver from the system partition.
bool StartDriver(EFI_HANDLE Self, EFI_HANDLE Esp) {
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadFile(Self, Esp, kDriverPath, &Driver);
  if (!ReportStatus("driver-load", Status, EFI_SUCCESS)) {
    return false;
  }
  return ReportStatus("driver-start", BS()->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
}

// Secure Boot must refuse an image that carries no signature the db trusts:
// EFI_ACCESS_DENIED, or EFI_SECURITY_VIOLATION with an image handle that
// must not be started (it is unloaded again).
void TryUnsigned(EFI_HANDLE Self, EFI_HANDLE Esp) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadFile(Self, Esp, kUnsignedPath, &Image);
  ReportStatusLine("unsigned-load", Status);
  ReportTrue("unsigned-refused", Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION,
             "the unsigned image was accepted");
  if (Image != nullptr) {
    BS()->UnloadImage(Image);
  }
}

void ConnectAll() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BS()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN I = 0; I < Count; I++) {
    BS()->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  }
  BS()->FreePool(Handles);
}

// The handle of the file system labelled kLabel; nullptr when none is.
EFI_HANDLE FindVolume() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BS()->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                         &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  alignas(8) UINT8 Info[kInfoBytes];
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_FILE_PROTOCOL *Root = OpenRoot(Handles[I]);
    if (Root == nullptr) {
      continue;
    }
    UINTN Size = sizeof(Info) - sizeof(CHAR16);
    if (!EFI_ERROR(Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, Info))) {
      Info[Size] = Info[Size + 1] = 0;
      const CHAR16 *Label = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Info)->VolumeLabel;
      if (StrEqual(Label, kLabel)) {
        Found = Handles[I];
        Line Out;
        ReportWrite(Out.Text("VOLUME ").Text(Label));
      }
    }
    Root->Close(Root);
  }
  BS()->FreePool(Handles);
  return Found;
}

void HashFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  if (!ReportStatus("file-open", Status, EFI_SUCCESS)) {
    return;
  }
  UINT8 *Buffer = nullptr;
  if (EFI_ERROR(BS()->AllocatePool(EfiBootServicesData, kReadPiece, reinterpret_cast<VOID **>(&Buffer)))) {
    File->Close(File);
    return;
  }
  Sha256 Ctx;
  Sha256Init(&Ctx);
  UINT64 Total = 0;
  for (;;) {
    UINTN Size = kReadPiece;
    Status = File->Read(File, &Size, Buffer);
    if (EFI_ERROR(Status) || Size == 0) {
      break;
    }
    Sha256Update(&Ctx, Buffer, Size);
    Total += Size;
  }
  ReportStatus("file-read", Status, EFI_SUCCESS);
  CHAR8 Hex[65];
  Sha256FinalHex(&Ctx, Hex);
  Line Out;
  ReportWrite(Out.Text("FILE ").Dec(Total).Text(" ").Text(Hex).Text(" ").Text(Path));
  BS()->FreePool(Buffer);
  File->Close(File);
}

// Starts the kernel from the NTFS volume with its options; returns only when
// loading or starting failed.
void BootKernel(EFI_HANDLE Self, EFI_HANDLE Volume) {
  EFI_HANDLE Kernel = nullptr;
  EFI_STATUS Status = LoadFile(Self, Volume, kKernelPath, &Kernel);
  if (!ReportStatus("kernel-load", Status, EFI_SUCCESS)) {
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = BS()->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded));
  if (!ReportStatus("kernel-image", Status, EFI_SUCCESS)) {
    return;
  }
  Loaded->LoadOptions = const_cast<CHAR16 *>(kKernelOptions);
  Loaded->LoadOptionsSize = static_cast<UINT32>((StrLength(kKernelOptions) + 1) * sizeof(CHAR16));
  Line Out;
  ReportWrite(Out.Text("BOOT ").Text(kKernelPath).Text(" ").Text(kKernelOptions));
  ReportWrite(Line().Text("END"));
  ReportClose();
  Status = BS()->StartImage(Kernel, nullptr, nullptr);
  ReportStatus("kernel-start", Status, EFI_SUCCESS);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KorrinBootMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ReportOpen(ImageHandle, SystemTable, kLogName);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ReportSecureBoot();
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  BS()->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  EFI_HANDLE Esp = Self->DeviceHandle;
  EFI_FILE_PROTOCOL *EspRoot = OpenRoot(Esp);
  bool HaveUnsigned = EspRoot != nullptr && FileExists(EspRoot, kUnsignedPath);
  if (EspRoot != nullptr) {
    EspRoot->Close(EspRoot);
  }

  if (StartDriver(ImageHandle, Esp)) {
    if (HaveUnsigned) {
      TryUnsigned(ImageHandle, Esp);
    }
    ConnectAll();
    EFI_HANDLE Volume = FindVolume();
    EFI_FILE_PROTOCOL *Root = ReportTrue("volume-found", Volume != nullptr, "no volume labelled KorrinBoot")
                                  ? OpenRoot(Volume)
                                  : nullptr;
    if (Root != nullptr) {
      HashFile(Root, kFilePath);
      bool HaveKernel = FileExists(Root, kKernelPath);
      Root->Close(Root);
      if (HaveKernel) {
        BootKernel(ImageHandle, Volume);
      }
    }
  }
  ReportWrite(Line().Text("END"));
  ReportClose();
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
