// Shared libraries: load by name or path, look up a symbol.
#pragma once

#include <memory>
#include <string>

namespace plat {

// Thread-safety: symbol() is thread-safe.
class SharedLibrary {
 public:
  // Returns 0 or an error; *error_text receives the loader's text on failure.
  static int open(const std::string& path, std::unique_ptr<SharedLibrary>* out,
                  std::string* error_text = nullptr);
  ~SharedLibrary();  // unloads
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  void* symbol(const char* name) const;  // null when absent

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace plat
