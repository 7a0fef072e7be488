// The camera's Remote API requests (the MessageId of a request), by the names the
// simulated camera gives them, so that a request reads the same on both sides of the
// cable. A response carries the request's id plus kResponseIdOffset (exchange.h).
#pragma once

#include <cstdint>

namespace camlink {

// Card and file requests.
constexpr uint32_t kMsgGetFile = 0x11000001;
constexpr uint32_t kMsgPutFile = 0x11000003;
constexpr uint32_t kMsgCreateDir = 0x11000005;
constexpr uint32_t kMsgRemoveDir = 0x11000006;
constexpr uint32_t kMsgDriveSpace = 0x11000009;
constexpr uint32_t kMsgDriveStrings = 0x1100000a;
constexpr uint32_t kMsgGetDir = 0x1100000b;
constexpr uint32_t kMsgDeleteFiles = 0x1100000d;
constexpr uint32_t kMsgSetAttributes = 0x1100000e;
constexpr uint32_t kMsgSetTimes = 0x1100000f;
constexpr uint32_t kMsgOpenFile = 0x11000012;
constexpr uint32_t kMsgCloseFile = 0x11000013;
constexpr uint32_t kMsgSeekFile = 0x11000014;
constexpr uint32_t kMsgReadFile = 0x11000015;
constexpr uint32_t kMsgPrintData = 0x11001001;
constexpr uint32_t kMsgShortBlock = 0x11001004;
constexpr uint32_t kMsgShortNoParamC = 0x11001005;
constexpr uint32_t kMsgShortValueA = 0x11001006;
constexpr uint32_t kMsgShortValueB = 0x11001007;

// Camera requests.
constexpr uint32_t kMsgGetProperty = 0x12000001;
constexpr uint32_t kMsgGetTime = 0x12000003;
constexpr uint32_t kMsgSetTime = 0x12000004;
constexpr uint32_t kMsgSetOwner = 0x12000005;
constexpr uint32_t kMsgGetPrefix = 0x12000006;
constexpr uint32_t kMsgSetPrefix = 0x12000007;
constexpr uint32_t kMsgGetBuzzer = 0x12000008;
constexpr uint32_t kMsgSetBuzzer = 0x12000009;
constexpr uint32_t kMsgGetBattery = 0x1200000a;
constexpr uint32_t kMsgStringRequest = 0x12000011;
constexpr uint32_t kMsgReleaseControl = 0x12000013;
constexpr uint32_t kMsgReleaseData = 0x12000017;
constexpr uint32_t kMsgViewFinderData = 0x12000018;
constexpr uint32_t kMsgSetDevelopParams = 0x12000019;
constexpr uint32_t kMsgGetDevelopParams = 0x1200001a;
constexpr uint32_t kMsgUiLock = 0x1200001b;
constexpr uint32_t kMsgUiUnlock = 0x1200001c;
constexpr uint32_t kMsgGetBodyId = 0x1200001d;
constexpr uint32_t kMsgGetFunctionInfo = 0x1200001f;
constexpr uint32_t kMsgPostConnect = 0x12000020;
constexpr uint32_t kMsgRecordsHeader = 0x12000021;
constexpr uint32_t kMsgRecord = 0x12000022;
constexpr uint32_t kMsgGetCustomize = 0x12000023;
constexpr uint32_t kMsgSetCustomize = 0x12000024;
constexpr uint32_t kMsgShortNoParamA = 0x12001002;
constexpr uint32_t kMsgShortNoParamB = 0x12001003;

}  // namespace camlink
