"""OSC packets on a byte stream (TCP): the two framings, without I/O.

OSC 1.0 puts a 32-bit big-endian size before each packet. OSC 1.1 uses SLIP
(RFC 1055): a packet ends with END (0xC0); END and ESC (0xDB) inside it are
written as ESC 0xDC and ESC 0xDD; the sender also writes END before a packet,
so a receiver that joins late or met line noise starts afresh. A decoder is
fed the bytes as they come and returns the packets completed so far.

Both decoders refuse a frame longer than ``max_frame`` before buffering it,
so a size field of 4 GB allocates nothing, and hold at most one frame under
way (``max_frame`` bytes, plus a size field) whatever its bytes: SLIP
escapes are undone as they come, so a run of ESC is refused at its second
byte rather than held until an END that never comes.

A frame that is well framed can still be costly to decode: every ``[`` of a
type tag string becomes a list, about 90 bytes of memory per byte received.
``arrays_too_deep`` finds, cheaply and before decoding, arrays nested deeper
than the encoder can write; servers apply it to frames above
``DEPTH_CHECK_SIZE``, which bounds what one frame can cost.
"""

from __future__ import annotations

import os
import re
import struct
from typing import Callable, Optional, Union

from .exceptions import OscError

try:
    from ._udp import size_frame as _native_size_frame, slip_frame as _native_slip_frame
except ImportError:  # not built here: size_frame and slip_frame below frame
    _native_size_frame = _native_slip_frame = None  # type: ignore[assignment]

__all__ = [
    "DEFAULT_MAX_FRAME",
    "DEPTH_CHECK_SIZE",
    "FRAMINGS",
    "MAX_ARRAY_DEPTH",
    "FramingError",
    "SizePrefixDecoder",
    "SlipDecoder",
    "AutoDecoder",
    "StreamDecoder",
    "TimedDecoder",
    "arrays_too_deep",
    "make_decoder",
    "frame_encoder",
    "size_frame",
    "slip_frame",
]

DEFAULT_MAX_FRAME = 1 << 20
"""The largest frame a decoder takes by default, in bytes (1 MiB)."""

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD
_END = b"\xc0"
_ESC = b"\xdb"
_ESCAPED_END = b"\xdb\xdc"
_ESCAPED_ESC = b"\xdb\xdd"
# An ESC that does not start one of the two escapes.
_BAD_ESCAPE = re.compile(rb"\xdb(?![\xdc\xdd])")

_read_size = struct.Struct(">I").unpack_from

FRAMINGS = ("size", "slip", "auto")
"""The names of the framings: ``size``, ``slip`` and ``auto``.

``size``: OSC 1.0's size prefix; ``slip``: OSC 1.1's SLIP; ``auto``
(servers only): SLIP if a connection's first byte is END, ``/`` or ``#``
(the start of a message or a bundle sent without a leading END), else size
prefix.
"""


class FramingError(OscError):
    """A byte stream that breaks its framing; the connection cannot go on.

    Args:
        message: Why the framing broke.
        packets: The packets completed before the break (None: none).

    Attributes:
        packets: The packets completed before the break, in the same bytes
            given to the decoder: they are well framed and still to be
            handled.
    """

    def __init__(self, message: str, packets: Union[list[bytes], None] = None) -> None:
        super().__init__(message)
        self.packets: list[bytes] = packets if packets is not None else []


def size_frame(packet: bytes) -> bytes:
    """Frame ``packet`` with its 32-bit big-endian size in front (OSC 1.0).

    Raises:
        ValueError: If the packet is too long for a 32-bit size.
    """
    if len(packet) > 0xFFFFFFFF:
        raise ValueError("an OSC packet on a stream is at most 4294967295 bytes")
    return len(packet).to_bytes(4, "big") + packet


def slip_frame(packet: bytes) -> bytes:
    """Frame ``packet`` SLIP-encoded, with END before and after it (OSC 1.1)."""
    escaped = packet.replace(_ESC, _ESCAPED_ESC).replace(_END, _ESCAPED_END)
    return _END + escaped + _END


