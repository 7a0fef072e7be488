// The chain of checks before anything is copied, and the two tables that turn what the
// base library says into the wizard's messages.
//
// RunPreCopyChecks runs on the instructions page's Next: descriptor, package files,
// connection, lock of the camera's controls, battery, model, firmware version, free
// space, and that no file of the package is on the card yet. The first failing step
// gives the number of the message to show (0: every step passed; the camera then stays
// connected and locked until the package record is released).
//
// Thread-safety: the chain runs on the user-interface thread only. MapBaseError and
// CameraEventMessage are pure; OnCameraEvent may run on any thread (it only posts).
#pragma once

#include <cstdint>
#include <string>

#include "corvane/package.h"
#include "corvane/ui.h"

namespace corvane {

// How long a connection attempt that finds no camera (message 48) is repeated: one try a
// second for 30 seconds, so that a camera plugged in while the wizard waits is found,
// and a wizard without a camera ends with 48 instead of waiting for ever.
constexpr uint32_t kConnectRetryIntervalMs = 1000;
constexpr uint32_t kConnectRetryWindowMs = 30000;

int32_t RunPreCopyChecks(UserInterface& ui, Window owner, FirmwarePackage& package);

// The steps, each 0 or a message number.
int32_t ConnectWithRetry(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t LockWithPrompt(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t CheckBattery(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t CheckModel(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t StoreCameraVersion(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t CheckFreeSpace(UserInterface& ui, Window owner, FirmwarePackage& package);
int32_t CheckCardIsClean(UserInterface& ui, Window owner, FirmwarePackage& package);
// The recursive part of CheckCardIsClean: localPath is a folder of the package folder
// ('/' separators), cardPath the same folder on the card ('\' separators). 79 when a
// file of it is on the card already (or a path cannot be built whole).
int32_t CheckFolderNotOnCard(const std::string& localPath, const std::string& cardPath);

// The message of a base code (its low 16 bits), or -1 when it has none.
int32_t MapBaseError(uint32_t code);
// MapBaseError, with 58 (internal error) for a code without a message.
int32_t MappedMessage(uint32_t code);

// The message for a camera event of class 0x40000, or 0 when nothing is to be shown.
// `data` points at the event's 32-bit payload word (little-endian bytes) or is null.
int32_t CameraEventMessage(uint32_t code, const void* data);
// The event handler given to AttachCamera: posts WM_SHOW_ERROR with the message to the
// event target window through the installed user interface.
void OnCameraEvent(uint32_t code, const void* data, uintptr_t userValue);

}  // namespace corvane
