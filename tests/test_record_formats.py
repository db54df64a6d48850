"""Recording files: the raw, pcapng/pcap and oscdump-text writers and readers,
their bytes, and every damaged or hostile file each names the place of."""

from __future__ import annotations

import io
import math
import struct
import tracemalloc
from typing import Any, Optional

import pytest

from quillmere.record import Record, RecordingError, check_recording, detect_format, oscdump, pcap, raw, read_recording
from quillmere.record._source import Source
from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag
from quillmere.wire import encode_message

MESSAGE = bytes.fromhex("2f610000" "2c690000" "00000001")  # /a i 1
NS = 1_700_000_000_123_456_789
ARRIVAL = 0xEECB4DA6_B130AD46  # an NTP time tag
POSIX = (ARRIVAL >> 32) - 2208988800 + (ARRIVAL & 0xFFFFFFFF) / 2**32


def raw_file(*records: Record, times: Optional[list[int]] = None) -> bytes:
    times = times or [round(r.time * 1e9) for r in records]
    return raw.header() + b"".join(raw.encode_record(r, t) for r, t in zip(records, times))


def pcapng_file(*records: Record, destination: tuple[Any, ...] = ("127.0.0.1", 9000)) -> bytes:
    return (pcap.section_header() + pcap.interface_header()
            + b"".join(pcap.encode_record(r, destination) for r in records))


# ---------------------------------------------------------------------------
# The bytes


def test_raw_header_and_record_bytes() -> None:
    data = raw.header() + raw.encode_record(Record(0, ("192.168.1.20", 9000), MESSAGE), NS)
    assert data.hex(" ") == (
        "89 4f 53 43 52 45 43 0a 00 01 00 00"  # magic, version 1, flags
        " 17 97 9c fe 3d 85 cd 15"  # arrival, ns since 1970
        " 00 00 00 0c"  # packet size
        " 04 c0 a8 01 14 23 28"  # IPv4 sender 192.168.1.20 port 9000
        " 2f 61 00 00 2c 69 00 00 00 00 00 01"  # the packet
    )
    [(time_ns, sender, packet)] = raw.read_records(Source(io.BytesIO(data), None))
    assert (time_ns, sender, packet) == (NS, ("192.168.1.20", 9000), MESSAGE)


def test_pcapng_enhanced_packet_block_bytes() -> None:
    block = pcap.encode_record(Record(0, ("192.168.1.20", 9000), MESSAGE), ("10.0.0.1", 57120), NS)
    assert block.hex(" ") == (
        "06 00 00 00 58 00 00 00"  # enhanced packet block, 88 bytes
        " 00 00 00 00 fe 9c 97 17 15 cd 85 3d"  # interface 0, time in ns (high, low)
        " 36 00 00 00 36 00 00 00"  # captured and original length: 54
        " 02 00 00 00 00 02 02 00 00 00 00 01 08 00"  # Ethernet, IPv4
        " 45 00 00 28 00 00 40 00 40 11 6f 08 c0 a8 01 14 0a 00 00 01"  # IPv4, checksum 6f08
        " 23 28 df 20 00 14 00 00"  # UDP 9000 -> 57120, 20 bytes, no checksum
        " 2f 61 00 00 2c 69 00 00 00 00 00 01 00 00"  # the packet, padded to 4
        " 58 00 00 00"
    )


# ---------------------------------------------------------------------------
# Round trips

SENDERS = [("127.0.0.1", 5000), ("::1", 6000, 0, 0), ("fe80::1", 7, 0, 3), None]
PACKETS = [
    MESSAGE,
    b"#bundle\0" + b"\0" * 7 + b"\1" + struct.pack(">I", len(MESSAGE)) + MESSAGE,
    b"\xff\x00 not OSC at all",
    b"",
]


def test_raw_keeps_every_byte_sender_and_nanosecond() -> None:
    records = [Record(0, sender, packet) for sender in SENDERS for packet in PACKETS]
    times = [NS + i for i in range(len(records))]
    data = raw_file(*records, times=times)
    assert [r[1:] for r in raw.read_records(Source(io.BytesIO(data), None))] == [r[1:] for r in records]
    assert [r[0] for r in raw.read_records(Source(io.BytesIO(data), None))] == times
    back = list(read_recording(io.BytesIO(data)))
    assert [(r.sender, r.packet) for r in back] == [(r.sender, r.packet) for r in records]
    assert back[0].time == NS / 1e9


