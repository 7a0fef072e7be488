// The simulated camera at the transport level: register requests, transport headers,
// bulk-in transfers and the interrupt pipe.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "camsim/protocol.h"

namespace camsim_test {
namespace {

using camsim::kCamErrBadParam;

// Register 0x55 reads one byte at a time. The configured answers play in order, then the last one
// repeats, and an empty list answers 0x43 every time. Case three starts at 0x45 although the
// camera was left repeating 0x43, so each set_wake_up_answers restarts the sequence.
TEST_F(SimCameraTest, WakeUpAnswersFollowTheConfiguredSequenceThenRepeatTheLast) {
  struct Case {
    std::vector<uint8_t> configured;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {{}, {0x43, 0x43, 0x43}},
      {{0x49, 0x49, 0x43}, {0x49, 0x49, 0x43, 0x43}},
      {{0x45}, {0x45, 0x45}},
      {{0x41}, {0x41, 0x41}},
  };
  for (const Case& c : cases) {
    camera->set_wake_up_answers(c.configured);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      Bytes b;
      ASSERT_TRUE(client->read_register(0x55, 1, &b).ok);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0], c.expected[i]) << "answer " << i;
    }
  }
  EXPECT_EQ(protocol_errors(), 0u);
}

// Register 0x01 must be read as exactly 88 bytes: a 64-byte transport header whose first word is
// the data length 24, then the version word, the device id word and the four proposal words at
// 72..88.
TEST_F(SimCameraTest, DeviceIdCarriesVersionWordAndProposal) {
  options.remote_api_version = 0x00020005;
  options.device_id_word = 0xA1B2C3D4;
  options.negotiation = {1, 2, 3, 0xFFFFFFFF};
  Make();
  Bytes b;
  ASSERT_TRUE(client->read_register(0x01, 88, &b).ok);
  ASSERT_EQ(b.size(), 88u);
  EXPECT_EQ(u32_at(b, 0), 24u);  // header dataLength
  EXPECT_EQ(u32_at(b, 64), 0x00020005u);
  EXPECT_EQ(u32_at(b, 68), 0xA1B2C3D4u);
  EXPECT_EQ(Bytes(b.begin() + 72, b.end()), le32({1, 2, 3, 0xFFFFFFFF}));
}

// Each pair has a length its register does not take (0x55 takes 1, 0x01 takes 88, 0x04 takes 80,
// 0x66 and 0x06 take 68), and 0x77 is not answered at all. Each stall records one error.
TEST_F(SimCameraTest, RegisterReadsOfTheWrongLengthStallAndAreRecorded) {
  const struct {
    uint8_t code;
    uint32_t length;
  } cases[] = {{0x55, 2}, {0x01, 87}, {0x01, 89}, {0x04, 64}, {0x66, 64}, {0x06, 72}, {0x77, 4}};
  for (const auto& c : cases) {
    Bytes b;
    // A stalled control request fails the call itself.
    EXPECT_EQ(client->read_register(c.code, c.length, &b).start, plat::IoStart::kRefused)
        << "code " << int(c.code) << " length " << c.length;
  }
  EXPECT_EQ(protocol_errors(), std::size(cases));
}

// The proposal read from the device id is written back unchanged to register 0x11 under category
// 0x0000. The 68-byte bulk-in answer carries data length 4 at 0, category 0x0302 at 4 and result 0
// at 64.
TEST_F(SimCameraTest, NegotiationWithTheProposalIsAcceptedOnBulkIn) {
  Bytes b;
  ASSERT_TRUE(client->read_register(0x01, 88, &b).ok);
  const Bytes proposal(b.begin() + 72, b.end());
  ASSERT_TRUE(client->write_register(0x11, transport(0x0000, 0, proposal)).ok);
  ASSERT_TRUE(client->read_bulk(68, &b).ok);
  ASSERT_EQ(b.size(), 68u);
  EXPECT_EQ(u16_at(b, 4), 0x0302);
  EXPECT_EQ(u32_at(b, 0), 4u);
  EXPECT_EQ(u32_at(b, 64), 0u);
  auto s = camera->status();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.negotiation_received);
  EXPECT_EQ(le32({s.last_negotiation[0], s.last_negotiation[1], s.last_negotiation[2],
                  s.last_negotiation[3]}),
            proposal);
  // Register 0x04 echoes the agreed values at 64..80.
  ASSERT_TRUE(client->read_register(0x04, 80, &b).ok);
  EXPECT_EQ(Bytes(b.begin() + 64, b.end()), proposal);
  // s was taken before the 0x04 read, so this covers the negotiation only.
  EXPECT_TRUE(s.protocol_errors.empty());
}

