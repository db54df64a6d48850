"""The raw recording format: every packet's exact bytes, arrival time and sender.

A file is a 12-byte header and the records one after another, all numbers
big-endian::

    header:  89 'OSCREC' 0a   version (uint16, 1)   flags (uint16, 0)
    record:  time (uint64, nanoseconds since 1970 UTC)
             size (uint32, of the packet)
             sender kind (uint8): 0 none, 4 IPv4, 6 IPv6
             sender: IPv4: 4 address bytes, port (uint16)
                     IPv6: 16 address bytes, port (uint16), flow info (uint32), scope id (uint32)
             packet: ``size`` bytes, as they arrived

A bundle stays one record, whole; the packet may be any bytes at all.
Records are in arrival order: a time earlier than the one before is an error.
"""

from __future__ import annotations

import socket
import struct
from typing import Any, Iterator, Optional

from . import Record
from ._source import Source

__all__ = ["MAGIC", "VERSION", "header", "encode_record", "record_bytes", "read_records"]

MAGIC = b"\x89OSCREC\n"
VERSION = 1
_HEADER = struct.Struct(">8sHH")
_RECORD = struct.Struct(">QIB")
_TIME_AND_SIZE = struct.Struct(">QI")
_PORT = struct.Struct(">H")
_IPV6_REST = struct.Struct(">HII")
_MAX_TIME_NS = (1 << 63) - 1

HEADER_SIZE = _HEADER.size


def header() -> bytes:
    """The bytes a raw recording starts with."""
    return _HEADER.pack(MAGIC, VERSION, 0)


def _sender_bytes(sender: Optional[tuple[Any, ...]]) -> bytes:
    if sender is None:
        return b"\0"
    host, port = sender[0], sender[1]
    try:
        return b"\4" + socket.inet_pton(socket.AF_INET, host) + _PORT.pack(port)
    except (OSError, TypeError):
        pass
    try:
        address = socket.inet_pton(socket.AF_INET6, host.partition("%")[0])
    except (OSError, TypeError, AttributeError):
        return b"\0"  # not an IP address (a Unix socket's path): the sender is not kept
    flow, scope = (sender[2], sender[3]) if len(sender) >= 4 else (0, 0)
    return b"\6" + address + _IPV6_REST.pack(port, flow, scope)


def encode_record(record: Record, time_ns: Optional[int] = None) -> bytes:
    """One record's bytes; ``time_ns`` (nanoseconds) in place of ``record.time`` when given."""
    if time_ns is None:
        time_ns = round(record.time * 1e9)
    return record_bytes(time_ns, record.sender, record.packet)


class SenderBytes(dict):  # type: ignore[type-arg]
    """The bytes of the senders met so far, as a recorder writes many records of few senders."""

    def __missing__(self, sender: Optional[tuple[Any, ...]]) -> bytes:
        if len(self) >= 4096:  # a flood of senders: start again rather than grow
            self.clear()
        data = self[sender] = _sender_bytes(sender)
        return data


_SENDERS = SenderBytes()


def record_bytes(time_ns: int, sender: Optional[tuple[Any, ...]], packet: bytes, senders: dict[Any, bytes] = _SENDERS) -> bytes:
    """One record's bytes, from its parts."""
    if not 0 <= time_ns <= _MAX_TIME_NS:
        raise ValueError(f"arrival time {time_ns} ns is not between 1970 and 2262")
    if len(packet) > 0xFFFFFFFF:
        raise ValueError(f"a packet of {len(packet)} bytes is larger than a raw record holds")
    return _TIME_AND_SIZE.pack(time_ns, len(packet)) + senders[sender] + packet


def _read_sender(source: Source, kind: int, at: int) -> Optional[tuple[Any, ...]]:
    if kind == 0:
        return None
    if kind == 4:
        data = source.read(6, "an IPv4 sender")
        return (socket.inet_ntop(socket.AF_INET, data[:4]), _PORT.unpack_from(data, 4)[0])
    if kind == 6:
        data = source.read(26, "an IPv6 sender")
        port, flow, scope = _IPV6_REST.unpack_from(data, 16)
        return (socket.inet_ntop(socket.AF_INET6, data[:16]), port, flow, scope)
    raise source.error(f"sender kind {kind} is not 0, 4 or 6", at)


def read_records(source: Source) -> Iterator[tuple[int, Optional[tuple[Any, ...]], bytes]]:
    """``(time_ns, sender, packet)`` for each record, after checking the header."""
    magic, version, _flags = _HEADER.unpack(source.read(_HEADER.size, "the header"))
    if magic != MAGIC:
        raise source.error("not a raw OSC recording (its first bytes are not 89 'OSCREC' 0a)", 0)
    if version != VERSION:
        raise source.error(f"raw recording version {version}; this reads version {VERSION}", 8)
    last = 0
    while not source.at_end():
        at = source.offset
        time_ns, size, kind = _RECORD.unpack(source.read(_RECORD.size, "a record's header"))
        if time_ns > _MAX_TIME_NS:
            raise source.error(f"arrival time {time_ns} ns is past 2262", at)
        if time_ns < last:
            raise source.error(f"arrival time {time_ns} ns is earlier than the record before ({last} ns)", at)
        last = time_ns
        sender = _read_sender(source, kind, at + 12)
        yield time_ns, sender, source.read(size, f"a packet of {size} bytes")


def records(source: Source) -> Iterator[Record]:
    for time_ns, sender, packet in read_records(source):
        yield Record(time_ns / 1e9, sender, packet)