def test_pcapng_round_trip_over_ipv4_and_ipv6() -> None:
    records = [Record(1700000000.5 + i, sender, packet)
               for i, (sender, packet) in enumerate((s, p) for s in SENDERS for p in PACKETS)]
    for destination in [("127.0.0.1", 9000), ("::1", 9000)]:
        back = list(read_recording(io.BytesIO(pcapng_file(*records, destination=destination))))
        # An IPv6 address's scope is not written.
        assert [(r.sender, r.packet) for r in back] == [
            (r.sender and r.sender[:2] + (0, 0)[:len(r.sender) - 2], r.packet) for r in records]
        assert [r.time for r in back] == [r.time for r in records]


def test_pcapng_refuses_what_one_datagram_cannot_hold() -> None:
    assert pcap.encode_record(Record(0, ("127.0.0.1", 1), b"/" * 65507), ("127.0.0.1", 2))
    with pytest.raises(ValueError, match="does not fit in one UDP datagram"):
        pcap.encode_record(Record(0, ("127.0.0.1", 1), b"/" * 65508), ("127.0.0.1", 2))
    assert pcap.encode_record(Record(0, ("::1", 1, 0, 0), b"/" * 65527), ("::1", 2))


@pytest.mark.parametrize("args", [
    [1, -(1 << 31), Int64(1 << 40), 2.5, -0.0, math.inf, Double(1.25)],
    ["hi there", "", "ends with a space ", "a\x01b\x7f", "\u00e9\u202e", Symbol("sym"), Symbol("last symbol with spaces")],
    [Char("x"), Char("'"), Midi(1, 2, 3, 4), Rgba(1, 2, 3, 250), TimeTag(12345), True, False, None, Impulse()],
    [b"", b"\x00\x07\xff", b"twelve bytes"],
    [1, [2, "a b", [Symbol("s")]], "q", [[]]],
    ["a string", 'and the last one, " with a quote'],
    [],
])
def test_oscdump_text_reads_back_the_same_message(args: list[Any]) -> None:
    message = encode_message("/some/address", args)
    text = b"".join(oscdump.dump_lines(message, ARRIVAL))
    [record] = read_recording(io.BytesIO(text))
    assert record == Record(POSIX, None, message)


def test_oscdump_text_is_lossy_where_the_line_format_is() -> None:
    # Six decimals; a blob past 12 bytes shows its size alone; bundle
    # elements come back as messages, each with the bundle's time tag.
    text = b"".join(oscdump.dump_lines(encode_message("/f", [0.1234567]), ARRIVAL))
    [record] = read_recording(io.BytesIO(text))
    assert record.packet == encode_message("/f", [0.123457])
    text = b"".join(oscdump.dump_lines(encode_message("/b", [b"thirteen byte"]), ARRIVAL))
    with pytest.raises(RecordingError, match="line 1: a blob of 13 bytes, which oscdump text shows by its size alone"):
        list(read_recording(io.BytesIO(text)))
    bundle = b"#bundle\0" + struct.pack(">Q", ARRIVAL + 2**32) + (struct.pack(">I", 12) + MESSAGE) * 2
    back = list(read_recording(io.BytesIO(b"".join(oscdump.dump_lines(bundle, ARRIVAL)))))
    assert back == [Record(POSIX + 1, None, MESSAGE)] * 2
    # A string that holds a quote and a space, followed by more values,
    # cannot be told from two values: an error, never a wrong message.
    text = b"".join(oscdump.dump_lines(encode_message("/s", ['a " b', "c"]), ARRIVAL))
    with pytest.raises(RecordingError, match="line 1: a value of type s that does not start with"):
        list(read_recording(io.BytesIO(text)))


