// An address that a test hands to the code under test where that code must not read:
// a page mapped without any access, so that a read or write ends the test program with
// a fault instead of passing unseen. Not copyable; the page goes with the object.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace testsupport {

class UnreadableMemory {
 public:
  UnreadableMemory()
      : size_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
        page_(::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~UnreadableMemory() {
    if (page_ != MAP_FAILED) ::munmap(page_, size_);
  }
  UnreadableMemory(const UnreadableMemory&) = delete;
  UnreadableMemory& operator=(const UnreadableMemory&) = delete;

  bool valid() const { return page_ != MAP_FAILED; }
  const void* get() const { return page_; }

 private:
  size_t size_;
  void* page_;
};

}  // namespace testsupport
