// Placeholder: not built yet.
#include "camlink/qzLLCommObject.h"
#include "not_built.h"

uint32_t qzLLCommObject::baseSetDevelopParamSetting(uint32_t /*length*/, const void* /*block*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseGetDevelopParamSetting(uint32_t /*length*/, void* /*block*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::releaseControlEx(uint32_t /*controlCode*/, uint32_t /*paramSize*/, const void* /*params*/, uint32_t /*replySize*/, void* /*reply*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::releaseControlGetViewFinderData(uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::releaseControlGetReleaseData(uint32_t /*first*/, uint32_t /*second*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgNoParamA() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgNoParamB() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgNoParamC() {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgValueA(uint32_t /*value*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgValueB(uint32_t /*value*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::multiMsgBlock(uint32_t /*length*/, const void* /*block*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::baseGetPrintData(uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getCameraRecords(void* /*header*/, uint32_t /*count*/, void* /*records*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::getCustomizeData(uint32_t /*kind*/, uint32_t* /*length*/) {
  return kNotBuiltYet;
}

uint32_t qzLLCommObject::setCustomizeData(uint32_t /*first*/, uint32_t /*second*/, uint32_t /*length*/, uint32_t /*fourth*/, const void* /*data*/) {
  return kNotBuiltYet;
}
