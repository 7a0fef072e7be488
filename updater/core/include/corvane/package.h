// The package record: what the wizard knows about the firmware package of this run.
//
// One record lives for the whole run. ReadFirmwareDescriptor and ScanPackageEntries fill
// it (corvane/descriptor.h), the pre-copy checks add the camera's side (connected, model,
// firmware version), the confirm page shows it, the copy worker walks it, and
// ReleaseFirmwarePackage empties it again.
//
// Thread-safety: none. The user-interface thread owns the record; the copy worker reads it
// only while the user-interface thread waits in the modal progress dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One package entry: a file or folder of the package folder that is copied to the card.
struct PackageEntry {
  std::string name;              // the value line, byte for byte, without its line break;
                                 // the card path of the entry is built from it
  std::string localName;         // the name as the package folder holds it (set by the
                                 // scan, which finds names written for a case-blind file
                                 // system); the local path of the entry is built from it
  bool fromFileSection = false;  // listed under "Firmware File Name" (else "Firmware Folder
                                 // Name"); informational only, the scan decides what it is
  bool isFile = false;           // the scan found it as something other than a folder
  uint32_t sizeLow = 0;          // the file's size as found by the scan
  uint32_t sizeHigh = 0;
};

struct FirmwarePackage {
  bool descriptorRead = false;        // FirmInfo.txt was opened; the release works only then
  bool connected = false;             // the checks' camera connection is open
  std::vector<PackageEntry> entries;  // in file order
  std::vector<std::string> models;    // camera model names, in file order
  std::optional<std::string> firmwareVersion;
  int32_t requiredCapacity = 0;                      // "CF Capacity", 0 while none has been read
  std::optional<std::string> cameraModel;            // kept by the model check
  std::optional<std::string> cameraFirmwareVersion;  // kept by the checks

  uint32_t entryCount() const { return static_cast<uint32_t>(entries.size()); }
  uint32_t modelCount() const { return static_cast<uint32_t>(models.size()); }
};

// The package folder: the process's working directory, which holds FirmInfo.txt, the
// package's files, readme.txt and the wizard's own link library copies. "" when it cannot
// be determined (every step that needs it then fails as if its file were missing).
std::string PackageFolder();

}  // namespace corvane
