#!/usr/bin/env python3
"""Writes the starting corpus of frame_fuzz into fuzz/corpus/frame/.

An input of frame_fuzz is a script of steps read through FuzzedDataProvider:
numbers are taken from the end of the input, byte strings from its front. A
Script collects both in the order the harness consumes them and lays them
out that way, so each file below reads as the steps it drives. Run it again
whenever the harness changes the order in which a step consumes its input.
"""
import os
import struct
import sys

ACCEPT, CLOSE, CHUNK, FILL, REPORT, LOOKUP, STRAY = range(7)
MAX_OPEN = 160
MAX_CHUNK = 4096
MAX_FILL = 1048576 + 16
MAX_NAME = 40
MAX_PEER_IP = 48


def frame(msg_id, body):
    return struct.pack("<II", len(body) + 8, msg_id) + body


def field(number, payload):
    """A length-delimited protobuf field (numbers below 16)."""
    return bytes([number << 3 | 2]) + varint(len(payload)) + payload


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def report_body(json_bytes):
    return field(1, json_bytes)


def lookup_body(name):
    return field(1, name)


class Script:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order consumed; laid out reversed
        self.open = 0
        self.closed = 0

    def number(self, value, low, high):
        span = high - low
        octets = []
        offset = 0
        while offset < 64 and (span >> offset) > 0:
            octets.append(0)
            offset += 8
        encoded = value - low
        for i in range(len(octets)):
            octets[len(octets) - 1 - i] = (encoded >> (8 * i)) & 0xFF
        self.back += bytes(octets)

    def text(self, data, max_length):
        assert len(data) <= max_length
        self.front += data.replace(b"\\", b"\\\\")
        if len(data) < max_length:
            self.front += b"\\."

    def pick(self, index):
        if self.open:
            self.number(index, 0, self.open - 1)

    def accept(self, ip=b"127.0.0.1", port=40000):
        self.number(ACCEPT, 0, 6)
        self.text(ip, MAX_PEER_IP)
        self.number(port, 0, 65535)
        self.open += 1

    def close(self, index):
        self.number(CLOSE, 0, 6)
        self.pick(index)
        self.open -= 1
        self.closed += 1

    def chunk(self, index, data):
        self.number(CHUNK, 0, 6)
        self.pick(index)
        self.number(len(data), 0, MAX_CHUNK)
        self.front += data

    def fill(self, index, byte, count):
        self.number(FILL, 0, 6)
        self.pick(index)
        # The harness reads the byte as a char, signed on the fuzzing hosts.
        self.number(byte - 256 if byte > 127 else byte, -128, 127)
        self.number(count, 0, MAX_FILL)

    def report(self, index, json_text, cut):
        """A report whose text is taken as it is, in two reads cut at `cut`."""
        self.number(REPORT, 0, 6)
        self.pick(index)
        self.number(0, 0, 2)  # the text as it is
        self.text(json_text.encode(), MAX_CHUNK)
        size = len(frame(8192, report_body(json_text.encode())))
        self.number(cut, 0, size)

    def lookup(self, index, name, cut):
        """Only after raw reports: the step then reads no name choice."""
        self.number(LOOKUP, 0, 6)
        self.pick(index)
        self.text(name, MAX_NAME)
        self.number(cut, 0, len(frame(8194, lookup_body(name))))

    def stray_to_closed(self, which, data):
        self.number(STRAY, 0, 6)
        self.number(1, 0, 255)
        self.number(which, 0, self.closed - 1)
        self.text(data, MAX_CHUNK)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def report_head(text_length, text_start):
    """A report frame up to the first bytes of its text, for texts that
    runs of one byte (fill) complete."""
    body_length = 1 + len(varint(text_length)) + text_length
    return struct.pack("<II", body_length + 8, 8192) + b"\x0A" + varint(text_length) + text_start


def report_json(name, state="OPEN", port=7001):
    return '{"addr":"10.0.0.7","port":%d,"server":"%s","state":"%s","time":1700000000}' % (
        port, name, state)


