// The emulated usbfs device: the testbed and its node, the usbfs calls around the
// transfers, and the builders of descriptors and script steps.
#include "usb/usbfs_device.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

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
#include "usb/usbfs_state.h"

namespace usbtest {

namespace {

// The character-device major of usbfs nodes: the emulated node must look like one.
constexpr int kUsbDeviceMajor = 189;

// Each byte becomes two digits, high nibble first, so {0x12, 0xAB} becomes "12AB" and the text is
// always twice as long as the input.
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

}  // namespace

// Builds the text used in fault messages, for example "type 2 ep 0x81 length 512". Bytes are read
// only when shown is nonzero, so a null pointer with shown 0 is allowed. At most 24 bytes are
// printed, and " ..." marks any that were cut off.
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

// Drops the references held on the buffer and the record, then nulls both fields. A second call on
// the same URB does nothing, and the destructor relies on this when it skips URBs whose record is
// already null.
void release(Urb* urb) {
  if (urb->buffer != nullptr) g_object_unref(urb->buffer);
  if (urb->record != nullptr) g_object_unref(urb->record);
  urb->buffer = urb->record = nullptr;
}

// The usbfs calls around the transfers: answered as a kernel would for a configured
// high-speed device with no kernel driver bound to its interfaces.
void UsbfsDevice::State::housekeeping(UMockdevIoctlClient* client, unsigned long request,
                                      UMockdevIoctlData* arg) {
  // Every case completes the client exactly once before returning. Any request not listed is
  // recorded as a fault and fails with ENOTTY.
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // The argument is resolved as a 4-byte output record, and the capability mask is copied into
      // it.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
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
      // Only devnum is filled in. Every other field stays zero from the value-initialisation
      // above.
      info.devnum = static_cast<unsigned>(address);
      std::memcpy(d->data, &info, sizeof info);
      g_object_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_GET_SPEED:
      // The speed goes back as the ioctl's return value, not through the argument.
      umockdev_ioctl_client_complete(client, USB_SPEED_HIGH, 0);
      return;
    case USBDEVFS_CONTROL: {
      // Synchronous control requests: only GET_CONFIGURATION, which the USB library
      // sends once when it takes the device over.
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
      usbdevfs_ctrltransfer ctrl;
      std::memcpy(&ctrl, d->data, sizeof ctrl);
      // Only an exact match is answered: bRequestType equal to USB_DIR_IN (standard, to the
      // device), GET_CONFIGURATION, and a one-byte length. The return value of 1 is the number of
      // bytes transferred.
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
        // Any other synchronous control request fails with EPIPE, the way a stalled request does.
        umockdev_ioctl_client_complete(client, -1, EPIPE);
      }
      // The outer record is released in both branches, after any inner record resolved from it.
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
      // Once the device is gone, all three requests fail with ENODEV.
      int error = gone ? ENODEV : 0;
      // A release is recorded even when the device is gone. The error set by RefuseClaim is used
      // once: with EBUSY set, the next claim or disconnect-claim fails with EBUSY and the one
      // after it succeeds. A failed claim is not added to claimed.
      if (request == USBDEVFS_RELEASEINTERFACE) {
        released.push_back(interface);
      } else if (error == 0 && claim_error != 0) {
        error = claim_error;
        claim_error = 0;
      } else if (error == 0) {
        claimed.push_back(interface);
      }
      // When there is an error, the call returns -1 with the errno; otherwise it returns 0.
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
      // ioctl_code is an int, so the request number is cast before comparing. Any wrapped ioctl
      // other than CONNECT is a fault.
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

// Runs on umockdev's worker thread. The state mutex is held for the whole dispatch, so submit,
// reap, discard and housekeeping all run under it. Returning TRUE marks every request as handled
// here.
gboolean UsbfsDevice::State::on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                                      gpointer user_data) {
  auto* s = static_cast<State*>(user_data);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::mutex> lock(s->mutex);
  switch (request) {
    case USBDEVFS_SUBMITURB:
      s->submit(client, arg);
      break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      s->reap(client, arg);
      break;
    case USBDEVFS_DISCARDURB:
      s->discard(client, arg);
      break;
    default:
      s->housekeeping(client, request, arg);
  }
  return TRUE;
}

// Lays out the device descriptor, then the configuration descriptor, then for each interface its
// interface descriptor followed by its endpoint descriptors. Interfaces of class 6 get subclass 1
// and protocol 1; every other class gets 0 for both.
Bytes Descriptors(const std::vector<Interface>& interfaces) {
  Bytes config;
  for (const Interface& i : interfaces) {
    config.insert(
        config.end(),
        {9, USB_DT_INTERFACE, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), i.cls,
         static_cast<uint8_t>(i.cls == 6 ? 1 : 0), static_cast<uint8_t>(i.cls == 6 ? 1 : 0), 0});
    for (const Endpoint& e : i.endpoints) {
      const bool interrupt = (e.attributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_INT;
      // Interrupt endpoints get a maximum packet size of 16 and an interval of 8. Bulk endpoints
      // get 512 and an interval of 0.
      config.insert(config.end(), {7, USB_DT_ENDPOINT, e.address, e.attributes});
      plat::append_u16(&config, interrupt ? 16 : 512);
      config.push_back(interrupt ? 8 : 0);
    }
  }
  // Gives bcdUSB 0x0200 in little-endian byte order, class, subclass and protocol 0, and a 64-byte
  // packet on endpoint 0.
  Bytes out = {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64};
  plat::append_u16(&out, 0x1234);  // vendor and product of no real device
  plat::append_u16(&out, 0x5678);
  // bcdDevice is 0x0100. The bytes that follow are three string indexes of 0 and a count of one
  // configuration.
  plat::append_u16(&out, 0x0100);
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), {9, USB_DT_CONFIG});
  // The total length covers the 9-byte configuration header plus everything after it. One
  // interface with three endpoints gives 9 + 9 + 3 × 7 = 39.
  plat::append_u16(&out, static_cast<uint16_t>(9 + config.size()));
  out.insert(out.end(),
             {static_cast<uint8_t>(interfaces.size()), kConfigurationValue, 0, 0xC0, 50});
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

