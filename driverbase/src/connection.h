// One open connection to a camera: a link-library object with its port open and
// connected, and what the base library's entries do with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "driverbase/qzl_base_api.h"
#include "link_library.h"

namespace driverbase {

// Thread-safety: every method is thread-safe; the entries of one connection are
// serialised by its own lock (the client never calls two at once, but a stray second
// call then waits instead of interleaving). Camera events arrive on the link library's
// notification thread and touch only fields that do not change while the connection
// is open.
class Connection {
 public:
  // Opens `port` (a name as FindCamera reports it) and connects. Returns 0 or a base
  // code; on failure nothing stays open.
  static uint32_t create(const std::string& port, QzlBaseNotifyFn notify, uintptr_t user_value,
                         std::unique_ptr<Connection>* out);
  // Closes the connection when close() was not called.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Disconnects, closes the port and deletes the object. Returns the base code of the
  // disconnect; the connection is closed in any case. No event is delivered after it.
  uint32_t close();

  uint32_t model_record(ModelRecord* record);
  uint32_t card_info(const StreamCallbacks& stream);
  uint32_t query_property(uint32_t id, void* value);
  uint32_t create_folder(const char* path);
  uint32_t send_file(const char* path, const StreamCallbacks& stream);
  uint32_t query_file(const char* path);
  uint32_t lock_ui(uint32_t value);
  uint32_t unlock_ui();

  const std::string& port() const { return port_; }

 private:
  Connection(std::shared_ptr<LinkLibrary> library, void* object, std::string port,
             QzlBaseNotifyFn notify, uintptr_t user_value);

  // The link library's notification callback; `self` is the connection.
  static uint32_t forward_event(uint32_t code, const void* data, uint32_t length, uintptr_t self);
  // The base code of a link-library result, told apart by whether the port is still
  // there when a transfer failed.
  uint32_t base_code(uint32_t link_result) const;
  // Something at `path`: 0 and *is_folder, or the link library's result.
  uint32_t probe(const char* path, bool* is_folder) const;
  // Closes without taking the lock (the caller holds it).
  uint32_t close_locked();

  std::mutex mutex_;
  std::shared_ptr<LinkLibrary> library_;  // keeps the link library loaded
  void* object_;                          // null once closed
  const std::string port_;
  const QzlBaseNotifyFn notify_;
  const uintptr_t user_value_;
};

}  // namespace driverbase
