#include "connection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/le_bytes.h"
#include "platform/still_image.h"

namespace driverbase {
namespace {

// The largest block one putFile carries.
constexpr uint32_t kSendBlockSize = 65536;

// getCameraInfo selectors.
constexpr uint32_t kInfoFirmwareText = 5;
constexpr uint32_t kInfoBattery = 6;
// Property flags: the camera publishes its function information (and answers the lock
// requests).
constexpr uint32_t kFlagHasFunctionInfo = 0x80000000;

// Camera codes looked at here (the camera's errCode, passed through by the link library).
constexpr uint32_t kCameraNoSuchFile = 0x103;
constexpr uint32_t kCameraExists = 0x107;
constexpr uint32_t kCameraIsFolder = 0x10E;
constexpr uint32_t kCameraNotFolder = 0x10F;

// Notification messages are at most 64 bytes with their 12-byte header.
constexpr size_t kEventPayloadRoom = 64;

// The stream's own error value when a callback set one, else `fallback`.
uint32_t first_error(uint32_t stream_error, uint32_t fallback) {
  return stream_error != 0 ? stream_error : fallback;
}

}  // namespace

Connection::Connection(std::shared_ptr<LinkLibrary> library, void* object, std::string port,
                       QzlBaseNotifyFn notify, uintptr_t user_value)
    : library_(std::move(library)),
      object_(object),
      port_(std::move(port)),
      notify_(notify),
      user_value_(user_value) {}

uint32_t Connection::create(const std::string& port, QzlBaseNotifyFn notify, uintptr_t user_value,
                            std::unique_ptr<Connection>* out) {
  out->reset();
  std::shared_ptr<LinkLibrary> library;
  uint32_t rc = LinkLibrary::acquire(&library);
  if (rc != kQzlBaseOk) return rc;
  void* object = library->get_object();
  if (object == nullptr) return kQzlBaseErrNoMemory;
  std::unique_ptr<Connection> connection(new (std::nothrow)
                                             Connection(library, object, port, notify, user_value));
  if (!connection) {
    library->delete_object(object);
    return kQzlBaseErrNoMemory;
  }
  LinkObject link(object);
  uint32_t result = link.setPortName(port.c_str());
  if (result == qzOK) {
    // Kind 0: a full connection, with the notification service started on success.
    result =
        link.connect(0, &Connection::forward_event, reinterpret_cast<uintptr_t>(connection.get()));
  }
  if (result != qzOK) {
    // Also 0x20000c0: the camera serves another client, whose events would not reach us
    // and whose exchanges we would disturb. The destructor takes down what was opened.
    const uint32_t code = connection->base_code(result);
    connection.reset();
    return code;
  }
  *out = std::move(connection);
  return kQzlBaseOk;
}

Connection::~Connection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ != nullptr) close_locked();
}

uint32_t Connection::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_locked();
}

uint32_t Connection::close_locked() {
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  LinkObject link(object_);
  const uint32_t result = link.disconnect();
  link.closePort();
  // Deleting the object also ends its notification service when the disconnect could
  // not (block mutex not obtained): no event reaches this connection afterwards.
  library_->delete_object(object_);
  object_ = nullptr;
  return result == qzOK ? kQzlBaseOk : base_code(result);
}

uint32_t Connection::forward_event(uint32_t code, const void* data, uint32_t length,
                                   uintptr_t self) {
  const auto* connection = reinterpret_cast<const Connection*>(self);
  if (connection == nullptr || connection->notify_ == nullptr) return 0;
  // The client reads a 32-bit word behind `data` whatever the camera sent: a copy of
  // the payload, zero-filled, aligned, and never shorter than that word.
  alignas(8) uint8_t payload[kEventPayloadRoom] = {};
  if (data != nullptr) {
    std::memcpy(payload, data, std::min<size_t>(length, sizeof payload));
  }
  connection->notify_(code, payload, connection->user_value_, 0);
  return 0;
}

uint32_t Connection::base_code(uint32_t link_result) const {
  const uint32_t code = qzl_base_code_for(link_result);
  // A transfer that failed because the camera left the bus is told apart from a camera
  // that stays attached and does not answer.
  if (code == kQzlBaseErrNoAnswer && !plat::still_image_device_present(port_)) {
    return kQzlBaseErrCameraGone;
  }
  return code;
}

