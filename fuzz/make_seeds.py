#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a short, well-formed session in the input layout its target reads (see the
comment at the top of each fuzz_*.cpp), so that fuzzing starts from the paths a real
camera or host takes instead of from noise. Files whose names start with "regress-" are
inputs saved from fuzzing runs that once found a fault, kept as regressions; this script
leaves them alone.

    python3 fuzz/make_seeds.py
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v & 0xFFFF)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(bytes(data))


# ---- fuzz_notification_pieces ----------------------------------------------------------

def notification(code, payload=b''):
    return u32(0) + u32(code) + u32(12 + len(payload)) + payload


def pieces(message, sizes):
    """The message cut into pieces of the given sizes (the rest as one more piece)."""
    out, pos = b'', 0
    for n in sizes + [len(message)]:
        if pos >= len(message):
            break
        chunk = message[pos:pos + n]
        out += bytes([len(chunk) - 1]) + chunk
        pos += len(chunk)
    return out


def notification_seeds():
    t = 'fuzz_notification_pieces'
    cover = notification(0x40003, u32(0))
    write(t, 'whole', pieces(cover, []))
    write(t, 'split-8-8', pieces(cover, [8]))
    write(t, 'split-3s', pieces(notification(0x40001), [3, 3, 3]))
    write(t, 'longest', pieces(notification(0x40002, bytes(range(52))), []))
    too_long = u32(0) + u32(0x40004) + u32(100) + bytes(88)
    write(t, 'too-long-then-next', pieces(too_long, [64]) + pieces(notification(0x40005), []))
    not_one = u32(0) + u32(0x1234) + u32(0) + u32(0)
    write(t, 'ignored-inside', pieces(cover, [12]) + pieces(not_one, []) + pieces(cover[12:], []))
    write(t, 'two-in-a-row', pieces(cover, [12]) + pieces(notification(0x4000d, b'\x01\x02'), []))


# ---- fuzz_camera_answers -------------------------------------------------------------

class Answers:
    """Builds an input of fuzz_camera_answers: the device's answers from the front, the
    client's choices from the back (stored reversed)."""

    AT_ONCE = 4  # a "how" byte: the request completes inside the call

    def __init__(self):
        self.front = bytearray()
        self.choices = []

    # The client's choices, in the order the client takes them.
    def pick(self, *values):
        self.choices += list(values)
        return self

    def choice_u16(self, v):
        self.choices += [v & 0xFF, (v >> 8) & 0xFF]
        return self

    def choice_u32(self, v):
        self.choice_u16(v & 0xFFFF)
        self.choice_u16(v >> 16)
        return self

    # The device's answers, in the order the library asks.
    def reg_read(self, data):
        self.front += bytes([self.AT_ONCE]) + data

    def reg_write(self):
        self.front.append(self.AT_ONCE)

    def version(self):
        self.front += bytes([self.AT_ONCE]) + u32(1) + u32(0) + u32(0)

    def bulk_write(self):
        self.front.append(self.AT_ONCE)

    def raw(self, data):
        """A bulk read answered with exactly these bytes (the whole length asked for)."""
        self.front += bytes([self.AT_ONCE, 1]) + data

    def reply(self, data=b'', err=0):
        """The Remote API response to the last command, with `data` as its reply data."""
        shape = 4 if err else 0
        self.front += bytes([self.AT_ONCE, shape])
        if err:
            self.front += u32(err)
        self.front += data

    def announced(self, length):
        """The answer to a command with bulk-in data: the length of the data phase."""
        if length > 255:
            self.front += bytes([self.AT_ONCE, 2]) + u32(length)
        else:
            self.front += bytes([self.AT_ONCE, 0, length])

    def accepted(self):
        """The answer to a bulk-out announcement: accepted."""
        self.front += bytes([self.AT_ONCE, 0])

    def return_code(self, code=0):
        self.front += bytes([self.AT_ONCE, 2 if code else 0])
        if code:
            self.front += u32(code)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.choices))

    # ---- Whole operations ----
    def property(self, model=b'Kavro S10', owner=b'Owner', flags=0x80000000):
        return u32(flags) + u32(0x01000200) + model.ljust(32, b'\0') + owner.ljust(32, b'\0')

    def request(self, data=b'', err=0):
        self.reg_write()
        self.reply(data, err)

    def connect(self):
        self.pick(0, 1)  # connect, kind 0
        self.reg_read(b'\x43')  # wake-up: ready
        self.reg_read(bytes(64) + u32(0x20001) + u32(0) + u32(1) + u32(0x40) + u32(0x10000) + u32(0))
        self.reg_write()        # set negotiation
        self.return_code(0)
        self.version()          # the notification service's driver version
        self.request(self.property())
        info = bytearray(832)
        info[652:654] = u16(28)
        info[654:658] = u32(0x80001000)          # entry 0: bulk-in block size
        info[654 + 4 * 27:658 + 4 * 27] = u32(0x80000001)  # entry 27: post-connect wanted
        self.request(bytes(info))
        self.request()          # post-connect request
        return self

    def disconnect(self):
        self.pick(1)
        self.reg_read(bytes(64) + u32(0))  # shut-down: return code 0
        return self


