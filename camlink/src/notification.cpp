// Interrupt and notification service: the interrupt thread turns the pieces that arrive
// on the camera's interrupt pipe into complete notification messages and queues them;
// the notification thread hands them, oldest first and at most one every 50 ms, to the
// dispatch routine (the connection's _DeliverNotification).
//
// Ownership: the object owns the context (m_pNotificationContext), the exit event, the
// two thread handles and the queue. The context owns the queue mutex handle, which the
// object only borrows through m_hNotificationMutex so that stop can withdraw it from the
// threads while it stays open until they have ended. Nothing the threads use is freed
// while a thread can still run.
//
// Thread-safety: start and stop run on the client's thread (under the block mutex or
// inside connect). The interrupt thread reaches the device only through the port
// (ScanMngrWaitInterrupt, ScanMngrIsCurrentDevice, ScanMngrCancelInterruptWait); the
// threads read m_hNotificationMutex (atomic) and reach everything else through the
// context, which does not change while they run.
#include <algorithm>
#include <cstring>
#include <new>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "notification.h"
#include "notification_assembly.h"
#include "platform/clock.h"
#include "trace.h"

namespace {

constexpr uint32_t kQueueMutexTimeOut = 30000;
constexpr uint32_t kDriverVersionTimeOut = 10000;
constexpr uint32_t kStopTimeOut = 5000;
// The interrupt thread looks at the exit event at least this often.
constexpr uint32_t kInterruptWaitSlice = 500;
// Pause between two passes of the notification thread: at most one delivery per pass.
constexpr uint32_t kNotificationPacing = 50;
// The device layer reports no error code for a refused request; the driver's general
// failure code (ERROR_GEN_FAILURE) stands in for it in the log line.
constexpr unsigned kRefusedRequestCode = 0x1F;

constexpr const char* kQueueMutexName = "NotificationAccessObjectName";

// The value a wait would have returned on the original system, for the log line.
unsigned long WaitReturnValue(plat::WaitResult result) {
  switch (result) {
    case plat::WaitResult::kGranted:
      return 0x0;
    case plat::WaitResult::kAbandoned:
      return 0x80;
    case plat::WaitResult::kTimeout:
      return 0x102;
    case plat::WaitResult::kFailed:
      break;
  }
  return 0xFFFFFFFFul;
}

// Queues a completed message. Returns false when the thread has to end.
bool QueueCompleteMessage(qzLLCommObject* object, const MessageAssembler& assembler) {
  const uint64_t length = assembler.completeLength();
  if (assembler.discarded()) {
    QZ_LOG("Notification longer than %lu bytes discarded (%lu)",
           static_cast<unsigned long>(kNotificationMessageMax), static_cast<unsigned long>(length));
    return true;
  }
  // Without its header a message has no event code: nothing to deliver.
  if (length < kNotificationHeaderSize) return true;
  uint8_t* message = DEmem_Malloc(static_cast<uint32_t>(length));
  if (message == nullptr) {
    QZ_LOG("Memory Alloc error.");
    return false;
  }
  std::memcpy(message, assembler.buffer(), static_cast<size_t>(length));
  QZ_LOG("Now _PushNotificationMessage totalCount(%ld)", camlink::AsLong(length));
  if (object->_PushNotificationMessage(message) != qzOK) {
    QZ_LOG("_PushNotificationMessage error.");
  }
  return true;
}

uint32_t InterruptThread(NotificationContext* context) {
  qzLLCommObject* object = context->pMyObj;
  plat::Event* exitEvent = context->exitEvent;
  // The buffer handed to the driver is never smaller than the transfer it may receive.
  const uint32_t interruptSize = std::max(context->bufferSize, kNotificationMessageMax);
  std::unique_ptr<plat::Event> completion = plat::Event::create(true, false);
  uint8_t* interruptBuffer = DEmem_Calloc(interruptSize);
  uint8_t* assemblyBuffer = DEmem_Calloc(kNotificationMessageMax);
  if (!completion || interruptBuffer == nullptr || assemblyBuffer == nullptr) {
    QZ_LOG("Memory alloc failed.");
    if (interruptBuffer != nullptr) DEmem_Free(interruptBuffer);
    if (assemblyBuffer != nullptr) DEmem_Free(assemblyBuffer);
    return qzLLERROR_NO_MEMORY;
  }

  MessageAssembler assembler(assemblyBuffer);
  // The outstanding wait, issued through the port: it holds the device it was issued on
  // until the request has completed or been cancelled, even if the port is closed.
  qzInterruptWait wait;

  for (;;) {
    if (exitEvent->is_set()) break;

    if (!wait.device && object->ScanMngrWaitInterrupt(&wait, completion.get(), interruptBuffer,
                                                      kNotificationMessageMax) != qzOK) {
      QZ_LOG("FAIL, DeviceIoControl() Error code : 0x%X", kRefusedRequestCode);
      break;
    }

    const plat::WaitResult waited = completion->wait(kInterruptWaitSlice);
    if (waited == plat::WaitResult::kTimeout) {
      // Closing (or replacing) the port ends the request issued on it, as closing a
      // device handle cancels its I/O; without a device there is nothing outstanding and
      // the next pass looks for one again.
      if (wait.device && !object->ScanMngrIsCurrentDevice(wait.device.get())) {
        object->ScanMngrCancelInterruptWait(&wait);
        completion->reset();
        QZ_LOG("This Event does not have a valid device handle");
      }
      continue;
    }
    if (waited != plat::WaitResult::kGranted) break;  // only a fault of the system

    if (!wait.device) {  // nothing was issued that could have signalled it
      completion->reset();
      continue;
    }
    // The request has completed.
    const std::shared_ptr<plat::StillImageDevice> issuedOn = std::move(wait.device);
    wait.device.reset();
    const plat::IoRequest& request = *wait.request;
    if (!object->ScanMngrIsCurrentDevice(nullptr)) {
      QZ_LOG("This Event does not have a valid device handle");
      completion->reset();
      continue;
    }
    if (!request.succeeded()) {
      // The port was opened again meanwhile: the request ended with the old device, and
      // the next pass waits on the new one.
      if (!object->ScanMngrIsCurrentDevice(issuedOn.get())) {
        QZ_LOG("This Event does not have a valid device handle");
        completion->reset();
        continue;
      }
      // The driver took the request and then failed it (the camera left the bus, the
      // daemon behind the port is gone): a refusal that came late. Issuing again would
      // only be refused again, as fast as the device can answer, so the thread ends as
      // it does for a request refused at once.
      QZ_LOG("FAIL, DeviceIoControl() Error code : 0x%X", kRefusedRequestCode);
      break;
    }
    const uint32_t n = std::min(request.transferred(), kNotificationMessageMax);
    if (n == 0) {
      completion->reset();
      continue;
    }

    bool keepRunning = true;
    const auto deviceValue =
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(issuedOn.get()));
    const PieceOutcome outcome = assembler.Take(interruptBuffer, n, deviceValue);
    if (outcome == PieceOutcome::kComplete) keepRunning = QueueCompleteMessage(object, assembler);
    std::memset(interruptBuffer, 0, n);
    completion->reset();
    if (!keepRunning) break;
  }

