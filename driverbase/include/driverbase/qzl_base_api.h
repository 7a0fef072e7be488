// The camera driver's base library Qzcl2STI.dll: its function table g_qzlBaseAPI.
//
// This is the driver's SDK header. A client includes it and links nothing: it loads the
// library file at run time, looks up the exported data symbol "g_qzlBaseAPI" and calls
// the table's entries. The symbol is the table itself, not a pointer to it: the address
// the lookup returns is the address of entry 0.
//
// Native form. The records and the table were laid out for a 32-bit build. This build
// keeps their order, their fixed-width fields and their constants, but every pointer
// (table entries, stream context, callbacks) has the native width, 8 bytes on a 64-bit
// system. The byte records (DeviceRecord, ModelRecord, CardInfoRecord) contain no
// pointers and are the same in both forms; StreamCallbacks contains pointers and so has
// a native layout (the offsets are given below). Integers in the byte records are
// little-endian; read and write them byte by byte at the offsets given.
//
// Entries. Every entry returns a 32-bit result code: 0 for success, otherwise a base
// code (the kQzlBase... list below; the file stream's own error values come back
// unchanged). The eleven entries named below work; every other position holds a
// function that ignores its arguments and returns kQzlBaseErrNotSupported.
//
// Threads. A client may call the entries from more than one thread, but never two at
// the same time (for example: its user-interface thread, then a worker thread while
// the user-interface thread waits). The library itself is safe beyond that: the table
// of open connections has its own lock, and each connection serialises the entries
// that use it, so a stray concurrent call waits instead of corrupting anything.
// Camera events are delivered to the client's notify callback on a thread of the
// driver stack (the link library's notification thread), between OpenConnection and
// the return of CloseConnection; the callback must not call back into the table.
//
// Cameras. A camera is reached through the camera link library, which this library
// loads by full path from the host's system directory (QZCLE121.DLL, else
// QZCLE124.DLL); never from the working directory or a search path.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Records ---------------------------------------------------------------------------

// DeviceRecord, 114 bytes: filled by FindCamera, passed unchanged to OpenConnection.
//   0   u16   0: no camera was found; 1: a camera was found
//   2   text  the camera's port name, NUL-terminated (at most 111 characters): the
//             socket of a simulated camera or the usbfs node /dev/bus/usb/BBB/DDD
constexpr size_t kDeviceRecordSize = 114;
constexpr size_t kDeviceRecordFoundOffset = 0;
constexpr size_t kDeviceRecordPortOffset = 2;
constexpr size_t kDeviceRecordPortRoom = kDeviceRecordSize - kDeviceRecordPortOffset;

// ModelRecord, 68 bytes: filled by GetModelRecord.
//   0   u32   0
//   4   text  the camera's model name without the maker prefix, NUL-terminated (at
//             most 63 characters)
constexpr size_t kModelRecordSize = 68;
constexpr size_t kModelRecordNameOffset = 4;
constexpr size_t kModelRecordNameRoom = kModelRecordSize - kModelRecordNameOffset;

// CardInfoRecord, written by ReadCardInfo into the client's memory stream (48 bytes).
//   0   u32   number of drives the camera reports (0 when it has no card)
//   4   u32   the card's capacity in KiB
//   8   u32   0: no memory card in the camera; 1: a card is in
//   12  u32   free space on the card in KiB (the unit of the descriptor's "CF Capacity")
//   16  text  the card's root without a trailing backslash ("A:"), NUL-terminated, at
//             most 31 characters; card paths are the root, "\", then the path
constexpr size_t kCardInfoRecordSize = 48;
constexpr size_t kCardInfoDriveCountOffset = 0;
constexpr size_t kCardInfoCapacityOffset = 4;
constexpr size_t kCardInfoPresentOffset = 8;
constexpr size_t kCardInfoFreeOffset = 12;
constexpr size_t kCardInfoRootOffset = 16;
constexpr size_t kCardInfoRootRoom = 32;

