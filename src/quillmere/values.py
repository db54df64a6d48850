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

Each is a frozen dataclass: it checks its fields when made, compares by
value and can be hashed.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from collections.abc import Iterator
from typing import ClassVar, Optional

__all__ = ["OscValue", "Int64", "Double", "TimeTag", "Char", "Symbol", "Midi", "Rgba", "Impulse"]

# Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
_NTP_TO_UNIX = 2208988800
_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1


def _check_int(name: str, value: object, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")


class OscValue:
    """The base of the typed values.

    Attributes:
        tag: The OSC type tag each class writes (a class attribute).
    """

    __slots__ = ()
    tag: ClassVar[str]


@dataclass(frozen=True, slots=True)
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

    value: int
    tag: ClassVar[str] = "h"

    def __post_init__(self) -> None:
        _check_int("Int64 value", self.value, _INT64_MIN, _INT64_MAX)

    def __int__(self) -> int:
        return self.value


@dataclass(frozen=True, slots=True)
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

    value: float
    tag: ClassVar[str] = "d"

    def __post_init__(self) -> None:
        if isinstance(self.value, bool) or not isinstance(self.value, (int, float)):
            raise TypeError(f"Double value must be a float, not {type(self.value).__name__}")
        object.__setattr__(self, "value", float(self.value))

    def __float__(self) -> float:
        return self.value

    def __eq__(self, other: object) -> bool:
        # NaN equals NaN here: a value read back equals the one written.
        if not isinstance(other, Double):
            return NotImplemented
        return self.value == other.value or (math.isnan(self.value) and math.isnan(other.value))

    def __hash__(self) -> int:
        return hash(("d", self.value))


@dataclass(frozen=True, slots=True)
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

    raw: int
    tag: ClassVar[str] = "t"
    IMMEDIATELY: ClassVar[int] = 1

    def __post_init__(self) -> None:
        _check_int("TimeTag raw value", self.raw, 0, (1 << 64) - 1)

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


@dataclass(frozen=True, slots=True)
class Char(OscValue):
    """An OSC char (``c``): one character, written as its code in 32 bits.

    ``str()`` gives the character back.

    Attributes:
        value: The character, a str of length 1.

    Raises:
        TypeError: If ``value`` is not a str.
        ValueError: If ``value`` is not exactly one character.
    """

    value: str
    tag: ClassVar[str] = "c"

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"Char value must be a str, not {type(self.value).__name__}")
        if len(self.value) != 1:
            raise ValueError(f"Char value must be one character, not {self.value!r}")

    def __str__(self) -> str:
        return self.value


@dataclass(frozen=True, slots=True)
class Symbol(OscValue):
    """An OSC symbol (``S``): written as a string is, tagged as a symbol.

    ``str()`` gives the text back.

    Attributes:
        value: The text.

    Raises:
        TypeError: If ``value`` is not a str.
    """

    value: str
    tag: ClassVar[str] = "S"

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"Symbol value must be a str, not {type(self.value).__name__}")

    def __str__(self) -> str:
        return self.value


def _check_bytes(owner: str, names: tuple[str, ...], values: tuple[object, ...]) -> None:
    for name, value in zip(names, values):
        _check_int(f"{owner} {name}", value, 0, 255)


def timetag_seconds(raw: int) -> Optional[float]:
    """Unix time in seconds of a 64-bit OSC time tag, the float nearest to
    it, or None for the tag 1 ("immediately")."""
    if raw == TimeTag.IMMEDIATELY:
        return None
    # int / int rounds once, to the nearest float: no float multiply-add chain.
    return (raw - (_NTP_TO_UNIX << 32)) / (1 << 32)


@dataclass(frozen=True, slots=True)
class Midi(OscValue):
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

    port: int
    status: int
    data1: int = 0
    data2: int = 0
    tag: ClassVar[str] = "m"

    def __post_init__(self) -> None:
        _check_bytes("Midi", ("port", "status", "data1", "data2"), (self.port, self.status, self.data1, self.data2))

    def __bytes__(self) -> bytes:
        return bytes((self.port, self.status, self.data1, self.data2))

    # Unpacked like python-osc's 4-tuple; not a tuple itself, which would
    # be written as an array.
    def __iter__(self) -> Iterator[int]:
        return iter((self.port, self.status, self.data1, self.data2))

    def __len__(self) -> int:
        return 4

    def __getitem__(self, index: int) -> int:
        return (self.port, self.status, self.data1, self.data2)[index]


@dataclass(frozen=True, slots=True)
class Rgba(OscValue):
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

    red: int
    green: int
    blue: int
    alpha: int = 255
    tag: ClassVar[str] = "r"

    def __post_init__(self) -> None:
        _check_bytes("Rgba", ("red", "green", "blue", "alpha"), (self.red, self.green, self.blue, self.alpha))

    def __bytes__(self) -> bytes:
        return bytes((self.red, self.green, self.blue, self.alpha))

    def __iter__(self) -> Iterator[int]:
        return iter((self.red, self.green, self.blue, self.alpha))

    def __len__(self) -> int:
        return 4

    def __getitem__(self, index: int) -> int:
        return (self.red, self.green, self.blue, self.alpha)[index]


@dataclass(frozen=True, slots=True)
class Impulse(OscValue):
    """An OSC impulse (``I``, "Infinitum" in OSC 1.0): a tag without data.

    Every Impulse equals every other.
    """

    tag: ClassVar[str] = "I"
