"""Recordings as oscdump text: the lines liblo's oscdump prints and oscsendfile replays.

Each message is one line: the time tag as ``%08x.%08x``, the address, the
type tags and each value. A message outside a bundle, or in a bundle timed
"immediately", carries its arrival time; the messages of a bundle are written
flat, each with the bundle's time tag. ``quillmere dump`` writes these lines.

The text loses what the line format cannot say, so a file read back gives
the same messages only where they are plain: a float has six decimals
(``%f``); a blob over 12 bytes is shown by its size alone (read back as an
error); the sender is not written; a string's control characters and stray
bytes are written as ``\\xNN``, which a string holding a backslash and an
``x`` cannot be told from; bundles are not kept, only their messages and
time tag. Datagrams that do not decode give no line. The raw format keeps
everything.
"""

from __future__ import annotations

import math
import struct
import time
from typing import Any, Callable, Iterator, Optional, Sequence, TypeVar

from .._osc import decode_bundle
from ..osc import _NTP_TO_UNIX, _TIMETAG_IMMEDIATELY, BUNDLE_HEADER, decode_datagram
from ..pattern import addresses_match
from ..receiver import terminal_text
from ..wire import Arg, read_message
from . import Record
from ._source import RecordingError

__all__ = ["dump_lines", "terminal_bytes", "read_lines", "records", "timetag_now"]

_Part = TypeVar("_Part", str, bytes)

# oscdump shows a blob's bytes up to this size, and only its size beyond.
_DUMP_BLOB_BYTES = 12


def _read_bundle(data: bytes) -> tuple[int, list[bytes]]:
    """The raw time tag and the element bytes of a bundle datagram."""
    _timestamp, elements = decode_bundle(data)
    return int.from_bytes(data[8:16], "big"), elements



def _render(
    args: list[Arg], scalar: Callable[[Arg, Any], _Part], decoded: Any, space: _Part, open_: _Part, close: _Part
) -> list[_Part]:
    """The rendered arguments of a message: ``scalar(arg, decoded value)`` for
    each that is not an array, arrays as ``open_`` + items + ``close``. Walks
    arrays as deep as the tag string goes, without recursion; ``decoded`` is
    the message's decoded arguments, walked alongside."""
    top: list[_Part] = []
    stack: list[tuple[Iterator[Arg], Sequence[Any], int, list[_Part]]] = [
        (iter(args), decoded if isinstance(decoded, (list, tuple)) else (), 0, top)
    ]
    while stack:
        items, values, index, parts = stack[-1]
        for arg in items:
            value = values[index] if index < len(values) else None
            index += 1
            if arg.tag == "[":
                stack[-1] = (items, values, index, parts)
                stack.append((iter(arg.value), value if isinstance(value, list) else (), 0, []))
                break
            parts.append(scalar(arg, value))
        else:
            stack.pop()
            if stack:
                stack[-1][3].append(open_ + space.join(parts) + close)
    return top


def terminal_bytes(raw: bytes) -> bytes:
    """Bytes from the network as they may reach a terminal: valid UTF-8 text
    as it is, but what terminal_text escapes escaped, and every stray byte
    as ``\\xNN``."""
    return terminal_text(raw.decode("utf-8", "surrogateescape")).encode("utf-8")


def _c_float(value: float) -> bytes:
    """A float as C's printf("%f") writes it (glibc), NaN's sign included."""
    if math.isnan(value):
        return b"-nan" if math.copysign(1.0, value) < 0 else b"nan"
    return b"%f" % value


def _four_bytes(name: bytes, value: bytes) -> bytes:
    return name + b" [" + b" ".join(b"0x%02x" % x for x in value) + b"]"


