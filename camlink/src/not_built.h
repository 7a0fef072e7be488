#pragma once
#include <cstdint>
// Result of operations whose code is not written yet.
constexpr uint32_t kNotBuiltYet = 0x020000FF;
