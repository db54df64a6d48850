"""OSC messages and bundles as Python objects.

The native module writes and reads message datagrams; bundles are written here
and split by the native module. Nested objects met by the native decoder are
built through the classes of this module, looked up by name on every call.
"""

from __future__ import annotations

import math
# typing.TYPE_CHECKING without importing typing, which costs more than this
# module; mypy reads the name the same way.
TYPE_CHECKING = False

from . import _osc, wire
from .exceptions import OscError
from .values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag, timetag_seconds

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, TypeVar, Union

    _Message = TypeVar("_Message", bound="OscMessage")
    _Function = TypeVar("_Function", bound=Callable[..., Any])


def _python_holds_zero_text(address: object, values: tuple[Any, ...]) -> bool:
    """Whether the address or a str among ``values``, in arrays too, holds a
    zero byte (the native check's twin, for a build without it)."""
    if isinstance(address, str) and "\0" in address:
        return True
    stack = [iter(values)]
    while stack:
        for value in stack[-1]:
            if isinstance(value, str):
                if "\0" in value:
                    return True
            elif isinstance(value, (list, tuple)) and len(stack) <= 18:
                stack.append(iter(value))
                break
        else:
            stack.pop()
    return False


def _python_message_fields(datagram: bytes) -> tuple[str, list[Any]]:
    """(address, contents) of a message datagram whose type tag string the
    package takes; OscError for any other (the native reader's twin)."""
    wire.refuse_bad_tag_string(datagram)
    if wire.has_extended_tags(datagram):
        return wire.decode_message(datagram, _nested_packet)
    address, contents = _osc.decode_message(datagram)
    return address, contents


def _python_checked_writer(encode: Callable[..., bytes]) -> Callable[[object, tuple[Any, ...]], bytes | None]:
    """write(address, values): None if a text holds a zero byte, else
    encode(address, *values) (the native writer's twin)."""

    def write(address: object, values: tuple[Any, ...]) -> bytes | None:
        if _python_holds_zero_text(address, values):
            return None
        return encode(address, *values)

    return write


# The typed value classes, and the one Impulse that reads give, for the
# native reader and writer, which know them by identity.
_TYPED_VALUES = (Int64, Double, TimeTag, Char, Symbol, Midi, Rgba, Impulse, wire.IMPULSE)

message_fields: Callable[[bytes], tuple[str, list[Any]]]
try:
    from ._packets import fields_reader, message_reader, message_writer
except ImportError:  # a build without it: the classes read and write in Python alone
    message_reader = None  # type: ignore[assignment]
    _write_message = _python_checked_writer(_osc.encode_message)
    _write_message_int = _python_checked_writer(_osc.encode_message_int)
    message_fields = _python_message_fields
else:
    # The classes' writers: every message the package writes, typed values
    # and ints past 32 bits included, in one native call; None where the
    # package's writer must say why not.
    _write_message = message_writer(_osc.encode_message, _TYPED_VALUES)
    _write_message_int = message_writer(_osc.encode_message_int, _TYPED_VALUES)
    message_fields = fields_reader(_TYPED_VALUES)

__all__ = ["OscMessage", "OscBundle", "OscPacket", "decode_datagram", "seconds_to_timetag", "timetag_to_seconds"]

BUNDLE_HEADER = b"#bundle\x00"

# Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
_NTP_TO_UNIX = 2208988800
_TIMETAG_IMMEDIATELY = 1
_TIMETAG_MAX = (1 << 64) - 1
# Every tag from this one up decodes to the same float (2085978496.0), the
# largest timestamp a time tag can hold.
_TIMESTAMP_MAX = (1 << 32) - _NTP_TO_UNIX
# A bundle nested deeper than this is refused, as in the native decoder.
_MAX_BUNDLE_DEPTH = 16


