"""Recordings as packet captures: pcapng written, pcapng and classic pcap read.

Each packet is written as the UDP datagram it would have been: an Ethernet
frame holding an IPv4 (or IPv6) packet from the sender to the recording
server's address. Wireshark and tshark decode the OSC in it (``-d
udp.port==PORT,osc``, or the ``osc_udp`` heuristic). The time is kept to
the nanosecond; an IPv6 sender's flow info and scope id are not. A packet larger than one UDP datagram holds (65507 bytes
over IPv4, 65527 over IPv6), as a TCP or WebSocket peer may send, cannot be
written this way.

The reader takes what capture tools write with UDP in it (Ethernet, Linux
cooked, loopback and raw IP links; 802.1Q tags; IPv6 extension headers).
Every frame that is not a whole UDP datagram with an OSC packet in it is an
error naming its number and byte offset, unless it is skipped on request;
the exception is a capture this module wrote, whose UDP datagrams are all
kept as the packets a server received, OSC or not.
"""

from __future__ import annotations

import socket
import struct
from typing import Any, Iterator, Optional

from . import Record
from ._source import Source

__all__ = ["section_header", "interface_header", "encode_record", "records", "MAX_DATAGRAM"]

# What a capture this module wrote says in its section header (shb_userappl).
_APPLICATION = b"quillmere"
_SHB = 0x0A0D0D0A
_IDB = 1
_EPB = 6
_BYTE_ORDER = 0x1A2B3C4D
_LINKTYPE_ETHERNET = 1
_MAC_DESTINATION = b"\x02\x00\x00\x00\x00\x02"
_MAC_SOURCE = b"\x02\x00\x00\x00\x00\x01"
_OSC_STARTS = (b"/", b"#bundle\0")
MAX_DATAGRAM = {4: 65507, 6: 65527}


def _pad(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + _pad(value)


def _block(kind: int, body: bytes) -> bytes:
    size = 12 + len(body)
    return struct.pack("<II", kind, size) + body + struct.pack("<I", size)


def section_header() -> bytes:
    """The section header block a pcapng recording starts with (little-endian)."""
    options = _option(4, _APPLICATION) + _option(0, b"")
    return _block(_SHB, struct.pack("<IHHq", _BYTE_ORDER, 1, 0, -1) + options)


def interface_header() -> bytes:
    """The one interface of a recording: Ethernet, time in nanoseconds."""
    options = _option(9, b"\x09") + _option(0, b"")
    return _block(_IDB, struct.pack("<HHI", _LINKTYPE_ETHERNET, 0, 0) + options)


def _checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total: int = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _address(host: str) -> tuple[int, bytes]:
    try:
        return 4, socket.inet_pton(socket.AF_INET, host)
    except OSError:
        return 6, socket.inet_pton(socket.AF_INET6, host.partition("%")[0])


def _frame(packet: bytes, sender: tuple[Any, ...], destination: tuple[Any, ...]) -> bytes:
    """``packet`` as the Ethernet frame of a UDP datagram from ``sender`` to ``destination``."""
    (source_family, source), (destination_family, target) = _address(sender[0]), _address(destination[0])
    family = 4 if source_family == destination_family == 4 else 6
    if len(packet) > MAX_DATAGRAM[family]:
        raise ValueError(f"a packet of {len(packet)} bytes does not fit in one UDP datagram over IPv{family}")
    if family == 6:  # one side IPv4: both as IPv6, the IPv4 one mapped
        source = source if source_family == 6 else b"\0" * 10 + b"\xff\xff" + source
        target = target if destination_family == 6 else b"\0" * 10 + b"\xff\xff" + target
    length = 8 + len(packet)
    udp = struct.pack(">HHHH", sender[1], destination[1], length, 0) + packet
    if family == 4:
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + length, 0, 0x4000, 64, 17, 0, source, target)
        ip = ip[:10] + struct.pack(">H", _checksum(ip)) + ip[12:]
        return _MAC_DESTINATION + _MAC_SOURCE + b"\x08\x00" + ip + udp
    # Over IPv6 the UDP checksum is not optional.
    pseudo = source + target + struct.pack(">II", length, 17)
    checksum = _checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", checksum) + udp[8:]
    ip = struct.pack(">IHBB16s16s", 6 << 28, length, 17, 64, source, target)
    return _MAC_DESTINATION + _MAC_SOURCE + b"\x86\xdd" + ip + udp


