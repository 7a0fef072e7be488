// The library object: construction, the two exports and the block-mutex rule.
#include <atomic>
#include <cstring>
#include <new>

#include "camlink/qzLLCommObject.h"
#include "notification.h"
#include "security.h"
#include "trace.h"

qzLLCommObject::qzLLCommObject()
    : m_notificationCB(nullptr),
      m_notificationUserData(0),
      m_hDevice(nullptr),
      m_pNotificationContext(nullptr),
      m_negotiation{0, 0, 0, 0},
      m_total_data_length(0),
      m_read_data_length(0),
      m_pNotifyHead(nullptr),
      m_pNotifyTail(nullptr),
      m_hNotificationMutex(nullptr),
      m_functionInfoValid(0),
      m_readDataRadyFlag(0),
      m_writeDataRadyFlag(0),
      m_worldSid(nullptr),
      m_adminSid(nullptr),
      m_acl(nullptr),
      m_securityDescriptor(nullptr),
      m_securityAttributes{0, nullptr, 0} {
  // Neither record is meaningful before it is filled; zero them so that nothing ever
  // reads indeterminate bytes.
  std::memset(m_functionInfo, 0, sizeof m_functionInfo);
  std::memset(m_portName, 0, sizeof m_portName);
}

uint32_t qzLLCommObject::nullOperation(uint32_t /*value*/) { return qzOK; }

uint32_t qzLLCommObject::_SetNotificationCB(qzNotificationCB callback, uintptr_t userData) {
  // The notification thread reads both fields without a lock while a client thread may
  // change them: each is written as one atomic store.
  std::atomic_ref<qzNotificationCB>(m_notificationCB).store(callback);
  std::atomic_ref<uintptr_t>(m_notificationUserData).store(userData);
  return qzOK;
}

plat::WaitResult qzLLCommObject::_WaitBlockMutex() {
  if (!m_mutex) return plat::WaitResult::kFailed;
  return m_mutex->wait(kTimeOutForLLFunctionIsFinished);
}

void qzLLCommObject::_ReleaseBlockMutex() {
  if (m_mutex) m_mutex->release();
}

void qzLLCommObject::_Destroy() {
  // A client that deletes the object without disconnecting would leave the service
  // threads running on freed memory: end them (and free what is still queued) first.
  qzReleaseNotificationService(this);
  if (m_mutex) {
    m_mutex.reset();
  } else {
    // Closing a mutex that never existed fails; the deletion goes on.
    QZ_LOG("deCloseHandle err in QZLL_DeleteObject");
  }
  qzReleaseSecurityObjects(this);
}

extern "C" qzLLCommObject* QZLL_GetObject() { return new (std::nothrow) qzLLCommObject(); }

extern "C" void QZLL_DeleteObject(qzLLCommObject* object) {
  QZ_LOG("delete qzLLCommObject");
  if (object == nullptr) return;
  object->_Destroy();
  delete object;
}
