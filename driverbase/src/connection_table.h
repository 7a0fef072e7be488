// The open connections, by handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "connection.h"

namespace driverbase {

// Handles are small non-zero numbers counted up from 1 and never given out twice while
// the process runs (a stale handle of a closed connection cannot reach a newer one);
// never addresses.
//
// Thread-safety: every method is thread-safe. A connection found by find() stays a valid
// object for its holder even when another thread removes it meanwhile.
class ConnectionTable {
 public:
  // Adds an open connection; returns its handle, or 0 when no handle is left.
  uint32_t add(std::shared_ptr<Connection> connection);
  // The connection of `handle`, or null.
  std::shared_ptr<Connection> find(uint32_t handle) const;
  // Takes the connection of `handle` out of the table (null when there is none).
  std::shared_ptr<Connection> remove(uint32_t handle);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Connection>> open_;
  uint32_t next_ = 1;  // 0 once every number was used
};

// The process's table. It is never destroyed: a connection left open at exit is not
// taken down during static destruction, when the link library may already be gone.
ConnectionTable& connections();

}  // namespace driverbase
