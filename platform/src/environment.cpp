// The environment of the process, through the C library.
#include "platform/environment.h"

#include <cstdlib>

namespace plat {

std::optional<std::string> environment_value(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string environment_text(const char* name) { return environment_value(name).value_or(""); }

bool environment_switch(const char* name) {
  const std::string value = environment_text(name);
  return !value.empty() && value != "0";
}

}  // namespace plat
