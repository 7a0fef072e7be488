// The base library's table as a client calls it, and a camera in this process for the
// base library to reach.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "driverbase/qzl_base_api.h"
#include "link_library.h"
#include "platform/host.h"

namespace dbtest {

// Typed calls through a table, by position.
struct Api {
  const QzlBaseEntry* table = nullptr;

  template <typename Fn>
  Fn at(size_t position) const {
    return qzl_base_entry<Fn>(table, position);
  }
  uint32_t GetModelRecord(uint32_t h, ModelRecord* r) const {
    return at<QzlGetModelRecordFn>(kQzlGetModelRecord)(h, r);
  }
  uint32_t OpenConnection(const DeviceRecord* r, QzlBaseNotifyFn n, uintptr_t u,
                          uint32_t* h) const {
    return at<QzlOpenConnectionFn>(kQzlOpenConnection)(r, n, u, h);
  }
  uint32_t CloseConnection(uint32_t h) const {
    return at<QzlCloseConnectionFn>(kQzlCloseConnection)(h);
  }
  uint32_t ReadCardInfo(uint32_t h, const StreamCallbacks* s) const {
    return at<QzlReadCardInfoFn>(kQzlReadCardInfo)(h, s);
  }
  uint32_t QueryProperty(uint32_t h, uint32_t id, void* v) const {
    return at<QzlQueryPropertyFn>(kQzlQueryProperty)(h, id, v);
  }
  uint32_t CreateFolder(uint32_t h, const char* p) const {
    return at<QzlCreateFolderFn>(kQzlCreateFolder)(h, p);
  }
  uint32_t SendFile(uint32_t h, const char* p, const StreamCallbacks* s) const {
    return at<QzlSendFileFn>(kQzlSendFile)(h, p, s);
  }
  uint32_t QueryFile(uint32_t h, const char* p, uint32_t kind) const {
    return at<QzlQueryFileFn>(kQzlQueryFile)(h, p, kind);
  }
  uint32_t FindCamera(DeviceRecord* r) const {
    return at<QzlFindCameraFn>(kQzlFindCamera)(kFindCameraAny, nullptr, 0, r, 0);
  }
  uint32_t LockUI(uint32_t h, uint32_t v) const { return at<QzlLockUIFn>(kQzlLockUI)(h, v); }
  uint32_t UnlockUI(uint32_t h) const { return at<QzlUnlockUIFn>(kQzlUnlockUI)(h); }
};

inline DeviceRecord RecordFor(const std::string& port) {
  DeviceRecord record{};
  record.bytes[kDeviceRecordFoundOffset] = 1;
  std::memcpy(record.bytes + kDeviceRecordPortOffset, port.data(),
              std::min(port.size(), kDeviceRecordPortRoom - 1));
  return record;
}

inline std::string PortOf(const DeviceRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes + kDeviceRecordPortOffset));
}

inline uint16_t FoundWord(const DeviceRecord& record) {
  return static_cast<uint16_t>(record.bytes[0] | record.bytes[1] << 8);
}

// A temporary host root for the test (removed at the end) and the process's layout
// pointed at it.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/driverbase-test-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    plat::set_host_root(path_.string());
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The link library linked into this program, so that it shares this program's platform
// layer (and so its in-process camera ports).
inline void* LinkedGetObject() { return QZLL_GetObject(); }
inline void LinkedDeleteObject(void* object) {
  QZLL_DeleteObject(static_cast<qzLLCommObject*>(object));
}

// A simulated camera in this process, registered as a port, and the base library's
// table linked into this program with the link library above behind it.
class InProcessCamera : public ::testing::Test {
 protected:
  static constexpr uint64_t kCapacityKiB = 4096;

  void SetUp() override {
    card_ = root_.path() / "card";
    std::filesystem::create_directories(card_);
    driverbase::set_link_entry_points_for_testing({&LinkedGetObject, &LinkedDeleteObject});
    camsim::Options options;
    options.card_dir = card_.string();
    options.card_capacity_kib = kCapacityKiB;
    Configure(&options);
    ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);
    camera_->register_port(port_);
  }

  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(api_.CloseConnection(handle_), kQzlBaseOk);
    }
    if (camera_) {
      // Nothing the base library made the link library send broke the camera's protocol.
      EXPECT_EQ(camera_->status().protocol_errors, std::vector<std::string>{});
      camera_->unregister_port();
      camera_.reset();
    }
    driverbase::set_link_entry_points_for_testing({});
  }

  // Changes the camera's options before it is made.
  virtual void Configure(camsim::Options*) {}

  // Opens the connection of the test into handle_.
  void Open(QzlBaseNotifyFn notify = nullptr, uintptr_t user = 0) {
    const DeviceRecord record = RecordFor(port_);
    ASSERT_EQ(api_.OpenConnection(&record, notify, user, &handle_), kQzlBaseOk);
    ASSERT_NE(handle_, 0u);
  }

  // A local file of `size` pattern bytes; returns its path.
  std::string LocalFile(const std::string& name, const std::vector<uint8_t>& content) {
    const std::filesystem::path p = root_.path() / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return p.string();
    if (!content.empty()) {
      EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    std::fclose(f);
    return p.string();
  }

  TempRoot root_;
  std::filesystem::path card_;
  std::string port_ = "camsim-driverbase";
  std::unique_ptr<camsim::Camera> camera_;
  Api api_{g_qzlBaseAPI};
  uint32_t handle_ = 0;
};

}  // namespace dbtest
