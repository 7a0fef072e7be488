#include "usb/usbfs_device.h"

#include <dlfcn.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/le_bytes.h"
#include "platform/sync.h"

namespace usbtest {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The character-device major of usbfs nodes: the emulated node must look like one.
constexpr int kUsbDeviceMajor = 189;
constexpr uint8_t kConfigurationValue = 1;

void put_u16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

std::string hex(const Bytes& bytes) {
  // umockdev reads node contents only in upper case.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string describe(uint8_t type, uint8_t endpoint, int length, const uint8_t* bytes,
                     size_t shown) {
  char head[80];
  std::snprintf(head, sizeof head, "type %u ep 0x%02x length %d", type, endpoint, length);
  std::string s = head;
  if (shown != 0) {
    s += " bytes";
    for (size_t i = 0; i < shown && i < 24; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, " %02x", bytes[i]);
      s += b;
    }
    if (shown > 24) s += " ...";
  }
  return s;
}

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

void release(Urb* urb) {
  if (urb->buffer != nullptr) g_object_unref(urb->buffer);
  if (urb->record != nullptr) g_object_unref(urb->record);
  urb->buffer = urb->record = nullptr;
}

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

}  // namespace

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

  void fault(std::string what) { faults.push_back(std::move(what)); }

  // Moves the URB to the reapable list with its outcome; an IN transfer's reply goes
  // into its buffer now.
  void complete(Urb urb, Completion c, int delay_ms = 0) {
    // A control transfer's data follow the eight setup bytes in the same buffer, and
    // its direction is in the first setup byte.
    const bool control = urb.type == kControl;
    const int offset = control ? 8 : 0;
    const int room = urb.length - offset;
    const bool in = control ? urb.buffer != nullptr && (urb.buffer->data[0] & USB_DIR_IN) != 0
                            : (urb.endpoint & USB_DIR_IN) != 0;
    if (in) {
      if (static_cast<int>(c.reply.size()) > room) c.reply.resize(static_cast<size_t>(room));
      if (!c.reply.empty()) std::memcpy(urb.buffer->data + offset, c.reply.data(), c.reply.size());
      c.actual = static_cast<int>(c.reply.size());
    } else if (c.actual < 0 || c.actual > room) {
      c.actual = room;
    }
    if (c.status != 0 && c.status != -EREMOTEIO) c.actual = 0;
    urb.completion = std::move(c);
    urb.reapable_from = SteadyClock::now() + std::chrono::milliseconds(delay_ms);
    reapable.push_back(std::move(urb));
  }

  // Applies the steps that need no request: reaps and the device leaving the bus.
  void advance() {
    while (next < script.size()) {
      const UrbStep& step = script[next];
      if (step.kind == UrbStep::Kind::kReap) {
        auto it = flying.begin();
        while (it != flying.end() && it->endpoint != step.endpoint) ++it;
        if (it == flying.end()) {
          char what[64];
          std::snprintf(what, sizeof what, "script reaps ep 0x%02x, nothing in flight there",
                        step.endpoint);
          fault(what);
        } else {
          Urb urb = std::move(*it);
          flying.erase(it);
          complete(std::move(urb), step.completion, step.delay_ms);
        }
      } else if (step.kind == UrbStep::Kind::kGone) {
        gone = true;
        while (!flying.empty()) {
          Urb urb = std::move(flying.front());
          flying.pop_front();
          complete(std::move(urb), Completion{-ESHUTDOWN, {}, 0});
        }
      } else {
        return;
      }
      ++next;
    }
  }

  // Bridge mode: an URB whose data already are in its buffer (the device wrote an IN
  // transfer's bytes there) becomes reapable with this outcome.
  void finish(Urb urb, int status, uint32_t actual) {
    urb.completion.status = status;
    urb.completion.actual = status == 0 ? static_cast<int>(actual) : 0;
    urb.reapable_from = SteadyClock::now();
    reapable.push_back(std::move(urb));
  }

  // Joins the waiters that are done: each gave up the lock for the last time when it
  // marked its URB, so joining under the lock cannot wait on it.
  void sweep() {
    for (auto it = bridged.begin(); it != bridged.end();) {
      if ((*it)->done) {
        (*it)->waiter.join();
        it = bridged.erase(it);
      } else {
        ++it;
      }
    }
  }

  void waiter(Bridged* b) {
    b->event->wait(plat::kInfinite);
    std::lock_guard<std::mutex> lock(mutex);
    const bool succeeded = b->io->succeeded();
    const int status = succeeded ? 0 : b->discarded ? -ENOENT : -EPIPE;
    finish(std::move(b->urb), status, succeeded ? b->io->transferred() : 0);
    b->urb.record = b->urb.buffer = nullptr;  // the reapable copy owns them now
    b->done = true;
  }

  void serve(UMockdevIoctlClient* client, Urb got) {
    sweep();
    uint8_t* data = got.buffer != nullptr ? got.buffer->data : nullptr;
    auto event = plat::Event::create(true, false);
    auto io = std::make_unique<plat::IoRequest>(event.get());
    plat::IoStart start = plat::IoStart::kRefused;
    const bool in = (got.endpoint & USB_DIR_IN) != 0;
    if (got.type == kControl && got.length >= 8) {
      const uint8_t type = data[0];
      const uint16_t value = plat::get_u16(data + 2);
      const uint16_t index = plat::get_u16(data + 4);
      const uint16_t length = plat::get_u16(data + 6);
      uint8_t block[plat::kIoBlockSize];
      plat::encode_io_block({data[1], length, index}, data + 8, block);
      if (value != 0 || length != got.length - 8 || (type != 0xC0 && type != 0x40)) {
        fault("control URB outside the register mapping: " +
              describe(got.type, got.endpoint, got.length, data, 8));
      } else if (type == 0xC0) {
        start = engine->read_registers(block, data + 8, length, io.get());
      } else {
        start = engine->write_registers(block, data + 8, io.get());
      }
    } else if (got.type == kBulk && in) {
      start = engine->read_bulk(data, static_cast<uint32_t>(got.length), io.get());
    } else if (got.type == kBulk) {
      start = engine->write_bulk(data, static_cast<uint32_t>(got.length), io.get());
    } else if (got.type == kInterrupt && in) {
      start = engine->wait_on_device_event(data, static_cast<uint32_t>(got.length), io.get());
    } else {
      fault("URB the camera interface has no pipe for: " +
            describe(got.type, got.endpoint, got.length, nullptr, 0));
      release(&got);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    // usbfs accepts the URB either way; a refusal is the device stalling it.
    umockdev_ioctl_client_complete(client, 0, 0);
    if (start == plat::IoStart::kPending) {
      auto b = std::make_unique<Bridged>();
      b->urb = std::move(got);
      b->event = std::move(event);
      b->io = std::move(io);
      Bridged* raw = b.get();
      b->waiter = std::thread([this, raw] { waiter(raw); });
      bridged.push_back(std::move(b));
    } else if (start == plat::IoStart::kCompleted && io->succeeded()) {
      finish(std::move(got), 0, io->transferred());
    } else {
      finish(std::move(got), -EPIPE, 0);
    }
  }

  // DISCARDURB in bridge mode.
  void withdraw(UMockdevIoctlClient* client, gulong urb_address) {
    for (const auto& b : bridged) {
      if (b->done || b->discarded || b->urb.record->client_addr != urb_address) continue;
      b->discarded = true;
      // Returns once the device let go of the request; its completion event is set,
      // and the waiter reaps the URB as cancelled (or with the outcome the device
      // reached first).
      engine->cancel(b->io.get());
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    for (const Urb& urb : reapable) {
      if (urb.record->client_addr == urb_address) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);  // completed, not reaped
        return;
      }
    }
    fault("unexpected DISCARDURB (no such URB in flight)");
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }

  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* record = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(record->data);
    UMockdevIoctlData* buffer = nullptr;
    if (urb->buffer_length > 0) {
      buffer = umockdev_ioctl_data_resolve(record, offsetof(usbdevfs_urb, buffer),
                                           static_cast<size_t>(urb->buffer_length), nullptr);
    }
    Urb got{record, buffer, urb->type, urb->endpoint, urb->buffer_length, {}, {}};
    if (engine) {
      serve(client, std::move(got));
      return;
    }
    const uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;

    const UrbStep* step = next < script.size() ? &script[next] : nullptr;
    bool match = step != nullptr && step->kind == UrbStep::Kind::kSubmit &&
                 step->type == got.type && step->endpoint == got.endpoint &&
                 step->length == got.length;
    if (match && !step->expect.empty()) {
      match = bytes != nullptr && static_cast<int>(step->expect.size()) <= got.length &&
              std::memcmp(step->expect.data(), bytes, step->expect.size()) == 0;
    }
    if (!match) {
      // Control and OUT transfers show what they carry.
      const bool shows = got.type == kControl || (got.endpoint & USB_DIR_IN) == 0;
      std::string what = "unexpected URB: " +
                         describe(got.type, got.endpoint, got.length, bytes,
                                  shows ? static_cast<size_t>(got.length) : 0);
      if (step != nullptr && step->kind == UrbStep::Kind::kSubmit) {
        what += "; the script expects " +
                describe(step->type, step->endpoint, step->length, step->expect.data(),
                         step->expect.size());
      } else {
        what += step == nullptr ? "; the script has ended" : "; the script expects no URB";
      }
      fault(what);
      release(&got);
      umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EINVAL);
      return;
    }
    ++next;
    const int error = gone ? ENODEV : step->error;
    if (error != 0) {
      release(&got);
      umockdev_ioctl_client_complete(client, -1, error);
    } else {
      if (step->completes) {
        complete(std::move(got), step->completion);
      } else {
        flying.push_back(std::move(got));
      }
      umockdev_ioctl_client_complete(client, 0, 0);
    }
    advance();
  }

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto now = SteadyClock::now();
    auto it = reapable.begin();
    while (it != reapable.end() && it->reapable_from > now) ++it;
    if (it == reapable.end()) {
      // After a disconnect usbfs still hands back the URBs it killed, then ENODEV.
      umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
      return;
    }
    Urb urb = std::move(*it);
    reapable.erase(it);
    auto* record = reinterpret_cast<usbdevfs_urb*>(urb.record->data);
    record->status = urb.completion.status;
    record->actual_length = urb.completion.actual;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, urb.record);
    g_object_unref(slot);
    release(&urb);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is the client's address of the URB record itself.
    gulong urb_address = 0;
    std::memcpy(&urb_address, arg->data, sizeof urb_address);
    if (engine) {
      withdraw(client, urb_address);
      return;
    }
    auto it = flying.begin();
    while (it != flying.end() && it->record->client_addr != urb_address) ++it;
    if (it == flying.end()) {
      auto done = reapable.begin();
      while (done != reapable.end() && done->record->client_addr != urb_address) ++done;
      if (done != reapable.end()) {
        // It completed before the discard came: the kernel no longer has it to
        // withdraw, and it will be reaped with its outcome.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
      }
    }
    const UrbStep* step = next < script.size() ? &script[next] : nullptr;
    if (it == flying.end() || step == nullptr || step->kind != UrbStep::Kind::kDiscard ||
        step->endpoint != it->endpoint) {
      char what[96];
      std::snprintf(what, sizeof what, "unexpected DISCARDURB (%s)",
                    it == flying.end() ? "no such URB in flight"
                                       : "the script expects no discard here");
      fault(what);
      umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EINVAL);
      return;
    }
    ++next;
    Urb urb = std::move(*it);
    flying.erase(it);
    complete(std::move(urb), Completion{-ENOENT, {}, 0}, step->delay_ms);
    umockdev_ioctl_client_complete(client, 0, 0);
    advance();
  }

  // The usbfs calls around the transfers: answered as a kernel would for a configured
  // high-speed device with no kernel driver bound to its interfaces.
  void housekeeping(UMockdevIoctlClient* client, unsigned long request,
                    UMockdevIoctlData* arg) {
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                              USBDEVFS_CAP_BULK_SCATTER_GATHER |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
      case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
        usbdevfs_connectinfo info{};
        info.devnum = static_cast<unsigned>(address);
        std::memcpy(d->data, &info, sizeof info);
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
      case USBDEVFS_GET_SPEED:
        umockdev_ioctl_client_complete(client, USB_SPEED_HIGH, 0);
        return;
      case USBDEVFS_CONTROL: {
        // Synchronous control requests: only GET_CONFIGURATION, which the USB library
        // sends once when it takes the device over.
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
        usbdevfs_ctrltransfer ctrl;
        std::memcpy(&ctrl, d->data, sizeof ctrl);
        if (ctrl.bRequestType == USB_DIR_IN && ctrl.bRequest == USB_REQ_GET_CONFIGURATION &&
            ctrl.wLength == 1) {
          UMockdevIoctlData* data =
              umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data), 1, nullptr);
          data->data[0] = kConfigurationValue;
          g_object_unref(data);
          umockdev_ioctl_client_complete(client, 1, 0);
        } else {
          char what[96];
          std::snprintf(what, sizeof what, "unexpected USBDEVFS_CONTROL %02x %02x length %u",
                        ctrl.bRequestType, ctrl.bRequest, ctrl.wLength);
          fault(what);
          umockdev_ioctl_client_complete(client, -1, EPIPE);
        }
        g_object_unref(d);
        return;
      }
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        // The interface number leads both argument records.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        unsigned interface = 0;
        std::memcpy(&interface, d->data, sizeof interface);
        g_object_unref(d);
        int error = gone ? ENODEV : 0;
        if (request == USBDEVFS_RELEASEINTERFACE) {
          released.push_back(interface);
        } else if (error == 0 && claim_error != 0) {
          error = claim_error;
          claim_error = 0;
        } else if (error == 0) {
          claimed.push_back(interface);
        }
        umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
        return;
      }
      case USBDEVFS_IOCTL: {
        // After a release, the USB library asks the kernel to bind its driver again;
        // there is none for these interfaces.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        usbdevfs_ioctl call;
        std::memcpy(&call, d->data, sizeof call);
        g_object_unref(d);
        if (call.ioctl_code != static_cast<int>(USBDEVFS_CONNECT)) {
          fault("unexpected USBDEVFS_IOCTL " + std::to_string(call.ioctl_code));
          umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else {
          umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
        }
        return;
      }
      default: {
        char what[64];
        std::snprintf(what, sizeof what, "unexpected ioctl 0x%lx", request);
        fault(what);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
      }
    }
  }

  static gboolean on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                           gpointer user_data) {
    auto* s = static_cast<State*>(user_data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(s->mutex);
    switch (request) {
      case USBDEVFS_SUBMITURB: s->submit(client, arg); break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: s->reap(client, arg); break;
      case USBDEVFS_DISCARDURB: s->discard(client, arg); break;
      default: s->housekeeping(client, request, arg);
    }
    return TRUE;
  }
};

