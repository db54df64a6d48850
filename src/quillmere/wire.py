"""OSC messages read and written in Python, type tag by type tag.

The native module ``_osc`` reads and writes the usual tags (``i f d s b T F N``
and arrays); this module knows every tag of OSC 1.0, 1.1 and the common
extensions (``h t c S m r I`` besides), as do the classes' native reader and
writer in ``_packets``, which give the same bytes and objects. The package uses
this module where those stop: a value of a kind they leave to it, every value
that cannot be written (this module says why), every malformed datagram (this
module says what is wrong), and a build without ``_packets``. The command line
reads every datagram's messages through it, as it shows them with their type
tags exactly as they were sent.

Every read checks the bytes that remain before it takes any: a malformed
message raises OscError and gives nothing partial.
"""

from __future__ import annotations

import struct
from collections import namedtuple
# typing.TYPE_CHECKING without importing typing, which costs more than this
# module; mypy reads the name the same way.
TYPE_CHECKING = False

from .exceptions import OscError
from .values import Char, Double, Impulse, Int64, Midi, OscValue, Rgba, Symbol, TimeTag

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from typing import Any, NamedTuple, TypeVar

    _Value = TypeVar("_Value", bound=OscValue)
else:

    class _NamedTupleMeta(type):
        def __new__(mcs, name, bases, namespace):
            if not bases:
                return super().__new__(mcs, name, bases, namespace)
            record = namedtuple(name, tuple(namespace.get("__annotations__", ())), module=namespace["__module__"])
            record.__doc__ = namespace.get("__doc__")
            return record

    class NamedTuple(metaclass=_NamedTupleMeta):
        """typing.NamedTuple's class form for records without defaults or
        methods, on collections.namedtuple: typing costs more to import
        than the whole package."""

__all__ = ["Arg", "RawMessage", "read_message", "decode_message", "encode_message", "EXTENDED_TAGS"]

# The tags that only this module reads: a message the native decoder refuses
# is read here if its tag string holds one of them.
EXTENDED_TAGS = frozenset("htcSmrI")
"""The type tags that only this module reads: ``h t c S m r I``."""
_NO_DATA_TAGS = {"T": True, "F": False, "N": None}
_IMPULSE = Impulse()
# What every "I" reads as, here and in the native reader.
IMPULSE = _IMPULSE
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



class Arg(NamedTuple):
    """One argument as it is on the wire: its tag and its value.

    Attributes:
        tag: The type tag, one character; ``[`` for an array.
        value: The value as it is on the wire: ``i h`` int; ``f d`` float;
            ``t`` the raw 64-bit time tag; ``c`` the 32-bit character code;
            ``s S`` the string's bytes; ``b`` the blob's bytes; ``m r`` the
            4 bytes; ``T F N I`` None; ``[`` a list of Arg.
    """

    tag: str
    value: Any


class RawMessage(NamedTuple):
    """One message as it is on the wire, as read_message() gives it.

    Attributes:
        address: The address's bytes, without its zero fill.
        type_tags: The whole type tag string, its "," included.
        args: Every argument, an Arg each.
    """

    address: bytes
    type_tags: bytes  # the whole type tag string, its "," included
    args: list[Arg]


def _string(data: bytes, offset: int) -> tuple[bytes, int]:
    """The text of the OSC string at ``offset``, and the offset after it. The
    zero fill may run past the end of the datagram, as the native decoder
    allows; nothing is read from it."""
    end = data.find(b"\0", offset)
    if end < 0:
        raise OscError("OSC string missing null terminator")
    return data[offset:end], offset + (end - offset) // 4 * 4 + 4


def _unpacker(layout: struct.Struct) -> Callable[[bytes, int], Any]:
    unpack_from = layout.unpack_from
    return lambda data, offset: unpack_from(data, offset)[0]


def _four_bytes(data: bytes, offset: int) -> bytes:
    return data[offset:offset + 4]


