"""Typed OSC values: the arguments whose type a plain Python value cannot say.

An ``int`` is written as an OSC int32 (``i``) when it fits and as an int64
(``h``) when it does not; a ``float`` as a float32 (``f``); a ``str`` as a
string (``s``). These wrappers write the other types of OSC 1.0, 1.1 and the
common extensions, and are what those types read back as (except ``h``, which
reads as a plain ``int``, and ``d``, which reads as a plain ``float``):

| class   | tag | value                                             |
| ------- | --- | ------------------------------------------------- |
| Int64   | h   | a 64-bit signed integer                           |
| Double  | d   | a 64-bit float                                    |
| TimeTag | t   | a 64-bit NTP time tag (as in bundles)             |
| Char    | c   | one character, sent as its 32-bit code            |
| Symbol  | S   | a string that names something (SuperCollider)     |
| Midi    | m   | a 4-byte MIDI message: port, status, data1, data2 |
| Rgba    | r   | a 32-bit colour: red, green, blue, alpha          |
| Impulse | I   | no data: an event (OSC 1.0's "Infinitum")         |

Each checks its fields when made, is immutable (assigning an attribute
raises ``dataclasses.FrozenInstanceError``), compares equal only to a value
of its own class with the same fields, can be hashed and pickled, and takes
part in ``match`` statements by position.
"""

from __future__ import annotations

# typing.TYPE_CHECKING without importing typing, which costs more than this
# module; mypy reads the name the same way.
TYPE_CHECKING = False

if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any, ClassVar, Optional

__all__ = ["OscValue", "Int64", "Double", "TimeTag", "Char", "Symbol", "Midi", "Rgba", "Impulse"]

# Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
_NTP_TO_UNIX = 2208988800
_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1

# Fields are set past the frozen __setattr__, as the native readers do.
_set_field = object.__setattr__


def _check_int(name: str, value: object, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")


def _frozen(verb: str, name: str) -> Exception:
    # The error frozen dataclasses raise; dataclasses is only imported here,
    # as it costs more to import than this whole module.
    from dataclasses import FrozenInstanceError

    return FrozenInstanceError(f"cannot {verb} field {name!r}")


class OscValue:
    """The base of the typed values.

    The fields of each class are its ``__match_args__``, kept in ``__slots__``
    (the native readers write those slots directly).

    Attributes:
        tag: The OSC type tag each class writes (a class attribute).
    """

    __slots__ = ()
    __match_args__: ClassVar[tuple[str, ...]] = ()
    tag: ClassVar[str]

    def _fields(self) -> tuple[Any, ...]:
        return tuple([getattr(self, name) for name in self.__match_args__])

    # Equal to a value of the same class with the same fields, hashed as the
    # tuple of its fields, as dataclasses are; each class writes its own
    # pair with its fields spelled out, which runs several times faster.
    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._fields() == other._fields()

    def __hash__(self) -> int:
        return hash(self._fields())

    def __repr__(self) -> str:
        fields = ", ".join([f"{name}={getattr(self, name)!r}" for name in self.__match_args__])
        return f"{self.__class__.__qualname__}({fields})"

    def __setattr__(self, name: str, value: object) -> None:
        raise _frozen("assign to", name)

    def __delattr__(self, name: str) -> None:
        raise _frozen("delete", name)

    # Pickles hold the fields as a list, in order, as they did when these
    # classes were dataclasses: older pickles still load.
    def __getstate__(self) -> list[Any]:
        return list(self._fields())

    def __setstate__(self, state: list[Any]) -> None:
        for name, value in zip(self.__match_args__, state):
            _set_field(self, name, value)


class Int64(OscValue):
    """An OSC int64 (``h``).

    Plain ints beyond 32 bits are written as ``h`` anyway; Int64 writes
    ``h`` for a small one too. ``int()`` gives the value back.

    Attributes:
        value: The integer, which must fit in 64 bits, signed.

    Raises:
        TypeError: If ``value`` is not an int (a bool is refused too).
        ValueError: If ``value`` does not fit in 64 bits.
    """

    __slots__ = ("value",)
    __match_args__ = ("value",)
    value: int
    tag: ClassVar[str] = "h"

    def __init__(self, value: int) -> None:
        _check_int("Int64 value", value, _INT64_MIN, _INT64_MAX)
        _set_field(self, "value", value)

    def __int__(self) -> int:
        return self.value

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.value,) == (other.value,)

    def __hash__(self) -> int:
        return hash((self.value,))


