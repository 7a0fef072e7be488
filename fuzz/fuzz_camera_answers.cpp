// Fuzz target: a camera whose answers come from the fuzzer, talking to a library object.
//
// The object opens an in-process still-image device that answers every request from the
// front of the input: one byte says how the request ends (refused, completed at once,
// completed before a "pending" return, failed, or with a transfer count of its own),
// further bytes are the bytes it returns. Bulk-in answers are either raw bytes or a
// well-formed answer to the command the library sent last (right category, the reply's
// MessageId and TransactionTag, errCode, data from the input), optionally with one byte
// changed, so that the fuzzer gets past the header checks to the parsers behind them.
// The back of the input picks the operations the client runs and their arguments:
// connect, drives, listings, files, settings, release control, customize data, records,
// the raw message operations, data-phase reads, pipe resets, disconnect.
//
// Checked besides memory safety (every output area is a heap block of exactly the size
// the operation may write): when the client left no data phase open, the block mutex is
// free again, so no operation returned holding it; and a request that completed in
// failure is followed by at most kMaxRequestsAfterFailure more requests before the
// operation returns, so that a failing device is never asked again and again (the
// manual clock never lets a time-out end such a run; only the input's end would).
//
// No thread of the notification service runs: connect is run with thread start-up made
// to fail, which the connection tolerates. Time is a manual clock, so the library's
// pauses cost nothing and no wait depends on real time. The system version is fixed to
// the one on which disconnect sends the shut-down request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "fuzz_input.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/osversion.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using fuzz::Bytes;

constexpr const char* kPort = "fuzz-camera-answers";
constexpr uint32_t kHeader = 64;      // transport header
constexpr uint32_t kRapiHeader = 16;  // Remote API request header
constexpr uint32_t kReplyBit = 0x10000000;
constexpr uint32_t kReleaseControlReply = 0x12000013 + kReplyBit;
// Requests one operation may still make after one of its requests completed in failure:
// connect goes on past a failed version request (property, function information and the
// post-connect request, each a command and its answer); everything else gives up at once.
constexpr uint64_t kMaxRequestsAfterFailure = 16;

// Requests the device received, and where the current operation saw its first failed
// completion. Only the fuzzing thread issues requests (no notification thread runs).
struct Tally {
  uint64_t requests = 0;
  bool failed = false;
  uint64_t failedAt = 0;
};
Tally g_tally;

// The answer the library waits for after its last command.
struct Expectation {
  uint16_t category = 0;    // 0: nothing particular
  bool rapi = false;        // carries a Remote API response
  bool returnCode = false;  // carries a 4-byte return code (negotiation)
  uint32_t replyId = 0;
  uint32_t tag = 0;
  uint32_t controlCode = 0;
};

