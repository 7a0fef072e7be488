// The still-image driver port: the only code of the library that talks to the device.
//
// Every request gets its own completion event and request record on this stack frame.
// A request that is given up while still outstanding (a wait that timed out, or a
// register request that did not complete at once) is cancelled, and the cancellation is
// awaited, before the frame releases buffer, record and event: no request outlives the
// operation that issued it.
//
// Thread-safety: the port takes no lock. The caller issues one register request or bulk
// transfer at a time per object; the interrupt thread may run its own request on the
// same device meanwhile (each request has its own record and event), and may read
// m_hDevice while a client thread opens or closes the port (the field is atomic and the
// device stays alive while any thread holds it).
#include <cstring>
#include <memory>
#include <string>

#include "camlink/qzLLCommObject.h"
#include "platform/clock.h"
#include "platform/le_bytes.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "trace.h"

namespace {

// Return values of the system wait as the failure lines print them.
constexpr long kWaitTimeoutValue = 0x102;  // WAIT_TIMEOUT
constexpr long kWaitFailedValue = -1;      // WAIT_FAILED

long WaitValue(plat::WaitResult r) {
  switch (r) {
    case plat::WaitResult::kGranted:
      return 0;
    case plat::WaitResult::kAbandoned:
      return 0x80;
    case plat::WaitResult::kTimeout:
      return kWaitTimeoutValue;
    case plat::WaitResult::kFailed:
      return kWaitFailedValue;
  }
  return kWaitFailedValue;
}

// A backend must never report more than it was asked for; if one does, the cursor must
// still not run past the caller's buffer.
uint32_t Clamp(uint32_t transferred, uint32_t asked) {
  return transferred < asked ? transferred : asked;
}

// The register request record: the request code's low 8 bits, the length, index 0 and
// the buffer's address.
void EncodeRegisterBlock(uint16_t code, uint32_t length, const void* buffer,
                         uint8_t (&raw)[plat::kIoBlockSize]) {
  plat::IoBlock block;
  block.uOffset = code & 0xFFu;
  block.uLength = length;
  block.uIndex = 0;
  plat::encode_io_block(block, buffer, raw);
}

// The one sequence of a register read or write: `issue` starts the request with a fresh
// event. Only a request completed inside the call counts; a pending one is withdrawn
// (its cancellation awaited) and the request failed. The wait after a completed request
// only consumes its signal. The lines name `caller`.
template <class Issue>
uint32_t RegisterRequest(plat::StillImageDevice& device, const char* caller, uint32_t timeoutMs,
                         Issue issue) {
  const std::unique_ptr<plat::Event> event = plat::Event::create(false, false);
  plat::IoStart start = plat::IoStart::kRefused;
  plat::IoRequest request(event.get());
  if (event) start = issue(&request);
  if (start != plat::IoStart::kCompleted) {
    QZ_LOG("return FALSE in %s()", caller);
    if (start == plat::IoStart::kPending) device.cancel(&request);
    return qzLLERROR_PORT_FAILED;
  }
  QZ_LOG("bRet == TRUE in %s()", caller);
  (void)event->wait(timeoutMs);
  return qzOK;
}

}  // namespace

uint32_t qzLLCommObject::ScanMngrOpenPort(const char* name) {
  const char* text = name != nullptr ? name : "";
  QZ_LOG("ScanMngrOpenPort(%s)", text);
  // The old handle goes first: a device that admits one handle at a time (a USB
  // interface is claimed by whoever holds it) must be free for the new open, and a
  // second open never leaks the first.
  m_hDevice.store(nullptr);
  std::shared_ptr<plat::StillImageDevice> device;
  const int err = plat::open_still_image_device(text, &device);
  m_hDevice.store(err == 0 ? device : nullptr);
  if (err != 0 || !device) {
    QZ_LOG("CreateFile has errors.");
    return qzLLERROR_PORT_NOT_OPEN;
  }
  return qzOK;
}

