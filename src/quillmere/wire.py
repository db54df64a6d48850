"""OSC messages read and written in Python, type tag by type tag.

The native module reads and writes the usual tags (``i f d s b T F N`` and
arrays) fast; this module knows every tag of OSC 1.0, 1.1 and the common
extensions (``h t c S m r I`` besides). The package uses it only where the
native module stops: a message it refuses because of such a tag, and a value it
cannot write. The command line reads every datagram's messages through it, as
it shows them with their type tags exactly as they were sent.

Every read checks the bytes that remain before it takes any: a malformed
message raises OscError and gives nothing partial.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from .exceptions import OscError
from .values import Char, Double, Impulse, Int64, Midi, OscValue, Rgba, Symbol, TimeTag

__all__ = ["Arg", "RawMessage", "read_message", "decode_message", "encode_message", "EXTENDED_TAGS"]

# The tags that only this module reads: a message the native decoder refuses
# is read here if its tag string holds one of them.
EXTENDED_TAGS = frozenset("htcSmrI")
_NO_DATA_TAGS = {"T": True, "F": False, "N": None}
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1
# As in the native encoder: a scalar sits inside at most this many arrays.
_MAX_ARRAY_DEPTH = 16

_INT = struct.Struct(">i")
_UINT = struct.Struct(">I")
_INT64 = struct.Struct(">q")
_UINT64 = struct.Struct(">Q")
_FLOAT = struct.Struct(">f")
_DOUBLE = struct.Struct(">d")

# Bytes of data each fixed-size tag takes.
_FIXED_SIZES = {"i": 4, "f": 4, "c": 4, "m": 4, "r": 4, "h": 8, "d": 8, "t": 8}


@dataclass(frozen=True)
class Arg:
    """One argument as it is on the wire: its tag and its value.

    Values: ``i h`` int; ``f d`` float; ``t`` the raw 64-bit time tag;
    ``c`` the 32-bit character code; ``s S`` the string's bytes; ``b`` the
    blob's bytes; ``m r`` the 4 bytes; ``T F N I`` None; ``[`` a list of Arg.
    """

    tag: str
    value: Any


@dataclass(frozen=True)
class RawMessage:
    address: bytes
    type_tags: bytes  # the whole type tag string, its "," included
    args: list[Arg]


class _Reader:
    """A cursor over one datagram that compares what remains with what it
    needs before every read."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.offset = 0

    def take(self, size: int, error: str) -> bytes:
        if len(self.data) - self.offset < size:
            raise OscError(error)
        start = self.offset
        self.offset += size
        return self.data[start:self.offset]

    def string(self) -> bytes:
        end = self.data.find(b"\0", self.offset)
        if end < 0:
            raise OscError("OSC string missing null terminator")
        text = self.data[self.offset:end]
        # The zero fill may run past the end of the datagram, as the native
        # decoder allows; nothing is read from it.
        self.offset += (end - self.offset) // 4 * 4 + 4
        return text

    def blob(self) -> bytes:
        size = _UINT.unpack(self.take(4, "truncated blob size"))[0]
        data = self.take(size, "truncated blob data")
        self.take(-size % 4, "truncated blob data")
        return data


def _read_argument(tag: str, reader: _Reader) -> Arg:
    if tag == "i":
        return Arg(tag, _INT.unpack(reader.take(4, "truncated int"))[0])
    if tag == "f":
        return Arg(tag, _FLOAT.unpack(reader.take(4, "truncated float"))[0])
    if tag == "d":
        return Arg(tag, _DOUBLE.unpack(reader.take(8, "truncated double"))[0])
    if tag == "h":
        return Arg(tag, _INT64.unpack(reader.take(8, "truncated int64"))[0])
    if tag == "t":
        return Arg(tag, _UINT64.unpack(reader.take(8, "truncated time tag"))[0])
    if tag == "c":
        return Arg(tag, _UINT.unpack(reader.take(4, "truncated char"))[0])
    if tag in "mr":
        return Arg(tag, reader.take(4, "truncated MIDI message" if tag == "m" else "truncated RGBA colour"))
    if tag in "sS":
        return Arg(tag, reader.string())
    if tag == "b":
        return Arg(tag, reader.blob())
    if tag in "TFNI":
        return Arg(tag, None)
    raise OscError(f"Unable to parse type {_tag_text(tag)}")