uint32_t Connection::model_record(ModelRecord* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  // getModelDescrip writes a word and the model name of the camera's 32-byte field;
  // the area is larger than the record so that nothing is cut in the link library.
  uint8_t description[128] = {};
  const uint32_t rc = LinkObject(object_).getModelDescrip(description);
  if (rc != qzOK) return base_code(rc);
  std::memset(record->bytes, 0, sizeof record->bytes);
  const char* name = reinterpret_cast<const char*>(description + 4);
  const size_t length = strnlen(name, kModelRecordNameRoom - 1);
  std::memcpy(record->bytes + kModelRecordNameOffset, name, length);
  return kQzlBaseOk;
}

uint32_t Connection::card_info(const StreamCallbacks& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  // Room for one record: the card is the camera's first drive, and the last record
  // written is the one that keeps its name whole.
  uint8_t list[4 + kDriveRecordSize + kDriveListTailRoom] = {};
  uint16_t count = 1;
  const uint32_t rc = LinkObject(object_).getDrives(list, &count);
  if (rc != qzOK) return base_code(rc);

  const uint8_t* drive = list + 4;
  char root[kCardInfoRootRoom] = {};
  if (plat::get_u32(list) >= 1) {
    const char* name = reinterpret_cast<const char*>(drive + 12);
    size_t length = strnlen(name, kCardInfoRootRoom - 1);
    // Without the trailing backslash: card paths are the root, "\", then the path.
    while (length > 0 && name[length - 1] == '\\') --length;
    std::memcpy(root, name, length);
  }
  // A camera without a card reports one drive without a name.
  const bool present = root[0] != '\0';

  uint8_t record[kCardInfoRecordSize] = {};
  plat::put_u32(record + kCardInfoDriveCountOffset, present ? count : 0);
  plat::put_u32(record + kCardInfoCapacityOffset, present ? plat::get_u32(drive + 4) : 0);
  plat::put_u32(record + kCardInfoPresentOffset, present ? 1 : 0);
  plat::put_u32(record + kCardInfoFreeOffset, present ? plat::get_u32(drive + 8) : 0);
  std::memcpy(record + kCardInfoRootOffset, root, sizeof root);

  uint32_t error = 0;
  stream.open(stream.context, kStreamOpenWrite, &error);
  if (error != 0) return error;
  uint32_t written = sizeof record;
  error = 0;
  stream.write(stream.context, record, &written, &error);
  // A stream that took fewer bytes than it was given ran out of room.
  uint32_t result = first_error(error, written == sizeof record ? kQzlBaseOk : kQzlBaseErrNoMemory);
  error = 0;
  stream.close(stream.context, &error);
  if (result == kQzlBaseOk) result = error;
  return result;
}

uint32_t Connection::query_property(uint32_t id, void* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  LinkObject link(object_);
  // getCameraInfo answers 0 whether or not the camera did and leaves the area as it was
  // when it did not. The property request behind the flags then tells why.
  auto why_not = [&]() {
    uint32_t flags = 0;
    const uint32_t rc = link.getCameraFlags(&flags);
    return rc != qzOK ? base_code(rc) : kQzlBaseErrCamera;
  };
  switch (id) {
    case PROP_FIRMWARE_VERSION: {
      char text[64] = {};
      const uint32_t rc = link.getCameraInfo(kInfoFirmwareText, text);
      if (rc != qzOK) return base_code(rc);
      if (text[0] == '\0') return why_not();
      const size_t length = strnlen(text, kFirmwareVersionRoom - 1);
      auto* out = static_cast<char*>(value);
      std::memcpy(out, text, length);
      out[length] = '\0';
      return kQzlBaseOk;
    }
    case PROP_BATTERY: {
      // A value the camera never reports marks an area it did not write.
      uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      const uint32_t rc = link.getCameraInfo(kInfoBattery, word);
      if (rc != qzOK) return base_code(rc);
      const uint32_t status = plat::get_u32(word);
      if (status == 0xFFFFFFFF) return why_not();
      std::memcpy(value, &status, sizeof status);
      return kQzlBaseOk;
    }
    case PROP_CAPABILITIES: {
      uint32_t flags = 0;
      const uint32_t rc = link.getCameraFlags(&flags);
      if (rc != qzOK) return base_code(rc);
      const uint32_t capabilities = (flags & kFlagHasFunctionInfo) != 0 ? CAP_UI_LOCK : 0;
      std::memcpy(value, &capabilities, sizeof capabilities);
      return kQzlBaseOk;
    }
    default:
      return kQzlBaseErrBadArgument;
  }
}

