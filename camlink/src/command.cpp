// Remote API command layer: PC messages, receive buffers, the dispatcher that picks the
// transport exchange by the command code's direction bits, and the response checks.
#include <atomic>
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "exchange.h"
#include "platform/le_bytes.h"
#include "trace.h"

namespace {
// Process-wide source of TransactionTags. The camera echoes the tag and the library only
// needs it to differ between requests outstanding at the same time. Addresses of the
// sending call's variables no longer fit the 32-bit field, so a counter is used instead:
// it hands out every 32-bit value except 0 before it repeats, which keeps the tags of all
// objects of the process distinct for as long as fewer than 2^32 - 1 requests overlap.
std::atomic<uint32_t> g_lastTransactionTag{0};
}  // namespace

uint32_t qzLLCommObject::_NewTransactionTag() {
  uint32_t tag = g_lastTransactionTag.fetch_add(1, std::memory_order_relaxed) + 1;
  while (tag == 0) {  // 0 reads as "no tag": skip it when the counter wraps
    tag = g_lastTransactionTag.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return tag;
}

uint8_t* qzLLCommObject::_CreatePCMessage(uint16_t headerFormat, const void* data,
                                          uint32_t dataLength, uint32_t messageId,
                                          uint32_t transactionTag) {
  if (dataLength > UINT32_MAX - camlink::kPCHeaderSize) return nullptr;
  uint8_t* message = DEmem_Calloc(dataLength + camlink::kPCHeaderSize);
  if (message == nullptr) return nullptr;
  camlink::PutPCHeader(message, messageId, DEmem_GetSize(message), transactionTag);
  plat::put_u32(message + camlink::kOffHeaderFormat, headerFormat);
  if (data != nullptr && dataLength != 0) {
    std::memcpy(message + camlink::kPCHeaderSize, data, dataLength);
  }
  return message;
}

uint8_t* qzLLCommObject::_AllocReceiveMessageBuffer(uint32_t dataLength, uint32_t* bufferSize) {
  uint8_t* buffer = nullptr;
  if (dataLength <= UINT32_MAX - camlink::kResponseHeaderSize) {
    buffer = DEmem_Calloc(dataLength + camlink::kResponseHeaderSize);
  }
  if (buffer == nullptr) {
    QZ_LOG("Memory alloc failed in _AllocReceiveMessageBuffer().");
    if (bufferSize != nullptr) *bufferSize = 0;
    return nullptr;
  }
  if (bufferSize != nullptr) *bufferSize = DEmem_GetSize(buffer);
  return buffer;
}

uint32_t qzLLCommObject::qzlUSBSendRemoteAPICommand(uint32_t commandCode, uint32_t announcedLength,
                                                    const void* pcMessage, uint32_t pcMessageLength,
                                                    void* reply, uint32_t replyLength,
                                                    uint32_t timeoutMs) {
  if (commandCode & camlink::kCommandStreamIn) {
    // The camera answers with the length of the data it will send; reply is that u32.
    return QZUSB_SendMessageStreamIn(pcMessage, pcMessageLength, timeoutMs,
                                     static_cast<uint32_t*>(reply));
  }
  if (commandCode & camlink::kCommandStreamOut) {
    // Only the announcement goes out here; the caller writes the message itself as the
    // data phase. reply receives the camera's answer to the announcement.
    return QZUSB_SendMessageStreamOut(announcedLength, timeoutMs, static_cast<uint32_t*>(reply));
  }
  return QZUSB_SendMessageNonStream(pcMessage, pcMessageLength, reply, replyLength, timeoutMs);
}

uint32_t qzLLCommObject::_GetDataFromMesssage(void* destination, const uint8_t* response,
                                              uint32_t messageId, uint32_t dataLength) {
  // The buffer must be exactly header + expected data: a larger one means the caller
  // expected a different reply; a smaller (or invalid) one cannot hold what is read below.
  const uint64_t expected = uint64_t{dataLength} + camlink::kResponseHeaderSize;
  if (response == nullptr || DEmem_GetSize(response) != expected) {
    QZ_LOG("Message size is out of range in _GetDataFromMesssage().");
    return qzLLERROR_NO_MEMORY;
  }
  const uint32_t errCode = plat::get_u32(response + camlink::kOffErrCode);
  if (errCode != qzOK) return errCode;
  if (plat::get_u32(response + camlink::kOffMessageId) != messageId) return qzLLERROR_INVALID;
  if (destination != nullptr && dataLength != 0) {
    std::memcpy(destination, response + camlink::kResponseHeaderSize, dataLength);
  }
  return qzOK;
}

uint32_t qzLLCommObject::_GetDataFromMesssage(void* destination, const uint8_t* response,
                                              uint32_t messageId, uint32_t controlCode,
                                              uint32_t dataLength) {
  const uint64_t expected = uint64_t{dataLength} + camlink::kExtendedResponseHeaderSize;
  if (response == nullptr || DEmem_GetSize(response) != expected) {
    QZ_LOG("Message size is out of range in _GetDataFromMesssage().");
    return qzLLERROR_NO_MEMORY;
  }
  const uint32_t errCode = plat::get_u32(response + camlink::kOffErrCode);
  if (errCode != qzOK) {
    QZ_LOG("pHeader->errCode != qzOK in _GetDataFromMesssage().");
    return errCode;
  }
  if (plat::get_u32(response + camlink::kOffMessageId) != messageId) {
    QZ_LOG("pHeader->MessageId != messageID in _GetDataFromMesssage().");
    return qzLLERROR_INVALID;
  }
  if (plat::get_u32(response + camlink::kOffEchoedControlCode) != controlCode) {
    QZ_LOG("pHeader->echoedBackControlCode != controlCode in _GetDataFromMesssage().");
    return qzLLERROR_INVALID;
  }
  if (destination != nullptr && dataLength != 0) {
    std::memcpy(destination, response + camlink::kExtendedResponseHeaderSize, dataLength);
  }
  return qzOK;
}
