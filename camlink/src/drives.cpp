// The camera's drives: the drive-name list, each drive's capacity and free space, and
// the DriveList record area of getDrives (layout: see kDriveRecordSize in the header).
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "exchange.h"
#include "platform/le_bytes.h"
#include "request_codes.h"
#include "trace.h"

namespace {

constexpr uint32_t kDriveStringsCommand = 0x80000004;
constexpr uint32_t kDriveSpaceCommand = 17;
constexpr uint32_t kDriveRequestTimeoutMs = 15000;
constexpr uint32_t kDriveStringsSize = 32;  // qzStr31

struct DriveName {
  uint32_t offset;
  uint32_t length;
};

// Splits the drive-name area: every NUL closes a name, and a NUL directly followed by
// another NUL (or by the end of the area) closes the list. An area that starts with a
// NUL therefore yields one empty name, as the camera's own listing would be read.
uint32_t SplitDriveNames(const char (&area)[kDriveStringsSize],
                         DriveName (&names)[kDriveStringsSize]) {
  uint32_t count = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i < kDriveStringsSize; ++i) {
    if (area[i] != '\0') continue;
    names[count++] = DriveName{start, i - start};
    start = i + 1;
    if (start >= kDriveStringsSize || area[start] == '\0') break;
  }
  return count;
}

}  // namespace

uint32_t qzLLCommObject::_rapiGetLogicalDriveStrings(char area[32]) {
  uint8_t* message = camlink::NewPCMessage(camlink::kMsgDriveStrings, 0);
  if (message == nullptr) return qzLLERROR_NO_MEMORY;
  uint32_t announced = 0;
  uint32_t result =
      qzlUSBSendRemoteAPICommand(kDriveStringsCommand, 0, message, camlink::kPCHeaderSize,
                                 &announced, sizeof announced, kDriveRequestTimeoutMs);
  DEmem_Free(message);
  if (result != qzOK) {
    QZ_LOG("qzlUSBSendRemoteAPICommand has error(%lx) in _rapiGetLogicalDriveStrings().",
           static_cast<unsigned long>(result));
    return result;
  }
  if (announced > kDriveStringsSize) {
    QZ_LOG("ReadLength > sizeof(qzStr31) in _rapiGetLogicalDriveStrings().");
    return qzLLERROR_PORT_FAILED;
  }
  // Nothing announced, nothing to read: arming a phase of 0 bytes would leave reads
  // allowed after this request is over.
  if (announced == 0) return qzOK;

  // The whole list in one read, inside this request: m_mutex stays with the caller.
  m_total_data_length = announced;
  m_read_data_length = 0;
  m_readDataRadyFlag = 1;
  uint8_t received[kDriveStringsSize] = {};
  result = _ReadData(received, announced);
  if (result != qzOK) {
    QZ_LOG("baseUSBReadData has error(%lx) in _rapiGetLogicalDriveStrings().",
           static_cast<unsigned long>(result));
  }
  std::memcpy(area, received, announced);
  return result;
}

uint32_t qzLLCommObject::_rapiGetDriveSpace(const char* driveWithBackslash, uint32_t* capacity,
                                            uint32_t* freeSpace) {
  uint8_t reply[8] = {};
  camlink::PlainRequest request;
  request.commandCode = kDriveSpaceCommand;
  request.messageId = camlink::kMsgDriveSpace;
  request.payload = driveWithBackslash;
  request.payloadLength = static_cast<uint32_t>(std::strlen(driveWithBackslash) + 1);
  request.destination = reply;
  request.replyDataLength = sizeof reply;
  request.timeoutMs = kDriveRequestTimeoutMs;
  request.logName = "_rapiGetDriveSpace";
  const uint32_t result = camlink::PlainExchange(*this, request);
  if (result == qzOK) {
    *capacity = plat::get_u32(reply);
    *freeSpace = plat::get_u32(reply + 4);
  }
  return result;
}

uint32_t qzLLCommObject::getDrives(void* driveList, uint16_t* count) {
  if (driveList == nullptr || count == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;

  char area[kDriveStringsSize] = {};
  const uint32_t result = _rapiGetLogicalDriveStrings(area);
  if (result != qzOK) {
    _ReleaseBlockMutex();
    return result;
  }
  area[kDriveStringsSize - 1] = '\0';
  if (std::strlen(area) >= kDriveStringsSize - 1) {
    _ReleaseBlockMutex();
    return qzLLERROR_PORT_FAILED;  // no room left for the list's closing NUL
  }

  DriveName names[kDriveStringsSize];
  const uint32_t found = SplitDriveNames(area, names);
  const uint32_t written = found < *count ? found : *count;
  *count = static_cast<uint16_t>(found);

  auto* out = static_cast<uint8_t*>(driveList);
  plat::put_u32(out, written);
  for (uint32_t i = 0; i < written; ++i) {
    const DriveName& name = names[i];
    char drive[kDriveStringsSize + 1] = {};
    std::memcpy(drive, area + name.offset, name.length);
    drive[name.length] = '\\';
    uint32_t capacity = 0;
    uint32_t freeSpace = 0;
    if (_rapiGetDriveSpace(drive, &capacity, &freeSpace) != qzOK) {
      capacity = 0;  // a failed space request is not reported: the record says 0
      freeSpace = 0;
    }
    uint8_t* record = out + 4 + kDriveRecordSize * i;
    plat::put_u16(record, 1);
    plat::put_u16(record + 2, 1);
    plat::put_u32(record + 4, capacity);
    plat::put_u32(record + 8, freeSpace);
    // The next record starts right behind byte 12: only the last one has the tail room.
    const uint32_t room = i + 1 == written ? 1 + kDriveListTailRoom : 1;
    const uint32_t kept = name.length < room ? name.length : room - 1;
    std::memcpy(record + 12, area + name.offset, kept);
    record[12 + kept] = 0;
  }
  _ReleaseBlockMutex();
  return qzOK;
}
