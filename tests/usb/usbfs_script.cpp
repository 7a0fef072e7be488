// The scripted URB traffic of the emulated usbfs device: submissions matched against
// the script, completions, reaps, discards, and the steps that need no request.
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "usb/usbfs_state.h"

namespace usbtest {

// Moves the URB to the reapable list with its outcome; an IN transfer's reply goes
// into its buffer now.
void UsbfsDevice::State::complete(Urb urb, Completion c, int delay_ms) {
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
void UsbfsDevice::State::advance() {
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

void UsbfsDevice::State::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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
  bool match = step != nullptr && step->kind == UrbStep::Kind::kSubmit && step->type == got.type &&
               step->endpoint == got.endpoint && step->length == got.length;
  if (match && !step->expect.empty()) {
    match = bytes != nullptr && static_cast<int>(step->expect.size()) <= got.length &&
            std::memcmp(step->expect.data(), bytes, step->expect.size()) == 0;
  }
  if (!match) {
    // Control and OUT transfers show what they carry.
    const bool shows = got.type == kControl || (got.endpoint & USB_DIR_IN) == 0;
    std::string what = "unexpected URB: " + describe(got.type, got.endpoint, got.length, bytes,
                                                     shows ? static_cast<size_t>(got.length) : 0);
    if (step != nullptr && step->kind == UrbStep::Kind::kSubmit) {
      what += "; the script expects " + describe(step->type, step->endpoint, step->length,
                                                 step->expect.data(), step->expect.size());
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

void UsbfsDevice::State::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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

void UsbfsDevice::State::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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
    std::snprintf(
        what, sizeof what, "unexpected DISCARDURB (%s)",
        it == flying.end() ? "no such URB in flight" : "the script expects no discard here");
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

}  // namespace usbtest