class Double(OscValue):
    """An OSC double (``d``): a float written with 64 bits, not 32.

    An int is taken and kept as a float; ``float()`` gives the value back.
    A NaN equals a NaN here, so that a value read back equals the one
    written.

    Attributes:
        value: The float.

    Raises:
        TypeError: If ``value`` is not a number (a bool is refused too).
    """

    __slots__ = ("value",)
    __match_args__ = ("value",)
    value: float
    tag: ClassVar[str] = "d"

    def __init__(self, value: float) -> None:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"Double value must be a float, not {type(value).__name__}")
        _set_field(self, "value", float(value))

    def __float__(self) -> float:
        return self.value

    def __eq__(self, other: object) -> bool:
        # NaN equals NaN here: a value read back equals the one written.
        if not isinstance(other, Double):
            return NotImplemented
        mine, theirs = self.value, other.value
        return mine == theirs or (mine != mine and theirs != theirs)

    def __hash__(self) -> int:
        return hash(("d", self.value))


class TimeTag(OscValue):
    """An OSC time tag (``t``): a 64-bit NTP time, as bundles carry.

    The 64 bits hold the seconds since 1900 in the high 32 and the fraction
    of a second in the low 32. The tag 1 means "immediately".

    Attributes:
        raw: The 64 bits, as an unsigned int.
        IMMEDIATELY: The tag that means "immediately" (a class attribute).

    Raises:
        TypeError: If ``raw`` is not an int (a bool is refused too).
        ValueError: If ``raw`` does not fit in 64 bits, unsigned.
    """

    __slots__ = ("raw",)
    __match_args__ = ("raw",)
    raw: int
    tag: ClassVar[str] = "t"
    IMMEDIATELY: ClassVar[int] = 1

    def __init__(self, raw: int) -> None:
        _check_int("TimeTag raw value", raw, 0, (1 << 64) - 1)
        _set_field(self, "raw", raw)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.raw,) == (other.raw,)

    def __hash__(self) -> int:
        return hash((self.raw,))

    @classmethod
    def from_seconds(cls, seconds: Optional[float]) -> TimeTag:
        """Make the tag nearest to ``seconds``.

        Args:
            seconds: Unix time in seconds, or None for "immediately".

        Returns:
            The time tag, rounded to the nearest, ties to even.

        Raises:
            TypeError: If ``seconds`` is neither a number nor None.
            ValueError: For a time that a time tag cannot hold.
        """
        from .osc import seconds_to_timetag

        return cls(seconds_to_timetag(seconds))

    @property
    def seconds(self) -> Optional[float]:
        """Unix time in seconds, the float nearest to the tag, or None for "immediately"."""
        return timetag_seconds(self.raw)


class Char(OscValue):
    """An OSC char (``c``): one character, written as its code in 32 bits.

    ``str()`` gives the character back.

    Attributes:
        value: The character, a str of length 1.

    Raises:
        TypeError: If ``value`` is not a str.
        ValueError: If ``value`` is not exactly one character.
    """

    __slots__ = ("value",)
    __match_args__ = ("value",)
    value: str
    tag: ClassVar[str] = "c"

    def __init__(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"Char value must be a str, not {type(value).__name__}")
        if len(value) != 1:
            raise ValueError(f"Char value must be one character, not {value!r}")
        _set_field(self, "value", value)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.value,) == (other.value,)

    def __hash__(self) -> int:
        return hash((self.value,))

    def __str__(self) -> str:
        return self.value


class Symbol(OscValue):
    """An OSC symbol (``S``): written as a string is, tagged as a symbol.

    ``str()`` gives the text back.

    Attributes:
        value: The text.

    Raises:
        TypeError: If ``value`` is not a str.
    """

    __slots__ = ("value",)
    __match_args__ = ("value",)
    value: str
    tag: ClassVar[str] = "S"

    def __init__(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"Symbol value must be a str, not {type(value).__name__}")
        _set_field(self, "value", value)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.value,) == (other.value,)

    def __hash__(self) -> int:
        return hash((self.value,))

    def __str__(self) -> str:
        return self.value


