// The USB message transport: control requests on the control pipe and the message
// exchanges on register 0x10 and the bulk pipes.
//
// Every message is a 64-byte header (dataLength u32 at 0, category u16 at 4, param u32
// at 6, 54 reserved zero bytes) followed by its payload, written and read byte by byte.
// Each operation allocates its messages, finishes its exchange and frees them before it
// returns; a port failure of any kind becomes 0x2000002 here.
//
// Thread-safety: none of its own. The callers run one exchange at a time per object.
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "platform/clock.h"
#include "platform/le_bytes.h"
#include "trace.h"

namespace {

// Byte offsets into the 64-byte header. The param word at offset 6 is not 4-byte aligned, so it is
// read and written only through the plat byte helpers.
constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kOffsetDataLength = 0;
constexpr uint32_t kOffsetCategory = 4;
constexpr uint32_t kOffsetParam = 6;

// Message categories.
constexpr uint16_t kCategoryControl = 0x0000;
// Each command category 0x02nn is answered by the response category 0x03nn with the same low byte,
// as the Exchange table below pairs them; 0x0403 marks the data message that QZUSB_PutData writes.
constexpr uint16_t kCategoryCommand = 0x0201;
constexpr uint16_t kCategoryCommandStreamIn = 0x0202;
constexpr uint16_t kCategoryAnnounceStreamOut = 0x0203;
constexpr uint16_t kCategoryResponse = 0x0301;
constexpr uint16_t kCategoryResponseStreamIn = 0x0302;
constexpr uint16_t kCategoryResponseStreamOut = 0x0303;
constexpr uint16_t kCategoryData = 0x0403;

// Register request codes.
constexpr uint16_t kRegGetDeviceID = 0x01;
// Register codes for ScanMngrReadRegistor and ScanMngrWriteRegistor; register 0x10 carries the
// command message of every exchange.
constexpr uint16_t kRegGetNegotiation = 0x04;
constexpr uint16_t kRegResetBulkIn = 0x05;
constexpr uint16_t kRegResetBulkOut = 0x06;
constexpr uint16_t kRegMessage = 0x10;
constexpr uint16_t kRegSetNegotiation = 0x11;
constexpr uint16_t kRegWakeUp = 0x55;
constexpr uint16_t kRegShutDown = 0x66;

// These waits are passed to the port calls. kWakeUpTimeOut is also the overall limit of the
// wake-up loop, measured with plat::tick_count, and kResetBulkInPause is the pause given to
// plat::sleep_ms.
constexpr uint32_t kControlTimeOut = 3000;
constexpr uint32_t kWakeUpTimeOut = 5000;
constexpr uint32_t kNegotiationAnswerTimeOut = 5000;
constexpr uint32_t kResetBulkInPause = 100;

// Wake-up answer byte.
constexpr uint8_t kResponceCode = 0x43;
// Wake-up answers besides kResponceCode; any byte not listed here ends the wait as a wake-up
// timeout.
constexpr uint8_t kAlreadyConnected = 0x41;
constexpr uint8_t kCannotWakeUp = 0x45;
constexpr uint8_t kWakingUp = 0x49;

// Payload sizes: the device-id answer holds six words (the version, one more word and four
// negotiation words), the negotiation data four words and a return code one word.
constexpr uint32_t kDeviceIDDataSize = 24;
constexpr uint32_t kNegotiationDataSize = 16;
constexpr uint32_t kReturnCodeSize = 4;

// Memory failures of the transport are traced at level 0.
#define QZ_LOG_MEMORY(...) _LogMessage(kLogLevelTransportMemory, 0, __VA_ARGS__)

// Reads the param word of a received message; the stream answers carry a data length or the
// camera's code there.
uint32_t Param(const uint8_t* message) { return plat::get_u32(message + kOffsetParam); }
const uint8_t* Payload(const uint8_t* message) { return message + kHeaderSize; }

// Total length of a message with `payloadLength` bytes, or false when it cannot be
// expressed in 32 bits.
bool TotalLength(uint32_t payloadLength, uint32_t* total) {
  // Example: a payload of UINT32_MAX - 64 bytes gives a total of UINT32_MAX. One byte more would
  // wrap, so it is refused and the caller sees an allocation failure.
  if (payloadLength > UINT32_MAX - kHeaderSize) return false;
  *total = kHeaderSize + payloadLength;
  return true;
}

// Frees both messages of an exchange on every path.
class MessagePair {
 public:
  // Both pointers start null; the exchange code fills them in, and the destructor frees whatever
  // was set, since _FreeUSBMessage ignores null. The object must outlive the pair.
  explicit MessagePair(qzLLCommObject* object) : object_(object) {}
  ~MessagePair() {
    object_->_FreeUSBMessage(send);
    object_->_FreeUSBMessage(receive);
  }
  MessagePair(const MessagePair&) = delete;
  MessagePair& operator=(const MessagePair&) = delete;