def answer_seeds():
    t = 'fuzz_camera_answers'
    a = Answers().connect()
    a.pick(8)
    a.request(a.property(model=b'Kavro S10 IS'))
    a.pick(6, 2)
    a.request(a.property(owner=b'Someone'))
    a.pick(6, 5)
    a.request(a.property())
    a.pick(6, 9)
    a.pick(6, 3)
    a.request(u32(1000000) + u32(0) + u32(0))
    a.pick(9)
    a.request(a.property())
    a.disconnect()
    write(t, 'connect-settings', a.data())

    a = Answers().connect()
    a.pick(2, 1)  # getDrives, room for one record
    a.reg_write()
    a.announced(4)
    a.raw(b'A:\0\0')
    a.request(u32(1 << 20) + u32(1 << 19))
    listing = b''
    for attr, size, path in [(0x10, 0, b'A:\\DCIM'), (0x20, 1234, b'A:\\DCIM\\IMG_0001.JPG')]:
        listing += bytes([attr]) + u32(size) + u32(1000000) + path + b'\0'
    a.pick(3, 0)  # getDir of A:\ (all levels)
    a.reg_write()
    a.announced(len(listing))
    a.choice_u16(len(listing) - 1)  # read it in one piece
    a.raw(listing)
    a.disconnect()
    write(t, 'drives-listing', a.data())

    a = Answers().connect()
    a.pick(4, 0, 0)  # getFile A:\DCIM\IMG_0001.JPG
    a.reg_write()
    a.announced(20)
    a.choice_u16(9)
    a.raw(bytes(range(10)))
    a.choice_u16(9)
    a.raw(bytes(range(10, 20)))
    a.pick(5, 0, 1).choice_u16(16).pick(0).choice_u32(0)  # putFile of 16 bytes at 0
    a.reg_write()
    a.accepted()
    a.bulk_write()
    a.reply(u32(16) + u32(0))
    a.pick(16, 0, 0, 0)  # openFile A:\DCIM\IMG_0001.JPG
    a.request(u32(7))
    a.pick(16, 7, 1).choice_u16(100)  # readFile(7, 100)
    a.reg_write()
    a.announced(3)
    a.choice_u16(2)
    a.raw(b'abc')
    a.pick(16, 7, 3)  # closeFile(7)
    a.request()
    write(t, 'files', a.data())

    a = Answers().connect()
    a.pick(12, 3, 0, 4)  # releaseControlEx(code 3, no parameters, 4 bytes of reply)
    a.request(u32(2048))
    a.pick(15, 2)  # getCameraRecords, two records
    a.request(u32(2) + u32(16) + bytes(12))
    a.request(bytes(range(16)))
    a.request(bytes(range(16, 32)))
    a.pick(13, 0)  # view-finder data
    a.reg_write()
    a.announced(8)
    a.choice_u16(7)
    a.raw(bytes(8))
    a.pick(10, 0).choice_u32(1)  # setUILock(1), busy
    a.request(err=0x81)
    a.pick(18, 1)  # reset the bulk-in pipe
    a.reg_write()
    write(t, 'release-records', a.data())

    a = Answers()
    a.pick(0, 1)
    for _ in range(3):
        a.reg_read(b'\x49')  # waking up
    a.reg_read(b'\x43')
    a.reg_read(bytes(64) + u32(0x10000) + bytes(20))  # a Remote API too old
    a.pick(0, 1)
    a.reg_read(b'\x41')  # already connected: take over the negotiated values
    a.reg_read(bytes(64) + u32(0x20001) + bytes(20))
    a.reg_read(bytes(64) + u32(1) + u32(0x40) + u32(0x10000) + u32(0))
    a.request(a.property(model=b'KavroX' + b'Y' * 26))  # a name that fills its field
    write(t, 'wake-up-and-in-use', a.data())

    rng = random.Random(20240601)
    write(t, 'noise', bytes(rng.randrange(256) for _ in range(600)))