def encode_record(record: Record, destination: tuple[Any, ...], time_ns: Optional[int] = None) -> bytes:
    """One enhanced packet block: ``record.packet`` as a UDP datagram from
    its sender (0.0.0.0 port 0 if None) to ``destination``, a ``(host, port)``.

    Raises:
        ValueError: For a packet larger than a UDP datagram holds.
    """
    if time_ns is None:
        time_ns = round(record.time * 1e9)
    if not 0 <= time_ns < 1 << 64:
        raise ValueError(f"time {time_ns} ns does not fit a packet block")
    frame = _frame(record.packet, record.sender or ("0.0.0.0", 0), destination)
    head = struct.pack("<IIIII", 0, time_ns >> 32, time_ns & 0xFFFFFFFF, len(frame), len(frame))
    return _block(_EPB, head + _pad(frame))


# ---------------------------------------------------------------------------
# Reading


class _Other(Exception):
    """A frame that holds no UDP datagram, or no OSC in it."""


def _udp(ip: bytes, family: int) -> tuple[tuple[Any, ...], bytes]:
    """The sender and the payload of the UDP datagram in an IP packet."""
    if family == 4:
        if len(ip) < 20 or ip[0] >> 4 != 4:
            raise _Other("not an IPv4 packet")
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        if header < 20 or total < header or total > len(ip):
            raise _Other(f"an IPv4 packet whose lengths ({header}, {total}) do not fit its {len(ip)} bytes")
        flags = struct.unpack_from(">H", ip, 6)[0]
        if flags & 0x3FFF:
            raise _Other("an IPv4 fragment (fragments are not put back together)")
        if ip[9] != 17:
            raise _Other(f"IP protocol {ip[9]}, not UDP")
        host = socket.inet_ntop(socket.AF_INET, ip[12:16])
        segment = ip[header:total]
    else:
        if len(ip) < 40 or ip[0] >> 4 != 6:
            raise _Other("not an IPv6 packet")
        payload = struct.unpack_from(">H", ip, 4)[0]
        if payload > len(ip) - 40:
            raise _Other(f"an IPv6 packet of {payload} bytes in {len(ip) - 40}")
        next_header, at, end = ip[6], 40, 40 + payload
        while next_header in (0, 43, 60):  # hop-by-hop, routing, destination options
            if 8 > end - at:
                raise _Other("an IPv6 extension header cut short")
            next_header, at = ip[at], at + (ip[at + 1] + 1) * 8
        if next_header == 44:
            raise _Other("an IPv6 fragment (fragments are not put back together)")
        if next_header != 17:
            raise _Other(f"IPv6 next header {next_header}, not UDP")
        if at > end:
            raise _Other("an IPv6 extension header cut short")
        host = socket.inet_ntop(socket.AF_INET6, ip[8:24])
        segment = ip[at:end]
    if len(segment) < 8:
        raise _Other("a UDP header cut short")
    port, _target, length = struct.unpack_from(">HHH", segment)
    if length < 8 or length > len(segment):
        raise _Other(f"a UDP datagram of {length} bytes in {len(segment)}")
    if family == 6 and host.startswith("::ffff:") and "." in host:
        family, host = 4, host[7:]  # an IPv4 peer, written over IPv6 beside an IPv6 one
    sender = (host, port) if family == 4 else (host, port, 0, 0)
    return sender, segment[8:length]


