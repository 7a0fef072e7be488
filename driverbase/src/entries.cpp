// The base library's table g_qzlBaseAPI and its entries: argument checks, the handle
// lookup, then the connection's own work. Contracts: driverbase/qzl_base_api.h.
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "connection_table.h"
#include "discovery.h"
#include "driverbase/qzl_base_api.h"

namespace driverbase {
namespace {

// Card paths are built in 260-byte buffers by the client.
constexpr size_t kMaxCardPath = 259;

// Accepts a non-null, non-empty path of at most 259 bytes. strnlen stops at 260, so a path with no
// NUL inside the client's buffer is rejected without reading past it; a 259-byte path passes (259
// <= 259), a 260-byte one fails (260 > 259).
bool card_path_ok(const char* path) {
  return path != nullptr && path[0] != '\0' && strnlen(path, kMaxCardPath + 1) <= kMaxCardPath;
}

// A stream record of the kind an entry expects, with the callbacks that entry calls.
bool stream_ok(const StreamCallbacks* stream, uint16_t kind) {
  // Both kinds need open and close; a record of the wrong kind is refused before any callback is
  // looked at.
  if (stream == nullptr || stream->kind != kind) return false;
  if (stream->open == nullptr || stream->close == nullptr) return false;
  // A memory-kind record needs only write in addition; every other kind needs read, seek and tell.
  if (kind == kStreamKindMemory) return stream->write != nullptr;
  return stream->read != nullptr && stream->seek != nullptr && stream->tell != nullptr;
}

// Arguments are checked before the handle, so a null record reports BadArgument even for an
// unknown handle. The shared pointer keeps the connection alive for this call even if another
// thread closes the handle meanwhile.
uint32_t GetModelRecord(uint32_t handle, ModelRecord* record) {
  if (record == nullptr) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->model_record(record);
}

uint32_t OpenConnection(const DeviceRecord* record, QzlBaseNotifyFn notify, uintptr_t user_value,
                        uint32_t* handle) {
  // The handle is zeroed first, so every later failure leaves 0 in the caller's variable.
  if (handle == nullptr) return kQzlBaseErrBadArgument;
  *handle = 0;
  if (record == nullptr) return kQzlBaseErrBadArgument;
  const uint8_t* bytes = record->bytes;
  // FindCamera zeroes the whole record and sets the found byte only on success, so two zero bytes
  // here mark a search that found nothing.
  if (bytes[kDeviceRecordFoundOffset] == 0 && bytes[kDeviceRecordFoundOffset + 1] == 0) {
    return kQzlBaseErrNoCamera;  // a record of a search that found nothing
  }
  const char* name = reinterpret_cast<const char*>(bytes + kDeviceRecordPortOffset);
  // The bound keeps the scan inside the port field; a length equal to the room means no NUL in the
  // field, and such a name is refused rather than read beyond it.
  const size_t length = strnlen(name, kDeviceRecordPortRoom);
  if (length == 0 || length == kDeviceRecordPortRoom) return kQzlBaseErrBadArgument;

  std::unique_ptr<Connection> opened;
  const uint32_t rc = Connection::create(std::string(name, length), notify, user_value, &opened);
  if (rc != kQzlBaseOk) return rc;
  // Ownership moves into a shared pointer so the table and every in-flight entry call can hold the
  // same connection.
  std::shared_ptr<Connection> connection(std::move(opened));
  const uint32_t new_handle = connections().add(connection);
  if (new_handle == 0) return kQzlBaseErrNoMemory;  // the connection closes as it goes
  *handle = new_handle;
  return kQzlBaseOk;
}

uint32_t CloseConnection(uint32_t handle) {
  // Removing before closing means no later find() returns this connection, so calls that arrive
  // during close get BadHandle; calls that already hold it keep the object valid.
  std::shared_ptr<Connection> connection = connections().remove(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->close();
}

uint32_t ReadCardInfo(uint32_t handle, const StreamCallbacks* stream) {
  // The stream must be a memory-kind record; its callbacks are passed on by reference.
  if (!stream_ok(stream, kStreamKindMemory)) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->card_info(*stream);
}

uint32_t QueryProperty(uint32_t handle, uint32_t id, void* value) {
  if (value == nullptr) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->query_property(id, value);
}

uint32_t CreateFolder(uint32_t handle, const char* path) {
  if (!card_path_ok(path)) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->create_folder(path);
}

uint32_t SendFile(uint32_t handle, const char* path, const StreamCallbacks* stream) {
  if (!card_path_ok(path) || !stream_ok(stream, kStreamKindFile)) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->send_file(path, *stream);
}

uint32_t QueryFile(uint32_t handle, const char* path, uint32_t kind) {
  // Only the "exists" query is accepted; any other kind is BadArgument before the handle is looked
  // up.
  if (!card_path_ok(path) || kind != kQueryFileExists) return kQzlBaseErrBadArgument;
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->query_file(path);
}

uint32_t FindCamera(uint32_t kind, void* /*owner: nothing is shown*/, uint32_t /*reserved*/,
                    DeviceRecord* record, uint32_t /*reserved2*/) {
  if (record == nullptr || kind != kFindCameraAny) return kQzlBaseErrBadArgument;
  // Zeroing first gives a failed search the all-zero found bytes that OpenConnection rejects, and
  // leaves the bytes after the copied name zero. choose_camera keeps the name shorter than the
  // field, so the name always ends with a NUL.
  std::memset(record->bytes, 0, sizeof record->bytes);
  std::string port;
  if (!choose_camera(&port)) return kQzlBaseErrNoCamera;
  record->bytes[kDeviceRecordFoundOffset] = 1;
  std::memcpy(record->bytes + kDeviceRecordPortOffset, port.data(), port.size());
  return kQzlBaseOk;
}

// The lock value is passed through unchecked; only the handle is validated here.
uint32_t LockUI(uint32_t handle, uint32_t value) {
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->lock_ui(value);
}

uint32_t UnlockUI(uint32_t handle) {
  std::shared_ptr<Connection> connection = connections().find(handle);
  if (!connection) return kQzlBaseErrBadHandle;
  return connection->unlock_ui();
}

// Every position without an entry of its own. It looks at no argument, so any number of
// them may be passed.
uint32_t NotSupported() { return kQzlBaseErrNotSupported; }

// The typed entries are checked against the header's function types here.
constexpr QzlGetModelRecordFn kGetModelRecord = &GetModelRecord;
// Each constant has the header's typed function type, so a signature that drifts from
// qzl_base_api.h fails to compile here, before entry() erases the type.
constexpr QzlOpenConnectionFn kOpenConnection = &OpenConnection;
constexpr QzlCloseConnectionFn kCloseConnection = &CloseConnection;
constexpr QzlReadCardInfoFn kReadCardInfo = &ReadCardInfo;
constexpr QzlQueryPropertyFn kQueryProperty = &QueryProperty;
constexpr QzlCreateFolderFn kCreateFolder = &CreateFolder;
constexpr QzlSendFileFn kSendFile = &SendFile;
constexpr QzlQueryFileFn kQueryFile = &QueryFile;
constexpr QzlFindCameraFn kFindCamera = &FindCamera;
constexpr QzlLockUIFn kLockUI = &LockUI;
constexpr QzlUnlockUIFn kUnlockUI = &UnlockUI;

// The cast erases the signature; the client must call each position through the type the header
// gives for it.
template <typename Fn>
QzlBaseEntry entry(Fn function) {
  return reinterpret_cast<QzlBaseEntry>(function);
}

}  // namespace
}  // namespace driverbase

using driverbase::entry;

// Exported with C linkage and default visibility so the client can look the table up by name; an
// entry's position is its operation number, and every gap holds NotSupported. If
// kQzlBaseEntryCount exceeds the initializers, the remaining positions are null.
extern "C" __attribute__((visibility("default")))
const QzlBaseEntry g_qzlBaseAPI[kQzlBaseEntryCount] = {
    entry(&driverbase::NotSupported),     // 0
    entry(driverbase::kGetModelRecord),   // 1
    entry(&driverbase::NotSupported),     // 2
    entry(driverbase::kOpenConnection),   // 3
    entry(driverbase::kCloseConnection),  // 4
    entry(&driverbase::NotSupported),     // 5
    entry(driverbase::kReadCardInfo),     // 6
    entry(&driverbase::NotSupported),     // 7
    entry(&driverbase::NotSupported),     // 8
    entry(&driverbase::NotSupported),     // 9
    entry(&driverbase::NotSupported),     // 10
    entry(&driverbase::NotSupported),     // 11
    entry(driverbase::kQueryProperty),    // 12
    entry(&driverbase::NotSupported),     // 13
    entry(&driverbase::NotSupported),     // 14
    entry(&driverbase::NotSupported),     // 15
    entry(driverbase::kCreateFolder),     // 16
    entry(&driverbase::NotSupported),     // 17
    entry(driverbase::kSendFile),         // 18
    entry(driverbase::kQueryFile),        // 19
    entry(&driverbase::NotSupported),     // 20
    entry(&driverbase::NotSupported),     // 21
    entry(&driverbase::NotSupported),     // 22
    entry(&driverbase::NotSupported),     // 23
    entry(&driverbase::NotSupported),     // 24
    entry(&driverbase::NotSupported),     // 25
    entry(driverbase::kFindCamera),       // 26
    entry(&driverbase::NotSupported),     // 27
    entry(&driverbase::NotSupported),     // 28
    entry(&driverbase::NotSupported),     // 29
    entry(&driverbase::NotSupported),     // 30
    entry(driverbase::kLockUI),           // 31
    entry(driverbase::kUnlockUI),         // 32
};
