// The camera link library: one qzLLCommObject serves one camera on one still-image port.
//
// The driver stack creates objects with QZLL_GetObject, drives them only through the 49
// virtual operations in their slot order (the order of the table is the interface) and
// deletes them with QZLL_DeleteObject. The class therefore has no virtual destructor
// and no other virtual function: its table of virtual functions is exactly the 49 slots.
//
// Every operation returns a 32-bit result code (below). Nothing throws.
//
// Thread-safety: operations may be called from several client threads; the block mutex
// (one machine-wide named mutex per port) serialises them across threads and processes.
// connect() must not run concurrently with other operations of the same object. After a
// successful connect two service threads (interrupt and notification) run until
// disconnect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/thread.h"

// ---- Result codes -------------------------------------------------------------------
constexpr uint32_t qzOK = 0;
constexpr uint32_t qzBLOCK_MUTEX_TIMEOUT = 2;          // block mutex not obtained
constexpr uint32_t qzNO_DATA_PHASE = 0x23;             // no data phase is open
constexpr uint32_t qzLLERROR_PORT_FAILED = 0x2000002;  // port, transfer, service
constexpr uint32_t qzLLERROR_NO_MEMORY = 0x2000003;
constexpr uint32_t qzLLERROR_NEGOTIATION = 0x2000007;
constexpr uint32_t qzLLERROR_INVALID = 0x2000060;         // DEmem, ids, arguments
constexpr uint32_t qzLLERROR_PORT_NOT_OPEN = 0x2000080;   // also: no wake-up
constexpr uint32_t qzLLERROR_CANNOT_WAKE_UP = 0x2000081;  // also: queue mutex
constexpr uint32_t qzLLERROR_PORT_IS_IN_USE = 0x20000c0;
constexpr uint32_t qzLLERROR_WAKE_UP_TIMEOUT = 0x20000c1;
constexpr uint32_t qzLLERROR_OLD_REMOTE_API = 0x20000c2;
constexpr uint32_t qzLLERROR_TRANSFER = 0x20000c4;  // refused negotiation, bulk

// Client's notification callback: (event code, event data, data length, user value).
// Its result is ignored.
using qzNotificationCB = uint32_t (*)(uint32_t eventCode, const void* data, uint32_t length,
                                      uintptr_t userData);

class qzLLCommObject;
// Dispatch routine of the notification service: (object, message, length).
using qzNotificationDispatch = uint32_t (*)(qzLLCommObject* object, const uint8_t* message,
                                            uint32_t length);

// Timing constants.
constexpr uint32_t kTimeOutForLLFunctionIsFinished = 30000;

// Transport records (little-endian on the wire, decoded byte by byte).
struct USBScanDrvVersion {
  uint16_t major;
  uint16_t minor;
  uint16_t internal;
};
struct DeviceIDData {
  uint32_t remoteAPIVersion;
  uint32_t unexamined;
  uint32_t negotiation[4];  // NegotiationData
};

// Camera property record as the library keeps it (104 bytes of text and words).
struct CameraProperty {
  uint32_t flags;
  uint32_t firmwareVersion;
  char modelName[32];
  char ownerName[64];
};

// DriveList, the output area of getDrives: u32 record count, then one record every
// kDriveRecordSize bytes from byte 4: u16 1, u16 1, u32 capacity, u32 free space, and the
// drive name, NUL-terminated, from byte 12. With 13-byte spacing a name has one byte of
// its own, so only the last record written keeps its name whole: the area holds
// 4 + kDriveRecordSize * count + kDriveListTailRoom bytes, and the last name (at most 30
// characters and its NUL) uses the tail room behind its record. Every other record's name
// is cut to fit its one byte (an empty text). With count 1 the first drive's full name
// is therefore always there.
constexpr uint32_t kDriveRecordSize = 13;
constexpr uint32_t kDriveListTailRoom = 31;

// Security objects of the block mutex: the POSIX stand-ins for the access list that
// lets every user open and take the mutex (see camlink/src/security.h).
struct qzSid;
struct qzAcl;
struct qzSecurityDescriptor;
struct qzSecurityAttributes {
  uint32_t nLength;
  qzSecurityDescriptor* lpSecurityDescriptor;
  uint32_t bInheritHandle;
};

