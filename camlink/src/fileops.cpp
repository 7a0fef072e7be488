// Camera file operations: folders, directory listings, whole files, file handles,
// writes in blocks, deletion, attributes and time stamps.
//
// Operations whose answer is bulk data only start the transfer: they report the length
// the camera announced and return holding m_mutex; the client reads the data with
// usbReadData from the same thread.
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "exchange.h"
#include "platform/camera_time.h"
#include "platform/le_bytes.h"
#include "request_codes.h"
#include "trace.h"

namespace {

// Used for the reply wait of _rapiMultiMsgProc and for the announcement of a file write;
// PlainRequest's own default is the same 15000 ms, so requests that do not set timeoutMs wait as
// long.
constexpr uint32_t kStandardTimeoutMs = 15000;
// Wait for the camera's length announcement when a file read starts (getFile,
// getJpegParsingHeader, readFile); the data itself is read later under the data-phase time-out.
constexpr uint32_t kReadStartTimeoutMs = 10000;
// Three minutes, because the camera announces a listing's length only after it has walked the
// requested folders.
constexpr uint32_t kGetDirTimeoutMs = 180000;

// Carries the stream-in bit 0x80000000, so the camera answers with an announced length followed by
// bulk data.
constexpr uint32_t kGetFileCommand = 0x80000006;
// Part selector sent as the first payload word of the file read; 0 asks for the whole file.
constexpr uint32_t kPartWholeFile = 0;
constexpr uint32_t kPartJpegHeader = 1;
// Carries the stream-out bit 0x40000000: the message is announced first and then written as the
// data phase.
constexpr uint32_t kPutFileCommand = 0x40000007;
constexpr uint32_t kPutFileKind = 2;
// Upper bound on the data bytes of one write message; WriteFileBlock rejects anything longer with
// qzLLERROR_INVALID before building a message.
constexpr uint32_t kMaxPutFileData = 65536;
constexpr uint32_t kGetDirCommand = 0x80000005;
// Flag bit in a subtree record's first byte: when set, a second NUL-terminated string follows the
// name.
constexpr uint8_t kDirSubtreeSecondString = 0x40;

// Length without the NUL; every caller adds 1 so that the terminator is sent too.
uint32_t TextLength(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }

// A plain exchange whose payload is one NUL-terminated text.
uint32_t TextRequest(qzLLCommObject& object, uint32_t commandCode, uint32_t messageId,
                     const char* text, uint32_t timeoutMs, const char* logName) {
  // No destination is set, so only the reply's errCode decides the result and no reply data is
  // copied out.
  camlink::PlainRequest request;
  request.commandCode = commandCode;
  request.messageId = messageId;
  request.payload = text;
  request.payloadLength = TextLength(text) + 1;
  request.timeoutMs = timeoutMs;
  request.logName = logName;
  return camlink::PlainExchange(object, request);
}

// A plain exchange whose payload is an optional u32 value followed by a file list.
uint32_t FileListRequest(qzLLCommObject& object, uint32_t commandCode, uint32_t messageId,
                         const uint32_t* value, const char* fileList, const char* logName) {
  // Includes the closing empty name, so the list is sent with both of its final NULs.
  const uint32_t listLength = qzLLCommObject::_LenFileList(fileList);
  const uint32_t valueLength = value != nullptr ? 4 : 0;
  uint8_t* payload = DEmem_Calloc(valueLength + listLength);
  if (payload == nullptr) return qzLLERROR_NO_MEMORY;
  // Payload layout: the optional value word at byte 0, then the list; without a value the list
  // starts at byte 0.
  if (value != nullptr) plat::put_u32(payload, *value);
  std::memcpy(payload + valueLength, fileList, listLength);
  camlink::PlainRequest request;
  request.commandCode = commandCode;
  request.messageId = messageId;
  request.payload = payload;
  request.payloadLength = valueLength + listLength;
  request.logName = logName;
  const uint32_t result = camlink::PlainExchange(object, request);
  DEmem_Free(payload);
  return result;
}

// getFile and getJpegParsingHeader: the same request with another part selector.
uint32_t StartFileRead(qzLLCommObject& object, const char* path, uint32_t part, uint32_t blockSize,
                       const char* logName, uint32_t* length) {
  // Payload: part and block size as two words, then the path with its NUL. A 10-character path
  // gives 8 + 11 = 19 payload bytes and a 35-byte message.
  return camlink::StartBulkInRequest(object, camlink::kMsgGetFile, {part, blockSize}, path,
                                     kGetFileCommand, kReadStartTimeoutMs, logName, length);
}

// putFile and putFileEx (which also logs what it writes); the caller holds m_mutex.
uint32_t WriteFileBlock(qzLLCommObject& object, const char* path, uint32_t length, uint32_t kind,
                        uint32_t offset, const void* data, bool logBlock) {
  uint32_t replySize = 0;
  // Allocated before the length check, as NewBulkOutReply requires, so the rejected-length path
  // below must free it.
  uint8_t* reply = camlink::NewBulkOutReply(&replySize);
  if (reply == nullptr) return qzLLERROR_NO_MEMORY;
  // One message carries at most 64 KiB of file data; longer files go in several calls.
  if (length > kMaxPutFileData) {
    DEmem_Free(reply);
    return qzLLERROR_INVALID;
  }
  const uint32_t pathLength = TextLength(path);
  // Payload: kind, offset and length (12 bytes), the path with its NUL, then the data. A path of 3
  // characters and 100 data bytes gives 12 + 4 + 100 = 116 payload bytes, a 132-byte message.
  uint8_t* message = camlink::NewPCMessage(camlink::kMsgPutFile, 12 + pathLength + 1 + length);
  if (message == nullptr) {
    DEmem_Free(reply);
    return qzLLERROR_NO_MEMORY;
  }
  plat::put_u32(message + 16, kind);
  plat::put_u32(message + 20, offset);
  plat::put_u32(message + 24, length);
  std::memcpy(message + 28, path, pathLength + 1);
  // Skipped for length 0, which is what lets putFile and putFileEx accept a null data pointer in
  // that case.
  if (length != 0) std::memcpy(message + 28 + pathLength + 1, data, length);
  if (logBlock) {
    QZ_LOG("***** file path %s ********\n\r.", path);
    QZ_LOG("*****\t\toffset %ld *****\n\r.", camlink::AsLong(offset));
    QZ_LOG("*****\t\tlength %ld *****\n\r.", camlink::AsLong(length));
  }
  // Both putFile and putFileEx log their failures under the name basePutFile.
  const uint32_t result = camlink::BulkOutSequence(object, kPutFileCommand, message, reply,
                                                   replySize, kStandardTimeoutMs, "basePutFile");
  DEmem_Free(message);
  DEmem_Free(reply);
  return result;
}

}  // namespace