// Produces the 8-byte setup packet, with value, index and length in little-endian order.
Bytes Setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
            uint16_t length) {
  Bytes out = {request_type, request};
  plat::append_u16(&out, value);
  plat::append_u16(&out, index);
  plat::append_u16(&out, length);
  return out;
}

// Builds a step with the given type, endpoint and length and leaves expect empty.
UrbStep Submit(uint8_t type, uint8_t endpoint, int length) {
  UrbStep s;
  s.type = type;
  s.endpoint = endpoint;
  s.length = length;
  return s;
}

// The step length is the size of the data, and the same bytes become the expected payload.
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

// The URB length is 8 plus the wLength read from bytes 6–7 of the setup. Setup(0xC0, 1, 0, 0, 4)
// gives 12. Only the setup bytes are expected; the reply comes with the chained completion.
UrbStep ControlIn(Bytes setup, Bytes reply, int status) {
  const int length = 8 + plat::get_u16(setup.data() + 6);
  UrbStep s = Submit(kControl, 0, length);
  s.expect = std::move(setup);
  return s.Then({status, std::move(reply), -1});
}

// The expected bytes are the setup packet followed by the data, so the URB length is 8 plus the
// data size.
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

// Bus and address are padded to three digits, so bus 1, address 5 gives /dev/bus/usb/001/005.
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
  // The State address is passed as user data. It stays stable because the State lives behind a
  // unique_ptr for the device's whole lifetime.
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(&State::on_ioctl), &s);
  // The handler goes on before the node exists, so no open can come too early.
  GError* error = nullptr;
  // On failure the constructor returns with ok still false and the reason recorded as a fault.
  if (!umockdev_testbed_attach_ioctl(s.testbed, node, s.handler, &error)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fault(std::string("umockdev cannot attach to the node: ") + error->message);
    g_error_free(error);
    return;
  }
  // Minor numbers of usbfs nodes count the devices of all buses, 128 per bus.
  const int minor = (bus - 1) * 128 + (address - 1);
  // b and d are unpadded. The record instead takes the three-digit BUSNUM and DEVNUM from offsets
  // 13 and 17 of the node path, and substr(5) strips "/dev/" for the N: line.
  const std::string b = std::to_string(bus);
  const std::string d = std::to_string(address);
  // The node's contents are the descriptors as usbfs reads them; sysfs holds them too.
  // Sysfs text attributes end in a newline, escaped in this format.
  const std::string text =
      "P: /devices/usb" + b + "/" + b + "-" + d + "\n" + "N: " + s.node.substr(5) + "=" +
      hex(descriptors) + "\n" +
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=" +
      s.node + "\n" + "E: BUSNUM=" + s.node.substr(13, 3) + "\n" +
      "E: DEVNUM=" + s.node.substr(17, 3) + "\n" + "A: dev=" + std::to_string(kUsbDeviceMajor) +
      ":" + std::to_string(minor) + "\\n\n" + "A: busnum=" + b + "\\n\n" + "A: devnum=" + d +
      "\\n\n" + "A: bConfigurationValue=" + std::to_string(kConfigurationValue) + "\\n\n" +
      "A: speed=480\\n\n" + "H: descriptors=" + hex(descriptors) + "\n";
  if (!umockdev_testbed_add_from_string(s.testbed, text.c_str(), &error)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fault(std::string("umockdev refuses the device: ") + error->message);
    g_error_free(error);
    return;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  // ok becomes true only after the ioctl handler is attached and the device is added.
  s.ok = true;
}

// Detaching first stops new ioctls from arriving. Pending requests are gathered under the mutex
// but cancelled outside it. Waiters are joined without the mutex because each waiter takes the
// mutex to mark its URB. A URB whose record is still set was never moved to reapable, so it is
// released here.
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
  // The signal handler is disconnected before the handler and testbed are unreferenced, so neither
  // can call back into the State being destroyed.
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

// Returns the path without taking the lock; node is written only by the constructor.
const std::string& UsbfsDevice::node() const { return state_->node; }

// New steps are appended after any existing ones, and advance() runs under the same lock.
void UsbfsDevice::Expect(std::vector<UrbStep> steps) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (UrbStep& step : steps) state_->script.push_back(std::move(step));
  state_->advance();
}

// Puts the device into bridge mode: serve() hands each URB to this engine and asks gone_when
// whether a failure means the device left.
void UsbfsDevice::Serve(std::shared_ptr<plat::StillImageDevice> device,
                        std::function<bool()> gone_when) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->engine = std::move(device);
  state_->gone_when = std::move(gone_when);
}

// Only the next claim sees this error; housekeeping clears it once it has been used.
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

// True once the cursor has passed every scripted step, which includes the case of an empty script.
bool UsbfsDevice::done() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->next == state_->script.size();
}

// Reports each recorded fault, then each step from next onward, as non-fatal gtest failures, each
// prefixed with the node path.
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

// RTLD_NOLOAD only checks whether the preload library is already in the process and never loads
// it. dlclose gives back the reference that the successful dlopen took.
bool UnderUmockdev() {
  void* preload = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (preload == nullptr) return false;
  dlclose(preload);
  return true;
}

}  // namespace usbtest
