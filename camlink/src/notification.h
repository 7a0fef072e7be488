// Interrupt and notification service: the records shared by its two threads.
//
// One service per connected object. The interrupt thread reassembles the camera's event
// messages from the pieces of the interrupt pipe and queues them; the notification
// thread delivers them one by one to the dispatch routine. The queue (m_pNotifyHead,
// m_pNotifyTail) is touched only under the machine-wide named mutex
// "NotificationAccessObjectName", which the object reaches through m_hNotificationMutex.
#pragma once

#include <cstdint>
#include <memory>

#include "camlink/qzLLCommObject.h"
#include "platform/sync.h"

// What both threads work from. Made by ScanMngrStartNotification and released only once
// neither thread can run any more, so the threads may use it without a lock.
struct NotificationContext {
  qzLLCommObject* pMyObj = nullptr;
  qzNotificationDispatch pfnDispatch = nullptr;
  uint32_t bufferSize = 0;
  // The exit event, owned by the object (m_hThreadExit); the threads borrow it from here
  // so that they never read the object's handle field while the client thread writes it.
  plat::Event* exitEvent = nullptr;
  // The queue mutex handle. The object only borrows it (m_hNotificationMutex), so that
  // stop can withdraw it from the threads while it stays open until they have ended.
  std::unique_ptr<plat::NamedMutex> queueMutex;
};

// One queued notification message.
struct NotifyMessage {
  uint32_t length = 0;         // bytes assembled for the message
  uint8_t* message = nullptr;  // a DEmem block, owned by the queue until popped
  NotifyMessage* next = nullptr;
};

// Size of the interrupt transfer and of the assembly buffer: no message is longer.
constexpr uint32_t kNotificationMessageMax = 64;
// Bytes in front of a message's payload: u32 (not interpreted), eventCode, MessageLength.
constexpr uint32_t kNotificationHeaderSize = 12;

// Ends what is left of the service of an object that is about to be freed: stops the
// threads if the client did not (waiting as long as they take, since they use the
// object) and frees the messages still queued. Called by QZLL_DeleteObject.
void qzReleaseNotificationService(qzLLCommObject* object);
