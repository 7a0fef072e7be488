// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::usbReadData(void* /*buffer*/, uint32_t /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::usbWriteData(const void* /*data*/, uint32_t /*length*/, void* /*reply*/, uint32_t /*replyLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::usbMessageTxRx(const void* /*message*/, uint32_t /*messageLength*/, void* /*reply*/, uint32_t /*replyLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::usbMessagaTx(const void* /*message*/, uint32_t /*messageLength*/, uint32_t* /*dataLength*/) {
  return kNotBuiltYet;
}

uint8_t* qzLLCommObject::_CreatePCMessage(uint16_t /*headerFormat*/, const void* /*data*/, uint32_t /*dataLength*/, uint32_t /*messageId*/, uint32_t /*transactionTag*/) {
  return nullptr;
}

uint8_t* qzLLCommObject::_AllocReceiveMessageBuffer(uint32_t /*dataLength*/, uint32_t* /*bufferSize*/) {
  return nullptr;
}

uint32_t qzLLCommObject::qzlUSBSendRemoteAPICommand(uint32_t /*commandCode*/, uint32_t /*announcedLength*/, const void* /*pcMessage*/, uint32_t /*pcMessageLength*/, void* /*reply*/, uint32_t /*replyLength*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_GetDataFromMesssage(void* /*destination*/, const uint8_t* /*response*/, uint32_t /*messageId*/, uint32_t /*dataLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_GetDataFromMesssage(void* /*destination*/, const uint8_t* /*response*/, uint32_t /*messageId*/, uint32_t /*controlCode*/, uint32_t /*dataLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_ReadData(void* /*buffer*/, uint32_t /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_NewTransactionTag() {
  return kNotBuiltYet;
}