Bytes Descriptors(const std::vector<Interface>& interfaces) {
  Bytes config;
  for (const Interface& i : interfaces) {
    config.insert(config.end(), {9, USB_DT_INTERFACE, i.number, 0,
                                 static_cast<uint8_t>(i.endpoints.size()), i.cls,
                                 static_cast<uint8_t>(i.cls == 6 ? 1 : 0),
                                 static_cast<uint8_t>(i.cls == 6 ? 1 : 0), 0});
    for (const Endpoint& e : i.endpoints) {
      const bool interrupt = (e.attributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_INT;
      config.insert(config.end(), {7, USB_DT_ENDPOINT, e.address, e.attributes});
      put_u16(&config, interrupt ? 16 : 512);
      config.push_back(interrupt ? 8 : 0);
    }
  }
  Bytes out = {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64};
  put_u16(&out, 0x1234);  // vendor and product of no real device
  put_u16(&out, 0x5678);
  put_u16(&out, 0x0100);
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), {9, USB_DT_CONFIG});
  put_u16(&out, static_cast<uint16_t>(9 + config.size()));
  out.insert(out.end(), {static_cast<uint8_t>(interfaces.size()), kConfigurationValue, 0,
                         0xC0, 50});
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

Bytes Setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
            uint16_t length) {
  Bytes out = {request_type, request};
  put_u16(&out, value);
  put_u16(&out, index);
  put_u16(&out, length);
  return out;
}

