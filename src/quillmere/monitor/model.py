"""What a monitor knows of the traffic it sees, without I/O.

TrafficModel is fed datagrams with their arrival time and sender. Each one
is only counted as it comes: its address (the bytes up to the first zero)
finds a small record that holds the count and the last datagram. Values are
decoded when the model samples (a tick at a fixed rate, at most
``max_decodes`` datagrams each) and when a snapshot is built, so the work
per datagram stays the same whatever the datagrams hold.

Everything kept is bounded: at most ``max_addresses`` addresses and
``max_bytes`` bytes of their last datagrams (the least recently seen are
forgotten, and counted), plots for at most ``max_plots`` addresses of at
most ``plot_points`` points each, and the last ``max_malformed`` malformed
datagrams (the first ``hex_bytes`` bytes of each).
"""

from __future__ import annotations

import math
import struct
from collections import OrderedDict, deque
from typing import Any, Iterable, Optional

from .._osc import decode_bundle
from ..exceptions import OscError
from ..osc import BUNDLE_HEADER, address_only
from ..pattern import AddressPattern, is_pattern
from ..receiver import format_address, terminal_text
from ..wire import Arg, read_message

__all__ = ["TrafficModel", "Malformed", "DEFAULT_MAX_ADDRESSES"]

DEFAULT_MAX_ADDRESSES = 65536
_BUNDLE_DEPTH = 16  # as the decoder
_SHOWN_VALUES = 16  # values shown per address; the rest are counted
_SHOWN_TEXT = 120  # characters of a string or blob shown
_PLOTTED_VALUES = 4  # numeric values plotted per address (x, y, z and one more)
_NUMERIC = frozenset("ihfd")
_FLOAT32 = struct.Struct(">f")


class Malformed:
    """A datagram the monitor could not read, as the hex view shows it."""

    __slots__ = ("time", "sender", "size", "head", "reason")

    def __init__(self, time: float, sender: Any, data: bytes, reason: str, hex_bytes: int) -> None:
        self.time = time
        self.sender = sender
        self.size = len(data)
        self.head = bytes(data[:hex_bytes])
        self.reason = reason

    def as_json(self) -> dict[str, Any]:
        return {
            "time": self.time,
            "sender": terminal_text(format_address(self.sender)) if self.sender is not None else "",
            "size": self.size,
            "hex": self.head.hex(" "),
            "reason": terminal_text(self.reason),
        }


class _Stream:
    """One address: what every datagram updates, and what sampling adds."""

    __slots__ = ("count", "last", "time", "sender", "tick", "decoded", "types", "values", "numbers",
                 "rate", "rate_count", "rate_time")

    def __init__(self, now: float) -> None:
        self.count = 0
        self.last = b""  # the last message datagram, undecoded
        self.time = now  # when it came
        self.sender: Any = None
        self.tick = -1  # the sampling tick it was last seen in
        self.decoded: Optional[bytes] = None  # the datagram types and values were read from
        self.types = ""
        self.values: list[Any] = []
        self.numbers: Optional[tuple[float, ...]] = None
        self.rate = 0.0
        self.rate_count = 0
        self.rate_time = now


def _address_key(data: bytes) -> Optional[bytes]:
    """The address of a message datagram, or None where it has none."""
    end = data.find(0)
    return data[:end] if end > 0 else None


def _bundle_messages(data: bytes, depth: int, out: list[bytes]) -> Optional[str]:
    """Add each message of a bundle to ``out``; the fault, if its elements do not add up."""
    if depth > _BUNDLE_DEPTH:
        return f"bundles nested deeper than {_BUNDLE_DEPTH}"
    try:
        _timestamp, elements = decode_bundle(data)
    except OscError as exc:
        return str(exc)
    for index, element in enumerate(elements):
        if element.startswith(BUNDLE_HEADER):
            fault = _bundle_messages(element, depth + 1, out)
            if fault is not None:
                return fault
        elif element[:1] == b"/" and element.find(0) > 0:
            out.append(element)
        else:
            return f"element {index} is neither a message nor a bundle"
    return None


def _short(text: str) -> str:
    text = terminal_text(text)
    return text if len(text) <= _SHOWN_TEXT else text[:_SHOWN_TEXT] + "\u2026"


