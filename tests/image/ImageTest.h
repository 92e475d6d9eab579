// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The fixture of the image tests: a test volume from the image directory
// as a disk of the simulated firmware, with the driver bound to it, and the
// few file-protocol steps every image test takes. Failures are reported to
// the running test; the DriverTest base checks at the end that the driver
// left the firmware clean.

#pragma once

#include <string>
#include <vector>

#include "DriverTest.h"
#include "Manifest.h"

struct ListedFile {
  std::string Name;
  EFI_FILE_INFO Info;  // the fixed part; FileName not used
};

class ImageTest : public DriverTest {
protected:
  // Adds the image as a disk with its sector size (and its pattern, if any),
  // binds the driver to it and returns its file system (nullptr on failure).
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Attach(const image::Manifest &M);
  // Stops the driver on the last attached disk.
  void Detach();

  EFI_FILE_PROTOCOL *OpenRoot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs);
  // Attach, then OpenVolume: the root handle, with the file system in *Fs
  // when asked; nullptr (and detached again) when either step fails.
  EFI_FILE_PROTOCOL *AttachRoot(const image::Manifest &M, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **Fs = nullptr);
  // Open From Path ('\' separated, UTF-8) for reading; nullptr and a test
  // failure unless the driver answers Expected.
  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *From, const std::u16string &Path,
                          EFI_STATUS Expected = EFI_SUCCESS);
  static void Close(EFI_FILE_PROTOCOL *File);

  // The whole file from its current position, read Piece bytes at a time
  // (at most Limit bytes).
  std::vector<uint8_t> Read(EFI_FILE_PROTOCOL *File, size_t Piece, uint64_t Limit = UINT64_MAX);
  // The rest of a directory listing, one Read per entry (at most Limit).
  // Unless KeepDots, the "." and ".." a subdirectory's listing begins with
  // are passed over when this call meets them first.
  std::vector<ListedFile> List(EFI_FILE_PROTOCOL *Directory, size_t Limit = SIZE_MAX, bool KeepDots = false);
  EFI_FILE_INFO Info(EFI_FILE_PROTOCOL *File, std::string *Name = nullptr);

  static NTFS_NODE *NodeOf(EFI_FILE_PROTOCOL *File);
  static uint64_t RecordOf(EFI_FILE_PROTOCOL *File);
  static NTFS_VOLUME *VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs);

  // The root holds the metadata files (records below 16: $MFT, ...); the
  // manifest lists only the volume's own files. The root's index entry for
  // itself (".") is not listed, so it counts as content that should not be there.
  static bool IsMetadata(const std::string &Directory, const ListedFile &Entry);

  // Expects a listed entry to carry the manifest's name, sizes, attributes and times.
  static void ExpectListed(const image::Entry &Expected, const ListedFile &Listed);

  sim::Disk *Disk_ = nullptr;
};

// Runs Body for every manifest, with the image's name in failure messages.
template <typename Fn> void ForEachImage(Fn Body) {
  for (const auto &M : image::LoadManifests()) {
    SCOPED_TRACE("image " + M.Name);
    Body(M);
  }
}
