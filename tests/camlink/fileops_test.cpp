// Camera file operations against a scripted camera: the bytes of every request family,
// bulk-in starts and their block size, block writes, drives, lists and time stamps.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "demem.h"
#include "rapi_fixture.h"

namespace rapitest {
namespace {

using FileOps = RapiFixture;

// A byte string with embedded NULs (a file list or a directory description).
Bytes Raw(const char* s, size_t n) { return Bytes(s, s + n); }

TEST_F(FileOps, PlainRequestsSendTheirPayloadAndCheckTheReply) {
  // id is the MessageId sent. replyId, err and replyData are the camera's answer, and expected is
  // what op must return.
  struct Case {
    const char* what;
    uint32_t id;
    Bytes payload;
    uint32_t replyId;  // as the camera answers
    uint32_t err;
    Bytes replyData;
    uint32_t expected;
    std::function<uint32_t(qzLLCommObject*)> op;
  };
  static const char kList[] = "A.JPG\0B.JPG\0";  // plus the literal's NUL: the closing one
  // Each reply id here is the request id plus 0x10000000 (0x11000005 gives 0x21000005). The empty
  // delete list is sent as one NUL, and the camera's 0x8C comes back as the result. Attributes
  // 0x12345 are sent as 0x2345. A reply id that belongs to another request gives
  // qzLLERROR_INVALID.
  const Case cases[] = {
      {"create folder",
       0x11000005,
       Text("\\DCIM\\100"),
       0x21000005,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->baseCreateDir("\\DCIM\\100"); }},
      {"remove folder",
       0x11000006,
       Text("\\DCIM"),
       0x21000006,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->baseRemoveDir("\\DCIM"); }},
      {"delete files",
       0x1100000d,
       Raw(kList, sizeof kList),
       0x2100000d,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->baseDeleteFiles(kList); }},
      {"delete with an empty list: one NUL",
       0x1100000d,
       {0},
       0x2100000d,
       0x8C,
       {},
       0x8C,
       [](qzLLCommObject* o) { return o->baseDeleteFiles(""); }},
      {"attributes keep the low 16 bits",
       0x1100000e,
       Cat({U32(0x2345), Raw(kList, sizeof kList)}),
       0x2100000e,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->baseSetFileAttributes(kList, 0x12345); }},
      {"string request",
       0x12000011,
       Cat({U32(0), U32(0), Bytes(160, 0), Text("hello")}),
       0x22000011,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->baseStringRequest("hello", 1, 2); }},
      {"seek",
       0x11000014,
       Cat({U32(7), U32(100), U32(2)}),
       0x21000014,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->seekFile(7, 100, 2); }},
      {"close",
       0x11000013,
       U32(0x42),
       0x21000013,
       0,
       {},
       qzOK,
       [](qzLLCommObject* o) { return o->closeFile(0x42); }},
      {"reply with another MessageId",
       0x11000005,
       Text("\\X"),
       0x21000006,
       0,
       {},
       qzLLERROR_INVALID,
       [](qzLLCommObject* o) { return o->baseCreateDir("\\X"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t tag = kTag;
    // Plain scripts one request and one reply, both carrying the same tag.
    device_->Expect(Plain(Pc(c.id, tag, c.payload), Response(c.replyId, tag, c.err, c.replyData)));
    EXPECT_EQ(c.op(obj_), c.expected);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    // The block mutex is free after every plain request, whether it succeeded or not.
    EXPECT_TRUE(MutexFree());
  }
  // The camera error 0x8C from the empty-list delete is logged in hex, without a prefix.
  EXPECT_TRUE(Logged("Delete file error(8c) from camera"));
}

TEST_F(FileOps, HandlesAreOpenedAndTheTagsLogged) {
  const uint32_t tag = kTag;
  // The reply carries tag 0xCAFE0001 instead of the one sent. openFile still succeeds and takes
  // the handle from the reply data.
  device_->Expect(Plain(Pc(0x11000012, tag, Text("\\DCIM\\A.JPG")),
                        Response(0x21000012, 0xCAFE0001, 0, U32(0x1234))));
  uint32_t handle = 0;
  EXPECT_EQ(obj_->openFile("\\DCIM\\A.JPG", &handle), qzOK);
  EXPECT_EQ(handle, 0x1234u);
  // The line shows the tag sent and the one the reply carried, whatever they are.
  EXPECT_TRUE(Logged(CheckConstLine(LastSentTag(), 0xCAFE0001)));
}

// A failed send: the plain exchange's check fails on the empty reply; seekFile returns
// the send's own error instead.
TEST_F(FileOps, FailedSendOfSeekReturnsTheTransportError) {
  uint32_t tag = kTag;
  // The send is refused, so seekFile returns PORT_FAILED, and the log line carries the send's
  // error code.
  device_->Expect({Send(0x0201, Pc(0x11000014, tag, Cat({U32(1), U32(2), U32(0)}))).Refused()});
  EXPECT_EQ(obj_->seekFile(1, 2, 0), qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in seekFile()."));

  tag = kTag;
  device_->Expect({Send(0x0201, Pc(0x11000013, tag, U32(1))).Refused()});
  // The same refused send makes closeFile fail its reply check instead, so it returns
  // qzLLERROR_INVALID, and the log names _rapiMultiMsgProc.
  EXPECT_EQ(obj_->closeFile(1), qzLLERROR_INVALID);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in _rapiMultiMsgProc()."));
  EXPECT_TRUE(MutexFree());
}

// _LenFileList counts every name with its NUL plus the list's closing NUL. For example,
// "AB\0CDE\0\0" is 3 + 4 + 1 = 8, and an empty list is its single NUL, 1.
TEST(FileLists, LengthsCountEveryNameAndTheClosingRecord) {
  struct ListCase {
    Bytes list;
    uint32_t length;
  };
  const ListCase lists[] = {{{0}, 1}, {Raw("A\0\0", 3), 3}, {Raw("AB\0CDE\0\0", 8), 8}};
  for (const ListCase& c : lists) {
    EXPECT_EQ(qzLLCommObject::_LenFileList(reinterpret_cast<const char*>(c.list.data())), c.length);
  }
  // Counts of the last tree: lead 0x41, "AB" and its NUL, and the empty second string's NUL make
  // 5. Then 0x02, "C" and its NUL make 3, and 0x7F with a NUL makes 2, giving 10 in all.
  const ListCase trees[] = {
      {{0x00, 0}, 2},  // only the closing record
      {Raw("\x01"
           "DCIM\0"
           "\x00\0",
           8),
       8},  // 1 + 4 + 1, then 2
      {Raw("\x40"
           "A\0"
           "XY\0"
           "\x00\0",
           8),
       8},  // second string with its NUL
      {Raw("\x41"
           "AB\0"
           "\0"
           "\x02"
           "C\0"
           "\x7F\0",
           10),
       10},  // empty second string
  };
  for (const ListCase& c : trees) {
    EXPECT_EQ(qzLLCommObject::_LenDirSubtree(c.list.data()), c.length);
  }
}

TEST_F(FileOps, BlockSizeComesFromFunctionTableEntryZero) {
  struct Case {
    bool valid;
    uint16_t count;
    uint32_t entry0;
    uint32_t blockSize;
  };
  // The block size comes from entry 0 only when the info is valid, the count is nonzero and bit 31
  // is set; otherwise it is 0x1400. 0xC0004000 still gives 0x4000, so bit 30 is dropped from the
  // size.
  const Case cases[] = {
      {false, 1, 0x80004000, 0x1400}, {true, 0, 0x80004000, 0x1400}, {true, 1, 0x00004000, 0x1400},
      {true, 1, 0x80004000, 0x4000},  {true, 1, 0xC0004000, 0x4000},
  };
  for (const Case& c : cases) {
    std::memset(obj_->m_functionInfo, 0, sizeof obj_->m_functionInfo);
    // The entry count is stored little-endian in bytes 652 and 653.
    obj_->m_functionInfo[652] = static_cast<uint8_t>(c.count);
    obj_->m_functionInfo[653] = static_cast<uint8_t>(c.count >> 8);
    const Bytes e = U32(c.entry0);
    // Entry 0 follows at byte 654, in U32's byte order.
    std::copy(e.begin(), e.end(), obj_->m_functionInfo + 654);
    obj_->m_functionInfoValid = c.valid ? 1 : 0;
    EXPECT_EQ(obj_->_BulkInBlockSize(), c.blockSize)
        << c.valid << " " << c.count << " " << std::hex << c.entry0;
  }
}

TEST_F(FileOps, BulkInStartsSendTheirRequestAndArmTheDataPhase) {
  // A camera that publishes block size 0x4000; the JPEG header part still uses 5120.
  std::memset(obj_->m_functionInfo, 0, sizeof obj_->m_functionInfo);
  // Count 1 and entry 0x80004000 match the valid case of the block-size test, so the requests
  // below should ask for 0x4000.
  obj_->m_functionInfo[652] = 1;
  const Bytes e = U32(0x80004000);
  std::copy(e.begin(), e.end(), obj_->m_functionInfo + 654);
  obj_->m_functionInfoValid = 1;

  // sizeof kTree is 14 (0xe): 1 lead byte, "DCIM" and its NUL (5), "*.JPG" and its NUL (6), the
  // 0x00 and the literal's NUL. The log line below reports this count.
  static const char kTree[] =
      "\x40"
      "DCIM\0"
      "*.JPG\0"
      "\x00";  // + literal NUL
  struct Case {
    const char* what;
    uint32_t id;
    Bytes payload;
    std::function<uint32_t(qzLLCommObject*, uint32_t*)> op;
  };
  // The whole file uses kind 0 and 0x4000, while the header part uses kind 1 and 0x1400 despite
  // the published size. readFile sends its handle, then the block size, then the count of 300.
  const Case cases[] = {
      {"whole file", 0x11000001, Cat({U32(0), U32(0x4000), Text("\\A.JPG")}),
       [](qzLLCommObject* o, uint32_t* n) { return o->getFile("\\A.JPG", n); }},
      {"JPEG header part", 0x11000001, Cat({U32(1), U32(0x1400), Text("\\A.JPG")}),
       [](qzLLCommObject* o, uint32_t* n) { return o->getJpegParsingHeader("\\A.JPG", n); }},
      {"read through a handle", 0x11000015, Cat({U32(9), U32(0x4000), U32(300)}),
       [](qzLLCommObject* o, uint32_t* n) { return o->readFile(9, 300, n); }},
      {"directory listing", 0x1100000b, Raw(kTree, sizeof kTree),
       [](qzLLCommObject* o, uint32_t* n) {
         return o->getDir(reinterpret_cast<const uint8_t*>(kTree), n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t tag = kTag;
    // StreamIn scripts the request and an announced length of 3. The ReadBulk step is used only
    // later, by usbReadData.
    device_->Expect(Join({StreamIn(Pc(c.id, tag, c.payload), 3), {ReadBulk(3, {1, 2, 3})}}));
    uint32_t length = 0;
    ASSERT_EQ(c.op(obj_, &length), qzOK);
    EXPECT_EQ(length, 3u);
    // After a start, the total holds the announced length and nothing has been read yet.
    EXPECT_EQ(obj_->m_total_data_length, 3u);
    EXPECT_EQ(obj_->m_read_data_length, 0u);
    // The mutex stays held from the start until all announced bytes are read. Reading the 3 bytes
    // releases it.
    EXPECT_FALSE(MutexFree());
    uint8_t buf[3];
    EXPECT_EQ(obj_->usbReadData(buf, 3), qzOK);
    EXPECT_TRUE(MutexFree());
  }
  EXPECT_TRUE(Logged("pPCmsg->MessageLength(1e) _LenDirSubtree(dirSubtrees)(e) in baseGetDirs()."));
}

TEST_F(FileOps, EmptyFileOrFailedStartArmsNothing) {
  uint32_t tag = kTag;
  // With an announced length of 0, getFile returns qzOK and length 0, arms no data phase and frees
  // the mutex at once.
  device_->Expect(StreamIn(Pc(0x11000001, tag, Cat({U32(0), U32(0x1400), Text("\\E")})), 0));
  uint32_t length = 77;
  EXPECT_EQ(obj_->getFile("\\E", &length), qzOK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());

  tag = kTag;
  // A refused send leaves the caller's length at 77 and arms nothing.
  device_->Expect(
      {Send(0x0202, Pc(0x11000001, tag, Cat({U32(0), U32(0x1400), Text("\\E")}))).Refused()});
  length = 77;
  EXPECT_EQ(obj_->getFile("\\E", &length), qzLLERROR_PORT_FAILED);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in baseGetFile()."));
  // The exit line is written on the failure path too; only its prefix is compared.
  EXPECT_TRUE(LoggedPrefix("======================= qzLLCommObject::getFile exit"));
  EXPECT_TRUE(MutexFree());
}

Bytes PutFileMessage(uint32_t tag, uint32_t kind, uint32_t offset, const std::string& path,
                     const Bytes& data) {
  // The put-file request is laid out as kind, offset, data length, path, and then the data itself.
  return Pc(
      0x11000003, tag,
      Cat({U32(kind), U32(offset), U32(static_cast<uint32_t>(data.size())), Text(path), data}));
}

TEST_F(FileOps, PutFileWritesAtMost64KiBAsOneDataPhase) {
  Bytes data(65536);
  // The i * 7 pattern makes any shifted or dropped byte show up in the compare.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint32_t tag = kTag;
  // The 0 is the camera's answer to the announcement. After the data phase, the camera replies
  // with eight zero bytes.
  device_->Expect(StreamOut(PutFileMessage(tag, 2, 0x20000, "\\F.BIN", data), 0,
                            Response(0x21000003, tag, 0, Bytes(8, 0))));
  // 65536 bytes, exactly 64 KiB, go out as one data phase, and putFile sends them as kind 2.
  EXPECT_EQ(obj_->putFile("\\F.BIN", 65536, 0x20000, data.data()), qzOK);
  EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());
  // The data phase goes out 100 ms after the camera accepted the announcement (the
  // clock moves only by the library's own pause).
  const std::vector<uint64_t> at = device_->Arrivals();
  ASSERT_EQ(at.size(), 4u);
  // The gaps of 0 show that this path has no pause other than the one before the data phase.
  EXPECT_EQ(at[1] - at[0], 0u);
  EXPECT_EQ(at[2] - at[1], 100u);
  EXPECT_EQ(at[3] - at[2], 0u);

  data.push_back(1);
  // One byte over 64 KiB is refused with qzLLERROR_INVALID by both putFile and putFileEx, with no
  // camera step scripted.
  EXPECT_EQ(obj_->putFile("\\F.BIN", 65537, 0, data.data()), qzLLERROR_INVALID);
  EXPECT_EQ(obj_->putFileEx("\\F.BIN", 65537, 5, 0, data.data()), qzLLERROR_INVALID);
  EXPECT_TRUE(MutexFree());
  EXPECT_FALSE(Logged("***** file path \\F.BIN ********\n\r.")) << "nothing built, nothing logged";

  // The receive message is allocated before the length is checked; the block is logged
  // only once its messages are there.
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->putFile("\\F.BIN", 65537, 0, data.data()), qzLLERROR_NO_MEMORY);
  camlink::testing::fail_next_allocations(1);
  // putFileEx with a valid length of 3 also fails at the first allocation, and no path line is
  // logged.
  EXPECT_EQ(obj_->putFileEx("\\F.BIN", 3, 5, 0, data.data()), qzLLERROR_NO_MEMORY);
  EXPECT_FALSE(Logged("***** file path \\F.BIN ********\n\r."));
  EXPECT_TRUE(MutexFree());
}

TEST_F(FileOps, PutFileExCarriesTheKindAndReturnsTheCamerasVerdict) {
  const Bytes data = {1, 2, 3};
  uint32_t tag = kTag;
  // The camera's errCode is the result; the reply's MessageId is not compared.
  device_->Expect(StreamOut(PutFileMessage(tag, 5, 12, "\\G", data), 0,
                            Response(0x12345678, tag, 0x8D, Bytes(8, 0))));
  // 0x8D is the camera's errCode, returned as it is, even though the reply id 0x12345678 matches
  // no request.
  EXPECT_EQ(obj_->putFileEx("\\G", 3, 5, 12, data.data()), 0x8Du);
  // The path, the offset (decimal) and the length (decimal) are each logged on their own line
  // ending in \n\r.
  EXPECT_TRUE(Logged("***** file path \\G ********\n\r."));
  EXPECT_TRUE(Logged("*****\t\toffset 12 *****\n\r."));
  EXPECT_TRUE(Logged("*****\t\tlength 3 *****\n\r."));

  // A refused announcement is returned and no data follows it.
  tag = kTag;
  device_->Expect(StreamOut(PutFileMessage(tag, 2, 0, "\\G", data), 0x99));
  // The camera's 0x99 is returned, and the write flag stays 0 because no data phase was armed.
  EXPECT_EQ(obj_->putFile("\\G", 3, 0, data.data()), 0x99u);
  EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(99) in basePutFile()."));

  // A failed data write is logged and returned.
  tag = kTag;
  const Bytes pc = PutFileMessage(tag, 2, 0, "\\G", data);
  // The wire steps are a length write to register 0x10 (64 plus the message size), then a 64-byte
  // acknowledgement read, then the bulk write of the message, which is refused here.
  device_->Expect({WriteRegister(0x10, Wire(0x0203, static_cast<uint32_t>(64 + pc.size()))),
                   ReadBulk(64, Wire(0x0303, 0)),
                   WriteBulk(Wire(0x0403, 0, pc)).TagAt(kTagOffset).Refused()});
  EXPECT_EQ(obj_->putFile("\\G", 3, 0, data.data()), qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("baseUSBWriteData has error(2000002) in basePutFile()."));
  EXPECT_TRUE(MutexFree());
}

// The steps of the drive-name list: announcement and one read of the whole list.
std::vector<Step> DriveStrings(uint32_t tag, const Bytes& list) {
  return Join({StreamIn(Pc(0x1100000a, tag), static_cast<uint32_t>(list.size())),
               {ReadBulk(static_cast<uint32_t>(list.size()), list)}});
}

std::vector<Step> DriveSpace(uint32_t tag, const std::string& drive, uint32_t err,
                             uint32_t capacity, uint32_t freeSpace) {
  // The drive's space request sends its name with a trailing backslash, and the reply carries
  // capacity, then free space.
  return Plain(Pc(0x11000009, tag, Text(drive)),
               Response(0x21000009, tag, err, Cat({U32(capacity), U32(freeSpace)})));
}

// The caller's area: 4 + 13 per record + the tail room, then guard bytes.
constexpr size_t kGuard = 8;
size_t AreaSize(uint16_t records) { return 4 + 13 * records + kDriveListTailRoom; }

TEST_F(FileOps, DrivesFillAsManyRecordsAsTheAreaHolds) {
  const Bytes twoDrives = Raw("A:\0B:\0\0", 7);
  uint32_t tag = kTag;
  // One record is requested but two drives exist, so only A: gets a space request.
  device_->Expect(Join({DriveStrings(tag, twoDrives), DriveSpace(tag, "A:\\", 0, 1000, 600)}));
  Bytes area(AreaSize(1) + kGuard, 0xEE);
  uint16_t count = 1;
  ASSERT_EQ(obj_->getDrives(area.data(), &count), qzOK);
  // count comes back as the camera's number of drives, 2, even though only one record was filled.
  EXPECT_EQ(count, 2u);
  // The area starts with the record count, then each record has 1, 0, 1, 0, capacity and free
  // space. The name follows at 4 + 12 = 16.
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 16),
            Cat({U32(1), Bytes{1, 0, 1, 0}, U32(1000), U32(600)}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 16)), "A:");
  // The guard bytes past the area are unchanged, so nothing was written beyond AreaSize.
  EXPECT_EQ(Bytes(area.end() - kGuard, area.end()), Bytes(kGuard, 0xEE));
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());

  // Two records: the first name is cut to its one byte; a failed space request gives 0.
  tag = kTag;
  device_->Expect(Join({DriveStrings(tag, twoDrives), DriveSpace(tag, "A:\\", 0, 1000, 600),
                        DriveSpace(tag, "B:\\", 0x8C, 5, 5)}));
  area.assign(AreaSize(2) + kGuard, 0xEE);
  count = 2;
  ASSERT_EQ(obj_->getDrives(area.data(), &count), qzOK);
  EXPECT_EQ(count, 2u);
  // Each record takes 13 bytes, so the second starts at 4 + 13 = 17 and its name at 17 + 12 = 29.
  // The last name runs on into the tail room as the full "B:".
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 30),
            Cat({U32(2), Bytes{1, 0, 1, 0}, U32(1000), U32(600), Bytes{0}, Bytes{1, 0, 1, 0},
                 U32(0), U32(0), Bytes{'B'}}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 29)), "B:");
  EXPECT_EQ(Bytes(area.end() - kGuard, area.end()), Bytes(kGuard, 0xEE));
}

