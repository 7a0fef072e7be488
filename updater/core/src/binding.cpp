// The binding state and the wrappers around the base library's table.
#include "corvane/binding.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "retry_clock.h"
#include "platform/dynlib.h"
#include "platform/host.h"
#include "platform/le_bytes.h"

namespace corvane {

namespace {

// Process-wide binding state. LoadBase fills baseApi and AttachCamera fills connectionHandle and
// cardRoot. attached becomes true only after every attach step has succeeded, and the read
// functions below check it before touching the camera.
struct BindingState {
  std::unique_ptr<plat::SharedLibrary> baseModule;
  bool testModuleLoaded = false;  // the test loader stands in for baseModule
  const QzlBaseEntry* baseApi = nullptr;
  uint32_t connectionHandle = 0;
  bool attached = false;
  // Stored as the last attach step and loaded by BaseNotify, so notifications that arrive before
  // an attach completes reach no handler.
  std::atomic<CameraEventHandler> eventHandler{nullptr};
  std::string cardRoot;
};

// A function-local static, built on first use and shared by every function in this file.
BindingState& State() {
  static BindingState state;
  return state;
}

// When load is set, LoadBase calls it instead of opening the library. UnloadBase calls unload only
// if load returned a table.
struct TestLoader {
  std::function<const QzlBaseEntry*()> load;
  std::function<void()> unload;
};

TestLoader& Loader() {
  static TestLoader loader;
  return loader;
}

// Reads the function pointer at position from the current table. Callers first check baseApi or
// attached, or run right after a successful LoadBase.
template <typename Fn>
Fn Entry(size_t position) {
  return qzl_base_entry<Fn>(State().baseApi, position);
}

// The lock entries: how often and how far apart a busy camera is asked again.
constexpr int kLockTries = 10;
// Each busy answer is followed by a sleep, even after the last try, so ten busy answers in a row
// cost about ten seconds before the busy result is returned.
constexpr uint32_t kLockRetryMs = 1000;
// Compared against the low 16 bits of an entry's result only.
constexpr uint32_t kBusy = 129;

// ---- Stream callbacks handed to the base library ----

uint32_t Report(uint32_t* error, uint32_t code) {
  if (error != nullptr) *error = code;
  return code;
}

MemoryStream& Mem(void* context) { return *static_cast<MemoryStream*>(context); }
FileStream& Fil(void* context) { return *static_cast<FileStream*>(context); }

uint32_t MemOpen(void* c, uint32_t mode, uint32_t* e) {
  return Report(e, MemoryStreamOpen(Mem(c), mode));
}
uint32_t MemClose(void* c, uint32_t* e) { return Report(e, MemoryStreamClose(Mem(c))); }
uint32_t MemRead(void* c, void* buffer, uint32_t* count, uint32_t* e) {
  return Report(e, MemoryStreamRead(Mem(c), static_cast<uint8_t*>(buffer), count));
}
uint32_t MemWrite(void* c, const void* buffer, uint32_t* count, uint32_t* e) {
  return Report(e, MemoryStreamWrite(Mem(c), static_cast<const uint8_t*>(buffer), count));
}
uint32_t MemSeek(void* c, uint32_t origin, int32_t offset, uint32_t* e) {
  return Report(e, MemoryStreamSeek(Mem(c), origin, offset));
}
// Position queries always report success; the position itself is the return value.
uint32_t MemTell(void* c, uint32_t* e) {
  Report(e, 0);
  return MemoryStreamTell(Mem(c));
}
// Memory streams have no progress to show, so this only reports success.
uint32_t MemProgress(void*, uint32_t, uint32_t* e) { return Report(e, 0); }

uint32_t FileOpen(void* c, uint32_t mode, uint32_t* e) {
  return Report(e, FileStreamOpen(Fil(c), mode));
}
uint32_t FileClose(void* c, uint32_t* e) { return Report(e, FileStreamClose(Fil(c))); }
uint32_t FileRead(void* c, void* buffer, uint32_t* count, uint32_t* e) {
  return Report(e, FileStreamRead(Fil(c), static_cast<uint8_t*>(buffer), count));
}
uint32_t FileWrite(void* c, const void* buffer, uint32_t* count, uint32_t* e) {
  return Report(e, FileStreamWrite(Fil(c), static_cast<const uint8_t*>(buffer), count));
}
uint32_t FileSeek(void* c, uint32_t origin, int32_t offset, uint32_t* e) {
  return Report(e, FileStreamSeek(Fil(c), origin, offset));
}
// Unlike the other wrappers, hands the error slot straight to FileStreamTell, which fills it
// itself.
uint32_t FileTell(void* c, uint32_t* e) { return FileStreamTell(Fil(c), e); }
uint32_t FileProgress(void* c, uint32_t value, uint32_t* e) {
  return Report(e, FileStreamProgress(Fil(c), value));
}

// The returned table points at context, so the stream must outlive the entry call that uses it;
// both callers keep it in a local. Any kind other than kStreamKindMemory gets the file functions.
StreamCallbacks Callbacks(void* context, uint16_t kind) {
  StreamCallbacks cb{};
  cb.context = context;
  cb.reserved = kStreamReservedByte;
  cb.layout = kStreamLayoutByte;
  cb.kind = kind;
  if (kind == kStreamKindMemory) {
    cb.open = MemOpen;
    cb.close = MemClose;
    cb.read = MemRead;
    cb.write = MemWrite;
    cb.seek = MemSeek;
    cb.tell = MemTell;
    cb.progress = MemProgress;
  } else {
    cb.open = FileOpen;
    cb.close = FileClose;
    cb.read = FileRead;
    cb.write = FileWrite;
    cb.seek = FileSeek;
    cb.tell = FileTell;
    cb.progress = FileProgress;
  }
  return cb;
}

// Safe to call again: a module or table that is already present is reused. A test loader, when
// set, replaces the library entirely.
uint32_t LoadBase() {
  BindingState& s = State();
  TestLoader& loader = Loader();
  if (loader.load) {
    if (s.baseApi == nullptr) {
      s.baseApi = loader.load();
      // Only a non-null table from the test loader makes UnloadBase call its unload.
      s.testModuleLoaded = s.baseApi != nullptr;
    }
    return s.baseApi != nullptr ? 0 : kBindingNoBaseLibrary;
  }
  if (!s.baseModule) {
    // By full path only: no search order, so nothing in the package folder or the
    // working directory can stand in for the driver's library.
    if (plat::SharedLibrary::open(BaseLibraryPath(), &s.baseModule) != 0 || !s.baseModule) {
      // Clears the pointer in case open reported failure but still set it.
      s.baseModule.reset();
      return kBindingNoBaseLibrary;
    }
  }
  if (s.baseApi == nullptr) {
    // The symbol is the table itself: its address is the address of entry 0.
    s.baseApi = static_cast<const QzlBaseEntry*>(s.baseModule->symbol(kBaseTableSymbol));
    // The module stays open on this failure, so the next call looks the symbol up again without
    // reopening.
    if (s.baseApi == nullptr) return kBindingNoBaseLibrary;
  }
  return 0;
}

void UnloadBase() {
  BindingState& s = State();
  s.baseApi = nullptr;
  if (s.baseModule) s.baseModule.reset();
  if (s.testModuleLoaded) {
    s.testModuleLoaded = false;
    if (Loader().unload) Loader().unload();
  }
}

// *value receives the buffer's content whatever r is, 0 if the entry wrote nothing, so callers
// must check r first.
uint32_t QueryU32(uint32_t id, uint32_t* value) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  const uint32_t r =
      Entry<QzlQueryPropertyFn>(kQzlQueryProperty)(State().connectionHandle, id, bytes);
  // The entry writes a native uint32_t; reading it through a byte array keeps this
  // independent of the buffer's alignment.
  uint32_t v = 0;
  std::memcpy(&v, bytes, sizeof v);
  *value = v;
  return r;
}

// False without a table or when the capabilities query fails, which makes LockCameraUI and
// UnlockCameraUI return 0 without calling the library.
bool CanLockUI() {
  if (State().baseApi == nullptr) return false;
  uint32_t caps = 0;
  if (QueryU32(PROP_CAPABILITIES, &caps) != 0) return false;
  return (caps & CAP_UI_LOCK) != 0;
}

// Copies the NUL-terminated text at `bytes` (at most `room` bytes, NUL included).
std::string TextAt(const uint8_t* bytes, size_t room) {
  size_t n = 0;
  while (n + 1 < room && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

std::string BaseLibraryPath() { return plat::host().system_dir() + "/" + kBaseLibraryName; }

// Joins the card root and path with exactly one backslash: root "R" with "FW" or "\FW" both give
// "R\FW". The extra 1 reserves room for the NUL in a buffer of kPathBufferSize.
uint32_t BuildCardPath(const std::string& path, std::string* out) {
  std::string whole = State().cardRoot;
  if (path.empty() || path[0] != '\\') whole += '\\';
  whole += path;
  if (whole.size() + 1 > kPathBufferSize) return kBindingPathTooLong;
  *out = std::move(whole);
  return 0;
}

// Steps run in order: already attached, load table, find a camera, open a connection, read the
// card root. A failure before the connection opens leaves the table loaded for the next try.
uint32_t AttachCamera(CameraEventHandler eventHandler, void* owner) {
  BindingState& s = State();
  if (s.attached) return kBindingNoConnection;
  if (const uint32_t r = LoadBase(); r != 0) return r;

  DeviceRecord record{};
  if (const uint32_t r =
          Entry<QzlFindCameraFn>(kQzlFindCamera)(kFindCameraAny, owner, 0, &record, 0);
      r != 0) {
    return r;
  }
  // A record whose first two bytes are zero counts as no camera found.
  if (record.bytes[0] == 0 && record.bytes[1] == 0) return kBindingNoConnection;

  uint32_t handle = 0;
  if (const uint32_t r =
          Entry<QzlOpenConnectionFn>(kQzlOpenConnection)(&record, BaseNotify, 0, &handle);
      r != 0) {
    return r;
  }
  // Must be set before FetchCardInfo, which reads the handle from the state.
  s.connectionHandle = handle;

  std::string root;
  if (const uint32_t r = FetchCardInfo(&root, nullptr, nullptr); r != 0) {
    // The attach fails and nothing will detach: close the connection here, so that the
    // camera is not left connected (and locked to this process) for the rest of the run.
    Entry<QzlCloseConnectionFn>(kQzlCloseConnection)(s.connectionHandle);
    s.connectionHandle = 0;
    return r;
  }
  s.cardRoot = std::move(root);
  s.attached = true;
  s.eventHandler.store(eventHandler);
  return 0;
}

// Clears attached before closing. The table is unloaded whatever the close returns, and its result
// is passed back.
uint32_t DetachCamera() {
  BindingState& s = State();
  if (!s.attached) return kBindingNoConnection;
  s.attached = false;
  const uint32_t r = Entry<QzlCloseConnectionFn>(kQzlCloseConnection)(s.connectionHandle);
  s.connectionHandle = 0;
  UnloadBase();
  return r;
}

uint32_t LockCameraUI() {
  if (!CanLockUI()) return 0;
  uint32_t r = 0;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    r = Entry<QzlLockUIFn>(kQzlLockUI)(State().connectionHandle, kLockUIValue);
    // Any answer that is not busy, success included, ends the tries at once.
    if ((r & 0xffff) != kBusy) return r;
    RetryClock().sleep_ms(kLockRetryMs);
  }
  return r;
}

uint32_t UnlockCameraUI() {
  if (!CanLockUI()) return 0;
  return Entry<QzlUnlockUIFn>(kQzlUnlockUI)(State().connectionHandle);
}

// The camera is reported as 1 only when the low four bits are 6: 0x16 gives 1, 0x07 gives 2.
// CheckBattery treats 2 as a low battery.
uint32_t ReadBatteryState(uint32_t* state) {
  if (!State().attached) return kBindingNoConnection;
  uint32_t value = 0;
  if (const uint32_t r = QueryU32(PROP_BATTERY, &value); r != 0) return r;
  *state = (value & 0xf) == 6 ? 1 : 2;
  return 0;
}

// Drops everything before the first digit: "Ver1.02" gives "1.02". A text without digits yields an
// empty string and still returns 0.
uint32_t ReadFirmwareVersion(std::string* text) {
  if (!State().attached) return kBindingNoConnection;
  uint8_t buffer[kFirmwareVersionRoom] = {};
  if (const uint32_t r = Entry<QzlQueryPropertyFn>(kQzlQueryProperty)(
          State().connectionHandle, PROP_FIRMWARE_VERSION, buffer);
      r != 0) {
    return r;
  }
  const std::string whole = TextAt(buffer, sizeof buffer);
  const size_t digit = whole.find_first_of("0123456789");
  *text = digit == std::string::npos ? std::string() : whole.substr(digit);
  return 0;
}

uint32_t ReadModelName(std::string* text) {
  if (!State().attached) return kBindingNoConnection;
  ModelRecord record{};
  if (const uint32_t r =
          Entry<QzlGetModelRecordFn>(kQzlGetModelRecord)(State().connectionHandle, &record);
      r != 0) {
    return r;
  }
  *text = TextAt(record.bytes + kModelRecordNameOffset, kModelRecordNameRoom);
  return 0;
}

// Checks baseApi rather than attached because AttachCamera calls it before setting attached.
uint32_t FetchCardInfo(std::string* root, uint32_t* present, uint32_t* freeSpace) {
  if (State().baseApi == nullptr) return kBindingNoConnection;
  MemoryStream stream;
  const StreamCallbacks callbacks = Callbacks(&stream, kStreamKindMemory);
  if (const uint32_t r =
          Entry<QzlReadCardInfoFn>(kQzlReadCardInfo)(State().connectionHandle, &callbacks);
      r != 0) {
    return r;
  }
  // A stream that could not hold what was written holds no record.
  if (stream.error != 0) return stream.error;
  // The record must reach at least the root's offset; a shorter or empty stream is rejected.
  if (!stream.data || stream.extent < kCardInfoRootOffset) return kBindingBadCardRecord;
  const uint8_t* data = stream.data.get();
  if (root != nullptr) {
    // The buffer is zero-filled past what was written, and always larger than the root's
    // room; a root without its NUL inside that room does not fit CardRoot.
    const uint8_t* text = data + kCardInfoRootOffset;
    const void* nul = std::memchr(text, 0, kCardRootSize);
    if (nul == nullptr) return kBindingBadCardRecord;
    *root =
        std::string(reinterpret_cast<const char*>(text), static_cast<const uint8_t*>(nul) - text);
  }
  // Both out pointers are needed; with only one of them, neither is filled.
  if (present != nullptr && freeSpace != nullptr) {
    *present = plat::get_u32(data + kCardInfoPresentOffset);
    *freeSpace = plat::get_u32(data + kCardInfoFreeOffset);
  }
  return 0;
}

// Reads the same card record, skipping the root.
uint32_t ReadCardSpace(uint32_t* present, uint32_t* freeSpace) {
  return FetchCardInfo(nullptr, present, freeSpace);
}

uint32_t CreateCardFolder(const std::string& path) {
  if (State().baseApi == nullptr) return kBindingNoConnection;
  std::string cardPath;
  if (const uint32_t r = BuildCardPath(path, &cardPath); r != 0) return r;
  // The entry's result is returned unmapped; checks.cpp maps it to a message.
  return Entry<QzlCreateFolderFn>(kQzlCreateFolder)(State().connectionHandle, cardPath.c_str());
}

uint32_t SendFileToCard(const std::string& localPath, const std::string& path,
                        ProgressFunction progress) {
  if (State().baseApi == nullptr) return kBindingNoConnection;
  // Applies the same NUL-inclusive limit to the local path as BuildCardPath does to the card path.
  if (localPath.size() + 1 > kPathBufferSize) return kBindingPathTooLong;
  std::string cardPath;
  if (const uint32_t r = BuildCardPath(path, &cardPath); r != 0) return r;
  FileStream stream;
  stream.localPath = localPath;
  stream.progress = progress;
  const StreamCallbacks callbacks = Callbacks(&stream, kStreamKindFile);
  return Entry<QzlSendFileFn>(kQzlSendFile)(State().connectionHandle, cardPath.c_str(), &callbacks);
}

uint32_t CardFileExists(const std::string& path) {
  if (State().baseApi == nullptr) return kBindingNoConnection;
  std::string cardPath;
  if (const uint32_t r = BuildCardPath(path, &cardPath); r != 0) return r;
  // A result of 0 means the file exists; checks.cpp treats every other result except
  // kBindingPathTooLong as absent.
  return Entry<QzlQueryFileFn>(kQzlQueryFile)(State().connectionHandle, cardPath.c_str(),
                                              kQueryFileExists);
}

// Always returns 0. It passes on only codes with bit 0x8000000 clear and 4 in bits 16–19: 0x40003
// reaches the handler, while 0x30003 does not.
uint32_t BaseNotify(uint32_t code, const void* data, uintptr_t userValue, uint32_t /*reserved*/) {
  if ((code & 0x8000000) != 0) return 0;
  if ((code & 0xf0000) != 0x40000) return 0;
  if (const CameraEventHandler handler = State().eventHandler.load(); handler != nullptr) {
    handler(code, data, userValue);
  }
  return 0;
}

bool CameraAttached() { return State().attached; }
const std::string& CardRoot() { return State().cardRoot; }

// Clears every field without closing the connection or calling the test unload, and leaves the
// test loader itself in place.
void ResetBindingForTesting() {
  BindingState& s = State();
  s.baseModule.reset();
  s.testModuleLoaded = false;
  s.baseApi = nullptr;
  s.connectionHandle = 0;
  s.attached = false;
  s.eventHandler.store(nullptr);
  s.cardRoot.clear();
}

void SetBaseLoaderForTesting(std::function<const QzlBaseEntry*()> load,
                             std::function<void()> unload) {
  // Resets first so that baseApi is null and the next LoadBase calls the new loader.
  ResetBindingForTesting();
  Loader().load = std::move(load);
  Loader().unload = std::move(unload);
}

}  // namespace corvane