def _tag_text(tag: str) -> str:
    # A tag byte that is not ASCII is shown escaped, as the native decoder does.
    return f"'{tag}'" if tag < "\x80" else f"'\\x{ord(tag):02x}'"


def read_message(data: bytes) -> RawMessage:
    """One message datagram as it is on the wire; raises OscError if it is
    malformed. Arrays nest as lists; a stray ``]`` is ignored and an array left
    open ends with the message, as in the native decoder."""
    reader = _Reader(data)
    address = reader.string()
    # As in the native decoder, the tag string's first character (the ",")
    # is skipped unread.
    type_tags = reader.string()
    args: list[Arg] = []
    stack = [args]
    for tag in type_tags[1:].decode("latin-1"):
        if tag == "[":
            array = Arg(tag, [])
            stack[-1].append(array)
            stack.append(array.value)
        elif tag == "]":
            if len(stack) > 1:
                stack.pop()
        else:
            stack[-1].append(_read_argument(tag, reader))
    return RawMessage(address, type_tags, args)


def has_extended_tags(data: bytes) -> bool:
    """Whether a datagram's type tag string holds a tag that only this module
    reads; False for anything that is not a message's start."""
    end = data.find(b"\0")
    if end < 0:
        return False
    start = end // 4 * 4 + 4
    stop = data.find(b"\0", start)
    tags = data[start:] if stop < 0 else data[start:stop]
    return tags.startswith(b",") and not EXTENDED_TAGS.isdisjoint(tags[1:].decode("latin-1"))


# ---------------------------------------------------------------------------
# Python values


def _text(raw: bytes) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise OscError("OSC string is not valid UTF-8") from None


def _char(code: int) -> Char:
    if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
        raise OscError(f"OSC char {code:#x} is not a character")
    return Char(chr(code))


NestedReader = Callable[[bytes], Any]


def python_value(arg: Arg, nested: NestedReader) -> Any:
    """The Python value of one argument that is not an array; ``nested`` reads
    a blob as a nested packet (or returns it as bytes)."""
    tag, value = arg.tag, arg.value
    if tag in "ihfd":
        return value
    if tag == "s":
        return _text(value)
    if tag == "b":
        return nested(value)
    if tag in _NO_DATA_TAGS:
        return _NO_DATA_TAGS[tag]
    if tag == "S":
        return Symbol(_text(value))
    if tag == "c":
        return _char(value)
    if tag == "t":
        return TimeTag(value)
    if tag == "m":
        return Midi(*value)
    if tag == "r":
        return Rgba(*value)
    return Impulse()  # "I"


def python_values(args: list[Arg], nested: NestedReader) -> list[Any]:
    """The Python values of a message's arguments, arrays as lists. Arrays may
    nest as deep as the tag string goes: they are walked without recursion."""
    values: list[Any] = []
    stack = [(iter(args), values)]
    while stack:
        items, target = stack[-1]
        for arg in items:
            if arg.tag == "[":
                inner: list[Any] = []
                target.append(inner)
                stack.append((iter(arg.value), inner))
                break
            target.append(python_value(arg, nested))
        else:
            stack.pop()
    return values


def decode_message(data: bytes, nested: NestedReader) -> tuple[str, list[Any]]:
    """(address, values) of one message datagram."""
    message = read_message(data)
    values = python_values(message.args, nested)
    return _text(message.address), values


# ---------------------------------------------------------------------------
# Writing


def _where(path: tuple[int, ...]) -> str:
    return "argument " + "".join(f"[{index}]" if depth else str(index) for depth, index in enumerate(path))


def _float32(value: float) -> bytes:
    try:
        return _FLOAT.pack(value)
    except OverflowError:  # as C narrows it: a finite double beyond float's range
        return _FLOAT.pack(float("inf") if value > 0 else float("-inf"))


def _padded(raw: bytes) -> bytes:
    return raw + b"\0" * (4 - len(raw) % 4)


def _utf8(text: str, path: tuple[int, ...]) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{_where(path)}: str {text!r} has no UTF-8 form") from None


