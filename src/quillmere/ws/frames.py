"""WebSocket frames (RFC 6455), without I/O: the one reader and the writers.

OSC rides WebSocket as osc.js does: one binary message per OSC packet, no
other framing. The reader is fed the bytes of the data phase as they come
and returns the binary messages completed; text messages, pings and the
peer's close go to the callbacks it was given.

What it holds is bounded by ``max_frame``, counted on the message as it is
assembled from fragments and in wire payload bytes: a frame header whose
length would take the message past it fails before its payload is
buffered, so neither a 2**63 length nor a stream of small fragments holds
more. Control frames are at most 125 bytes and never fragmented.
"""

from __future__ import annotations

import os
import struct
from typing import Any, Callable, Optional

from ..framing import FramingError
_BatchReader = Callable[[bytes, int, int, bool], tuple[list[bytes], int]]
_native_binary_frames: Optional[_BatchReader]
try:
    from .._udp import ws_binary_frames as _native_binary_frames
except ImportError:  # not built here: the reader below reads every frame
    _native_binary_frames = None

__all__ = [
    "CLOSE_NORMAL",
    "CLOSE_GOING_AWAY",
    "CLOSE_PROTOCOL_ERROR",
    "CLOSE_BAD_DATA",
    "CLOSE_TOO_BIG",
    "CLOSE_INTERNAL_ERROR",
    "WsProtocolError",
    "FrameReader",
    "binary_frame",
    "text_frame",
    "close_frame",
    "control_frame",
    "masked_frame",
]

CLOSE_NORMAL = 1000
CLOSE_GOING_AWAY = 1001
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_BAD_DATA = 1007  # a text message that is not UTF-8
CLOSE_TOO_BIG = 1009
CLOSE_INTERNAL_ERROR = 1011

OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA

_read_u16 = struct.Struct(">H").unpack_from
_read_u64 = struct.Struct(">Q").unpack_from
_pack_u16 = struct.Struct(">BBH").pack
_pack_u64 = struct.Struct(">BBQ").pack
# Close codes a peer may send (RFC 6455 7.4.1 and the registry above 3000).
_SENDABLE_CLOSE = frozenset((1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014))


class WsProtocolError(FramingError):
    """The peer broke the WebSocket protocol; the connection closes with ``code``.

    Attributes:
        code: The close code sent to the peer (1002, 1007 or 1009).
    """

    def __init__(self, message: str, code: int, packets: Optional[list[bytes]] = None) -> None:
        super().__init__(message, packets)
        self.code = code


def _header(opcode: int, size: int, mask_bit: int = 0) -> bytes:
    if size < 126:
        return bytes((0x80 | opcode, mask_bit | size))
    if size < 0x10000:
        return _pack_u16(0x80 | opcode, mask_bit | 126, size)
    return _pack_u64(0x80 | opcode, mask_bit | 127, size)


def binary_frame(payload: bytes) -> bytes:
    """One unmasked binary message (a server's)."""
    return _header(OP_BINARY, len(payload)) + payload


def text_frame(text: str) -> bytes:
    """One unmasked text message (a server's)."""
    data = text.encode()
    return _header(OP_TEXT, len(data)) + data


def control_frame(opcode: int, payload: bytes = b"") -> bytes:
    """One unmasked control frame (payload at most 125 bytes)."""
    return bytes((0x80 | opcode, len(payload))) + payload


def close_frame(code: int, reason: str = "", masked: bool = False) -> bytes:
    """A close frame with ``code`` and ``reason`` (cut to fit 125 bytes)."""
    payload = code.to_bytes(2, "big") + reason.encode()[:123]
    if masked:
        return masked_frame(OP_CLOSE, payload)
    return control_frame(OP_CLOSE, payload)


def _unmask(payload: bytes, mask: bytes) -> bytes:
    size = len(payload)
    if not size:
        return b""
    # One big-int XOR is far cheaper than a loop over bytes in Python.
    key = (mask * ((size + 3) >> 2))[:size]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(key, "little")).to_bytes(size, "little")