def seconds_to_timetag(seconds: float | None) -> int:
    """Return the OSC time tag nearest to ``seconds``.

    The value is rounded to the nearest tag (tags step by 2 to the power
    -32 seconds), ties to even.

    Args:
        seconds: Unix time in seconds, or None for "immediately" (the tag 1).

    Returns:
        The 64-bit NTP time tag.

    Raises:
        TypeError: If ``seconds`` is neither a number nor None (a bool is
            refused too).
        ValueError: For a time that a 64-bit NTP time tag cannot hold.
    """
    if seconds is None:
        return _TIMETAG_IMMEDIATELY
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"OSC bundle timestamp must be a number, a TimeTag or None, not {type(seconds).__name__}")
    if isinstance(seconds, int):
        numerator, denominator = seconds, 1
    elif math.isfinite(seconds):
        numerator, denominator = seconds.as_integer_ratio()
    else:
        raise ValueError(f"OSC bundle timestamp out of range: {seconds!r}")
    # Exact rational arithmetic: the value times 2^32, rounded to the nearest
    # tag (ties to even), as the decoder's inverse.
    quotient, remainder = divmod((numerator + _NTP_TO_UNIX * denominator) << 32, denominator)
    if 2 * remainder > denominator or (2 * remainder == denominator and quotient & 1):
        quotient += 1
    if quotient < 0 or numerator > _TIMESTAMP_MAX * denominator:
        raise ValueError(f"OSC bundle timestamp out of range: {seconds!r}")
    return min(quotient, _TIMETAG_MAX)


def timetag_to_seconds(timetag: int) -> float | None:
    """Return the Unix time in seconds of an OSC time tag, the float nearest to it.

    Args:
        timetag: The 64-bit NTP time tag.

    Returns:
        The seconds, rounded once to the nearest float (ties to even), or
        None for the tag 1 ("immediately").
    """
    return timetag_seconds(timetag)


_new_object = object.__new__