# ---- fuzz_camsim_requests ------------------------------------------------------------

MESSAGE_IDS = [
    0x11000001, 0x11000003, 0x11000005, 0x11000006, 0x11000009, 0x1100000a, 0x1100000b,
    0x1100000d, 0x1100000e, 0x1100000f, 0x11000012, 0x11000013, 0x11000014, 0x11000015,
    0x11001001, 0x11001004, 0x11001005, 0x11001006, 0x11001007, 0x12000001, 0x12000003,
    0x12000004, 0x12000005, 0x12000006, 0x12000007, 0x12000008, 0x12000009, 0x1200000a,
    0x12000011, 0x12000013, 0x12000017, 0x12000018, 0x12000019, 0x1200001a, 0x1200001b,
    0x1200001c, 0x1200001d, 0x1200001f, 0x12000020, 0x12000021, 0x12000022, 0x12000023,
    0x12000024, 0x12001002, 0x12001003,
]


class Requests:
    """Builds an input of fuzz_camsim_requests: payload bytes from the front, the host's
    choices from the back (stored reversed)."""

    def __init__(self):
        self.front = bytearray()
        self.choices = []
        self.tag = 0x100

    def pick(self, *values):
        self.choices += list(values)
        return self

    def choice_u16(self, v):
        self.choices += [v & 0xFF, (v >> 8) & 0xFF]

    def choice_u32(self, v):
        self.choice_u16(v & 0xFFFF)
        self.choice_u16(v >> 16)

    def remote_api(self, message_id, payload):
        self.pick(MESSAGE_IDS.index(message_id))
        self.choice_u16(len(payload))
        self.front += payload
        self.tag += 1
        self.choice_u32(self.tag)

    def drain(self, reads):
        """Reads with the large buffer: `reads` answers, then one that finds nothing."""
        self.pick(*([1] * (reads + 1)))

    def command(self, message_id, payload=b'', stream_in=False, data_phase=True):
        self.pick(0, 1, 1 if stream_in else 0)  # a command, no broken fields
        self.remote_api(message_id, payload)
        self.drain(2 if stream_in and data_phase else 1)

    def bulk_out(self, message_id, payload):
        self.pick(2, 1)
        self.remote_api(message_id, payload)
        self.drain(1)   # the announcement's answer
        self.pick(1)    # the message in one piece
        self.drain(1)   # the response

    def negotiate(self):
        self.pick(5, 1)  # the values the camera proposed
        self.drain(1)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.choices))


def cstr(text):
    return text.encode('latin-1') + b'\0'