class SizePrefixDecoder:
    """Packets from a stream of size-prefixed frames.

    Frames of size 0 are skipped.

    Args:
        max_frame: The largest frame taken, in bytes.
    """

    __slots__ = ("max_frame", "_buffer", "_failed")

    def __init__(self, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.max_frame = max_frame
        # The start of a frame not yet complete (its size field included).
        self._buffer = bytearray()
        self._failed = False

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete."""
        return len(self._buffer)

    def feed(self, data: bytes) -> list[bytes]:
        """Take the next bytes of the stream.

        Args:
            data: The bytes, as they came.

        Returns:
            The packets they complete, in order.

        Raises:
            FramingError: For a size above ``max_frame`` (the packets before
                it in its ``packets``); the stream cannot go on after that
                (every later call raises too).
        """
        if self._failed:
            raise FramingError("the stream broke its framing earlier")
        buffer = self._buffer
        if buffer:
            # Most frames come whole; a partial one is gathered here until
            # it is complete, then read with the rest as one bytes object.
            buffer += data
            if len(buffer) < 4:
                return []
            size = _read_size(buffer)[0]
            if size > self.max_frame:
                raise self._fail(size, [])
            if len(buffer) < 4 + size:
                return []
            data = bytes(buffer)
            buffer.clear()
        packets: list[bytes] = []
        start = 0
        end = len(data)
        max_frame = self.max_frame
        while end - start >= 4:
            size = _read_size(data, start)[0]
            if size > max_frame:
                raise self._fail(size, packets)
            stop = start + 4 + size
            if stop > end:
                break
            if size:
                packets.append(data[start + 4:stop])
            start = stop
        if start < end:
            buffer += memoryview(data)[start:]
        return packets

    def _fail(self, size: int, packets: list[bytes]) -> FramingError:
        self._failed = True
        self._buffer.clear()
        return FramingError(f"OSC frame of {size} bytes; the limit is {self.max_frame}", packets)


class SlipDecoder:
    """Packets from a SLIP-framed stream.

    Empty frames (END END) are skipped. Escapes are undone as the bytes
    come, so what is held of a frame under way is its unescaped bytes (at
    most ``max_frame``) whatever they hold, and an ESC followed by anything
    but 0xDC or 0xDD fails when it is seen, not at the frame's end.

    Args:
        max_frame: The largest frame taken, in bytes once unescaped.
    """

    __slots__ = ("max_frame", "_buffer", "_open_escape", "_failed")

    def __init__(self, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.max_frame = max_frame
        # The frame under way, unescaped; and whether the last byte fed was
        # an ESC whose pair is still to come.
        self._buffer = bytearray()
        self._open_escape = False
        self._failed = False

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete (an escape counts as one)."""
        return len(self._buffer) + self._open_escape

    def feed(self, data: bytes) -> list[bytes]:
        """Take the next bytes of the stream.

        Args:
            data: The bytes, as they came.

        Returns:
            The packets they complete, in order.

        Raises:
            FramingError: For an ESC followed by anything but 0xDC or 0xDD,
                or a frame longer than ``max_frame`` (the packets before it
                in its ``packets``); the stream cannot go on after that.
        """
        if self._failed:
            raise FramingError("the stream broke its framing earlier")
        if self._open_escape and data:
            # The ESC that ended the last bytes pairs with the first of these.
            self._open_escape = False
            data = _ESC + data
        pieces = data.split(_END)
        packets: list[bytes] = []
        last = len(pieces) - 1
        if last:
            # pieces[0] ends the frame under way, pieces[-1] begins the next
            # one; those between are whole frames.
            max_frame = self.max_frame
            first = pieces[0]
            if first or self._buffer:
                if _ESC in first:
                    first = self._unescape(first, packets)
                buffer = self._buffer
                if buffer:
                    buffer += first
                    first = bytes(buffer)
                    buffer.clear()
                if len(first) > max_frame:
                    raise self._fail(f"OSC frame of {len(first)} bytes; the limit is {max_frame}", packets)
                packets.append(first)
            for index in range(1, last):
                packet = pieces[index]
                if packet:
                    if _ESC in packet:
                        packet = self._unescape(packet, packets)
                    if len(packet) > max_frame:
                        raise self._fail(f"OSC frame of {len(packet)} bytes; the limit is {max_frame}", packets)
                    packets.append(packet)
        tail = pieces[last]
        if tail:
            if tail[-1] == ESC:
                self._open_escape = True
                tail = self._unescape(tail[:-1], packets, following=ESC)
            elif _ESC in tail:
                tail = self._unescape(tail, packets)
            if len(self._buffer) + len(tail) > self.max_frame:
                raise self._fail(f"OSC frame longer than the limit of {self.max_frame} bytes", packets)
            self._buffer += tail
        return packets

    def _unescape(self, raw: bytes, packets: list[bytes], following: int | None = None) -> bytes:
        """Undo the escapes of ``raw``; ``following`` is the byte that comes
        after it when ``raw`` was cut before an ESC."""
        if _ESC not in raw:
            return raw
        # Every ESC must start one of the two escapes; the pairs cannot
        # overlap (neither 0xDC nor 0xDD is ESC), so counting them tells.
        if raw.count(_ESC) != raw.count(_ESCAPED_END) + raw.count(_ESCAPED_ESC):
            found = _BAD_ESCAPE.search(raw)
            assert found is not None
            at = found.end()
            if at < len(raw):
                after = f"0x{raw[at]:02X}"
            else:
                after = "the end of the frame" if following is None else f"0x{following:02X}"
            raise self._fail(f"bad SLIP escape: ESC followed by {after}", packets)
        return raw.replace(_ESCAPED_END, _END).replace(_ESCAPED_ESC, _ESC)

    def _fail(self, message: str, packets: list[bytes]) -> FramingError:
        self._failed = True
        self._buffer.clear()
        self._open_escape = False
        return FramingError(message, packets)


# First bytes that start a SLIP stream: END, or the "/" of a message or the
# "#" of a bundle sent without a leading END. As a size field's first byte,
# 0x2F or 0x23 would announce a frame of more than 580 MB.
_SLIP_FIRST_BYTES = frozenset((END, ord("/"), ord("#")))


class AutoDecoder:
    """Picks the framing from the stream's first byte, then decodes as it does.

    END (0xC0), ``/`` or ``#`` mean SLIP (liblo's receiver reads both
    framings and tells them apart the same way), anything else a size prefix
    (whose first byte is 0 for any frame under 16 MiB).

    Args:
        max_frame: The largest frame taken, in bytes.
    """

    __slots__ = ("max_frame", "_decoder")

    def __init__(self, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.max_frame = max_frame
        self._decoder: Union[SlipDecoder, SizePrefixDecoder, None] = None

    @property
    def framing(self) -> str | None:
        """``"slip"`` or ``"size"`` once the first byte has come, else None."""
        if self._decoder is None:
            return None
        return "slip" if isinstance(self._decoder, SlipDecoder) else "size"

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete."""
        return 0 if self._decoder is None else self._decoder.pending

    def feed(self, data: bytes) -> list[bytes]:
        """Take the next bytes of the stream; the first byte picks the framing.

        Args:
            data: The bytes, as they came.

        Returns:
            The packets they complete, in order.

        Raises:
            FramingError: As the decoder of the framing picked raises it.
        """
        if self._decoder is None:
            if not data:
                return []
            decoder_class = SlipDecoder if data[0] in _SLIP_FIRST_BYTES else SizePrefixDecoder
            self._decoder = decoder_class(self.max_frame)
        return self._decoder.feed(data)


StreamDecoder = Union[SizePrefixDecoder, SlipDecoder, AutoDecoder]
"""Any of the decoders: each has ``feed(data)`` and ``pending``."""


class TimedDecoder:
    """A decoder that also tells when the frame under way must be complete.

    A client reads what its server sends through one: a frame begun has
    ``frame_timeout`` seconds to arrive whole, counted from its first byte
    (or from the end of the frame before it, when one read brings both), so
    a server that sends a frame a byte at a time cannot hold a reader for
    ever.

    Args:
        framing: "size" or "slip" (or "auto").
        max_frame: The largest frame taken, in bytes.
        frame_timeout: Seconds a frame begun may take to complete (None: no
            limit).

    Raises:
        ValueError: For an unknown framing.
    """

    __slots__ = ("_decoder", "frame_timeout", "_frame_began")

    def __init__(self, framing: str, max_frame: int = DEFAULT_MAX_FRAME, frame_timeout: Optional[float] = None) -> None:
        self._decoder = make_decoder(framing, max_frame)
        self.frame_timeout = frame_timeout
        self._frame_began: Optional[float] = None

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete."""
        return self._decoder.pending

    def feed(self, data: bytes, now: float) -> list[bytes]:
        """Take the next bytes, received at ``now``; return the packets they complete.

        Raises:
            FramingError: As the decoder raises it.
        """
        packets = self._decoder.feed(data)
        if not self._decoder.pending:
            self._frame_began = None
        elif self._frame_began is None or packets:
            self._frame_began = now
        return packets

    def frame_deadline(self) -> Optional[float]:
        """When the frame under way must be complete, or None (no frame, or no limit)."""
        if self._frame_began is None or self.frame_timeout is None:
            return None
        return self._frame_began + self.frame_timeout

    def frame_timeout_reason(self) -> str:
        """Why a frame that missed its deadline is given up: for the error raised."""
        return (
            f"OSC frame incomplete after {self.frame_timeout:g} s "
            f"({self.pending} bytes received); the connection cannot be read further"
        )


def make_decoder(framing: str, max_frame: int = DEFAULT_MAX_FRAME) -> StreamDecoder:
    """Make a decoder for ``framing``: "size", "slip" or "auto".

    Args:
        framing: The framing's name.
        max_frame: The largest frame the decoder takes, in bytes.

    Returns:
        A new decoder.

    Raises:
        ValueError: For an unknown framing.
    """
    if framing == "size":
        return SizePrefixDecoder(max_frame)
    if framing == "slip":
        return SlipDecoder(max_frame)
    if framing == "auto":
        return AutoDecoder(max_frame)
    raise ValueError(f"unknown OSC framing {framing!r} (known: {', '.join(FRAMINGS)})")


def frame_encoder(framing: str) -> Callable[[bytes], bytes]:
    """Return the function that frames a packet for ``framing``: "size" or "slip".

    The native encoders frame where this build has them (the same bytes as
    size_frame and slip_frame), unless ``QUILLMERE_NATIVE_UDP=0``.

    Raises:
        ValueError: For any other framing ("auto" included).
    """
    native = _native_size_frame is not None and os.environ.get("QUILLMERE_NATIVE_UDP") != "0"
    if framing == "size":
        return _native_size_frame if native else size_frame
    if framing == "slip":
        return _native_slip_frame if native else slip_frame
    raise ValueError(f"unknown OSC framing for sending {framing!r} (known: size, slip)")


# -- what a frame costs to decode ------------------------------------------

MAX_ARRAY_DEPTH = 16
"""The deepest nesting of arrays the encoder writes."""

DEPTH_CHECK_SIZE = 64 * 1024
"""Frames above this size are checked with arrays_too_deep before decoding.

Smaller ones, the size of a UDP datagram, cost at most a few MB to decode.
"""

# The packet reduced to what moves the depth: '[' stays, the tag characters
# that do not (ifdsbTFN) go, and every other byte becomes ']'. A type tag
# string ends at the first byte that is not a tag, after which the decoder
# starts from depth 0; reading that byte as one ']' only lowers the depth by
# one, so the depth counted over the reduced packet is never below the depth
# the decoder reaches in any type tag string within it: in a message's own,
# in those of a bundle's messages and in those it finds inside blobs.
_DEPTH_TABLE = bytes(b if b in b"[]" else ord("]") for b in range(256))
_NOT_DEPTH = b"ifdsbTFN"


# Up to this many '[' the depth is followed from one '[' to the next; past
# it, with fewer bytes between them, whole passes over the bytes cost less.
_SPARSE_OPENINGS = 16384


def arrays_too_deep(packet: bytes, limit: int = MAX_ARRAY_DEPTH) -> bool:
    """Tell whether a type tag string in ``packet`` may open arrays deeper than ``limit``.

    Depth is counted as the decoder counts it: ``[`` opens an array, ``]``
    closes the innermost open one and is ignored when none is open, and an
    array never closed still counts. The whole packet is looked at, and a
    byte that is not a type tag counts as closing one array only, so bytes
    in a string or a blob that come close (more than ``limit`` ``[`` with
    few bytes other than ``ifdsbTFN`` between them) are refused too; servers
    check only large frames, where such text is rare. No Python loop runs
    over the bytes: about 1 to 3 ms per MiB of ordinary data, up to about
    60 ms for a MiB dense with brackets (whose decoding costs more).

    Args:
        packet: The packet, as framed.
        limit: The deepest nesting allowed.

    Returns:
        True if the packet may hold arrays deeper than ``limit``: refuse it.
    """
    brackets = packet.translate(_DEPTH_TABLE, _NOT_DEPTH)
    opened = brackets.count(b"[")
    if opened <= limit:
        return False
    if b"[" * (limit + 1) in brackets:
        return True
    if opened <= _SPARSE_OPENINGS:
        # Between one '[' and the next there are only ']'.
        depth = 0
        for closing in map(len, brackets.split(b"[")[1:]):
            depth += 1
            if depth > limit:
                return True
            depth = depth - closing if closing < depth else 0
        return False
    # Close every array left open: the ']' added beyond those are ignored,
    # as the decoder ignores them. Each pass then takes away the innermost
    # arrays ("[]"), one level of every nest: a '[' left after `limit`
    # passes was deeper than `limit`.
    brackets += b"]" * opened
    for _ in range(limit):
        brackets = brackets.replace(b"[]", b"")
        if b"[" not in brackets:
            return False
    return True