def _shown(arg: Arg) -> Any:
    """One argument as the page shows it: a number, or text safe to show."""
    tag, value = arg.tag, arg.value
    if tag in _NUMERIC:
        if tag in "fd" and not math.isfinite(value):
            return repr(value)  # JSON has no inf or nan
        return _float32(value) if tag == "f" else value
    if tag in "sS":
        return _short(value.decode("utf-8", "surrogateescape"))
    if tag == "b":
        return f"<{len(value)} bytes: {value[:_SHOWN_TEXT // 3].hex()}{'…' if len(value) > _SHOWN_TEXT // 3 else ''}>"
    if tag in "TFNI":
        return {"T": "true", "F": "false", "N": "nil", "I": "impulse"}[tag]
    if tag == "[":
        return [_shown(item) for item in value[:_SHOWN_VALUES]]
    if tag == "c":
        return _short(chr(value) if value < 0x110000 else f"\\u{value:x}")
    if tag == "t":
        return f"{value >> 32:08x}.{value & 0xFFFFFFFF:08x}"
    return value.hex() if isinstance(value, bytes) else repr(value)  # m r


def _float32(value: float) -> float:
    """The shortest decimal that reads back as the same float32: 0.1, not 0.10000000149011612."""
    for digits in range(6, 10):
        shorter = float(f"{value:.{digits}g}")
        if _FLOAT32.unpack(_FLOAT32.pack(shorter))[0] == value:
            return shorter
    return value


def _numbers(args: list[Arg]) -> Optional[tuple[float, ...]]:
    """The first few numeric values of a message, as plotted; None for none."""
    found = []
    for arg in args:
        if arg.tag in _NUMERIC and (arg.tag in "ih" or math.isfinite(arg.value)):
            found.append(float(arg.value))
        elif arg.tag in "TF":
            found.append(1.0 if arg.tag == "T" else 0.0)
        if len(found) == _PLOTTED_VALUES:
            break
    return tuple(found) if found else None


def address_text(key: bytes) -> str:
    """An address from the wire as text safe to show: bytes that are not
    UTF-8 and control characters as ``\\xNN``, as ``quillmere dump`` shows them."""
    return terminal_text(key.decode("utf-8", "surrogateescape"))


