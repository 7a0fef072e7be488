/*
 * Stands in for the camera base library: one process-wide FakeCamera holds scripted results,
 * result queues, call logs and what was sent, and a table of function pointers gives the code
 * under test an entry per library function. Every fake entry locks the camera's mutex, appends a
 * call line, then returns a scripted code or fills the caller's record or stream; slots without a
 * fake return kQzlBaseErrNotSupported. SendFile and ReadCardInfo drive the caller's stream
 * callbacks as the library would: open, size, block reads with percent reports, close.
 * FakeBaseScope puts in a fresh camera and a loader that returns this table (or none) and counts
 * loads and unloads; its destructor removes the loader.
 */
#include "fake_base.h"

#include <cstring>
#include <memory>

#include "corvane/binding.h"
#include "platform/le_bytes.h"

namespace corvane::testing {

namespace {

// A function-local static, so the fake exists on first use; Fake() dereferences it on each call
// and so always reaches the instance the latest FakeBaseScope put in.
std::unique_ptr<FakeCamera>& Holder() {
  static std::unique_ptr<FakeCamera> camera = std::make_unique<FakeCamera>();
  return camera;
}

// The handle OpenConnection hands out; CloseConnection logs whatever handle it is given.
constexpr uint32_t kHandle = 7;

// Does no locking itself; every caller already holds f.mu.
void Call(FakeCamera& f, std::string line) { f.calls.push_back(std::move(line)); }

uint32_t GetModelRecord(uint32_t, ModelRecord* record) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "GetModelRecord");
  // A scripted failure leaves the record untouched.
  if (f.modelResult != 0) return f.modelResult;
  std::memset(record->bytes, 0, sizeof record->bytes);
  std::memcpy(record->bytes + kModelRecordNameOffset, f.model.data(),
              std::min(f.model.size(), kModelRecordNameRoom));  // may leave no NUL
  return 0;
}

uint32_t OpenConnection(const DeviceRecord* record, QzlBaseNotifyFn notify, uintptr_t,
                        uint32_t* handle) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  // Logs whether the record's first byte is set, which FindCamera does only for a found camera,
  // and whether a notify callback came with the call.
  Call(f, std::string("OpenConnection(") + (record->bytes[0] ? "found" : "none") +
              (notify ? ", notify" : ", no notify") + ")");
  if (f.openResult != 0) return f.openResult;
  *handle = kHandle;
  return 0;
}

uint32_t CloseConnection(uint32_t handle) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "CloseConnection(" + std::to_string(handle) + ")");
  return f.closeResult;
}

uint32_t ReadCardInfo(uint32_t, const StreamCallbacks* s) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "ReadCardInfo");
  // Only a memory stream with byte layout is accepted; anything else gets the fake's generic error
  // before the stream is touched.
  if (s == nullptr || s->kind != kStreamKindMemory || s->layout != kStreamLayoutByte) return 0xF2;
  if (f.cardInfoResult != 0) return f.cardInfoResult;
  uint32_t error = 0;
  s->open(s->context, kStreamOpenWrite, &error);
  if (error != 0) return error;
  // A test can script the writes itself, hand over raw record bytes, or take the record built
  // below with one drive and the scripted present flag, free KiB and root name, the name cut to
  // its room.
  if (f.cardInfoStreamAction) {
    f.cardInfoStreamAction(*s);
  } else {
    std::vector<uint8_t> bytes;
    if (f.rawRecordSet) {
      bytes = f.rawRecord;
    } else {
      bytes.assign(kCardInfoRecordSize, 0);
      plat::put_u32(bytes.data() + kCardInfoDriveCountOffset, 1);
      plat::put_u32(bytes.data() + kCardInfoPresentOffset, f.present);
      plat::put_u32(bytes.data() + kCardInfoFreeOffset, f.freeKiB);
      std::memcpy(bytes.data() + kCardInfoRootOffset, f.root.data(),
                  std::min(f.root.size(), kCardInfoRootRoom));
    }
    uint32_t count = static_cast<uint32_t>(bytes.size());
    s->write(s->context, bytes.data(), &count, &error);
    // On a failed write the stream is still closed, but the write error is returned rather than
    // the close's.
    if (error != 0) {
      uint32_t ignored = 0;
      s->close(s->context, &ignored);
      return error;
    }
  }
  s->close(s->context, &error);
  return error;
}