struct DeviceRecord {
  uint8_t bytes[kDeviceRecordSize];
};
struct ModelRecord {
  uint8_t bytes[kModelRecordSize];
};
static_assert(sizeof(DeviceRecord) == 114 && sizeof(ModelRecord) == 68);

// ---- Properties (QueryProperty) ----------------------------------------------------------

// 5: the firmware version text ("Firmware Version 1.0.2.0"), NUL-terminated, into a
//    32-byte buffer (cut to 31 characters when longer).
constexpr uint32_t PROP_FIRMWARE_VERSION = 5;
// 6: the camera's battery status word, as the camera reports it (32 bits). Its low four
//    bits are the battery state; 6 is the normal one.
constexpr uint32_t PROP_BATTERY = 6;
// 7: the capabilities word (32 bits).
constexpr uint32_t PROP_CAPABILITIES = 7;
// Capability bit: the camera's controls can be locked (LockUI / UnlockUI). Set when the
// camera's property flags have bit 31 set: the cameras that publish their function
// information are those that answer the lock requests.
constexpr uint32_t CAP_UI_LOCK = 0x20000;
constexpr size_t kFirmwareVersionRoom = 32;

// ---- Streams ---------------------------------------------------------------------------

// Stream kinds (StreamCallbacks::kind).
constexpr uint16_t kStreamKindMemory = 1;  // a growable memory buffer (ReadCardInfo)
constexpr uint16_t kStreamKindFile = 3;    // a local file (SendFile)
// The two fixed bytes in front of the kind.
constexpr uint8_t kStreamReservedByte = 0;
constexpr uint8_t kStreamLayoutByte = 2;

// Stream open modes (low 16 bits of the mode).
constexpr uint32_t kStreamOpenRead = 1;
constexpr uint32_t kStreamOpenReadWrite = 2;
constexpr uint32_t kStreamOpenWrite = 3;
// Seek origins (low 16 bits of the origin).
constexpr uint32_t kStreamSeekSet = 1;
constexpr uint32_t kStreamSeekCurrent = 2;
constexpr uint32_t kStreamSeekEnd = 3;
// Error values of a file stream (what a client's FileStream callbacks set).
constexpr uint32_t kStreamErrOpen = 0xa3;   // 163
constexpr uint32_t kStreamErrClose = 0xa4;  // 164
constexpr uint32_t kStreamErrRead = 0x27;   // 39; also: the file ended before its size
constexpr uint32_t kStreamErrWrite = 0x28;  // 40
constexpr uint32_t kStreamErrSeek = 0x30000a5;
constexpr uint32_t kStreamErrTell = 0x30000a6;
constexpr uint32_t kStreamErrMode = 0x3000060;  // unknown open mode or seek origin

