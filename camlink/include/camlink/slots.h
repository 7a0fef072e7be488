// The 49 slots of qzLLCommObject's operation table and a typed call through the table.
//
// The driver stack never links the library: it loads the file, takes an object from
// QZLL_GetObject and calls each operation through the object's table by slot number,
// with the object as the first argument (how a virtual call is made on this platform).
// The class is final, so a call through its declaration would bind straight to the
// library's own hidden functions; a client that does not link the library must go
// through the table, which is what call_slot() does.
//
// The argument types of a call are taken from the operation's declaration, and its slot
// from this header's list, so a call can neither pass other types than the library
// expects nor reach the wrong slot:
//
//   uint32_t r = camlink::call_slot<&qzLLCommObject::putFile>(object, path, n, 0, data);
//
// Taking the address of a virtual operation names no symbol of the library (the member
// pointer holds the slot's place in the table), so this header costs a client no link
// dependency.
//
// Thread-safety: call_slot() adds nothing to the operation's own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "camlink/qzLLCommObject.h"

namespace camlink {

// Slot numbers, in the order of the table (the order of the declaration).
enum Slot : size_t {
  kConnect = 0,
  kDisconnect = 1,
  kNullOperation = 2,
  kGetDrives = 3,
  kReservedOperation = 4,
  kBaseStringRequest = 5,
  kGetDir = 6,
  kBaseCreateDir = 7,
  kBaseRemoveDir = 8,
  kGetFile = 9,
  kGetJpegParsingHeader = 10,
  kPutFile = 11,
  kBaseDeleteFiles = 12,
  kBaseSetFileAttributes = 13,
  kBaseSetFileTimes = 14,
  kGetCameraInfo = 15,
  kSetCameraInfo = 16,
  kSetNotificationCallback = 17,
  kGetModelDescrip = 18,
  kUsbReadData = 19,
  kUsbWriteData = 20,
  kSetPortName = 21,
  kClosePort = 22,
  kSetUILock = 23,
  kResetUILock = 24,
  kBaseSetDevelopParamSetting = 25,
  kBaseGetDevelopParamSetting = 26,
  kGetCameraFlags = 27,
  kReleaseControlEx = 28,
  kReleaseControlGetViewFinderData = 29,
  kReleaseControlGetReleaseData = 30,
  kResetBulkPipe = 31,
  kUsbMessageTxRx = 32,
  kUsbMessagaTx = 33,
  kMultiMsgNoParamA = 34,
  kMultiMsgNoParamB = 35,
  kMultiMsgNoParamC = 36,
  kMultiMsgValueA = 37,
  kMultiMsgValueB = 38,
  kMultiMsgBlock = 39,
  kBaseGetPrintData = 40,
  kOpenFile = 41,
  kReadFile = 42,
  kSeekFile = 43,
  kCloseFile = 44,
  kPutFileEx = 45,
  kGetCameraRecords = 46,
  kGetCustomizeData = 47,
  kSetCustomizeData = 48,
};
constexpr size_t kSlotCount = 49;
static_assert(kSlotCount == static_cast<size_t>(qzLLCommObject::kSlotCount));

// The slot of each operation.
template <auto Operation>
inline constexpr Slot kSlotOf = Slot(kSlotCount);  // not an operation of the table

#define CAMLINK_SLOT_OF(operation, slot) \
  template <>                            \
  inline constexpr Slot kSlotOf<&qzLLCommObject::operation> = slot
CAMLINK_SLOT_OF(connect, kConnect);
CAMLINK_SLOT_OF(disconnect, kDisconnect);
CAMLINK_SLOT_OF(nullOperation, kNullOperation);
CAMLINK_SLOT_OF(getDrives, kGetDrives);
CAMLINK_SLOT_OF(reservedOperation, kReservedOperation);
CAMLINK_SLOT_OF(baseStringRequest, kBaseStringRequest);
CAMLINK_SLOT_OF(getDir, kGetDir);
CAMLINK_SLOT_OF(baseCreateDir, kBaseCreateDir);
CAMLINK_SLOT_OF(baseRemoveDir, kBaseRemoveDir);
CAMLINK_SLOT_OF(getFile, kGetFile);
CAMLINK_SLOT_OF(getJpegParsingHeader, kGetJpegParsingHeader);
CAMLINK_SLOT_OF(putFile, kPutFile);
CAMLINK_SLOT_OF(baseDeleteFiles, kBaseDeleteFiles);
CAMLINK_SLOT_OF(baseSetFileAttributes, kBaseSetFileAttributes);
CAMLINK_SLOT_OF(baseSetFileTimes, kBaseSetFileTimes);
CAMLINK_SLOT_OF(getCameraInfo, kGetCameraInfo);
CAMLINK_SLOT_OF(setCameraInfo, kSetCameraInfo);
CAMLINK_SLOT_OF(setNotificationCallback, kSetNotificationCallback);
CAMLINK_SLOT_OF(getModelDescrip, kGetModelDescrip);
CAMLINK_SLOT_OF(usbReadData, kUsbReadData);
CAMLINK_SLOT_OF(usbWriteData, kUsbWriteData);
CAMLINK_SLOT_OF(setPortName, kSetPortName);
CAMLINK_SLOT_OF(closePort, kClosePort);
CAMLINK_SLOT_OF(setUILock, kSetUILock);
CAMLINK_SLOT_OF(resetUILock, kResetUILock);
CAMLINK_SLOT_OF(baseSetDevelopParamSetting, kBaseSetDevelopParamSetting);
CAMLINK_SLOT_OF(baseGetDevelopParamSetting, kBaseGetDevelopParamSetting);
CAMLINK_SLOT_OF(getCameraFlags, kGetCameraFlags);
CAMLINK_SLOT_OF(releaseControlEx, kReleaseControlEx);
CAMLINK_SLOT_OF(releaseControlGetViewFinderData, kReleaseControlGetViewFinderData);
CAMLINK_SLOT_OF(releaseControlGetReleaseData, kReleaseControlGetReleaseData);
CAMLINK_SLOT_OF(resetBulkPipe, kResetBulkPipe);
CAMLINK_SLOT_OF(usbMessageTxRx, kUsbMessageTxRx);
CAMLINK_SLOT_OF(usbMessagaTx, kUsbMessagaTx);
CAMLINK_SLOT_OF(multiMsgNoParamA, kMultiMsgNoParamA);
CAMLINK_SLOT_OF(multiMsgNoParamB, kMultiMsgNoParamB);
CAMLINK_SLOT_OF(multiMsgNoParamC, kMultiMsgNoParamC);
CAMLINK_SLOT_OF(multiMsgValueA, kMultiMsgValueA);
CAMLINK_SLOT_OF(multiMsgValueB, kMultiMsgValueB);
CAMLINK_SLOT_OF(multiMsgBlock, kMultiMsgBlock);
CAMLINK_SLOT_OF(baseGetPrintData, kBaseGetPrintData);
CAMLINK_SLOT_OF(openFile, kOpenFile);
CAMLINK_SLOT_OF(readFile, kReadFile);
CAMLINK_SLOT_OF(seekFile, kSeekFile);
CAMLINK_SLOT_OF(closeFile, kCloseFile);
CAMLINK_SLOT_OF(putFileEx, kPutFileEx);
CAMLINK_SLOT_OF(getCameraRecords, kGetCameraRecords);
CAMLINK_SLOT_OF(getCustomizeData, kGetCustomizeData);
CAMLINK_SLOT_OF(setCustomizeData, kSetCustomizeData);
#undef CAMLINK_SLOT_OF

namespace detail {

// The plain function a table entry is: the object first, then the declared parameters.
template <typename Member>
struct TableEntry;
template <typename... Params>
struct TableEntry<uint32_t (qzLLCommObject::*)(Params...)> {
  using Function = uint32_t (*)(void*, Params...);
};

}  // namespace detail

// The entry of `slot` in the table of `object` (an object from QZLL_GetObject).
inline void* table_entry(void* object, Slot slot) {
  void* const* table = *static_cast<void* const* const*>(object);
  return table[slot];
}

// Calls `Operation` on `object` through the table; the arguments convert to the
// declared parameter types as in a direct call.
template <auto Operation, typename... Args>
uint32_t call_slot(void* object, Args&&... args) {
  static_assert(kSlotOf<Operation> < kSlotCount, "not an operation of the table");
  using Function = typename detail::TableEntry<decltype(Operation)>::Function;
  auto function = reinterpret_cast<Function>(table_entry(object, kSlotOf<Operation>));
  return function(object, std::forward<Args>(args)...);
}

}  // namespace camlink
