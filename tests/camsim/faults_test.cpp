// Faults of the simulated camera on demand: no card, full card, short, wrong-category
// and slow answers, refused announcements, unplugging, and the control language.
#include <gtest/gtest.h>

#include <functional>

#include "camera_fixture.h"
#include "camsim/protocol.h"
#include "platform/clock.h"

namespace camsim_test {
namespace {

using namespace camsim;

// Taking the card out keeps the card folder's files. The drive list streams in as the two bytes
// {0, 0}, and each card request answers kCamErrNoCard in the result word at byte 16. A GetFile
// announces zero bytes, and after reinsertion the same F.TXT is served again.
TEST_F(SimConnectedCameraTest, WithoutACardTheDriveListIsEmptyAndCardRequestsFail) {
  put("F.TXT", "f");
  camera->set_card_present(false);
  Bytes data;
  ASSERT_TRUE(client->stream_in(kMsgDriveStrings, {}, &data));
  EXPECT_EQ(data, Bytes({0, 0}));
  EXPECT_EQ(u32_at(client->command(kMsgDriveSpace, text0("A:\\"), 8), 16), kCamErrNoCard);
  EXPECT_EQ(u32_at(client->command(kMsgOpenFile, text0("A:\\F.TXT"), 4), 16), kCamErrNoCard);
  Bytes r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 1}), text0("A:\\G.TXT"), {1}}));
  EXPECT_EQ(u32_at(r, 16), kCamErrNoCard);
  // Starts at 1, not 0, so the zero checked below can only come from stream_in writing the
  // announced size.
  uint32_t announced = 1;
  ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\F.TXT")}), &data,
                                &announced));
  EXPECT_EQ(announced, 0u);
  EXPECT_FALSE(camera->status().card_present);

  camera->set_card_present(true);
  ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\F.TXT")}), &data));
  EXPECT_EQ(data, Bytes({'f'}));
}

// With card_dir cleared the camera has no folder to serve, so set_card_present(true) has nothing
// to insert and card requests still answer kCamErrNoCard.
TEST_F(SimCameraTest, ACameraMadeWithoutACardFolderHasNoCard) {
  options.card_dir.clear();
  Make();
  ASSERT_TRUE(client->connect());
  camera->set_card_present(true);  // nothing to insert
  EXPECT_FALSE(camera->status().card_present);
  EXPECT_EQ(u32_at(client->command(kMsgDriveSpace, text0("A:\\"), 8), 16), kCamErrNoCard);
}

TEST_F(SimCameraTest, UnusableOptionsAreRefused) {
  // Each entry spoils one field of a copy of the fixture's working options, so the EINVAL can only
  // come from that field, and create must also leave the out pointer null. Names of 32 characters
  // are refused here, as are the drives "AB" and "1:".
  const std::function<void(camsim::Options&)> changes[] = {
      [](camsim::Options& o) { o.card_dir += "/missing"; },
      [](camsim::Options& o) { o.drive = "AB"; },
      [](camsim::Options& o) { o.drive = "1:"; },
      [](camsim::Options& o) { o.model_name = std::string(32, 'm'); },
      [](camsim::Options& o) { o.owner_name = std::string(32, 'o'); },
      [](camsim::Options& o) {
        o.function_entries = {{40, 1}};
      },
  };
  for (const auto& change : changes) {
    camsim::Options o = options;
    change(o);
    std::unique_ptr<camsim::Camera> c;
    EXPECT_EQ(camsim::Camera::create(o, &c), EINVAL);
    EXPECT_EQ(c, nullptr);
  }
}

