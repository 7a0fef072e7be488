// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::ScanMngrOpenPort(const char* /*name*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrClosePort() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrGetUSBScanDrvVersion(USBScanDrvVersion* /*version*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrReadRegistor(uint16_t /*code*/, void* /*buffer*/, uint32_t /*length*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrWriteRegistor(uint16_t /*code*/, const void* /*buffer*/, uint32_t /*length*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrReadData(void* /*buffer*/, uint32_t /*wanted*/, uint32_t* /*read*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::ScanMngrWriteData(const void* /*buffer*/, uint32_t /*length*/, uint32_t* /*written*/, uint32_t /*timeoutMs*/) {
  return kNotBuiltYet;
}