uint32_t qzLLCommObject::ScanMngrClosePort() {
  // Threads still holding the device (the interrupt thread inside its wait) keep it
  // alive until they let go; this object no longer refers to it.
  m_hDevice.store(nullptr);
  return qzOK;
}

uint32_t qzLLCommObject::ScanMngrGetUSBScanDrvVersion(USBScanDrvVersion* version,
                                                      uint32_t timeoutMs) {
  const std::shared_ptr<plat::StillImageDevice> device = m_hDevice.load();
  if (!device) return qzLLERROR_PORT_NOT_OPEN;

  uint8_t raw[plat::kDrvVersionSize] = {};
  const std::unique_ptr<plat::Event> event = plat::Event::create(false, false);
  QZ_LOG("IOCTL_GET_VERSION");
  if (!event) {
    // Without an event the request cannot be issued; it failed like a refused one.
    QZ_LOG("return FALSE in ScanMngrGetUSBScanDrvVersion()");
    return qzLLERROR_PORT_FAILED;
  }
  plat::IoRequest request(event.get());
  const plat::IoStart start = device->get_version(raw, &request);
  if (start != plat::IoStart::kCompleted) {
    QZ_LOG("return FALSE in ScanMngrGetUSBScanDrvVersion()");
    if (start == plat::IoStart::kPending) device->cancel(&request);
    return qzLLERROR_PORT_FAILED;
  }
  QZ_LOG("WaitForSingleObject");
  // The request completed inside the call; this wait only consumes the signal.
  (void)event->wait(timeoutMs);
  if (version != nullptr) {
    // Each value is the low 16 bits of the driver's little-endian 32-bit word.
    version->major = plat::get_u16(raw);
    version->minor = plat::get_u16(raw + 4);
    version->internal = plat::get_u16(raw + 8);
  }
  return qzOK;
}

uint32_t qzLLCommObject::ScanMngrReadRegistor(uint16_t code, void* buffer, uint32_t length,
                                              uint32_t timeoutMs) {
  const std::shared_ptr<plat::StillImageDevice> device = m_hDevice.load();
  if (!device) return qzLLERROR_PORT_NOT_OPEN;
  // The record carries only the low 8 bits of code and length: a register read moves at
  // most 255 bytes. The buffer's full length is the room the device may fill.
  uint8_t raw[plat::kIoBlockSize];
  EncodeRegisterBlock(code, length & 0xFFu, buffer, raw);
  return RegisterRequest(*device, "ScanMngrReadRegistor", timeoutMs, [&](plat::IoRequest* request) {
    return device->read_registers(raw, static_cast<uint8_t*>(buffer), length, request);
  });
}

uint32_t qzLLCommObject::ScanMngrWriteRegistor(uint16_t code, const void* buffer, uint32_t length,
                                               uint32_t timeoutMs) {
  const std::shared_ptr<plat::StillImageDevice> device = m_hDevice.load();
  if (!device) return qzLLERROR_PORT_NOT_OPEN;
  // Register writes carry whole transport messages: the length is not cut.
  uint8_t raw[plat::kIoBlockSize];
  EncodeRegisterBlock(code, length, buffer, raw);
  return RegisterRequest(
      *device, "ScanMngrWriteRegistor", timeoutMs, [&](plat::IoRequest* request) {
        return device->write_registers(raw, static_cast<const uint8_t*>(buffer), request);
      });
}

