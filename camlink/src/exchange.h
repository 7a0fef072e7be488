// Building blocks of every camera request: the Remote API message layout and the three
// shapes an operation's exchange takes (plain request/reply, bulk-in start, bulk-out
// sequence).
//
// Message layout (all fields u32 little-endian, written byte by byte):
//   PC message (request)   0 HeaderFormat (2)  4 MessageId  8 MessageLength (16 + payload)
//                         12 TransactionTag   16 payload
//   response               0 HeaderFormat      4 MessageId (request's + 0x10000000)
//                          8 MessageLength    12 TransactionTag (echoed)
//                         16 errCode          20 data
//   extended response     20 echoedBackControlCode  24 (not examined)  28 data
//
// Mutex contract of the helpers below: the slot operation takes m_mutex (_EnterBlockMutex)
// before it calls them. PlainExchange and BulkOutSequence never touch m_mutex; the slot
// releases it afterwards. BulkInStart finishes the slot's mutex handling itself, because
// only it knows whether a data phase was armed (see there).
//
// Thread-safety: as the object's operations; run only while the caller holds m_mutex.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "camlink/qzLLCommObject.h"

namespace camlink {

constexpr uint32_t kPCHeaderSize = 16;
constexpr uint32_t kResponseHeaderSize = 20;          // header + errCode
constexpr uint32_t kExtendedResponseHeaderSize = 28;  // + echoed control code + one word
constexpr uint32_t kResponseIdOffset = 0x10000000;
constexpr uint16_t kHeaderFormat = 2;

constexpr uint32_t kOffHeaderFormat = 0;
constexpr uint32_t kOffMessageId = 4;
constexpr uint32_t kOffMessageLength = 8;
constexpr uint32_t kOffTransactionTag = 12;
constexpr uint32_t kOffErrCode = 16;
constexpr uint32_t kOffEchoedControlCode = 20;

// Command-code direction bits (the low bits only number the command; never sent).
constexpr uint32_t kCommandStreamIn = 0x80000000u;
constexpr uint32_t kCommandStreamOut = 0x40000000u;

// Time-out of every data-phase bulk read and write, and the pause before a bulk-out.
constexpr uint32_t kDataPhaseTimeoutMs = 30000;
constexpr uint32_t kBulkOutPauseMs = 100;

// Default block size of bulk-in requests when the camera publishes none.
constexpr uint32_t kDefaultBulkInBlockSize = 0x1400;

// The stricter wait of usbReadData and usbWriteData: success only for a normal grant
// (kGranted). Before the first connect there is no mutex and the answer is false. A grant
// after an abandoned owner is given back at once, so a refused caller never keeps the
// lock it was told it did not get. Every other operation uses _EnterBlockMutex().
bool WaitBlockMutexStrict(qzLLCommObject& object);

// Fills the 16-byte header of a PC message.
void PutPCHeader(uint8_t* message, uint32_t messageId, uint32_t messageLength,
                 uint32_t transactionTag);

// A zero-filled PC message of 16 + payloadLength bytes with its header filled in
// (HeaderFormat 2, MessageLength, a fresh TransactionTag); the caller writes the payload
// from byte 16. Null when memory runs out or the length does not fit 32 bits.
// Release with DEmem_Free.
uint8_t* NewPCMessage(uint32_t messageId, uint32_t payloadLength);

// One request answered by one response message (no data phase).
struct PlainRequest {
  uint32_t commandCode = 0;
  uint32_t messageId = 0;
  uint32_t replyId = 0;           // 0: messageId + 0x10000000
  const void* payload = nullptr;  // may be null when payloadLength is 0
  uint32_t payloadLength = 0;
  void* destination = nullptr;  // receives replyDataLength bytes when not null
  uint32_t replyDataLength = 0;
  uint32_t timeoutMs = 15000;
  // Name in the send-failure line "qzlUSBSendRemoteAPICommand has error(%lx) in %s().";
  // null: no line.
  const char* logName = nullptr;
  // Log the "Check Const" line (TransactionTag sent -> tag in the reply) after the check.
  bool logCheckConst = false;
  // A failed send ends the request with the send's result instead of the reply check.
  bool sendFailureIsResult = false;
};

// Builds the PC message, allocates the receive message for the reply data, sends with
// qzlUSBSendRemoteAPICommand and returns the reply check (_GetDataFromMesssage). As the
// check's result stands also after a failed send, an exchange that left the receive
// message empty returns 0x2000060. Allocation failure: 0x2000003. Never touches m_mutex.
uint32_t PlainExchange(qzLLCommObject& object, const PlainRequest& request);

// Bulk-in start: sends `message` (a complete PC message; its MessageLength is sent) with
// a stream-in command code and reports the announced length in *length.
//   send failed:   logs "qzlUSBSendRemoteAPICommand has error(%lx) in <logName>().",
//                  releases m_mutex, returns the error (*length untouched);
//   length 0:      *length = 0, releases m_mutex, returns 0, arms nothing;
//   otherwise:     *length = announced, arms the data phase (m_total_data_length,
//                  m_read_data_length = 0, m_readDataRadyFlag = 1) and returns 0 still
//                  holding m_mutex: the client's last usbReadData releases it.
// The caller keeps ownership of `message`.
uint32_t BulkInStart(qzLLCommObject& object, uint32_t commandCode, const uint8_t* message,
                     uint32_t timeoutMs, const char* logName, uint32_t* length);

// The bulk-in start of an operation in one call: builds the PC message `messageId` whose
// payload is `words` (little-endian, from byte 16) followed by `text` with its NUL when
// `text` is not null, runs BulkInStart with it and frees it. The caller holds m_mutex;
// it is released on every path except an armed data phase, also when the message cannot
// be allocated (0x2000003).
uint32_t StartBulkInRequest(qzLLCommObject& object, uint32_t messageId,
                            std::initializer_list<uint32_t> words, const char* text,
                            uint32_t commandCode, uint32_t timeoutMs, const char* logName,
                            uint32_t* length);

// The receive message of a bulk-out sequence: room for a response with 8 data bytes
// (28 bytes). Null when it cannot be allocated; *size is its size. Allocated before
// anything else of the operation, so that a length check comes after it.
uint8_t* NewBulkOutReply(uint32_t* size);

// Bulk-out sequence: announces `message` (a complete PC message, MessageLength bytes)
// with a stream-out command code, then writes it as the data phase through the object's
// usbWriteData (slot 20) with the receive message `reply` (from NewBulkOutReply), and
// returns the reply's errCode. A refused announcement (non-zero camera code) is returned
// without writing. Failure lines: "qzlUSBSendRemoteAPICommand has error(%lx) in
// <logName>()." and "baseUSBWriteData has error(%lx) in <logName>().". Never touches
// m_mutex itself (the nested usbWriteData takes and gives back one level). The caller
// keeps `message` and `reply`.
uint32_t BulkOutSequence(qzLLCommObject& object, uint32_t commandCode, const uint8_t* message,
                         uint8_t* reply, uint32_t replySize, uint32_t timeoutMs,
                         const char* logName);

// Logs "\x81\x99Check Const\x81\x99 (0x%.8x)->(0x%.8x)" (the stars are Shift-JIS).
void LogCheckConst(uint32_t sentTag, uint32_t replyTag);

}  // namespace camlink
