// Remote release control and auxiliary data: the release-control request with its
// control code, develop-parameter settings, view-finder, release and print data, customize
// data both ways, the camera record list and six short requests.
//
// Every slot waits for the block mutex first and gives it back on every path, except a
// bulk-in start that armed a data phase: the client's last usbReadData releases it then.
// Thread-safety: as every operation, serialised by the block mutex.
#include <cstdint>
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "exchange.h"
#include "platform/le_bytes.h"
#include "request_codes.h"
#include "trace.h"

using camlink::BulkOutSequence;
using camlink::NewPCMessage;
using camlink::PlainExchange;
using camlink::PlainRequest;
using camlink::StartBulkInRequest;

namespace {

constexpr uint32_t kRequestTimeOut = 15000;
constexpr uint32_t kBulkInTimeOut = 10000;
constexpr uint32_t kCustomizeDataMax = 8192;
constexpr uint32_t kCameraRecordHeaderSize = 20;
constexpr uint32_t kCameraRecordSize = 16;

constexpr uint32_t ReplyId(uint32_t requestId) { return requestId + camlink::kResponseIdOffset; }

// "Start Get Data" between seven at-signs and a blank, and a blank and 65 at-signs.
constexpr const char* kStartGetDataLine =
    "@@@@@@@ Start Get Data "
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";

}  // namespace

uint32_t qzLLCommObject::baseSetDevelopParamSetting(uint32_t length, const void* block) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint32_t result = qzLLERROR_INVALID;
  if (block != nullptr || length == 0) {
    PlainRequest request;
    request.commandCode = 32;
    request.messageId = camlink::kMsgSetDevelopParams;
    request.payload = block;
    request.payloadLength = length;
    request.timeoutMs = kRequestTimeOut;
    request.logName = "baseSetDevelopParamSetting";
    result = PlainExchange(*this, request);
  }
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::baseGetDevelopParamSetting(uint32_t length, void* block) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint32_t result = qzLLERROR_INVALID;
  if (block != nullptr || length == 0) {
    // The block goes out as the request and comes back overwritten by the reply data;
    // the request is copied into its message before the reply arrives.
    PlainRequest request;
    request.commandCode = 33;
    request.messageId = camlink::kMsgGetDevelopParams;
    request.payload = block;
    request.payloadLength = length;
    request.destination = block;
    request.replyDataLength = length;
    request.timeoutMs = kRequestTimeOut;
    result = PlainExchange(*this, request);
  }
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::releaseControlEx(uint32_t controlCode, uint32_t paramSize,
                                          const void* params, uint32_t replySize, void* reply) {
  constexpr uint32_t kControlHeaderSize = 8;  // control code and parameter size
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlEx is called"
      "=========================");
  QZ_LOG("\tCode (%ld) sizeOfParam (%ld) ", camlink::AsLong(controlCode),
         camlink::AsLong(paramSize));
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err in qzLLCommObject::releaseControlEx().");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  QZ_LOG("qzLLCommObject::enter releaseControlEx");

  if (params == nullptr && paramSize != 0) {
    _ReleaseBlockMutex();
    return qzLLERROR_INVALID;
  }
  // NewPCMessage refuses a length that does not fit 32 bits.
  uint8_t* message = paramSize <= UINT32_MAX - kControlHeaderSize
                         ? NewPCMessage(camlink::kMsgReleaseControl, kControlHeaderSize + paramSize)
                         : nullptr;
  if (message == nullptr) {
    QZ_LOG("DEmem_Calloc err in qzLLCommObject::releaseControlEx().");
    _ReleaseBlockMutex();
    return qzLLERROR_NO_MEMORY;
  }
  plat::put_u32(message + 16, controlCode);
  plat::put_u32(message + 20, paramSize);
  if (paramSize != 0) std::memcpy(message + 24, params, paramSize);
  const uint32_t messageLength = plat::get_u32(message + camlink::kOffMessageLength);

  uint32_t result = qzOK;
  uint32_t receiveSize = 0;
  // The extended reply carries 8 bytes (echoed control code, one word) before the data.
  uint8_t* receive = replySize <= UINT32_MAX - camlink::kExtendedResponseHeaderSize
                         ? _AllocReceiveMessageBuffer(replySize + kControlHeaderSize, &receiveSize)
                         : nullptr;
  if (receive == nullptr) {
    QZ_LOG("_AllocReceiveMessageBuffer err in qzLLCommObject::releaseControlEx().");
    result = qzLLERROR_NO_MEMORY;
  } else {
    const uint32_t sent = qzlUSBSendRemoteAPICommand(27, 0, message, messageLength, receive,
                                                     receiveSize, kRequestTimeOut);
    if (sent != qzOK) {
      QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in baseReleaseControlEx().",
             static_cast<unsigned long>(sent));
    }
    result = _GetDataFromMesssage(reply, receive, ReplyId(camlink::kMsgReleaseControl), controlCode,
                                  replySize);
    DEmem_Free(receive);
  }
  DEmem_Free(message);

  if (result != qzOK) {
    QZ_LOG(" +++++++ error(%lx) in baseReleaseControlEx().", static_cast<unsigned long>(result));
  }
  QZ_LOG("exit error(%lx) in baseReleaseControlEx().", static_cast<unsigned long>(result));
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlEx exit "
      "=========================");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::releaseControlGetViewFinderData(uint32_t* length) {
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlGetViewFinderData is called"
      "=========================");
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  QZ_LOG("%s", kStartGetDataLine);
  uint32_t result = qzLLERROR_INVALID;  // no place for the length
  if (length == nullptr) {
    _ReleaseBlockMutex();
  } else {
    // Releases the block mutex itself unless it armed a data phase.
    result = StartBulkInRequest(*this, camlink::kMsgViewFinderData, {0, _BulkInBlockSize()},
                                nullptr, 0x8000001c, kBulkInTimeOut,
                                "baseReleaseControlGetViewFinderData", length);
  }
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlGetViewFinderData exit"
      "=========================");
  return result;
}

