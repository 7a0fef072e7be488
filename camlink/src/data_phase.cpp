// Data phases of the command layer: the client's reads of announced bulk-in data
// (usbReadData, and _ReadData for operations that hold the block mutex themselves) and
// the single bulk-out write of a stream-out operation (usbWriteData).
//
// A bulk-in phase is open while m_total_data_length is not 0. The thread that announced
// it holds m_mutex, so its reads make no wait; the read that brings m_read_data_length
// to the announced total closes the phase and gives the mutex back.
#include "camlink/qzLLCommObject.h"
#include "exchange.h"
#include "platform/clock.h"
#include "trace.h"

namespace {

// Counts a read towards the open phase; true when the phase is now complete. The sum
// saturates so that an oversized request cannot wrap around and leave the phase open.
bool AdvanceReadPhase(qzLLCommObject& object, uint32_t length) {
  const uint64_t sum = uint64_t{object.m_read_data_length} + length;
  object.m_read_data_length = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  if (object.m_read_data_length < object.m_total_data_length) return false;
  QZ_LOG("\tqzLLCommObject::usbReadData all announced data read (%lu)",
         static_cast<unsigned long>(object.m_total_data_length));
  object.m_total_data_length = 0;
  object.m_readDataRadyFlag = 0;
  return true;
}

}  // namespace

uint32_t qzLLCommObject::usbReadData(void* buffer, uint32_t length) {
  QZ_LOG("======================= qzLLCommObject::usbReadData is called=========================");
  // Nowhere to put the data: refused before the mutex or the phase is touched, so the
  // client can still read the announced data into a buffer.
  if (buffer == nullptr && length != 0) {
    QZ_LOG(" buffer == NULL err");
    return qzLLERROR_INVALID;
  }
  // While an announced transfer is open its command already holds the mutex.
  const bool phaseOpen = m_total_data_length != 0;
  if (!phaseOpen && !camlink::WaitBlockMutexStrict(*this)) {
    QZ_LOG(
        " m_total_data_length == 0 && WaitForSingleObject(m_mutex, "
        "kTimeOutForLLFunctionIsFinished) err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  if (m_readDataRadyFlag != 1) {
    QZ_LOG(" m_readDataRadyFlag != TRUE err");
    if (!phaseOpen) _ReleaseBlockMutex();
    return qzNO_DATA_PHASE;
  }
  QZ_LOG("\tqzLLCommObject::enter usbReadData");
  const uint32_t result = QZUSB_GetData(buffer, length, camlink::kDataPhaseTimeoutMs, true);
  if (phaseOpen) {
    // A failed read still counts: the phase ends after the announced amount either way.
    if (AdvanceReadPhase(*this, length)) _ReleaseBlockMutex();
  } else {
    QZ_LOG("\tqzLLCommObject::usbReadData read without announced length done");
    _ReleaseBlockMutex();
  }
  QZ_LOG("======================= qzLLCommObject::usbReadData exit =========================");
  return result;
}

uint32_t qzLLCommObject::_ReadData(void* buffer, uint32_t length) {
  if (m_readDataRadyFlag != 1) {
    QZ_LOG(" m_readDataRadyFlag != TRUE err");
    return qzNO_DATA_PHASE;
  }
  QZ_LOG("======================= qzLLCommObject::usbReadData is called=========================");
  const uint32_t result = QZUSB_GetData(buffer, length, camlink::kDataPhaseTimeoutMs, true);
  if (m_total_data_length != 0) {
    AdvanceReadPhase(*this, length);
  } else {
    QZ_LOG("\tqzLLCommObject::usbReadData read without announced length done");
  }
  QZ_LOG("======================= qzLLCommObject::usbReadData exit =========================");
  return result;
}

uint32_t qzLLCommObject::usbWriteData(const void* data, uint32_t length, void* reply,
                                      uint32_t replyLength) {
  QZ_LOG("======================= qzLLCommObject::usbWriteData is called=========================");
  if (!camlink::WaitBlockMutexStrict(*this)) {
    QZ_LOG("WaitForSingleObject err");
    return qzBLOCK_MUTEX_TIMEOUT;
  }
  if (m_writeDataRadyFlag != 1) {
    QZ_LOG("m_writeDataRadyFlag != TRUE err");
    _ReleaseBlockMutex();
    return qzNO_DATA_PHASE;
  }
  // One write per announcement.
  m_writeDataRadyFlag = 0;
  // The camera needs a moment between accepting the announcement and the data.
  plat::sleep_ms(camlink::kBulkOutPauseMs);
  const uint32_t result =
      QZUSB_PutData(data, length, reply, replyLength, camlink::kDataPhaseTimeoutMs);
  QZ_LOG("======================= qzLLCommObject::usbWriteData is exit=========================");
  _ReleaseBlockMutex();
  return result;
}