struct NotificationContext;
struct NotifyMessage;

// Holder of the open still-image device, read by the interrupt thread while client
// threads open or close the port. load() and store() are atomic with respect to each
// other. (std::atomic<std::shared_ptr> of this compiler's library gives up its internal
// lock after a load with relaxed ordering, which races with the next store and is
// reported by ThreadSanitizer; a small mutex does the same job soundly.)
class qzDeviceSlot {
 public:
  qzDeviceSlot(std::nullptr_t) {}  // NOLINT: reads as the invalid handle
  qzDeviceSlot(const qzDeviceSlot&) = delete;
  qzDeviceSlot& operator=(const qzDeviceSlot&) = delete;
  std::shared_ptr<plat::StillImageDevice> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
  }
  void store(std::shared_ptr<plat::StillImageDevice> device) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      device_.swap(device);
    }
    // The previous device, if this was its last holder, is closed outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<plat::StillImageDevice> device_;
};

// One wait of the interrupt thread on the interrupt pipe (issued through the port): the
// device it was issued on, held until the wait completed or was withdrawn, and its
// request. An empty device means nothing is outstanding.
struct qzInterruptWait {
  std::shared_ptr<plat::StillImageDevice> device;
  std::optional<plat::IoRequest> request;
};

class qzLLCommObject final {
 public:
  qzLLCommObject();
  qzLLCommObject(const qzLLCommObject&) = delete;
  qzLLCommObject& operator=(const qzLLCommObject&) = delete;

  // ---- The 49 operations, in slot order. Do not reorder, insert or remove. ----------
  virtual uint32_t connect(uint16_t kind, qzNotificationCB callback, uintptr_t userData);  // 0
  virtual uint32_t disconnect();                                                           // 1
  virtual uint32_t nullOperation(uint32_t value);                                          // 2
  virtual uint32_t getDrives(void* driveList, uint16_t* count);                            // 3
  virtual uint32_t reservedOperation(uint32_t a, uint32_t b, uint32_t c);                  // 4
  virtual uint32_t baseStringRequest(const char* text, uint32_t a, uint32_t b);            // 5
  virtual uint32_t getDir(const uint8_t* dirSubtrees, uint32_t* length);                   // 6
  virtual uint32_t baseCreateDir(const char* path);                                        // 7
  virtual uint32_t baseRemoveDir(const char* path);                                        // 8
  virtual uint32_t getFile(const char* path, uint32_t* length);                            // 9
  virtual uint32_t getJpegParsingHeader(const char* path, uint32_t* length);               // 10
  virtual uint32_t putFile(const char* path, uint32_t length, uint32_t offset,
                           const void* data);                                               // 11
  virtual uint32_t baseDeleteFiles(const char* fileList);                                   // 12
  virtual uint32_t baseSetFileAttributes(const char* fileList, uint32_t attributes);        // 13
  virtual uint32_t baseSetFileTimes(const char* fileList, int32_t time);                    // 14
  virtual uint32_t getCameraInfo(uint32_t selector, void* out);                             // 15
  virtual uint32_t setCameraInfo(uint32_t selector, void* in);                              // 16
  virtual uint32_t setNotificationCallback(qzNotificationCB callback, uintptr_t userData);  // 17
  virtual uint32_t getModelDescrip(void* out);                                              // 18
  virtual uint32_t usbReadData(void* buffer, uint32_t length);                              // 19
  virtual uint32_t usbWriteData(const void* data, uint32_t length, void* reply,
                                uint32_t replyLength);                              // 20
  virtual uint32_t setPortName(const char* name);                                   // 21
  virtual uint32_t closePort();                                                     // 22
  virtual uint32_t setUILock(uint32_t lockValue);                                   // 23
  virtual uint32_t resetUILock();                                                   // 24
  virtual uint32_t baseSetDevelopParamSetting(uint32_t length, const void* block);  // 25
  virtual uint32_t baseGetDevelopParamSetting(uint32_t length, void* block);        // 26
  virtual uint32_t getCameraFlags(uint32_t* flags);                                 // 27
  virtual uint32_t releaseControlEx(uint32_t controlCode, uint32_t paramSize, const void* params,
                                    uint32_t replySize, void* reply);  // 28
  virtual uint32_t releaseControlGetViewFinderData(uint32_t* length);  // 29
  virtual uint32_t releaseControlGetReleaseData(uint32_t first, uint32_t second,
                                                uint32_t* length);  // 30
  virtual uint32_t resetBulkPipe(uint16_t selector);                // 31
  virtual uint32_t usbMessageTxRx(const void* message, uint32_t messageLength, void* reply,
                                  uint32_t replyLength);  // 32
  virtual uint32_t usbMessagaTx(const void* message, uint32_t messageLength,
                                uint32_t* dataLength);                            // 33
  virtual uint32_t multiMsgNoParamA();                                            // 34
  virtual uint32_t multiMsgNoParamB();                                            // 35
  virtual uint32_t multiMsgNoParamC();                                            // 36
  virtual uint32_t multiMsgValueA(uint32_t value);                                // 37
  virtual uint32_t multiMsgValueB(uint32_t value);                                // 38
  virtual uint32_t multiMsgBlock(uint32_t length, const void* block);             // 39
  virtual uint32_t baseGetPrintData(uint32_t* length);                            // 40
  virtual uint32_t openFile(const char* path, uint32_t* handle);                  // 41
  virtual uint32_t readFile(uint32_t handle, uint32_t wanted, uint32_t* length);  // 42
  virtual uint32_t seekFile(uint32_t handle, uint32_t offset, uint32_t origin);   // 43
  virtual uint32_t closeFile(uint32_t handle);                                    // 44
  virtual uint32_t putFileEx(const char* path, uint32_t length, uint32_t kind, uint32_t offset,
                             const void* data);                                    // 45
  virtual uint32_t getCameraRecords(void* header, uint32_t count, void* records);  // 46
  virtual uint32_t getCustomizeData(uint32_t kind, uint32_t* length);              // 47
  virtual uint32_t setCustomizeData(uint32_t first, uint32_t second, uint32_t length,
                                    uint32_t fourth, const void* data);  // 48
  static constexpr int kSlotCount = 49;

