// Still-image devices: the request record's byte layout, the completion of a request
// and the choice of backend by port name (the list is in sti_backends.h).
#include "platform/still_image.h"

#include <cerrno>

#include "platform/le_bytes.h"
#include "platform/testing.h"
#include "sti_backends.h"

namespace plat {

void encode_io_block(const IoBlock& block, const void* data, uint8_t out[kIoBlockSize]) {
  put_u32(out + 0, block.uOffset);
  put_u32(out + 4, block.uLength);
  // The record's pointer field is 32 bits wide; the full pointer travels beside it.
  put_u32(out + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  put_u32(out + 12, block.uIndex);
}

IoBlock decode_io_block(const uint8_t in[kIoBlockSize]) {
  IoBlock block;
  block.uOffset = get_u32(in + 0);
  block.uLength = get_u32(in + 4);
  block.uIndex = get_u32(in + 12);
  return block;
}

void IoRequest::complete(bool ok, uint32_t transferred) {
  // The outcome must be visible before the issuer can see the event: it reads the
  // record as soon as its wait returns.
  transferred_.store(transferred, std::memory_order_release);
  ok_.store(ok, std::memory_order_release);
  if (completion_ != nullptr) completion_->set();
}

int open_still_image_device(const std::string& port_name, std::shared_ptr<StillImageDevice>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (testing::take_fault(testing::Fault::kDeviceOpen)) return EIO;
  for (const detail::StillImageBackend* backend : detail::kStillImageBackends) {
    if (backend->serves(port_name)) return backend->open(port_name, out);
  }
  return ENOENT;
}

bool still_image_device_present(const std::string& port_name) {
  // An injected open failure counts here too: the question is whether an open would
  // succeed now.
  if (testing::take_fault(testing::Fault::kDeviceOpen)) return false;
  for (const detail::StillImageBackend* backend : detail::kStillImageBackends) {
    if (backend->serves(port_name)) return backend->present(port_name);
  }
  return false;
}

}  // namespace plat