def _ip(frame: bytes, linktype: int, little: bool) -> tuple[bytes, int]:
    """The IP packet in a frame and its version, by the capture's link type."""
    if linktype == 1:  # Ethernet
        at, kind = 14, frame[12:14]
        while kind in (b"\x81\x00", b"\x88\xa8") and len(frame) >= at + 4:  # 802.1Q / 802.1ad tags
            kind, at = frame[at + 2:at + 4], at + 4
    elif linktype == 113:  # Linux cooked
        at, kind = 16, frame[14:16]
    elif linktype == 276:  # Linux cooked v2
        at, kind = 20, frame[0:2]
    elif linktype in (0, 108):  # BSD loopback: the address family in host (0) or network (108) order
        if len(frame) < 4:
            raise _Other("a loopback frame cut short")
        family = struct.unpack_from("<I" if little and linktype == 0 else ">I", frame)[0]
        kind = b"\x08\x00" if family == 2 else b"\x86\xdd" if family in (10, 24, 28, 30) else b""
        at = 4
    elif linktype in (101, 228, 229):  # raw IP
        version = frame[0] >> 4 if frame else 0
        return frame, version
    else:
        raise _Other(f"link type {linktype}, which this does not read")
    if len(frame) < at:
        raise _Other("a link-layer header cut short")
    if kind == b"\x08\x00":
        return frame[at:], 4
    if kind == b"\x86\xdd":
        return frame[at:], 6
    raise _Other(f"EtherType {kind.hex()}, neither IPv4 nor IPv6")


def _datagram(frame: bytes, linktype: int, little: bool, keep_any: bool) -> tuple[tuple[Any, ...], bytes]:
    ip, version = _ip(frame, linktype, little)
    if version not in (4, 6):
        raise _Other(f"IP version {version}")
    sender, payload = _udp(ip, version)
    if not keep_any and not payload.startswith(_OSC_STARTS):
        raise _Other(f"a UDP datagram of {len(payload)} bytes from port {sender[1]} that is not OSC")
    return sender, payload


# As far as a raw recording's times go (nanoseconds in a signed 64-bit number).
_LATEST = ((1 << 63) - 1) / 1e9


class _Reader:
    """What both capture formats share: frames to Records, and their checks."""

    def __init__(self, source: Source, skip_other: bool) -> None:
        self.source = source
        self.skip_other = skip_other
        self.number = 0
        self.last = 0.0

    def record(self, at: int, time: float, frame: bytes, linktype: int, little: bool, keep_any: bool) -> Optional[Record]:
        self.number += 1
        if time >= _LATEST:
            raise self.source.error(f"packet {self.number}: its time ({time:.0f} s) is past 2262", at)
        if time < self.last:
            raise self.source.error(f"packet {self.number}: its time ({time:.9f}) is earlier than the one before "
                                    f"({self.last:.9f})", at)
        self.last = time
        try:
            sender, payload = _datagram(frame, linktype, little, keep_any)
        except _Other as exc:
            if self.skip_other:
                return None
            raise self.source.error(f"packet {self.number} is not an OSC packet over UDP: {exc}", at) from None
        return Record(time, None if sender in (("0.0.0.0", 0), ("::", 0, 0, 0)) else sender, payload)


def _pcap_records(source: Source, head: bytes, skip_other: bool) -> Iterator[Record]:
    magic = head[:4]
    little = magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1")
    nano = magic in (b"\xa1\xb2\x3c\x4d", b"\x4d\x3c\xb2\xa1")
    order = "<" if little else ">"
    _major, _minor, _zone, _figures, _snaplen, linktype = struct.unpack(order + "HHiIII", head[4:24])
    linktype &= 0x0FFFFFFF  # the top bits carry the FCS length
    unit = 1_000_000_000 if nano else 1_000_000
    reader = _Reader(source, skip_other)
    record_head = struct.Struct(order + "IIII")
    while not source.at_end():
        at = source.offset
        seconds, fraction, captured, original = record_head.unpack(source.read(16, "a packet's header"))
        if fraction >= unit:
            raise source.error(f"packet {reader.number + 1}: the time's fraction {fraction} is not below {unit}", at)
        if captured > original:
            raise source.error(f"packet {reader.number + 1}: {captured} bytes captured of a {original}-byte frame", at)
        frame = source.read(captured, f"a frame of {captured} bytes")
        if captured < original:
            raise source.error(f"packet {reader.number + 1} was cut to {captured} of its {original} bytes "
                               "by the capture", at)
        record = reader.record(at, seconds + fraction / unit, frame, linktype, little, False)
        if record is not None:
            yield record


