// Camera settings and information: the selector operations getCameraInfo and
// setCameraInfo, the model description, the property flags, the UI lock and the
// client's notification callback.
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "exchange.h"
#include "platform/camera_time.h"
#include "platform/le_bytes.h"
#include "request_codes.h"
#include "trace.h"

namespace {

// Seventeen characters and a NUL; selector 5 of getCameraInfo places the version text right after
// the seventeenth character.
constexpr char kFirmwareVersionPrefix[] = "Firmware Version ";
constexpr char kMakerName[] = "Kavro";
// The length of the maker's name without its NUL: sizeof counts the terminator, so this is 5.
constexpr uint32_t kMakerNameLength = sizeof kMakerName - 1;

// Writes a 32-bit word in host byte order through memcpy, and LoadWord reads one the same way, so
// the caller's output or input area needs no 4-byte alignment.
void StoreWord(void* out, uint32_t value) { std::memcpy(out, &value, sizeof value); }
uint32_t LoadWord(const void* in) {
  uint32_t value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

// The camera's clock counts local wall-clock seconds as if they were UTC; the client
// wants a real UTC count. The word is read back as local standard time.
uint32_t CameraTimeToUtc(uint32_t cameraTime) {
  // A zero camera time is passed on as zero without conversion, and a failed conversion also
  // yields zero, so the client sees 0 in both cases.
  if (cameraTime == 0) return 0;
  uint32_t utc = 0;
  if (!plat::camera_time_to_utc(cameraTime, &utc)) {
    QZ_LOG("*** happning *** ");
    return 0;
  }
  return utc;
}

// UI lock and unlock: the same request shape with their own ids and lines.
struct UILockRequest {
  // Command code handed to qzlUSBSendRemoteAPICommand; messageId names the request message, and
  // its answer is looked up under messageId plus kResponseIdOffset.
  uint32_t commandCode;
  uint32_t messageId;
  // Trace texts for entry, for each allocation failure and for exit. They are printed through
  // "%s", so their contents are never read as a format.
  const char* called;
  const char* noMessage;
  const char* noReceive;
  const char* exit;
};

// Builds the request with a fresh transaction tag, sends it and takes the result from the answer
// message. The caller must already hold the block mutex, because every return path here releases
// it; the callers therefore return straight away with this result.
uint32_t RunUILockRequest(qzLLCommObject& object, const UILockRequest& kind, const uint8_t* payload,
                          uint32_t payloadLength) {
  QZ_LOG("%s", kind.called);
  uint8_t* message =
      qzLLCommObject::_CreatePCMessage(camlink::kHeaderFormat, payload, payloadLength,
                                       kind.messageId, qzLLCommObject::_NewTransactionTag());
  if (message == nullptr) {
    QZ_LOG("%s", kind.noMessage);
    object._ReleaseBlockMutex();
    return qzLLERROR_NO_MEMORY;
  }
  uint32_t receiveSize = 0;
  // receiveSize is set by the allocation call and is passed to the send call together with the
  // buffer.
  uint8_t* receive = qzLLCommObject::_AllocReceiveMessageBuffer(0, &receiveSize);
  // Stays qzLLERROR_NO_MEMORY when the receive buffer cannot be allocated; the request message is
  // still freed below on that path.
  uint32_t result = qzLLERROR_NO_MEMORY;
  if (receive == nullptr) {
    QZ_LOG("%s", kind.noReceive);
  } else {
    // The length handed to the send call is the word at offset 8 of the message just built; 15000
    // is the wait given to the call.
    result = object.qzlUSBSendRemoteAPICommand(
        kind.commandCode, 0, message, plat::get_u32(message + 8), receive, receiveSize, 15000);
    if (result != qzOK) {
      QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in baseSetUILock().",
             static_cast<unsigned long>(result));
    }
    result = qzLLCommObject::_GetDataFromMesssage(nullptr, receive,
                                                  kind.messageId + camlink::kResponseIdOffset, 0);
    DEmem_Free(receive);
  }
  DEmem_Free(message);
  QZ_LOG("%s", kind.exit);
  object._ReleaseBlockMutex();
  return result;
}

}  // namespace

