#include "demem.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camlink/qzLLCommObject.h"
#include "platform/le_bytes.h"

namespace {

constexpr uint16_t kOwnerHeap = 1;
std::atomic<uint32_t> g_fail_allocations{0};

bool take_allocation_fault() {
  uint32_t n = g_fail_allocations.load();
  while (n > 0) {
    if (g_fail_allocations.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// The check word is the payload address; only its low 32 bits fit the header's field.
uint32_t check_word_for(const void* payload) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload));
}

uint8_t* fill_header(uint8_t* block, uint32_t size) {
  uint8_t* payload = block + kDEmemHeaderSize;
  plat::put_u16(block, kOwnerHeap);
  plat::put_u32(block + 2, size);
  plat::put_u32(block + 6, check_word_for(payload));
  return payload;
}

bool valid(const void* payload) {
  // A null address has no header in front of it; it is invalid without being read.
  if (payload == nullptr) return false;
  const uint8_t* p = static_cast<const uint8_t*>(payload);
  return plat::get_u32(p - 4) == check_word_for(payload);
}

}  // namespace

uint8_t* DEmem_Malloc(uint32_t size) {
  if (take_allocation_fault()) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + kDEmemHeaderSize));
  if (block == nullptr) return nullptr;
  return fill_header(block, size);
}

uint8_t* DEmem_Calloc(uint32_t size) {
  if (take_allocation_fault()) return nullptr;
  auto* block = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size) + kDEmemHeaderSize));
  if (block == nullptr) return nullptr;
  return fill_header(block, size);
}

uint32_t DEmem_Free(void* payload) {
  if (!valid(payload)) return qzLLERROR_INVALID;
  uint8_t* block = static_cast<uint8_t*>(payload) - kDEmemHeaderSize;
  if (plat::get_u16(block) == kOwnerHeap) {
    // Spoil the check word so that a second release of the same address is refused
    // for as long as the memory is not reused.
    plat::put_u32(block + 6, ~check_word_for(payload));
    std::free(block);
  }
  return qzOK;
}

uint32_t DEmem_GetSize(const void* payload) {
  if (!valid(payload)) return 0;
  return plat::get_u32(static_cast<const uint8_t*>(payload) - 8);
}

uint32_t DEmem_Check(const void* payload) { return valid(payload) ? qzOK : qzLLERROR_INVALID; }

uint8_t* QZUTL_AllocMemory(uint32_t size) { return DEmem_Malloc(size); }

uint32_t QzUtl_FreeMemory(void* payload) {
  DEmem_Free(payload);
  return qzOK;
}

namespace camlink::testing {
void fail_next_allocations(uint32_t count) { g_fail_allocations.store(count); }
}  // namespace camlink::testing
