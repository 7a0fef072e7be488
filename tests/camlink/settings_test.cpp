// Camera settings and information against a scripted camera: the requests' bytes, the
// property record and its names, firmware text, clock conversions, selectors, UI lock.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "demem.h"
#include "rapi_fixture.h"

namespace rapitest {
namespace {

using Settings = RapiFixture;

// The 72 data bytes of a property reply; names are placed in their 32-byte fields as
// given (a 32-character name has no NUL).
Bytes PropertyData(uint32_t flags, uint32_t firmware, const std::string& model,
                   const std::string& owner) {
  Bytes d = Cat({U32(flags), U32(firmware)});
  Bytes m(32, 0), o(32, 0);
  std::copy(model.begin(), model.end(), m.begin());
  std::copy(owner.begin(), owner.end(), o.begin());
  return Cat({d, m, o});
}

std::vector<Step> PropertyExchange(uint32_t tag, const Bytes& data, uint32_t err = 0) {
  return Plain(Pc(0x12000001, tag), Response(0x22000001, tag, err, data));
}

TEST_F(Settings, RequestsSendTheirPayloadAndDeliverTheirReply) {
  struct Case {
    const char* what;
    uint32_t id;
    Bytes payload;
    Bytes replyData;
    std::function<uint32_t(qzLLCommObject*, Bytes*)> op;  // fills the output it got
    Bytes output;
  };
  const Bytes prefix = {'I', 'M', 'G', '_', 1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"buzzer",
       0x12000008,
       {},
       U32(3),
       [](qzLLCommObject* o, Bytes* out) {
         out->assign(4, 0);
         return o->getCameraInfo(1, out->data());
       },
       U32(3)},
      {"file-name prefix",
       0x12000006,
       {},
       prefix,
       [](qzLLCommObject* o, Bytes* out) {
         out->assign(12, 0);
         return o->getCameraInfo(4, out->data());
       },
       prefix},
      {"battery",
       0x1200000a,
       {},
       U32(6),
       [](qzLLCommObject* o, Bytes* out) {
         out->assign(4, 0);
         return o->getCameraInfo(6, out->data());
       },
       U32(6)},
      {"body ID",
       0x1200001d,
       {},
       U32(0xB0D1),
       [](qzLLCommObject* o, Bytes* out) {
         out->assign(4, 0);
         return o->getCameraInfo(8, out->data());
       },
       U32(0xB0D1)},
      {"set buzzer",
       0x12000009,
       U32(2),
       {},
       [](qzLLCommObject* o, Bytes*) {
         uint32_t v = 2;
         return o->setCameraInfo(1, &v);
       },
       {}},
      {"set owner",
       0x12000005,
       Text("Jo"),
       {},
       [](qzLLCommObject* o, Bytes*) {
         char t[] = "Jo";
         return o->setCameraInfo(2, t);
       },
       {}},
      {"set prefix",
       0x12000007,
       prefix,
       {},
       [prefix](qzLLCommObject* o, Bytes*) {
         Bytes p = prefix;
         return o->setCameraInfo(4, p.data());
       },
       {}},
      {"UI lock",
       0x1200001b,
       U32(0x10),
       {},
       [](qzLLCommObject* o, Bytes*) { return o->setUILock(0x10); },
       {}},
      {"UI unlock",
       0x1200001c,
       {},
       {},
       [](qzLLCommObject* o, Bytes*) { return o->resetUILock(); },
       {}},
      {"function information",
       0x1200001f,
       {},
       Bytes(832, 0x3C),
       [](qzLLCommObject* o, Bytes* out) {
         out->assign(832, 0);
         return o->_rapiGetCameraFunctionInfo(out->data());
       },
       Bytes(832, 0x3C)},
      {"post-connect request",
       0x12000020,
       {},
       {},
       [](qzLLCommObject* o, Bytes*) { return o->_rapiPostConnectRequest(); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t tag = kTag;
    device_->Expect(
        Plain(Pc(c.id, tag, c.payload), Response(c.id + 0x10000000, tag, 0, c.replyData)));
    Bytes out;
    EXPECT_EQ(c.op(obj_, &out), qzOK);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    EXPECT_TRUE(MutexFree());
  }
  EXPECT_TRUE(Logged(
      "======================= qzLLCommObject::setUILock is called========================="));
  EXPECT_TRUE(
      Logged("======================= qzLLCommObject::resetUILock exit ========================="));
}

TEST_F(Settings, PropertyNamesStayInsideTheirFields) {
  // 32 characters each and no NUL from the camera.
  const std::string model(32, 'M'), owner(32, 'O');
  const uint32_t tag = kTag;
  device_->Expect(PropertyExchange(tag, PropertyData(0x80000001, 0x01000200, model, owner)));
  CameraProperty p;
  std::memset(&p, 0xEE, sizeof p);
  ASSERT_EQ(obj_->_rapiGetCameraProperty(&p), qzOK);
  EXPECT_EQ(p.flags, 0x80000001u);
  EXPECT_EQ(p.firmwareVersion, 0x01000200u);
  EXPECT_EQ(std::string(p.modelName), std::string(31, 'M'));  // cut to keep its NUL
  EXPECT_EQ(std::string(p.ownerName), owner);                 // the record has room
  EXPECT_EQ(static_cast<uint8_t>(p.ownerName[33]), 0xEE);
  // The camera echoed the tag it was sent; the line shows both.
  EXPECT_TRUE(Logged(CheckConstLine(LastSentTag(), LastSentTag())));

  // Selector 2 hands out the owner's text with its NUL and nothing more.
  const uint32_t tag2 = kTag;
  device_->Expect(PropertyExchange(tag2, PropertyData(0, 0, "X", owner)));
  Bytes out(40, 0xEE);
  EXPECT_EQ(obj_->getCameraInfo(2, out.data()), qzOK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), Text(owner));
  EXPECT_EQ(out[33], 0xEE);
}

TEST_F(Settings, ModelDescriptionDropsTheMakerName) {
  struct Case {
    std::string model;
    std::string description;
  };
  const Case cases[] = {
      {"Kavro S10", "S10"},
      {"Kavro", ""},
      {"Kavro ", ""},
      {"Nikra Z5", "Nikra Z5"},
      {std::string(32, 'M'), std::string(31, 'M')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const uint32_t tag = kTag;
    device_->Expect(PropertyExchange(tag, PropertyData(0, 0, c.model, "")));
    Bytes out(4 + 33, 0xEE);
    ASSERT_EQ(obj_->getModelDescrip(out.data()), qzOK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), U32(0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 4)), c.description);
  }
  EXPECT_TRUE(Logged("pass mutex in qzLLCommObject::getModelDescrip."));