def _dump_value(arg: Arg) -> bytes:
    """One argument that is not an array, as oscdump prints it; arrays, which
    oscdump does not read, are shown with their elements in brackets."""
    tag, value = arg.tag, arg.value
    if tag in "ih":
        return b"%d" % value
    if tag in "fd":
        return _c_float(value)
    if tag == "s":
        return b'"' + terminal_bytes(value) + b'"'
    if tag == "S":
        return b"'" + terminal_bytes(value)
    if tag == "c":
        # oscdump prints the code's low byte as a C char.
        return b"'" + terminal_bytes(bytes([value & 0xFF])) + b"'"
    if tag == "t":
        return b"%08x.%08x" % (value >> 32, value & 0xFFFFFFFF)
    if tag == "m":
        return _four_bytes(b"MIDI", value)
    if tag == "r":  # oscdump refuses the tag; shown as MIDI is
        return _four_bytes(b"RGBA", value)
    if tag == "b":
        if len(value) > _DUMP_BLOB_BYTES:
            return b"[%d byte blob]" % len(value)
        # C's "%#02x": a zero byte is "00", any other "0x" and its digits.
        return b"[%db " % len(value) + b" ".join(b"00" if x == 0 else b"0x%x" % x for x in value) + b"]"
    if tag == "T":
        return b"#T"
    if tag == "F":
        return b"#F"
    if tag == "N":
        return b"Nil"
    return b"Infinitum"  # "I"; arrays are rendered around this (_render)


def _dump_scalar(arg: Arg, _decoded: Any) -> bytes:
    return _dump_value(arg)


def timetag_now() -> int:
    """Now as an NTP time tag."""
    seconds, nanoseconds = divmod(time.time_ns(), 1_000_000_000)
    return (seconds + _NTP_TO_UNIX) << 32 | (nanoseconds << 32) // 1_000_000_000


def dump_lines(data: bytes, arrival: Optional[int] = None, match: Optional[str] = None) -> list[bytes]:
    """Return the lines (each ending in a newline) that ``quillmere dump`` prints for one datagram.

    Each message gives one line: the time tag as ``%08x.%08x``, the address,
    the type tags and each value. A message outside a bundle, or in a bundle
    whose time tag is 1 (immediately), shows ``arrival`` (an NTP time tag;
    default: now). The messages of a bundle are printed flat, each with the time
    tag of the bundle that holds it. With ``match`` (an address or address
    pattern), only the messages it matches give a line, matched as a
    Dispatcher would. Raises OscError (or RuntimeError for text that is not
    UTF-8) if the datagram does not decode.
    """
    decode_datagram(data)
    if arrival is None:
        arrival = timetag_now()
    lines: list[bytes] = []

    def walk(datagram: bytes, timetag: int) -> None:
        if datagram.startswith(BUNDLE_HEADER):
            tag, elements = _read_bundle(datagram)
            inner = arrival if tag == _TIMETAG_IMMEDIATELY else tag
            for element in elements:
                walk(element, inner)
            return
        message = read_message(datagram)
        if match is not None and not addresses_match(match, message.address.decode("utf-8")):
            return
        parts = [
            b"%08x.%08x" % (timetag >> 32, timetag & 0xFFFFFFFF),
            terminal_bytes(message.address),
            terminal_bytes(message.type_tags[1:]),
        ]
        parts.extend(_render(message.args, _dump_scalar, None, b" ", b"[", b"]"))
        lines.append(b" ".join(parts) + b"\n")

    walk(data, arrival)
    return lines




# ---------------------------------------------------------------------------
# Reading the lines back

# The longest line read: a line past it is an error, so a file without
# newlines costs this much memory and no more.
MAX_LINE = 1 << 20
_INT32 = struct.Struct(">i")
_INT64 = struct.Struct(">q")
_UINT64 = struct.Struct(">Q")
_FLOAT32 = struct.Struct(">f")
_FLOAT64 = struct.Struct(">d")
_HEX = frozenset(b"0123456789abcdefABCDEF")
_FIXED = {"T": b"#T", "F": b"#F", "N": b"Nil", "I": b"Infinitum"}


class _LineError(Exception):
    pass


def _padded(raw: bytes) -> bytes:
    return raw + b"\0" * (4 - len(raw) % 4)


def _unescape(text: bytes) -> bytes:
    """What terminal_bytes() wrote, back to bytes: ``\\xNN`` and ``\\uNNNN``."""
    if b"\\" not in text:
        return text
    out = bytearray()
    at = 0
    while at < len(text):
        slash = text.find(b"\\", at)
        if slash < 0:
            out += text[at:]
            break
        out += text[at:slash]
        kind = text[slash + 1:slash + 2]
        digits = 2 if kind == b"x" else 4 if kind == b"u" else 0
        code = text[slash + 2:slash + 2 + digits]
        if digits and len(code) == digits and all(c in _HEX for c in code):
            value = int(code, 16)
            out += bytes([value]) if digits == 2 else chr(value).encode("utf-8", "surrogatepass")
            at = slash + 2 + digits
        else:
            out += b"\\"
            at = slash + 1
    return bytes(out)


