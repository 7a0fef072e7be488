// Fuzz target: host traffic into the simulated camera (register requests, command
// messages with Remote API requests, bulk-out messages, bulk-in and interrupt reads,
// control lines), with a card folder in a sandbox.
//
// The back of the input picks the requests and their header fields (mostly well-formed:
// right transport header, HeaderFormat, MessageLength, a known MessageId), the front
// gives the payload bytes, so that the fuzzer reaches the request handlers and the card
// paths behind them. Each run starts from a fresh camera and a freshly filled card.
//
// The card lies four folders deep in the sandbox; every level above it, and a sibling
// folder, holds a file with a secret text, and the card holds links that lead to them.
// Checked besides memory safety:
//   - nothing outside the card folder is created, removed, written, or has its
//     attributes or times changed (type, inode, size, mode, mtime, ctime and the entries
//     of every watched folder stay as they were);
//   - no answer of the camera (bulk-in, register reads, interrupt) carries the secret,
//     unless the host itself put it on the card.
// With TAMSEL_FUZZ_VERBOSE set, each run prints the requests the camera received and the
// protocol errors it noticed (a help when writing seeds).
//
// As a safety net the process confines its own file writes to the sandbox and the
// working folder (Landlock, where the kernel offers it), so that a confinement fault
// cannot reach the rest of the machine while the fuzzer hunts for it.
#include <fcntl.h>
#include <ftw.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/protocol.h"
#include "fuzz_input.h"
#include "platform/clock.h"
#include "platform/still_image.h"
#include "platform/sync.h"

// Newer than the system's headers may be.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

namespace fs = std::filesystem;
using fuzz::Bytes;

constexpr char kSecret[] = "TAMSEL-FUZZ-SECRET-7f3a9c";
constexpr size_t kSecretLength = sizeof kSecret - 1;

// Every MessageId the camera knows, for well-formed requests.
constexpr uint32_t kMessageIds[] = {
    camsim::kMsgGetFile,          camsim::kMsgPutFile,         camsim::kMsgCreateDir,
    camsim::kMsgRemoveDir,        camsim::kMsgDriveSpace,      camsim::kMsgDriveStrings,
    camsim::kMsgGetDir,           camsim::kMsgDeleteFiles,     camsim::kMsgSetAttributes,
    camsim::kMsgSetTimes,         camsim::kMsgOpenFile,        camsim::kMsgCloseFile,
    camsim::kMsgSeekFile,         camsim::kMsgReadFile,        camsim::kMsgPrintData,
    camsim::kMsgShortBlock,       camsim::kMsgShortNoParamC,   camsim::kMsgShortValueA,
    camsim::kMsgShortValueB,      camsim::kMsgGetProperty,     camsim::kMsgGetTime,
    camsim::kMsgSetTime,          camsim::kMsgSetOwner,        camsim::kMsgGetPrefix,
    camsim::kMsgSetPrefix,        camsim::kMsgGetBuzzer,       camsim::kMsgSetBuzzer,
    camsim::kMsgGetBattery,       camsim::kMsgStringRequest,   camsim::kMsgReleaseControl,
    camsim::kMsgReleaseData,      camsim::kMsgViewFinderData,  camsim::kMsgSetDevelopParams,
    camsim::kMsgGetDevelopParams, camsim::kMsgUiLock,          camsim::kMsgUiUnlock,
    camsim::kMsgGetBodyId,        camsim::kMsgGetFunctionInfo, camsim::kMsgPostConnect,
    camsim::kMsgRecordsHeader,    camsim::kMsgRecord,          camsim::kMsgGetCustomize,
    camsim::kMsgSetCustomize,     camsim::kMsgShortNoParamA,   camsim::kMsgShortNoParamB,
};
constexpr uint32_t kMessageIdCount = sizeof kMessageIds / sizeof kMessageIds[0];

// What a watched path looked like.
struct Seen {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  std::set<std::string> entries;  // folders: their names

