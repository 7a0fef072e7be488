// Remote API of the simulated camera: header checks, and the camera requests (property,
// function information, clock, settings, UI lock).
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "camsim/protocol.h"
#include "platform/clock.h"

namespace camsim_test {
namespace {

using namespace camsim;

// The reply header is five little-endian words: format 2 at 0, the reply's message id at 4, the
// total length at 8 (20 header bytes + the 72 asked = 92), the caller's tag at 12 and the camera's
// result code at 16.
TEST_F(SimConnectedCameraTest, ResponsesEchoIdAndTagAndHaveTheFullSizeEvenOnError) {
  // The tag is an arbitrary value; the test only needs it back unchanged at offset 12.
  Bytes r = client->command(kMsgGetProperty, {}, 72, 0xCAFEF00D);
  ASSERT_EQ(r.size(), 92u);
  EXPECT_EQ(u32_at(r, 0), 2u);
  EXPECT_EQ(u32_at(r, 4), 0x22000001u);
  EXPECT_EQ(u32_at(r, 8), 92u);
  EXPECT_EQ(u32_at(r, 12), 0xCAFEF00Du);
  EXPECT_EQ(u32_at(r, 16), 0u);

  // A property request with a stray payload byte: refused, but still 20 + 72 bytes so
  // that the host reads the camera's code rather than a short answer.
  r = client->command(kMsgGetProperty, {0}, 72);
  ASSERT_EQ(r.size(), 92u);
  EXPECT_EQ(u32_at(r, 16), kCamErrBadMessage);
  // On refusal the 72 data bytes are still sent, all zero.
  EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes(72, 0));
  EXPECT_EQ(protocol_errors(), 1u);
  // Tests that provoke protocol errors on purpose clear expect_clean; tests that expect none leave
  // it set.
  expect_clean = false;
}

// Each case goes to register 0x10 inside a transport header of category 0x0201. The answer is read
// as 64 transport bytes, a 20-byte reply header and reply_data, so the camera code sits at 64 +
// 16.
TEST_F(SimConnectedCameraTest, MalformedRemoteApiHeadersAreAnsweredWithCameraCodes) {
  struct Case {
    const char* what;
    Bytes message;
    uint32_t reply_data;
    uint32_t err;
  };
  // A request header is 16 bytes; the reply adds the result word at 16. An empty battery request
  // carries length 16, so 17 claims one byte more than was sent. A buzzer request with its 4-byte
  // payload is 20 bytes, so 16 claims four fewer.
  Bytes wrong_format = rapi(kMsgGetBattery, {});
  wrong_format[0] = 3;
  Bytes long_length = rapi(kMsgGetBattery, {});
  long_length[8] = 17;
  Bytes short_length = rapi(kMsgSetBuzzer, le32({1}));
  short_length[8] = 16;
  const Case cases[] = {
      {"HeaderFormat 3", wrong_format, 4, kCamErrBadMessage},
      {"MessageLength above the bytes", long_length, 4, kCamErrBadMessage},
      {"MessageLength below the bytes", short_length, 0, kCamErrBadMessage},
      {"unknown MessageId", rapi(0x12345678, {}), 0, kCamErrUnknownRequest},
      {"bulk-in request as plain command", rapi(kMsgGetDir, {0, 0}), 0, kCamErrBadMessage},
      {"shorter than a header", Bytes(12, 0), 0, kCamErrBadMessage},
  };
  // Refused requests still get a full-size answer, sized by what the request would have returned:
  // 4 data bytes for the battery, none for the others.
  for (const Case& c : cases) {
    ASSERT_TRUE(client->write_register(0x10, transport(0x0201, 0, c.message)).ok) << c.what;
    Bytes answer;
    ASSERT_TRUE(client->read_bulk(64 + 20 + c.reply_data, &answer).ok) << c.what;
    ASSERT_EQ(answer.size(), 64u + 20 + c.reply_data) << c.what;
    EXPECT_EQ(u32_at(answer, 64 + 16), c.err) << c.what;
  }
  // A plain request sent as a command with data: announced as 0 bytes.
  Bytes data;
  // Starting at 99 shows that stream_in really wrote 0 rather than leaving the value alone.
  uint32_t announced = 99;
  ASSERT_TRUE(client->stream_in(kMsgGetBattery, {}, &data, &announced));
  EXPECT_EQ(announced, 0u);
  // One error per case, plus one for the plain request sent through stream_in.
  EXPECT_EQ(protocol_errors(), std::size(cases) + 1);
  expect_clean = false;
}

// SimCameraTest is not connected, unlike SimConnectedCameraTest. The battery request still answers
// code 0 but records one protocol error.
TEST_F(SimCameraTest, RequestsBeforeTheNegotiationAreServedButRecorded) {
  Bytes r = client->command(kMsgGetBattery, {}, 4);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(protocol_errors(), 1u);
}

// The 72-byte property record after the 20-byte header: flags word at 20, firmware word at 24,
// then two 32-byte NUL-padded texts, the model at 28..60 and the owner at 60..92.
TEST_F(SimConnectedCameraTest, PropertyRecordLayout) {
  camera->set_model_name("Kavro S10");
  camera->set_owner_name("Ann");
  camera->set_firmware_version(0x01020304);
  Bytes r = client->command(kMsgGetProperty, {}, 72);
  EXPECT_EQ(u32_at(r, 20), kPropertyHasFunctionInfo);
  EXPECT_EQ(u32_at(r, 24), 0x01020304u);
  Bytes model(r.begin() + 28, r.begin() + 60);
  Bytes owner(r.begin() + 60, r.begin() + 92);
  Bytes expected_model = text0("Kavro S10");
  expected_model.resize(32, 0);
  Bytes expected_owner = text0("Ann");
  expected_owner.resize(32, 0);
  EXPECT_EQ(model, expected_model);
  EXPECT_EQ(owner, expected_owner);
}

// The function information is 832 bytes: a 16-bit count at 652, then 32-bit entries from 654, so
// entry 27 sits at 654 + 108 = 762. Entry 0 reads 0x80004000, the top bit with the block size in
// its low bits. It reads zero when neither block size nor post-connect is set, and extra entries
// override the defaults.
TEST_F(SimCameraTest, FunctionTableEntries) {
  struct Case {
    uint16_t count;
    uint32_t block_size;
    bool post_connect;
    std::vector<std::pair<uint16_t, uint32_t>> extra;
    uint32_t entry0, entry27;
  };
  const Case cases[] = {
      {28, 0x4000, true, {}, 0x80004000, 0x80000001},
      {28, 0, false, {}, 0, 0},
      {27, 0x4000, true, {}, 0x80004000, 0},  // entry 27 lies beyond the count
      {30, 0x4000, true, {{0, 0xC0002000}, {27, 0x00000001}}, 0xC0002000, 0x00000001},
  };
  for (const Case& c : cases) {
    options.function_count = c.count;
    options.block_size = c.block_size;
    options.post_connect_wanted = c.post_connect;
    options.function_entries = c.extra;
    // Options are changed before Make so the camera is rebuilt from them, and each rebuilt camera
    // has to connect again.
    Make();
    ASSERT_TRUE(client->connect());
    Bytes r = client->command(kMsgGetFunctionInfo, {}, 832);
    ASSERT_EQ(r.size(), 852u);
    Bytes info(r.begin() + 20, r.end());
    EXPECT_EQ(u16_at(info, 652), c.count);
    EXPECT_EQ(u32_at(info, 654), c.entry0);
    EXPECT_EQ(u32_at(info, 654 + 4 * 27), c.entry27);
  }
  // More entries than the information has room for is not a camera.
  options.function_count = 45;
  options.function_entries.clear();
  std::unique_ptr<camsim::Camera> none;
  EXPECT_EQ(camsim::Camera::create(options, &none), EINVAL);
}

TEST_F(SimConnectedCameraTest, PostConnectAndStringRequestsAreRecorded) {
  EXPECT_EQ(u32_at(client->command(kMsgPostConnect, {}, 0), 16), 0u);
  EXPECT_EQ(camera->status().post_connect_requests, 1u);

  // A string request is 168 fixed bytes followed by NUL-terminated text. A refused request keeps
  // the last accepted string.
  Bytes fixed(168, 0);
  EXPECT_EQ(u32_at(client->command(kMsgStringRequest, cat({fixed, text0("HELLO")}), 0), 16), 0u);
  EXPECT_EQ(camera->status().last_string_request, "HELLO");
  Bytes dirty = fixed;
  dirty[100] = 'x';  // the text field must stay zero
  EXPECT_EQ(u32_at(client->command(kMsgStringRequest, cat({dirty, text0("X")}), 0), 16),
            kCamErrBadParam);
  EXPECT_EQ(camera->status().last_string_request, "HELLO");
}

// The manual clock replaces the platform clock and counts milliseconds, while the camera's time
// counts whole seconds from clock_start. Advancing 5500 ms shows as +5 seconds, so part-seconds
// are dropped from the answer.
TEST_F(SimConnectedCameraTest, ClockRunsOnThePlatformClockAndCanBeSet) {
  plat::ManualClock manual(50000);
  plat::ScopedClock scoped(&manual);
  options.clock_start = 1000000;
  Make();
  ASSERT_TRUE(client->connect());
  EXPECT_EQ(u32_at(client->command(kMsgGetTime, {}, 12), 20), 1000000u);
  manual.advance(5500);
  Bytes r = client->command(kMsgGetTime, {}, 12);
  EXPECT_EQ(u32_at(r, 20), 1000005u);
  EXPECT_EQ(Bytes(r.begin() + 24, r.end()), Bytes(8, 0));

  // SetTime takes three words; a non-zero second word (5, 1, 0) is refused with kCamErrBadParam
  // and leaves the time as it was.
  EXPECT_EQ(u32_at(client->command(kMsgSetTime, le32({2000000, 0, 0}), 0), 16), 0u);
  manual.advance(1000);
  // The set time 2000000 runs on from the moment it was set: 1000 ms later it reads 2000001.
  EXPECT_EQ(u32_at(client->command(kMsgGetTime, {}, 12), 20), 2000001u);
  EXPECT_EQ(u32_at(client->command(kMsgSetTime, le32({5, 1, 0}), 0), 16), kCamErrBadParam);
  EXPECT_EQ(u32_at(client->command(kMsgGetTime, {}, 12), 20), 2000001u);
  // The camera's threads read the clock: end them before the clock goes out of scope.
  for (const std::string& e : camera->status().protocol_errors) ADD_FAILURE() << e;
  client.reset();
  camera.reset();
}

// The 12-byte prefix round-trips byte for byte, including non-text bytes.
TEST_F(SimConnectedCameraTest, SettingsRoundTrip) {
  const Bytes prefix = {'D', 'S', 'C', '_', 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(u32_at(client->command(kMsgSetPrefix, prefix, 0), 16), 0u);
  Bytes r = client->command(kMsgGetPrefix, {}, 12);
  EXPECT_EQ(Bytes(r.begin() + 20, r.end()), prefix);

  EXPECT_EQ(u32_at(client->command(kMsgSetBuzzer, le32({0}), 0), 16), 0u);
  EXPECT_EQ(u32_at(client->command(kMsgGetBuzzer, {}, 4), 20), 0u);

  EXPECT_EQ(u32_at(client->command(kMsgSetOwner, text0("Bo"), 0), 16), 0u);
  EXPECT_EQ(camera->status().owner_name, "Bo");
  // 32 'x' plus the NUL is 33 bytes, one more than the 32-byte owner field, so it is refused and
  // the owner stays "Bo".
  EXPECT_EQ(u32_at(client->command(kMsgSetOwner, text0(std::string(32, 'x')), 0), 16),
            kCamErrBadParam);
  EXPECT_EQ(camera->status().owner_name, "Bo");

  camera->set_battery_status(0x15);
  EXPECT_EQ(u32_at(client->command(kMsgGetBattery, {}, 4), 20), 0x15u);
  // The battery word is whatever set_battery_status stored, and the body id comes straight from
  // options.
  EXPECT_EQ(u32_at(client->command(kMsgGetBodyId, {}, 4), 20), options.body_id);
}

// Shapes accepted elsewhere: the buzzer takes exactly 4 bytes, the prefix 12, the owner text must
// end at its only NUL, the UI lock needs its value word, and the body id request takes no payload.
// Each refusal is one protocol error.
TEST_F(SimConnectedCameraTest, PayloadsOfTheWrongShapeAreRefused) {
  const struct {
    uint32_t id;
    Bytes payload;
    uint32_t reply;
  } cases[] = {
      {kMsgSetBuzzer, Bytes(3, 0), 0},
      {kMsgSetBuzzer, Bytes(5, 0), 0},
      {kMsgSetPrefix, Bytes(11, 0), 0},
      {kMsgSetOwner, {'A', 'B'}, 0},        // no NUL
      {kMsgSetOwner, {'A', 0, 'B', 0}, 0},  // bytes behind the NUL
      {kMsgUiLock, {}, 0},
      {kMsgGetBodyId, Bytes(4, 0), 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u32_at(client->command(c.id, c.payload, c.reply), 16), kCamErrBadMessage)
        << std::hex << c.id;
  }
  EXPECT_EQ(protocol_errors(), std::size(cases));
  expect_clean = false;
}

// set_ui_lock_busy(2) makes the next two lock requests answer kCamErrBusy without locking; the
// third locks and keeps the value 6.
TEST_F(SimConnectedCameraTest, UiLockAnswersBusyAsOftenAsAskedThenLocks) {
  camera->set_ui_lock_busy(2);
  const uint32_t busy = u32_at(client->command(kMsgUiLock, le32({6}), 0), 16);
  EXPECT_EQ(busy, kCamErrBusy);
  EXPECT_EQ(busy & 0xFFFF, 129u) << "what the driver stack treats as busy";
  EXPECT_EQ(u32_at(client->command(kMsgUiLock, le32({6}), 0), 16), kCamErrBusy);
  EXPECT_FALSE(camera->status().ui_locked);
  EXPECT_EQ(u32_at(client->command(kMsgUiLock, le32({6}), 0), 16), 0u);
  auto s = camera->status();
  EXPECT_TRUE(s.ui_locked);
  EXPECT_EQ(s.ui_lock_value, 6u);
  EXPECT_EQ(u32_at(client->command(kMsgUiUnlock, {}, 0), 16), 0u);
  EXPECT_FALSE(camera->status().ui_locked);
}

}  // namespace
}  // namespace camsim_test
