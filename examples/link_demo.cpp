// link_demo: loads a camera link library file and talks to a camera through it the way
// the camera driver stack does. The library is opened by path, the object comes from
// QZLL_GetObject, and every operation is reached through the object's table of virtual
// functions by slot index; nothing of the library is linked in. The header is included
// only for the result codes, the callback type and the DriveList layout.
//
// The steps: open the port, connect with an event callback, read model, firmware
// version, battery and drives, lock the camera's UI, create A:\DEMO, copy a local file
// there in blocks, read it back and compare, list the card, unlock, optionally wait for
// camera events, disconnect, close the port and delete the object. One line per step
// with its result code; the exit status is 0 only when every step succeeded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camlink/slots.h"
#include "platform/dynlib.h"
#include "platform/host.h"
#include "platform/le_bytes.h"

namespace {

#ifndef LINK_DEMO_DEFAULT_LIBRARY
#define LINK_DEMO_DEFAULT_LIBRARY "QZCLE121.DLL"
#endif

// The largest block one putFile call carries, and the chunk of one usbReadData call.
constexpr uint32_t kBlockSize = 65536;
// getCameraInfo selectors.
constexpr uint32_t kInfoFirmwareText = 5;
constexpr uint32_t kInfoBattery = 6;
// The camera's answer to creating a folder that is already on the card: a second run
// against the same card is not an error.
constexpr uint32_t kCameraErrorExists = 0x107;
// Directory listing request: flag "whole subtree".
constexpr uint8_t kListRecursive = 0x01;
constexpr uint8_t kAttrFolder = 0x10;
// Result of the demo's own steps (loading, comparing) when they fail.
constexpr uint32_t kDemoFailed = 0xFFFFFFFF;

using GetObjectFn = void* (*)();
using DeleteObjectFn = void (*)(void*);

// One library object, reached only through its table (camlink/slots.h): the driver
// stack reads the table entry of a slot and calls it with the object as the first
// argument. The argument types come from the operation's declaration.
class LinkObject {
 public:
  explicit LinkObject(void* object) : object_(object) {}

  uint32_t connect(uint16_t kind, qzNotificationCB callback, uintptr_t user) const {
    return call<&qzLLCommObject::connect>(kind, callback, user);
  }
  uint32_t disconnect() const { return call<&qzLLCommObject::disconnect>(); }
  uint32_t getDrives(void* list, uint16_t* count) const {
    return call<&qzLLCommObject::getDrives>(list, count);
  }
  uint32_t getDir(const uint8_t* subtrees, uint32_t* length) const {
    return call<&qzLLCommObject::getDir>(subtrees, length);
  }
  uint32_t baseCreateDir(const char* path) const {
    return call<&qzLLCommObject::baseCreateDir>(path);
  }
  uint32_t getFile(const char* path, uint32_t* length) const {
    return call<&qzLLCommObject::getFile>(path, length);
  }
  uint32_t putFile(const char* path, uint32_t length, uint32_t offset, const void* data) const {
    return call<&qzLLCommObject::putFile>(path, length, offset, data);
  }
  uint32_t getCameraInfo(uint32_t selector, void* out) const {
    return call<&qzLLCommObject::getCameraInfo>(selector, out);
  }
  uint32_t getModelDescrip(void* out) const { return call<&qzLLCommObject::getModelDescrip>(out); }
  uint32_t usbReadData(void* buffer, uint32_t length) const {
    return call<&qzLLCommObject::usbReadData>(buffer, length);
  }
  uint32_t setPortName(const char* name) const { return call<&qzLLCommObject::setPortName>(name); }
  uint32_t closePort() const { return call<&qzLLCommObject::closePort>(); }
  uint32_t setUILock(uint32_t value) const { return call<&qzLLCommObject::setUILock>(value); }
  uint32_t resetUILock() const { return call<&qzLLCommObject::resetUILock>(); }

