"""OSC packets on a byte stream (TCP): the two framings, without I/O.

OSC 1.0 puts a 32-bit big-endian size before each packet. OSC 1.1 uses SLIP
(RFC 1055): a packet ends with END (0xC0); END and ESC (0xDB) inside it are
written as ESC 0xDC and ESC 0xDD; the sender also writes END before a packet,
so a receiver that joins late or met line noise starts afresh. A decoder is
fed the bytes as they come and returns the packets completed so far.

Both decoders refuse a frame longer than ``max_frame`` before buffering it,
so a size field of 4 GB allocates nothing.
"""

from __future__ import annotations

from typing import Callable, Union

from .exceptions import OscError

__all__ = [
    "DEFAULT_MAX_FRAME",
    "FRAMINGS",
    "FramingError",
    "SizePrefixDecoder",
    "SlipDecoder",
    "AutoDecoder",
    "StreamDecoder",
    "make_decoder",
    "frame_encoder",
    "size_frame",
    "slip_frame",
]

DEFAULT_MAX_FRAME = 1 << 20

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD
_END = b"\xc0"
_ESC = b"\xdb"

FRAMINGS = ("size", "slip", "auto")
"""``size``: OSC 1.0's size prefix; ``slip``: OSC 1.1's SLIP; ``auto``
(servers only): SLIP if a connection's first byte is END, else size prefix."""


class FramingError(OscError):
    """A byte stream that breaks its framing; the connection cannot go on."""


def size_frame(packet: bytes) -> bytes:
    """``packet`` with its 32-bit big-endian size in front (OSC 1.0)."""
    if len(packet) > 0xFFFFFFFF:
        raise ValueError("an OSC packet on a stream is at most 4294967295 bytes")
    return len(packet).to_bytes(4, "big") + packet


def slip_frame(packet: bytes) -> bytes:
    """``packet`` SLIP-encoded, with END before and after it (OSC 1.1)."""
    escaped = packet.replace(_ESC, b"\xdb\xdd").replace(_END, b"\xdb\xdc")
    return _END + escaped + _END


class SizePrefixDecoder:
    """Packets from a stream of size-prefixed frames. Frames of size 0 are skipped."""

    __slots__ = ("max_frame", "_buffer", "_failed")

    def __init__(self, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.max_frame = max_frame
        self._buffer = bytearray()
        self._failed = False

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete."""
        return len(self._buffer)

    def feed(self, data: bytes) -> list[bytes]:
        """Take the next bytes of the stream; returns the packets they complete.

        Raises FramingError for a size above ``max_frame``; the stream cannot
        go on after that (every later call raises too).
        """
        if self._failed:
            raise FramingError("the stream broke its framing earlier")
        buffer = self._buffer
        buffer += data
        packets: list[bytes] = []
        start = 0
        end = len(buffer)
        while end - start >= 4:
            size = int.from_bytes(buffer[start:start + 4], "big")
            if size > self.max_frame:
                self._failed = True
                del buffer[:]
                raise FramingError(f"OSC frame of {size} bytes; the limit is {self.max_frame}")
            if end - start - 4 < size:
                break
            if size:
                packets.append(bytes(buffer[start + 4:start + 4 + size]))
            start += 4 + size
        del buffer[:start]
        return packets


class SlipDecoder:
    """Packets from a SLIP-framed stream. Empty frames (END END) are skipped."""

    __slots__ = ("max_frame", "_buffer", "_failed")

    def __init__(self, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.max_frame = max_frame
        # The raw (still escaped) bytes of the frame under way.
        self._buffer = bytearray()
        self._failed = False

    @property
    def pending(self) -> int:
        """Bytes received of a frame not yet complete."""
        return len(self._buffer)

    def feed(self, data: bytes) -> list[bytes]:
        """Take the next bytes of the stream; returns the packets they complete.

        Raises FramingError for an ESC followed by anything but 0xDC or 0xDD,
        or a frame longer than ``max_frame``; the stream cannot go on after that.
        """
        if self._failed:
            raise FramingError("the stream broke its framing earlier")
        buffer = self._buffer
        packets: list[bytes] = []
        start = 0
        while True:
            end = data.find(_END, start)
            if end < 0:
                buffer += data[start:]
                # Escaped bytes take two: a frame can take up to twice max_frame raw.
                if len(buffer) > 2 * self.max_frame:
                    self._fail()
                    raise FramingError(f"OSC frame longer than the limit of {self.max_frame} bytes")
                return packets
            buffer += data[start:end]
            start = end + 1
            if buffer:
                packet = self._unescape(bytes(buffer))
                del buffer[:]
                if len(packet) > self.max_frame:
                    self._fail()
                    raise FramingError(f"OSC frame of {len(packet)} bytes; the limit is {self.max_frame}")
                packets.append(packet)

    def _unescape(self, raw: bytes) -> bytes:
        if _ESC not in raw:
            return raw
        parts = raw.split(_ESC)
        out = [parts[0]]
        for part in parts[1:]:
            if not part or part[0] not in (ESC_END, ESC_ESC):
                self._fail()
                following = f"0x{part[0]:02X}" if part else "the end of the frame"
                raise FramingError(f"bad SLIP escape: ESC followed by {following}")
            out.append(_END if part[0] == ESC_END else _ESC)
            out.append(part[1:])
        return b"".join(out)

    def _fail(self) -> None:
        self._failed = True
        del self._buffer[:]


class AutoDecoder:
    """Picks the framing from the stream's first byte, as liblo does: END
    (0xC0) means SLIP, anything else a size prefix (whose first byte is 0 for
    any frame under 16 MiB)."""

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
        return 0 if self._decoder is None else self._decoder.pending

    def feed(self, data: bytes) -> list[bytes]:
        if self._decoder is None:
            if not data:
                return []
            decoder_class = SlipDecoder if data[0] == END else SizePrefixDecoder
            self._decoder = decoder_class(self.max_frame)
        return self._decoder.feed(data)


StreamDecoder = Union[SizePrefixDecoder, SlipDecoder, AutoDecoder]


def make_decoder(framing: str, max_frame: int = DEFAULT_MAX_FRAME) -> StreamDecoder:
    """A decoder for ``framing``: "size", "slip" or "auto"."""
    if framing == "size":
        return SizePrefixDecoder(max_frame)
    if framing == "slip":
        return SlipDecoder(max_frame)
    if framing == "auto":
        return AutoDecoder(max_frame)
    raise ValueError(f"unknown OSC framing {framing!r} (known: {', '.join(FRAMINGS)})")


def frame_encoder(framing: str) -> Callable[[bytes], bytes]:
    """The function that frames a packet for ``framing``: "size" or "slip"."""
    if framing == "size":
        return size_frame
    if framing == "slip":
        return slip_frame
    raise ValueError(f"unknown OSC framing for sending {framing!r} (known: size, slip)")