  // ---- Library object facilities (object.cpp) ----------------------------------------
  uint32_t _SetNotificationCB(qzNotificationCB callback, uintptr_t userData);
  // The block-mutex rule: waits kTimeOutForLLFunctionIsFinished for m_mutex.
  //   kGranted / kAbandoned: obtained (release once before returning).
  //   kTimeout: the operation returns 2 (qzBLOCK_MUTEX_TIMEOUT) at once.
  //   kFailed: there is no mutex yet (before the first connect). Operations then run
  //            without mutual exclusion, exactly as after a grant (the release has no
  //            effect); usbReadData and usbWriteData, which accept only kGranted,
  //            return 2.
  plat::WaitResult _WaitBlockMutex();
  // The general rule in one call: false only when the wait timed out.
  bool _EnterBlockMutex() { return _WaitBlockMutex() != plat::WaitResult::kTimeout; }
  // One release of m_mutex; no effect when there is no mutex or the thread owns none.
  void _ReleaseBlockMutex();
  // Destruction is QZLL_DeleteObject's job (it logs and releases the security objects).
  void _Destroy();

  // ---- Still-image driver port (port.cpp) ----------------------------------------------
  uint32_t ScanMngrOpenPort(const char* name);
  uint32_t ScanMngrClosePort();
  uint32_t ScanMngrGetUSBScanDrvVersion(USBScanDrvVersion* version, uint32_t timeoutMs);
  uint32_t ScanMngrReadRegistor(uint16_t code, void* buffer, uint32_t length, uint32_t timeoutMs);
  uint32_t ScanMngrWriteRegistor(uint16_t code, const void* buffer, uint32_t length,
                                 uint32_t timeoutMs);
  uint32_t ScanMngrReadData(void* buffer, uint32_t wanted, uint32_t* read, uint32_t timeoutMs);
  uint32_t ScanMngrWriteData(const void* buffer, uint32_t length, uint32_t* written,
                             uint32_t timeoutMs);
  // The interrupt pipe, for the interrupt thread: a wait is issued on the device open at
  // the time and keeps that device alive until it completed or was withdrawn.
  //   ScanMngrWaitInterrupt: qzOK when issued into `buffer` or when no port is open (the
  //     wait then stays empty); qzLLERROR_PORT_FAILED when the device refused it.
  //   ScanMngrIsCurrentDevice: the port holds `device` (null: the port holds any).
  //   ScanMngrCancelInterruptWait: withdraws an outstanding wait, awaiting the device.
  uint32_t ScanMngrWaitInterrupt(qzInterruptWait* wait, plat::Event* completion, uint8_t* buffer,
                                 uint32_t length);
  bool ScanMngrIsCurrentDevice(const plat::StillImageDevice* device) const;
  void ScanMngrCancelInterruptWait(qzInterruptWait* wait);