def address_only(data: bytes) -> str | None:
    """Return the address of a datagram that is a padded address and nothing else, else None.

    OSC 1.0 asks receivers to read such a datagram (older senders leave out the
    type tag string) as a message without arguments. Only called once the
    decoder has refused a datagram, so it costs nothing for well-formed ones.
    """
    end = data.find(b"\0")
    if end <= 0 or len(data) != (end // 4 + 1) * 4 or data.count(0, end) != len(data) - end:
        return None
    try:
        return data[:end].decode("utf-8")
    except UnicodeDecodeError:
        return None


_ARRAY_OPEN = ("[",)
_ARRAY_CLOSE = ("]",)


def _scalar_key(value: Any) -> Any:
    if type(value) is bool or value is None:
        return ("TFN", value)
    if isinstance(value, int):
        return ("i", value)
    if isinstance(value, float):
        return ("f", value)
    return (type(value).__name__, value)


def _argument_key(values: Any) -> tuple[Any, ...]:
    """A comparison key that tells apart values that encode differently
    (True and 1, 1 and 1.0) and treats lists and tuples alike (both are
    arrays). Flat, with brackets for the arrays, and made without recursion,
    so arrays as deep as a datagram can hold compare as well."""
    key: list[Any] = [_ARRAY_OPEN]
    stack = [iter(values)]
    while stack:
        for value in stack[-1]:
            if isinstance(value, (list, tuple)):
                key.append(_ARRAY_OPEN)
                stack.append(iter(value))
                break
            key.append(_scalar_key(value))
        else:
            stack.pop()
            key.append(_ARRAY_CLOSE)
    return tuple(key)


def _argument_repr(value: Any) -> str:
    """repr() of an argument, arrays as deep as a datagram can hold included
    (built without recursion; other values use their own repr)."""
    if type(value) not in (list, tuple):
        return repr(value)
    parts: list[str] = ["[" if type(value) is list else "("]
    stack: list[tuple[Iterator[Any], Any, int]] = [(iter(value), value, 0)]
    while stack:
        items, container, count = stack[-1]
        for item in items:
            if count:
                parts.append(", ")
            count += 1
            if type(item) in (list, tuple):
                stack[-1] = (items, container, count)
                parts.append("[" if type(item) is list else "(")
                stack.append((iter(item), item, 0))
                break
            parts.append(repr(item))
        else:
            stack.pop()
            if type(container) is list:
                parts.append("]")
            else:
                parts.append(",)" if count == 1 else ")")
    return "".join(parts)


def _decode_message(cls: type[_Message], data: bytes, allow_missing_type_tags: bool) -> _Message:
    """One message datagram as an object of ``cls`` (OscMessage or a subclass):
    the path that knows every case."""
    if type(data) is not bytes:
        data = bytes(data)
    if data.startswith(BUNDLE_HEADER):
        # It would read as a message "#bundle" with no arguments, or not at all.
        raise OscError(
            "datagram is an OSC bundle, not a message: read it with decode_datagram() or OscBundle.from_datagram()"
        )
    # The native decoder would read it without its arguments, or with its
    # arrays guessed.
    wire.refuse_bad_tag_string(data)
    if wire.has_extended_tags(data):
        # The native decoder would only refuse it, at a cost.
        address, contents = wire.decode_message(data, _nested_packet)
    else:
        try:
            address, contents = _osc.decode_message(data)
        except RuntimeError as error:
            # The native decoder reports an address or string argument that
            # is not UTF-8 as RuntimeError; to callers of the classes it is
            # just another malformed datagram.
            raise OscError("OSC string is not valid UTF-8") from error
        except OscError:
            address_text = address_only(data) if allow_missing_type_tags else None
            if address_text is None:
                raise
            return cls(address_text)
    if cls is not OscMessage:  # a subclass may want its own __init__
        return cls(address, *contents)
    # What the decoder gives needs no checking: skip __init__.
    message = _new_object(cls)
    message.address = address
    message.args = tuple(contents)
    return message


def _nested_packet(blob: bytes) -> Any:
    """A blob inside a message read in Python, read as the native decoder reads
    every blob: a nested bundle or message if it holds one of the native
    types, else the bytes. The native decoder itself decides, from a message
    that holds only the blob."""
    holder = b"/\0\0\0,b\0\0" + len(blob).to_bytes(4, "big") + blob + bytes(-len(blob) % 4)
    return _osc.decode_message(holder)[1][0]


class OscMessage:
    """An OSC message: an address and its arguments.

    Arguments are checked when the message is written (to_datagram()), not
    when it is made. Two messages are equal when their addresses are and
    their arguments would be written alike: True and 1, or 1 and 1.0, differ;
    a list and a tuple with equal items are the same array. Messages are not
    hashable, as their arguments may be lists.

    Args:
        address: The address (such as ``"/synth/freq"``), a str, or an int
            for the integer-address form.
        *args: The arguments: int (``i``, or ``h`` beyond 32 bits), float
            (``f``), str (``s``), bytes (``b``), True, False and None
            (``T F N``), a list or tuple (an array), an OscMessage or
            OscBundle (written as a blob), and the typed values of
            quillmere.values.

    Attributes:
        address: The address, a str or an int.
        args: The arguments, a tuple.

    Raises:
        TypeError: If ``address`` is neither a str nor an int.
    """

    __slots__ = ("address", "args")
    __hash__ = None  # type: ignore[assignment]  # arguments may be lists

    def __init__(self, address: str | int, *args: Any) -> None:
        if type(address) is not str and (isinstance(address, bool) or not isinstance(address, (str, int))):
            raise TypeError(f"OSC address must be a str or an int, not {type(address).__name__}")
        self.address = address
        self.args = args

    def to_datagram(self) -> bytes:
        """Encode this message as one OSC datagram.

        An int beyond 32 bits is written as an int64 (``h``); the typed
        values of quillmere.values write the other OSC types.

        Returns:
            The datagram.

        Raises:
            TypeError: If an argument is of a type that OSC cannot carry;
                the error names the argument.
            ValueError: If the address or an argument cannot be written as
                it is (an int beyond 64 bits, a str with no UTF-8 form or
                holding a zero byte, arrays nested too deep); an argument's
                error names it.
        """
        address = self.address
        args = self.args
        try:
            # None where a str holds a zero byte: it would end early on the
            # wire, and the native encoder writes it as it stands.
            data = (_write_message if isinstance(address, str) else _write_message_int)(address, args)
        except Exception:
            data = None
        if data is not None:
            return data
        # The native writer writes every value the package writes; values of
        # other kinds it leaves to the native encoder, and what cannot be
        # written (a str holding a zero byte, an int past 64 bits, ...) to the
        # package's own writer, which says why.
        return wire.encode_message(address, args)

    @classmethod
    def from_datagram(cls, data: bytes, *, allow_missing_type_tags: bool = False) -> OscMessage:
        """Decode one OSC message datagram.

        Args:
            data: The datagram: bytes, or a bytes-like object such as a
                bytearray or memoryview.
            allow_missing_type_tags: Read a datagram that holds only a
                padded address (no type tag string, as some older devices
                send) as a message without arguments instead of failing.

        Returns:
            The message, an object of the class this is called on.

        Raises:
            OscError: If the datagram is malformed, or is a bundle (read
                those with decode_datagram() or OscBundle.from_datagram()).
        """
        return _decode_message(cls, data, allow_missing_type_tags)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OscMessage):
            return NotImplemented
        return self.address == other.address and _argument_key(self.args) == _argument_key(other.args)

    def __repr__(self) -> str:
        parts = [repr(self.address), *map(_argument_repr, self.args)]
        return f"{type(self).__name__}({', '.join(parts)})"