TEST_F(FileOps, DriveListsThatDoNotFitAreRefused) {
  // Announced longer than the 32-byte area: nothing is read.
  uint32_t tag = kTag;
  // The announced length of 33 is over the area's 32 bytes, so no ReadBulk step is scripted.
  device_->Expect(StreamIn(Pc(0x1100000a, tag), 33));
  Bytes area(AreaSize(1), 0xEE);
  uint16_t count = 1;
  EXPECT_EQ(obj_->getDrives(area.data(), &count), qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("ReadLength > sizeof(qzStr31) in _rapiGetLogicalDriveStrings()."));
  // count is left as the caller set it whenever the list is refused.
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(MutexFree());

  // A name of 31 characters leaves no room for the list's end.
  tag = kTag;
  device_->Expect(DriveStrings(tag, Bytes(32, 'Z')));
  EXPECT_EQ(obj_->getDrives(area.data(), &count), qzLLERROR_PORT_FAILED);
  EXPECT_EQ(count, 1u);
  // The whole area is compared, which shows nothing was written before the refusal.
  EXPECT_EQ(area, Bytes(AreaSize(1), 0xEE));
  EXPECT_TRUE(MutexFree());
}

TEST_F(FileOps, FileTimesAreSentAsLocalStandardTime) {
  ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");  // daylight saving time is not applied
  const int32_t summer = 1720000000;                 // July 2024, UTC
  const uint32_t tag = kTag;
  // The sent time is summer + 3600: CET's one-hour standard offset is added, without the summer
  // hour. The name is followed by an extra zero byte.
  device_->Expect(Plain(Pc(0x1100000f, tag, Cat({U32(summer + 3600), Text("A.JPG"), Bytes{0}})),
                        Response(0x2100000f, tag, 0)));
  EXPECT_EQ(obj_->baseSetFileTimes("A.JPG\0", summer), qzOK);
}

TEST_F(FileOps, ReservedOperationOnlyTakesTheMutex) {
  // reservedOperation returns qzOK with no camera step scripted, and the block mutex is free again
  // afterwards.
  EXPECT_EQ(obj_->reservedOperation(1, 2, 3), qzOK);
  EXPECT_TRUE(MutexFree());
}

}  // namespace
}  // namespace rapitest