  // ---- USB message transport (transport.cpp) -------------------------------------------
  uint8_t* _CreateQZUSBMessage(const void* payload, uint32_t payloadLength, uint16_t category,
                               uint32_t param, uint32_t* totalLength);
  uint8_t* _AllocateQZUSBMessage(uint32_t payloadLength, uint32_t* totalLength);
  void _FreeUSBMessage(uint8_t* message);
  static uint32_t QzUtl_CheckMessageCategory(const uint8_t* message, uint16_t category);
  uint32_t QZUSB_SendWakeUpRequest();
  uint32_t QZUSB_SendGetDeviceIDDataRequest(DeviceIDData* out);
  uint32_t QZUSB_SendGetNegotiationDataRequest(uint32_t out[4]);
  uint32_t QZUSB_SendSetNegotiationDataRequest(const uint32_t negotiation[4]);
  uint32_t QZUSB_SendShutDownRequest();
  uint32_t QZUSB_SendResetBulkIn();
  uint32_t QZUSB_SendResetBulkOut();
  uint32_t QZUSB_SendMessageNonStream(const void* command, uint32_t commandLength, void* reply,
                                      uint32_t replyLength, uint32_t timeoutMs);
  uint32_t QZUSB_SendMessageStreamIn(const void* command, uint32_t commandLength,
                                     uint32_t timeoutMs, uint32_t* dataLength);
  uint32_t QZUSB_SendMessageStreamOut(uint32_t dataLength, uint32_t timeoutMs,
                                      uint32_t* cameraCode);
  uint32_t QZUSB_GetData(void* buffer, uint32_t length, uint32_t timeoutMs, bool raw);
  uint32_t QZUSB_PutData(const void* data, uint32_t length, void* reply, uint32_t replyLength,
                         uint32_t timeoutMs);

  // ---- Connection lifecycle (connection.cpp, security.cpp) ----------------------------
  uint32_t qzlUSBConnectCamera();
  uint32_t qzlUSBDisconnectCamera();
  uint32_t CreateNewSecurityAttrib();
  uint32_t _Negotiation();
  uint32_t _IsPortPresent();
  static void _ReplaceBackslashes(char* text);
  static uint32_t _DeliverNotification(qzLLCommObject* object, const uint8_t* message,
                                       uint32_t length);

  // ---- Remote API command layer (command.cpp) -----------------------------------------
  static uint8_t* _CreatePCMessage(uint16_t headerFormat, const void* data, uint32_t dataLength,
                                   uint32_t messageId, uint32_t transactionTag);
  static uint8_t* _AllocReceiveMessageBuffer(uint32_t dataLength, uint32_t* bufferSize);
  uint32_t qzlUSBSendRemoteAPICommand(uint32_t commandCode, uint32_t announcedLength,
                                      const void* pcMessage, uint32_t pcMessageLength, void* reply,
                                      uint32_t replyLength, uint32_t timeoutMs);
  static uint32_t _GetDataFromMesssage(void* destination, const uint8_t* response,
                                       uint32_t messageId, uint32_t dataLength);
  static uint32_t _GetDataFromMesssage(void* destination, const uint8_t* response,
                                       uint32_t messageId, uint32_t controlCode,
                                       uint32_t dataLength);
  uint32_t _ReadData(void* buffer, uint32_t length);
  // A TransactionTag not in use by any other outstanding request of this process.
  static uint32_t _NewTransactionTag();

