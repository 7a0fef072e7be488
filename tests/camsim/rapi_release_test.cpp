// Remote API of the simulated camera: release control, view-finder, release and print
// data, develop parameters, customize data, camera records and the short requests.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "camsim/protocol.h"

namespace camsim_test {
namespace {

using namespace camsim;

class SimReleaseTest : public SimConnectedCameraTest {
 protected:
  // A release-control exchange; `reply` is the data size the code answers with.
  Bytes control(uint32_t code, const Bytes& params, uint32_t reply) {
    // The answer holds 8 bytes before the code's own data: the echoed code at offset 20 and a
    // further word, so data like the image length starts at offset 28.
    return client->command(kMsgReleaseControl,
                           cat({le32({code, static_cast<uint32_t>(params.size())}), params}),
                           8 + reply);
  }
};

TEST_F(SimReleaseTest, ReleaseControlEchoesTheCodeAndShoots) {
  Bytes r = control(kReleaseShoot, {}, 4);
  // Shooting before release mode has been entered answers kCamErrWrongState.
  EXPECT_EQ(u32_at(r, 16), kCamErrWrongState);  // not in release mode yet

  r = control(kReleaseEnter, {1, 2, 3}, 0);
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(u32_at(r, 4), 0x22000013u);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(u32_at(r, 20), kReleaseEnter);

  r = control(kReleaseShoot, {}, 4);
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(u32_at(r, 20), kReleaseShoot);
  // The shot's image length, later compared against the release data received.
  const uint32_t length = u32_at(r, 28);
  r = control(kReleaseGetState, {}, 8);
  // After one shot both words of the state reply read 1.
  EXPECT_EQ(u32_at(r, 28), 1u);
  EXPECT_EQ(u32_at(r, 32), 1u);

  Bytes image;
  // The image arrives in 0x2000-byte blocks, which the camera records as its last block size.
  ASSERT_TRUE(client->stream_in(kMsgReleaseData, le32({0, 0x2000, 1, 0}), &image));
  ASSERT_EQ(image.size(), length);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 2), Bytes({0xFF, 0xD8}));
  EXPECT_EQ(Bytes(image.end() - 2, image.end()), Bytes({0xFF, 0xD9}));
  EXPECT_EQ(camera->status().last_block_size, 0x2000u);

  r = control(0x7777, {}, 0);
  EXPECT_EQ(u32_at(r, 16), kCamErrUnknownRequest);
  // A parameter size that disagrees with the parameters sent.
  r = client->command(kMsgReleaseControl, le32({kReleaseExit, 8, 0}), 8);
  EXPECT_EQ(u32_at(r, 16), kCamErrBadMessage);
  EXPECT_TRUE(camera->status().release_mode);
  EXPECT_EQ(u32_at(control(kReleaseExit, {}, 0), 16), 0u);
  EXPECT_FALSE(camera->status().release_mode);
  expect_clean = false;
}

TEST_F(SimReleaseTest, ReleaseDataBeforeAnyShotAnnouncesNothing) {
  Bytes data;
  uint32_t announced = 1;
  // Before any shot, release data answers kCamErrWrongState and announces nothing.
  ASSERT_TRUE(client->stream_in(kMsgReleaseData, le32({0, 0x2000, 0, 0}), &data, &announced));
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(camera->requests().back().answer, kCamErrWrongState);
}

TEST_F(SimReleaseTest, ViewFinderAndPrintData) {
  Bytes data;
  ASSERT_TRUE(client->stream_in(kMsgViewFinderData, le32({0, 0x1400}), &data));
  // By default the camera answers with 4096 bytes of view-finder data and 1024 of print data.
  EXPECT_EQ(data.size(), 4096u);
  ASSERT_TRUE(client->stream_in(kMsgPrintData, le32({0x1400}), &data));
  EXPECT_EQ(data.size(), 1024u);

  // Options apply only after Make() rebuilds the camera, and the client then connects again.
  options.view_finder_data = {1, 2, 3};
  options.print_data = {4, 5};
  Make();
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(client->stream_in(kMsgViewFinderData, le32({0, 0x1400}), &data));
  EXPECT_EQ(data, Bytes({1, 2, 3}));
  ASSERT_TRUE(client->stream_in(kMsgPrintData, le32({0x1400}), &data));
  EXPECT_EQ(data, Bytes({4, 5}));
  uint32_t announced = 1;
  ASSERT_TRUE(client->stream_in(kMsgViewFinderData, le32({1, 0x1400}), &data, &announced));
  EXPECT_EQ(announced, 0u);  // the first word must be zero
}