extern "C" {

// The seven stream callbacks. Each gets the stream's context first and the address of
// a 32-bit error value last, which it sets: 0 for success, otherwise its own code. The
// base library decides success by that error value alone; the callbacks' return value
// is ignored except for tell, which returns the position. `count` is the address of a
// 32-bit byte count: the request on entry, the bytes moved on return. They run on the
// thread that made the base call, inside it.
typedef uint32_t (*QzlStreamOpenFn)(void* context, uint32_t mode, uint32_t* error);
typedef uint32_t (*QzlStreamCloseFn)(void* context, uint32_t* error);
typedef uint32_t (*QzlStreamReadFn)(void* context, void* buffer, uint32_t* count, uint32_t* error);
typedef uint32_t (*QzlStreamWriteFn)(void* context, const void* buffer, uint32_t* count,
                                     uint32_t* error);
typedef uint32_t (*QzlStreamSeekFn)(void* context, uint32_t origin, int32_t offset,
                                    uint32_t* error);
typedef uint32_t (*QzlStreamTellFn)(void* context, uint32_t* error);
typedef uint32_t (*QzlStreamProgressFn)(void* context, uint32_t value, uint32_t* error);

// StreamCallbacks, built by the client for one base call and handed over by address.
// 32-bit form: 36 bytes (context 0, bytes 4 and 5, kind 6, callbacks from 8, 4 apart).
// Native 64-bit form: 72 bytes, offsets below.
struct StreamCallbacks {
  void* context;                 // 0   passed back as the first argument of every callback
  uint8_t reserved;              // 8   kStreamReservedByte (0)
  uint8_t layout;                // 9   kStreamLayoutByte (2)
  uint16_t kind;                 // 10  kStreamKindMemory or kStreamKindFile
  QzlStreamOpenFn open;          // 16
  QzlStreamCloseFn close;        // 24
  QzlStreamReadFn read;          // 32
  QzlStreamWriteFn write;        // 40
  QzlStreamSeekFn seek;          // 48
  QzlStreamTellFn tell;          // 56
  QzlStreamProgressFn progress;  // 64
};

// The client's notification callback, given to OpenConnection.
//   code       the camera's event code (class in the bits 0xf0000: 0x40000 = the camera
//              went away or powered down; the low 16 bits say why)
//   data       address of a copy of the event's payload, 4-byte aligned, at least
//              four bytes (zero-filled beyond what the camera sent): its first 32-bit
//              word is the payload word (little-endian, the native order here); valid
//              only during the call
//   userValue  the value given to OpenConnection
//   reserved   0
// Called on the driver stack's notification thread; its result is ignored.
typedef uint32_t (*QzlBaseNotifyFn)(uint32_t code, const void* data, uintptr_t userValue,
                                    uint32_t reserved);

// ---- The entries -------------------------------------------------------------------------
//
// A connection handle is a small non-zero 32-bit number naming one open connection in
// the library's table of connections; it is never an address. A handle that was never
// given out or is already closed gets kQzlBaseErrBadHandle. Card paths are texts such as
// "A:\FOLDER\FILE.BIN" (the card root of CardInfoRecord, "\", the path), at most 259
// characters.

// 1 GetModelRecord(handle, record)
//   Fills the 68-byte ModelRecord: 0 at 0, the model name at 4 (link library:
//   getModelDescrip). Thread: any client thread.
typedef uint32_t (*QzlGetModelRecordFn)(uint32_t handle, ModelRecord* record);

// 3 OpenConnection(record, notify, userValue, handle)
//   record: the DeviceRecord filled by FindCamera (its first word non-zero). Creates a
//   link-library object, opens the record's port and connects to the camera. On 0,
//   *handle holds the new connection handle, and from then on until CloseConnection
//   returns every camera notification is passed to notify(code, data, userValue, 0);
//   notify may be null (events are then dropped). On failure nothing stays open and
//   *handle is 0. Thread: any client thread.
typedef uint32_t (*QzlOpenConnectionFn)(const DeviceRecord* record, QzlBaseNotifyFn notify,
                                        uintptr_t userValue, uint32_t* handle);

// 4 CloseConnection(handle)
//   Disconnects from the camera, closes the port and deletes the object; the handle is
//   invalid afterwards, even when the result is not 0 (the result of the disconnect).
//   No notification arrives after it returns. Thread: any client thread, never the
//   notification thread.
typedef uint32_t (*QzlCloseConnectionFn)(uint32_t handle);

// 6 ReadCardInfo(handle, stream)
//   stream: StreamCallbacks of kind 1 (memory). Reads the camera's drives (getDrives)
//   and writes one CardInfoRecord through the stream: open (mode 3), write of the
//   record's bytes, close. On 0 the stream's buffer starts with the record. A camera
//   without a card gives 0 with "present" 0. A stream error is the result. Thread: any
//   client thread.
typedef uint32_t (*QzlReadCardInfoFn)(uint32_t handle, const StreamCallbacks* stream);

// 12 QueryProperty(handle, id, value)
//   id PROP_FIRMWARE_VERSION: value is a 32-byte buffer, receives the text.
//   id PROP_BATTERY, PROP_CAPABILITIES: value is a uint32_t.
//   Any other id: kQzlBaseErrBadArgument, value untouched. Thread: any client thread.
typedef uint32_t (*QzlQueryPropertyFn)(uint32_t handle, uint32_t id, void* value);

// 16 CreateFolder(handle, path)
//   Creates the folder at the card path (baseCreateDir). On 0 the folder exists: one
//   that was already there counts as success; a file of that name gives
//   kQzlBaseErrExists. The parent folder must exist. Thread: any client thread.
typedef uint32_t (*QzlCreateFolderFn)(uint32_t handle, const char* path);

// 18 SendFile(handle, path, stream)
//   stream: StreamCallbacks of kind 3 (file) over the local file. Opens the stream for
//   reading (mode 1), reads it in blocks of 65,536 bytes and writes each with putFile
//   at increasing offsets; after each block calls progress with the percentage of the
//   file sent so far (0 to 100, in the low 16 bits), 100 after the last; closes the
//   stream on every path. The file's size comes from seek to the end and tell. An empty
//   file becomes an empty file on the card. On 0 the file is on the card at the path.
//   A stream error is the result as the stream set it (open 163, read 39, ...); a
//   camera or transport error gives its base code. Thread: any client thread (the
//   wizard calls it from its copy worker); the stream callbacks run on that thread.
typedef uint32_t (*QzlSendFileFn)(uint32_t handle, const char* path, const StreamCallbacks* stream);

// 19 QueryFile(handle, path, kind)
//   kind 1: 0 when a file or folder exists at the card path, kQzlBaseErrFileNotFound
//   when nothing is there, another base code when the camera could not be asked. Any
//   other kind: kQzlBaseErrBadArgument. Thread: any client thread.
typedef uint32_t (*QzlQueryFileFn)(uint32_t handle, const char* path, uint32_t kind);

// 26 FindCamera(kind, owner, reserved, record, reserved2)
//   kind 2 (any attached camera); owner: the client's window for anything the library
//   shows (it shows nothing); reserved and reserved2: 0. Zero-fills the 114-byte record,
//   then looks for cameras (see kQzlBaseErrNoCamera for the order of choice). On 0 the
//   record's first word is 1 and the port name follows. When no camera is attached the
//   result is kQzlBaseErrNoCamera and the first word stays 0. Thread: any client
//   thread; needs no connection.
typedef uint32_t (*QzlFindCameraFn)(uint32_t kind, void* owner, uint32_t reserved,
                                    DeviceRecord* record, uint32_t reserved2);

// 31 LockUI(handle, value)
//   Locks the camera's own controls (setUILock with value; the wizard passes 6). 0 when
//   locked; kQzlBaseErrBusy (low 16 bits 129) when the camera is busy: try again later.
//   Thread: any client thread.
typedef uint32_t (*QzlLockUIFn)(uint32_t handle, uint32_t value);

// 32 UnlockUI(handle)
//   Unlocks the camera's controls (resetUILock). Thread: any client thread.
typedef uint32_t (*QzlUnlockUIFn)(uint32_t handle);

// Every entry's address in the table is one of the types above, stored as a plain
// function address.
typedef void (*QzlBaseEntry)(void);

// The exported table (the library defines it; clients look it up by name).
extern const QzlBaseEntry g_qzlBaseAPI[];

}  // extern "C"