def _timetag(text: bytes) -> int:
    if len(text) != 17 or text[8:9] != b"." or not all(c in _HEX for c in text[:8] + text[9:]):
        raise _LineError(f"{terminal_bytes(text[:40]).decode()!r} is not a time tag such as 83a8c1e4.1d2f8000")
    return int(text[:8], 16) << 32 | int(text[9:], 16)


def _four(text: bytes, name: bytes) -> bytes:
    prefix = name + b" ["
    if not text.startswith(prefix) or not text.endswith(b"]"):
        raise _LineError(f"{name.decode()} value {terminal_bytes(text[:40]).decode()!r}")
    parts = text[len(prefix):-1].split(b" ")
    if len(parts) != 4 or not all(part.startswith(b"0x") and 3 <= len(part) <= 4 and all(c in _HEX for c in part[2:])
                                  for part in parts):
        raise _LineError(f"{name.decode()} value {terminal_bytes(text[:40]).decode()!r}")
    return bytes(int(part[2:], 16) for part in parts)


def _blob(text: bytes) -> bytes:
    inner = text[1:-1].split(b" ")
    if inner[1:] == [b""]:  # an empty blob: "[0b ]"
        del inner[1:]
    if len(inner) >= 2 and inner[1:] == [b"byte", b"blob"]:
        raise _LineError(f"a blob of {inner[0].decode('ascii', 'replace')} bytes, which oscdump text shows by "
                         "its size alone")
    if not inner[0].endswith(b"b") or not inner[0][:-1].isdigit():
        raise _LineError(f"blob {terminal_bytes(text[:40]).decode()!r}")
    size = int(inner[0][:-1])
    if size != len(inner) - 1 or size > _DUMP_BLOB_BYTES:
        raise _LineError(f"a blob that says {size} bytes and shows {len(inner) - 1}")
    data = bytearray()
    for part in inner[1:]:
        if part == b"00":
            data.append(0)
        elif part.startswith(b"0x") and 3 <= len(part) <= 4 and all(c in _HEX for c in part[2:]):
            data.append(int(part[2:], 16))
        else:
            raise _LineError(f"blob byte {terminal_bytes(part[:20]).decode()!r}")
    return struct.pack(">I", size) + bytes(data) + b"\0" * (-size % 4)


def _number(text: bytes, tag: str) -> bytes:
    try:
        if tag in "ih":
            value = int(text)
            return (_INT32 if tag == "i" else _INT64).pack(value)
        if text in (b"nan", b"-nan"):
            number = math.copysign(math.nan, -1.0 if text[:1] == b"-" else 1.0)
        else:
            number = float(text)
        return (_FLOAT32 if tag == "f" else _FLOAT64).pack(number)
    except (ValueError, struct.error, OverflowError):
        raise _LineError(f"{terminal_bytes(text[:40]).decode()!r} is not a value of type {tag}") from None