TEST_F(SimReleaseTest, DevelopParametersComeBackAtTheLengthAsked) {
  EXPECT_EQ(u32_at(client->command(kMsgSetDevelopParams, {1, 2, 3, 4}, 0), 16), 0u);
  // The payload's content is not echoed back; only its length of 6 matters, and the 4 stored bytes
  // are padded with zeros to fill it.
  Bytes r = client->command(kMsgGetDevelopParams, Bytes(6, 0xEE), 6);
  ASSERT_EQ(r.size(), 26u);
  EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes({1, 2, 3, 4, 0, 0}));
  // Asking for 2 bytes cuts the stored parameters short.
  r = client->command(kMsgGetDevelopParams, Bytes(2, 0), 2);
  EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes({1, 2}));
}

TEST_F(SimReleaseTest, CustomizeDataByKind) {
  // The words are the kind (5), two zeros and the data length; the reply's word at offset 20
  // counts the bytes stored.
  Bytes r = client->bulk_out(kMsgSetCustomize, cat({le32({5, 0, 0, 3}), {7, 8, 9}}));
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(u32_at(r, 4), 0x22000024u);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(u32_at(r, 20), 3u);
  Bytes data;
  ASSERT_TRUE(client->stream_in(kMsgGetCustomize, le32({0, 5, 0x1400, 0x1400}), &data));
  EXPECT_EQ(data, Bytes({7, 8, 9}));
  uint32_t announced = 1;
  // Kind 6 was never set, so nothing is announced.
  ASSERT_TRUE(client->stream_in(kMsgGetCustomize, le32({0, 6, 0x1400, 0x1400}), &data, &announced));
  EXPECT_EQ(announced, 0u);
  ASSERT_TRUE(client->stream_in(kMsgGetCustomize, le32({0, 5, 0x1400, 0x1000}), &data, &announced));
  EXPECT_EQ(announced, 0u);  // the two block sizes must agree

  r = client->bulk_out(kMsgSetCustomize, cat({le32({5, 0, 0, 8192}), Bytes(8192, 1)}));
  EXPECT_EQ(u32_at(r, 16), 0u);
  // 8192 bytes is the most one kind holds; 8193 is refused, and the earlier 8192 bytes stay
  // stored.
  r = client->bulk_out(kMsgSetCustomize, cat({le32({5, 0, 0, 8193}), Bytes(8193, 1)}));
  EXPECT_EQ(u32_at(r, 16), kCamErrBadParam);
  EXPECT_EQ(camera->status().customize_data.at(5).size(), 8192u);
}

TEST_F(SimReleaseTest, RecordsComeOneByOneAfterTheHeader) {
  std::array<uint8_t, 16> a{}, b{};
  a.fill(0xAA);
  b.fill(0xBB);
  options.records = {a, b};
  Make();
  ASSERT_TRUE(client->connect());
  for (int round = 0; round < 2; ++round) {  // the header starts the list over
    Bytes r = client->command(kMsgRecordsHeader, {}, 20);
    ASSERT_EQ(r.size(), 40u);
    // The header gives the record count at offset 20 and the record size at offset 24.
    EXPECT_EQ(u32_at(r, 20), 2u);
    EXPECT_EQ(u32_at(r, 24), 16u);
    r = client->command(kMsgRecord, {}, 16);
    EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes(16, 0xAA));
    r = client->command(kMsgRecord, {}, 16);
    EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes(16, 0xBB));
  }
  // Without a new header, a third record after the two listed answers kCamErrNoMoreRecords.
  EXPECT_EQ(u32_at(client->command(kMsgRecord, {}, 16), 16), kCamErrNoMoreRecords);
}

TEST_F(SimReleaseTest, ShortRequests) {
  const struct {
    uint32_t id;
    Bytes good;
    Bytes bad;
  } cases[] = {
      {kMsgShortNoParamA, {}, {0}},
      {kMsgShortNoParamB, {}, {0}},
      {kMsgShortNoParamC, {}, Bytes(4, 0)},
      {kMsgShortValueA, le32({7}), {}},
      {kMsgShortValueB, le32({8}), Bytes(5, 0)},
  };
  for (const auto& c : cases) {
    Bytes r = client->command(c.id, c.good, 0);
    // Every reply identifier is the request identifier plus 0x10000000.
    EXPECT_EQ(u32_at(r, 4), c.id + 0x10000000u);
    EXPECT_EQ(u32_at(r, 16), 0u) << std::hex << c.id;
    // Payloads of the wrong length are refused, each counting one protocol error, hence the total
    // of std::size(cases) below.
    EXPECT_EQ(u32_at(client->command(c.id, c.bad, 0), 16), kCamErrBadMessage) << std::hex << c.id;
  }
  // The block request takes any block.
  EXPECT_EQ(u32_at(client->command(kMsgShortBlock, Bytes(300, 3), 0), 16), 0u);
  // The block request accepts any payload and records it unchanged.
  EXPECT_EQ(camera->requests().back().payload, Bytes(300, 3));
  EXPECT_EQ(protocol_errors(), std::size(cases));
  expect_clean = false;
}

}  // namespace
}  // namespace camsim_test