# Tags of a fixed size: (bytes taken, how the value is read, the error when
# fewer bytes remain).
_FIXED: dict[str, tuple[int, Callable[[bytes, int], Any], str]] = {
    "i": (4, _unpacker(_INT), "truncated int"),
    "f": (4, _unpacker(_FLOAT), "truncated float"),
    "d": (8, _unpacker(_DOUBLE), "truncated double"),
    "h": (8, _unpacker(_INT64), "truncated int64"),
    "t": (8, _unpacker(_UINT64), "truncated time tag"),
    "c": (4, _unpacker(_UINT), "truncated char"),
    "m": (4, _four_bytes, "truncated MIDI message"),
    "r": (4, _four_bytes, "truncated RGBA colour"),
}


def _tag_text(tag: str) -> str:
    # A tag byte that is not ASCII is shown escaped, as the native decoder does.
    return f"'{tag}'" if tag < "\x80" else f"'\\x{ord(tag):02x}'"


def type_tag_string(data: bytes) -> bytes | None:
    """The type tag string of a message datagram, its "," included, or None
    where the datagram holds none (it ends after the address)."""
    end = data.find(b"\0")
    if end < 0:
        return None
    start = end // 4 * 4 + 4
    stop = data.find(b"\0", start)
    return None if stop < 0 else data[start:stop]


def tag_string_fault(type_tags: bytes) -> str | None:
    """Why a type tag string is refused, or None if it is not.

    A tag string must begin with "," (one whose "," was lost would otherwise
    read as a message without its arguments) and close every array it opens.
    """
    if type_tags[:1] != b",":
        return "OSC type tag string does not begin with ','"
    if b"[" in type_tags or b"]" in type_tags:
        depth = 0
        for tag in type_tags:
            if tag == 0x5B:  # [
                depth += 1
            elif tag == 0x5D:  # ]
                if not depth:
                    return "OSC type tag string closes an array it did not open (']' without '[')"
                depth -= 1
        if depth:
            return "OSC type tag string leaves an array open ('[' without ']')"
    return None


def refuse_bad_tag_string(data: bytes) -> None:
    """Raise OscError if a message datagram's type tag string is one the
    package refuses (see tag_string_fault); a datagram without one passes."""
    tags = type_tag_string(data)
    fault = None if tags is None else tag_string_fault(tags)
    if fault is not None:
        raise OscError(fault)


def _read(data: bytes, scalar: Callable[[str, Any], Any], array: Callable[[list[Any]], Any]) -> tuple[bytes, bytes, list[Any]]:
    """The one walk over a message datagram: its address, its type tag string
    and its arguments, each made by ``scalar(tag, value as on the wire)``, and
    each array by ``array(list)`` from the list that its items then fill.
    Every read first compares the bytes that remain with the bytes it needs;
    a malformed message raises OscError, as does a tag string that does not
    begin with "," or leaves its arrays unbalanced. Arrays may nest as deep
    as the tag string goes: the walk does not recurse."""
    address, offset = _string(data, 0)
    type_tags, offset = _string(data, offset)
    fault = tag_string_fault(type_tags)
    if fault is not None:
        raise OscError(fault)
    size = len(data)
    args: list[Any] = []
    stack = [args]
    for tag in type_tags[1:].decode("latin-1"):
        fixed = _FIXED.get(tag)
        if fixed is not None:
            needed, read, error = fixed
            if size - offset < needed:
                raise OscError(error)
            stack[-1].append(scalar(tag, read(data, offset)))
            offset += needed
        elif tag in "sS":
            text, offset = _string(data, offset)
            stack[-1].append(scalar(tag, text))
        elif tag == "b":
            if size - offset < 4:
                raise OscError("truncated blob size")
            length = _UINT.unpack_from(data, offset)[0]
            if size - offset - 4 < length + -length % 4:
                raise OscError("truncated blob data")
            stack[-1].append(scalar(tag, data[offset + 4:offset + 4 + length]))
            offset += 4 + length + -length % 4
        elif tag in "TFNI":
            stack[-1].append(scalar(tag, None))
        elif tag == "[":
            items: list[Any] = []
            stack[-1].append(array(items))
            stack.append(items)
        elif tag == "]":
            stack.pop()
        else:
            raise OscError(f"Unable to parse type {_tag_text(tag)}")
    return address, type_tags, args


def _array_arg(items: list[Any]) -> Arg:
    return Arg("[", items)


def read_message(data: bytes) -> RawMessage:
    """Read one message datagram as it is on the wire, every argument an Arg.

    Args:
        data: The datagram.

    Returns:
        The address, the type tag string and the arguments.

    Raises:
        OscError: If the datagram is malformed.
    """
    return RawMessage(*_read(data, Arg, _array_arg))