class OscBundle:
    """An OSC bundle: a time tag and the messages and bundles it holds.

    The time is given as Unix seconds (written as the nearest time tag), as
    None for "immediately", or as a quillmere.TimeTag (written exactly as
    it is). ``time_tag`` gives the 64-bit tag that is written and
    ``timestamp`` the same time in Unix seconds; the elements are a tuple of
    OscMessage and OscBundle. A bundle read from a datagram keeps the time
    tag as it was sent, so that writing it again gives the sender's tag
    back. Bundles are equal when their time tags and elements are, and are
    not hashable.

    Args:
        timestamp: When the bundle is to run: Unix seconds, None for
            "immediately", or a TimeTag.
        contents: The elements, OscMessage and OscBundle objects, in order.

    Raises:
        TypeError: If an element is neither an OscMessage nor an OscBundle,
            or ``timestamp`` is neither a number, a TimeTag nor None.
        ValueError: For a timestamp that an OSC time tag cannot hold.
    """

    __slots__ = ("_timestamp", "_timetag", "_contents")
    __hash__ = None  # type: ignore[assignment]

    def __init__(self, timestamp: float | TimeTag | None, contents: Iterable[OscPacket] = ()) -> None:
        if isinstance(timestamp, TimeTag):
            self._timetag = timestamp.raw
            self._timestamp = timestamp.seconds
        else:
            self._timetag = seconds_to_timetag(timestamp)
            self._timestamp = None if timestamp is None else float(timestamp)
        contents = tuple(contents)
        for element in contents:
            if not isinstance(element, (OscMessage, OscBundle)):
                raise TypeError(
                    f"OSC bundle elements must be OscMessage or OscBundle, not {type(element).__name__}"
                )
        self._contents = contents

    @property
    def timestamp(self) -> float | None:
        """When the bundle is to run, in Unix seconds, or None for "immediately".

        For a bundle read from a datagram or made from a TimeTag, the float
        nearest to its time tag; ``time_tag`` has the tag itself.
        """
        return self._timestamp

    @property
    def time_tag(self) -> TimeTag:
        """The 64-bit OSC time tag that to_datagram() writes, exactly (1 for "immediately")."""
        return TimeTag(self._timetag)

    @property
    def contents(self) -> tuple[OscPacket, ...]:
        """The elements, OscMessage and OscBundle objects, in order."""
        return self._contents

    def to_datagram(self) -> bytes:
        """Encode this bundle, with every element, as one OSC datagram.

        Returns:
            The datagram.

        Raises:
            TypeError: If an element's argument is of a type that OSC
                cannot carry, as for OscMessage.to_datagram().
            ValueError: If an element's address or argument cannot be
                written as it is, as for OscMessage.to_datagram().
        """
        parts = [BUNDLE_HEADER, self._timetag.to_bytes(8, "big")]
        for element in self._contents:
            datagram = element.to_datagram()
            parts.append(len(datagram).to_bytes(4, "big"))
            parts.append(datagram)
        return b"".join(parts)

    @classmethod
    def from_datagram(cls, data: bytes) -> OscBundle:
        """Decode one OSC bundle datagram and its elements.

        Args:
            data: The datagram: bytes, or a bytes-like object such as a
                bytearray or memoryview.

        Returns:
            The bundle, an object of the class this is called on, as are the
            bundles nested in it; its messages are OscMessage.

        Raises:
            OscError: If the datagram is malformed, nests bundles too deep,
                or is not a bundle.
        """
        return cls._decode(bytes(data), 0)

    @classmethod
    def _decode(cls, data: bytes, depth: int) -> OscBundle:
        if depth > _MAX_BUNDLE_DEPTH:
            raise OscError("OSC bundle nesting exceeds maximum depth")
        _, elements = _osc.decode_bundle(data)
        contents = tuple([
            cls._decode(element, depth + 1) if element.startswith(BUNDLE_HEADER)
            else _decode_message(OscMessage, element, False)
            for element in elements
        ])
        # The time tag is kept as it came, not as the nearest tag to the float
        # timestamp, so that writing the bundle again gives the sender's tag
        # back.
        timetag = int.from_bytes(data[8:16], "big")
        if cls is not OscBundle:  # a subclass may want its own __init__
            return cls(TimeTag(timetag), contents)
        # What the decoder gives needs no checking: skip __init__.
        bundle = _new_object(OscBundle)
        bundle._timestamp = timetag_to_seconds(timetag)
        bundle._timetag = timetag
        bundle._contents = contents
        return bundle

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OscBundle):
            return NotImplemented
        return self._timetag == other._timetag and self._contents == other._contents

    def __repr__(self) -> str:
        timestamp = self._timestamp
        # The seconds where they give the same tag back, else the tag itself.
        shown = repr(timestamp) if seconds_to_timetag(timestamp) == self._timetag else repr(TimeTag(self._timetag))
        return f"{type(self).__name__}({shown}, {self._contents!r})"


