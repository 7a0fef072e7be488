// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::getDrives(void* /*driveList*/, uint16_t* /*count*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::reservedOperation(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseStringRequest(const char* /*text*/, uint32_t /*a*/, uint32_t /*b*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getDir(const uint8_t* /*dirSubtrees*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseCreateDir(const char* /*path*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseRemoveDir(const char* /*path*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getFile(const char* /*path*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getJpegParsingHeader(const char* /*path*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::putFile(const char* /*path*/, uint32_t /*length*/, uint32_t /*offset*/, const void* /*data*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseDeleteFiles(const char* /*fileList*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseSetFileAttributes(const char* /*fileList*/, uint32_t /*attributes*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseSetFileTimes(const char* /*fileList*/, int32_t /*time*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::openFile(const char* /*path*/, uint32_t* /*handle*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::readFile(uint32_t /*handle*/, uint32_t /*wanted*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::seekFile(uint32_t /*handle*/, uint32_t /*offset*/, uint32_t /*origin*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::closeFile(uint32_t /*handle*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::putFileEx(const char* /*path*/, uint32_t /*length*/, uint32_t /*kind*/, uint32_t /*offset*/, const void* /*data*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiMultiMsgProc(uint32_t /*commandCode*/, uint32_t /*requestId*/, uint32_t /*replyId*/, const void* /*payload*/, uint32_t /*payloadLength*/, void* /*destination*/, uint32_t /*replyDataLength*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetLogicalDriveStrings(char /*area*/[32]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetDriveSpace(const char* /*driveWithBackslash*/, uint32_t* /*capacity*/, uint32_t* /*freeSpace*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_LenFileList(const char* /*fileList*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_LenDirSubtree(const uint8_t* /*dirSubtrees*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_BulkInBlockSize() const {
  return kNotBuiltYet;
}