  uint8_t* send = nullptr;
  uint8_t* receive = nullptr;

 private:
  qzLLCommObject* object_;
};

}  // namespace

// Builds the header and a copy of the payload in one allocation. totalLength is zeroed first, so
// it reads 0 after any failure and payloadLength + 64 after success.
uint8_t* qzLLCommObject::_CreateQZUSBMessage(const void* payload, uint32_t payloadLength,
                                             uint16_t category, uint32_t param,
                                             uint32_t* totalLength) {
  if (totalLength != nullptr) *totalLength = 0;
  if (payload == nullptr) {
    QZ_LOG(" (pSendMessage == NULL) in _CreateQZUSBMessage().");
    // Only an empty payload may be absent: there is nothing to copy from otherwise.
    if (payloadLength != 0) return nullptr;
  }
  uint32_t total = 0;
  uint8_t* message = TotalLength(payloadLength, &total) ? QZUTL_AllocMemory(total) : nullptr;
  if (message == nullptr) {
    QZ_LOG_MEMORY("QZUTL_AllocMemory Error in _CreateQZUSBMessage().");
    return nullptr;
  }
  // Only the header is cleared, because the copy below overwrites every payload byte.
  std::memset(message, 0, kHeaderSize);
  plat::put_u32(message + kOffsetDataLength, payloadLength);
  plat::put_u16(message + kOffsetCategory, category);
  plat::put_u32(message + kOffsetParam, param);
  // With an empty payload the message is the bare 64-byte header.
  if (payloadLength != 0) std::memcpy(message + kHeaderSize, payload, payloadLength);
  if (totalLength != nullptr) *totalLength = total;
  return message;
}

// Allocates a zeroed receive buffer of payloadLength + 64 bytes and reports that total, or 0 on
// failure.
uint8_t* qzLLCommObject::_AllocateQZUSBMessage(uint32_t payloadLength, uint32_t* totalLength) {
  if (totalLength != nullptr) *totalLength = 0;
  uint32_t total = 0;
  uint8_t* message = TotalLength(payloadLength, &total) ? QZUTL_AllocMemory(total) : nullptr;
  if (message == nullptr) {
    QZ_LOG_MEMORY("QZUTL_AllocMemory Error in _AllocateQZUSBMessage().");
    return nullptr;
  }
  // A register read does not tell how many bytes the device returned: a short answer
  // must leave zeros behind, never earlier heap contents.
  std::memset(message, 0, total);
  if (totalLength != nullptr) *totalLength = total;
  return message;
}

void qzLLCommObject::_FreeUSBMessage(uint8_t* message) {
  if (message == nullptr) return;
  // A failed free is only traced; the caller gets no result.
  const uint32_t result = QzUtl_FreeMemory(message);
  if (result != 0) {
    QZ_LOG("QzUtl_FreeMemory Error(%lx) in _FreeUSBMessage().", static_cast<unsigned long>(result));
  }
}

uint32_t qzLLCommObject::QzUtl_CheckMessageCategory(const uint8_t* message, uint16_t category) {
  // A null message returns 0, so a missing buffer counts as a category mismatch.
  if (message == nullptr) return 0;
  return plat::get_u16(message + kOffsetCategory) == category ? 1 : 0;
}

// ---- Control requests ----------------------------------------------------------------