def camsim_seeds():
    t = 'fuzz_camsim_requests'
    r = Requests()
    r.negotiate()
    r.command(0x12000001)
    r.command(0x1100000a, stream_in=True)
    r.command(0x11000009, cstr('A:\\'))
    r.command(0x1100000b, b'\x01' + cstr('A:\\') + b'\0\0', stream_in=True)
    r.command(0x11000001, u32(0) + u32(0x1000) + cstr('A:\\DCIM\\IMG_0001.JPG'), stream_in=True)
    r.command(0x11000001, u32(1) + u32(0x1000) + cstr('A:\\DCIM\\IMG_0002.JPG'), stream_in=True)
    write(t, 'listing-and-files', r.data())

    r = Requests()
    r.negotiate()
    text = b'written by the host\n'
    r.bulk_out(0x11000003, u32(2) + u32(0) + u32(len(text)) + cstr('A:\\DCIM\\NEW.TXT') + text)
    r.command(0x11000012, cstr('A:\\DCIM\\NEW.TXT'))
    r.command(0x11000015, u32(1) + u32(0x1000) + u32(8), stream_in=True)
    r.command(0x11000014, u32(1) + u32(2) + u32(0))
    r.command(0x11000015, u32(1) + u32(0x1000) + u32(100), stream_in=True)
    r.command(0x11000013, u32(1))
    r.command(0x11000005, cstr('A:\\NEWDIR'))
    r.command(0x1100000e, u32(0x01) + cstr('A:\\DCIM\\NEW.TXT') + b'\0')
    r.command(0x1100000f, u32(1000) + cstr('A:\\README.TXT') + b'\0')
    r.command(0x1100000d, cstr('A:\\README.TXT') + b'\0')
    r.command(0x11000006, cstr('A:\\EMPTY'))
    write(t, 'write-and-change', r.data())

    r = Requests()
    r.negotiate()
    for path in ['A:\\..\\SECRET.TXT', 'A:\\OUT.TXT', 'A:\\UP\\SECRET.TXT', 'A:\\SIBLING\\SECRET.TXT',
                 'A:\\DCIM\\ABS.JPG', 'A:\\DCIM\\SAME.JPG', 'A:\\UP\\card2\\SECRET.TXT']:
        r.command(0x11000001, u32(0) + u32(0x1000) + cstr(path), stream_in=True, data_phase=False)
    r.command(0x1100000b, b'\x01' + cstr('A:\\UP') + b'\x41' + cstr('A:\\') + cstr('*.TXT') + b'\0\0',
              stream_in=True, data_phase=False)
    r.command(0x11000005, cstr('A:\\UP\\EVIL'))
    r.command(0x1100000d, cstr('A:\\OUT.TXT') + cstr('A:\\UP\\SECRET.TXT') + b'\0')
    r.command(0x1100000e, u32(0x01) + cstr('A:\\OUT.TXT') + b'\0')
    r.command(0x1100000f, u32(5) + cstr('A:\\SIBLING\\SECRET.TXT') + b'\0')
    text = b'escape'
    r.bulk_out(0x11000003, u32(2) + u32(0) + u32(len(text)) + cstr('A:\\UP\\SECRET.TXT') + text)
    r.bulk_out(0x11000003, u32(1) + u32(0) + u32(len(text)) + cstr('A:\\OUT.TXT') + text)
    write(t, 'paths-outside', r.data())

    r = Requests()
    r.negotiate()
    r.command(0x12000013, u32(1) + u32(0))
    r.command(0x12000013, u32(3) + u32(0))
    r.command(0x12000017, u32(0) + u32(0x1000) + u32(0) + u32(0), stream_in=True)
    payload = b'customize data'
    r.bulk_out(0x12000024, u32(5) + u32(0) + u32(0) + u32(len(payload)) + payload)
    r.command(0x12000023, u32(0) + u32(5) + u32(0x1000) + u32(0x1000), stream_in=True)
    r.command(0x12000021)
    r.command(0x12000022)
    r.command(0x1200001b, u32(1))
    r.command(0x12000005, cstr('New owner'))
    r.command(0x12000011, bytes(168) + cstr('a string'))
    r.command(0x1200001a, bytes(16))
    write(t, 'release-and-settings', r.data())

    r = Requests()
    for code_index in range(8):  # every register read the camera knows, at its length
        r.pick(3, code_index, 1, 1)
    r.pick(9)
    line = b'event 0x40003 00000000 split=4,8'
    r.front += line + b'\0'
    for _ in range(4):
        r.pick(8, 64)  # interrupt waits
    r.pick(9)
    r.front += b'unplug\0'
    r.pick(10)
    r.pick(9)
    r.front += b'replug\0'
    r.pick(10)
    write(t, 'registers-events-control', r.data())

    # Every line of the control language, each followed by a request that meets it (with
    # the number of answers that request then gets).
    r = Requests()
    r.negotiate()
    for line, answers in [
            ('busy 1', 1), ('battery 0x16', 1), ('card full', 1), ('card notfull', 1),
            ('card absent', 1), ('card present', 1), ('model Kavro Z', 1),
            ('owner Some One', 1), ('firmware 0x01020304', 1), ('wakeup 0x49,0x43', 1),
            ('negotiation-result 0', 1), ('delay 10 1', 0), ('short 4 1', 1),
            ('category 0x0303 1', 1), ('refuse-announce 0x81 1', 1),
            ('unplug-on-request 0x12000008', 1),
            ('event-on-request 0x12000001 0x40003 00000000', 1), ('status', 1),
            ('unplug-after-in 100', 0), ('replug', 1), ('unplug-after-out 10', 1),
            ('no-such-line 1', 1)]:
        r.pick(9)
        r.front += line.encode() + b'\0'
        r.pick(0, 1, 0)
        r.remote_api(0x12000001, b'')
        r.drain(answers)
    r.command(0x1200001b, u32(1))
    r.pick(8, 64)  # the event queued when the property request came
    write(t, 'control-lines', r.data())

    # A file the host writes and then reads back by its JPEG header part; listings with
    # name patterns.
    r = Requests()
    r.negotiate()
    jpeg = (b'\xFF\xD8' + b'\xFF\xE1\x00\x08Exif\x00\x00' + b'\xFF\xFF\xD0'
            + b'\xFF\xDB\x00\x04\x01\x02' + b'\xFF\xDA\x00\x06\x01\x02\x03\x04' + b'scan\xFF\xD9')
    r.bulk_out(0x11000003, u32(2) + u32(0) + u32(len(jpeg)) + cstr('A:\\DCIM\\HOST.JPG') + jpeg)
    r.command(0x11000001, u32(1) + u32(0x1000) + cstr('A:\\DCIM\\HOST.JPG'), stream_in=True)
    r.command(0x11000001, u32(1) + u32(8) + cstr('A:\\DCIM\\HOST.JPG'), stream_in=True)
    r.command(0x1100000b, b'\x40' + cstr('A:\\DCIM') + cstr('*.J?G') + b'\0\0', stream_in=True)
    r.command(0x1100000b, b'\x41' + cstr('A:\\') + cstr('*0*') + b'\0\0', stream_in=True)
    write(t, 'jpeg-header-and-patterns', r.data())

    rng = random.Random(20240602)
    write(t, 'noise', bytes(rng.randrange(256) for _ in range(700)))