class AnswerDevice final : public plat::StillImageDevice {
 public:
  explicit AnswerDevice(fuzz::Input* in) : in_(in) {}

  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) override {
    ++g_tally.requests;
    const How h = how();
    if (h == How::kRefuse) return plat::IoStart::kRefused;
    in_->fill(out, plat::kDrvVersionSize);
    return finish(h, req, plat::kDrvVersionSize);
  }

  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t data_room, plat::IoRequest* req) override {
    ++g_tally.requests;
    const plat::IoBlock b = plat::decode_io_block(block);
    const How h = how();
    if (h == How::kRefuse) return plat::IoStart::kRefused;
    const uint32_t n = std::min(b.uLength, data_room);
    in_->fill(data, n);
    return finish(h, req, n);
  }

  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req) override {
    ++g_tally.requests;
    const plat::IoBlock b = plat::decode_io_block(block);
    const How h = how();
    if (h == How::kRefuse) return plat::IoStart::kRefused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expect_ = Expectation();
      const uint8_t code = static_cast<uint8_t>(b.uOffset);
      if (code == 0x10 && b.uLength >= kHeader) {
        switch (fuzz::get_u16(data + 4)) {
          case 0x0201:
            expect_.category = 0x0301;
            expect_.rapi = true;
            break;
          case 0x0202:
            expect_.category = 0x0302;
            break;
          case 0x0203:
            expect_.category = 0x0303;
            break;
          default:
            break;
        }
        NoteRequest(data + kHeader, b.uLength - kHeader);
      } else if (code == 0x11) {
        expect_.category = 0x0302;
        expect_.returnCode = true;
      }
    }
    return finish(h, req, b.uLength);
  }

  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) override {
    ++g_tally.requests;
    const How h = how();
    if (h == How::kRefuse) return plat::IoStart::kRefused;
    const uint8_t shape = in_->byte();
    Expectation e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      e = expect_;
      expect_ = Expectation();  // one answer per command; data phases are raw bytes
    }
    uint32_t n = length;
    if (e.category != 0 && (shape & 1) == 0 && length >= kHeader) {
      Answer(e, shape, buffer, length);
    } else {
      if ((shape & 0x10) != 0) n = std::min<uint32_t>(length, in_->u16());
      in_->fill(buffer, n);
    }
    return finish(h, req, n);
  }

  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) override {
    ++g_tally.requests;
    const How h = how();
    if (h == How::kRefuse) return plat::IoStart::kRefused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expect_ = Expectation();
      if (length >= kHeader && fuzz::get_u16(data + 4) == 0x0403) {
        expect_.category = 0x0303;
        expect_.rapi = true;
        NoteRequest(data + kHeader, length - kHeader);
      }
    }
    return finish(h, req, length);
  }

  plat::IoStart wait_on_device_event(uint8_t*, uint32_t, plat::IoRequest*) override {
    return plat::IoStart::kRefused;  // no notification service runs here
  }

  void cancel(plat::IoRequest*) override {}  // nothing is ever left outstanding

 private:
  enum class How { kRefuse, kAtOnce, kPendingDone, kFailed, kOwnCount };

  How how() {
    if (in_->empty()) return How::kRefuse;
    switch (in_->byte() % 16) {
      case 0:
        return How::kRefuse;
      case 1:
        return How::kPendingDone;
      case 2:
        return How::kFailed;
      case 3:
        return How::kOwnCount;
      default:
        return How::kAtOnce;
    }
  }

  // Completes the request inside the call; a "pending" one is reported as such after it
  // has completed, as if another thread had been quicker than the issuer.
  plat::IoStart finish(How h, plat::IoRequest* req, uint32_t count) {
    switch (h) {
      case How::kFailed:
        if (!g_tally.failed) {
          g_tally.failed = true;
          g_tally.failedAt = g_tally.requests;
        }
        req->complete(false, 0);
        return plat::IoStart::kPending;
      case How::kOwnCount:
        req->complete(true, in_->u32());
        return plat::IoStart::kCompleted;
      case How::kPendingDone:
        req->complete(true, count);
        return plat::IoStart::kPending;
      default:
        req->complete(true, count);
        return plat::IoStart::kCompleted;
    }
  }

  // Remembers what a reply to the Remote API request in `message` must echo. Called with
  // mutex_ held.
  void NoteRequest(const uint8_t* message, uint32_t length) {
    if (length < kRapiHeader) return;
    expect_.replyId = fuzz::get_u32(message + 4) + kReplyBit;
    expect_.tag = fuzz::get_u32(message + 12);
    if (length >= kRapiHeader + 4) expect_.controlCode = fuzz::get_u32(message + 16);
  }

  // A well-formed answer of `length` bytes to the expected command.
  void Answer(const Expectation& e, uint8_t shape, uint8_t* buffer, uint32_t length) {
    Bytes m(length, 0);
    fuzz::put_u32(m.data(), length - kHeader);
    fuzz::put_u16(m.data() + 4, e.category);
    uint32_t param = 0;
    if (e.category == 0x0302 && !e.returnCode) {
      param = (shape & 2) != 0 ? in_->u32() : in_->byte();  // the announced data length
    } else if (e.category == 0x0303 && !e.rapi) {
      param = (shape & 2) != 0 ? in_->u32() : 0;  // the announcement's answer code
    }
    fuzz::put_u32(m.data() + 6, param);
    uint8_t* payload = m.data() + kHeader;
    const uint32_t room = length - kHeader;
    if (e.rapi && room >= 20) {
      fuzz::put_u32(payload, 2);
      fuzz::put_u32(payload + 4, e.replyId);
      fuzz::put_u32(payload + 8, room);
      fuzz::put_u32(payload + 12, e.tag);
      fuzz::put_u32(payload + 16, (shape & 4) != 0 ? in_->u32() : 0);
      uint32_t data = 20;
      if (e.replyId == kReleaseControlReply && room >= 28) {
        fuzz::put_u32(payload + 20, e.controlCode);
        data = 28;
      }
      in_->fill(payload + data, room - data);
    } else if (e.returnCode && room >= 4) {
      fuzz::put_u32(payload, (shape & 2) != 0 ? in_->u32() : 0);
    } else {
      in_->fill(payload, room);
    }
    if ((shape & 8) != 0) {
      const uint32_t at = in_->u16() % length;
      m[at] ^= static_cast<uint8_t>(in_->byte() | 1);
    }
    std::memcpy(buffer, m.data(), length);
  }

  fuzz::Input* in_;
  std::mutex mutex_;
  Expectation expect_;
};

