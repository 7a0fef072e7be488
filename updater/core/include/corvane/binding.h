// The wizard's binding to the camera driver's base library (Qzcl2STI.dll).
//
// The wizard reaches the camera only through the base library's exported table
// g_qzlBaseAPI (driverbase/qzl_base_api.h, the driver's SDK header; nothing is linked).
// The library is loaded by its full path in the host's system directory, never by a
// search: a library planted in the package folder or the working directory would run
// with the wizard's rights.
//
// This file wraps the eleven entries the wizard uses in small operations with fixed
// arguments. Results are 32-bit codes, 0 for success: the base library's own codes pass
// through unchanged (the checks map them to messages), plus the binding's own below.
//
// Binding state: one per process (the camera of this run). Thread-safety: the operations
// are called from the user-interface thread (checks, release) or from the copy worker
// (folders, files), never from both at once, and are not safe for concurrent use.
// BaseNotify may run on a thread of the driver stack at any time while a connection is
// open; it only reads the stored event handler (an atomic) and calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "corvane/streams.h"
#include "driverbase/qzl_base_api.h"

namespace corvane {

// ---- Codes of the binding itself ----
// Not attached, attached already, or no camera found.
constexpr uint32_t kBindingNoConnection = 5;
// The base library or its table cannot be found.
constexpr uint32_t kBindingNoBaseLibrary = 139;
// A card path (or the local path of a file stream) that does not fit its 260-byte
// buffer. A cut path would name another file; its low 16 bits (160) say "file not found
// or inaccessible".
constexpr uint32_t kBindingPathTooLong = 0x30000a0;
// The base library reported success but its card record could not be read: the stream
// holds too few bytes, or the card root does not fit its 32 bytes. Its low 16 bits (97)
// have no message of their own: an internal error.
constexpr uint32_t kBindingBadCardRecord = 0x3000061;

// Paths are built in buffers of this size (with the NUL).
constexpr size_t kPathBufferSize = 260;
// The card root, with its NUL.
constexpr size_t kCardRootSize = 32;

// The application's camera-event handler (the checks pass OnCameraEvent).
using CameraEventHandler = void (*)(uint32_t code, const void* data, uintptr_t userValue);

// The file name of the base library in the system directory.
inline constexpr const char* kBaseLibraryName = "Qzcl2STI.dll";
inline constexpr const char* kBaseTableSymbol = "g_qzlBaseAPI";

// Full path of the base library: <system directory>/Qzcl2STI.dll.
std::string BaseLibraryPath();

uint32_t AttachCamera(CameraEventHandler eventHandler, void* owner);
uint32_t DetachCamera();
uint32_t LockCameraUI();
uint32_t UnlockCameraUI();
// *state = 1 (normal) or 2 (low).
uint32_t ReadBatteryState(uint32_t* state);
// The camera's firmware version from its first decimal digit on ("" without a digit).
uint32_t ReadFirmwareVersion(std::string* text);
uint32_t ReadModelName(std::string* text);
uint32_t ReadCardSpace(uint32_t* present, uint32_t* freeSpace);
// Any output may be null; present and freeSpace are filled together (both given).
uint32_t FetchCardInfo(std::string* root, uint32_t* present, uint32_t* freeSpace);
uint32_t CreateCardFolder(const std::string& path);
uint32_t SendFileToCard(const std::string& localPath, const std::string& path,
                        ProgressFunction progress);
// 0 when something is at the card path; otherwise the base code (or the binding's own).
uint32_t CardFileExists(const std::string& path);

// The notification callback given to OpenConnection: forwards events of class 0x40000
// without bit 0x8000000 to the stored handler. Returns 0.
uint32_t BaseNotify(uint32_t code, const void* data, uintptr_t userValue, uint32_t reserved);

// The card path of `path`: CardRoot, one '\' unless `path` starts with one, then `path`.
// kBindingPathTooLong when the whole does not fit kPathBufferSize.
uint32_t BuildCardPath(const std::string& path, std::string* out);

// ---- Inspection, for the front-ends' diagnostics and for tests ----
bool CameraAttached();
const std::string& CardRoot();

// ---- Test seams ----
// Replaces the loading of the base library: `load` returns the table (or null for "not
// found"), `unload` is called where the library would be unloaded. Empty functions
// restore the real loader. Also resets the binding state.
void SetBaseLoaderForTesting(std::function<const QzlBaseEntry*()> load,
                             std::function<void()> unload);
// Forgets the binding state without calling the base library.
void ResetBindingForTesting();

}  // namespace corvane
