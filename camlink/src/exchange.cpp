// The three shapes of a camera request shared by the file, settings and release
// operations: plain request/reply, bulk-in start and bulk-out sequence.
#include "exchange.h"

#include <cstring>

#include "demem.h"
#include "platform/le_bytes.h"
#include "trace.h"

namespace camlink {

bool WaitBlockMutexStrict(qzLLCommObject& object) {
  const plat::WaitResult result = object._WaitBlockMutex();
  if (result == plat::WaitResult::kGranted) return true;
  // The mutex is ours after an abandoned owner, but these two operations report it as
  // not obtained; give it back so the lock is not kept by a caller that was refused.
  if (result == plat::WaitResult::kAbandoned) object._ReleaseBlockMutex();
  return false;
}

void PutPCHeader(uint8_t* message, uint32_t messageId, uint32_t messageLength,
                 uint32_t transactionTag) {
  plat::put_u32(message + kOffHeaderFormat, kHeaderFormat);
  plat::put_u32(message + kOffMessageId, messageId);
  plat::put_u32(message + kOffMessageLength, messageLength);
  plat::put_u32(message + kOffTransactionTag, transactionTag);
}

uint8_t* NewPCMessage(uint32_t messageId, uint32_t payloadLength) {
  return qzLLCommObject::_CreatePCMessage(kHeaderFormat, nullptr, payloadLength, messageId,
                                          qzLLCommObject::_NewTransactionTag());
}

void LogCheckConst(uint32_t sentTag, uint32_t replyTag) {
  QZ_LOG(
      "\x81\x99"
      "Check Const"
      "\x81\x99"
      " (0x%.8x)->(0x%.8x)",
      sentTag, replyTag);
}

uint32_t PlainExchange(qzLLCommObject& object, const PlainRequest& request) {
  const uint32_t tag = qzLLCommObject::_NewTransactionTag();
  uint8_t* message = qzLLCommObject::_CreatePCMessage(
      kHeaderFormat, request.payload, request.payloadLength, request.messageId, tag);
  if (message == nullptr) return qzLLERROR_NO_MEMORY;
  uint32_t receiveSize = 0;
  uint8_t* receive =
      qzLLCommObject::_AllocReceiveMessageBuffer(request.replyDataLength, &receiveSize);
  if (receive == nullptr) {
    DEmem_Free(message);
    return qzLLERROR_NO_MEMORY;
  }

  uint32_t result = object.qzlUSBSendRemoteAPICommand(request.commandCode, 0, message,
                                                      plat::get_u32(message + kOffMessageLength),
                                                      receive, receiveSize, request.timeoutMs);
  const bool sendFailed = result != qzOK;
  if (sendFailed && request.logName != nullptr) {
    QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in %s().", static_cast<unsigned long>(result),
           request.logName);
  }
  if (!(sendFailed && request.sendFailureIsResult)) {
    // Also after a failed send: the zero-filled receive message then fails the check
    // with 0x2000060, unless the transport left a reply in it.
    const uint32_t replyId =
        request.replyId != 0 ? request.replyId : request.messageId + kResponseIdOffset;
    result = qzLLCommObject::_GetDataFromMesssage(request.destination, receive, replyId,
                                                  request.replyDataLength);
    if (request.logCheckConst) LogCheckConst(tag, plat::get_u32(receive + kOffTransactionTag));
  }
  DEmem_Free(receive);
  DEmem_Free(message);
  return result;
}

uint32_t BulkInStart(qzLLCommObject& object, uint32_t commandCode, const uint8_t* message,
                     uint32_t timeoutMs, const char* logName, uint32_t* length) {
  uint32_t announced = 0;
  const uint32_t result = object.qzlUSBSendRemoteAPICommand(
      commandCode, 0, message, plat::get_u32(message + kOffMessageLength), &announced,
      sizeof announced, timeoutMs);
  if (result != qzOK) {
    QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in %s().", static_cast<unsigned long>(result),
           logName);
    object._ReleaseBlockMutex();
    return result;
  }
  *length = announced;
  if (announced == 0) {
    object._ReleaseBlockMutex();
    return qzOK;
  }
  // Armed: the calling thread keeps m_mutex until its last usbReadData of this data.
  object.m_total_data_length = announced;
  object.m_read_data_length = 0;
  object.m_readDataRadyFlag = 1;
  return qzOK;
}

uint32_t StartBulkInRequest(qzLLCommObject& object, uint32_t messageId,
                            std::initializer_list<uint32_t> words, const char* text,
                            uint32_t commandCode, uint32_t timeoutMs, const char* logName,
                            uint32_t* length) {
  const uint32_t wordsLength = static_cast<uint32_t>(words.size() * 4);
  const uint32_t textLength = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) + 1 : 0;
  uint8_t* message = NewPCMessage(messageId, wordsLength + textLength);
  if (message == nullptr) {
    object._ReleaseBlockMutex();
    return qzLLERROR_NO_MEMORY;
  }
  uint8_t* at = message + kPCHeaderSize;
  for (uint32_t word : words) {
    plat::put_u32(at, word);
    at += 4;
  }
  if (text != nullptr) std::memcpy(at, text, textLength);
  const uint32_t result = BulkInStart(object, commandCode, message, timeoutMs, logName, length);
  DEmem_Free(message);
  return result;
}

uint8_t* NewBulkOutReply(uint32_t* size) {
  constexpr uint32_t kReplyDataLength = 8;
  return qzLLCommObject::_AllocReceiveMessageBuffer(kReplyDataLength, size);
}

uint32_t BulkOutSequence(qzLLCommObject& object, uint32_t commandCode, const uint8_t* message,
                         uint8_t* receive, uint32_t receiveSize, uint32_t timeoutMs,
                         const char* logName) {
  const uint32_t messageLength = plat::get_u32(message + kOffMessageLength);
  uint32_t cameraCode = 0;
  uint32_t result =
      object.qzlUSBSendRemoteAPICommand(commandCode, messageLength, message, messageLength,
                                        &cameraCode, sizeof cameraCode, timeoutMs);
  // A camera that refused the announcement will not take the data: writing it anyway
  // would leave the bulk-out pipe with a transfer nobody reads, so its code is the result.
  if (result == qzOK && cameraCode != 0) result = cameraCode;
  if (result != qzOK) {
    QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in %s().", static_cast<unsigned long>(result),
           logName);
  } else {
    object.m_writeDataRadyFlag = 1;
    // Through the operation table's entry (slot 20), as a client's write would go.
    result = object.usbWriteData(message, messageLength, receive, receiveSize);
    // usbWriteData clears the flag when it writes; a refused write must not leave one
    // write allowed for somebody else.
    object.m_writeDataRadyFlag = 0;
    if (result != qzOK) {
      QZ_LOG("baseUSBWriteData has error(%lx) in %s().", static_cast<unsigned long>(result),
             logName);
    } else {
      // The reply's MessageId is not compared; its errCode is the camera's verdict.
      result = plat::get_u32(receive + kOffErrCode);
    }
  }
  return result;
}

}  // namespace camlink