// Reads the setting chosen by selector into out under the block mutex. Selector 1 gives the buzzer
// word, 2 the owner name string, 3 the camera time as a UTC word, 4 a twelve-byte file-name
// prefix, 5 the firmware text, 6 the battery status word, 8 the body id word and 9 the stored
// function information. Every selector that passes the checks, including an unknown one, returns
// qzOK.
uint32_t qzLLCommObject::getCameraInfo(uint32_t selector, void* out) {
  // A null output area is refused only where something would be written through it: a
  // selector that writes nothing (7, unknown ones, 9 before the function information
  // was read) returns 0 as for any output area.
  const bool requestWrites = (selector >= 1 && selector <= 6) || selector == 8;
  if (out == nullptr && requestWrites) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  // This check runs under the mutex because it reads m_functionInfoValid. Selector 9 writes only
  // when that flag is exactly 1.
  if (out == nullptr && selector == 9 && m_functionInfoValid == 1) {
    _ReleaseBlockMutex();
    return qzLLERROR_INVALID;
  }
  // Request failures are not reported: the output area is then left as it was.
  switch (selector) {
    case 1: {
      uint32_t setting = 0;
      if (_rapiGetBuzzerSetting(&setting) == qzOK) StoreWord(out, setting);
      break;
    }
    case 2: {
      CameraProperty property;
      if (_rapiGetCameraProperty(&property) == qzOK) {
        // The owner name is copied with its NUL, so out must hold strlen plus one bytes.
        std::memcpy(out, property.ownerName, std::strlen(property.ownerName) + 1);
      }
      break;
    }
    case 3: {
      uint32_t cameraTime = 0;
      if (_rapiGetCameraTime(&cameraTime) == qzOK) StoreWord(out, CameraTimeToUtc(cameraTime));
      break;
    }
    case 4: {
      uint8_t prefix[12];
      if (_rapiGetFileNamePrefix(prefix) == qzOK) std::memcpy(out, prefix, sizeof prefix);
      break;
    }
    case 5: {
      CameraProperty property;
      if (_rapiGetCameraProperty(&property) == qzOK) {
        // The buffer is 18 bytes for the prefix with its NUL plus 15 more, 33 bytes in all,
        // zeroed. The version text is written from index 17, over the prefix's NUL, which leaves
        // 16 bytes for it and its terminator.
        char text[sizeof kFirmwareVersionPrefix + 15] = {};
        std::memcpy(text, kFirmwareVersionPrefix, sizeof kFirmwareVersionPrefix);
        _FirmwareVersionToText(property.firmwareVersion, text + sizeof kFirmwareVersionPrefix - 1);
        std::memcpy(out, text, std::strlen(text) + 1);
      }
      break;
    }
    case 6: {
      uint32_t status = 0;
      if (_rapiGetCurrentBatteryStatus(&status) == qzOK) StoreWord(out, status);
      break;
    }
    case 8: {
      uint32_t bodyId = 0;
      if (_rapiGetBodyID(&bodyId) == qzOK) StoreWord(out, bodyId);
      break;
    }
    case 9:
      // Copies the whole m_functionInfo member, so out must hold sizeof m_functionInfo bytes.
      if (m_functionInfoValid == 1) std::memcpy(out, m_functionInfo, sizeof m_functionInfo);
      break;
    default:
      break;
  }
  _ReleaseBlockMutex();
  return qzOK;
}

// Writes one setting from in under the block mutex, with the same selector numbers as
// getCameraInfo for 1 to 4. Any other selector sends nothing and returns qzLLERROR_INVALID;
// otherwise the result is that of the request for the chosen setting.
uint32_t qzLLCommObject::setCameraInfo(uint32_t selector, void* in) {
  if (in == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint32_t result = qzLLERROR_INVALID;
  switch (selector) {
    case 1:
      result = _rapiSetBuzzerSetting(LoadWord(in));
      break;
    case 2:
      // in is taken as a NUL-terminated owner name.
      result = _rapiSetOwnerName(static_cast<const char*>(in));
      break;
    case 3: {
      // The caller's variable is left holding the value that was sent.
      const uint32_t cameraTime = plat::utc_to_camera_time(LoadWord(in));
      StoreWord(in, cameraTime);
      result = _rapiSetCameraTime(cameraTime);
      break;
    }
    case 4: {
      uint8_t prefix[12];
      // Exactly 12 bytes are read from in, whatever it holds.
      std::memcpy(prefix, in, sizeof prefix);
      result = _rapiSetFileNamePrefix(prefix);
      break;
    }
    default:
      break;
  }
  _ReleaseBlockMutex();
  return result;
}

// Installs the callback and its user data while holding the block mutex, so the change cannot land
// in the middle of another locked operation.
uint32_t qzLLCommObject::setNotificationCallback(qzNotificationCB callback, uintptr_t userData) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  _SetNotificationCB(callback, userData);
  _ReleaseBlockMutex();
  return qzOK;
}