OscPacket = OscMessage | OscBundle
"""An OSC packet: an OscMessage or an OscBundle."""


def message_datagram(address: str | int, args: tuple[Any, ...]) -> bytes:
    """Return the datagram of ``OscMessage(address, *args)`` without making the message.

    The clients' send_message() path: the same bytes and the same errors as
    OscMessage.to_datagram(), whose body this repeats so that send() pays no
    extra call.

    Raises:
        TypeError: If ``address`` is neither a str nor an int, or an argument
            is of a type that OSC cannot carry (the error names it).
        ValueError: If the address or an argument cannot be written as it is.
    """
    try:
        if isinstance(address, str):
            data = _write_message(address, args)
        elif type(address) is int:
            data = _write_message_int(address, args)
        else:
            data = None  # a bool, an int subclass or no address at all: the package's writer says
    except Exception:
        data = None
    if data is not None:
        return data
    return wire.encode_message(address, args)



def check_packet(packet: object) -> OscPacket:
    """Return ``packet`` itself if it is an OscMessage or OscBundle, else raise TypeError.

    It is what the clients' send() takes.
    """
    if not isinstance(packet, (OscMessage, OscBundle)):
        raise TypeError(f"expected an OscMessage or OscBundle, not {type(packet).__name__}")
    return packet


def decode_datagram(data: bytes, *, allow_missing_type_tags: bool = False) -> OscPacket:
    """Decode a datagram that holds either an OSC bundle or an OSC message.

    Args:
        data (bytes): The datagram: bytes, or a bytes-like object such as a
            bytearray or memoryview.
        allow_missing_type_tags (bool): As for OscMessage.from_datagram;
            applies to a datagram that is a message.

    Returns:
        An OscBundle or an OscMessage.

    Raises:
        OscError: If the datagram is malformed.
    """
    if type(data) is not bytes:
        data = bytes(data)
    if data.startswith(BUNDLE_HEADER):
        return OscBundle._decode(data, 0)
    return _decode_message(OscMessage, data, allow_missing_type_tags)


def _text_signature(function: Callable[..., Any]) -> str:
    """``function``'s parameters as inspect.signature() prints them without
    annotations, read from its code object (inspect costs more to import
    than the package)."""
    code = function.__code__
    if code.co_flags & 0x0C:  # CO_VARARGS, CO_VARKEYWORDS: not written here
        raise TypeError(f"{function.__name__} takes *args or **kwargs")
    names = code.co_varnames[: code.co_argcount + code.co_kwonlyargcount]
    positional = names[: code.co_argcount]
    defaults = function.__defaults__ or ()
    kwdefaults = function.__kwdefaults__ or {}
    first_default = len(positional) - len(defaults)
    words = []
    for index, name in enumerate(positional):
        words.append(f"{name}={defaults[index - first_default]!r}" if index >= first_default else name)
        if index + 1 == code.co_posonlyargcount:
            words.append("/")
    if code.co_kwonlyargcount:
        words.append("*")
        words.extend(f"{name}={kwdefaults[name]!r}" if name in kwdefaults else name for name in names[code.co_argcount :])
    return f"({', '.join(words)})"


def _native(function: _Function, reads: str) -> _Function:
    """``function`` with a native fast path for message datagrams in front of
    it, where this build has one; the same name, docstring and signature."""
    if message_reader is None:
        return function
    # The native reader is called as ``function`` is: the same parameters.
    reader: _Function = message_reader(  # type: ignore[assignment]
        OscMessage, OscBundle, function, _text_signature(function), reads, _TYPED_VALUES
    )
    return reader


# Reading a datagram is the hot path of every receiver: it runs natively,
# with the Python functions above for every case the native path declines.
_python_message_from_datagram = OscMessage.__dict__["from_datagram"].__func__
_python_bundle_from_datagram = OscBundle.__dict__["from_datagram"].__func__
_python_decode_datagram = decode_datagram
setattr(OscMessage, "from_datagram", classmethod(_native(_python_message_from_datagram, "message")))
setattr(OscBundle, "from_datagram", classmethod(_native(_python_bundle_from_datagram, "bundle")))
decode_datagram = _native(_python_decode_datagram, "packet")