uint32_t QueryProperty(uint32_t, uint32_t id, void* value) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "QueryProperty(" + std::to_string(id) + ")");
  switch (id) {
    case PROP_FIRMWARE_VERSION: {
      if (f.firmwareResult != 0) return f.firmwareResult;
      auto* out = static_cast<char*>(value);
      // The buffer is zero-filled first, so a version shorter than the room ends in NUL.
      std::memset(out, 0, kFirmwareVersionRoom);
      std::memcpy(out, f.firmware.data(), std::min(f.firmware.size(), kFirmwareVersionRoom));
      return 0;
    }
    case PROP_BATTERY:
      if (f.batteryResult != 0) return f.batteryResult;
      std::memcpy(value, &f.battery, 4);
      return 0;
    case PROP_CAPABILITIES:
      if (f.capabilitiesResult != 0) return f.capabilitiesResult;
      std::memcpy(value, &f.capabilities, 4);
      return 0;
    default:
      // Property ids without a fake get the fake's generic error.
      return 0xF2;
  }
}

uint32_t CreateFolder(uint32_t, const char* path) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, std::string("CreateFolder(") + path + ")");
  auto it = f.folderResults.find(path);
  return it == f.folderResults.end() ? 0 : it->second;
}

uint32_t SendFile(uint32_t, const char* path, const StreamCallbacks* s) {
  FakeCamera& f = Fake();
  // The hook is copied under the lock and run after releasing it, so a hook may block or wait on
  // other threads that call the fake, as the camera-message copy test does.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    Call(f, std::string("SendFile(") + path + ")");
    hook = f.onSend;
  }
  if (hook) hook(path);
  // The stream is checked after logging and the hook, so even a rejected stream shows as a
  // SendFile call.
  if (s == nullptr || s->kind != kStreamKindFile) return 0xF2;
  uint32_t error = 0;
  s->open(s->context, kStreamOpenRead, &error);
  // A failed open is recorded without a close; the missing-file copy test reads this field.
  if (error != 0) {
    std::lock_guard<std::mutex> lock(f.mu);
    f.lastStreamError = error;
    return error;
  }
  // Closes the stream, records the code and returns it; the close's own error is ignored.
  auto finish = [&](uint32_t code) {
    uint32_t closeError = 0;
    s->close(s->context, &closeError);
    std::lock_guard<std::mutex> lock(f.mu);
    f.lastStreamError = code;
    return code;
  };
  s->seek(s->context, kStreamSeekEnd, 0, &error);
  if (error != 0) return finish(error);
  const uint32_t size = s->tell(s->context, &error);
  if (error != 0) return finish(error);
  s->seek(s->context, kStreamSeekSet, 0, &error);
  if (error != 0) return finish(error);
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> block(65536);
  // The loop below does not run for size 0, so an empty file gets its one 100 % report here.
  if (size == 0) {
    // An empty file is sent whole at once.
    s->progress(s->context, 100, &error);
    std::lock_guard<std::mutex> lock(f.mu);
    f.progress[path].push_back(100);
  }
  while (bytes.size() < size) {
    // Reads at most one 65536-byte block; a read returning 0 bytes ends the loop early.
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(block.size(), size - bytes.size()));
    s->read(s->context, block.data(), &count, &error);
    if (error != 0) return finish(error);
    if (count == 0) break;
    bytes.insert(bytes.end(), block.begin(), block.begin() + count);
    // Widening keeps bytes * 100 exact for large files; for 70000 bytes the reports are 65536 *
    // 100 / 70000 = 93, then 100.
    const uint32_t percent = static_cast<uint32_t>(uint64_t{bytes.size()} * 100 / size);
    s->progress(s->context, percent, &error);
    std::lock_guard<std::mutex> lock(f.mu);
    f.progress[path].push_back(percent);
  }
  uint32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    // The scripted result is applied only after the whole content was read, so a failing send
    // still reports progress, and only a successful one is kept in sent.
    auto it = f.sendResults.find(path);
    if (it != f.sendResults.end()) result = it->second;
    if (result == 0) f.sent[path] = bytes;
  }
  const uint32_t closed = finish(0);
  // A scripted failure wins over the close result.
  return result != 0 ? result : closed;
}