// Writes a description block: a zero word at offset 0, then from offset 4 the model name as a
// NUL-terminated string with the maker prefix removed. The zero word is written before the
// request, so it stays in place when the property request fails and that error is returned.
uint32_t qzLLCommObject::getModelDescrip(void* out) {
  QZ_LOG("qzLLCommObject::getModelDescrip is called.");
  if (out == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) {
    QZ_LOG("Err mutex in qzLLCommObject::getModelDescrip.");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  QZ_LOG("pass mutex in qzLLCommObject::getModelDescrip.");
  auto* description = static_cast<uint8_t*>(out);
  plat::put_u32(description, 0);
  CameraProperty property;
  const uint32_t result = _rapiGetCameraProperty(&property);
  if (result != qzOK) {
    _ReleaseBlockMutex();
    return result;
  }
  // The maker's name and the one character after it are not part of the model's name.
  const char* model = property.modelName;
  const size_t modelLength = std::strlen(model);
  // Example: an 11-character model name that starts with the 5-character maker name gives the 5
  // characters from index 6 on. The maker name alone, or the maker name plus one character, gives
  // an empty string. Only the first 5 characters are compared, so the character at index 5 is
  // dropped whatever it is.
  if (std::strncmp(model, kMakerName, kMakerNameLength) == 0) {
    model = modelLength > kMakerNameLength + 1 ? model + kMakerNameLength + 1 : "";
  }
  std::memcpy(description + 4, model, std::strlen(model) + 1);
  _ReleaseBlockMutex();
  return qzOK;
}

uint32_t qzLLCommObject::getCameraFlags(uint32_t* flags) {
  if (flags == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  CameraProperty property;
  const uint32_t result = _rapiGetCameraProperty(&property);
  // flags is written only when the property request succeeds; otherwise the request's error is
  // returned and flags is left as it was.
  if (result == qzOK) *flags = property.flags;
  _ReleaseBlockMutex();
  return result;
}

// Takes the block mutex here and leaves its release to RunUILockRequest. The lock value goes out
// as a 4-byte payload written with plat::put_u32.
uint32_t qzLLCommObject::setUILock(uint32_t lockValue) {
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err in setUILock");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  static const UILockRequest kLock{
      30,
      camlink::kMsgUiLock,
      "======================= qzLLCommObject::setUILock is called=========================",
      "======================= qzLLCommObject::setUILock exit with err pPCMessage == NULL "
      "=========================",
      "======================= qzLLCommObject::setUILock exit with err pReceiveMessage == "
      "NULL =========================",
      "======================= qzLLCommObject::setUILock exit ========================="};
  uint8_t payload[4];
  plat::put_u32(payload, lockValue);
  return RunUILockRequest(*this, kLock, payload, sizeof payload);
}

uint32_t qzLLCommObject::resetUILock() {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  static const UILockRequest kUnlock{
      31,
      camlink::kMsgUiUnlock,
      "======================= qzLLCommObject::resetUILock is called=========================",
      "======================= qzLLCommObject::resetUILock exit with err pPCMessage == NULL "
      "=========================",
      "======================= qzLLCommObject::resetUILock exit with err pReceiveMessage == "
      "NULL =========================",
      "======================= qzLLCommObject::resetUILock exit ========================="};
  // Same exchange as setUILock, with its own command code and message id and an empty payload.
  return RunUILockRequest(*this, kUnlock, nullptr, 0);
}
