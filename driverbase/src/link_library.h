// The camera link library as the base library uses it: one file loaded by full path from
// the host's system directory, its two exports, and its objects driven only through
// their table of 49 operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "camlink/qzLLCommObject.h"  // result codes, callback type and DriveList layout only
#include "camlink/slots.h"
#include "platform/dynlib.h"

namespace driverbase {

using GetObjectFn = void* (*)();
using DeleteObjectFn = void (*)(void*);

struct LinkEntryPoints {
  GetObjectFn get_object = nullptr;
  DeleteObjectFn delete_object = nullptr;
};

// The two file names, in the order they are tried.
constexpr const char* kLinkLibraryNames[] = {"QZCLE121.DLL", "QZCLE124.DLL"};

// One loaded link library.
//
// Thread-safety: immutable once loaded; every method is thread-safe. The file stays
// loaded while any holder keeps the shared pointer (each open connection holds one), so
// that a library file swapped while no connection is open is the one the next
// connection uses.
class LinkLibrary {
 public:
  // The library in use, loaded when no connection holds one. Returns 0 or
  // kQzlBaseErrNoLinkLibrary (neither file can be loaded, or one lacks its exports).
  static uint32_t acquire(std::shared_ptr<LinkLibrary>* out);

  LinkLibrary(const LinkLibrary&) = delete;
  LinkLibrary& operator=(const LinkLibrary&) = delete;

  void* get_object() const { return entry_.get_object(); }
  void delete_object(void* object) const { entry_.delete_object(object); }
  // The file it came from ("" for entry points set by a test).
  const std::string& path() const { return path_; }

 private:
  LinkLibrary(std::unique_ptr<plat::SharedLibrary> file, LinkEntryPoints entry, std::string path)
      : file_(std::move(file)), entry_(entry), path_(std::move(path)) {}

  std::unique_ptr<plat::SharedLibrary> file_;  // null for entry points set by a test
  LinkEntryPoints entry_;
  std::string path_;
};

// Tests: objects come from these entry points (a link library linked into the test
// program, sharing its platform layer) instead of a file. Empty entry points: files
// again. Takes effect for the next acquire() that loads.
void set_link_entry_points_for_testing(const LinkEntryPoints& entry);

// One link-library object, reached only through its table (camlink/slots.h): each call
// takes its slot and argument types from the operation's declaration. Borrows the
// object; not thread-safe by itself.
class LinkObject {
 public:
  explicit LinkObject(void* object) : object_(object) {}

  uint32_t connect(uint16_t kind, qzNotificationCB callback, uintptr_t user) const {
    return camlink::call_slot<&qzLLCommObject::connect>(object_, kind, callback, user);
  }
  uint32_t disconnect() const { return camlink::call_slot<&qzLLCommObject::disconnect>(object_); }
  uint32_t getDrives(void* list, uint16_t* count) const {
    return camlink::call_slot<&qzLLCommObject::getDrives>(object_, list, count);
  }
  uint32_t baseCreateDir(const char* path) const {
    return camlink::call_slot<&qzLLCommObject::baseCreateDir>(object_, path);
  }
  uint32_t putFile(const char* path, uint32_t length, uint32_t offset, const void* data) const {
    return camlink::call_slot<&qzLLCommObject::putFile>(object_, path, length, offset, data);
  }
  uint32_t getCameraInfo(uint32_t selector, void* out) const {
    return camlink::call_slot<&qzLLCommObject::getCameraInfo>(object_, selector, out);
  }
  uint32_t getModelDescrip(void* out) const {
    return camlink::call_slot<&qzLLCommObject::getModelDescrip>(object_, out);
  }
  uint32_t setPortName(const char* name) const {
    return camlink::call_slot<&qzLLCommObject::setPortName>(object_, name);
  }
  uint32_t closePort() const { return camlink::call_slot<&qzLLCommObject::closePort>(object_); }
  uint32_t setUILock(uint32_t value) const {
    return camlink::call_slot<&qzLLCommObject::setUILock>(object_, value);
  }
  uint32_t resetUILock() const { return camlink::call_slot<&qzLLCommObject::resetUILock>(object_); }
  uint32_t getCameraFlags(uint32_t* flags) const {
    return camlink::call_slot<&qzLLCommObject::getCameraFlags>(object_, flags);
  }
  uint32_t openFile(const char* path, uint32_t* handle) const {
    return camlink::call_slot<&qzLLCommObject::openFile>(object_, path, handle);
  }
  uint32_t closeFile(uint32_t handle) const {
    return camlink::call_slot<&qzLLCommObject::closeFile>(object_, handle);
  }

 private:
  void* object_;
};

}  // namespace driverbase
