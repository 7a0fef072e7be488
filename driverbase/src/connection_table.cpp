/*
 * Maps numeric handles to open connections under one mutex; add issues a handle, find and remove
 * look one up, and connections() returns the single process-wide table.
 */
#include "connection_table.h"

#include <utility>

namespace driverbase {

uint32_t ConnectionTable::add(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the counter has wrapped to 0, nothing is stored and 0 is returned, so a handle is never
  // issued twice.
  if (next_ == 0) return 0;
  const uint32_t handle = next_++;
  open_.emplace(handle, std::move(connection));
  return handle;
}

std::shared_ptr<Connection> ConnectionTable::find(uint32_t handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  return it != open_.end() ? it->second : nullptr;
}

std::shared_ptr<Connection> ConnectionTable::remove(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end()) return nullptr;
  // Moved out so the caller drops the last reference, and closes the connection, after the table's
  // lock is released.
  std::shared_ptr<Connection> connection = std::move(it->second);
  open_.erase(it);
  return connection;
}

size_t ConnectionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

ConnectionTable& connections() {
  // Never deleted, so the table stays usable while other statics are destroyed.
  static ConnectionTable* table = new ConnectionTable();
  return *table;
}

}  // namespace driverbase