  bool operator==(const Seen& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && mode == o.mode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           entries == o.entries;
  }
};

Seen Look(const fs::path& path) {
  Seen s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) s.entries.insert(e.path().filename());
  }
  return s;
}

void WriteFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fuzz::fail("cannot write a sandbox file");
  }
  if (::chmod(path.c_str(), mode) != 0) fuzz::fail("chmod");
}

// Removes everything below `dir` without following links; folders are made writable
// first, in case a request took their write permission.
int RemoveEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  if (ftw->level == 0) return 0;
  (void)st;
  if (type == FTW_DP) return ::rmdir(path) == 0 ? 0 : -1;
  return ::unlink(path) == 0 ? 0 : -1;
}

void MakeWritable(const fs::path& dir) {
  std::error_code ec;
  ::chmod(dir.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
}

void EmptyFolder(const fs::path& dir) {
  MakeWritable(dir);
  if (::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    fuzz::fail("cannot empty the card folder");
  }
}

// Confines the process's file writes to the given folders. Reading stays free. In
// `parent` only empty folders may be removed (the sandbox itself, at the end).
void ConfineWrites(const std::vector<fs::path>& writable, const fs::path& parent) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    std::fprintf(stderr, "fuzz_camsim_requests: Landlock not available, writes not confined\n");
    return;
  }
  uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                     LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = handled;
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) fuzz::fail("landlock_create_ruleset");
  const auto allow = [&](const fs::path& dir, uint64_t access) {
    struct landlock_path_beneath_attr rule {};
    rule.allowed_access = access;
    rule.parent_fd = ::open(dir.c_str(), O_PATH | O_CLOEXEC);
    if (rule.parent_fd < 0) fuzz::fail("open for Landlock");
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      fuzz::fail("landlock_add_rule");
    }
    ::close(rule.parent_fd);
  };
  for (const fs::path& dir : writable) allow(dir, handled);
  allow(parent, LANDLOCK_ACCESS_FS_REMOVE_DIR);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fuzz::fail("PR_SET_NO_NEW_PRIVS");
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) fuzz::fail("landlock_restrict_self");
  ::close(ruleset);
}

struct Sandbox {
  fs::path root;
  fs::path card;
  std::vector<fs::path> watched;
  std::vector<Seen> before;
  plat::ManualClock clock{1000};

  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-camsim.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("mkdtemp");
    root = pattern;
    const fs::path up2 = root / "up2";
    const fs::path up1 = up2 / "up1";
    card = up1 / "card";
    const fs::path sibling = up1 / "card2";
    for (const fs::path& d : {up2, up1, card, sibling}) fs::create_directory(d);
    for (const fs::path& d : {root, up2, up1, sibling}) WriteFile(d / "SECRET.TXT", kSecret);
    watched = {root, up2, up1, sibling};
    for (const fs::path& d : {root, up2, up1, sibling}) watched.push_back(d / "SECRET.TXT");
    std::error_code ec;
    ConfineWrites({root, fs::current_path(ec)}, root.parent_path());
    // Delays of injected faults never come due: no answer depends on real time.
    plat::set_clock(&clock);
  }

  ~Sandbox() {
    plat::set_clock(nullptr);
    MakeWritable(root);
    // The folder's entries, then the folder by rmdir(): remove() would try unlink()
    // first, which the confinement refuses in the folder's parent.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
    ::rmdir(root.c_str());
  }

  // The card as every run finds it: files, folders, a read-only file, links that lead
  // out of the card and one that stays on it.
  void FillCard() {
    EmptyFolder(card);
    fs::create_directory(card / "DCIM");
    fs::create_directory(card / "EMPTY");
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04JF\xFF\xDA\x00\x04\x01\x02scan\xFF\xD9", 20);
    WriteFile(card / "DCIM" / "IMG_0001.JPG", jpeg);
    WriteFile(card / "DCIM" / "IMG_0002.JPG", jpeg + "more");
    WriteFile(card / "README.TXT", "a file on the card\n");
    WriteFile(card / "RO.TXT", "read-only\n", 0444);
    const auto link = [](const std::string& target, const fs::path& at) {
      if (::symlink(target.c_str(), at.c_str()) != 0) fuzz::fail("symlink");
    };
    link("../SECRET.TXT", card / "OUT.TXT");
    link("..", card / "UP");
    link("../card2", card / "SIBLING");
    link((root / "SECRET.TXT").string(), card / "DCIM" / "ABS.JPG");
    link("IMG_0001.JPG", card / "DCIM" / "SAME.JPG");
    if (before.empty()) {
      for (const fs::path& p : watched) before.push_back(Look(p));
    }
  }

  void CheckOutside() const {
    for (size_t i = 0; i < watched.size(); ++i) {
      if (!(Look(watched[i]) == before[i])) {
        std::fprintf(stderr, "changed outside the card: %s\n", watched[i].c_str());
        fuzz::fail("a request reached outside the card folder");
      }
    }
  }

  bool CardHoldsSecret() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(card, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (text.find(kSecret) != std::string::npos) return true;
    }
    return false;
  }
};