def test_classic_pcap_on_each_link_type_it_reads() -> None:
    # The same datagram on the links capture tools write: Ethernet with an
    # 802.1Q tag, Linux cooked (v1 and v2), BSD loopback and raw IPv4; with
    # the Ethernet padding a short frame gets, and in both byte orders.
    frame = pcap._frame(MESSAGE, ("10.1.2.3", 4000), ("10.0.0.1", 9000))
    ip = frame[14:]
    for order, magic in (("<", 0xA1B2C3D4), (">", 0xA1B23C4D)):
        frames = {
            1: frame[:12] + b"\x81\x00\x00\x05" + frame[12:] + b"\0" * 6,
            113: b"\0\0\0\1\0\6" + b"\2" * 6 + b"\0\0" + b"\x08\x00" + ip,
            276: b"\x08\x00\0\0" + b"\0" * 16 + ip,
            0: struct.pack(order + "I", 2) + ip,  # the family in the capturing machine's order
            228: ip,
        }
        for linktype, link_frame in frames.items():
            fraction = 250_000 if magic == 0xA1B2C3D4 else 250_000_000
            data = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)
            data += struct.pack(order + "IIII", 1700000000, fraction, len(link_frame), len(link_frame)) + link_frame
            assert list(read_recording(io.BytesIO(data))) == [Record(1700000000.25, ("10.1.2.3", 4000), MESSAGE)], linktype


def test_detect_format() -> None:
    assert detect_format(raw.header()) == "raw"
    assert detect_format(pcapng_file()[:9]) == "pcapng"
    assert detect_format(b"\xd4\xc3\xb2\xa1\2\0\4\0\0") == "pcapng"  # classic pcap, read by the same module
    assert detect_format(b"eecb4da6.b130ad46 /a i 1") == "oscdump"
    with pytest.raises(RecordingError, match="byte 0: not a recording"):
        detect_format(b"/a\0\0,i\0\0")


# ---------------------------------------------------------------------------
# Damaged and hostile files

GOOD = raw_file(Record(1.0, ("127.0.0.1", 1), MESSAGE))
PCAPNG = pcapng_file(Record(1.0, ("127.0.0.1", 1), MESSAGE))
HEADERS = len(pcap.section_header() + pcap.interface_header())
EPB = PCAPNG[HEADERS:]


def _epb_with(**fields: int) -> bytes:
    """The one packet block of PCAPNG with some of its head fields changed."""
    names = ["interface", "high", "low", "captured", "original"]
    values = list(struct.unpack_from("<IIIII", EPB, 8))
    for name, value in fields.items():
        values[names.index(name)] = value
    return EPB[:8] + struct.pack("<IIIII", *values) + EPB[28:]


def _capture(frame: bytes, ours: bool = False) -> bytes:
    """A pcapng capture that holds one Ethernet frame; made by another tool unless ``ours``."""
    shb = pcap.section_header() if ours else pcap._block(pcap._SHB, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    body = struct.pack("<IIIII", 0, 0, 1000, len(frame), len(frame)) + pcap._pad(frame)
    return shb + pcap.interface_header() + pcap._block(6, body)


def _pcap(record_head: bytes, frame: bytes = b"") -> bytes:
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1) + record_head + frame


UDP_FRAME = pcap._frame(b"not osc", ("10.0.0.2", 53), ("10.0.0.1", 9000))
ARP_FRAME = b"\xff" * 6 + b"\2" * 6 + b"\x08\x06" + b"\0" * 28
FRAGMENT = UDP_FRAME[:20] + b"\x20\x00" + UDP_FRAME[22:]  # more fragments follow