# ---- fuzz_socket_frames --------------------------------------------------------------

OP_HELLO, OP_VERSION, OP_READ_REG, OP_WRITE_REG, OP_READ_BULK, OP_WRITE_BULK, OP_WAIT, \
    OP_CANCEL, OP_CONTROL = range(1, 10)


def request(op, rid, code=0, length=0, payload=b''):
    if payload:
        length = len(payload)
    return bytes([op]) + u32(rid) + u32(code) + u32(length) + payload


def reply(rid, status=0, count=0, payload=b''):
    return u32(rid) + u32(status) + u32(count) + u32(len(payload)) + payload


def transport(category, payload=b'', param=0):
    return u32(len(payload)) + u16(category) + u32(param) + bytes(54) + payload


def socket_seeds():
    t = 'fuzz_socket_frames'
    daemon = b'\x00'
    write(t, 'daemon-session', daemon
          + request(OP_HELLO, 0, code=1)
          + request(OP_VERSION, 1, length=12)
          + request(OP_READ_REG, 2, code=0x55, length=1)
          + request(OP_READ_REG, 3, code=0x01, length=88)
          + request(OP_CONTROL, 4, payload=b'status')
          + request(OP_READ_BULK, 5, length=64)
          + request(OP_CANCEL, 0, code=5))
    negotiation = transport(0, u32(1) + u32(0x40) + u32(0x10000) + u32(0))
    write(t, 'daemon-negotiation', daemon
          + request(OP_HELLO, 0, code=1)
          + request(OP_WRITE_REG, 1, code=0x11, payload=negotiation)
          + request(OP_READ_BULK, 2, length=68)
          + request(OP_CONTROL, 3, payload=b'event 0x40003 00000000')
          + request(OP_WAIT, 4, length=64)
          + request(OP_WRITE_BULK, 5, payload=b'unannounced')
          + request(OP_WAIT, 6, length=64)
          + request(OP_CANCEL, 0, code=6))
    write(t, 'daemon-broken', daemon
          + request(OP_HELLO, 0, code=2)
          + request(OP_READ_BULK, 1, length=0x7FFFFFFF)
          + bytes([0x77]) + bytes(12))

    def client(plan, hello, sizes, register_length, main, interrupt=b''):
        return (b'\x01' + bytes([plan, hello]) + bytes(sizes) + bytes([register_length])
                + u16(len(main)) + main + interrupt)

    # Two bulk reads, a bulk write, an interrupt wait and a register read, all answered.
    plan = 2 | 4 | 8 | (1 << 5)
    main = (reply(1, 0, 16, bytes(range(16))) + reply(2, 0, 5, b'short')
            + reply(3, 0, 8) + reply(4, 0, 4, b'\x43\0\0\0'))
    event = u32(0) + u32(0x40003) + u32(16) + u32(0)
    write(t, 'client-answered', client(plan, 0, [16, 8], 4, main, reply(1, 0, 16, event)))
    # A read withdrawn before its answer came: the late answer is skipped.
    plan = 1 | 16 | (3 << 5)
    main = reply(1, 3) + reply(2, 0, 12, u32(1) + u32(0) + u32(0))
    write(t, 'client-cancelled', client(plan, 0, [32], 0, main))
    # Replies that break the framing: more bytes than asked, an unknown id.
    plan = 1 | (2 << 5)
    write(t, 'client-too-long', client(plan, 0, [4], 8, reply(1, 0, 8, bytes(8))))
    write(t, 'client-unknown-id', client(1 | 8, 0, [4], 0, reply(9, 0, 0), reply(5, 1)))
    # A greeting that is not one.
    write(t, 'client-bad-hello', b'\x01' + bytes([1, 1]) + reply(0, 1) + bytes(4))