  object->ScanMngrCancelInterruptWait(&wait);  // returns once the device let go of it
  DEmem_Free(interruptBuffer);
  DEmem_Free(assemblyBuffer);
  return 0;
}

uint32_t NotificationThread(NotificationContext* context) {
  qzLLCommObject* object = context->pMyObj;
  for (;;) {
    uint8_t* message = nullptr;
    const uint32_t length = object->_PopNotificationMessage(&message);
    if (message != nullptr) {
      context->pfnDispatch(object, message, length);
      DEmem_Free(message);
    }
    plat::sleep_ms(kNotificationPacing);
    if (context->exitEvent->is_set()) return 0;
  }
}

}  // namespace

uint32_t qzLLCommObject::ScanMngrStartNotification(qzNotificationDispatch dispatch,
                                                   uint32_t bufferSize) {
  // A service left from before (a second start, or a stop whose threads had not ended
  // yet) is ended first: two services would share one queue and one exit event.
  if (m_pNotificationContext != nullptr || m_hThreadExit) {
    ScanMngrStopNotification();
    if (m_pNotificationContext != nullptr) return qzLLERROR_PORT_FAILED;
  }

  auto context = std::unique_ptr<NotificationContext>(new (std::nothrow) NotificationContext);
  if (!context) return qzLLERROR_PORT_FAILED;
  context->pMyObj = this;
  context->pfnDispatch = dispatch;
  context->bufferSize = bufferSize;

  USBScanDrvVersion version{};
  ScanMngrGetUSBScanDrvVersion(&version, kDriverVersionTimeOut);

  // The queue is memory of this process: its mutex is known by name within the process
  // only, so that nothing another user puts in a shared folder can stop the service.
  if (plat::NamedMutex::create(plat::MutexScope::kProcess, kQueueMutexName,
                               plat::MutexAccess::kEveryone, &context->queueMutex) != 0) {
    return qzLLERROR_PORT_FAILED;
  }

  m_hThreadExit = plat::Event::create(true, false);
  if (!m_hThreadExit) {
    // "m_hThreadExitのクリエート失敗". Both threads end only through this event, so none
    // is started without it.
    QZ_LOG("m_hThreadExit\x82\xCC\x83N\x83\x8A\x83G\x81[\x83g\x8E\xB8\x94s");
    return qzLLERROR_PORT_FAILED;
  }
  context->exitEvent = m_hThreadExit.get();
  m_hNotificationMutex.store(context->queueMutex.get());
  NotificationContext* shared = context.get();
  m_pNotificationContext = context.release();

  m_hNotificationThread = plat::Thread::start([shared] { return NotificationThread(shared); });
  if (!m_hNotificationThread) QZ_LOG("CreateThread error for NotificationThread");

  m_hInterruptThread = plat::Thread::start([shared] { return InterruptThread(shared); });
  if (!m_hInterruptThread) {
    QZ_LOG("CreateThread error for Interrupt event");
    return qzLLERROR_PORT_FAILED;
  }
  return qzOK;
}