uint32_t QueryFile(uint32_t, const char* path, uint32_t kind) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, std::string("QueryFile(") + path + ")");
  if (kind != kQueryFileExists) return 0xF2;
  // Only existence queries are served; a path exists only if the test put it in cardFiles.
  return f.cardFiles.count(path) != 0 ? 0 : kQzlBaseErrFileNotFound;
}

uint32_t FindCamera(uint32_t kind, void*, uint32_t, DeviceRecord* record, uint32_t) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "FindCamera(" + std::to_string(kind) + ")");
  std::memset(record->bytes, 0, sizeof record->bytes);
  uint32_t r = f.findResult;
  // Queued results are used one per call, in order, before falling back to findResult.
  if (!f.findResults.empty()) {
    r = f.findResults.front();
    f.findResults.pop_front();
  }
  if (r != 0) return r;
  // Byte 0 of the record marks a found camera for OpenConnection's log.
  if (f.found) record->bytes[0] = 1;
  return 0;
}

uint32_t LockUI(uint32_t, uint32_t value) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "LockUI(" + std::to_string(value) + ")");
  // As with FindCamera, the queue is drained first, then lockResult applies.
  if (!f.lockResults.empty()) {
    const uint32_t r = f.lockResults.front();
    f.lockResults.pop_front();
    return r;
  }
  return f.lockResult;
}

uint32_t UnlockUI(uint32_t) {
  FakeCamera& f = Fake();
  std::lock_guard<std::mutex> lock(f.mu);
  Call(f, "UnlockUI");
  return f.unlockResult;
}

uint32_t NotSupported() { return kQzlBaseErrNotSupported; }

// Stores any fake under the common entry type; each entry must be called through its own
// signature.
template <typename Fn>
QzlBaseEntry E(Fn fn) {
  return reinterpret_cast<QzlBaseEntry>(fn);
}

const QzlBaseEntry* BuildTable() {
  static QzlBaseEntry table[kQzlBaseEntryCount];
  // Every slot starts as NotSupported, so unlisted indices still return an error code.
  for (auto& e : table) e = E(NotSupported);
  table[kQzlGetModelRecord] = E(GetModelRecord);
  table[kQzlOpenConnection] = E(OpenConnection);
  table[kQzlCloseConnection] = E(CloseConnection);
  table[kQzlReadCardInfo] = E(ReadCardInfo);
  table[kQzlQueryProperty] = E(QueryProperty);
  table[kQzlCreateFolder] = E(CreateFolder);
  table[kQzlSendFile] = E(SendFile);
  table[kQzlQueryFile] = E(QueryFile);
  table[kQzlFindCamera] = E(FindCamera);
  table[kQzlLockUI] = E(LockUI);
  table[kQzlUnlockUI] = E(UnlockUI);
  return table;
}

}  // namespace

// Copies the log under the lock, so a test can read it while a worker thread is still appending.
std::vector<std::string> FakeCamera::Calls() {
  std::lock_guard<std::mutex> lock(mu);
  return calls;
}

FakeCamera& Fake() { return *Holder(); }

const QzlBaseEntry* FakeTable() {
  // Built once; the table holds only function pointers that reach the camera through Fake(), so it
  // stays valid across camera replacements.
  static const QzlBaseEntry* table = BuildTable();
  return table;
}

FakeBaseScope::FakeBaseScope(bool present) {
  // Each scope starts from a fresh camera, dropping every scripted result and log of the previous
  // test.
  Holder() = std::make_unique<FakeCamera>();
  SetBaseLoaderForTesting(
      [present]() -> const QzlBaseEntry* {
        FakeCamera& f = Fake();
        std::lock_guard<std::mutex> lock(f.mu);
        ++f.loads;
        // Returns no table when the library is to look absent, but the load is still counted.
        return present ? FakeTable() : nullptr;
      },
      []() {
        FakeCamera& f = Fake();
        std::lock_guard<std::mutex> lock(f.mu);
        ++f.unloads;
      });
}

// Only the loader and unloader are removed; the camera instance stays until the next scope
// replaces it.
FakeBaseScope::~FakeBaseScope() { SetBaseLoaderForTesting({}, {}); }

}  // namespace corvane::testing