static_assert(sizeof(void*) != 8 ||
                  (offsetof(StreamCallbacks, kind) == 10 && offsetof(StreamCallbacks, open) == 16 &&
                   offsetof(StreamCallbacks, progress) == 64 && sizeof(StreamCallbacks) == 72),
              "the native 64-bit layout of StreamCallbacks");

// Positions of the entries in the table.
constexpr size_t kQzlGetModelRecord = 1;
constexpr size_t kQzlOpenConnection = 3;
constexpr size_t kQzlCloseConnection = 4;
constexpr size_t kQzlReadCardInfo = 6;
constexpr size_t kQzlQueryProperty = 12;
constexpr size_t kQzlCreateFolder = 16;
constexpr size_t kQzlSendFile = 18;
constexpr size_t kQzlQueryFile = 19;
constexpr size_t kQzlFindCamera = 26;
constexpr size_t kQzlLockUI = 31;
constexpr size_t kQzlUnlockUI = 32;
// Number of entries in the table.
constexpr size_t kQzlBaseEntryCount = 33;

// The typed function of one entry: qzl_base_entry<QzlSendFileFn>(table, kQzlSendFile).
template <typename Fn>
inline Fn qzl_base_entry(const QzlBaseEntry* table, size_t position) {
  return reinterpret_cast<Fn>(table[position]);
}