UrbStep Submit(uint8_t type, uint8_t endpoint, int length) {
  UrbStep s;
  s.type = type;
  s.endpoint = endpoint;
  s.length = length;
  return s;
}

UrbStep SubmitOut(uint8_t type, uint8_t endpoint, Bytes data) {
  UrbStep s = Submit(type, endpoint, static_cast<int>(data.size()));
  s.expect = std::move(data);
  return s;
}

UrbStep Reap(uint8_t endpoint, Completion completion, int delay_ms) {
  UrbStep s;
  s.kind = UrbStep::Kind::kReap;
  s.endpoint = endpoint;
  s.completion = std::move(completion);
  s.delay_ms = delay_ms;
  return s;
}

UrbStep Discard(uint8_t endpoint, int delay_ms) {
  UrbStep s;
  s.kind = UrbStep::Kind::kDiscard;
  s.endpoint = endpoint;
  s.delay_ms = delay_ms;
  return s;
}

UrbStep Gone() {
  UrbStep s;
  s.kind = UrbStep::Kind::kGone;
  return s;
}

UrbStep ControlIn(Bytes setup, Bytes reply, int status) {
  const int length = 8 + plat::get_u16(setup.data() + 6);
  UrbStep s = Submit(kControl, 0, length);
  s.expect = std::move(setup);
  return s.Then({status, std::move(reply), -1});
}

