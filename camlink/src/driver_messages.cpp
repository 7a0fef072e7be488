// Messages that the driver stack builds itself (header included) and sends through the
// command layer: a request with a response (usbMessageTxRx, slot 32) and a stream-in
// request whose data the stack then reads with usbReadData (usbMessagaTx, slot 33).
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "trace.h"

namespace {
constexpr uint32_t kTxRxCommandCode = 0x3C;
constexpr uint32_t kTxRxTimeoutMs = 180000;
constexpr uint32_t kTxCommandCode = 0x8000003D;
constexpr uint32_t kTxTimeoutMs = 15000;

// The transport reads the stack's bytes from a block of the library's own.
uint8_t* CopyToBlock(const void* message, uint32_t length) {
  uint8_t* block = DEmem_Calloc(length);
  if (block != nullptr && message != nullptr && length != 0) std::memcpy(block, message, length);
  return block;
}
}  // namespace

uint32_t qzLLCommObject::usbMessageTxRx(const void* message, uint32_t messageLength, void* reply,
                                        uint32_t replyLength) {
  QZ_LOG("======================= qzLLCommObject::usbMessageTxRx call =========================");
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  uint32_t result = qzOK;
  uint8_t* request = nullptr;
  uint8_t* response = nullptr;
  if ((message == nullptr && messageLength != 0) || (reply == nullptr && replyLength != 0)) {
    result = qzLLERROR_INVALID;  // nothing to send from, or nowhere to put the response
  } else {
    request = CopyToBlock(message, messageLength);
    response = DEmem_Calloc(replyLength);
    if (request == nullptr || response == nullptr) {
      QZ_LOG("DEmem_Calloc has error in qzlUSBMessageTxRx().");
      result = qzLLERROR_NO_MEMORY;
    }
  }
  if (result == qzOK) {
    result = qzlUSBSendRemoteAPICommand(kTxRxCommandCode, 0, request, messageLength, response,
                                        replyLength, kTxRxTimeoutMs);
    if (result != qzOK) {
      QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in qzlUSBMessageTxRx().",
             static_cast<unsigned long>(result));
    } else if (replyLength != 0) {
      // Not examined here: the stack reads the response's errCode itself.
      std::memcpy(reply, response, replyLength);
    }
  }
  if (request != nullptr) DEmem_Free(request);
  if (response != nullptr) DEmem_Free(response);
  _ReleaseBlockMutex();
  QZ_LOG("======================= qzLLCommObject::usbMessageTxRx exit =========================");
  return result;
}

uint32_t qzLLCommObject::usbMessagaTx(const void* message, uint32_t messageLength,
                                      uint32_t* dataLength) {
  QZ_LOG("======================= qzLLCommObject::usbMessagaTx call =========================");
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  uint32_t result = qzOK;
  uint8_t* request = nullptr;
  if ((message == nullptr && messageLength != 0) || dataLength == nullptr) {
    result = qzLLERROR_INVALID;
  } else {
    request = CopyToBlock(message, messageLength);
    if (request == nullptr) {
      QZ_LOG("DEmem_Calloc has error in qzlUSBMessageTxRx().");
      result = qzLLERROR_NO_MEMORY;
    }
  }
  if (result == qzOK) {
    uint32_t announced = 0;
    result = qzlUSBSendRemoteAPICommand(kTxCommandCode, 0, request, messageLength, &announced,
                                        sizeof announced, kTxTimeoutMs);
    if (result != qzOK) {
      QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in qzlUSBMessageTxRx().",
             static_cast<unsigned long>(result));
    } else {
      // Armed even for a length of 0. The mutex is given back below, before the data
      // phase: the stack's reads that follow run without it.
      *dataLength = announced;
      m_total_data_length = announced;
      m_read_data_length = 0;
      m_readDataRadyFlag = 1;
    }
  }
  if (request != nullptr) DEmem_Free(request);
  _ReleaseBlockMutex();
  QZ_LOG("======================= qzLLCommObject::usbMessagaTx exit =========================");
  return result;
}
