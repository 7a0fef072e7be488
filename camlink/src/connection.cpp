// Connection lifecycle: opening and closing the port, connecting (block mutex, wake-up,
// identification, negotiation, notification service, camera records), disconnecting,
// aborting a data phase, and handing camera notifications to the client's callback.
//
// Thread-safety: connect runs without the block mutex (it creates it) and must not run
// beside other operations of the object; disconnect runs under the block mutex.
// _DeliverNotification runs on the notification thread.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "platform/le_bytes.h"
#include "notification.h"
#include "platform/osversion.h"
#include "platform/still_image.h"
#include "security.h"
#include "trace.h"

namespace {

constexpr const char* kBlockMutexPrefix = "QZCLLUSB_BLOCK_MUTEX";
// The name is built in 64 bytes: 63 characters and the NUL.
constexpr size_t kBlockMutexNameSize = 64;
constexpr size_t kPortNameSize = 128;
constexpr uint32_t kMinimumRemoteAPIVersion = 0x20001;
constexpr uint32_t kNotificationBufferSize = 64;
constexpr uint32_t kCameraPropertyConnectable = 0x80000000u;
constexpr uint32_t kPostConnectFunction = 27;

uint64_t Fnv1a64(const char* text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* p = text; *p != '\0'; ++p) {
    hash ^= static_cast<uint8_t>(*p);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// "QZCLLUSB_BLOCK_MUTEX" followed by the port name, in `out` (64 bytes). A port name of
// up to 43 characters is used whole. A longer one does not fit; cutting it could give
// two ports the same mutex, so it is replaced by its first 26 characters, '#' and 16 hex
// digits of a hash of the whole name: every process derives the same name for the same
// port, and different ports keep different names.
void BuildBlockMutexName(const char* portName, char* out) {
  const size_t prefixLength = std::strlen(kBlockMutexPrefix);
  const size_t room = kBlockMutexNameSize - 1 - prefixLength;  // 43
  std::memset(out, 0, kBlockMutexNameSize);
  if (std::strlen(portName) <= room) {
    std::snprintf(out, kBlockMutexNameSize, "%s%s", kBlockMutexPrefix, portName);
    return;
  }
  constexpr int kHashDigits = 16;
  const int kept = static_cast<int>(room) - 1 - kHashDigits;  // 26
  std::snprintf(out, kBlockMutexNameSize, "%s%.*s#%016llx", kBlockMutexPrefix, kept, portName,
                static_cast<unsigned long long>(Fnv1a64(portName)));
}

}  // namespace

uint32_t qzLLCommObject::setPortName(const char* name) {
  if (name == nullptr) return qzLLERROR_PORT_NOT_OPEN;
  QZ_LOG("PortName(%s).", name);
  // m_portName holds 127 characters. A longer name is refused rather than cut, since a
  // cut name would open (and lock) some other port.
  if (std::strlen(name) >= kPortNameSize) return qzLLERROR_PORT_NOT_OPEN;
  std::snprintf(m_portName, sizeof m_portName, "%s", name);
  return ScanMngrOpenPort(name);
}

uint32_t qzLLCommObject::closePort() {
  ScanMngrClosePort();
  return qzOK;
}

uint32_t qzLLCommObject::connect(uint16_t kind, qzNotificationCB callback, uintptr_t userData) {
  _SetNotificationCB(callback, userData);
  if (kind != 0) return qzOK;

  const uint32_t connected = qzlUSBConnectCamera();
  if (connected != qzOK && connected != qzLLERROR_PORT_IS_IN_USE) return connected;

  CameraProperty property{};
  if (_rapiGetCameraProperty(&property) != qzOK ||
      (property.flags & kCameraPropertyConnectable) == 0) {
    return connected;
  }
  const uint32_t info = _rapiGetCameraFunctionInfo(m_functionInfo);
  if (info != qzOK) return info;  // the connection stays established
  m_functionInfoValid = 1;

  uint32_t entry = 0;
  if (_FunctionTableEntry(kPostConnectFunction, &entry)) _rapiPostConnectRequest();
  return connected;
}

uint32_t qzLLCommObject::qzlUSBConnectCamera() {
  if (!m_mutex) {
    char name[kBlockMutexNameSize];
    BuildBlockMutexName(m_portName, name);
    _ReplaceBackslashes(name);
    QZ_LOG("CreateMutex Name(%s) in qzlUSBConnectCamera", name);

    const qzSecurityAttributes* attributes = nullptr;
    if (CreateNewSecurityAttrib() != 0) {
      QZ_LOG("CreateNewSecurityAttrib is OK");
      attributes = &m_securityAttributes;
    } else {
      QZ_LOG("CreateNewSecurityAttrib is NG");
    }
    // Another process or object of the same port may have made it already: then it is
    // opened and shared.
    const int error = plat::NamedMutex::create(name, qzMutexAccessFor(attributes), &m_mutex);
    if (error != 0) {
      QZ_LOG("CreateMutex err error code(%lx)", static_cast<unsigned long>(error));
      // Without the block mutex nothing may talk to the camera.
      m_mutex.reset();
      return qzLLERROR_PORT_FAILED;
    }
    QZ_LOG("CreateMutex pass1");
  }

  const uint32_t wakeUp = QZUSB_SendWakeUpRequest();
  if (wakeUp != qzOK && wakeUp != qzLLERROR_PORT_IS_IN_USE) {
    QZ_LOG("SendWakeUp error in qzlUSBConnectCamera().");
    return qzLLERROR_PORT_NOT_OPEN;
  }

  DeviceIDData deviceId{};
  if (QZUSB_SendGetDeviceIDDataRequest(&deviceId) != qzOK) {
    QZ_LOG("GetDeveiceID error in qzlUSBConnectCamera().");
    return qzLLERROR_PORT_FAILED;
  }
  if (deviceId.remoteAPIVersion < kMinimumRemoteAPIVersion) {
    QZ_LOG("Not supported version of RemoteAPI in qzlUSBConnectCamera().");
    return qzLLERROR_OLD_REMOTE_API;
  }
  std::memcpy(m_negotiation, deviceId.negotiation, sizeof m_negotiation);

  if (wakeUp == qzLLERROR_PORT_IS_IN_USE) {
    // Another client holds the camera: take over its negotiated values, and leave the
    // notifications to that client.
    uint32_t negotiation[4] = {0, 0, 0, 0};
    if (QZUSB_SendGetNegotiationDataRequest(negotiation) == qzOK) {
      std::memcpy(m_negotiation, negotiation, sizeof m_negotiation);
      QZ_LOG("qzLLERROR_PORT_IS_IN_USE");
      return qzLLERROR_PORT_IS_IN_USE;
    }
  } else if (_Negotiation() == qzOK) {
    ScanMngrStartNotification(_DeliverNotification, kNotificationBufferSize);
    return qzOK;
  }
  QZ_LOG("Negotiation error in qzlUSBConnectCamera().");
  return qzLLERROR_NEGOTIATION;
}

uint32_t qzLLCommObject::_Negotiation() {
  const uint32_t result = QZUSB_SendSetNegotiationDataRequest(m_negotiation);
  if (result != qzOK) {
    QZ_LOG("QZUSB_SendSetNegotiationDataRequest has an error code(%x) in _Negotiation().", result);
  }
  return result;
}

uint32_t qzLLCommObject::disconnect() {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  const uint32_t result = qzlUSBDisconnectCamera();
  // Only now, with the notification thread ended, may the callback be cleared.
  _SetNotificationCB(nullptr, 0);
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::qzlUSBDisconnectCamera() {
  // The camera expects the shut-down request from one system version only.
  constexpr uint32_t kShutDownMajor = 5;
  constexpr uint32_t kShutDownMinor = 1;
  uint32_t result = qzOK;
  plat::OsVersion version;
  if (plat::os_version(&version) && version.major == kShutDownMajor &&
      version.minor == kShutDownMinor && _IsPortPresent() == 1) {
    if (QZUSB_SendShutDownRequest() != qzOK) {
      QZ_LOG("QZUSB_SendShutDownRequest error in qzlUSBDisconnectCamera().");
      result = qzLLERROR_PORT_FAILED;
    }
  }
  ScanMngrStopNotification();
  return result;
}

uint32_t qzLLCommObject::_IsPortPresent() {
  if (!plat::still_image_device_present(m_portName)) {
    QZ_LOG("CreateFile has errors.");
    return 0;
  }
  return 1;
}

uint32_t qzLLCommObject::resetBulkPipe(uint16_t selector) {
  uint32_t reset = qzLLERROR_PORT_FAILED;
  if (selector == 1) {
    m_writeDataRadyFlag = 0;
    reset = QZUSB_SendResetBulkIn();
  } else if (selector == 2) {
    m_writeDataRadyFlag = 0;
    reset = QZUSB_SendResetBulkOut();
  }
  // Ends the hold of a bulk-in phase whose data will not be read; without such a hold
  // the release does nothing.
  _ReleaseBlockMutex();
  return reset == qzOK ? qzOK : qzLLERROR_PORT_FAILED;
}

void qzLLCommObject::_ReplaceBackslashes(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\\') *p = ' ';
  }
}

uint32_t qzLLCommObject::_DeliverNotification(qzLLCommObject* object, const uint8_t* message,
                                              uint32_t length) {
  // The callback fields may be written by the client's threads while this runs.
  const qzNotificationCB callback =
      std::atomic_ref<qzNotificationCB>(object->m_notificationCB).load();
  const uintptr_t userData = std::atomic_ref<uintptr_t>(object->m_notificationUserData).load();
  if (callback == nullptr) {
    QZ_LOG("pMyObj->m_notificationCB = 0.");
    return qzOK;
  }
  // The service queues only messages that hold the header; anything shorter has no
  // event code to deliver.
  if (message == nullptr || length < kNotificationHeaderSize) return qzOK;
  QZ_LOG(" call pMyObj->m_notificationCB.");
  callback(plat::get_u32(message + 4), message + kNotificationHeaderSize,
           length - kNotificationHeaderSize, userData);
  return qzOK;
}