 private:
  template <auto Operation, typename... Args>
  uint32_t call(Args... args) const {
    return camlink::call_slot<Operation>(object_, args...);
  }

  void* object_;
};

// Prints one step: its name, its result code and what it found.
void step(const char* name, uint32_t result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void step(const char* name, uint32_t result, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  std::printf("%-18s 0x%08X%s%s\n", name, static_cast<unsigned>(result),
              detail[0] != '\0' ? "  " : "", detail);
}
void step(const char* name, uint32_t result) { step(name, result, "%s", ""); }

const char* event_name(uint32_t code) {
  switch (code) {
    case 0x40001:
      return "powered down by low battery";
    case 0x40002:
      return "mode switch";
    case 0x40003:
      return "card cover opened";
    case 0x40004:
      return "battery cover opened";
    case 0x40005:
      return "idle power-down";
    case 0x4000d:
      return "connection problem";
    default:
      return "unknown event";
  }
}

// What the notification thread hands over to the main thread.
struct EventLog {
  std::mutex mutex;
  std::condition_variable arrived;
  uint32_t count = 0;
};

// Runs on the library's notification thread.
uint32_t on_event(uint32_t code, const void* data, uint32_t length, uintptr_t user) {
  auto* log = reinterpret_cast<EventLog*>(user);
  std::string bytes;
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length && i < 32 && p != nullptr; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", p[i]);
    bytes += hex;
  }
  if (length > 32) bytes += " ...";
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    ++log->count;
    std::printf("%-18s 0x%08X  %s, %u data bytes:%s\n", "camera event", static_cast<unsigned>(code),
                event_name(code), static_cast<unsigned>(length), bytes.c_str());
  }
  log->arrived.notify_all();
  return 0;
}

struct Options {
  std::string library = LINK_DEMO_DEFAULT_LIBRARY;
  std::string port;
  std::string put;
  std::string card_folder = "A:\\DEMO";
  int wait_seconds = -1;  // -1: do not wait for events
  uint32_t expect_events = 0;
};

const char kUsage[] =
    "Usage: link_demo [--library PATH] [--port NAME] --put FILE [--wait-events SECONDS]\n"
    "                 [--expect-events N]\n"
    "\n"
    "  --library PATH        link library file to load (default: " LINK_DEMO_DEFAULT_LIBRARY
    ")\n"
    "  --port NAME           port name: the socket of a running camsim daemon\n"
    "                        (default: camsim.sock in the user's socket folder, where\n"
    "                        the daemon serves by default), or the USB device node\n"
    "                        of a real camera (/dev/bus/usb/BBB/DDD)\n"
    "  --put FILE            local file copied to A:\\DEMO on the card and read back\n"
    "  --wait-events SECONDS stay connected this long at the end and print camera events\n"
    "  --expect-events N     fail unless N events arrived; the wait ends once they have\n"
    "                        (waits 10 s when --wait-events is not given)\n";

enum class Parsed { kRun, kHelp, kBad };

Parsed parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "link_demo: %s needs a value\n", arg.c_str());
      return Parsed::kBad;
    }
    const char* value = argv[++i];
    if (arg == "--library") {
      options->library = value;
    } else if (arg == "--port") {
      options->port = value;
    } else if (arg == "--put") {
      options->put = value;
    } else if (arg == "--wait-events" || arg == "--expect-events") {
      char* end = nullptr;
      const long n = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || n < 0 || n > 3600) {
        std::fprintf(stderr, "link_demo: bad number for %s: %s\n", arg.c_str(), value);
        return Parsed::kBad;
      }
      if (arg == "--wait-events") {
        options->wait_seconds = static_cast<int>(n);
      } else {
        options->expect_events = static_cast<uint32_t>(n);
      }
    } else {
      std::fprintf(stderr, "link_demo: unknown option %s\n", arg.c_str());
      return Parsed::kBad;
    }
  }
  if (options->put.empty()) {
    std::fprintf(stderr, "link_demo: --put FILE is required\n");
    return Parsed::kBad;
  }
  if (options->port.empty()) options->port = plat::host().camsim_socket_dir() + "/camsim.sock";
  if (options->expect_events > 0 && options->wait_seconds < 0) options->wait_seconds = 10;
  return Parsed::kRun;
}