TEST_F(SimCameraTest, NegotiationRefusals) {
  // Other values than proposed: refused with a camera code, recorded as a fault.
  Bytes b;
  // Values other than the proposal are answered with kCamErrBadParam on bulk-in rather than
  // stalled, and the camera stays unconnected.
  ASSERT_TRUE(client->write_register(0x11, transport(0x0000, 0, le32({9, 9, 9, 9}))).ok);
  ASSERT_TRUE(client->read_bulk(68, &b).ok);
  EXPECT_EQ(u32_at(b, 64), kCamErrBadParam);
  EXPECT_FALSE(camera->status().connected);
  EXPECT_EQ(protocol_errors(), 1u);

  // The configured refusal code for the proposal itself.
  camera->set_negotiation_result(7);
  ASSERT_TRUE(client->read_register(0x01, 88, &b).ok);
  ASSERT_TRUE(client->write_register(0x11, transport(0, 0, Bytes(b.begin() + 72, b.end()))).ok);
  ASSERT_TRUE(client->read_bulk(68, &b).ok);
  EXPECT_EQ(u32_at(b, 64), 7u);
  EXPECT_FALSE(camera->status().connected);
}

TEST_F(SimCameraTest, MalformedControlHeadersStallWithoutEffect) {
  // good carries 16 data bytes, so byte 0, the low byte of the length word, is 16; wrong_length
  // makes it 15. Bytes 10 and 63 are reserved, category 0x0201 does not belong on 0x11, and the
  // parameter must be 0.
  Bytes good = transport(0x0000, 0, le32({1, 0x40, 0x10000, 0}));
  Bytes reserved = good;
  reserved[10] = 1;
  Bytes reserved_last = good;
  reserved_last[63] = 0x80;
  Bytes wrong_category = transport(0x0201, 0, le32({1, 0x40, 0x10000, 0}));
  Bytes wrong_length = good;
  wrong_length[0] = 15;
  Bytes wrong_param = transport(0x0000, 5, le32({1, 0x40, 0x10000, 0}));
  for (const Bytes& m : {reserved, reserved_last, wrong_category, wrong_length, wrong_param}) {
    EXPECT_FALSE(client->write_register(0x11, m).ok);
  }
  Bytes short_message(good.begin(), good.end() - 1);
  EXPECT_FALSE(client->write_register(0x11, short_message).ok);
  Bytes reset = transport(0x0000, 0, {});
  reset[20] = 1;
  EXPECT_FALSE(client->write_register(0x05, reset).ok);
  // 0x42 is not a register the camera takes. The five bad headers, the short message, the dirty
  // reset and this write make the 8 errors counted below, and none of them changes state.
  EXPECT_FALSE(client->write_register(0x42, good).ok);
  auto s = camera->status();
  EXPECT_FALSE(s.negotiation_received);
  EXPECT_EQ(s.bulk_in_resets, 0u);
  EXPECT_EQ(s.bulk_in_queued, 0u);
  EXPECT_EQ(s.protocol_errors.size(), 8u);
}

// Register 0x66, read as 68 bytes, shuts the session down with result 0, ends the connection and
// drops the UI lock taken above.
TEST_F(SimConnectedCameraTest, ShutDownEndsTheSessionAndAnswersItsCode) {
  ASSERT_EQ(u32_at(client->command(camsim::kMsgUiLock, le32({6}), 0), 16), 0u);
  ASSERT_TRUE(camera->status().ui_locked);
  Bytes b;
  ASSERT_TRUE(client->read_register(0x66, 68, &b).ok);
  EXPECT_EQ(u32_at(b, 64), 0u);
  auto s = camera->status();
  EXPECT_TRUE(s.shutdown_received);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.ui_locked);
}

