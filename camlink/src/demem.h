// DEmem: heap blocks with a 10-byte check header in front of the payload.
//
//   payload - 10: u16 owner marker (1 = run-time heap, freed on release)
//   payload -  8: u32 payload size as requested
//   payload -  4: u32 check word
//
// The check word holds the payload address. Addresses are 64 bits wide here, so the
// word holds the low 32 bits of the payload address; a block is valid when the word
// matches. All functions are thread-safe (they only touch the block itself).
#pragma once

#include <cstdint>

constexpr uint32_t kDEmemHeaderSize = 10;

uint8_t* DEmem_Malloc(uint32_t size);
uint8_t* DEmem_Calloc(uint32_t size);
uint32_t DEmem_Free(void* payload);           // 0, or 0x2000060 for an invalid block
uint32_t DEmem_GetSize(const void* payload);  // 0 for an invalid block
uint32_t DEmem_Check(const void* payload);    // 0, or 0x2000060

// The transport's names for the same facility.
uint8_t* QZUTL_AllocMemory(uint32_t size);  // DEmem_Malloc
uint32_t QzUtl_FreeMemory(void* payload);   // DEmem_Free, but always 0

namespace camlink::testing {
// Makes the next `count` DEmem allocations fail (memory exhaustion). Thread-safe.
void fail_next_allocations(uint32_t count);
}  // namespace camlink::testing