bool read_local_file(const std::string& path, std::vector<uint8_t>* out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return false;
  uint8_t buffer[kBlockSize];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    out->insert(out->end(), buffer, buffer + n);
    if (out->size() > UINT32_MAX) return false;  // the library counts bytes in 32 bits
  }
  return std::ferror(file.get()) == 0;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads an announced bulk-in phase of `length` bytes in chunks. Every announced byte is
// read even after a failed chunk, because the phase (and the block mutex the announcing
// call kept) ends only with the last one.
uint32_t read_phase(const LinkObject& link, uint32_t length, std::vector<uint8_t>* out,
                    uint32_t* chunks) {
  out->assign(length, 0);
  uint32_t first_error = qzOK;
  *chunks = 0;
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = std::min(kBlockSize, length - done);
    const uint32_t rc = link.usbReadData(out->data() + done, piece);
    if (rc != qzOK && first_error == qzOK) first_error = rc;
    done += piece;
    ++*chunks;
  }
  return first_error;
}

// The whole conversation with the camera; false when a step failed. Whatever was opened
// is closed again even after a failure, as the driver stack does.
bool run(const LinkObject& link, const Options& options, const std::vector<uint8_t>& content) {
  bool ok = true;
  auto check = [&ok](bool success) {
    if (!success) ok = false;
    return success;
  };

  uint32_t rc = link.setPortName(options.port.c_str());
  step("setPortName", rc, "%s", options.port.c_str());
  if (!check(rc == qzOK)) return false;

  EventLog events;
  rc = link.connect(0, &on_event, reinterpret_cast<uintptr_t>(&events));
  step("connect", rc, "kind 0, with an event callback");
  if (!check(rc == qzOK)) {
    // A connect can fail after the event service started: disconnect ends it before the
    // event log goes out of scope.
    step("disconnect", link.disconnect());
    step("closePort", link.closePort());
    return false;
  }

  // From here on each step runs only while all before it succeeded.
  if (ok) {
    uint8_t description[4 + 64] = {};
    rc = link.getModelDescrip(description);
    description[sizeof description - 1] = 0;
    step("getModelDescrip", rc, "model \"%s\"", reinterpret_cast<const char*>(description + 4));
    check(rc == qzOK);
  }

  if (ok) {
    char firmware[64] = {};
    rc = link.getCameraInfo(kInfoFirmwareText, firmware);
    firmware[sizeof firmware - 1] = 0;
    step("getCameraInfo(5)", rc, "\"%s\"", firmware);
    check(rc == qzOK && firmware[0] != '\0');
  }

  if (ok) {
    // The area is left as it was when the camera does not answer: start from a value
    // the camera never reports.
    uint8_t battery[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    rc = link.getCameraInfo(kInfoBattery, battery);
    const uint32_t word = plat::get_u32(battery);
    step("getCameraInfo(6)", rc, "battery status 0x%X (%s)", static_cast<unsigned>(word),
         word == 0xFFFFFFFF  ? "no answer"
         : (word & 0xF) == 6 ? "normal"
                             : "low");
    check(rc == qzOK && word != 0xFFFFFFFF);
  }

  if (ok) {
    // First with room for one record, which tells how many drives there are; then with
    // room for all of them. Only the last record of a list keeps its name whole.
    uint16_t count = 1;
    std::vector<uint8_t> drives(4 + kDriveRecordSize * count + kDriveListTailRoom, 0);
    rc = link.getDrives(drives.data(), &count);
    if (rc == qzOK && count > 1) {
      drives.assign(4 + kDriveRecordSize * count + kDriveListTailRoom, 0);
      rc = link.getDrives(drives.data(), &count);
    }
    const uint32_t written = rc == qzOK ? plat::get_u32(drives.data()) : 0;
    step("getDrives", rc, "%u drive(s)", static_cast<unsigned>(written));
    check(rc == qzOK && written >= 1);
    for (uint32_t i = 0; i < written && i < count; ++i) {
      const uint8_t* record = drives.data() + 4 + kDriveRecordSize * i;
      const char* name = reinterpret_cast<const char*>(record + 12);
      std::printf("%-18s %10s  %s capacity %u KiB, free %u KiB\n", "", "",
                  name[0] != '\0'    ? name
                  : i + 1 == written ? "(empty name: no card?)"
                                     : "(name not kept)",
                  static_cast<unsigned>(plat::get_u32(record + 4)),
                  static_cast<unsigned>(plat::get_u32(record + 8)));
    }
  }

  bool locked = false;
  if (ok) {
    rc = link.setUILock(1);
    step("setUILock", rc, "camera controls locked");
    locked = check(rc == qzOK);
  }

  const std::string card_path = options.card_folder + "\\" + base_name(options.put);
  if (ok) {
    rc = link.baseCreateDir(options.card_folder.c_str());
    step("baseCreateDir", rc, "%s%s", options.card_folder.c_str(),
         rc == kCameraErrorExists ? " (already there)" : "");
    check(rc == qzOK || rc == kCameraErrorExists);
  }

  if (ok) {
    // Blocks at increasing offsets; offset 0 creates the file (or empties it).
    const auto size = static_cast<uint32_t>(content.size());
    uint32_t blocks = 0;
    uint32_t offset = 0;
    rc = qzOK;
    do {
      const uint32_t piece = std::min(kBlockSize, size - offset);
      rc = link.putFile(card_path.c_str(), piece, offset, content.data() + offset);
      ++blocks;
      offset += piece;
    } while (rc == qzOK && offset < size);
    step("putFile", rc, "%s: %u bytes in %u block(s)%s", card_path.c_str(),
         static_cast<unsigned>(size), static_cast<unsigned>(blocks),
         rc == qzOK ? "" : " (stopped)");
    check(rc == qzOK);
  }

  if (ok) {
    uint32_t length = 0;
    rc = link.getFile(card_path.c_str(), &length);
    step("getFile", rc, "%s: %u bytes announced", card_path.c_str(), static_cast<unsigned>(length));
    if (check(rc == qzOK)) {
      std::vector<uint8_t> back;
      uint32_t chunks = 0;
      rc = read_phase(link, length, &back, &chunks);
      step("usbReadData", rc, "%u bytes in %u chunk(s)", static_cast<unsigned>(length),
           static_cast<unsigned>(chunks));
      if (check(rc == qzOK)) {
        const bool same = back == content;
        size_t at = 0;
        while (at < back.size() && at < content.size() && back[at] == content[at]) ++at;
        if (same) {
          step("compare", qzOK, "read back identical to %s", options.put.c_str());
        } else {
          step("compare", kDemoFailed, "differs from byte %zu (%zu read, %zu sent)", at,
               back.size(), content.size());
        }
        check(same);
      }
    }
  }

  if (ok) {
    // One subtree, the whole card, then the closing record (empty path).
    const std::string root = options.card_folder.substr(0, 2) + "\\";
    std::vector<uint8_t> request;
    request.push_back(kListRecursive);
    request.insert(request.end(), root.begin(), root.end());
    request.push_back(0);
    request.push_back(0);
    request.push_back(0);
    uint32_t length = 0;
    rc = link.getDir(request.data(), &length);
    step("getDir", rc, "%s recursive: listing of %u bytes", root.c_str(),
         static_cast<unsigned>(length));
    if (check(rc == qzOK) && length > 0) {
      std::vector<uint8_t> listing;
      uint32_t chunks = 0;
      rc = read_phase(link, length, &listing, &chunks);
      step("usbReadData", rc, "listing in %u chunk(s)", static_cast<unsigned>(chunks));
      if (check(rc == qzOK)) {
        // Entries: u8 attributes, u32 size, u32 time, NUL-terminated card path.
        size_t p = 0;
        while (p + 9 < listing.size()) {
          const uint8_t attributes = listing[p];
          const uint32_t size = plat::get_u32(&listing[p + 1]);
          const auto* name = reinterpret_cast<const char*>(&listing[p + 9]);
          const size_t name_length = strnlen(name, listing.size() - p - 9);
          if (p + 9 + name_length >= listing.size()) break;  // no closing NUL
          std::printf("%-18s %10s  %-6s %10u  %s\n", "", "",
                      (attributes & kAttrFolder) != 0 ? "folder" : "file",
                      static_cast<unsigned>(size), name);
          p += 9 + name_length + 1;
        }
      }
    }
  }

  if (locked) {
    rc = link.resetUILock();
    step("resetUILock", rc, "camera controls unlocked");
    check(rc == qzOK);
  }

  if (options.wait_seconds >= 0) {
    // The line below is what scripts look for before they make the camera send events.
    std::printf("%-18s %10s  waiting up to %d s for camera events\n", "", "", options.wait_seconds);
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(events.mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.wait_seconds);
    events.arrived.wait_until(lock, deadline, [&] {
      return options.expect_events > 0 && events.count >= options.expect_events;
    });
    const uint32_t seen = events.count;
    lock.unlock();
    const bool enough = seen >= options.expect_events;
    step("events", enough ? qzOK : kDemoFailed, "%u received, %u expected",
         static_cast<unsigned>(seen), static_cast<unsigned>(options.expect_events));
    check(enough);
  }

  // The notification thread has ended when disconnect returns: the event log on this
  // stack is no longer reachable from it afterwards.
  rc = link.disconnect();
  step("disconnect", rc);
  check(rc == qzOK);
  rc = link.closePort();
  step("closePort", rc);
  check(rc == qzOK);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe or file, so that a script can follow the steps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  const Parsed parsed = parse_options(argc, argv, &options);
  if (parsed != Parsed::kRun) {
    std::fputs(kUsage, parsed == Parsed::kHelp ? stdout : stderr);
    return parsed == Parsed::kHelp ? 0 : 2;
  }

  std::vector<uint8_t> content;
  if (!read_local_file(options.put, &content)) {
    std::fprintf(stderr, "link_demo: cannot read %s (or larger than 4 GiB)\n", options.put.c_str());
    return 2;
  }

  std::unique_ptr<plat::SharedLibrary> library;
  std::string error;
  if (plat::SharedLibrary::open(options.library, &library, &error) != 0) {
    step("load library", kDemoFailed, "%s: %s", options.library.c_str(), error.c_str());
    return 1;
  }
  auto get_object = reinterpret_cast<GetObjectFn>(library->symbol("QZLL_GetObject"));
  auto delete_object = reinterpret_cast<DeleteObjectFn>(library->symbol("QZLL_DeleteObject"));
  if (get_object == nullptr || delete_object == nullptr) {
    step("load library", kDemoFailed, "%s: QZLL_GetObject or QZLL_DeleteObject missing",
         options.library.c_str());
    return 1;
  }
  step("load library", qzOK, "%s", options.library.c_str());

  void* object = get_object();
  step("QZLL_GetObject", object != nullptr ? qzOK : kDemoFailed, "%s",
       object != nullptr ? "object created" : "no object");
  if (object == nullptr) return 1;

  const bool ok = run(LinkObject(object), options, content);

  delete_object(object);
  step("QZLL_DeleteObject", qzOK);
  std::printf("%s\n", ok ? "link_demo: all steps succeeded" : "link_demo: FAILED");
  return ok ? 0 : 1;
}
