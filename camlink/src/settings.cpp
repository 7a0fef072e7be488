// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::getCameraInfo(uint32_t /*selector*/, void* /*out*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::setCameraInfo(uint32_t /*selector*/, void* /*in*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::setNotificationCallback(qzNotificationCB /*callback*/, uintptr_t /*userData*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getModelDescrip(void* /*out*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::setUILock(uint32_t /*lockValue*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::resetUILock() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getCameraFlags(uint32_t* /*flags*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetCameraProperty(CameraProperty* /*property*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetCameraTime(uint32_t* /*cameraTime*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiSetCameraTime(uint32_t /*cameraTime*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiSetOwnerName(const char* /*owner*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetFileNamePrefix(uint8_t /*prefix*/[12]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiSetFileNamePrefix(const uint8_t /*prefix*/[12]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetBuzzerSetting(uint32_t* /*setting*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiSetBuzzerSetting(uint32_t /*setting*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetCurrentBatteryStatus(uint32_t* /*status*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetBodyID(uint32_t* /*bodyId*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiGetCameraFunctionInfo(uint8_t /*info*/[832]) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::_rapiPostConnectRequest() {
  return kNotBuiltYet;
}

void qzLLCommObject::_FirmwareVersionToText(uint32_t /*word*/, char* /*text*/) {

}

bool qzLLCommObject::_FunctionTableEntry(uint32_t /*index*/, uint32_t* /*value*/) const {
  return false;
}
