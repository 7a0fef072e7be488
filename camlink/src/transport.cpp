// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint8_t* qzLLCommObject::_CreateQZUSBMessage(const void* /*payload*/, uint32_t /*payloadLength*/, uint16_t /*category*/, uint32_t /*param*/, uint32_t* /*totalLength*/) {
  return nullptr;
}

uint8_t* qzLLCommObject::_AllocateQZUSBMessage(uint32_t /*payloadLength*/, uint32_t* /*totalLength*/) {
  return nullptr;
}

void qzLLCommObject::_FreeUSBMessage(uint8_t* /*message*/) {

}

uint32_t qzLLCommObject::QzUtl_CheckMessageCategory(const uint8_t* /*message*/, uint16_t /*category*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendWakeUpRequest() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendGetDeviceIDDataRequest(DeviceIDData* /*out*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendGetNegotiationDataRequest(uint32_t /*out*/[4]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendSetNegotiationDataRequest(const uint32_t /*negotiation*/[4]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendShutDownRequest() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendResetBulkIn() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendResetBulkOut() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendMessageNonStream(const void* /*command*/, uint32_t /*commandLength*/, void* /*reply*/, uint32_t /*replyLength*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendMessageStreamIn(const void* /*command*/, uint32_t /*commandLength*/, uint32_t /*timeoutMs*/, uint32_t* /*dataLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_SendMessageStreamOut(uint32_t /*dataLength*/, uint32_t /*timeoutMs*/, uint32_t* /*cameraCode*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_GetData(void* /*buffer*/, uint32_t /*length*/, uint32_t /*timeoutMs*/, bool /*raw*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::QZUSB_PutData(const void* /*data*/, uint32_t /*length*/, void* /*reply*/, uint32_t /*replyLength*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}
