// A test double of the driver's base library: a table g_qzlBaseAPI of eleven working
// entries over a scripted camera, installed into the binding through its loader seam.
//
// The camera's answers are fields of FakeCamera; every entry call is recorded as one
// line ("FindCamera", "CreateFolder(A:\\FW)", "SendFile(A:\\FW\\F.BIN)", ...). SendFile
// reads the local file through the stream's callbacks the way the real library does
// (open for reading, size by seek to the end and tell, 64 KiB blocks, a percentage after
// each block, close) and keeps the bytes it read per card path.
//
// Thread-safety: the entries lock the camera's mutex, so the copy worker may call them
// while the test thread waits; the test reads the fields after the worker has ended.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driverbase/qzl_base_api.h"

namespace corvane::testing {

struct FakeCamera {
  std::mutex mu;

  // FindCamera: results in turn (then `findResult`), and whether a camera is there.
  std::deque<uint32_t> findResults;
  uint32_t findResult = 0;
  bool found = true;
  uint32_t openResult = 0;
  uint32_t closeResult = 0;
  // ReadCardInfo: its result, and the record written through the stream.
  uint32_t cardInfoResult = 0;
  uint32_t present = 1;
  uint32_t freeKiB = 100000;
  std::string root = "A:";
  // When set, these bytes are written instead of a record built from the fields above.
  bool rawRecordSet = false;
  std::vector<uint8_t> rawRecord;
  // A stream action instead of the record: e.g. a seek far out, to see the stream fail.
  std::function<void(const StreamCallbacks&)> cardInfoStreamAction;
  // QueryProperty.
  uint32_t capabilities = CAP_UI_LOCK;
  uint32_t capabilitiesResult = 0;
  uint32_t battery = 6;
  uint32_t batteryResult = 0;
  std::string firmware = "Firmware Version 1.0.2.0";
  uint32_t firmwareResult = 0;
  // GetModelRecord.
  std::string model = "Kavro S10";
  uint32_t modelResult = 0;
  // LockUI: results in turn (then `lockResult`); UnlockUI.
  std::deque<uint32_t> lockResults;
  uint32_t lockResult = 0;
  uint32_t unlockResult = 0;
  // QueryFile: card paths where something is.
  std::set<std::string> cardFiles;
  // CreateFolder / SendFile: results per card path (default 0).
  std::map<std::string, uint32_t> folderResults;
  std::map<std::string, uint32_t> sendResults;
  // Called inside SendFile before anything is read (e.g. to post a camera event).
  std::function<void(const std::string&)> onSend;

  // What happened.
  std::vector<std::string> calls;
  std::map<std::string, std::vector<uint8_t>> sent;       // card path -> bytes read
  std::map<std::string, std::vector<uint32_t>> progress;  // card path -> values reported
  uint32_t lastStreamError = 0;
  int loads = 0;
  int unloads = 0;

  std::vector<std::string> Calls();
};

// The camera behind the table (one per test program; reset by FakeBaseScope).
FakeCamera& Fake();
// The table itself.
const QzlBaseEntry* FakeTable();

// Installs the fake as the binding's base library for the scope of a test, with a fresh
// camera; restores the real loader afterwards. `present` false: the library "cannot be
// found".
class FakeBaseScope {
 public:
  explicit FakeBaseScope(bool present = true);
  ~FakeBaseScope();
  FakeBaseScope(const FakeBaseScope&) = delete;
  FakeBaseScope& operator=(const FakeBaseScope&) = delete;
};

}  // namespace corvane::testing