def _blob(raw: bytes) -> bytes:
    return _UINT.pack(len(raw)) + raw + b"\0" * (-len(raw) % 4)


class _Writer:
    def __init__(self) -> None:
        self.tags = [","]
        self.data: list[bytes] = []

    def value(self, value: Any, path: tuple[int, ...]) -> None:
        # The native encoder's order: bool before int, str and bytes before
        # to_datagram, to_datagram before list and tuple subclasses.
        if len(path) > _MAX_ARRAY_DEPTH + 1:
            raise ValueError("OSC array nesting too deep")
        if value is True or value is False:
            self.tags.append("T" if value else "F")
        elif value is None:
            self.tags.append("N")
        elif isinstance(value, int):
            self.integer(int(value), path)
        elif isinstance(value, float):
            self.tags.append("f")
            self.data.append(_float32(float(value)))
        elif isinstance(value, str):
            self.tags.append("s")
            self.data.append(_padded(_utf8(value, path)))
        elif isinstance(value, bytes):
            self.tags.append("b")
            self.data.append(_blob(bytes(value)))
        elif type(value) in (list, tuple):
            self.array(value, path)
        elif isinstance(value, OscValue):
            self.typed(value, path)
        elif hasattr(value, "to_datagram"):
            datagram = value.to_datagram()
            if not isinstance(datagram, bytes):
                raise TypeError(f"{_where(path)}: {type(value).__name__}.to_datagram() returned "
                                f"{type(datagram).__name__}, not bytes")
            self.tags.append("b")
            self.data.append(_blob(bytes(datagram)))
        elif isinstance(value, (list, tuple)):
            self.array(value, path)
        else:
            raise TypeError(f"{_where(path)}: cannot encode {type(value).__name__} as an OSC value "
                            "(quillmere.values has the typed values)")

    def integer(self, value: int, path: tuple[int, ...]) -> None:
        if _INT32_MIN <= value <= _INT32_MAX:
            self.tags.append("i")
            self.data.append(_INT.pack(value))
        elif _INT64_MIN <= value <= _INT64_MAX:
            self.tags.append("h")
            self.data.append(_INT64.pack(value))
        else:
            raise ValueError(f"{_where(path)}: int {value} does not fit OSC's 64-bit int")

    def array(self, values: Iterable[Any], path: tuple[int, ...]) -> None:
        self.tags.append("[")
        for index, item in enumerate(values):
            self.value(item, (*path, index))
        self.tags.append("]")

    def typed(self, value: OscValue, path: tuple[int, ...]) -> None:
        self.tags.append(value.tag)
        if isinstance(value, Int64):
            self.data.append(_INT64.pack(value.value))
        elif isinstance(value, Double):
            self.data.append(_DOUBLE.pack(value.value))
        elif isinstance(value, TimeTag):
            self.data.append(_UINT64.pack(value.raw))
        elif isinstance(value, Char):
            self.data.append(_UINT.pack(ord(value.value)))
        elif isinstance(value, Symbol):
            self.data.append(_padded(_utf8(value.value, path)))
        elif isinstance(value, (Midi, Rgba)):
            self.data.append(bytes(value))
        # Impulse: the tag alone.


def _address_field(address: object) -> bytes:
    if isinstance(address, str):
        try:
            return _padded(address.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(f"OSC address {address!r} has no UTF-8 form") from None
    if isinstance(address, int) and not isinstance(address, bool):
        if not _INT32_MIN <= address <= _INT32_MAX:
            raise ValueError(f"OSC integer address {address} does not fit 32 bits")
        return _INT.pack(address)
    raise TypeError(f"OSC address must be a str or an int, not {type(address).__name__}")


def encode_message(address: object, args: Iterable[Any]) -> bytes:
    """One message datagram: the address (a str, or an int for the
    integer-address form) and every argument, typed values included. Raises
    TypeError or ValueError naming the argument that cannot be written."""
    field = _address_field(address)
    writer = _Writer()
    for index, value in enumerate(args, 1):
        writer.value(value, (index,))
    return field + _padded("".join(writer.tags).encode("ascii")) + b"".join(writer.data)

