// The camera's side of its USB protocol: the numbers the simulated camera answers to.
//
// These constants describe the wire as the camera sees it. They are written down here
// from the protocol's tables, apart from the link library's own encoders, so that the
// simulated camera checks the library instead of repeating its assumptions. All
// multi-byte values travel little-endian.
#pragma once

#include <cstdint>

namespace camsim {

// ---- Control pipe: register request codes --------------------------------------------
constexpr uint8_t kRegDeviceId = 0x01;        // read 64 + 24
constexpr uint8_t kRegGetNegotiation = 0x04;  // read 64 + 16
constexpr uint8_t kRegResetBulkIn = 0x05;     // write 64 (header only, category 0)
constexpr uint8_t kRegResetBulkOut = 0x06;    // read 64 + 4
constexpr uint8_t kRegCommand = 0x10;         // write 64 + command
constexpr uint8_t kRegSetNegotiation = 0x11;  // write 64 + 16 (category 0)
constexpr uint8_t kRegWakeUp = 0x55;          // read 1 (bare answer byte)
constexpr uint8_t kRegShutDown = 0x66;        // read 64 + 4

// Wake-up answer bytes.
constexpr uint8_t kWakeReady = 0x43;
constexpr uint8_t kWakeAlreadyConnected = 0x41;
constexpr uint8_t kWakeCannot = 0x45;
constexpr uint8_t kWakeWakingUp = 0x49;

// ---- Transport messages: 64-byte header + payload ------------------------------------
//   0 u32 dataLength, 4 u16 category, 6 u32 param, 10..63 reserved (zero).
constexpr uint32_t kTransportHeaderSize = 64;
constexpr uint16_t kCatControl = 0x0000;           // payload of a control request
constexpr uint16_t kCatCommand = 0x0201;           // command, answer without data phase
constexpr uint16_t kCatCommandStreamIn = 0x0202;   // command, answer announces bulk-in data
constexpr uint16_t kCatAnnounceOut = 0x0203;       // announces a bulk-out message (param:
                                                   // its whole length, header included)
constexpr uint16_t kCatBulkOutData = 0x0403;       // the bulk-out message, one write of
                                                   // exactly the announced length
constexpr uint16_t kCatResponse = 0x0301;          // answer to 0x0201
constexpr uint16_t kCatResponseStreamIn = 0x0302;  // answer to 0x0202 (param = data length)
constexpr uint16_t kCatResponseOut = 0x0303;       // answer to 0x0203 and 0x0403

constexpr uint32_t kDeviceIdSize = 24;
constexpr uint32_t kNegotiationSize = 16;

// ---- Remote API ----------------------------------------------------------------------
// Request: 0 HeaderFormat (2), 4 MessageId, 8 MessageLength (whole message),
// 12 TransactionTag, 16 payload. Response: same header with MessageId + 0x10000000 and
// the tag echoed, 16 errCode, 20 data (release control: 20 echoed control code,
// 24 word, 28 data).
constexpr uint32_t kRapiHeaderSize = 16;
constexpr uint32_t kRapiResponseHeaderSize = 20;
constexpr uint32_t kRapiHeaderFormat = 2;
constexpr uint32_t kRapiResponseBit = 0x10000000;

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

// Sizes of the fixed records.
constexpr uint32_t kPropertySize = 72;  // flags, firmware word, model[32], owner[32]
constexpr uint32_t kFunctionInfoSize = 832;
constexpr uint32_t kFunctionTableOffset = 652;  // u16 count, then u32 entries at 654 + 4i
constexpr uint32_t kFunctionEntryPresent = 0x80000000;
constexpr uint32_t kFunctionEntryBlockSize = 0;
constexpr uint32_t kFunctionEntryPostConnect = 27;
constexpr uint32_t kPropertyHasFunctionInfo = 0x80000000;  // flags bit 31
constexpr uint32_t kTimeReplySize = 12;
constexpr uint32_t kPrefixSize = 12;
constexpr uint32_t kRecordsHeaderSize = 20;
constexpr uint32_t kRecordSize = 16;
constexpr uint32_t kPutFileReplySize = 8;           // also the reply of set customize data
constexpr uint32_t kStringRequestTextOffset = 184;  // message offset of the caller's text
constexpr uint32_t kMaxPutFileData = 65536;
constexpr uint32_t kMaxCustomizeData = 8192;

// ---- Camera error codes (errCode of a response) --------------------------------------
// The camera's own codes. They stay clear of the link library's codes (0x02 in the top
// byte, 2 and 0x23) so that a test can always tell who produced a failure.
constexpr uint32_t kCamOk = 0;
// Busy: the camera cannot lock its controls now; ask again later. Its low 16 bits are
// 129, the value the driver stack treats as "busy, try again".
constexpr uint32_t kCamErrBusy = 0x00000081;
constexpr uint32_t kCamErrUnknownRequest = 0x00000101;  // MessageId not known
constexpr uint32_t kCamErrBadMessage = 0x00000102;      // header or payload malformed
constexpr uint32_t kCamErrNoSuchFile = 0x00000103;      // file or folder missing
constexpr uint32_t kCamErrBadPath = 0x00000104;         // path refused (outside the card,
                                                        // other drive, "..", link, ...)
constexpr uint32_t kCamErrNoCard = 0x00000105;          // no memory card in the camera
constexpr uint32_t kCamErrCardFull = 0x00000106;        // not enough free space
constexpr uint32_t kCamErrExists = 0x00000107;          // already exists
constexpr uint32_t kCamErrNotEmpty = 0x00000108;        // folder not empty
constexpr uint32_t kCamErrBadHandle = 0x00000109;       // file handle not open
constexpr uint32_t kCamErrTooManyHandles = 0x0000010A;  // all file handles in use
constexpr uint32_t kCamErrIo = 0x0000010B;              // the card could not be read/written
constexpr uint32_t kCamErrBadParam = 0x0000010C;        // a value out of range
constexpr uint32_t kCamErrReadOnly = 0x0000010D;        // file is read-only
constexpr uint32_t kCamErrIsFolder = 0x0000010E;        // a folder where a file is needed
constexpr uint32_t kCamErrNotFolder = 0x0000010F;       // a file where a folder is needed
constexpr uint32_t kCamErrNoMoreRecords = 0x00000110;   // record list exhausted
constexpr uint32_t kCamErrWrongState = 0x00000111;      // not in release mode, ...

// Answer code of an accepted bulk-out announcement (param of the 0x0303 answer); a
// refused one carries kCamErrBadParam (too long) or kCamErrBusy (fault injection).
constexpr uint32_t kAnnounceAccepted = 0;
// Longest bulk-out message the camera accepts: header, a put-file request with a
// 260-byte path and 65536 data bytes.
constexpr uint32_t kMaxBulkOutMessage = kTransportHeaderSize + 28 + 260 + kMaxPutFileData;

// ---- Notifications on the interrupt pipe ---------------------------------------------
// 0 u32 (free), 4 u32 event code, 8 u32 MessageLength (header included), 12 payload.
constexpr uint32_t kNotifyHeaderSize = 12;
constexpr uint32_t kNotifyMaxSize = 64;

// Event codes of the simulated camera. Class 0x40000 means "the camera has gone away or
// powered down"; the low 16 bits say why.
constexpr uint32_t kEventLowBatteryPowerDown = 0x00040001;
constexpr uint32_t kEventModeSwitch = 0x00040002;
// Payload: u32 data word, 0 when the card was in use when the cover was opened.
constexpr uint32_t kEventCardCoverOpened = 0x00040003;
constexpr uint32_t kEventBatteryCoverOpened = 0x00040004;
constexpr uint32_t kEventIdlePowerDown = 0x00040005;
constexpr uint32_t kEventConnectionProblem = 0x0004000D;
// Informational events (class 0x10000): the card was inserted or removed.
constexpr uint32_t kEventCardInserted = 0x00010001;
constexpr uint32_t kEventCardRemoved = 0x00010002;

// ---- Release control codes (byte 16 of request 0x12000013) ---------------------------
// Each code has a fixed amount of reply data (from byte 28 of the extended response).
constexpr uint32_t kReleaseEnter = 0x0001;     // enter remote release mode; no reply data
constexpr uint32_t kReleaseExit = 0x0002;      // leave it; no reply data
constexpr uint32_t kReleaseShoot = 0x0003;     // take a picture; 4: u32 length of the image
constexpr uint32_t kReleaseGetState = 0x0004;  // 8: u32 mode (1 in release mode), u32 shots

// ---- Directory listing (bulk-in data of request 0x1100000b) --------------------------
// The request names subtrees: records of u8 flags, a NUL-terminated card path and, when
// flags has bit 0x40, a second NUL-terminated string (a name pattern with * and ?);
// the description ends with a record whose path is empty. Flag 0x01 lists the whole
// subtree (all levels), otherwise only the folder's own entries. A path that names a
// file lists that file alone.
// The answer is one entry per file or folder, in the order of a depth-first walk with
// names sorted byte-wise within each folder:
//   u8 attributes (kAttr*), u32 size in bytes (0 for folders), u32 modification time
//   (camera clock: local seconds since 1970), NUL-terminated card path
//   ("A:\\DCIM\\IMG_0001.JPG").
// The listing ends with the data; an empty listing announces no data.
constexpr uint8_t kDirFlagRecursive = 0x01;
constexpr uint8_t kDirFlagPattern = 0x40;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrFolder = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// ---- Put file transfer kinds (byte 16 of request 0x11000003) -------------------------
// 2 (what putFile sends): offset 0 creates the file or cuts it to zero length; a later
//   block lies at an offset no greater than the file's size (the file grows).
// 1: writes at the offset into the file as it is (creating it when missing), without
//   cutting it; the offset may not lie beyond the file's end.
constexpr uint32_t kPutKindPatch = 1;
constexpr uint32_t kPutKindSequential = 2;

// ---- Get file parts (byte 16 of request 0x11000001) ----------------------------------
// 0: the whole file; a file larger than kMaxDataPhase is refused with kCamErrIo (the
// camera cannot deliver it in one data phase; the client reads it through a handle,
// request 0x11000015, instead). 1: the JPEG header part: the bytes from the start of
// the file to the end of the start-of-scan segment header, at most the block size the
// request names and at most kMaxDataPhase; a file that does not start with a JPEG
// start-of-image marker is refused (kCamErrBadParam), one without a start-of-scan
// within that many bytes gives the first that many bytes.
constexpr uint32_t kPartWhole = 0;
constexpr uint32_t kPartJpegHeader = 1;
// Longest data phase the camera prepares for one request: the whole file of get file,
// a read through a handle (a longer read ends short) and a listing (a longer one is
// refused with kCamErrIo).
constexpr uint32_t kMaxDataPhase = 64u << 20;

// Seek origins (byte 24 of request 0x11000014); the offset is signed for 1 and 2.
constexpr uint32_t kSeekSet = 0;
constexpr uint32_t kSeekCurrent = 1;
constexpr uint32_t kSeekEnd = 2;

}  // namespace camsim
