// The camera's settings and identity requests (all plain exchanges, 15000 ms), the
// property record, and the camera function table inside m_functionInfo.
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "exchange.h"
#include "platform/le_bytes.h"
#include "request_codes.h"
#include "trace.h"

namespace {

constexpr uint32_t kPropertyDataLength = 72;
constexpr uint32_t kPropertyModelOffset = 8;
constexpr uint32_t kPropertyOwnerOffset = 40;
constexpr uint32_t kPropertyNameField = 32;  // both names in the reply

constexpr uint32_t kFunctionTableOffset = 652;    // u16 entry count
constexpr uint32_t kFunctionEntriesOffset = 654;  // u32 entries
constexpr uint32_t kFunctionInfoSize = 832;
constexpr uint32_t kEntryPresent = 0x80000000u;

uint32_t Request(qzLLCommObject& object, uint32_t commandCode, uint32_t messageId,
                 const void* payload, uint32_t payloadLength, void* destination,
                 uint32_t replyDataLength, const char* logName, bool logCheckConst = false) {
  camlink::PlainRequest request;
  request.commandCode = commandCode;
  request.messageId = messageId;
  request.payload = payload;
  request.payloadLength = payloadLength;
  request.destination = destination;
  request.replyDataLength = replyDataLength;
  request.logName = logName;
  request.logCheckConst = logCheckConst;
  return camlink::PlainExchange(object, request);
}

// A u32 reply, decoded only when the request succeeded.
uint32_t WordRequest(qzLLCommObject& object, uint32_t commandCode, uint32_t messageId,
                     uint32_t* value, const char* logName, bool logCheckConst = false) {
  uint8_t reply[4] = {};
  const uint32_t result = Request(object, commandCode, messageId, nullptr, 0, reply, sizeof reply,
                                  logName, logCheckConst);
  if (result == qzOK) *value = plat::get_u32(reply);
  return result;
}

// Copies a name of the camera's 32-byte field up to its NUL into a field of `room`
// bytes. The camera need not send the NUL: the copy never reads past the reply field
// and is always terminated inside the record's field (a name that fills a field as big
// as its source loses its last character).
void CopyName(char* target, uint32_t room, const uint8_t* source) {
  uint32_t length = 0;
  while (length < kPropertyNameField && source[length] != 0) ++length;
  if (length > room - 1) length = room - 1;
  std::memcpy(target, source, length);
  target[length] = '\0';
}

}  // namespace

uint32_t qzLLCommObject::_rapiGetCameraProperty(CameraProperty* property) {
  uint8_t reply[kPropertyDataLength] = {};
  const uint32_t result = Request(*this, 15, camlink::kMsgGetProperty, nullptr, 0, reply,
                                  sizeof reply, "_rapiGetCameraProperty", true);
  if (result != qzOK) return result;
  property->flags = plat::get_u32(reply);
  property->firmwareVersion = plat::get_u32(reply + 4);
  CopyName(property->modelName, sizeof property->modelName, reply + kPropertyModelOffset);
  CopyName(property->ownerName, sizeof property->ownerName, reply + kPropertyOwnerOffset);
  return qzOK;
}

uint32_t qzLLCommObject::_rapiGetCameraTime(uint32_t* cameraTime) {
  uint8_t reply[12] = {};  // only the first word is the time
  const uint32_t result = Request(*this, 19, camlink::kMsgGetTime, nullptr, 0, reply, sizeof reply,
                                  "_rapiGetCameraTime");
  if (result == qzOK) *cameraTime = plat::get_u32(reply);
  return result;
}

uint32_t qzLLCommObject::_rapiSetCameraTime(uint32_t cameraTime) {
  uint8_t payload[12] = {};
  plat::put_u32(payload, cameraTime);
  return Request(*this, 20, camlink::kMsgSetTime, payload, sizeof payload, nullptr, 0,
                 "_rapiSetCameraTime");
}

uint32_t qzLLCommObject::_rapiSetOwnerName(const char* owner) {
  return Request(*this, 21, camlink::kMsgSetOwner, owner,
                 static_cast<uint32_t>(std::strlen(owner) + 1), nullptr, 0, "_rapiSetOwnerName");
}

uint32_t qzLLCommObject::_rapiGetFileNamePrefix(uint8_t prefix[12]) {
  return Request(*this, 22, camlink::kMsgGetPrefix, nullptr, 0, prefix, 12,
                 "_rapiGetFileNamePrefix");
}

uint32_t qzLLCommObject::_rapiSetFileNamePrefix(const uint8_t prefix[12]) {
  return Request(*this, 23, camlink::kMsgSetPrefix, prefix, 12, nullptr, 0,
                 "_rapiSetFileNamePrefix");
}

uint32_t qzLLCommObject::_rapiGetBuzzerSetting(uint32_t* setting) {
  return WordRequest(*this, 24, camlink::kMsgGetBuzzer, setting, "_rapiGetBuzzerSetting");
}

uint32_t qzLLCommObject::_rapiSetBuzzerSetting(uint32_t setting) {
  uint8_t payload[4];
  plat::put_u32(payload, setting);
  return Request(*this, 25, camlink::kMsgSetBuzzer, payload, sizeof payload, nullptr, 0,
                 "_rapiSetBuzzerSetting");
}

uint32_t qzLLCommObject::_rapiGetCurrentBatteryStatus(uint32_t* status) {
  return WordRequest(*this, 26, camlink::kMsgGetBattery, status, "_rapiGetCurrentBatteryStatus",
                     true);
}

uint32_t qzLLCommObject::_rapiGetBodyID(uint32_t* bodyId) {
  return WordRequest(*this, 34, camlink::kMsgGetBodyId, bodyId, "_rapiGetBodyID");
}

uint32_t qzLLCommObject::_rapiGetCameraFunctionInfo(uint8_t info[832]) {
  return Request(*this, 35, camlink::kMsgGetFunctionInfo, nullptr, 0, info, kFunctionInfoSize,
                 "_rapiGetCameraFunctionInfo");
}

uint32_t qzLLCommObject::_rapiPostConnectRequest() {
  return Request(*this, 35, camlink::kMsgPostConnect, nullptr, 0, nullptr, 0, nullptr);
}

bool qzLLCommObject::_FunctionTableEntry(uint32_t index, uint32_t* value) const {
  if (m_functionInfoValid != 1) return false;
  const uint32_t count = plat::get_u16(m_functionInfo + kFunctionTableOffset);
  // The record has room for 44 entries whatever count the camera claims.
  constexpr uint32_t kRoom = (kFunctionInfoSize - kFunctionEntriesOffset) / 4;
  if (index >= count || index >= kRoom) return false;
  const uint32_t entry = plat::get_u32(m_functionInfo + kFunctionEntriesOffset + 4 * index);
  if ((entry & kEntryPresent) == 0) return false;
  *value = entry & ~kEntryPresent;
  return true;
}

void qzLLCommObject::_FirmwareVersionToText(uint32_t word, char* text) {
  // Most significant part first: 0x01000200 reads 1.0.2.0.
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned part = (word >> shift) & 0xFF;
    char digits[3];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + part % 10);
      part /= 10;
    } while (part != 0);
    while (n > 0) *out++ = digits[--n];
    if (shift != 0) *out++ = '.';
  }
  *out = '\0';
}