class _Values:
    """The values of one line, read left to right against its type tags."""

    def __init__(self, text: bytes, tags: str) -> None:
        self.text = text
        self.at = 0
        self.tags = tags

    def _last_on_line(self, index: int) -> bool:
        """Whether the value of tag ``index`` is the line's last, outside every array."""
        return index == len(self.tags) - 1 and self.tags.count("[", 0, index) == self.tags.count("]", 0, index)

    def word(self, index: int) -> bytes:
        """The text of one value: the rest of the line for the last value
        outside arrays, else up to the next space or the ``]`` after it."""
        text, at = self.text, self.at
        if self._last_on_line(index):
            end = len(text)
        else:
            stops = [text.find(b" ", at)]
            if self.tags[index + 1:index + 2] == "]":
                stops.append(text.find(b"]", at))
            stops = [stop for stop in stops if stop >= 0]
            end = min(stops) if stops else len(text)
        self.at = end
        return text[at:end]

    def between(self, open_: bytes, close: bytes, index: int) -> bytes:
        """A value written as ``open_`` text ``close``: the last one outside
        arrays ends at the line's last ``close``, any other at the first
        ``close`` followed by a space or a ``]``."""
        text, at = self.text, self.at
        if not text.startswith(open_, at):
            raise _LineError(f"a value of type {self.tags[index]} that does not start with {open_.decode()!r}")
        if self._last_on_line(index):
            end = text.rfind(close)
        else:
            found = [text.find(close + after, at + len(open_)) for after in (b" ", b"]")]
            found = [place for place in found if place >= 0]
            end = min(found) if found else -1
        if end < at + len(open_):
            raise _LineError(f"a value of type {self.tags[index]} without its closing {close.decode()!r}")
        self.at = end + len(close)
        return text[at:self.at]

    def expect(self, token: bytes) -> None:
        if not self.text.startswith(token, self.at):
            raise _LineError(f"{token.decode()!r} expected at column {self.at + 1} of the values")
        self.at += len(token)

    def read(self) -> bytes:
        out = []
        previous = "["
        for index, tag in enumerate(self.tags):
            if tag != "]" and previous != "[":
                self.expect(b" ")
            previous = tag
            if tag == "[":
                self.expect(b"[")
            elif tag == "]":
                self.expect(b"]")
            elif tag in "ihfd":
                out.append(_number(self.word(index), tag))
            elif tag == "s":
                out.append(_padded(_unescape(self.between(b'"', b'"', index)[1:-1])))
            elif tag == "S":
                self.expect(b"'")
                out.append(_padded(_unescape(self.word(index))))
            elif tag == "c":
                value = _unescape(self.between(b"'", b"'", index)[1:-1])
                if len(value) != 1:
                    raise _LineError(f"char {terminal_bytes(value[:20]).decode()!r} is not one byte")
                out.append(_INT32.pack(value[0]))
            elif tag == "t":
                out.append(_UINT64.pack(_timetag(self.word(index))))
            elif tag in "mr":
                name = b"MIDI" if tag == "m" else b"RGBA"
                out.append(_four(self.between(name + b" [", b"]", index), name))
            elif tag == "b":
                out.append(_blob(self.between(b"[", b"]", index)))
            elif tag in _FIXED:
                self.expect(_FIXED[tag])
            else:
                raise _LineError(f"type tag {tag!r}, which oscdump text does not carry")
        if self.at != len(self.text):
            raise _LineError(f"{len(self.text) - self.at} bytes after the last value")
        return b"".join(out)


def _message(line: bytes) -> tuple[int, bytes]:
    """The time tag and the message datagram of one line (without its newline)."""
    timetag_text, space, rest = line.partition(b" ")
    if not space:
        raise _LineError("not a line of oscdump text: no address after the time tag")
    timetag = _timetag(timetag_text)
    address, _space, rest = rest.partition(b" ")
    if not address.startswith(b"/"):
        raise _LineError(f"{terminal_bytes(address[:40]).decode()!r} is not an OSC address followed by type tags")
    tags_text, _space, values = rest.partition(b" ")
    try:
        tags = tags_text.decode("ascii")
    except UnicodeDecodeError:
        raise _LineError("type tags that are not ASCII") from None
    body = _Values(values, tags).read()
    return timetag, _padded(_unescape(address)) + _padded(b"," + tags_text) + body


def _posix(timetag: int) -> float:
    return (timetag >> 32) - _NTP_TO_UNIX + (timetag & 0xFFFFFFFF) / 4294967296


def read_lines(file: Any, name: Optional[str] = None) -> Iterator[tuple[int, int, bytes]]:
    """``(line number, time tag, message datagram)`` for each line of oscdump text.

    Raises:
        RecordingError: For a line that is not oscdump's, naming its number.
    """
    number = 0
    while True:
        line = file.readline(MAX_LINE + 1)
        if not line:
            return
        number += 1
        if len(line) > MAX_LINE:
            raise RecordingError(f"a line longer than {MAX_LINE} bytes", number, "line", name)
        line = line.rstrip(b"\n").rstrip(b"\r")
        if not line:
            continue
        try:
            timetag, datagram = _message(line)
        except _LineError as exc:
            raise RecordingError(str(exc), number, "line", name) from None
        except struct.error as exc:
            raise RecordingError(str(exc), number, "line", name) from None
        yield number, timetag, datagram


def records(file: Any, name: Optional[str] = None) -> Iterator[Record]:
    """The Records of oscdump text: one per line, its message, its time tag as the time, no sender.

    A time tag of 0 or 1 (oscdump's for "immediately") is an error: it gives
    no time to replay at.
    """
    for number, timetag, datagram in read_lines(file, name):
        if timetag <= _TIMETAG_IMMEDIATELY:
            raise RecordingError(f"time tag {timetag:016x} is no time", number, "line", name)
        yield Record(_posix(timetag), None, datagram)