uint32_t qzLLCommObject::releaseControlGetReleaseData(uint32_t first, uint32_t second,
                                                      uint32_t* length) {
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err in releaseControlGetReleaseData");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlGetReleaseData is called"
      "=========================");
  QZ_LOG("%s", kStartGetDataLine);
  uint32_t result = qzLLERROR_INVALID;  // no place for the length
  if (length == nullptr) {
    _ReleaseBlockMutex();
  } else {
    result = StartBulkInRequest(*this, camlink::kMsgReleaseData,
                                {0, _BulkInBlockSize(), first, second}, nullptr, 0x8000001d,
                                kBulkInTimeOut, "baseReleaseControlGetReleasedData", length);
  }
  QZ_LOG(
      "======================= qzLLCommObject::releaseControlGetReleaseData exit"
      "=========================");
  return result;
}

namespace {

// Slots 34 to 39: one short request without reply data.
uint32_t ShortRequest(qzLLCommObject& object, uint32_t commandCode, uint32_t requestId,
                      const void* payload, uint32_t payloadLength) {
  if (!object._EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint32_t result = qzLLERROR_INVALID;
  if (payload != nullptr || payloadLength == 0) {
    result = object._rapiMultiMsgProc(commandCode, requestId, ReplyId(requestId), payload,
                                      payloadLength);
  }
  object._ReleaseBlockMutex();
  return result;
}

uint32_t ShortValueRequest(qzLLCommObject& object, uint32_t commandCode, uint32_t requestId,
                           uint32_t value) {
  uint8_t payload[4];
  plat::put_u32(payload, value);
  return ShortRequest(object, commandCode, requestId, payload, sizeof payload);
}

}  // namespace

uint32_t qzLLCommObject::multiMsgNoParamA() {
  return ShortRequest(*this, 62, camlink::kMsgShortNoParamA, nullptr, 0);
}

uint32_t qzLLCommObject::multiMsgNoParamB() {
  return ShortRequest(*this, 63, camlink::kMsgShortNoParamB, nullptr, 0);
}

uint32_t qzLLCommObject::multiMsgNoParamC() {
  return ShortRequest(*this, 64, camlink::kMsgShortNoParamC, nullptr, 0);
}

uint32_t qzLLCommObject::multiMsgValueA(uint32_t value) {
  return ShortValueRequest(*this, 65, camlink::kMsgShortValueA, value);
}

uint32_t qzLLCommObject::multiMsgValueB(uint32_t value) {
  return ShortValueRequest(*this, 66, camlink::kMsgShortValueB, value);
}

uint32_t qzLLCommObject::multiMsgBlock(uint32_t length, const void* block) {
  return ShortRequest(*this, 67, camlink::kMsgShortBlock, block, length);
}

uint32_t qzLLCommObject::baseGetPrintData(uint32_t* length) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  if (length == nullptr) {
    _ReleaseBlockMutex();
    return qzLLERROR_INVALID;
  }
  return StartBulkInRequest(*this, camlink::kMsgPrintData, {_BulkInBlockSize()}, nullptr,
                            0x80000044, kBulkInTimeOut, "baseGetPrintData", length);
}