TEST_F(SimConnectedCameraTest, ShortAndWrongCategoryAnswers) {
  // A cut of 5 bytes shortens the raw answer: the 64 + 24 = 88 bytes asked for come back as 83.
  AnswerFault cut;
  cut.cut_bytes = 5;
  camera->fault_next_answers(cut);
  ASSERT_TRUE(client->write_register(0x10, transport(0x0201, 0, rapi(kMsgGetBattery, {}))).ok);
  Bytes b;
  ASSERT_TRUE(client->read_bulk(64 + 24, &b).ok);
  EXPECT_EQ(b.size(), 64u + 24 - 5);

  // A count of 2 marks the next two answers. The first is read raw: it keeps its full 88 bytes and
  // shows 0x0302 at byte 4. The second makes command() return nothing, and the third is normal
  // again, with the battery value 6 at byte 20.
  AnswerFault wrong;
  wrong.category = 0x0302;
  wrong.count = 2;
  camera->fault_next_answers(wrong);
  ASSERT_TRUE(client->write_register(0x10, transport(0x0201, 0, rapi(kMsgGetBattery, {}))).ok);
  ASSERT_TRUE(client->read_bulk(64 + 24, &b).ok);
  EXPECT_EQ(b.size(), 88u);
  EXPECT_EQ(u16_at(b, 4), 0x0302);
  EXPECT_TRUE(client->command(kMsgGetBattery, {}, 4).empty());        // second one: also wrong
  EXPECT_EQ(u32_at(client->command(kMsgGetBattery, {}, 4), 20), 6u);  // fault used up
}

TEST_F(SimConnectedCameraTest, SlowAnswersWaitForThePlatformClock) {
  // The manual clock starts at 1000 and ScopedClock makes the camera read it, so the 5000 ms delay
  // ends at 6000. Advancing 4999 leaves the read pending, and the last 1 ms completes it.
  plat::ManualClock manual(1000);
  plat::ScopedClock scoped(&manual);
  AnswerFault slow;
  slow.delay_ms = 5000;
  camera->fault_next_answers(slow);
  ASSERT_TRUE(client->write_register(0x10, transport(0x0201, 0, rapi(kMsgGetBattery, {}))).ok);

  auto device = camera->open_device();
  auto done = plat::Event::create(true, false);
  Bytes buffer(88, 0);
  plat::IoRequest read(done.get());
  ASSERT_EQ(device->read_bulk(buffer.data(), 88, &read), plat::IoStart::kPending);
  manual.advance(4999);
  EXPECT_FALSE(done->is_set());  // the clock cannot have reached the answer
  // While the answer waits, the camera counts the pending 88-byte read as queued bulk-in.
  EXPECT_EQ(camera->status().bulk_in_queued, 88u);
  manual.advance(1);
  ASSERT_TRUE(wait_real(*done));
  EXPECT_TRUE(read.succeeded());
  EXPECT_EQ(read.transferred(), 88u);
  // The answer's first 64 bytes come before the reply, so the battery word at byte 20 of the reply
  // sits at 64 + 20 in the buffer.
  EXPECT_EQ(u32_at(buffer, 64 + 20), 6u);
  // The camera's threads read the clock: end them before the clock goes out of scope.
  for (const std::string& e : camera->status().protocol_errors) ADD_FAILURE() << e;
  device.reset();
  client.reset();
  camera.reset();
}

TEST_F(SimConnectedCameraTest, AnEventCanWaitForARequest) {
  // The event waits for the next PutFile request. An event whose data is 53 bytes is refused,
  // since 12 + 53 bytes is longer than 64, the same bound the control-language case checks.
  ASSERT_TRUE(camera->inject_event_on_request(kMsgPutFile, kEventCardCoverOpened, le32({0})));
  EXPECT_FALSE(camera->inject_event_on_request(kMsgPutFile, 1, Bytes(53, 0)));
  // A battery request passes without releasing the event.
  EXPECT_EQ(u32_at(client->command(kMsgGetBattery, {}, 4), 16), 0u);
  EXPECT_EQ(camera->status().interrupt_pieces_queued, 0u);  // not this request
  Bytes r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 1}), text0("A:\\X"), {1}}));
  EXPECT_EQ(u32_at(r, 16), 0u);
  Bytes event;
  ASSERT_TRUE(client->wait_interrupt(&event).ok);
  // The event arrives as 16 bytes: 0, the code, the total length 16, then the 4 data bytes given
  // above.
  EXPECT_EQ(event, le32({0, kEventCardCoverOpened, 16, 0}));
  client->bulk_out(kMsgPutFile, cat({le32({2, 1, 1}), text0("A:\\X"), {1}}));
  EXPECT_EQ(camera->status().interrupt_pieces_queued, 0u);  // once only
}