// The input of the run in progress; the device factory hands it to every open.
fuzz::Input* g_input = nullptr;

struct Setup {
  std::filesystem::path root;
  plat::ManualClock clock{1000};

  Setup() {
    // Named mutexes are lock files below the host root: a folder of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-answers.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("mkdtemp");
    root = pattern;
    plat::set_host_root(root.string());
    plat::set_clock(&clock);
    // The system version on which disconnect sends the shut-down request: the same run
    // on every machine, and that request's answer is read too.
    plat::testing::set_os_version(5, 1);
    plat::register_device(kPort, []() -> std::shared_ptr<plat::StillImageDevice> {
      return std::make_shared<AnswerDevice>(g_input);
    });
  }
  ~Setup() {
    plat::unregister_device(kPort);
    plat::testing::reset_os_version();
    plat::set_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// True when another thread could take the object's block mutex at once.
bool BlockMutexFree(qzLLCommObject* object) {
  if (!object->m_mutex) return true;
  bool free = false;
  std::thread probe([&] {
    const plat::WaitResult r = object->m_mutex->wait(0);
    free = r == plat::WaitResult::kGranted || r == plat::WaitResult::kAbandoned;
    if (free) object->m_mutex->release();
  });
  probe.join();
  return free;
}

class Client {
 public:
  Client(fuzz::Input& in, qzLLCommObject* object) : in_(in), obj_(object) {}

  void Run() {
    for (int i = 0; i < 48 && !in_.empty(); ++i) {
      Begin();
      Step();
      End();
      // A data phase the client did not read to its end keeps the block mutex, as the
      // library defines.
      if (obj_->m_total_data_length != 0) phaseLeftOpen_ = true;
    }
  }

  bool PhaseLeftOpen() const { return phaseLeftOpen_; }

 private:
  // Reads an announced data phase in pieces of sizes the input chooses.
  void ReadPhase(uint32_t announced) {
    uint32_t left = announced;
    for (int i = 0; i < 8 && left != 0; ++i) {
      uint32_t chunk = 1 + in_.choice_u16() % 4096;
      if (chunk > left) chunk = left;
      Bytes buffer(chunk);
      End();  // the operation that announced the phase, or the read before
      Begin();
      obj_->usbReadData(buffer.data(), chunk);
      left -= chunk;
    }
  }

  // One operation of the library starts: no failed completion seen yet.
  static void Begin() { g_tally.failed = false; }

  // The operation returned: after a failed completion it made a bounded number of
  // further requests.
  static void End() {
    if (g_tally.failed && g_tally.requests - g_tally.failedAt > kMaxRequestsAfterFailure) {
      fuzz::fail("an operation went on asking a device whose request failed");
    }
    g_tally.failed = false;
  }

  std::string Path() {
    static const char* const kPaths[] = {"A:\\DCIM\\IMG_0001.JPG", "A:\\", "A:\\DCIM",
                                         "A:\\FIRM\\UPDATE.FIR", ""};
    return kPaths[in_.pick(5)];
  }

  Bytes Block(uint32_t max) {
    Bytes b(in_.choice() % (max + 1));
    for (uint8_t& x : b) x = in_.choice();
    return b;
  }

  void Step() {
    uint32_t length = 0;
    switch (in_.pick(26)) {
      case 0: {
        // The notification threads are not wanted: their start fails, which connect
        // tolerates (the connection stands, no events are delivered).
        plat::testing::fail_next(plat::testing::Fault::kThreadStart, 2);
        obj_->connect(static_cast<uint16_t>(in_.pick(8) == 0 ? 1 : 0), nullptr, 0);
        plat::testing::clear_faults();
        break;
      }
      case 1:
        obj_->disconnect();
        break;
      case 2: {
        const uint16_t count = static_cast<uint16_t>(in_.pick(4));
        Bytes area(4 + kDriveRecordSize * count + kDriveListTailRoom);
        uint16_t asked = count;
        obj_->getDrives(area.data(), &asked);
        break;
      }
      case 3: {
        static const uint8_t kPlain[] = {0x01, 'A', ':', '\\', 0, 0, 0};
        static const uint8_t kPattern[] = {0x41, 'A', ':', '\\', 'D', 'C', 'I', 'M', 0,
                                           '*',  '.', 'J', 'P',  'G', 0,   0,   0};
        const uint8_t* subtrees = in_.pick(2) == 0 ? kPlain : kPattern;
        if (obj_->getDir(subtrees, &length) == qzOK) ReadPhase(length);
        break;
      }
      case 4: {
        const std::string path = Path();
        const uint32_t r = in_.pick(2) == 0 ? obj_->getFile(path.c_str(), &length)
                                            : obj_->getJpegParsingHeader(path.c_str(), &length);
        if (r == qzOK) ReadPhase(length);
        break;
      }
      case 5: {
        const std::string path = Path();
        const uint32_t size = in_.pick(16) == 0 ? 65537 : in_.choice_u16() % 300;
        Bytes data(size, 0x5A);
        if (in_.pick(2) == 0) {
          const uint32_t offset = in_.choice_u32();
          obj_->putFile(path.c_str(), size, offset, data.data());
        } else {
          const uint32_t kind = in_.pick(4);
          const uint32_t offset = in_.choice_u32();
          obj_->putFileEx(path.c_str(), size, kind, offset, data.data());
        }
        break;
      }
      case 6: {
        static const size_t kOut[10] = {1, 4, 64, 4, 12, 33, 4, 1, 4, 832};
        const uint32_t selector = in_.pick(11);
        Bytes out(selector < 10 ? kOut[selector] : 1);
        obj_->getCameraInfo(selector, out.data());
        break;
      }
      case 7: {
        const uint32_t selector = in_.pick(6);
        Bytes in(12, 0);
        if (selector == 2) {
          const std::string owner = "Owner " + std::to_string(in_.choice());
          in.assign(owner.begin(), owner.end());
          in.push_back(0);
        } else {
          for (uint8_t& x : in) x = in_.choice();
        }
        obj_->setCameraInfo(selector, in.data());
        break;
      }
      case 8: {
        Bytes out(4 + 32);
        obj_->getModelDescrip(out.data());
        break;
      }
      case 9: {
        uint32_t flags = 0;
        obj_->getCameraFlags(&flags);
        break;
      }
      case 10:
        if (in_.pick(2) == 0) {
          obj_->setUILock(in_.choice_u32());
        } else {
          obj_->resetUILock();
        }
        break;
      case 11: {
        Bytes block = Block(64);
        if (in_.pick(2) == 0) {
          obj_->baseGetDevelopParamSetting(static_cast<uint32_t>(block.size()), block.data());
        } else {
          obj_->baseSetDevelopParamSetting(static_cast<uint32_t>(block.size()), block.data());
        }
        break;
      }
      case 12: {
        const uint32_t code = in_.pick(6);
        Bytes params = Block(16);
        Bytes reply(in_.choice() % 17);
        obj_->releaseControlEx(code, static_cast<uint32_t>(params.size()), params.data(),
                               static_cast<uint32_t>(reply.size()), reply.data());
        break;
      }
      case 13: {
        uint32_t r = qzOK;
        switch (in_.pick(4)) {
          case 0:
            r = obj_->releaseControlGetViewFinderData(&length);
            break;
          case 1: {
            const uint32_t first = in_.choice();
            const uint32_t second = in_.choice();
            r = obj_->releaseControlGetReleaseData(first, second, &length);
            break;
          }
          case 2:
            r = obj_->baseGetPrintData(&length);
            break;
          default:
            r = obj_->getCustomizeData(in_.choice(), &length);
            break;
        }
        if (r == qzOK) ReadPhase(length);
        break;
      }
      case 14: {
        Bytes data = Block(64);
        const uint32_t first = in_.choice();
        const uint32_t second = in_.choice();
        const uint32_t fourth = in_.choice();
        obj_->setCustomizeData(first, second, static_cast<uint32_t>(data.size()), fourth,
                               data.data());
        break;
      }
      case 15: {
        const uint32_t count = in_.pick(4);
        Bytes header(20);
        Bytes records(16 * count + 1);  // never empty: a count of 0 may still get a pointer
        obj_->getCameraRecords(header.data(), count, records.data());
        break;
      }
      case 16: {
        uint32_t handle = in_.choice();
        switch (in_.pick(4)) {
          case 0:
            obj_->openFile(Path().c_str(), &handle);
            break;
          case 1:
            if (obj_->readFile(handle, in_.choice_u16(), &length) == qzOK) ReadPhase(length);
            break;
          case 2: {
            const uint32_t offset = in_.choice_u32();
            obj_->seekFile(handle, offset, in_.pick(4));
            break;
          }
          default:
            obj_->closeFile(handle);
            break;
        }
        break;
      }
      case 17: {
        // A request the driver stack built itself: a PC header and a few payload bytes.
        Bytes message(kRapiHeader, 0);
        fuzz::put_u32(message.data(), 2);
        fuzz::put_u32(message.data() + 4, 0x12000000u | in_.choice());
        Bytes payload = Block(16);
        message.insert(message.end(), payload.begin(), payload.end());
        fuzz::put_u32(message.data() + 8, static_cast<uint32_t>(message.size()));
        if (in_.pick(2) == 0) {
          Bytes reply(in_.choice() % 64);
          obj_->usbMessageTxRx(message.data(), static_cast<uint32_t>(message.size()),
                               reply.empty() ? nullptr : reply.data(),
                               static_cast<uint32_t>(reply.size()));
        } else if (obj_->usbMessagaTx(message.data(), static_cast<uint32_t>(message.size()),
                                      &length) == qzOK) {
          ReadPhase(length);
        }
        break;
      }
      case 18: {
        if (obj_->m_total_data_length != 0) phaseLeftOpen_ = true;
        obj_->resetBulkPipe(static_cast<uint16_t>(in_.pick(3)));
        break;
      }
      case 19:
        switch (in_.pick(6)) {
          case 0:
            obj_->multiMsgNoParamA();
            break;
          case 1:
            obj_->multiMsgNoParamB();
            break;
          case 2:
            obj_->multiMsgNoParamC();
            break;
          case 3:
            obj_->multiMsgValueA(in_.choice_u32());
            break;
          case 4:
            obj_->multiMsgValueB(in_.choice_u32());
            break;
          default: {
            Bytes block = Block(32);
            obj_->multiMsgBlock(static_cast<uint32_t>(block.size()), block.data());
            break;
          }
        }
        break;
      case 20: {
        static const char kList[] = "A:\\DCIM\\IMG_0001.JPG\0A:\\X.TXT\0";
        switch (in_.pick(6)) {
          case 0:
            obj_->baseDeleteFiles(kList);
            break;
          case 1:
            obj_->baseSetFileAttributes(kList, in_.choice());
            break;
          case 2:
            obj_->baseSetFileTimes(kList, static_cast<int32_t>(in_.choice_u32()));
            break;
          case 3:
            obj_->baseCreateDir(Path().c_str());
            break;
          case 4:
            obj_->baseRemoveDir(Path().c_str());
            break;
          default:
            obj_->baseStringRequest("text", 0, 0);
            break;
        }
        break;
      }
      case 21: {
        const uint32_t size = 1 + in_.choice_u16() % 512;
        Bytes buffer(size);
        obj_->usbReadData(buffer.data(), size);
        break;
      }
      case 22:
        obj_->closePort();
        break;
      case 23:
        obj_->setPortName(kPort);
        break;
      case 24: {
        Bytes message = Block(32);
        Bytes reply(in_.choice() % 32);
        obj_->usbMessageTxRx(
            message.empty() ? nullptr : message.data(), static_cast<uint32_t>(message.size()),
            reply.empty() ? nullptr : reply.data(), static_cast<uint32_t>(reply.size()));
        break;
      }
      default:
        obj_->nullOperation(in_.choice());
        break;
    }
  }

  fuzz::Input& in_;
  qzLLCommObject* obj_;
  bool phaseLeftOpen_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  setup.clock.set(1000);
  fuzz::Input in(data, size);
  g_input = &in;

  qzLLCommObject* object = QZLL_GetObject();
  if (object == nullptr) fuzz::fail("QZLL_GetObject");
  object->setPortName(kPort);
  Client client(in, object);
  client.Run();
  if (!client.PhaseLeftOpen() && object->m_total_data_length == 0 && !BlockMutexFree(object)) {
    fuzz::fail("an operation returned holding the block mutex");
  }
  // Give back what an unfinished data phase holds, then delete the object.
  while (object->m_mutex && object->m_mutex->release()) {
  }
  QZLL_DeleteObject(object);
  g_input = nullptr;
  return 0;
}