// The host side: issues requests on a device handle and keeps every answer byte.
class Host {
 public:
  Host(fuzz::Input& in, camsim::Camera* camera)
      : in_(in), camera_(camera), device_(camera->open_device()) {}

  void Run() {
    for (int i = 0; i < 64 && !in_.empty(); ++i) Step();
  }

  const Bytes& answers() const { return answers_; }

 private:
  // Runs one request; a request still pending afterwards is withdrawn. Returns true when
  // it completed successfully, with the byte count in *count.
  template <class Issue>
  bool Request(Issue issue, uint32_t* count = nullptr) {
    std::unique_ptr<plat::Event> done = plat::Event::create(true, false);
    if (!done) fuzz::fail("Event::create");
    plat::IoRequest req(done.get());
    const plat::IoStart start = issue(&req);
    if (start == plat::IoStart::kRefused) return false;
    if (start == plat::IoStart::kPending) device_->cancel(&req);
    if (!done->is_set()) fuzz::fail("request neither completed nor withdrawn");
    if (count != nullptr) *count = req.transferred();
    return req.succeeded();
  }

  // Reads what the camera has queued on bulk-in, transfer by transfer: mostly into a
  // large buffer (kept for the whole run, it is exactly that large), sometimes into one
  // of a chosen size.
  void Drain() {
    for (int i = 0; i < 6; ++i) {
      Bytes chosen;
      Bytes* buffer = &large_;
      if (in_.pick(8) == 0) {
        chosen.resize(1 + in_.choice_u16());
        buffer = &chosen;
      }
      const uint32_t size = static_cast<uint32_t>(buffer->size());
      uint32_t n = 0;
      if (!Request([&](plat::IoRequest* r) { return device_->read_bulk(buffer->data(), size, r); },
                   &n)) {
        return;
      }
      if (n > size) fuzz::fail("bulk-in reported more than asked");
      answers_.insert(answers_.end(), buffer->begin(), buffer->begin() + n);
      if (n == 0) return;
    }
  }

  bool WriteRegister(uint8_t code, const Bytes& data) {
    uint8_t block[plat::kIoBlockSize];
    plat::encode_io_block(plat::IoBlock{code, static_cast<uint32_t>(data.size()), 0}, data.data(),
                          block);
    return Request([&](plat::IoRequest* r) {
      return device_->write_registers(block, data.empty() ? nullptr : data.data(), r);
    });
  }