// Without connecting, both registers answer the codes set in options at offset 64.
TEST_F(SimCameraTest, ShutDownAndBulkOutResetAnswerConfiguredCodes) {
  options.shutdown_result = 5;
  options.bulk_out_reset_result = 9;
  Make();
  Bytes b;
  ASSERT_TRUE(client->read_register(0x66, 68, &b).ok);
  EXPECT_EQ(u32_at(b, 64), 5u);
  ASSERT_TRUE(client->read_register(0x06, 68, &b).ok);
  EXPECT_EQ(u32_at(b, 64), 9u);
}

TEST_F(SimConnectedCameraTest, BulkOutResetForgetsTheAnnouncement) {
  Bytes b;
  // Category 0x0203 announces a bulk-out whose length, 64 + 100 = 164, is in the parameter; the
  // 64-byte bulk-in acknowledgement has 0 at offset 6.
  ASSERT_TRUE(client->write_register(0x10, transport(0x0203, 64 + 100, {})).ok);
  ASSERT_TRUE(client->read_bulk(64, &b).ok);
  ASSERT_EQ(u32_at(b, 6), 0u);  // accepted
  ASSERT_TRUE(client->read_register(0x06, 68, &b).ok);
  EXPECT_EQ(camera->status().bulk_out_resets, 1u);
  EXPECT_FALSE(client->write_bulk(Bytes(164, 0)).ok);  // nothing announced any more
  EXPECT_EQ(protocol_errors(), 1u);
  expect_clean = false;
}

