// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::connect(uint16_t /*kind*/, qzNotificationCB /*callback*/, uintptr_t /*userData*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::disconnect() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::setPortName(const char* /*name*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::closePort() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::resetBulkPipe(uint16_t /*selector*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::qzlUSBConnectCamera() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::qzlUSBDisconnectCamera() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::CreateNewSecurityAttrib() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_Negotiation() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_IsPortPresent() {
  return kNotBuiltYet;
}

void qzLLCommObject::_ReplaceBackslashes(char* /*text*/) {

}

uint32_t qzLLCommObject::_DeliverNotification(qzLLCommObject* /*object*/, const uint8_t* /*message*/, uint32_t /*length*/) {
  return kNotBuiltYet;
}