class _FourBytes(OscValue):
    """A value of four bytes, Midi or Rgba: its fields checked and set by
    _set_bytes(), and unpacked, indexed and turned into bytes like a 4-tuple
    (not a tuple itself, which would be written as an array)."""

    __slots__ = ()

    def _set_bytes(self, *values: int) -> None:
        owner = self.__class__.__qualname__
        for name, value in zip(self.__match_args__, values):
            _check_int(f"{owner} {name}", value, 0, 255)
        for name, value in zip(self.__match_args__, values):
            _set_field(self, name, value)

    def __bytes__(self) -> bytes:
        return bytes(self._fields())

    def __iter__(self) -> Iterator[int]:
        return iter(self._fields())

    def __len__(self) -> int:
        return 4

    def __getitem__(self, index: int) -> int:
        return self._fields()[index]  # type: ignore[no-any-return]


def timetag_seconds(raw: int) -> Optional[float]:
    """Unix time in seconds of a 64-bit OSC time tag, the float nearest to
    it, or None for the tag 1 ("immediately")."""
    if raw == TimeTag.IMMEDIATELY:
        return None
    # int / int rounds once, to the nearest float: no float multiply-add chain.
    return (raw - (_NTP_TO_UNIX << 32)) / (1 << 32)


class Midi(_FourBytes):
    """An OSC MIDI message (``m``): port id, status byte and two data bytes.

    ``bytes()`` gives the 4 bytes as they are written. It unpacks like
    python-osc's 4-tuple (``port, status, data1, data2 = midi``; ``tuple()``,
    ``len()`` and indexing work) and is still written as ``m``, not as an
    array.

    Attributes:
        port: The port id, 0 to 255.
        status: The status byte, 0 to 255.
        data1: The first data byte, 0 to 255 (default 0).
        data2: The second data byte, 0 to 255 (default 0).

    Raises:
        TypeError: If a field is not an int (a bool is refused too).
        ValueError: If a field is not from 0 to 255.
    """

    __slots__ = ("port", "status", "data1", "data2")
    __match_args__ = ("port", "status", "data1", "data2")
    port: int
    status: int
    data1: int
    data2: int
    tag: ClassVar[str] = "m"

    def __init__(self, port: int, status: int, data1: int = 0, data2: int = 0) -> None:
        self._set_bytes(port, status, data1, data2)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.port, self.status, self.data1, self.data2) == (other.port, other.status, other.data1, other.data2)

    def __hash__(self) -> int:
        return hash((self.port, self.status, self.data1, self.data2))


class Rgba(_FourBytes):
    """An OSC colour (``r``): red, green, blue and alpha, a byte each.

    ``bytes()`` gives the 4 bytes as they are written. It unpacks like a
    4-tuple (``red, green, blue, alpha = rgba``; ``tuple()``, ``len()`` and
    indexing work) and is still written as ``r``, not as an array.

    Attributes:
        red: The red byte, 0 to 255.
        green: The green byte, 0 to 255.
        blue: The blue byte, 0 to 255.
        alpha: The alpha byte, 0 to 255 (default 255).

    Raises:
        TypeError: If a field is not an int (a bool is refused too).
        ValueError: If a field is not from 0 to 255.
    """

    __slots__ = ("red", "green", "blue", "alpha")
    __match_args__ = ("red", "green", "blue", "alpha")
    red: int
    green: int
    blue: int
    alpha: int
    tag: ClassVar[str] = "r"

    def __init__(self, red: int, green: int, blue: int, alpha: int = 255) -> None:
        self._set_bytes(red, green, blue, alpha)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.red, self.green, self.blue, self.alpha) == (other.red, other.green, other.blue, other.alpha)

    def __hash__(self) -> int:
        return hash((self.red, self.green, self.blue, self.alpha))


class Impulse(OscValue):
    """An OSC impulse (``I``, "Infinitum" in OSC 1.0): a tag without data.

    Every Impulse equals every other.
    """

    __slots__ = ()
    tag: ClassVar[str] = "I"

    def __init__(self) -> None:
        pass