uint32_t qzLLCommObject::QZUSB_SendWakeUpRequest() {
  // Polls the wake-up register until the camera gives a final answer. The elapsed time is checked
  // only after a waking-up answer, and each read may itself wait up to kWakeUpTimeOut.
  const uint32_t started = plat::tick_count();
  for (;;) {
    uint8_t answer = 0;
    if (ScanMngrReadRegistor(kRegWakeUp, &answer, 1, kWakeUpTimeOut) != qzOK) {
      QZ_LOG("ScanMngrReadRegistor() error in QZUSB_SendWakeUpRequest().");
      return qzLLERROR_PORT_FAILED;
    }
    switch (answer) {
      case kResponceCode:
        return qzOK;
      case kAlreadyConnected:
        QZ_LOG("wakeupResponceCode(%x) = kAlreadyConnected in QZUSB_SendWakeUpRequest().",
               static_cast<unsigned>(answer));
        // An already-connected answer is reported as qzLLERROR_PORT_IS_IN_USE, not as success.
        return qzLLERROR_PORT_IS_IN_USE;
      case kCannotWakeUp:
        QZ_LOG("wakeupResponceCode(%x) = kCannotWakeUp in QZUSB_SendWakeUpRequest().",
               static_cast<unsigned>(answer));
        return qzLLERROR_CANNOT_WAKE_UP;
      case kWakingUp:
        // Ask again at once, until more than the wake-up time has passed since the
        // first request (unsigned difference: the tick count may wrap meanwhile).
        if (static_cast<uint32_t>(plat::tick_count() - started) > kWakeUpTimeOut) {
          QZ_LOG("TimeOut for wakeup in QZUSB_SendWakeUpRequest().");
          return qzLLERROR_WAKE_UP_TIMEOUT;
        }
        break;
      // An unknown answer byte is reported as a wake-up timeout.
      default:
        QZ_LOG("wakeupResponceCode(%x) != kResponceCode in QZUSB_SendWakeUpRequest().",
               static_cast<unsigned>(answer));
        return qzLLERROR_WAKE_UP_TIMEOUT;
    }
  }
}

// Reads the device-id register into an 88-byte buffer (64 header bytes and 24 payload bytes) and
// decodes the six words starting at offset 64. When out is null, only the read itself is checked.
uint32_t qzLLCommObject::QZUSB_SendGetDeviceIDDataRequest(DeviceIDData* out) {
  MessagePair messages(this);
  uint32_t total = 0;
  messages.receive = _AllocateQZUSBMessage(kDeviceIDDataSize, &total);
  if (messages.receive == nullptr) {
    QZ_LOG_MEMORY(
        "Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_SendGetDeviceIDDataRequest().");
    return qzLLERROR_NO_MEMORY;
  }
  if (ScanMngrReadRegistor(kRegGetDeviceID, messages.receive, total, kControlTimeOut) != qzOK) {
    QZ_LOG("ScanMngrReadRegistor() error in QZUSB_SendGetDeviceIDDataRequest().");
    return qzLLERROR_PORT_FAILED;
  }
  if (out != nullptr) {
    const uint8_t* p = Payload(messages.receive);
    out->remoteAPIVersion = plat::get_u32(p + 0);
    out->unexamined = plat::get_u32(p + 4);
    for (int i = 0; i < 4; ++i) out->negotiation[i] = plat::get_u32(p + 8 + 4 * i);
  }
  return qzOK;
}

// Same shape as the device-id read, with an 80-byte buffer; the four words from offset 64 go to
// out when out is not null.
uint32_t qzLLCommObject::QZUSB_SendGetNegotiationDataRequest(uint32_t out[4]) {
  MessagePair messages(this);
  uint32_t total = 0;
  messages.receive = _AllocateQZUSBMessage(kNegotiationDataSize, &total);
  if (messages.receive == nullptr) {
    QZ_LOG_MEMORY(
        "Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_SendGetNegotiationDataRequest().");
    return qzLLERROR_NO_MEMORY;
  }
  if (ScanMngrReadRegistor(kRegGetNegotiation, messages.receive, total, kControlTimeOut) != qzOK) {
    QZ_LOG("ScanMngrReadRegistor() error in QZUSB_SendGetNegotiationDataRequest().");
    return qzLLERROR_PORT_FAILED;
  }
  if (out != nullptr) {
    const uint8_t* p = Payload(messages.receive);
    for (int i = 0; i < 4; ++i) out[i] = plat::get_u32(p + 4 * i);
  }
  return qzOK;
}