UrbStep ControlOut(Bytes setup, Bytes data, int status) {
  Bytes sent = std::move(setup);
  sent.insert(sent.end(), data.begin(), data.end());
  return SubmitOut(kControl, 0, std::move(sent)).Then({status, {}, -1});
}

UrbStep BulkIn(uint8_t endpoint, int length, Bytes reply, int status) {
  return Submit(kBulk, endpoint, length).Then({status, std::move(reply), -1});
}

UrbStep BulkOut(uint8_t endpoint, Bytes data, int actual, int status) {
  return SubmitOut(kBulk, endpoint, std::move(data)).Then({status, {}, actual});
}

UrbStep InterruptIn(uint8_t endpoint, int length, Bytes reply) {
  return Submit(kInterrupt, endpoint, length).Then({0, std::move(reply), -1});
}

UsbfsDevice::UsbfsDevice(int bus, int address, Bytes descriptors)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
  {
    // Read later on umockdev's worker thread, which synchronises with this one only
    // through GLib's own locks.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.node = node;
    s.address = address;
  }
  s.testbed = umockdev_testbed_new();
  s.handler = umockdev_ioctl_base_new();
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(&State::on_ioctl), &s);
  // The handler goes on before the node exists, so no open can come too early.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(s.testbed, node, s.handler, &error)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fault(std::string("umockdev cannot attach to the node: ") + error->message);
    g_error_free(error);
    return;
  }
  // Minor numbers of usbfs nodes count the devices of all buses, 128 per bus.
  const int minor = (bus - 1) * 128 + (address - 1);
  const std::string b = std::to_string(bus);
  const std::string d = std::to_string(address);
  // The node's contents are the descriptors as usbfs reads them; sysfs holds them too.
  // Sysfs text attributes end in a newline, escaped in this format.
  const std::string text = "P: /devices/usb" + b + "/" + b + "-" + d + "\n" +
                           "N: " + s.node.substr(5) + "=" + hex(descriptors) + "\n" +
                           "E: SUBSYSTEM=usb\n"
                           "E: DEVTYPE=usb_device\n"
                           "E: DEVNAME=" + s.node + "\n" +
                           "E: BUSNUM=" + s.node.substr(13, 3) + "\n" +
                           "E: DEVNUM=" + s.node.substr(17, 3) + "\n" +
                           "A: dev=" + std::to_string(kUsbDeviceMajor) + ":" +
                           std::to_string(minor) + "\\n\n" +
                           "A: busnum=" + b + "\\n\n" +
                           "A: devnum=" + d + "\\n\n" +
                           "A: bConfigurationValue=" + std::to_string(kConfigurationValue) +
                           "\\n\n" +
                           "A: speed=480\\n\n" +
                           "H: descriptors=" + hex(descriptors) + "\n";
  if (!umockdev_testbed_add_from_string(s.testbed, text.c_str(), &error)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fault(std::string("umockdev refuses the device: ") + error->message);
    g_error_free(error);
    return;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ok = true;
}

