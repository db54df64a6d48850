"""OSCQuery TYPE strings and the JSON form of OSC values.

A TYPE is an OSC type tag string without its comma; ``[`` and ``]`` enclose
an array. Parsed, it is a *shape*: a tuple holding one tag per argument, or
a nested tuple for an array (``"i[ff]"`` is ``("i", ("f", "f"))``). VALUE,
RANGE, UNIT, CLIPMODE and EXTENDED_TYPE follow that shape.

JSON forms, as the OSCQuery proposal has them: ``i f h d t`` are numbers (a
time tag as its 64 raw bits), ``s S c`` strings, ``r`` a ``"#RRGGBBAA"``
string, arrays JSON arrays; blobs and MIDI have no JSON form and are
``null``, and so are ``N`` and ``I``. ``T`` and ``F`` are ``true`` and
``false``: a method typed ``T`` takes either, and its VALUE says which.
"""

from __future__ import annotations

import math
from typing import Any, Callable

from ..values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag

__all__ = ["Shape", "parse_types", "type_of", "arity", "to_json", "from_json", "to_osc"]

Shape = tuple[Any, ...]  # of str tags and nested shapes

TAGS = frozenset("ifsbhtdScrmTFNI")
# Deeper arrays than this in a TYPE are refused (the codec's own bound is deeper;
# no described method needs more).
MAX_ARRAY_DEPTH = 16
_INT32 = (-(1 << 31), (1 << 31) - 1)


def parse_types(types: str) -> Shape:
    """Parse a TYPE string into its shape.

    Raises:
        ValueError: For an unknown tag or unbalanced brackets.
    """
    if not isinstance(types, str):
        raise TypeError(f"OSCQuery TYPE must be a str, not {type(types).__name__}")
    stack: list[list[Any]] = [[]]
    for tag in types.removeprefix(","):
        if tag == "[":
            if len(stack) > MAX_ARRAY_DEPTH:
                raise ValueError(f"OSC type tags {types!r} nest arrays deeper than {MAX_ARRAY_DEPTH}")
            stack.append([])
        elif tag == "]":
            if len(stack) == 1:
                raise ValueError(f"OSC type tags {types!r} close an array never opened")
            inner = stack.pop()
            stack[-1].append(tuple(inner))
        elif tag in TAGS:
            stack[-1].append(tag)
        else:
            raise ValueError(f"OSC type tags {types!r} hold {tag!r}, which is not an OSC type tag")
    if len(stack) != 1:
        raise ValueError(f"OSC type tags {types!r} leave an array open")
    return tuple(stack[0])


def format_types(shape: Shape) -> str:
    """The TYPE string of a shape."""
    return "".join(tag if isinstance(tag, str) else f"[{format_types(tag)}]" for tag in shape)


def arity(shape: Shape) -> int:
    """How many arguments a message of this shape has (an array is one)."""
    return len(shape)


def type_of(value: Any) -> str:
    """The OSC type tag a Python value is written with, as quillmere writes it.

    Raises:
        TypeError: For a value OSC cannot carry.
    """
    if value is True:
        return "T"
    if value is False:
        return "F"
    if value is None:
        return "N"
    if isinstance(value, int):
        return "i" if _INT32[0] <= value <= _INT32[1] else "h"
    if isinstance(value, float):
        return "f"
    if isinstance(value, str):
        return "s"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "b"
    tag = getattr(type(value), "tag", None)
    if isinstance(tag, str) and tag in TAGS:
        return tag
    if isinstance(value, (list, tuple)):
        return "[" + "".join(type_of(item) for item in value) + "]"
    raise TypeError(f"OSC cannot carry a {type(value).__name__}")


# -- JSON form ----------------------------------------------------------------


def _number(value: Any) -> Any:
    if isinstance(value, (Int64, Double)):
        value = value.value
    elif isinstance(value, TimeTag):
        return value.raw
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return None  # JSON has no NaN or infinity
    return value


def _text(value: Any) -> Any:
    if isinstance(value, str):
        return value
    if isinstance(value, (Symbol, Char)):
        return value.value
    return None


def _colour(value: Any) -> Any:
    if isinstance(value, Rgba):
        return "#{:02X}{:02X}{:02X}{:02X}".format(*value)
    return None


def _truth(value: Any) -> Any:
    return value if isinstance(value, bool) else None


def _nothing(value: Any) -> None:
    return None


_JSON: dict[str, Callable[[Any], Any]] = {
    **dict.fromkeys("ifhdt", _number),
    **dict.fromkeys("sSc", _text),
    "r": _colour,
    **dict.fromkeys("TF", _truth),
    **dict.fromkeys("bmNI", _nothing),
}


def to_json(shape: Shape, values: Any) -> list[Any]:
    """The JSON VALUE array of ``values`` under ``shape``.

    Total: a value that does not fit its tag (a peer sent a string to a
    float) is ``null``, never an error, as values arrive from the network.
    """
    out: list[Any] = []
    for index, tag in enumerate(shape):
        value = values[index] if index < len(values) else None
        if isinstance(tag, str):
            out.append(_JSON[tag](value))
        elif isinstance(value, (list, tuple)):
            out.append(to_json(tag, value))
        else:
            out.append(None)
    return out