DAMAGED = [
    # raw
    (GOOD[:5], "byte 0: the file ends inside the header: 12 bytes needed, 5 left"),
    (b"\x89PNG\r\n\x1a\n" + GOOD[8:], "byte 0: not a recording"),
    (GOOD[:10], "byte 0: the file ends inside the header"),
    (GOOD[:8] + b"\0\2" + GOOD[10:], "byte 8: raw recording version 2"),
    (GOOD[:-1], "byte 31: the file ends inside a packet of 12 bytes: 12 bytes needed, 11 left"),
    (GOOD + GOOD[12:20], "byte 43: the file ends inside a record's header"),
    (GOOD[:20] + b"\xff\xff\xff\xff" + GOOD[24:], "byte 31: the file ends inside a packet of 4294967295 bytes"),
    (GOOD[:24] + b"\5" + GOOD[25:], "byte 24: sender kind 5 is not 0, 4 or 6"),
    (GOOD[:12] + b"\xff" * 8 + GOOD[20:], "byte 12: arrival time 18446744073709551615 ns is past 2262"),
    (raw_file(Record(2.0, None, MESSAGE), Record(1.0, None, MESSAGE)),
     "byte 37: arrival time 1000000000 ns is earlier than the record before"),
    # pcapng
    (PCAPNG[:HEADERS] + EPB[:4] + b"\x57\0\0\0" + EPB[8:], f"byte {HEADERS}: a block of 87 bytes (not a multiple of 4"),
    (PCAPNG[:HEADERS] + EPB[:4] + b"\x08\0\0\0" + EPB[8:], f"byte {HEADERS}: a block of 8 bytes"),
    (PCAPNG[:HEADERS] + EPB[:4] + b"\xfc\xff\xff\xff" + EPB[8:], f"byte {HEADERS + 8}: the file ends inside a block of 4294967292 bytes: 4294967280 bytes needed, 80 left"),
    (PCAPNG[:-4] + b"\0\0\0\0", f"byte {HEADERS}: a block whose trailing size is not its leading size"),
    (PCAPNG[:HEADERS - 32] + EPB, "byte 48: packet 1 names interface 0, which is not described"),
    (PCAPNG[:HEADERS] + _epb_with(captured=54, original=53), f"byte {HEADERS}: packet 1: 54 bytes captured of 53"),
    (PCAPNG[:HEADERS] + _epb_with(captured=200, original=200), f"byte {HEADERS}: packet 1: 200 bytes captured of 200, in a block of 88 bytes"),
    (PCAPNG[:HEADERS] + _epb_with(captured=40, original=54), f"byte {HEADERS}: packet 1 was cut to 40 of its 54 bytes by the capture"),
    (PCAPNG[:HEADERS] + _epb_with(high=0xFFFFFFFF), f"byte {HEADERS}: packet 1: its time (18446744070 s) is past 2262"),
    (PCAPNG[:HEADERS] + EPB + _epb_with(low=0), f"byte {HEADERS + 88}: packet 2: its time (0.000000000) is earlier"),
    (PCAPNG[:48] + pcap._block(1, struct.pack("<HHI", 1, 0, 0) + pcap._option(9, b"\x40") + pcap._option(0, b"")) + EPB,
     "byte 48: time resolution 40 in interface 0"),
    (PCAPNG[:48] + pcap._block(1, struct.pack("<HHI", 1, 0, 0) + pcap._option(9, b"") + pcap._option(0, b"")) + EPB,
     "byte 48: a time resolution of 0 bytes in interface 0"),
    (_capture(ARP_FRAME), "byte 60: packet 1 is not an OSC packet over UDP: EtherType 0806, neither IPv4 nor IPv6"),
    (_capture(UDP_FRAME), "packet 1 is not an OSC packet over UDP: a UDP datagram of 7 bytes from port 53 that is not OSC"),
    (_capture(FRAGMENT, ours=True), "packet 1 is not an OSC packet over UDP: an IPv4 fragment"),
    (_capture(UDP_FRAME[:-10], ours=True), "an IPv4 packet whose lengths (20, 35) do not fit its 25 bytes"),
    (_capture(UDP_FRAME[:38] + b"\0\x64" + UDP_FRAME[40:], ours=True), "a UDP datagram of 100 bytes in 15"),
    (_capture(UDP_FRAME[:14] + b"\x45" + b"\0" * 5), "not an IPv4 packet"),
    (PCAPNG[:8] + b"\x1a\x2b\x3c\x4e" + PCAPNG[12:], "byte 8: byte-order magic 1a2b3c4e"),
    (PCAPNG[:HEADERS] + b"\3\0\0\0\x10\0\0\0\0\0\0\0\x10\0\0\0", f"byte {HEADERS}: a simple packet block, which has no time"),
    # classic pcap
    (_pcap(struct.pack("<IIII", 1, 1_000_000, 0, 0)), "byte 24: packet 1: the time's fraction 1000000 is not below 1000000"),
    (_pcap(struct.pack("<IIII", 1, 0, 60, 60), b"\0" * 10), "byte 40: the file ends inside a frame of 60 bytes"),
    (_pcap(struct.pack("<IIII", 1, 0, 2**32 - 1, 2**32 - 1), b"\0" * 10), "the file ends inside a frame of 4294967295 bytes"),
    (_pcap(b"\0" * 5), "byte 24: the file ends inside a packet's header"),
    # oscdump text
    (b"eecb4da6.b130ad46 /a i 1\nhello\n", "line 2: not a line of oscdump text"),
    (b"eecb4da6.b130ad46 /a i 1\n\neecb4da6.b130ad4x /a i 1\n", "line 3: 'eecb4da6.b130ad4x' is not a time tag"),
    (b"eecb4da6.b130ad46 /a i one\n", "line 1: 'one' is not a value of type i"),
    (b"eecb4da6.b130ad46 /a i 99999999999\n", "line 1: '99999999999' is not a value of type i"),
    (b"eecb4da6.b130ad46 /a ii 1\n", "line 1: ' ' expected"),
    (b"eecb4da6.b130ad46 /a i 1 2\n", "line 1: '1 2' is not a value of type i"),
    (b"eecb4da6.b130ad46 /a s \"open\n", "line 1: a value of type s without its closing"),
    (b"eecb4da6.b130ad46 /a b [3b 0x1]\n", "line 1: a blob that says 3 bytes and shows 1"),
    (b"eecb4da6.b130ad46 /a x 1\n", "line 1: type tag 'x', which oscdump text does not carry"),
    (b"eecb4da6.b130ad46 a i 1\n", "line 1: 'a' is not an OSC address"),
    (b"00000000.00000001 /a i 1\n", "line 1: time tag 0000000000000001 is no time"),
]