UsbfsDevice::~UsbfsDevice() {
  State& s = *state_;
  if (s.ok) umockdev_testbed_detach_ioctl(s.testbed, s.node.c_str(), nullptr);
  // Requests the bridged device still holds (a client that went without withdrawing
  // them) are withdrawn, and their waiters joined, before the URBs go.
  std::vector<plat::IoRequest*> pending;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& b : s.bridged) {
      if (!b->done) pending.push_back(b->io.get());
    }
  }
  for (plat::IoRequest* io : pending) s.engine->cancel(io);
  for (const auto& b : s.bridged) b->waiter.join();
  for (const auto& b : s.bridged) {
    if (b->urb.record != nullptr) release(&b->urb);
  }
  g_signal_handlers_disconnect_by_data(s.handler, &s);
  g_object_unref(s.testbed);
  g_object_unref(s.handler);
  for (Urb& urb : s.flying) release(&urb);
  for (Urb& urb : s.reapable) release(&urb);
}

bool UsbfsDevice::ok() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ok;
}

const std::string& UsbfsDevice::node() const { return state_->node; }

void UsbfsDevice::Expect(std::vector<UrbStep> steps) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (UrbStep& step : steps) state_->script.push_back(std::move(step));
  state_->advance();
}

void UsbfsDevice::Serve(std::shared_ptr<plat::StillImageDevice> device) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->engine = std::move(device);
}

void UsbfsDevice::RefuseClaim(int errno_value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->claim_error = errno_value;
}

std::vector<unsigned> UsbfsDevice::claimed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->claimed;
}

std::vector<unsigned> UsbfsDevice::released() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->released;
}

std::vector<std::string> UsbfsDevice::faults() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->faults;
}

bool UsbfsDevice::done() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->next == state_->script.size();
}

void UsbfsDevice::Verify() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const std::string& f : state_->faults) ADD_FAILURE() << state_->node << ": " << f;
  for (size_t i = state_->next; i < state_->script.size(); ++i) {
    const UrbStep& step = state_->script[i];
    ADD_FAILURE() << state_->node << ": step " << i << " not used (kind "
                  << static_cast<int>(step.kind) << ", "
                  << describe(step.type, step.endpoint, step.length, step.expect.data(),
                              step.expect.size())
                  << ")";
  }
}

bool UnderUmockdev() {
  void* preload = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (preload == nullptr) return false;
  dlclose(preload);
  return true;
}

}  // namespace usbtest