def _from_colour(value: Any) -> Any:
    if isinstance(value, str) and len(value) == 9 and value[0] == "#":
        try:
            return Rgba(*bytes.fromhex(value[1:]))
        except ValueError:
            return None
    return None


def _typed(make: Callable[[Any], Any], kinds: tuple[type, ...]) -> Callable[[Any], Any]:
    def read(value: Any) -> Any:
        if isinstance(value, bool) or not isinstance(value, kinds):
            return None
        try:
            return make(value)
        except (TypeError, ValueError):
            return None

    return read


_FROM_JSON: dict[str, Callable[[Any], Any]] = {
    "i": _typed(int, (int,)),
    "f": _typed(float, (int, float)),
    "h": _typed(Int64, (int,)),
    "d": _typed(lambda v: Double(float(v)), (int, float)),
    "t": _typed(TimeTag, (int,)),
    "s": _typed(str, (str,)),
    "S": _typed(Symbol, (str,)),
    "c": _typed(Char, (str,)),
    "r": _from_colour,
    "T": _truth,
    "F": _truth,
    "N": _nothing,
    "I": lambda value: Impulse(),
    "b": _nothing,
    "m": _nothing,
}


def from_json(shape: Shape, values: Any) -> tuple[Any, ...]:
    """Python values from a JSON VALUE array under ``shape`` (``None`` where
    the JSON has no value of the tag's kind)."""
    if not isinstance(values, list):
        return tuple(None for _ in shape)
    out: list[Any] = []
    for index, tag in enumerate(shape):
        value = values[index] if index < len(values) else None
        if isinstance(tag, str):
            out.append(_FROM_JSON[tag](value))
        else:
            out.append(list(from_json(tag, value)))
    return tuple(out)


# -- OSC form -----------------------------------------------------------------


def _osc_int(value: Any) -> int:
    if isinstance(value, Int64):
        return value.value
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"expected an int, not {type(value).__name__}")
    return value


def _osc_float(value: Any) -> float:
    if isinstance(value, Double):
        return value.value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"expected a number, not {type(value).__name__}")
    return float(value)


def _osc_str(value: Any) -> str:
    text = _text(value)
    if text is None:
        raise TypeError(f"expected a str, not {type(value).__name__}")
    return str(text)


def _osc_bool(value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"expected True or False, not {type(value).__name__}")
    return value


def _osc_blob(value: Any) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"expected bytes, not {type(value).__name__}")
    return bytes(value)


def _osc_four(cls: type) -> Callable[[Any], Any]:
    def make(value: Any) -> Any:
        if isinstance(value, cls):
            return value
        if isinstance(value, (list, tuple)) and len(value) == 4:
            return cls(*value)
        raise TypeError(f"expected a {cls.__name__}, not {type(value).__name__}")

    return make


def _osc_timetag(value: Any) -> TimeTag:
    return value if isinstance(value, TimeTag) else TimeTag(_osc_int(value))


def _osc_none(value: Any) -> None:
    if value is not None:
        raise TypeError(f"expected None, not {type(value).__name__}")
    return None


_OSC: dict[str, Callable[[Any], Any]] = {
    "i": _osc_int,
    "f": _osc_float,
    "h": lambda v: Int64(_osc_int(v)),
    "d": lambda v: Double(_osc_float(v)),
    "t": _osc_timetag,
    "s": _osc_str,
    "S": lambda v: Symbol(_osc_str(v)),
    "c": lambda v: v if isinstance(v, Char) else Char(_osc_str(v)),
    "r": _osc_four(Rgba),
    "m": _osc_four(Midi),
    "b": _osc_blob,
    "T": _osc_bool,
    "F": _osc_bool,
    "N": _osc_none,
    "I": lambda v: Impulse(),
}


def to_osc(shape: Shape, values: Any) -> tuple[Any, ...]:
    """The arguments that write ``values`` with exactly the tags of ``shape``.

    Raises:
        TypeError: If a value cannot be written with its tag, or the count
            differs.
        ValueError: If a value is out of its tag's range.
    """
    if not isinstance(values, (list, tuple)) or len(values) != len(shape):
        count = len(values) if isinstance(values, (list, tuple)) else "not a list of"
        raise TypeError(f"OSC type tags {format_types(shape)!r} take {len(shape)} values, not {count}")
    out: list[Any] = []
    for index, (tag, value) in enumerate(zip(shape, values)):
        try:
            if isinstance(tag, str):
                out.append(_OSC[tag](value))
            else:
                out.append(list(to_osc(tag, value)))
        except (TypeError, ValueError) as error:
            raise type(error)(f"value {index} for {format_types(shape)!r}: {error}") from None
    return tuple(out)