def has_extended_tags(data: bytes) -> bool:
    """Tell whether a datagram's type tag string holds a tag that only this module reads.

    False for anything that is not a message's start.
    """
    end = data.find(b"\0")
    if end < 0:
        return False
    start = end // 4 * 4 + 4
    stop = data.find(b"\0", start)
    tags = data[start:] if stop < 0 else data[start:stop]
    # The first character is the ",".
    return not EXTENDED_TAGS.isdisjoint(tags[1:].decode("latin-1"))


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
    return _unchecked(Char, chr(code))


_new_object = object.__new__
_set_field = object.__setattr__


def _unchecked(cls: type[_Value], *values: Any) -> _Value:
    """A typed value from what the reader took off the wire, which needs no
    checking: made without running the checks of its constructor."""
    value = _new_object(cls)
    names: tuple[str, ...] = cls.__slots__
    for name, field_value in zip(names, values):
        _set_field(value, name, field_value)
    return value


if TYPE_CHECKING:
    NestedReader = Callable[[bytes], Any]


def _same_list(items: list[Any]) -> list[Any]:
    return items


def decode_message(data: bytes, nested: NestedReader) -> tuple[str, list[Any]]:
    """Read one message datagram as its address and Python values.

    Args:
        data: The datagram.
        nested: Reads a blob as a nested packet (or returns it as bytes).

    Returns:
        ``(address, values)``. Values: ``i h`` int, ``f d`` float, ``s``
        str, ``b`` bytes or the nested packet, ``T F N`` True, False, None,
        arrays lists, and the typed values of quillmere.values for
        ``S c t m r I``.

    Raises:
        OscError: If the datagram is malformed, a string is not UTF-8, or a
            char's code is not a character.
    """

    def value(tag: str, raw: Any) -> Any:
        if tag in "ihfd":
            return raw
        if tag == "s":
            return _text(raw)
        if tag == "b":
            return nested(raw)
        if tag in _NO_DATA_TAGS:
            return _NO_DATA_TAGS[tag]
        if tag == "S":
            return _unchecked(Symbol, _text(raw))
        if tag == "c":
            return _char(raw)
        if tag == "t":
            return _unchecked(TimeTag, raw)
        if tag == "m":
            return _unchecked(Midi, *raw)
        if tag == "r":
            return _unchecked(Rgba, *raw)
        return _IMPULSE  # "I"

    address, _tags, values = _read(data, value, _same_list)
    return _text(address), values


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
        raw = text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{_where(path)}: str {text!r} has no UTF-8 form") from None
    if b"\0" in raw:
        # An OSC string ends at its first zero byte: the rest would be read
        # as the next arguments.
        raise ValueError(f"{_where(path)}: str {text!r} holds a zero byte, which OSC strings cannot carry")
    return raw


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
            raw = address.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"OSC address {address!r} has no UTF-8 form") from None
        if b"\0" in raw:
            raise ValueError(f"OSC address {address!r} holds a zero byte, which OSC strings cannot carry")
        return _padded(raw)
    if isinstance(address, int) and not isinstance(address, bool):
        if not _INT32_MIN <= address <= _INT32_MAX:
            raise ValueError(f"OSC integer address {address} does not fit 32 bits")
        return _INT.pack(address)
    raise TypeError(f"OSC address must be a str or an int, not {type(address).__name__}")


def encode_message(address: object, args: Iterable[Any]) -> bytes:
    """Write one message datagram, typed values included.

    Args:
        address: The address, a str, or an int for the integer-address form.
        args: Every argument, in order.

    Returns:
        The datagram.

    Raises:
        TypeError: If the address or an argument is of a type that OSC
            cannot carry; an argument's error names it.
        ValueError: If the address or an argument cannot be written as it
            is (an int beyond 64 bits, a str with no UTF-8 form or holding
            a zero byte, arrays nested too deep); an argument's error names
            it.
    """
    field = _address_field(address)
    writer = _Writer()
    for index, value in enumerate(args, 1):
        writer.value(value, (index,))
    return field + _padded("".join(writer.tags).encode("ascii")) + b"".join(writer.data)