def masked_frame(opcode: int, payload: bytes) -> bytes:
    """One masked frame, as a client sends it."""
    mask = os.urandom(4)
    return _header(opcode, len(payload), 0x80) + mask + _unmask(payload, mask)


class FrameReader:
    """Messages from the bytes of a WebSocket's data phase.

    Args:
        max_frame: The largest message taken, in payload bytes summed over
            its fragments.
        masked: True to read a client's frames (each must be masked), False
            to read a server's (none may be).
        on_text: Called with each whole text message (valid UTF-8); None
            to have feed() return text messages among the binary ones, as
            ``str``, in the order they came.
        on_ping: Called with each ping's payload.
        on_pong: Called with each pong's payload.
        on_close: Called with the peer's close code (None when its close
            frame had none) and reason; frames after it are ignored.
        native: Whether whole binary frames go through the native batch
            reader where this build has one (every other frame is read
            here either way).

    Attributes:
        closed: Whether the peer's close frame has come.
        texts: How many text messages feed() has returned (with ``on_text`` None).
    """

    __slots__ = (
        "max_frame",
        "masked",
        "on_text",
        "on_ping",
        "on_pong",
        "on_close",
        "closed",
        "texts",
        "_buffer",
        "_need",
        "_fragments",
        "_fragments_size",
        "_fragment_opcode",
        "_failed",
        "_fast",
    )

    def __init__(
        self,
        max_frame: int,
        *,
        masked: bool = True,
        on_text: Optional[Callable[[str], None]] = lambda text: None,
        on_ping: Callable[[bytes], None] = lambda payload: None,
        on_pong: Callable[[bytes], None] = lambda payload: None,
        on_close: Callable[[Optional[int], str], None] = lambda code, reason: None,
        native: bool = True,
    ) -> None:
        self.max_frame = max_frame
        self.masked = masked
        self.on_text = on_text
        self.on_ping = on_ping
        self.on_pong = on_pong
        self.on_close = on_close
        self.closed = False
        self.texts = 0  # text messages feed() has returned
        # The start of a frame not yet complete, and the bytes it needs whole
        # (0: its header is not complete yet).
        self._buffer = bytearray()
        self._need = 0
        # The fragments of a message under way, and their payload bytes.
        self._fragments: list[bytes] = []
        self._fragments_size = 0
        self._fragment_opcode = 0
        self._failed = False
        self._fast = _native_binary_frames if native else None

    @property
    def pending(self) -> int:
        """Bytes held of a frame or message not yet complete."""
        return len(self._buffer) + self._fragments_size + (1 if self._fragment_opcode else 0)

    def feed(self, data: bytes) -> list[Any]:
        """Take the next bytes; return the binary messages they complete, in
        order (and the text messages among them when ``on_text`` is None).

        Raises:
            WsProtocolError: When the bytes break the protocol or a bound
                (the messages before the break in its ``packets``); every
                later call raises too.
        """
        if self._failed:
            raise WsProtocolError("the stream broke the WebSocket protocol earlier", CLOSE_PROTOCOL_ERROR)
        if self.closed:
            return []
        if type(data) is not bytes:
            data = bytes(data)
        buffer = self._buffer
        if buffer:
            # A large frame comes in many reads: gather it, then read it once.
            buffer += data
            if len(buffer) < self._need:
                return []
            data = bytes(buffer)
            buffer.clear()
            self._need = 0
        packets: list[Any] = []
        end = len(data)
        pos = 0
        masked = self.masked
        fast = self._fast
        while True:
            if fast is not None and not self._fragment_opcode:
                # Whole binary frames, the common case, many per call; it
                # stops at any other frame, which is read below.
                read, pos = fast(data, pos, self.max_frame, masked)
                if read:
                    packets += read
            if end - pos < 2:
                break
            first = data[pos]
            second = data[pos + 1]
            opcode = first & 0x0F
            size = second & 0x7F
            head = 2
            if size == 126:
                if end - pos < 4:
                    break
                size = _read_u16(data, pos + 2)[0]
                head = 4
            elif size == 127:
                if end - pos < 10:
                    break
                size = _read_u64(data, pos + 2)[0]
                head = 10
            if first & 0x70:
                raise self._fail("a frame with reserved bits set (no extension was agreed)", CLOSE_PROTOCOL_ERROR, packets)
            if bool(second & 0x80) != masked:
                raise self._fail(
                    "an unmasked frame from a client" if masked else "a masked frame from the server",
                    CLOSE_PROTOCOL_ERROR,
                    packets,
                )
            if opcode >= 8:
                if size > 125 or not first & 0x80:
                    raise self._fail("a control frame fragmented or above 125 bytes", CLOSE_PROTOCOL_ERROR, packets)
                if opcode > OP_PONG:
                    raise self._fail(f"a frame with the unknown opcode {opcode}", CLOSE_PROTOCOL_ERROR, packets)
            elif opcode > OP_BINARY:
                raise self._fail(f"a frame with the unknown opcode {opcode}", CLOSE_PROTOCOL_ERROR, packets)
            elif (opcode == OP_CONTINUATION) != bool(self._fragment_opcode):
                raise self._fail(
                    "a continuation frame with no message under way"
                    if opcode == OP_CONTINUATION
                    else "a new message before the fragmented one ended",
                    CLOSE_PROTOCOL_ERROR,
                    packets,
                )
            elif size > self.max_frame - self._fragments_size:
                raise self._fail(
                    f"a WebSocket message of {self._fragments_size + size} bytes or more; the limit is {self.max_frame}",
                    CLOSE_TOO_BIG,
                    packets,
                )
            if masked:
                head += 4
            if size > end - pos - head:
                self._need = head + size
                break
            start = pos + head
            payload = data[start:start + size]
            if masked:
                payload = _unmask(payload, data[start - 4:start])
            pos = start + size
            if opcode == OP_BINARY and first & 0x80:
                packets.append(payload)
            elif opcode < 8:
                if not first & 0x80:
                    if opcode:
                        self._fragment_opcode = opcode
                    self._fragments.append(payload)
                    self._fragments_size += size
                    continue
                if opcode == OP_CONTINUATION:
                    self._fragments.append(payload)
                    opcode = self._fragment_opcode
                    payload = b"".join(self._fragments)
                    self._fragments.clear()
                    self._fragments_size = 0
                    self._fragment_opcode = 0
                if opcode == OP_BINARY:
                    packets.append(payload)
                else:
                    try:
                        text = payload.decode()
                    except UnicodeDecodeError:
                        raise self._fail("a text message that is not valid UTF-8", CLOSE_BAD_DATA, packets) from None
                    if self.on_text is None:
                        packets.append(text)
                        self.texts += 1
                    else:
                        self.on_text(text)
            elif opcode == OP_PING:
                self.on_ping(payload)
            elif opcode == OP_CLOSE:
                self._read_close(payload, packets)
                return packets
            else:
                self.on_pong(payload)
        if pos < end:
            buffer += memoryview(data)[pos:]
        return packets

    def _read_close(self, payload: bytes, packets: list[Any]) -> None:
        self.closed = True
        self._buffer.clear()
        self._fragments.clear()
        self._fragments_size = self._fragment_opcode = 0
        if not payload:
            self.on_close(None, "")
            return
        code = int.from_bytes(payload[:2], "big")
        try:
            reason = payload[2:].decode()
        except UnicodeDecodeError:
            reason = None
        if len(payload) < 2 or reason is None or not (code in _SENDABLE_CLOSE or 3000 <= code <= 4999):
            self.closed = False
            raise self._fail("a close frame with a bad code or reason", CLOSE_PROTOCOL_ERROR, packets)
        self.on_close(code, reason)

    def _fail(self, message: str, code: int, packets: list[Any]) -> WsProtocolError:
        self._failed = True
        self._buffer.clear()
        self._fragments.clear()
        self._fragments_size = self._fragment_opcode = 0
        return WsProtocolError(message, code, packets)