class TrafficModel:
    """Per address: count, rate, last values and types, time since last, and plots.

    Fed with feed() (one datagram) or feed_read() (a batch, as a UDP
    reader gives it); sample() runs the tick, snapshot() gives what a page
    shows. Not thread-safe: one thread feeds it, or a lock is held.

    Args:
        max_addresses: The most addresses kept; past it the least recently
            seen is forgotten (``forgotten`` counts them).
        max_bytes: The most bytes of kept datagrams and addresses; past
            it too the least recently seen address is forgotten.
        max_plots: The most addresses with a plot; past it the plot
            sampled least recently is dropped.
        plot_points: Points per plot (one per tick at most).
        max_decodes: Datagrams decoded per tick at most; an address seen
            in a tick past that is decoded when a snapshot shows it.
        max_malformed: Malformed datagrams kept for the hex view.
        hex_bytes: Bytes of each malformed datagram kept.
    """

    def __init__(
        self,
        *,
        max_addresses: int = DEFAULT_MAX_ADDRESSES,
        max_bytes: int = 64 << 20,
        max_plots: int = 1024,
        plot_points: int = 200,
        max_decodes: int = 256,
        max_malformed: int = 64,
        hex_bytes: int = 256,
    ) -> None:
        if min(max_addresses, max_bytes, max_plots, plot_points, max_decodes, max_malformed) < 1:
            raise ValueError("every bound of a TrafficModel must be at least 1")
        self.max_addresses = max_addresses
        self.max_bytes = max_bytes
        self.max_plots = max_plots
        self.plot_points = plot_points
        self.max_decodes = max_decodes
        self.hex_bytes = hex_bytes
        self._streams: OrderedDict[bytes, _Stream] = OrderedDict()  # least recently seen first
        self._plots: OrderedDict[bytes, deque[tuple[float, tuple[float, ...]]]] = OrderedDict()
        self._tick = 0
        self.kept_bytes = 0
        self.total = 0
        """Messages counted, those inside bundles one by one."""
        self.datagrams = 0
        """Datagrams fed."""
        self.forgotten = 0
        """Addresses forgotten to stay within the bounds."""
        self.malformed_count = 0
        """Malformed datagrams seen."""
        self.malformed: deque[Malformed] = deque(maxlen=max_malformed)
        """The last malformed datagrams."""

    def __len__(self) -> int:
        """Addresses kept now."""
        return len(self._streams)

    # -- every datagram ----------------------------------------------------------

    def feed(self, time: float, sender: Any, data: bytes) -> None:
        """Count one datagram that arrived at ``time`` (seconds) from ``sender``."""
        self.datagrams += 1
        if data[:1] == b"/":
            end = data.find(0)
            if end > 0:
                self._count(data[:end], data, time, sender)
                return
            self._malformed(time, sender, data, "the address has no end")
        elif data.startswith(BUNDLE_HEADER):
            self._bundle(time, sender, data)
        else:
            self._malformed(time, sender, data, "neither a message nor a bundle")

    def feed_read(self, time: float, items: Iterable[Any]) -> None:
        """Count a batch of datagrams that arrived at ``time``, each an item
        ``(_, _, sender, datagram)`` as quillmere's UDP reader gives them."""
        streams = self._streams
        tick = self._tick
        fast = 0
        for item in items:
            data = item[3]
            end = data.find(0)
            if end > 0 and data[0] == 47:  # "/": a message
                key = data[:end]
                stream = streams.get(key)
                if stream is not None and len(data) == len(stream.last):  # the common case: kept bytes stay
                    streams.move_to_end(key)
                    stream.count += 1
                    stream.last = data
                    stream.time = time
                    stream.sender = item[2]
                    stream.tick = tick
                    fast += 1
                    continue
                self.datagrams += 1
                self._count(key, data, time, item[2])
                continue
            self.feed(time, item[2], data)
        self.datagrams += fast
        self.total += fast

    def _count(self, key: bytes, data: bytes, time: float, sender: Any) -> None:
        streams = self._streams
        stream = streams.get(key)
        if stream is None:
            stream = _Stream(time)
            streams[key] = stream
            self.kept_bytes += len(key) + len(data)
        else:
            streams.move_to_end(key)
            self.kept_bytes += len(data) - len(stream.last)
        stream.count += 1
        stream.last = data
        stream.time = time
        stream.sender = sender
        stream.tick = self._tick
        self.total += 1
        if len(streams) > self.max_addresses or self.kept_bytes > self.max_bytes:
            self._forget()

    def _forget(self) -> None:
        streams = self._streams
        while len(streams) > 1 and (len(streams) > self.max_addresses or self.kept_bytes > self.max_bytes):
            key, stream = streams.popitem(last=False)
            self.kept_bytes -= len(key) + len(stream.last)
            self._plots.pop(key, None)
            self.forgotten += 1

    def _bundle(self, time: float, sender: Any, data: bytes) -> None:
        messages: list[bytes] = []
        fault = _bundle_messages(data, 1, messages)
        if fault is not None:  # nothing of it counted
            self._malformed(time, sender, data, f"bundle: {fault}")
            return
        for message in messages:
            self._count(message[:message.find(0)], message, time, sender)

    def _malformed(self, time: float, sender: Any, data: bytes, reason: str) -> None:
        self.malformed_count += 1
        self.malformed.append(Malformed(time, sender, data, reason, self.hex_bytes))

    # -- the tick ---------------------------------------------------------------------

    def sample(self) -> int:
        """Decode the last datagram of each address seen since the last tick
        (at most ``max_decodes``, the most recent first) and add a point to
        its plot where it holds numbers. Returns how many were decoded."""
        tick = self._tick
        self._tick = tick + 1
        plotted = []
        decoded = 0
        for key, stream in reversed(self._streams.items()):
            if stream.tick != tick or decoded >= self.max_decodes:
                break  # those seen since the last tick are at the end, in the order they came
            self._decode(stream)
            decoded += 1
            if stream.numbers is not None:
                plotted.append((key, stream))
        for key, stream in reversed(plotted):  # the most recently seen plotted last, so kept longest
            self._plot(key, stream)
        return decoded

    def _decode(self, stream: _Stream) -> None:
        data = stream.last
        if stream.decoded is data:
            return
        stream.decoded = data
        try:
            message = read_message(data)
        except (OscError, ValueError, RecursionError) as exc:
            if type_tag_free(data):  # an address alone: OSC 1.0 reads it as a message without arguments
                stream.types, stream.values, stream.numbers = "", [], None
                return
            stream.types, stream.values, stream.numbers = "?", [], None
            self._malformed(stream.time, stream.sender, data, str(exc))
            return
        args = message.args
        stream.types = _short(message.type_tags[1:].decode("latin-1"))
        stream.values = [_shown(arg) for arg in args[:_SHOWN_VALUES]]
        if len(args) > _SHOWN_VALUES:
            stream.values.append(f"\u2026 {len(args) - _SHOWN_VALUES} more")
        stream.numbers = _numbers(args)

    def _plot(self, key: bytes, stream: _Stream) -> None:
        plots = self._plots
        points = plots.get(key)
        if points is None:
            points = plots[key] = deque(maxlen=self.plot_points)
            if len(plots) > self.max_plots:
                plots.popitem(last=False)
        else:
            plots.move_to_end(key)
            if points and points[-1][0] == stream.time:
                return  # nothing new since the last point
        assert stream.numbers is not None
        points.append((stream.time, stream.numbers))

    def plot(self, address: bytes) -> list[tuple[float, tuple[float, ...]]]:
        """The points of an address's plot, oldest first: ``(time, values)``."""
        return list(self._plots.get(address, ()))

    # -- what a page shows --------------------------------------------------------------

    def snapshot(
        self,
        now: float,
        pattern: Optional[str] = None,
        *,
        max_rows: int = 200,
        max_scan: int = 10_000,
        plot_rows: int = 16,
        max_shown_malformed: int = 16,
    ) -> dict[str, Any]:
        """What a page shows at ``now``: totals, then a row per address, the most
        recently seen first, and the last malformed datagrams.

        Args:
            now: The time (seconds, as fed).
            pattern: An OSC address pattern (or an address) rows must match.
            max_rows: Rows at most.
            max_scan: Addresses looked at, at most, to find them (with a
                filter that few match, among many addresses).
            plot_rows: Rows, the first ones, that carry their plot's points.
            max_shown_malformed: Malformed datagrams at most.

        Raises:
            PatternError: For a malformed pattern.
        """
        match = _matcher(pattern)
        rows: list[dict[str, Any]] = []
        scanned = 0
        plotted = 0
        for key, stream in reversed(self._streams.items()):
            if scanned >= max_scan or len(rows) >= max_rows:
                break
            scanned += 1
            if match is not None and not match(key.decode("utf-8", "surrogateescape")):
                continue
            self._decode(stream)
            span = now - stream.rate_time
            if span >= 1.0:
                stream.rate = (stream.count - stream.rate_count) / span
                stream.rate_count = stream.count
                stream.rate_time = now
            row: dict[str, Any] = {
                "address": address_text(key),
                "count": stream.count,
                "rate": round(stream.rate, 1),
                "types": stream.types,
                "values": stream.values,
                "age": round(max(0.0, now - stream.time), 3),
                "sender": terminal_text(format_address(stream.sender)) if stream.sender is not None else "",
            }
            points = self._plots.get(key)
            if points and plotted < plot_rows:
                plotted += 1
                row["points"] = [[round(t - now, 3)] + [_rounded(v) for v in values] for t, values in points]
            rows.append(row)
        shown_malformed = list(self.malformed)[-max_shown_malformed:]
        return {
            "time": now,
            "total": self.total,
            "datagrams": self.datagrams,
            "addresses": len(self._streams),
            "forgotten": self.forgotten,
            "malformed_count": self.malformed_count,
            "malformed": [entry.as_json() for entry in reversed(shown_malformed)],
            "filter": terminal_text(pattern) if pattern else "",
            "rows": rows,
            "complete": scanned >= len(self._streams),
        }


def type_tag_free(data: bytes) -> bool:
    """Whether a datagram is a padded address and nothing else."""
    return address_only(data) is not None


def _rounded(value: float) -> float:
    return float(f"{value:.6g}")


def _matcher(pattern: Optional[str]) -> Any:
    """What tells whether an address (as text) matches ``pattern``; None matches all."""
    if not pattern:
        return None
    if is_pattern(pattern):
        return AddressPattern(pattern).match
    return pattern.__eq__