uint32_t qzLLCommObject::QZUSB_SendSetNegotiationDataRequest(const uint32_t negotiation[4]) {
  // A null negotiation sends four zero words.
  uint8_t payload[kNegotiationDataSize] = {};
  if (negotiation != nullptr) {
    for (int i = 0; i < 4; ++i) plat::put_u32(payload + 4 * i, negotiation[i]);
  }
  MessagePair messages(this);
  uint32_t total = 0;
  // A category-0 header with param 0 and the 16-byte payload: 80 bytes written to the
  // set-negotiation register.
  messages.send = _CreateQZUSBMessage(payload, kNegotiationDataSize, kCategoryControl, 0, &total);
  if (messages.send == nullptr) {
    QZ_LOG_MEMORY(
        "Mem Alloc err (pSendUSBMessage == NULL) in QZUSB_SendSetNegotiationDataRequest().");
    return qzLLERROR_NO_MEMORY;
  }
  if (ScanMngrWriteRegistor(kRegSetNegotiation, messages.send, total, kControlTimeOut) != qzOK) {
    QZ_LOG("ScanMngrWriteRegistor() error in QZUSB_SendSetNegotiationDataRequest().");
    return qzLLERROR_PORT_FAILED;
  }
  uint8_t answer[kReturnCodeSize] = {};
  // The answer comes as a separate read: QZUSB_GetData reads a 68-byte message, checks for
  // category 0x0302 and copies its 4-byte payload into answer. Any error it reports is returned
  // unchanged.
  const uint32_t got = QZUSB_GetData(answer, kReturnCodeSize, kNegotiationAnswerTimeOut, false);
  if (got != qzOK) {
    QZ_LOG("QZUSB_GetData has errors(%ld) in QZUSB_SendSetNegotiationDataRequest().",
           static_cast<long>(got));
    return got;
  }
  // Only a zero return code completes the negotiation. Any other value becomes qzLLERROR_TRANSFER,
  // and the camera's code itself is not returned.
  if (plat::get_u32(answer) == 0) {
    QZ_LOG(" == Negotiation is complete in QZUSB_SendSetNegotiationDataRequest(). == ");
    return qzOK;
  }
  QZ_LOG("Negotiation return code is errorCode in QZUSB_SendSetNegotiationDataRequest().");
  return qzLLERROR_TRANSFER;
}

namespace {

// Shut-down and bulk-out reset: a register read whose 4-byte payload is the camera's
// return code.
struct ReturnCodeRequest {
  // The register to read and three trace texts; error_format receives the camera's code as an
  // unsigned long.
  uint16_t code;
  const char* alloc_text;
  const char* read_text;
  const char* error_format;
};

constexpr ReturnCodeRequest kShutDown = {
    kRegShutDown, "Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_SendShutDownRequest().",
    "ScanMngrReadRegistor() error in QZUSB_SendShutDownRequest().",
    "returnError(%lx) in QZUSB_SendShutDownRequest()."};
constexpr ReturnCodeRequest kResetBulkOut = {
    kRegResetBulkOut, "Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_SendResetBulkOut().",
    "ScanMngrReadRegistor() error in QZUSB_SendResetBulkOut().",
    "returnError(%lx) in QZUSB_SendResetBulkOut()."};

}  // namespace

namespace {

// Reads a 68-byte message from the register and decodes the 4-byte code at offset 64. A zero code
// gives qzOK; a nonzero code is returned as the result.
uint32_t SendReturnCodeRequest(qzLLCommObject* object, const ReturnCodeRequest& r) {
  MessagePair messages(object);
  uint32_t total = 0;
  messages.receive = object->_AllocateQZUSBMessage(kReturnCodeSize, &total);
  if (messages.receive == nullptr) {
    QZ_LOG_MEMORY("%s", r.alloc_text);
    return qzLLERROR_NO_MEMORY;
  }
  if (object->ScanMngrReadRegistor(r.code, messages.receive, total, kControlTimeOut) != qzOK) {
    QZ_LOG("%s", r.read_text);
    return qzLLERROR_PORT_FAILED;
  }
  const uint32_t code = plat::get_u32(Payload(messages.receive));
  if (code != 0) {
    // The format is one of the two constant texts above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    _LogMessage(kLogLevelDefault, 0, r.error_format, static_cast<unsigned long>(code));
#pragma GCC diagnostic pop
    return code;
  }
  return qzOK;
}

}  // namespace