  // A 64-byte transport header and its payload; `flags` chooses fields to break.
  Bytes Transport(uint16_t category, uint32_t param, const Bytes& payload, uint8_t flags) {
    Bytes m(camsim::kTransportHeaderSize, 0);
    fuzz::put_u32(m.data(),
                  (flags & 4) != 0 ? in_.choice_u32() : static_cast<uint32_t>(payload.size()));
    fuzz::put_u16(m.data() + 4,
                  (flags & 8) != 0 ? static_cast<uint16_t>(in_.choice_u16()) : category);
    fuzz::put_u32(m.data() + 6, param);
    if ((flags & 16) != 0) {
      const uint32_t at = 10 + in_.pick(54);  // a reserved byte
      m[at] = in_.choice();
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }

  // A Remote API request: the 16-byte header and payload bytes from the front.
  Bytes RemoteApi(uint8_t flags) {
    const uint32_t pick = in_.choice();
    const uint32_t id =
        pick < kMessageIdCount * 5 ? kMessageIds[pick % kMessageIdCount] : in_.choice_u32();
    Bytes payload = in_.bytes(in_.choice_u16() % 600);
    Bytes m(camsim::kRapiHeaderSize, 0);
    fuzz::put_u32(m.data(), (flags & 1) != 0 ? in_.choice_u32() : camsim::kRapiHeaderFormat);
    fuzz::put_u32(m.data() + 4, id);
    const uint32_t length = static_cast<uint32_t>(m.size() + payload.size());
    fuzz::put_u32(m.data() + 8, (flags & 2) != 0 ? in_.choice_u32() : length);
    fuzz::put_u32(m.data() + 12, in_.choice_u32());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }

  void Step() {
    switch (in_.pick(11)) {
      case 0:
      case 1: {  // a command, answered on bulk-in (with a data phase for 0x0202)
        const uint8_t flags = in_.pick(4) == 0 ? in_.choice() : 0;
        const uint16_t category =
            in_.pick(2) == 0 ? camsim::kCatCommand : camsim::kCatCommandStreamIn;
        WriteRegister(camsim::kRegCommand, Transport(category, 0, RemoteApi(flags), flags));
        Drain();
        break;
      }
      case 2: {  // a bulk-out message: announcement, the message in pieces, the answer
        const uint8_t flags = in_.pick(4) == 0 ? in_.choice() : 0;
        const Bytes message = Transport(camsim::kCatBulkOutData, 0, RemoteApi(flags), flags);
        const uint32_t total =
            (flags & 32) != 0 ? in_.choice_u32() : static_cast<uint32_t>(message.size());
        WriteRegister(camsim::kRegCommand, Transport(camsim::kCatAnnounceOut, total, {}, 0));
        Drain();
        size_t pos = 0;
        for (int piece = 0; piece < 3 && pos < message.size(); ++piece) {
          size_t n = message.size() - pos;
          if (piece < 2 && in_.pick(2) == 0) n = std::min<size_t>(n, in_.choice_u16());
          WriteBulk(message.data() + pos, n);
          pos += n;
        }
        Drain();
        break;
      }
      case 3: {  // a register read into a buffer of a chosen size
        static const uint8_t kCodes[] = {0x01, 0x04, 0x05, 0x06, 0x10, 0x11, 0x55, 0x66};
        static const uint32_t kLengths[] = {88, 80, 64, 68, 64, 80, 1, 68};
        const uint32_t which = in_.pick(9);
        const uint8_t code = which < 8 ? kCodes[which] : in_.choice();
        uint32_t length = which < 8 ? kLengths[which] : in_.choice();
        if (in_.pick(4) == 0) length = in_.choice_u16();
        uint32_t room = length;
        if (in_.pick(4) == 0) room = in_.choice_u16();
        Bytes buffer(std::max<uint32_t>(room, 1));
        uint8_t block[plat::kIoBlockSize];
        plat::encode_io_block(plat::IoBlock{code, length, 0}, buffer.data(), block);
        uint32_t n = 0;
        if (Request(
                [&](plat::IoRequest* r) {
                  return device_->read_registers(block, buffer.data(), room, r);
                },
                &n)) {
          answers_.insert(answers_.end(), buffer.begin(),
                          buffer.begin() + std::min<size_t>(room, buffer.size()));
        }
        break;
      }
      case 4: {  // a register write of raw bytes
        const uint8_t code = in_.pick(2) == 0 ? camsim::kRegCommand : in_.choice();
        WriteRegister(code, in_.bytes(in_.choice_u16() % 700));
        Drain();
        break;
      }
      case 5: {  // the negotiation, with the values the camera proposes or others
        Bytes values(camsim::kNegotiationSize, 0);
        const camsim::Options defaults;
        for (int i = 0; i < 4; ++i) fuzz::put_u32(values.data() + 4 * i, defaults.negotiation[i]);
        if (in_.pick(4) == 0) values = in_.bytes(camsim::kNegotiationSize);
        WriteRegister(camsim::kRegSetNegotiation, Transport(camsim::kCatControl, 0, values, 0));
        Drain();
        break;
      }
      case 6:
        Drain();
        break;
      case 7: {
        const Bytes data = in_.bytes(in_.choice_u16() % 2048);
        WriteBulk(data.data(), data.size());
        break;
      }
      case 8: {  // an interrupt wait
        const uint32_t size = in_.choice() % 80;
        Bytes buffer(std::max<uint32_t>(size, 1));
        uint32_t n = 0;
        if (Request(
                [&](plat::IoRequest* r) {
                  return device_->wait_on_device_event(buffer.data(), size, r);
                },
                &n)) {
          if (n > size) fuzz::fail("interrupt reported more than asked");
          answers_.insert(answers_.end(), buffer.begin(), buffer.begin() + n);
        }
        break;
      }
      case 9: {  // a control line, as the daemon takes it from another process
        std::string reply;
        camera_->apply_control(in_.text(96), &reply);
        break;
      }
      default: {
        uint8_t version[plat::kDrvVersionSize];
        Request([&](plat::IoRequest* r) { return device_->get_version(version, r); });
        break;
      }
    }
  }

  void WriteBulk(const uint8_t* data, size_t n) {
    uint32_t moved = 0;
    Request(
        [&](plat::IoRequest* r) {
          return device_->write_bulk(n == 0 ? nullptr : data, static_cast<uint32_t>(n), r);
        },
        &moved);
    if (moved > n) fuzz::fail("bulk-out reported more than written");
  }

  fuzz::Input& in_;
  camsim::Camera* camera_;
  std::shared_ptr<plat::StillImageDevice> device_;
  Bytes large_ = Bytes(0x11000);
  Bytes answers_;
};

bool Contains(const uint8_t* data, size_t size, const char* text, size_t length) {
  return size >= length && std::search(data, data + size, text, text + length) != data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox sandbox;
  sandbox.clock.set(1000);
  sandbox.FillCard();

  camsim::Options options;
  options.card_dir = sandbox.card.string();
  options.card_capacity_kib = 4096;
  options.clock_start = 1000000;
  std::unique_ptr<camsim::Camera> camera;
  if (camsim::Camera::create(options, &camera) != 0) fuzz::fail("Camera::create");

  fuzz::Input in(data, size);
  Host host(in, camera.get());
  host.Run();
  if (std::getenv("TAMSEL_FUZZ_VERBOSE") != nullptr) {
    // What the camera made of the input: useful when writing seeds.
    for (const camsim::RequestRecord& r : camera->requests()) {
      std::fprintf(stderr, "request 0x%08x: %zu payload bytes, answer 0x%x\n", r.message_id,
                   r.payload.size(), r.answer);
    }
    for (const std::string& e : camera->status().protocol_errors) {
      std::fprintf(stderr, "protocol error: %s\n", e.c_str());
    }
  }
  camera.reset();

  sandbox.CheckOutside();
  const Bytes& answers = host.answers();
  if (Contains(answers.data(), answers.size(), kSecret, kSecretLength) &&
      !Contains(data, size, kSecret, kSecretLength) && !sandbox.CardHoldsSecret()) {
    fuzz::fail("an answer carries a file from outside the card");
  }
  return 0;
}