// Control lines come from any client of the daemon: what they queue is bounded, and a
// line beyond the bound is refused with its reason while the queue stays usable.
TEST_F(SimConnectedCameraTest, QueuesFilledByControlLinesAreBounded) {
  struct Case {
    const char* what;
    std::string line;
    size_t accepted;  // lines taken before the first refusal
  };
  // A split event takes one queued piece per part, so lines cut into 12 pieces fill the queue
  // after kMaxQueuedPieces / 12 lines. Events bound to a request have their own bound,
  // kMaxRequestEvents.
  const Case cases[] = {
      {"whole events on the interrupt pipe", "event 0x40003 00000000", Camera::kMaxQueuedPieces},
      {"events of 12 bytes in 12 pieces", "event 0x40002 split=1,1,1,1,1,1,1,1,1,1,1,1,1,1",
       Camera::kMaxQueuedPieces / 12},
      {"events waiting for a request", "event-on-request 0x11000099 0x40003 00000000",
       Camera::kMaxRequestEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera->unplug();  // empties the queues
    camera->replug();
    std::string answer;
    size_t taken = 0;
    while (taken < 100000 && camera->apply_control(c.line, &answer)) ++taken;
    // The cap of 100000 only keeps the loop finite if no bound were hit. The count must equal the
    // case's bound exactly, and the refusal's answer must name the reason.
    EXPECT_EQ(taken, c.accepted);
    EXPECT_NE(answer.find("too many events"), std::string::npos) << answer;
  }
  // Reading the pipe makes room again.
  camera->unplug();
  camera->replug();
  // Filling the pipe with whole events up to kMaxQueuedPieces makes the next one fail. Taking one
  // event off with wait_interrupt frees room for exactly one more.
  for (size_t i = 0; i < Camera::kMaxQueuedPieces; ++i) {
    ASSERT_TRUE(camera->inject_event(0x40003, {0, 0, 0, 0}));
  }
  EXPECT_FALSE(camera->inject_event(0x40003, {0, 0, 0, 0}));
  Bytes event;
  ASSERT_TRUE(client->wait_interrupt(&event).ok);
  EXPECT_TRUE(camera->inject_event(0x40003, {0, 0, 0, 0}));
  // "0x43" and 256 more make 257 answers, one past the limit of 256 that the refusal names.
  std::string list = "0x43";
  for (int i = 1; i < 257; ++i) list += ",0x43";
  std::string answer;
  EXPECT_FALSE(camera->apply_control("wakeup " + list, &answer));
  EXPECT_EQ(answer, "at most 256 wake-up answers");
}

TEST_F(SimConnectedCameraTest, RefusedAnnouncementsCarryTheCode) {
  // Only the next announcement (count 1) is refused. bulk_out returns nothing and hands back
  // kCamErrBusy, and the data write that would follow is not accepted. The retried PutFile then
  // goes through with code 0.
  camera->set_announce_refusal(kCamErrBusy, 1);
  uint32_t code = 0;
  EXPECT_TRUE(
      client->bulk_out(kMsgPutFile, cat({le32({2, 0, 1}), text0("A:\\X"), {1}}), &code).empty());
  EXPECT_EQ(code, kCamErrBusy);
  EXPECT_FALSE(client->write_bulk(transport(0x0403, 0, Bytes(30, 0))).ok);  // not accepted
  Bytes r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 1}), text0("A:\\X"), {1}}), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(u32_at(r, 16), 0u);
  expect_clean = false;  // the write after the refusal
}