uint32_t qzLLCommObject::QZUSB_SendShutDownRequest() {
  return SendReturnCodeRequest(this, kShutDown);
}

uint32_t qzLLCommObject::QZUSB_SendResetBulkOut() {
  return SendReturnCodeRequest(this, kResetBulkOut);
}

uint32_t qzLLCommObject::QZUSB_SendResetBulkIn() {
  MessagePair messages(this);
  uint32_t total = 0;
  // A header-only message of 64 bytes, with category 0 and param 0, is written to the bulk-in
  // reset register.
  messages.send = _CreateQZUSBMessage(nullptr, 0, kCategoryControl, 0, &total);
  if (messages.send == nullptr) {
    QZ_LOG_MEMORY("Mem Alloc err (pSendUSBMessage == NULL) in QZUSB_SendResetBulkIn().");
    return qzLLERROR_NO_MEMORY;
  }
  if (ScanMngrWriteRegistor(kRegResetBulkIn, messages.send, total, kControlTimeOut) != qzOK) {
    QZ_LOG("ScanMngrWriteRegistor() error in QZUSB_SendResetBulkIn().");
    return qzLLERROR_PORT_FAILED;
  }
  // Give the camera time to flush its bulk-in pipe before the next request.
  plat::sleep_ms(kResetBulkInPause);
  return qzOK;
}

// ---- Message exchanges -----------------------------------------------------------------

namespace {

// What differs between the three exchanges that start with a register-0x10 command.
struct Exchange {
  // name appears in the trace texts. command_category is sent on register 0x10, answer_category is
  // the category the answer must carry, and category_stem is the trace text for a wrong category.
  const char* name;
  uint16_t command_category;
  uint16_t answer_category;
  const char* category_stem;
};

constexpr Exchange kNonStream = {"QZUSB_SendMessageNonStream", kCategoryCommand, kCategoryResponse,
                                 "QzUtl_CheckMessageCategory() error"};
constexpr Exchange kStreamIn = {"QZUSB_SendMessageStreamIn", kCategoryCommandStreamIn,
                                kCategoryResponseStreamIn, "QzUtl_CheckMessageCategory() error"};
constexpr Exchange kStreamOut = {"QZUSB_SendMessageStreamOut", kCategoryAnnounceStreamOut,
                                 kCategoryResponseStreamOut,
                                 "QzUtl_CheckMessageCategory() returns Error"};

// Sends the command message on register 0x10 and reads the answer of `answerPayload`
// bytes into messages.receive. 0, 0x2000002 or 0x2000003.
uint32_t RunExchange(qzLLCommObject* object, const Exchange& x, MessagePair& messages,
                     const void* command, uint32_t commandLength, uint32_t param,
                     uint32_t answerPayload, uint32_t timeoutMs) {
  // Both messages are allocated before any port traffic, so a memory failure sends nothing. The
  // buffers stay in messages, which the caller's MessagePair frees after the needed parts are
  // copied.
  uint32_t sendTotal = 0;
  messages.send =
      object->_CreateQZUSBMessage(command, commandLength, x.command_category, param, &sendTotal);
  if (messages.send == nullptr) {
    _LogMessage(kLogLevelTransportMemory, 0, "Mem Alloc err (pSendUSBMessage == NULL) in %s().",
                x.name);
    return qzLLERROR_NO_MEMORY;
  }
  uint32_t receiveTotal = 0;
  messages.receive = object->_AllocateQZUSBMessage(answerPayload, &receiveTotal);
  if (messages.receive == nullptr) {
    _LogMessage(kLogLevelTransportMemory, 0, "Mem Alloc err (pReceivedUSBMessage == NULL) in %s().",
                x.name);
    return qzLLERROR_NO_MEMORY;
  }
  // The same timeout applies to the register write and to the answer read.
  if (object->ScanMngrWriteRegistor(kRegMessage, messages.send, sendTotal, timeoutMs) != qzOK) {
    QZ_LOG("ScanMngrWriteRegistor timeout in %s().", x.name);
    return qzLLERROR_PORT_FAILED;
  }
  uint32_t read = 0;
  if (object->ScanMngrReadData(messages.receive, receiveTotal, &read, timeoutMs) != qzOK) {
    QZ_LOG("ScanMngrReadData timeout in %s().", x.name);
    return qzLLERROR_PORT_FAILED;
  }
  // The answer must fill the buffer exactly, answerPayload + 64 bytes; a shorter read is a port
  // failure even though the buffer was zeroed.
  if (read != receiveTotal) {
    QZ_LOG("readLength != sizeOfReceiveMsgTotalLength in %s().", x.name);
    return qzLLERROR_PORT_FAILED;
  }
  if (!qzLLCommObject::QzUtl_CheckMessageCategory(messages.receive, x.answer_category)) {
    QZ_LOG("%s in %s().", x.category_stem, x.name);
    return qzLLERROR_PORT_FAILED;
  }
  return qzOK;
}

}  // namespace