// Constant arguments as the wizard passes them.
constexpr uint32_t kFindCameraAny = 2;
constexpr uint32_t kQueryFileExists = 1;
constexpr uint32_t kLockUIValue = 6;

// ---- Base codes ------------------------------------------------------------------------
//
// The low 16 bits of a base code say what happened in the terms the client shows to
// the user (the message the wizard picks for them is named beside each); the upper 16
// bits, when not 0, tell apart two causes with the same low bits. The file stream's own
// error values (163 open, 164 close, 39 read, 40 write, 0x30000a5 seek, 0x30000a6 tell,
// 0x3000060 bad mode) are not base codes: SendFile and ReadCardInfo return them as the
// stream set them.
constexpr uint32_t kQzlBaseOk = 0;
// The camera reported an error that means a fault inside the camera (an answer it could
// not give, a request it refused as malformed, a state it cannot be in), or a camera
// code this library does not know.                                   message 51
constexpr uint32_t kQzlBaseErrCamera = 2;
// No file or folder at the card path.                                  message 44
constexpr uint32_t kQzlBaseErrFileNotFound = 32;
// The camera refused the card path (outside the card, bad name, other drive). 44
constexpr uint32_t kQzlBaseErrBadPath = 33;
// Something of that name is already there (a file where a folder is to be made). 44
constexpr uint32_t kQzlBaseErrExists = 34;
// A folder is not empty.                                               message 44
constexpr uint32_t kQzlBaseErrNotEmpty = 35;
// The file on the card is read-only.                                   message 44
constexpr uint32_t kQzlBaseErrReadOnly = 36;
// A folder where a file is needed, or a file where a folder is needed. message 44
constexpr uint32_t kQzlBaseErrWrongKind = 37;
// The card could not be read or written.                               message 45
constexpr uint32_t kQzlBaseErrCardIo = 41;
// The card is full.                                                    message 45
constexpr uint32_t kQzlBaseErrCardFull = 0x00010029;
// Memory ran out on the computer.                                      message 57
constexpr uint32_t kQzlBaseErrNoMemory = 42;
// No camera is attached (FindCamera), or its port could not be opened: the camera is
// not (or no longer) there. Clients may wait and look again.           message 48
//   FindCamera's choice when several cameras are attached: the port named by the
//   environment variable TAMSEL_CAMERA_PORT first (when it names a camera that is
//   there), then real cameras on the USB bus in the order of their usbfs nodes, then
//   simulated cameras (camsim daemon sockets in the user's socket folder) in byte-wise
//   order of their names.
constexpr uint32_t kQzlBaseErrNoCamera = 128;
// The camera is busy (it cannot lock its controls now): try again later.
// (No message of its own; the wizard retries the lock and then asks the user.)
constexpr uint32_t kQzlBaseErrBusy = 129;
// The camera went away during the connection (unplugged, switched off): its port is
// gone.                                                                message 48
constexpr uint32_t kQzlBaseErrCameraGone = 130;
// No memory card in the camera.                                        message 52
constexpr uint32_t kQzlBaseErrNoCard = 135;
// The camera link library cannot be loaded from the system directory, or lacks its
// exports.                                                             message 53
constexpr uint32_t kQzlBaseErrNoLinkLibrary = 139;
// Another program uses the camera: its port lock was not obtained in time, or the
// camera is connected to another client.                               message 54
constexpr uint32_t kQzlBaseErrPortBusy = 192;
// The camera is there but does not answer, or the transfer failed.     message 55
constexpr uint32_t kQzlBaseErrNoAnswer = 193;
// The camera speaks an older protocol, or refused the connection's settings. 56
constexpr uint32_t kQzlBaseErrIncompatible = 194;
// The following have no message of their own on purpose: each is a fault of the caller
// or of this library, which the wizard shows as its internal error (58).
// An entry this library does not provide.
constexpr uint32_t kQzlBaseErrNotSupported = 0xF0;
// The connection handle was never given out or is already closed.
constexpr uint32_t kQzlBaseErrBadHandle = 0xF1;
// A null record, path or stream, a wrong constant argument, an unknown property id, a
// path longer than 259 characters, a stream record of the wrong kind.
constexpr uint32_t kQzlBaseErrBadArgument = 0xF2;
// The link library reported a step out of order (no data phase open).
constexpr uint32_t kQzlBaseErrSequence = 0xF3;