# ---- fuzz_descriptor -----------------------------------------------------------------

def descriptor_seeds():
    t = 'fuzz_descriptor'
    tail = b'[Camera Model Name]\nKavro 5\n[Firmware Version]\n1.1.0\n[CF Capacity]\n2000\n'
    # First byte: the read size (1 + b % 64), then the file.
    write(t, 'valid', b'\x07[Firmware Folder Name]\nFIRM\n\n[Firmware File Name]\nA.BIN\n' + tail)
    write(t, 'valid-crlf', b'\x3f' + (b'[Firmware File Name]\nA.BIN\n' + tail).replace(b'\n', b'\r\n'))
    write(t, 'no-break-at-end', b'\x00[Firmware File Name]\nA\n' + tail[:-1])
    write(t, 'unknown-header', b'\x05[Firmware File Name]\nA\n' + tail + b'[Other]\n')
    write(t, 'two-versions', b'\x02[Firmware Version]\n1\n[Firmware File Name]\nA\n' + tail)
    write(t, 'capacities', b'\x10[Firmware File Name]\nA\n[CF Capacity]\n-5\n[CF Capacity]\n'
          b' +99999999999x\n[CF Capacity]\n0\n' + tail)
    write(t, 'long-line', b'\x3f[Firmware File Name]\n' + b'x' * 300 + b'\n' + b'y' * 259 + b'\n' + tail)
    write(t, 'nul-and-cr', b'\x01[Firmware File Name]\nA\x00B\n\x00\nC\rD\r\n' + tail + b'\r')


def main():
    notification_seeds()
    answer_seeds()
    camsim_seeds()
    socket_seeds()
    descriptor_seeds()


if __name__ == '__main__':
    main()