// Sends the command with param 0 and expects a 0x0301 answer whose payload is exactly replyLength
// bytes. That payload is copied to reply when reply is set and replyLength is not zero.
uint32_t qzLLCommObject::QZUSB_SendMessageNonStream(const void* command, uint32_t commandLength,
                                                    void* reply, uint32_t replyLength,
                                                    uint32_t timeoutMs) {
  MessagePair messages(this);
  const uint32_t result =
      RunExchange(this, kNonStream, messages, command, commandLength, 0, replyLength, timeoutMs);
  if (result != qzOK) return result;
  if (reply != nullptr && replyLength != 0) {
    std::memcpy(reply, Payload(messages.receive), replyLength);
  }
  return qzOK;
}

uint32_t qzLLCommObject::QZUSB_SendMessageStreamIn(const void* command, uint32_t commandLength,
                                                   uint32_t timeoutMs, uint32_t* dataLength) {
  MessagePair messages(this);
  const uint32_t result =
      RunExchange(this, kStreamIn, messages, command, commandLength, 0, 0, timeoutMs);
  if (result != qzOK) return result;
  // The answer is a bare 64-byte header, and its param word is handed back as dataLength.
  if (dataLength != nullptr) *dataLength = Param(messages.receive);
  return qzOK;
}

uint32_t qzLLCommObject::QZUSB_SendMessageStreamOut(uint32_t dataLength, uint32_t timeoutMs,
                                                    uint32_t* cameraCode) {
  MessagePair messages(this);
  // The announcement carries the total length of the data message to come.
  const uint32_t result =
      RunExchange(this, kStreamOut, messages, nullptr, 0, dataLength + kHeaderSize, 0, timeoutMs);
  if (result != qzOK) return result;
  // A nonzero camera code is traced and handed back through cameraCode, yet the function still
  // returns qzOK; only transport errors become the result.
  const uint32_t code = Param(messages.receive);
  if (code != 0) {
    QZ_LOG("Camera returns Error(%lx) in QZUSB_SendMessageStreamOut().",
           static_cast<unsigned long>(code));
  }
  if (cameraCode != nullptr) *cameraCode = code;
  return qzOK;
}

