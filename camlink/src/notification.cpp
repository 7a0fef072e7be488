// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::ScanMngrStartNotification(qzNotificationDispatch /*dispatch*/, uint32_t /*bufferSize*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrStopNotification() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_PushNotificationMessage(uint8_t* /*message*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_PopNotificationMessage(uint8_t** /*message*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_GrabMutexObject(plat::NamedMutex* /*mutex*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_ReleaseMutexObject(plat::NamedMutex* /*mutex*/) {
  return kNotBuiltYet;
}