// How the link library's results and the camera's error codes become base codes. The
// base library applies this table to every result of the link library; a code not in
// it is the camera's own and becomes kQzlBaseErrCamera. One refinement is made at run
// time: when a transfer failed (kQzlBaseErrNoAnswer) and the camera's port is gone,
// the result is kQzlBaseErrCameraGone.
struct QzlBaseCodeMapping {
  uint32_t link_result;  // result of a link-library operation (camera codes included)
  uint32_t base_code;
};
inline constexpr QzlBaseCodeMapping kQzlBaseCodeTable[] = {
    // The link library's own results.
    {0x00000000, kQzlBaseOk},
    {0x00000002, kQzlBaseErrPortBusy},      // block mutex not obtained
    {0x00000023, kQzlBaseErrSequence},      // no data phase open
    {0x02000002, kQzlBaseErrNoAnswer},      // port, transfer or service failed
    {0x02000003, kQzlBaseErrNoMemory},      // memory exhausted
    {0x02000007, kQzlBaseErrIncompatible},  // negotiation refused
    {0x02000060, kQzlBaseErrNoAnswer},      // no (or a wrong) answer to a request
    {0x02000080, kQzlBaseErrNoCamera},      // port cannot be opened / no wake-up
    {0x02000081, kQzlBaseErrNoAnswer},      // camera cannot wake up
    {0x020000c0, kQzlBaseErrPortBusy},      // camera connected to another client
    {0x020000c1, kQzlBaseErrNoAnswer},      // wake-up timed out
    {0x020000c2, kQzlBaseErrIncompatible},  // Remote API older than 2.1
    {0x020000c4, kQzlBaseErrNoAnswer},      // bulk transfer failed
    // The camera's error codes (errCode of its answers).
    {0x00000081, kQzlBaseErrBusy},          // busy
    {0x00000101, kQzlBaseErrCamera},        // unknown request
    {0x00000102, kQzlBaseErrCamera},        // malformed request
    {0x00000103, kQzlBaseErrFileNotFound},  // file or folder missing
    {0x00000104, kQzlBaseErrBadPath},       // path refused
    {0x00000105, kQzlBaseErrNoCard},        // no memory card
    {0x00000106, kQzlBaseErrCardFull},      // not enough free space
    {0x00000107, kQzlBaseErrExists},        // already exists
    {0x00000108, kQzlBaseErrNotEmpty},      // folder not empty
    {0x00000109, kQzlBaseErrCamera},        // file handle not open
    {0x0000010A, kQzlBaseErrCamera},        // all file handles in use
    {0x0000010B, kQzlBaseErrCardIo},        // card read or write failed
    {0x0000010C, kQzlBaseErrCamera},        // value out of range
    {0x0000010D, kQzlBaseErrReadOnly},      // file is read-only
    {0x0000010E, kQzlBaseErrWrongKind},     // a folder where a file is needed
    {0x0000010F, kQzlBaseErrWrongKind},     // a file where a folder is needed
    {0x00000110, kQzlBaseErrCamera},        // no more records
    {0x00000111, kQzlBaseErrCamera},        // camera not in the needed state
};

// The base code of one link-library result (the table above; unknown: kQzlBaseErrCamera).
constexpr uint32_t qzl_base_code_for(uint32_t link_result) {
  for (const QzlBaseCodeMapping& m : kQzlBaseCodeTable) {
    if (m.link_result == link_result) return m.base_code;
  }
  return kQzlBaseErrCamera;
}
