// The pre-copy checks, the base-code table and the camera-event table.
#include "corvane/checks.h"

#include "corvane/binding.h"
#include "corvane/wizard.h"
#include "local_paths.h"
#include "platform/clock.h"
#include "retry_clock.h"
#include "platform/files.h"
#include "platform/le_bytes.h"

namespace corvane {

namespace {

constexpr uint32_t kBusy = 129;

// Messages of the steps.
constexpr int32_t kMsgCannotConnect = 28;
constexpr int32_t kMsgBatteryLow = 29;
constexpr int32_t kMsgWrongModel = 30;
constexpr int32_t kMsgNoSpace = 32;
constexpr int32_t kMsgNoCameraDetected = 48;
constexpr int32_t kMsgCameraBusy = 49;
constexpr int32_t kMsgNoCard = 52;
constexpr int32_t kMsgInternal = 58;
constexpr int32_t kMsgBusyPrompt = 77;
constexpr int32_t kMsgAlreadyOnCard = 79;

}  // namespace

int32_t MapBaseError(uint32_t code) {
  const uint32_t low = code & 0xffff;
  if (low == 2) return 51;
  if (low == 11 || low == 193) return 55;
  if ((low >= 32 && low <= 40) || (low >= 160 && low <= 167) || low == 169) return 44;
  if (low == 41) return 45;
  if (low == 42 || low == 132 || low == 168) return 57;
  if (low == 80 || low == 81 || low == 83) return 47;
  if (low == 128 || low == 130) return 48;
  if (low == 135 || low == 136) return 52;
  if (low == 139) return 53;
  if (low == 192) return 54;
  if (low == 194) return 56;
  return -1;
}

int32_t MappedMessage(uint32_t code) {
  const int32_t m = MapBaseError(code);
  return m == -1 ? kMsgInternal : m;
}

int32_t CameraEventMessage(uint32_t code, const void* data) {
  switch (code & 0xffff) {
    case 1:
      return 64;
    case 2:
      return 66;
    case 3: {
      // The card cover: only a payload of 0 is shown. A notification without its payload
      // cannot say otherwise, so it is shown too (the copy cannot go on with the cover
      // open, and the user is better told why).
      if (data == nullptr) return 67;
      return plat::get_u32(static_cast<const uint8_t*>(data)) == 0 ? 67 : 0;
    }
    case 4:
      return 65;
    case 5:
      return 63;
    case 13:
      return 59;
    default:
      return kMsgInternal;
  }
}

void OnCameraEvent(uint32_t code, const void* data, uintptr_t /*userValue*/) {
  const int32_t m = CameraEventMessage(code, data);
  if (m == 0) return;
  if (UserInterface* ui = InstalledUserInterface(); ui != nullptr) {
    ui->PostShowError(EventTargetWindow(), static_cast<uint32_t>(m));
  }
}

int32_t ConnectWithRetry(UserInterface& /*ui*/, Window /*owner*/, FirmwarePackage& package) {
  plat::Clock& clock = RetryClock();
  const uint64_t start = clock.now_ms();
  for (;;) {
    const uint32_t r = AttachCamera(OnCameraEvent, nullptr);
    if (r == 0) {
      package.connected = true;
      return 0;
    }
    package.connected = false;
    if (r == kBindingNoConnection) return kMsgCannotConnect;
    const int32_t m = MapBaseError(r);
    if (m == -1) return kMsgInternal;
    if (m != kMsgNoCameraDetected) return m;
    // No camera (yet): look again once a second, for a bounded time.
    if (clock.now_ms() - start >= kConnectRetryWindowMs) return kMsgNoCameraDetected;
    clock.sleep_ms(kConnectRetryIntervalMs);
  }
}

int32_t LockWithPrompt(UserInterface& ui, Window owner, FirmwarePackage& /*package*/) {
  for (;;) {
    const uint32_t r = LockCameraUI();
    if (r == 0) return 0;
    if ((r & 0xffff) != kBusy) return MappedMessage(r);
    if (ui.AskRetry(owner, kMsgBusyPrompt) != BoxAnswer::kRetry) return kMsgCameraBusy;
  }
}

int32_t CheckBattery(UserInterface&, Window, FirmwarePackage&) {
  uint32_t state = 0;
  if (const uint32_t r = ReadBatteryState(&state); r != 0) return MappedMessage(r);
  return state == 2 ? kMsgBatteryLow : 0;
}

int32_t CheckModel(UserInterface&, Window, FirmwarePackage& package) {
  std::string model;
  if (const uint32_t r = ReadModelName(&model); r != 0) return MappedMessage(r);
  for (const std::string& name : package.models) {
    // Byte for byte: letter case and blanks count.
    if (name == model) {
      package.cameraModel = model;
      return 0;
    }
  }
  return kMsgWrongModel;
}

int32_t StoreCameraVersion(UserInterface&, Window, FirmwarePackage& package) {
  std::string version;
  if (const uint32_t r = ReadFirmwareVersion(&version); r != 0) return MappedMessage(r);
  package.cameraFirmwareVersion = version;
  return 0;
}

int32_t CheckFreeSpace(UserInterface&, Window, FirmwarePackage& package) {
  uint32_t present = 0;
  uint32_t freeSpace = 0;
  if (const uint32_t r = ReadCardSpace(&present, &freeSpace); r != 0) return MappedMessage(r);
  if (present == 0) return kMsgNoCard;
  if (freeSpace < static_cast<uint32_t>(package.requiredCapacity)) return kMsgNoSpace;
  return 0;
}

int32_t CheckFolderNotOnCard(const std::string& localPath, const std::string& cardPath) {
  // A folder whose search pattern cannot be built whole is an error of this step, never a
  // search of another folder; one that cannot be listed counts as empty.
  if (!FitsSearch(localPath)) return kMsgAlreadyOnCard;
  std::vector<plat::FoundEntry> found;
  if (plat::find_entries(localPath, "*", plat::NameCase::kExact, &found) != 0) return 0;
  for (const plat::FoundEntry& entry : found) {
    const std::string cardChild = cardPath + "\\" + entry.name;
    if (entry.kind == plat::EntryKind::kFolder) {
      if (IsDotFolderName(entry.name)) continue;
      std::string localChild;
      if (!JoinLocalPath(localPath, entry.name, &localChild)) return kMsgAlreadyOnCard;
      if (CheckFolderNotOnCard(localChild, cardChild) != 0) return kMsgAlreadyOnCard;
    } else {
      const uint32_t r = CardFileExists(cardChild);
      if (r == 0 || r == kBindingPathTooLong) return kMsgAlreadyOnCard;
    }
  }
  return 0;
}

int32_t CheckCardIsClean(UserInterface&, Window, FirmwarePackage& package) {
  for (const PackageEntry& entry : package.entries) {
    if (entry.isFile) {
      const uint32_t r = CardFileExists(entry.name);
      if (r == 0 || r == kBindingPathTooLong) return kMsgAlreadyOnCard;
      // Any other answer counts as absent.
      continue;
    }
    std::string localPath;
    if (!PackageEntryPath(entry, &localPath)) return kMsgAlreadyOnCard;
    if (const int32_t r = CheckFolderNotOnCard(localPath, entry.name); r != 0) return r;
  }
  return 0;
}

}  // namespace corvane
