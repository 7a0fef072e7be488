// Bridge mode of the emulated usbfs device: a still-image device answers every URB, and
// a thread per pending request moves its URB to the reapable ones when it completes.
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <utility>

#include "platform/le_bytes.h"
#include "platform/still_image.h"
#include "usb/usbfs_state.h"

namespace usbtest {

// Bridge mode: an URB whose data already are in its buffer (the device wrote an IN
// transfer's bytes there) becomes reapable with this outcome.
void UsbfsDevice::State::finish(Urb urb, int status, uint32_t actual) {
  urb.completion.status = status;
  urb.completion.actual = status == 0 ? static_cast<int>(actual) : 0;
  urb.reapable_from = SteadyClock::now();
  reapable.push_back(std::move(urb));
}

// Joins the waiters that are done: each gave up the lock for the last time when it
// marked its URB, so joining under the lock cannot wait on it.
void UsbfsDevice::State::sweep() {
  for (auto it = bridged.begin(); it != bridged.end();) {
    if ((*it)->done) {
      (*it)->waiter.join();
      it = bridged.erase(it);
    } else {
      ++it;
    }
  }
}

void UsbfsDevice::State::waiter(Bridged* b) {
  b->event->wait(plat::kInfinite);
  std::lock_guard<std::mutex> lock(mutex);
  const bool succeeded = b->io->succeeded();
  if (!succeeded && !b->discarded && !gone && gone_when && gone_when()) gone = true;
  // A request in flight when the device left comes back as the host controller
  // reports it at a disconnect.
  const int status = succeeded ? 0 : b->discarded ? -ENOENT : gone ? -ESHUTDOWN : -EPIPE;
  finish(std::move(b->urb), status, succeeded ? b->io->transferred() : 0);
  b->urb.record = b->urb.buffer = nullptr;  // the reapable copy owns them now
  b->done = true;
}

void UsbfsDevice::State::serve(UMockdevIoctlClient* client, Urb got) {
  sweep();
  if (gone) {  // usbfs refuses every URB of a device that left
    release(&got);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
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
  const bool failed =
      start == plat::IoStart::kRefused || (start == plat::IoStart::kCompleted && !io->succeeded());
  if (failed && gone_when && gone_when()) {
    // The device left the bus: this URB is refused as the kernel refuses it then.
    gone = true;
    release(&got);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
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
void UsbfsDevice::State::withdraw(UMockdevIoctlClient* client, gulong urb_address) {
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

}  // namespace usbtest