// Adds each name plus its NUL until it meets an empty name, then one byte for that final NUL. For
// "a\0bc\0\0" the result is 2 + 3 + 1 = 6; an empty list "\0" gives 1.
uint32_t qzLLCommObject::_LenFileList(const char* fileList) {
  uint32_t length = 0;
  const char* name = fileList;
  while (*name != '\0') {
    const uint32_t nameLength = TextLength(name);
    length += nameLength + 1;
    name += nameLength + 1;
  }
  return length + 1;  // the closing empty name
}

// Walks records of flag byte, name and NUL, plus a second string when the flag bit 0x40 is set. A
// record 0x40 "D" "x" counts 1 + 2 + 2 = 5, and the closing record adds 2, giving 7.
uint32_t qzLLCommObject::_LenDirSubtree(const uint8_t* dirSubtrees) {
  uint32_t length = 0;
  const uint8_t* record = dirSubtrees;
  for (;;) {
    const uint8_t flags = record[0];
    const char* name = reinterpret_cast<const char*>(record + 1);
    const uint32_t nameLength = TextLength(name);
    // Only the name's length marks the closing record; its flag byte is counted but not examined.
    if (nameLength == 0) return length + 2;  // closing record: flag byte and NUL
    uint32_t recordLength = 1 + nameLength + 1;
    if (flags & kDirSubtreeSecondString) {
      recordLength += TextLength(name + nameLength + 1) + 1;
    }
    length += recordLength;
    record += recordLength;
  }
}

// Keeps the low 30 bits of function-table entry 0; when the entry is not available, 0x1400 (5120)
// bytes are used.
uint32_t qzLLCommObject::_BulkInBlockSize() const {
  uint32_t entry = 0;
  if (_FunctionTableEntry(0, &entry)) return entry & 0x3FFFFFFF;
  return camlink::kDefaultBulkInBlockSize;
}

// Unlike the other plain requests, the reply id is passed in explicitly and the sent and echoed
// TransactionTags are logged. A failed send still ends in the reply check's result.
uint32_t qzLLCommObject::_rapiMultiMsgProc(uint32_t commandCode, uint32_t requestId,
                                           uint32_t replyId, const void* payload,
                                           uint32_t payloadLength, void* destination,
                                           uint32_t replyDataLength) {
  camlink::PlainRequest request;
  request.commandCode = commandCode;
  request.messageId = requestId;
  request.replyId = replyId;
  request.payload = payload;
  request.payloadLength = payloadLength;
  request.destination = destination;
  request.replyDataLength = replyDataLength;
  request.timeoutMs = kStandardTimeoutMs;
  request.logName = "_rapiMultiMsgProc";
  request.logCheckConst = true;
  return camlink::PlainExchange(*this, request);
}