uint32_t qzLLCommObject::ScanMngrStopNotification() {
  // From here on every push and pop fails at once: the notification thread delivers
  // nothing more and the interrupt thread discards what it completes.
  m_hNotificationMutex.store(nullptr);

  bool threadsEnded = true;
  if (m_hThreadExit) {
    m_hThreadExit->set();
    // One limit for both threads together.
    const uint32_t start = plat::tick_count();
    const bool notificationEnded =
        !m_hNotificationThread || m_hNotificationThread->join(kStopTimeOut);
    const uint32_t spent = plat::tick_count() - start;
    const uint32_t left = spent >= kStopTimeOut ? 0 : kStopTimeOut - spent;
    const bool interruptEnded = !m_hInterruptThread || m_hInterruptThread->join(left);
    if (notificationEnded && interruptEnded) {
      m_hNotificationThread.reset();
      m_hInterruptThread.reset();
      m_hThreadExit.reset();
    } else {
      // "m_hEventCheckThreadスレッドを終了できませんでした". What the threads use stays
      // until a later stop, start or the object's deletion finds them ended.
      QZ_LOG(
          "m_hEventCheckThread\x83X\x83\x8C\x83"
          "b\x83h\x82\xF0\x8FI\x97\xB9"
          "\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD");
      threadsEnded = false;
    }
  }
  if (threadsEnded && m_pNotificationContext != nullptr) {
    delete m_pNotificationContext;  // closes the withdrawn queue mutex handle
    m_pNotificationContext = nullptr;
  }
  return qzOK;
}