@pytest.mark.parametrize("data, message", DAMAGED, ids=range(len(DAMAGED)))
def test_a_damaged_file_is_named_where_it_is_damaged(data: bytes, message: str) -> None:
    with pytest.raises(RecordingError) as first:
        check_recording(io.BytesIO(data))
    assert message in str(first.value)
    with pytest.raises(RecordingError) as second:
        list(read_recording(io.BytesIO(data)))
    assert str(second.value) == str(first.value)


def test_an_error_names_the_file(tmp_path: Any) -> None:
    path = tmp_path / "cut.oscrec"
    path.write_bytes(GOOD[:-1])
    with pytest.raises(RecordingError) as error:
        check_recording(path)
    assert str(error.value).startswith(f"{path}: byte 31: ")
    assert (error.value.position, error.value.unit) == (31, "byte")


def test_check_recording_reads_the_whole_file_before_anything_is_used(tmp_path: Any) -> None:
    # read_recording() gives the records before the fault; check_recording()
    # is how a player learns of the fault before sending any.
    damaged = raw_file(Record(1.0, None, MESSAGE), Record(2.0, None, MESSAGE))[:-1]
    records = read_recording(io.BytesIO(damaged))
    assert next(records).time == 1.0
    with pytest.raises(RecordingError):
        next(records)
    path = tmp_path / "good.oscrec"
    path.write_bytes(raw_file(Record(1.0, None, MESSAGE), Record(2.5, None, b"x" * 100)))
    info = check_recording(path)
    assert (info.format, info.records, info.first, info.last, info.largest) == ("raw", 2, 1.0, 2.5, 100)


def test_other_frames_are_skipped_on_request() -> None:
    data = _capture(ARP_FRAME)
    assert list(read_recording(io.BytesIO(data), skip_other=True)) == []
    # A capture quillmere wrote keeps every UDP datagram: each is a packet a
    # server received, OSC or not.
    [record] = read_recording(io.BytesIO(_capture(UDP_FRAME, ours=True)))
    assert record.packet == b"not osc" and record.sender == ("10.0.0.2", 53)


@pytest.mark.parametrize("data", [
    raw.header() + struct.pack(">QIB", 1, 0xFFFFFFFF, 0) + b"x" * 1000,
    PCAPNG[:HEADERS] + b"\6\0\0\0\xfc\xff\xff\xff" + b"\0" * 1000,
    _pcap(struct.pack("<IIII", 1, 0, 0xFFFFFFFF, 0xFFFFFFFF), b"\0" * 1000),
    b"eecb4da6.b130ad46 /a s \"" + b"x" * (oscdump.MAX_LINE + 10),
], ids=["raw", "pcapng", "pcap", "oscdump"])
def test_a_size_claimed_costs_only_the_bytes_there(data: bytes) -> None:
    # 4 GiB claimed, a kilobyte there: the reader fails having held about
    # what the file holds (a line is cut at MAX_LINE).
    tracemalloc.start()
    try:
        with pytest.raises(RecordingError):
            list(read_recording(io.BytesIO(data)))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * len(data) + (2 << 20)