uint32_t Connection::probe(const char* path, bool* is_folder) const {
  // Opening for reading tells a file (a handle, closed again at once) from a folder
  // (refused as one) without changing anything on the card.
  LinkObject link(object_);
  uint32_t handle = 0;
  const uint32_t rc = link.openFile(path, &handle);
  if (rc == qzOK) {
    link.closeFile(handle);
    *is_folder = false;
    return qzOK;
  }
  if (rc == kCameraIsFolder) {
    *is_folder = true;
    return qzOK;
  }
  return rc;
}

uint32_t Connection::create_folder(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  const uint32_t rc = LinkObject(object_).baseCreateDir(path);
  if (rc != kCameraExists) return rc == qzOK ? kQzlBaseOk : base_code(rc);
  // The promise is "on 0, the folder exists": a folder already there keeps it, a file
  // of that name does not.
  bool is_folder = false;
  const uint32_t kind = probe(path, &is_folder);
  if (kind != qzOK) return base_code(kind);
  return is_folder ? kQzlBaseOk : kQzlBaseErrExists;
}

uint32_t Connection::query_file(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  bool is_folder = false;
  const uint32_t rc = probe(path, &is_folder);
  if (rc == qzOK) return kQzlBaseOk;
  // Missing, or a file where the path needs a folder: nothing is at the path.
  if (rc == kCameraNoSuchFile || rc == kCameraNotFolder) return kQzlBaseErrFileNotFound;
  return base_code(rc);
}

uint32_t Connection::send_file(const char* path, const StreamCallbacks& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  void* const context = stream.context;
  uint32_t error = 0;
  stream.open(context, kStreamOpenRead, &error);
  if (error != 0) return error;  // nothing is open: nothing to close

  // Everything between open and close; the stream is closed on every path below.
  auto send = [&]() -> uint32_t {
    error = 0;
    stream.seek(context, kStreamSeekEnd, 0, &error);
    if (error != 0) return error;
    error = 0;
    const uint32_t size = stream.tell(context, &error);
    if (error != 0) return error;
    error = 0;
    stream.seek(context, kStreamSeekSet, 0, &error);
    if (error != 0) return error;

    // One block in memory at a time, whatever the size of the file.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kSendBlockSize]);
    if (!block) return kQzlBaseErrNoMemory;
    LinkObject link(object_);
    uint32_t offset = 0;
    // An empty file is one empty block: the camera creates (or empties) the file.
    do {
      const uint32_t wanted = std::min(kSendBlockSize, size - offset);
      uint32_t got = 0;
      while (got < wanted) {
        uint32_t count = wanted - got;
        error = 0;
        stream.read(context, block.get() + got, &count, &error);
        if (error != 0) return error;
        if (count == 0 || count > wanted - got) break;
        got += count;
      }
      // The file ended before the size it had at the start: it changed while it was
      // being sent, and what is on the card would not be the file.
      if (got != wanted) return kStreamErrRead;
      const uint32_t rc = link.putFile(path, wanted, offset, block.get());
      if (rc != qzOK) return base_code(rc);
      offset += wanted;
      if (stream.progress != nullptr) {
        const uint32_t percent =
            size == 0 ? 100 : static_cast<uint32_t>(uint64_t{offset} * 100 / size);
        error = 0;
        stream.progress(context, percent, &error);  // its error value is not looked at
      }
    } while (offset < size);
    return kQzlBaseOk;
  };

  uint32_t result = send();
  error = 0;
  stream.close(context, &error);
  if (result == kQzlBaseOk) result = error;
  return result;
}

uint32_t Connection::lock_ui(uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  const uint32_t rc = LinkObject(object_).setUILock(value);
  return rc == qzOK ? kQzlBaseOk : base_code(rc);
}

uint32_t Connection::unlock_ui() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object_ == nullptr) return kQzlBaseErrBadHandle;
  const uint32_t rc = LinkObject(object_).resetUILock();
  return rc == qzOK ? kQzlBaseOk : base_code(rc);
}

}  // namespace driverbase