TEST_F(SimConnectedCameraTest, UnplugInTheMiddleOfADataPhase) {
  Bytes content(10000, 0x33);
  put("P.BIN", content);
  // Registering the port makes the camera reachable by name through open_still_image_device.
  // Opening it fails while the camera is unplugged and works again after replug.
  camera->register_port("camsim-unplug-test");
  ASSERT_TRUE(
      client
          ->write_register(
              0x10,
              transport(0x0202, 0, rapi(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\P.BIN")}))))
          .ok);
  Bytes b;
  ASSERT_TRUE(client->read_bulk(64, &b).ok);
  // Whether or not the 64 bytes already read count, one read of 4000 stays under the 6000 mark and
  // a second one passes it.
  camera->unplug_after_bulk_in(6000);
  ASSERT_TRUE(client->read_bulk(4000, &b).ok);
  // This read would cross the mark: it fails and moves nothing, and the camera is gone.
  Io io = client->read_bulk(4000, &b);
  EXPECT_FALSE(io.ok);
  EXPECT_TRUE(camera->status().unplugged);
  // Once unplugged, even control reads and bulk writes are refused at the start.
  EXPECT_EQ(client->read_register(0x55, 1, &b).start, plat::IoStart::kRefused);
  EXPECT_EQ(client->write_bulk({1}).start, plat::IoStart::kRefused);
  std::shared_ptr<plat::StillImageDevice> device;
  EXPECT_NE(plat::open_still_image_device("camsim-unplug-test", &device), 0);

  camera->replug();
  EXPECT_EQ(plat::open_still_image_device("camsim-unplug-test", &device), 0);
  EXPECT_TRUE(client->connect());
  camera->unregister_port();
}

TEST_F(SimConnectedCameraTest, UnplugFailsWhatIsPendingAndUnplugOnRequestAnswersNothing) {
  // Unplug completes both pending requests inside the call, each as failed, so their events can be
  // checked without waiting.
  auto device = camera->open_device();
  auto bulk_done = plat::Event::create(true, false);
  auto event_done = plat::Event::create(true, false);
  Bytes bulk(64), event(64);
  plat::IoRequest read(bulk_done.get()), wait(event_done.get());
  ASSERT_EQ(device->read_bulk(bulk.data(), 64, &read), plat::IoStart::kPending);
  ASSERT_EQ(device->wait_on_device_event(event.data(), 64, &wait), plat::IoStart::kPending);
  camera->unplug();
  EXPECT_TRUE(bulk_done->is_set());
  EXPECT_TRUE(event_done->is_set());
  EXPECT_FALSE(read.succeeded());
  EXPECT_FALSE(wait.succeeded());

  camera->replug();
  ASSERT_TRUE(client->connect());
  // unplug_on_request lets the PutFile message go out, then unplugs before any answer: the read of
  // the reply is refused and X never reaches the card.
  camera->unplug_on_request(kMsgPutFile);
  Bytes message = rapi(kMsgPutFile, cat({le32({2, 0, 1}), text0("A:\\X"), {1}}));
  ASSERT_TRUE(client->write_register(0x10, transport(0x0203, 64 + message.size(), {})).ok);
  Bytes b;
  ASSERT_TRUE(client->read_bulk(64, &b).ok);
  EXPECT_TRUE(client->write_bulk(transport(0x0403, 0, message)).ok);    // went out...
  EXPECT_EQ(client->read_bulk(92, &b).start, plat::IoStart::kRefused);  // ...camera gone
  EXPECT_FALSE(on_card("X"));

  camera->replug();
  ASSERT_TRUE(client->connect());
  // With the mark at 10 bytes of bulk-out, the message write itself crosses it, so that write
  // fails and the camera ends unplugged.
  camera->unplug_after_bulk_out(10);
  ASSERT_TRUE(client->write_register(0x10, transport(0x0203, 64 + message.size(), {})).ok);
  ASSERT_TRUE(client->read_bulk(64, &b).ok);
  EXPECT_FALSE(client->write_bulk(transport(0x0403, 0, message)).ok);
  EXPECT_TRUE(camera->status().unplugged);
}

TEST_F(SimCameraTest, DevicesOfADestroyedCameraFailAndItsPortCloses) {
  // Destroying the camera finishes the pending event wait as failed inside reset(), refuses later
  // calls on the device the test still holds, and closes its registered port.
  camera->register_port("camsim-gone-test");
  std::shared_ptr<plat::StillImageDevice> device;
  ASSERT_EQ(plat::open_still_image_device("camsim-gone-test", &device), 0);
  auto done = plat::Event::create(true, false);
  Bytes buffer(64);
  plat::IoRequest wait(done.get());
  ASSERT_EQ(device->wait_on_device_event(buffer.data(), 64, &wait), plat::IoStart::kPending);
  camera.reset();
  EXPECT_TRUE(done->is_set());
  EXPECT_FALSE(wait.succeeded());
  uint8_t version[plat::kDrvVersionSize];
  plat::IoRequest v(done.get());
  EXPECT_EQ(device->get_version(version, &v), plat::IoStart::kRefused);
  std::shared_ptr<plat::StillImageDevice> again;
  EXPECT_NE(plat::open_still_image_device("camsim-gone-test", &again), 0);
}

TEST_F(SimCameraTest, ControlLanguage) {
  struct Case {
    std::string line;
    bool understood;
  };
  // Lines are applied in order to one camera, so the status checked afterwards shows the last
  // accepted value of each setting. A refused line such as "busy -1" or "busy 0x1FFFFFFFF" leaves
  // the earlier "busy 3" in place. The other refusals cover missing arguments, values such as
  // 0x149 and 0x10000, hex data with an odd digit count or a non-hex digit, a split of 0, and a
  // 36-character model.
  const Case cases[] = {
      {"busy 3", true},
      {"battery 0x15", true},
      {"firmware 0x02000000", true},
      {"model Kavro S20", true},
      {"owner A B C", true},
      {"card full", true},
      {"card absent", true},
      {"wakeup 0x49,0x43", true},
      {"delay 10 2", true},
      {"short 4", true},
      {"category 0x0303", true},
      {"refuse-announce 0x81 2", true},
      {"negotiation-result 0", true},
      {"event 0x40003 00000000 split=8,4", true},
      {"event 0x40001", true},
      {"event-on-request 0x11000003 0x40003 00000000", true},
      {"event-on-request 0x11000003", false},
      {"event-on-request 0x11000003 0x40003 0", false},
      {"", false},
      {"busy", false},
      {"busy -1", false},
      {"busy 0x1FFFFFFFF", false},
      {"battery 12abc", false},
      {"card sideways", false},
      {"wakeup 0x149", false},
      {"category 0x10000", false},
      {"event 0x40003 0", false},
      {"event 0x40003 zz", false},
      {"event 1 split=0", false},
      {"event 1 " + std::string(106, '0'), false},  // 12 + 53 bytes: longer than 64
      {"model ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", false},
      {"fly away", false},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(camera->apply_control(c.line, &reply), c.understood) << c.line << ": " << reply;
  }
  auto s = camera->status();
  EXPECT_EQ(s.ui_busy_left, 3u);
  EXPECT_EQ(s.battery_status, 0x15u);
  EXPECT_EQ(s.firmware_version, 0x02000000u);
  EXPECT_EQ(s.model_name, "Kavro S20");
  EXPECT_EQ(s.owner_name, "A B C");
  EXPECT_TRUE(s.card_full);
  // "card absent" came after "card full", and both settings stay: the card counts as full and
  // absent at once.
  EXPECT_FALSE(s.card_present);
  EXPECT_EQ(s.interrupt_pieces_queued, 4u);  // 8 + 4 + rest of the first, the second whole
  std::string status;
  // "status" is itself a control line, and its answer lists the current model.
  EXPECT_TRUE(camera->apply_control("status", &status));
  EXPECT_NE(status.find("model Kavro S20"), std::string::npos);
}

}  // namespace
}  // namespace camsim_test