// In raw mode, length bytes are read straight into buffer with no header or category check.
// Otherwise a message of length + 64 bytes is read into a zeroed buffer, must carry category
// 0x0302, and only its payload is copied to buffer. The elapsed ticks and the size read are traced
// on every path.
uint32_t qzLLCommObject::QZUSB_GetData(void* buffer, uint32_t length, uint32_t timeoutMs,
                                       bool raw) {
  const uint32_t started = plat::tick_count();
  uint32_t result = qzOK;
  uint32_t size = 0;
  MessagePair messages(this);
  uint8_t* target = static_cast<uint8_t*>(buffer);

  if (raw) {
    size = length;
  } else {
    messages.receive = _AllocateQZUSBMessage(length, &size);
    target = messages.receive;
    if (messages.receive == nullptr) {
      QZ_LOG_MEMORY("Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_GetData().");
      result = qzLLERROR_NO_MEMORY;
      // With size 0 the read is skipped and the closing trace shows a size of 0.
      size = 0;
    }
  }

  if (result == qzOK) {
    uint32_t read = 0;
    if (ScanMngrReadData(target, size, &read, timeoutMs) != qzOK) {
      QZ_LOG("ScanMngrReadData timeout in QZUSB_GetData().");
      result = qzLLERROR_PORT_FAILED;
    } else if (read != size) {
      QZ_LOG("readLength != sizeOfReceiveMsgTotalLength in QZUSB_GetData().");
      result = qzLLERROR_PORT_FAILED;
    } else if (!raw) {
      if (QzUtl_CheckMessageCategory(messages.receive, kCategoryResponseStreamIn)) {
        // The payload reaches buffer only after the size and category checks pass, so buffer is
        // left untouched when they fail.
        if (length != 0) std::memcpy(buffer, Payload(messages.receive), length);
      } else {
        QZ_LOG("QzUtl_CheckMessageCategory() returns Error in QZUSB_GetData().");
        result = qzLLERROR_PORT_FAILED;
      }
    }
  }

  QZ_LOG("Time(%ld) Size(%ld)\n\r", camlink::AsLong(plat::tick_count() - started),
         camlink::AsLong(size));
  return result;
}

// Writes data as one 0x0403 message of length + 64 bytes through the data-write call. It then
// reads an answer of replyLength + 64 bytes that must carry 0x0303, and copies its payload to
// reply when reply is set and replyLength is not zero.
uint32_t qzLLCommObject::QZUSB_PutData(const void* data, uint32_t length, void* reply,
                                       uint32_t replyLength, uint32_t timeoutMs) {
  MessagePair messages(this);
  uint32_t sendTotal = 0;
  // Both buffers are ready before anything is written, so a memory failure leaves the pipe
  // untouched.
  messages.send = _CreateQZUSBMessage(data, length, kCategoryData, 0, &sendTotal);
  if (messages.send == nullptr) {
    QZ_LOG_MEMORY("Mem Alloc err (pSendUSBMessage == NULL) in QZUSB_PutData().");
    return qzLLERROR_NO_MEMORY;
  }
  uint32_t receiveTotal = 0;
  messages.receive = _AllocateQZUSBMessage(replyLength, &receiveTotal);
  if (messages.receive == nullptr) {
    QZ_LOG_MEMORY("Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_PutData().");
    return qzLLERROR_NO_MEMORY;
  }
  uint32_t written = 0;
  if (ScanMngrWriteData(messages.send, sendTotal, &written, timeoutMs) != qzOK) {
    QZ_LOG("ScanMngrWriteData timeout in QZUSB_PutData().");
    return qzLLERROR_PORT_FAILED;
  }
  // A partial write is a port failure, and the rest is not sent.
  if (written != sendTotal) {
    QZ_LOG("wrritenLength != sizeOfSendMsgTotalLength in QZUSB_PutData().");
    return qzLLERROR_PORT_FAILED;
  }
  uint32_t read = 0;
  if (ScanMngrReadData(messages.receive, receiveTotal, &read, timeoutMs) != qzOK) {
    QZ_LOG("ScanMngrReadData timeout in QZUSB_PutData().");
    return qzLLERROR_PORT_FAILED;
  }
  if (read != receiveTotal) {
    QZ_LOG("readLength != sizeOfReceiveMsgTotalLength in QZUSB_PutData().");
    return qzLLERROR_PORT_FAILED;
  }
  if (!QzUtl_CheckMessageCategory(messages.receive, kCategoryResponseStreamOut)) {
    QZ_LOG("QzUtl_CheckMessageCategory() error in QZUSB_PutData().");
    return qzLLERROR_PORT_FAILED;
  }
  if (reply != nullptr && replyLength != 0) {
    std::memcpy(reply, Payload(messages.receive), replyLength);
  }
  return qzOK;
}