  // ---- Camera file operations (fileops.cpp) -------------------------------------------
  uint32_t _rapiMultiMsgProc(uint32_t commandCode, uint32_t requestId, uint32_t replyId,
                             const void* payload, uint32_t payloadLength,
                             void* destination = nullptr, uint32_t replyDataLength = 0);
  uint32_t _rapiGetLogicalDriveStrings(char area[32]);
  uint32_t _rapiGetDriveSpace(const char* driveWithBackslash, uint32_t* capacity,
                              uint32_t* freeSpace);
  static uint32_t _LenFileList(const char* fileList);
  static uint32_t _LenDirSubtree(const uint8_t* dirSubtrees);
  // Block size of every bulk-in request (camera function table entry 0, else 5120).
  uint32_t _BulkInBlockSize() const;

  // ---- Camera settings and information (settings.cpp) ---------------------------------
  uint32_t _rapiGetCameraProperty(CameraProperty* property);
  uint32_t _rapiGetCameraTime(uint32_t* cameraTime);
  uint32_t _rapiSetCameraTime(uint32_t cameraTime);
  uint32_t _rapiSetOwnerName(const char* owner);
  uint32_t _rapiGetFileNamePrefix(uint8_t prefix[12]);
  uint32_t _rapiSetFileNamePrefix(const uint8_t prefix[12]);
  uint32_t _rapiGetBuzzerSetting(uint32_t* setting);
  uint32_t _rapiSetBuzzerSetting(uint32_t setting);
  uint32_t _rapiGetCurrentBatteryStatus(uint32_t* status);
  uint32_t _rapiGetBodyID(uint32_t* bodyId);
  uint32_t _rapiGetCameraFunctionInfo(uint8_t info[832]);
  uint32_t _rapiPostConnectRequest();
  static void _FirmwareVersionToText(uint32_t word, char* text);  // at most 15 chars + NUL
  // Entry `index` of the camera function table in m_functionInfo when present.
  bool _FunctionTableEntry(uint32_t index, uint32_t* value) const;

  // ---- Interrupt and notification service (notification.cpp) --------------------------
  uint32_t ScanMngrStartNotification(qzNotificationDispatch dispatch, uint32_t bufferSize);
  uint32_t ScanMngrStopNotification();
  uint32_t _PushNotificationMessage(uint8_t* message);
  uint32_t _PopNotificationMessage(uint8_t** message);
  static uint32_t _GrabMutexObject(plat::NamedMutex* mutex, uint32_t timeoutMs);
  static uint32_t _ReleaseMutexObject(plat::NamedMutex* mutex);

  // ---- Fields, in declaration order ----------------------------------------------------
  qzNotificationCB m_notificationCB;
  uintptr_t m_notificationUserData;
  // Open still-image device, or null (the invalid handle). Read by the interrupt thread
  // while client threads may open or close the port, hence atomic and shared.
  qzDeviceSlot m_hDevice;
  NotificationContext* m_pNotificationContext;
  uint32_t m_negotiation[4];
  // The data-phase state below (this field and the two ready flags) is looked at without
  // the block mutex: usbReadData decides by m_total_data_length whether it must wait for
  // the mutex at all, while the thread holding the phase writes it. Atomic for that; the
  // order of the steps is the one of the mutex-holding code, nothing more is promised.
  std::atomic<uint32_t> m_total_data_length;
  uint32_t m_read_data_length;
  NotifyMessage* m_pNotifyHead;
  NotifyMessage* m_pNotifyTail;
  std::unique_ptr<plat::Thread> m_hInterruptThread;     // null: invalid handle
  std::unique_ptr<plat::Thread> m_hNotificationThread;  // null: invalid handle
  // Queue mutex; withdrawn (set to null) by stop while the threads may still read it.
  std::atomic<plat::NamedMutex*> m_hNotificationMutex;
  uint8_t m_functionInfo[832];
  uint32_t m_functionInfoValid;
  std::atomic<uint32_t> m_readDataRadyFlag;
  std::atomic<uint32_t> m_writeDataRadyFlag;
  char m_portName[128];
  std::unique_ptr<plat::NamedMutex> m_mutex;
  qzSid* m_worldSid;
  qzSid* m_adminSid;
  qzAcl* m_acl;
  qzSecurityDescriptor* m_securityDescriptor;
  qzSecurityAttributes m_securityAttributes;
  std::unique_ptr<plat::Event> m_hThreadExit;  // null: invalid handle
};

extern "C" {
__attribute__((visibility("default"))) qzLLCommObject* QZLL_GetObject();
__attribute__((visibility("default"))) void QZLL_DeleteObject(qzLLCommObject* object);
}