// Only proves that the block mutex can be taken: it returns qzOK once the mutex is released, or
// the time-out code.
uint32_t qzLLCommObject::reservedOperation(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  _ReleaseBlockMutex();
  return qzOK;
}

// Payload: 168 zero bytes, then the text with its NUL. The text "ab" gives 168 + 3 = 171 bytes.
uint32_t qzLLCommObject::baseStringRequest(const char* text, uint32_t /*a*/, uint32_t /*b*/) {
  if (text == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  // Two zero words and a 160-byte text field (all zero), then the caller's text.
  constexpr uint32_t kTextOffset = 4 + 4 + 160;
  const uint32_t textLength = TextLength(text);
  // Starts as the out-of-memory code, so a failed allocation returns it while still reaching the
  // release below.
  uint32_t result = qzLLERROR_NO_MEMORY;
  uint8_t* payload = DEmem_Calloc(kTextOffset + textLength + 1);
  if (payload != nullptr) {
    std::memcpy(payload + kTextOffset, text, textLength + 1);
    camlink::PlainRequest request;
    request.commandCode = 12;
    request.messageId = camlink::kMsgStringRequest;
    request.payload = payload;
    request.payloadLength = kTextOffset + textLength + 1;
    request.timeoutMs = 20000;
    request.logName = "baseStringRequest";
    result = camlink::PlainExchange(*this, request);
    DEmem_Free(payload);
  }
  _ReleaseBlockMutex();
  return result;
}

// Returns still holding m_mutex when the camera announces a non-zero length; the client then reads
// the listing with usbReadData from the same thread.
uint32_t qzLLCommObject::getDir(const uint8_t* dirSubtrees, uint32_t* length) {
  if (dirSubtrees == nullptr || length == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  QZ_LOG("======================= qzLLCommObject::getDir is called=========================");
  const uint32_t descriptionLength = _LenDirSubtree(dirSubtrees);
  uint32_t result = qzLLERROR_NO_MEMORY;
  uint8_t* message = camlink::NewPCMessage(camlink::kMsgGetDir, descriptionLength);
  if (message == nullptr) {
    // BulkInStart is never reached on this path, so the mutex it would have handled is released
    // here.
    _ReleaseBlockMutex();
  } else {
    std::memcpy(message + 16, dirSubtrees, descriptionLength);
    QZ_LOG("pPCmsg->MessageLength(%lx) _LenDirSubtree(dirSubtrees)(%lx) in baseGetDirs().",
           static_cast<unsigned long>(plat::get_u32(message + camlink::kOffMessageLength)),
           static_cast<unsigned long>(descriptionLength));
    // BulkInStart releases m_mutex itself on a failed send or a zero length, so this function
    // never releases it after this call.
    result = camlink::BulkInStart(*this, kGetDirCommand, message, kGetDirTimeoutMs, "baseGetDirs",
                                  length);
    DEmem_Free(message);
  }
  QZ_LOG("======================= qzLLCommObject::getDir exit=========================");
  return result;
}

uint32_t qzLLCommObject::baseCreateDir(const char* path) {
  if (path == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  const uint32_t result =
      TextRequest(*this, 13, camlink::kMsgCreateDir, path, 10000, "baseCreateDir");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::baseRemoveDir(const char* path) {
  if (path == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  const uint32_t result =
      TextRequest(*this, 14, camlink::kMsgRemoveDir, path, 15000, "baseRemoveDir");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::getFile(const char* path, uint32_t* length) {
  if (path == nullptr || length == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err in getFile");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  QZ_LOG("======================= qzLLCommObject::getFile is called=========================");
  // Unlike the other operations, nothing is released here: StartBulkInRequest gives the mutex back
  // on every path except an armed data phase.
  const uint32_t result =
      StartFileRead(*this, path, kPartWholeFile, _BulkInBlockSize(), "baseGetFile", length);
  QZ_LOG("======================= qzLLCommObject::getFile exit=========================");
  return result;
}

uint32_t qzLLCommObject::getJpegParsingHeader(const char* path, uint32_t* length) {
  if (path == nullptr || length == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err in getJpegParsingHeader");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  QZ_LOG(
      "======================= qzLLCommObject::getJpegParsingHeader is "
      "called=========================");
  // The header part is always asked for in blocks of the default size.
  const uint32_t result =
      StartFileRead(*this, path, kPartJpegHeader, camlink::kDefaultBulkInBlockSize,
                    "baseGetJpegParsingHeader", length);
  QZ_LOG(
      "======================= qzLLCommObject::getJpegParsingHeader exit "
      "=========================");
  return result;
}

uint32_t qzLLCommObject::putFile(const char* path, uint32_t length, uint32_t offset,
                                 const void* data) {
  QZ_LOG("======================= qzLLCommObject::putFile call =========================");
  // Checked before the mutex is taken; a null data pointer is accepted only together with length
  // 0.
  if (path == nullptr || (data == nullptr && length != 0)) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  const uint32_t result =
      WriteFileBlock(*this, path, length, kPutFileKind, offset, data, /*logBlock=*/false);
  QZ_LOG("======================= qzLLCommObject::putFile exit =========================");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::putFileEx(const char* path, uint32_t length, uint32_t kind,
                                   uint32_t offset, const void* data) {
  QZ_LOG("======================= qzLLCommObject::putFileEx call =========================");
  if (path == nullptr || (data == nullptr && length != 0)) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) {
    QZ_LOG("WaitForSingleObject err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  const uint32_t result =
      WriteFileBlock(*this, path, length, kind, offset, data, /*logBlock=*/true);
  QZ_LOG("======================= qzLLCommObject::putFileEx exit =========================");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::baseDeleteFiles(const char* fileList) {
  if (fileList == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  const uint32_t result =
      FileListRequest(*this, 8, camlink::kMsgDeleteFiles, nullptr, fileList, "baseDeleteFiles");
  if (result != qzOK) {
    QZ_LOG("Delete file error(%lx) from camera", static_cast<unsigned long>(result));
  }
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::baseSetFileAttributes(const char* fileList, uint32_t attributes) {
  if (fileList == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  // For example, 0x12345 is sent as 0x2345.
  const uint32_t value = attributes & 0xFFFF;  // the camera's attribute word is 16 bits
  const uint32_t result = FileListRequest(*this, 10, camlink::kMsgSetAttributes, &value, fileList,
                                          "baseSetFileAttributes");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::baseSetFileTimes(const char* fileList, int32_t time) {
  if (fileList == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  // The camera stamps files in local standard time counted as if it were UTC; daylight
  // saving time is deliberately not applied.
  const uint32_t value = plat::utc_to_camera_time(static_cast<uint32_t>(time));
  const uint32_t result =
      FileListRequest(*this, 11, camlink::kMsgSetTimes, &value, fileList, "baseSetFileTimes");
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::openFile(const char* path, uint32_t* handle) {
  if (path == nullptr || handle == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint8_t reply[4] = {};
  // The reply id given equals the default request id + 0x10000000. The handle is stored only when
  // the whole exchange and reply check succeed; otherwise *handle is left untouched.
  const uint32_t result = _rapiMultiMsgProc(69, camlink::kMsgOpenFile,
                                            camlink::kMsgOpenFile + camlink::kResponseIdOffset,
                                            path, TextLength(path) + 1, reply, sizeof reply);
  if (result == qzOK) *handle = plat::get_u32(reply);
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::readFile(uint32_t handle, uint32_t wanted, uint32_t* length) {
  if (length == nullptr) return qzLLERROR_INVALID;
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  // Payload words: handle, block size and the wanted byte count; no text follows. As with getFile,
  // the mutex stays held when a data phase is armed.
  return camlink::StartBulkInRequest(*this, camlink::kMsgReadFile,
                                     {handle, _BulkInBlockSize(), wanted}, nullptr, 0x80000046,
                                     kReadStartTimeoutMs, "readFile", length);
}

uint32_t qzLLCommObject::seekFile(uint32_t handle, uint32_t offset, uint32_t origin) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint8_t payload[12];
  plat::put_u32(payload, handle);
  plat::put_u32(payload + 4, offset);
  plat::put_u32(payload + 8, origin);
  camlink::PlainRequest request;
  request.commandCode = 71;
  request.messageId = camlink::kMsgSeekFile;
  request.payload = payload;
  request.payloadLength = sizeof payload;
  request.logName = "seekFile";
  request.logCheckConst = true;
  // A failed send returns the send's own error instead of the reply check's result, which on an
  // empty receive message would be 0x2000060.
  request.sendFailureIsResult = true;
  const uint32_t result = camlink::PlainExchange(*this, request);
  _ReleaseBlockMutex();
  return result;
}

uint32_t qzLLCommObject::closeFile(uint32_t handle) {
  if (!_EnterBlockMutex()) return qzBLOCK_MUTEX_TIMEOUT;
  uint8_t payload[4];
  plat::put_u32(payload, handle);
  // Only the 4-byte handle is sent; no reply destination is passed.
  const uint32_t result = _rapiMultiMsgProc(72, camlink::kMsgCloseFile,
                                            camlink::kMsgCloseFile + camlink::kResponseIdOffset,
                                            payload, sizeof payload);
  _ReleaseBlockMutex();
  return result;
}