uint32_t qzLLCommObject::getCameraRecords(void* header, uint32_t count, void* records) {
  // This slot reports a mutex time-out as a port failure.
  if (!_EnterBlockMutex()) return qzLLERROR_PORT_FAILED;
  uint32_t result =
      _rapiMultiMsgProc(73, camlink::kMsgRecordsHeader, ReplyId(camlink::kMsgRecordsHeader),
                        nullptr, 0, header, kCameraRecordHeaderSize);
  if (result == qzOK && count != 0 && records == nullptr) result = qzLLERROR_INVALID;
  // The requests are identical; the camera answers each with its next record.
  auto* area = static_cast<uint8_t*>(records);
  for (uint32_t i = 0; result == qzOK && i < count; ++i) {
    result =
        _rapiMultiMsgProc(74, camlink::kMsgRecord, ReplyId(camlink::kMsgRecord), nullptr, 0,
                          area + static_cast<size_t>(i) * kCameraRecordSize, kCameraRecordSize);
  }
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::getCustomizeData(uint32_t kind, uint32_t* length) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  if (length == nullptr) {
    _ReleaseBlockMutex();
    return qzLLERROR_INVALID;
  }
  const uint32_t blockSize = _BulkInBlockSize();
  return StartBulkInRequest(*this, camlink::kMsgGetCustomize, {0, kind, blockSize, blockSize},
                            nullptr, 0x8000004b, kBulkInTimeOut, "getCustomizeData", length);
}

uint32_t qzLLCommObject::setCustomizeData(uint32_t first, uint32_t second, uint32_t length,
                                          uint32_t fourth, const void* data) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint32_t replySize = 0;
  uint8_t* reply = camlink::NewBulkOutReply(&replySize);
  if (reply == nullptr) {
    _ReleaseBlockMutex();
    return qzLLERROR_NO_MEMORY;
  }
  if (length > kCustomizeDataMax || (data == nullptr && length != 0)) {
    DEmem_Free(reply);
    _ReleaseBlockMutex();
    return qzLLERROR_INVALID;
  }
  uint8_t* message = NewPCMessage(camlink::kMsgSetCustomize, 16 + length);
  if (message == nullptr) {
    DEmem_Free(reply);
    _ReleaseBlockMutex();
    return qzLLERROR_NO_MEMORY;
  }
  plat::put_u32(message + 16, first);
  plat::put_u32(message + 20, second);
  plat::put_u32(message + 24, fourth);
  plat::put_u32(message + 28, length);
  if (length != 0) std::memcpy(message + 32, data, length);
  // Announces the message, writes it as the data phase (usbWriteData takes the block
  // mutex once more, which this thread already holds) and returns the reply's errCode.
  const uint32_t result = BulkOutSequence(*this, 0x4000004c, message, reply, replySize,
                                          kRequestTimeOut, "setCustomizeData");
  DEmem_Free(message);
  DEmem_Free(reply);
  _ReleaseBlockMutex();
  return result;
}