uint32_t qzLLCommObject::ScanMngrReadData(void* buffer, uint32_t wanted, uint32_t* read,
                                          uint32_t timeoutMs) {
  const std::shared_ptr<plat::StillImageDevice> device = m_hDevice.load();
  if (!device) return qzLLERROR_PORT_NOT_OPEN;

  uint32_t count = 0;
  uint32_t result = qzOK;
  uint32_t remaining = wanted;
  uint8_t* cursor = static_cast<uint8_t*>(buffer);
  const uint32_t started = plat::tick_count();
  const std::unique_ptr<plat::Event> event =
      wanted != 0 ? plat::Event::create(true, false) : nullptr;

  // Without an event no read can be issued: like a refused read, nothing arrives.
  while (remaining != 0 && event) {
    // Before each new request: give up once the whole transfer took longer than one
    // time-out. Unsigned difference, so a wrapping tick count is measured right.
    if (static_cast<uint32_t>(plat::tick_count() - started) > timeoutMs) {
      count = 0;
      result = qzLLERROR_TRANSFER;
      break;
    }

    plat::IoRequest request(event.get());
    const plat::IoStart start = device->read_bulk(cursor, remaining, &request);
    if (start == plat::IoStart::kRefused) break;

    if (start == plat::IoStart::kCompleted) {
      // A request that ended in failure ends the transfer as a refused one does:
      // asking again would only meet the same fault (a stalled pipe, a device that
      // left), as fast as the device can answer, until the whole time-out has passed.
      if (!request.succeeded()) break;
      const uint32_t n = Clamp(request.transferred(), remaining);
      count += n;
      cursor += n;
      remaining -= n;
      if (remaining == 0) break;
      event->reset();
      continue;
    }

    // Every wait gets the whole time-out, not what is left of it.
    const plat::WaitResult waited = event->wait(timeoutMs);
    if (waited != plat::WaitResult::kGranted) {
      QZ_LOG("FAIL, ReadData WaitForMultipleObjects() dwIndex = %ld", WaitValue(waited));
      device->cancel(&request);
      break;
    }
    if (!request.succeeded()) break;  // as above: failed, not merely short
    const uint32_t n = Clamp(request.transferred(), remaining);
    count += n;
    if (n == remaining) break;
    cursor += n;
    remaining -= n;
    event->reset();
  }

  if (read != nullptr) *read = count;
  return result;
}

uint32_t qzLLCommObject::ScanMngrWriteData(const void* buffer, uint32_t length, uint32_t* written,
                                           uint32_t timeoutMs) {
  const std::shared_ptr<plat::StillImageDevice> device = m_hDevice.load();
  if (!device) return qzLLERROR_PORT_NOT_OPEN;

  if (written != nullptr) *written = 0;
  const std::unique_ptr<plat::Event> event = plat::Event::create(true, false);
  if (!event) return qzOK;  // as a refused write: nothing moved, count 0

  plat::IoRequest request(event.get());
  const plat::IoStart start =
      device->write_bulk(static_cast<const uint8_t*>(buffer), length, &request);
  if (start == plat::IoStart::kRefused) return qzOK;

  if (start == plat::IoStart::kPending) {
    const plat::WaitResult waited = event->wait(timeoutMs);
    if (waited != plat::WaitResult::kGranted) {
      QZ_LOG("FAIL, WriteData WaitForMultipleObjects() dwIndex = %ld", WaitValue(waited));
      device->cancel(&request);
      return qzOK;
    }
  }
  // One write, no retry: a short write is a failure of the whole transfer.
  if (request.transferred() != length) return qzLLERROR_TRANSFER;
  if (written != nullptr) *written = length;
  return qzOK;
}

uint32_t qzLLCommObject::ScanMngrWaitInterrupt(qzInterruptWait* wait, plat::Event* completion,
                                               uint8_t* buffer, uint32_t length) {
  wait->device = m_hDevice.load();
  if (!wait->device) return qzOK;  // no port: nothing to wait on yet
  wait->request.emplace(completion);
  if (wait->device->wait_on_device_event(buffer, length, &*wait->request) ==
      plat::IoStart::kRefused) {
    wait->device.reset();
    return qzLLERROR_PORT_FAILED;
  }
  return qzOK;
}

bool qzLLCommObject::ScanMngrIsCurrentDevice(const plat::StillImageDevice* device) const {
  const std::shared_ptr<plat::StillImageDevice> current = m_hDevice.load();
  return current && (device == nullptr || current.get() == device);
}

void qzLLCommObject::ScanMngrCancelInterruptWait(qzInterruptWait* wait) {
  if (!wait->device) return;
  wait->device->cancel(&*wait->request);  // returns once the device let go of it
  wait->device.reset();
}