def corpus():
    inputs = {}

    s = Script()
    s.accept()
    s.chunk(0, bytes.fromhex("0D000000022000000A03616263"))
    inputs["worked_lookup"] = s

    s = Script()
    s.accept()
    s.chunk(0, bytes.fromhex("0D000000012000000D01000000"))
    inputs["worked_reply_sent_by_a_peer"] = s

    s = Script()
    s.accept()
    s.chunk(0, frame(8192, report_body(report_json("alpha").encode())))
    s.chunk(0, frame(8194, lookup_body(b"alpha")))
    inputs["report_then_lookup_frames"] = s

    s = Script()
    s.accept()
    s.accept(b"::ffff:127.0.0.1", 40001)
    s.report(0, report_json("beta", "open"), 5)
    s.lookup(1, b"beta", 3)
    s.report(1, report_json("beta"), 17)
    s.lookup(0, b"beta", 9)
    s.lookup(1, b"gamma", 0)
    inputs["report_then_lookup_steps"] = s

    s = Script()
    s.accept()
    whole = frame(8192, report_body(report_json("delta").encode())) + frame(
        8194, lookup_body(b"delta"))
    at = 0
    for size in (1, 3, 7, 2, 11, 5, 13):
        s.chunk(0, whole[at:at + size])
        at += size
    s.chunk(0, whole[at:])
    inputs["frames_split_odd"] = s

    s = Script()
    s.accept()
    s.accept()
    s.chunk(0, frame(8194, lookup_body(b"abc")) + frame(8194, lookup_body(b"abc"))[:3])
    s.chunk(1, bytes.fromhex("01001000022000000A03616263"))
    s.chunk(1, frame(8194, lookup_body(b"abc")))
    s.chunk(0, frame(8194, lookup_body(b"abc"))[3:])
    s.chunk(1, bytes.fromhex("FFFFFFFF02200000"))
    inputs["length_out_of_range"] = s

    s = Script()
    s.accept()
    s.chunk(0, bytes.fromhex("04000000") + frame(8194, lookup_body(b"x")))
    s.accept()
    s.chunk(1, bytes.fromhex("0700000002200000"))
    inputs["length_below_header"] = s

    s = Script()
    s.accept()
    name_bytes = 1048576 - 8 - 1 - 3
    s.chunk(0, struct.pack("<II", 1048576, 8194) + b"\x0A" + varint(name_bytes))
    s.fill(0, ord("n"), name_bytes)
    s.chunk(0, frame(8194, lookup_body(b"n")))
    inputs["largest_frame"] = s

    s = Script()
    s.accept()
    for msg_id in (4097, 4098, 4099, 4100, 4101, 4102, 4103, 4104, 8193, 8195, 0):
        s.chunk(0, frame(msg_id, bytes.fromhex("0A0161")))
    s.chunk(0, frame(8192, b"") + frame(8194, b"") + frame(8192, b"\x0A\x00"))
    s.chunk(0, frame(8194, b"\x08\x01") + frame(8194, b"\x0A\x05\x61\x62"))
    s.chunk(0, frame(8192, report_body(b"not json")) + frame(8192, report_body(b"[1,2]")))
    inputs["every_id_and_bad_bodies"] = s

    s = Script()
    for i in range(70):
        s.accept(b"10.1.%d.%d" % (i // 250, i % 250), 30000 + i)
        s.chunk(i, frame(8192, report_body(report_json("s%d" % i).encode()))[:i % 13 + 1])
    for i in range(70):
        s.chunk(i, frame(8192, report_body(report_json("s%d" % i).encode()))[i % 13 + 1:])
    s.close(3)
    s.close(10)
    s.accept()
    s.chunk(68, frame(8194, lookup_body(b"s3")) + frame(8194, lookup_body(b"s69")))
    inputs["table_growth_with_partial_frames"] = s

    s = Script()
    s.accept()
    s.chunk(0, frame(8194, lookup_body(b"x"))[:6])
    s.close(0)
    s.stray_to_closed(0, frame(8194, lookup_body(b"x")))
    s.accept()
    s.chunk(0, frame(8194, lookup_body(b"x")))
    inputs["bytes_after_close"] = s

    # A line comment ends at CR, CR LF, LF or the end of the text, and a
    # block comment at its "*/": the brackets after it are read, and the
    # JSON library throws one level past its limit of 1000.
    comments = {
        "cr": ("//c\r", ""),
        "cr_lf": ("//c\r\n", ""),
        "lf": ("//c\n", ""),
        "block": ("/*c*/", ""),
        "at_the_end": ("", "//c"),
    }
    for label, (before, after) in comments.items():
        s = Script()
        s.accept()
        past = "[" * 1000 + "]" * 1000
        at = "[" * 999 + "]" * 999
        s.report(0, '{"server":"x","a":%s%s}%s' % (before, past, after), 9)
        s.report(0, '{"server":"y","state":"OPEN","a":%s%s}%s' % (before, at, after), 30)
        s.lookup(0, b"x", 4)
        s.lookup(0, b"y", 0)
        inputs["nesting_behind_comment_" + label] = s

    # Texts the flat reader declines are read by the JSON library only up
    # to a bound; a flat text of any length is still read.
    s = Script()
    s.accept()
    for name, member in ((b"long", b"1.5"), (b"flat", b"1")):
        head = b'{"server":"' + name + b'","port":' + member + b',"pad":"'
        pad = 20000
        s.chunk(0, report_head(len(head) + pad + 2, head))
        s.fill(0, ord("p"), pad)
        s.chunk(0, b'"}')
        s.chunk(0, frame(8194, lookup_body(name)))
    inputs["reports_longer_than_the_library_reads"] = s

    # A ready record whose answer (0x01 escapes to six bytes) would pass the
    # 4 MiB the service sends is not stored; its lookup is answered.
    s = Script()
    s.accept()
    head = b'{"state":"OPEN","server":"'
    name_bytes = 1048576 - 8 - 1 - 3 - len(head) - 2
    s.chunk(0, report_head(len(head) + name_bytes + 2, head))
    s.fill(0, 0x01, name_bytes)
    s.chunk(0, b'"}')
    s.chunk(0, struct.pack("<II", 8 + 1 + 3 + name_bytes, 8194) + b"\x0A" + varint(name_bytes))
    s.fill(0, 0x01, name_bytes)
    inputs["answer_too_long_to_send"] = s

    return inputs


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(root, "corpus", "frame")
    os.makedirs(out, exist_ok=True)
    for name, script in corpus().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(script.bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
