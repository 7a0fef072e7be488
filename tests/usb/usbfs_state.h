// The emulated usbfs device's state, shared by its three files: the device and the
// usbfs calls around the transfers (usbfs_device.cpp), the scripted URB traffic
// (usbfs_script.cpp) and bridge mode, where a still-image device answers the URBs
// (usbfs_bridge.cpp). Private to the usb tests.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "usb/usbfs_device.h"

namespace usbtest {

using SteadyClock = std::chrono::steady_clock;

// The configuration the device reports as active.
constexpr uint8_t kConfigurationValue = 1;

// An URB the device has accepted: the client's URB record and buffer, resolved by
// umockdev into local copies that are written back when the URB is reaped.
struct Urb {
  UMockdevIoctlData* record = nullptr;
  UMockdevIoctlData* buffer = nullptr;  // null for a zero-length URB
  uint8_t type = 0;
  uint8_t endpoint = 0;
  int length = 0;
  // Set once it completed: what the reap reports, and from when.
  Completion completion;
  SteadyClock::time_point reapable_from;
};

// Gives the URB's records back to umockdev.
void release(Urb* urb);

// One URB (or script step) as a fault text shows it: type, endpoint, length and up to 24
// of `shown` bytes.
std::string describe(uint8_t type, uint8_t endpoint, int length, const uint8_t* bytes,
                     size_t shown);

// An URB whose request the bridged device holds pending, with the request's record and
// the thread that waits for its completion.
struct Bridged {
  Urb urb;
  std::unique_ptr<plat::Event> event;
  std::unique_ptr<plat::IoRequest> io;
  bool discarded = false;  // a DISCARDURB withdrew it
  bool done = false;       // the waiter moved the URB to the reapable ones
  std::thread waiter;
};

struct UsbfsDevice::State {
  std::mutex mutex;  // guards everything below but the constants
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string node;
  int address = 0;
  bool ok = false;

  std::vector<UrbStep> script;
  size_t next = 0;
  std::deque<Urb> flying;    // accepted, not completed, in submission order
  std::deque<Urb> reapable;  // completed, not yet reaped
  bool gone = false;
  int claim_error = 0;
  std::vector<unsigned> claimed;
  std::vector<unsigned> released;
  std::vector<std::string> faults;
  // Bridge mode: the device that answers the URBs, and the URBs it holds pending.
  std::shared_ptr<plat::StillImageDevice> engine;
  std::list<std::unique_ptr<Bridged>> bridged;
  // Bridge mode: asked when the device refuses or fails a request; true means the device
  // left the bus (the request and every later one end as on a disconnect).
  std::function<bool()> gone_when;

  void fault(std::string what) { faults.push_back(std::move(what)); }

  // ---- Scripted traffic (usbfs_script.cpp) ----
  // Moves the URB to the reapable list with its outcome; an IN transfer's reply goes
  // into its buffer now.
  void complete(Urb urb, Completion c, int delay_ms = 0);

  // Applies the steps that need no request: reaps and the device leaving the bus.
  void advance();

  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  // ---- Bridge mode (usbfs_bridge.cpp) ----
  // An URB whose data already are in its buffer (the device wrote an IN
  // transfer's bytes there) becomes reapable with this outcome.
  void finish(Urb urb, int status, uint32_t actual);

  // Joins the waiters that are done: each gave up the lock for the last time when it
  // marked its URB, so joining under the lock cannot wait on it.
  void sweep();

  void waiter(Bridged* b);

  void serve(UMockdevIoctlClient* client, Urb got);

  // DISCARDURB in bridge mode.
  void withdraw(UMockdevIoctlClient* client, gulong urb_address);

  // ---- The usbfs calls around the transfers (usbfs_device.cpp) ----
  // Answered as a kernel would for a configured
  // high-speed device with no kernel driver bound to its interfaces.
  void housekeeping(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg);

  // umockdev's ioctl signal: every call on the node, under the state's lock.
  static gboolean on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                           gpointer user_data);
};

}  // namespace usbtest