TEST_F(SimConnectedCameraTest, ABulkOutMessageIsOneWriteOfExactlyTheAnnouncedLength) {
  // A put-file request wrapped in category 0x0403, announced below with exactly its own size.
  const Bytes message = transport(
      0x0403, 0,
      rapi(camsim::kMsgPutFile, cat({le32({2, 0, 3}), text0("A:\\X.TXT"), {'a', 'b', 'c'}})));
  const auto half = message.begin() + static_cast<std::ptrdiff_t>(message.size() / 2);
  const struct {
    const char* what;
    std::vector<Bytes> writes;
  } cases[] = {
      {"split in two", {Bytes(message.begin(), half), Bytes(half, message.end())}},
      {"cut short", {Bytes(message.begin(), message.end() - 1)}},
      {"run long", {cat({message, {0}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b;
    ASSERT_TRUE(
        client->write_register(0x10, transport(0x0203, static_cast<uint32_t>(message.size()), {}))
            .ok);
    ASSERT_TRUE(client->read_bulk(64, &b).ok);
    ASSERT_EQ(u32_at(b, 6), 0u);  // accepted
    const size_t errors = protocol_errors();
    // The first write of another length fails and ends the data phase: the rest of a
    // split message finds nothing announced.
    for (const Bytes& w : c.writes) EXPECT_FALSE(client->write_bulk(w).ok);
    const auto s = camera->status();
    // Each failed write records one error; the first one names the announcement.
    ASSERT_EQ(s.protocol_errors.size(), errors + c.writes.size());
    EXPECT_NE(s.protocol_errors[errors].find("announced"), std::string::npos)
        << s.protocol_errors[errors];
    EXPECT_EQ(s.bulk_in_queued, 0u);  // no answer: the camera took no message
    EXPECT_FALSE(on_card("X.TXT"));
  }
  // The message as one write is taken.
  Bytes r = client->bulk_out(camsim::kMsgPutFile,
                             cat({le32({2, 0, 3}), text0("A:\\X.TXT"), {'a', 'b', 'c'}}));
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(get("X.TXT"), Bytes({'a', 'b', 'c'}));
  expect_clean = false;
}

TEST_F(SimConnectedCameraTest, BulkInResetDropsUnreadAnswers) {
  put("F.BIN", std::string(100, 'x'));
  // Category 0x0202 asks for a bulk-in answer; the request alone queues it, before any read.
  ASSERT_TRUE(
      client
          ->write_register(0x10, transport(0x0202, 0,
                                           rapi(camsim::kMsgGetFile,
                                                cat({le32({0, 0x1000}), text0("A:\\F.BIN")}))))
          .ok);
  ASSERT_GT(camera->status().bulk_in_queued, 0u);
  // A reset on register 0x05 with a clean header empties the queue and is counted.
  ASSERT_TRUE(client->write_register(0x05, transport(0x0000, 0, {})).ok);
  auto s = camera->status();
  EXPECT_EQ(s.bulk_in_resets, 1u);
  EXPECT_EQ(s.bulk_in_queued, 0u);
}

TEST_F(SimConnectedCameraTest, BulkInTransfersEndShortAndReadInPiecesOfAnySize) {
  put("TEN.BIN", "0123456789");
  ASSERT_TRUE(
      client
          ->write_register(0x10, transport(0x0202, 0,
                                           rapi(camsim::kMsgGetFile,
                                                cat({le32({0, 0x1000}), text0("A:\\TEN.BIN")}))))
          .ok);
  Bytes b;
  // A read longer than the answer message ends with it: the data phase is not merged.
  ASSERT_TRUE(client->read_bulk(200, &b).ok);
  // The first read returns only the 64-byte header, category 0x0302, with the data length 10 at
  // offset 6. The data then comes in pieces of whatever size is asked: 4 + 4 + 2.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(u16_at(b, 4), 0x0302);
  EXPECT_EQ(u32_at(b, 6), 10u);
  std::string data;
  for (uint32_t piece : {4u, 4u, 2u}) {
    ASSERT_TRUE(client->read_bulk(piece, &b).ok);
    ASSERT_EQ(b.size(), piece);
    data.append(b.begin(), b.end());
  }
  EXPECT_EQ(data, "0123456789");
  EXPECT_EQ(camera->status().bulk_in_queued, 0u);
  // A read of nothing completes at once with nothing.
  Io io = client->read_bulk(0, &b);
  EXPECT_EQ(io.start, plat::IoStart::kCompleted);
  EXPECT_TRUE(io.ok);
}

TEST_F(SimConnectedCameraTest, AReadWaitsForTheAnswerAndCancelIsAwaited) {
  auto device = camera->open_device();
  auto done = plat::Event::create(true, false);
  Bytes buffer(128, 0);
  plat::IoRequest pending(done.get());
  // With no answer queued, the read on the raw device stays pending and the event stays unset.
  ASSERT_EQ(device->read_bulk(buffer.data(), 128, &pending), plat::IoStart::kPending);
  EXPECT_FALSE(done->is_set());
  // The answer to a command completes the waiting read.
  ASSERT_TRUE(
      client->write_register(0x10, transport(0x0201, 0, rapi(camsim::kMsgGetBattery, {}))).ok);
  ASSERT_TRUE(wait_real(*done));
  EXPECT_TRUE(pending.succeeded());
  // 64 transport bytes + 20 reply-header bytes + 4 battery bytes.
  EXPECT_EQ(pending.transferred(), 64u + 24u);

  // A cancelled read completes unsuccessfully and no later answer lands in its buffer.
  done->reset();
  plat::IoRequest cancelled(done.get());
  Bytes other(128, 0xEE);
  ASSERT_EQ(device->read_bulk(other.data(), 128, &cancelled), plat::IoStart::kPending);
  device->cancel(&cancelled);
  EXPECT_TRUE(done->is_set());
  EXPECT_FALSE(cancelled.succeeded());
  device->cancel(&cancelled);  // a second cancel does nothing
  Bytes answer = client->command(camsim::kMsgGetBattery, {}, 4);
  EXPECT_EQ(u32_at(answer, 20), 6u);
  // The later answer went to the client's own command, and the cancelled buffer still holds its
  // 0xEE fill.
  EXPECT_EQ(other, Bytes(128, 0xEE));
}

TEST_F(SimConnectedCameraTest, ACommandOverAnUnreadAnswerIsAFault) {
  // The battery answer is queued and never read before the next command is sent.
  ASSERT_TRUE(
      client->write_register(0x10, transport(0x0201, 0, rapi(camsim::kMsgGetBattery, {}))).ok);
  Bytes answer = client->command(camsim::kMsgGetBodyId, {}, 4);
  // The reply id is the request id + 0x10000000, so the queued battery answer was dropped, not
  // returned.
  EXPECT_EQ(u32_at(answer, 4), camsim::kMsgGetBodyId + 0x10000000u);  // not the stale one
  EXPECT_EQ(protocol_errors(), 1u);
  expect_clean = false;
}

TEST_F(SimConnectedCameraTest, CommandMessagesWithBadHeadersStall) {
  // Category 0x0201 sits at offset 4 of the transport header, so wrong_category replaces it. Byte
  // 0 is the low byte of the length, an announcement may carry no payload, and 10 bytes is shorter
  // than a header.
  Bytes m = transport(0x0201, 0, rapi(camsim::kMsgGetBattery, {}));
  Bytes wrong_length = m;
  wrong_length[0] = 3;
  Bytes wrong_category = m;
  wrong_category[4] = 0x05;
  Bytes announce_with_payload = transport(0x0203, 100, Bytes(4, 0));
  for (const Bytes& bad : {wrong_length, wrong_category, announce_with_payload, Bytes(10, 0)}) {
    EXPECT_FALSE(client->write_register(0x10, bad).ok);
  }
  EXPECT_EQ(camera->status().bulk_in_queued, 0u);
  EXPECT_EQ(protocol_errors(), 4u);
  expect_clean = false;
}

TEST_F(SimCameraTest, EventsArriveWholeOrInThePiecesAsked) {
  // An event frame is a zero word, the event code, the total length 20, then the 8 payload bytes.
  ASSERT_TRUE(camera->inject_event(camsim::kEventCardCoverOpened, le32({0x11223344, 0})));
  Bytes b;
  ASSERT_TRUE(client->wait_interrupt(&b).ok);
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(u32_at(b, 0), 0u);
  EXPECT_EQ(u32_at(b, 4), camsim::kEventCardCoverOpened);
  EXPECT_EQ(u32_at(b, 8), 20u);
  EXPECT_EQ(u32_at(b, 12), 0x11223344u);

  // With pieces {8, 8} the remaining 4 of the 20 bytes come as a third piece.
  ASSERT_TRUE(camera->inject_event(0x40005, le32({7, 8}), {8, 8}));  // rest: one more piece
  Bytes whole;
  for (size_t piece : {8u, 8u, 4u}) {
    ASSERT_TRUE(client->wait_interrupt(&b).ok);
    ASSERT_EQ(b.size(), piece);
    whole.insert(whole.end(), b.begin(), b.end());
  }
  EXPECT_EQ(whole, cat({le32({0, 0x40005, 20, 7, 8})}));

  // An event frame holds at most 64 bytes: the 12-byte header plus 52 payload bytes. 53 bytes make
  // 65, which is refused.
  EXPECT_FALSE(camera->inject_event(1, Bytes(53, 0)));  // 65 bytes: too long
  EXPECT_TRUE(camera->inject_event(1, Bytes(52, 0)));   // 64 bytes: fits
  // The piece list {4, 0} is refused.
  EXPECT_FALSE(camera->inject_event(1, {}, {4, 0}));
}

TEST_F(SimCameraTest, AnInterruptWaitStaysPendingUntilAnEventAndCanBeCancelled) {
  auto device = camera->open_device();
  auto done = plat::Event::create(true, false);
  Bytes buffer(64, 0);
  plat::IoRequest wait(done.get());
  // The wait stays pending until a piece is injected, then completes with exactly that piece's 3
  // bytes.
  ASSERT_EQ(device->wait_on_device_event(buffer.data(), 64, &wait), plat::IoStart::kPending);
  camera->inject_interrupt_piece({1, 2, 3});
  ASSERT_TRUE(wait_real(*done));
  EXPECT_EQ(wait.transferred(), 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), Bytes({1, 2, 3}));

  done->reset();
  plat::IoRequest second(done.get());
  ASSERT_EQ(device->wait_on_device_event(buffer.data(), 64, &second), plat::IoStart::kPending);
  // Cancelling a pending wait sets its event and completes it unsuccessfully.
  device->cancel(&second);
  EXPECT_TRUE(done->is_set());
  EXPECT_FALSE(second.succeeded());

  // A piece longer than the waiter's buffer leaves its rest for the next wait.
  camera->inject_interrupt_piece({1, 2, 3, 4, 5});
  Bytes b;
  ASSERT_TRUE(client->wait_interrupt(&b, 2).ok);
  EXPECT_EQ(b, Bytes({1, 2}));
  ASSERT_TRUE(client->wait_interrupt(&b).ok);
  EXPECT_EQ(b, Bytes({3, 4, 5}));
}

}  // namespace
}  // namespace camsim_test