  // A failed request is returned; the leading word is already cleared.
  const uint32_t tag = kTag;
  device_->Expect(PropertyExchange(tag, Bytes(72, 0), 0x8C));
  Bytes out(8, 0xEE);
  EXPECT_EQ(obj_->getModelDescrip(out.data()), 0x8Cu);
  EXPECT_EQ(out, Cat({U32(0), Bytes(4, 0xEE)}));

  const uint32_t tag2 = kTag;
  device_->Expect(PropertyExchange(tag2, PropertyData(0x80000021, 0, "K", "")));
  uint32_t flags = 0;
  EXPECT_EQ(obj_->getCameraFlags(&flags), qzOK);
  EXPECT_EQ(flags, 0x80000021u);
  EXPECT_TRUE(MutexFree());
}

TEST(FirmwareVersion, FourDecimalPartsMostSignificantFirst) {
  struct Case {
    uint32_t word;
    const char* text;
  };
  const Case cases[] = {{0x01000200, "1.0.2.0"},
                        {0xFFFFFFFF, "255.255.255.255"},
                        {0, "0.0.0.0"},
                        {0x0A630B64, "10.99.11.100"}};
  for (const Case& c : cases) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    qzLLCommObject::_FirmwareVersionToText(c.word, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(Settings, FirmwareVersionTextOfTheLongestWordFitsIn33Bytes) {
  const uint32_t tag = kTag;
  device_->Expect(PropertyExchange(tag, PropertyData(0, 0xFFFFFFFF, "M", "O")));
  Bytes out(40, 0xEE);
  EXPECT_EQ(obj_->getCameraInfo(5, out.data()), qzOK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), Text("Firmware Version 255.255.255.255"));
  EXPECT_EQ(out[33], 0xEE);
}

TEST_F(Settings, CameraClockIsLocalStandardTimeCountedAsUtc) {
  ScopedTimeZone cet("CET-1");  // 3600 s east of UTC, no daylight saving time
  const uint32_t utc = 1700000000;

  // Reading: the camera's word is broken down as UTC and read back as local time.
  uint32_t tag = kTag;
  device_->Expect(Plain(Pc(0x12000003, tag),
                        Response(0x22000003, tag, 0, Cat({U32(utc + 3600), U32(9), U32(9)}))));
  uint32_t out = 0;
  EXPECT_EQ(obj_->getCameraInfo(3, &out), qzOK);
  EXPECT_EQ(out, utc);

  // A camera clock of 0 is reported as 0.
  tag = kTag;
  device_->Expect(Plain(Pc(0x12000003, tag), Response(0x22000003, tag, 0, Bytes(12, 0))));
  out = 5;
  EXPECT_EQ(obj_->getCameraInfo(3, &out), qzOK);
  EXPECT_EQ(out, 0u);

  // Setting: the caller's variable keeps the value sent, followed by two zero words.
  tag = kTag;
  device_->Expect(Plain(Pc(0x12000004, tag, Cat({U32(utc + 3600), U32(0), U32(0)})),
                        Response(0x22000004, tag, 0)));
  uint32_t value = utc;
  EXPECT_EQ(obj_->setCameraInfo(3, &value), qzOK);
  EXPECT_EQ(value, utc + 3600);
}

TEST_F(Settings, SelectorsWithoutRequestOrWithAFailedOne) {
  // Unknown selectors: nothing is sent and nothing written.
  uint32_t value = 0xABCD;
  EXPECT_EQ(obj_->setCameraInfo(5, &value), qzLLERROR_INVALID);
  Bytes out(832, 0xEE);
  EXPECT_EQ(obj_->getCameraInfo(7, out.data()), qzOK);
  EXPECT_EQ(out, Bytes(832, 0xEE));

  // Function information before the connection read it: nothing; afterwards: all of it.
  EXPECT_EQ(obj_->getCameraInfo(9, out.data()), qzOK);
  EXPECT_EQ(out, Bytes(832, 0xEE));
  std::memset(obj_->m_functionInfo, 0x5A, sizeof obj_->m_functionInfo);
  obj_->m_functionInfoValid = 1;
  EXPECT_EQ(obj_->getCameraInfo(9, out.data()), qzOK);
  EXPECT_EQ(out, Bytes(832, 0x5A));

  // setCameraInfo returns what its request gives: the camera's code, or 0x2000060 from
  // the reply check after a failed send (the receive message stayed empty).
  device_->Expect(Plain(Pc(0x12000009, kTag, U32(1)), Response(0x22000009, kTag, 0x8D)));
  value = 1;
  EXPECT_EQ(obj_->setCameraInfo(1, &value), 0x8Du);
  device_->Expect({Send(0x0201, Pc(0x12000005, kTag, Text("Ann"))).Refused()});
  char owner[] = "Ann";
  EXPECT_EQ(obj_->setCameraInfo(2, owner), qzLLERROR_INVALID);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in _rapiSetOwnerName()."));
  EXPECT_TRUE(MutexFree());

  // A failed request is not reported: 0, and the output area is left as it was.
  const uint32_t tag = kTag;
  device_->Expect(Plain(Pc(0x12000008, tag), Response(0x22000008, tag, 0x8C, U32(1))));
  value = 0xABCD;
  EXPECT_EQ(obj_->getCameraInfo(1, &value), qzOK);
  EXPECT_EQ(value, 0xABCDu);
  EXPECT_TRUE(MutexFree());
}

TEST_F(Settings, FunctionTableEntriesArePresentByCountAndTopBit) {
  std::memset(obj_->m_functionInfo, 0, sizeof obj_->m_functionInfo);
  obj_->m_functionInfo[652] = 28;  // entries 0 to 27
  const Bytes e27 = U32(0x80000005);
  std::copy(e27.begin(), e27.end(), obj_->m_functionInfo + 654 + 4 * 27);
  uint32_t value = 0;
  EXPECT_FALSE(obj_->_FunctionTableEntry(27, &value));  // not read from the camera yet
  obj_->m_functionInfoValid = 1;
  EXPECT_TRUE(obj_->_FunctionTableEntry(27, &value));
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(obj_->_FunctionTableEntry(26, &value));  // bit 31 clear
  EXPECT_FALSE(obj_->_FunctionTableEntry(28, &value));  // beyond the count
  obj_->m_functionInfo[652] = 0xFF;                     // a count beyond the record
  obj_->m_functionInfo[653] = 0xFF;
  EXPECT_FALSE(obj_->_FunctionTableEntry(44, &value));
}

TEST_F(Settings, UILockWithoutMemoryAndNotificationCallback) {
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->setUILock(1), qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(
      LoggedPrefix("======================= qzLLCommObject::setUILock exit with err pPCMessage"));
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->resetUILock(), qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(
      LoggedPrefix("======================= qzLLCommObject::resetUILock exit with err pPCMessage"));
  EXPECT_TRUE(MutexFree());

  auto callback = [](uint32_t, const void*, uint32_t, uintptr_t) -> uint32_t { return 0; };
  EXPECT_EQ(obj_->setNotificationCallback(callback, 77), qzOK);
  EXPECT_EQ(obj_->m_notificationCB, +callback);
  EXPECT_EQ(obj_->m_notificationUserData, 77u);
  EXPECT_TRUE(MutexFree());
}

}  // namespace
}  // namespace rapitest
