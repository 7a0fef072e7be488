// Shared libraries through the dynamic loader.
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cerrno>

namespace plat {

int SharedLibrary::open(const std::string& path, std::unique_ptr<SharedLibrary>* out,
                        std::string* error_text) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (path.empty()) {
    if (error_text != nullptr) *error_text = "empty library name";
    return EINVAL;
  }
  // RTLD_LOCAL: a loaded library's symbols serve only lookups through this handle, as
  // with the original platform's loader; RTLD_NOW reports missing symbols at load time
  // rather than at the first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error_text != nullptr) {
      const char* text = dlerror();
      *error_text = text != nullptr ? text : "cannot load library";
    }
    return ENOENT;
  }
  out->reset(new SharedLibrary(handle));
  return 0;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  if (name == nullptr) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace plat