uint32_t qzLLCommObject::_PushNotificationMessage(uint8_t* message) {
  // The queue takes the message over on every path: a message it cannot keep is freed.
  if (message == nullptr) return qzLLERROR_INVALID;
  // One load for the take and its release: stop may withdraw the handle in between.
  plat::NamedMutex* mutex = m_hNotificationMutex.load();
  if (_GrabMutexObject(mutex, kQueueMutexTimeOut) != qzOK) {
    QZ_LOG("_GrabMutexObject return error in _PushNotificationMessage().");
    DEmem_Free(message);
    return qzOK;
  }
  auto* entry = new (std::nothrow) NotifyMessage;
  if (entry == nullptr) {
    QZ_LOG("pNotifyMessage == NULL.");
    _ReleaseMutexObject(mutex);
    DEmem_Free(message);
    return qzLLERROR_NO_MEMORY;
  }
  entry->length = DEmem_GetSize(message);
  entry->message = message;
  entry->next = nullptr;
  if (m_pNotifyTail != nullptr) {
    m_pNotifyTail->next = entry;
  } else {
    m_pNotifyHead = entry;
  }
  m_pNotifyTail = entry;
  _ReleaseMutexObject(mutex);
  return qzOK;
}

uint32_t qzLLCommObject::_PopNotificationMessage(uint8_t** message) {
  *message = nullptr;
  plat::NamedMutex* mutex = m_hNotificationMutex.load();
  if (_GrabMutexObject(mutex, kQueueMutexTimeOut) != qzOK) {
    QZ_LOG("_GrabMutexObject return error in _PopNotificationMessage().");
    return 0;
  }
  NotifyMessage* entry = m_pNotifyHead;
  if (entry == nullptr) {
    _ReleaseMutexObject(mutex);
    return 0;
  }
  m_pNotifyHead = entry->next;
  if (m_pNotifyHead == nullptr) m_pNotifyTail = nullptr;
  *message = entry->message;
  const uint32_t length = entry->length;
  QZ_LOG("pNotificationMessage %ld, %ld ",
         static_cast<long>(reinterpret_cast<intptr_t>(entry->message)), camlink::AsLong(length));
  delete entry;
  _ReleaseMutexObject(mutex);
  return length;
}

uint32_t qzLLCommObject::_GrabMutexObject(plat::NamedMutex* mutex, uint32_t timeoutMs) {
  if (mutex == nullptr) return qzLLERROR_PORT_FAILED;
  const plat::WaitResult result = mutex->wait(timeoutMs);
  if (result == plat::WaitResult::kGranted) return qzOK;
  QZ_LOG("WaitForSingleObject return error(%lx) in _GrabMutexObject().", WaitReturnValue(result));
  // An abandoned mutex was obtained all the same. It is a failure for the caller, who
  // will not release it, so it is given back here rather than held for good.
  if (result == plat::WaitResult::kAbandoned) mutex->release();
  return qzLLERROR_CANNOT_WAKE_UP;
}

uint32_t qzLLCommObject::_ReleaseMutexObject(plat::NamedMutex* mutex) {
  if (mutex == nullptr) return qzLLERROR_PORT_FAILED;
  mutex->release();
  return qzOK;
}

void qzReleaseNotificationService(qzLLCommObject* object) {
  if (object->m_pNotificationContext != nullptr || object->m_hThreadExit) {
    object->ScanMngrStopNotification();
    if (object->m_pNotificationContext != nullptr) {
      // The threads still run (a callback that does not return) and use the object:
      // it cannot be freed before they end.
      if (object->m_hNotificationThread) object->m_hNotificationThread->join(plat::kInfinite);
      if (object->m_hInterruptThread) object->m_hInterruptThread->join(plat::kInfinite);
      object->m_hNotificationThread.reset();
      object->m_hInterruptThread.reset();
      object->m_hThreadExit.reset();
      delete object->m_pNotificationContext;
      object->m_pNotificationContext = nullptr;
    }
  }
  // Messages still queued belong to the object: no thread can reach them any more.
  NotifyMessage* entry = object->m_pNotifyHead;
  while (entry != nullptr) {
    NotifyMessage* next = entry->next;
    DEmem_Free(entry->message);
    delete entry;
    entry = next;
  }
  object->m_pNotifyHead = nullptr;
  object->m_pNotifyTail = nullptr;
}
