// The resource files as embedded at build time (generated resources_data.cpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::resources {

std::string_view StringTableText();
std::string_view DialogTableText();

}  // namespace corvane::resources