def _pcapng_records(source: Source, skip_other: bool) -> Iterator[Record]:
    reader = _Reader(source, skip_other)
    order = "<"
    interfaces: list[tuple[int, int]] = []  # (link type, ticks per second)
    ours = False
    while not source.at_end():
        at = source.offset
        head = source.read(8, "a block's header")
        kind = struct.unpack_from(order + "I", head)[0]
        if kind == _SHB:
            magic = source.read(4, "a section header")
            if magic == b"\x4d\x3c\x2b\x1a":
                order = "<"
            elif magic == b"\x1a\x2b\x3c\x4d":
                order = ">"
            else:
                raise source.error(f"byte-order magic {magic.hex()} in a section header", at + 8)
            size = struct.unpack_from(order + "I", head, 4)[0]
            body_size = size - 16
        else:
            size = struct.unpack_from(order + "I", head, 4)[0]
            body_size = size - 12
        if size % 4 or body_size < 0:
            raise source.error(f"a block of {size} bytes (not a multiple of 4 of at least 12)", at)
        body = source.read(body_size, f"a block of {size} bytes")
        if struct.unpack(order + "I", source.read(4, "a block's trailing size"))[0] != size:
            raise source.error("a block whose trailing size is not its leading size", at)
        if kind == _SHB:
            if len(body) < 12:
                raise source.error("a section header cut short", at)
            interfaces = []
            ours = _options(body[12:], order).get(4, b"") == _APPLICATION
        elif kind == _IDB:
            if len(body) < 8:
                raise source.error("an interface description cut short", at)
            linktype = struct.unpack_from(order + "H", body)[0]
            resolution = _options(body[8:], order).get(9, b"\x06")
            if len(resolution) != 1:
                raise source.error(f"a time resolution of {len(resolution)} bytes in interface {len(interfaces)}", at)
            exponent = resolution[0] & 0x7F
            if exponent > (63 if resolution[0] & 0x80 else 19):
                raise source.error(f"time resolution {resolution.hex()} in interface {len(interfaces)}", at)
            interfaces.append((linktype, 2 ** exponent if resolution[0] & 0x80 else 10 ** exponent))
        elif kind in (_EPB, 2):  # enhanced packet, and the obsolete packet block
            if len(body) < 20:
                raise source.error("a packet block cut short", at)
            if kind == _EPB:
                interface, high, low, captured, original = struct.unpack_from(order + "IIIII", body)
            else:
                interface, _drops, high, low, captured, original = struct.unpack_from(order + "HHIIII", body)
            if interface >= len(interfaces):
                raise source.error(f"packet {reader.number + 1} names interface {interface}, which is not described", at)
            if captured > len(body) - 20 or captured > original:
                raise source.error(f"packet {reader.number + 1}: {captured} bytes captured of {original}, "
                                   f"in a block of {size} bytes", at)
            if captured < original:
                raise source.error(f"packet {reader.number + 1} was cut to {captured} of its {original} bytes "
                                   "by the capture", at)
            linktype, ticks = interfaces[interface]
            seconds, rest = divmod(high << 32 | low, ticks)
            time = seconds + rest / ticks
            record = reader.record(at, time, body[20:20 + captured], linktype, order == "<", ours)
            if record is not None:
                yield record
        elif kind == 3:
            raise source.error("a simple packet block, which has no time", at)
        # Any other block (names, statistics, secrets, custom) says nothing about the packets.


def _options(data: bytes, order: str) -> dict[int, bytes]:
    found: dict[int, bytes] = {}
    at = 0
    while 4 <= len(data) - at:
        code, length = struct.unpack_from(order + "HH", data, at)
        if code == 0:
            break
        if length > len(data) - at - 4:
            break
        found.setdefault(code, data[at + 4:at + 4 + length])
        at += 4 + length + (-length % 4)
    return found


PCAPNG_MAGIC = struct.pack("<I", _SHB)
PCAP_MAGICS = (b"\xa1\xb2\xc3\xd4", b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\x3c\x4d", b"\x4d\x3c\xb2\xa1")


def records(source: Source, skip_other: bool = False) -> Iterator[Record]:
    """The Records of a pcapng or classic pcap capture."""
    first = source.read_up_to(4)
    source.prefix = first + source.prefix
    source.offset -= len(first)
    if first == PCAPNG_MAGIC:
        yield from _pcapng_records(source, skip_other)
    elif first in PCAP_MAGICS:
        yield from _pcap_records(source, source.read(24, "the capture's header"), skip_other)
    else:
        raise source.error("neither a pcapng nor a pcap capture", 0)
