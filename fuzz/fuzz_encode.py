#!/usr/bin/env python3
"""Coverage-guided fuzzing of the native OSC message encoder.

Each input drives a FuzzedDataProvider that builds an address and a list of
Python values: bools, None, ints of any size, floats (NaN and infinities
included), strs (lone surrogates and NUL included), bytes, lists and tuples
nested up to 20 deep, subclasses of these types, values no rule accepts, and
stand-in objects whose to_datagram() returns random things, raises, or calls
the encoder again. The values go to _osc.encode_message or
_osc.encode_message_int. Besides crashes and sanitizer reports, these count as
findings (the harness raises AssertionError for them):

- an exception other than TypeError "Cannot encode OSC value", ValueError
  "OSC array nesting too deep", RuntimeError of a failed conversion, the very
  exception object that a stand-in raised, and TypeError "incompatible function
  arguments" for an address that does not convert;
- an outcome other than the one the reference encoder below predicts: other
  bytes, another of those exceptions, or another number of to_datagram() calls;
- a datagram whose length is not a multiple of 4, or that decode_message reads
  back with another address or other values (for a str address without NUL and
  str values without NUL);
- for a call the encoder's short path takes (a str address and values that are
  all exact bool, None, int, float, str or bytes), another outcome than the
  general path gives when the address is a str subclass;
- from the classes' native writer (quillmere._packets' message_writer, which
  also writes ints past 32 bits and the typed values of quillmere.values, some
  of them given fields their checks would refuse), another outcome than the
  path it replaced: _osc's writer behind the zero-byte check, else the
  package's Python writer (the same bytes, or an error of the same class and
  text).

The reference encoder is plain Python and is instrumented by atheris, so its
branches guide the fuzzer through the encoder's rules. Run it as
fuzz/README.md shows.
"""

from __future__ import annotations

import math
import struct
import sys

import atheris

# Only quillmere is instrumented: coverage of the stdlib modules it pulls in
# (importlib.metadata, email, ...) would only slow the fuzzer down.
with atheris.instrument_imports(include=["quillmere"]):
    from quillmere import OscBundle, OscMessage
    from quillmere import _osc, osc, wire
    from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag
    try:
        from quillmere import _packets
    except ImportError:
        _packets = None

# A scalar may sit inside at most this many nested arrays.
MAX_ARRAY_DEPTH = 16
# Values nest up to this deep, past the encoder's limit.
MAX_NESTING = 20
# Bounds the size of one input's values.
MAX_NODES = 80

CONVERSION_TEXTS = ("std::bad_cast", "conversion error")

INT_EDGES = (0, 1, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**32 - 1, 2**32, 2**63 - 1,
             -(2**63), 2**64, 2**70, -(2**70), 10**40)
FLOAT_EDGES = (0.0, -0.0, 0.5, 1.1, 1e39, -1e39, 3.4028235e38, 3.4028236e38, 1.4e-45, 7e-46, 1e-320,
               math.inf, -math.inf, math.nan, -math.nan)


class StandInError(Exception):
    """Raised by stand-ins; must reach the caller as the very same object."""


class Expected(Exception):
    """An outcome that the reference predicts for a failing call."""

    def __init__(self, kind: str, raised: BaseException | None = None) -> None:
        super().__init__(kind)
        self.kind = kind
        self.raised = raised


# ---------------------------------------------------------------- values

CALLS = [0]


class DatagramMixin:
    """to_datagram() as the stand-in's behaviour says: return a value, raise,
    or encode a message with the encoder itself (re-entry)."""

    behaviour: tuple

    def to_datagram(self):
        CALLS[0] += 1
        kind, payload = self.behaviour
        if kind == "return":
            return payload
        if kind == "raise":
            raise payload
        address, values = payload
        return _osc.encode_message(address, *values)


class StandIn(DatagramMixin):
    def __repr__(self) -> str:
        return f"StandIn({self.behaviour!r})"


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


# Subclasses that also have to_datagram: the str, bytes, int and float rules
# come first and the method is not called; list and tuple subclasses are
# written from the method's result instead of being iterated.
class IntWithDatagram(DatagramMixin, int):
    pass


class FloatWithDatagram(DatagramMixin, float):
    pass


class StrWithDatagram(DatagramMixin, str):
    pass


class BytesWithDatagram(DatagramMixin, bytes):
    pass


class ListWithDatagram(DatagramMixin, list):
    pass


class TupleWithDatagram(DatagramMixin, tuple):
    pass


class FailingIteration(list):
    """An array whose iteration raises after fail_after items."""

    fail_after: int
    error: BaseException

    def __iter__(self):
        for index, item in enumerate(list.__iter__(self)):
            if index == self.fail_after:
                raise self.error
            yield item
        if self.fail_after >= len(self):
            raise self.error


class AttributeRaiser:
    """Looking up an attribute it lacks raises: counts as no to_datagram."""

    def __getattr__(self, name):
        raise StandInError(name)


class ListAttributeRaiser(list):
    def __getattr__(self, name):
        raise StandInError(name)


class Builder:
    """Builds values from the fuzzer's bytes."""

    def __init__(self, fdp: atheris.FuzzedDataProvider) -> None:
        self.fdp = fdp
        self.nodes = 0

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def integer(self) -> int:
        if self.fdp.ConsumeBool():
            return self.pick(INT_EDGES)
        return self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 16))

    def floating(self) -> float:
        if self.fdp.ConsumeBool():
            return self.pick(FLOAT_EDGES)
        return self.fdp.ConsumeFloat()

    def text(self) -> str:
        text = self.fdp.ConsumeUnicode(self.fdp.ConsumeIntInRange(0, 24))
        choice = self.fdp.ConsumeIntInRange(0, 7)
        if choice == 0:
            text += "\ud800"
        elif choice == 1:
            text = "\udfff" + text
        elif choice == 2:
            text += "\x00" + text
        return text

    def blob(self) -> bytes:
        return self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 40))

    def address(self) -> str:
        text = self.text()
        return StrSub(text) if self.fdp.ConsumeIntInRange(0, 7) == 0 else text

    def values(self, depth: int) -> list:
        count = self.fdp.ConsumeIntInRange(0, 6)
        return [self.value(depth) for _ in range(count)]

    @atheris.instrument_func
    def behaviour(self, depth: int) -> tuple:
        choice = self.fdp.ConsumeIntInRange(0, 11)
        if choice <= 2:
            return ("return", self.blob())
        if choice == 3:
            return ("return", BytesSub(self.blob()))
        if choice == 4:
            return ("return", self.pick(("text", None, 7, 1.5, bytearray(b"ab"), memoryview(b"ab"), [b"x"])))
        if choice == 5:
            return ("raise", StandInError("to_datagram"))
        if choice == 6:
            return ("raise", TypeError("Cannot encode OSC value"))
        if choice == 7:
            return ("return", OscMessage("/m", 1, "x").to_datagram())
        if choice == 8:
            return ("return", OscBundle(None, (OscMessage("/b"),)).to_datagram())
        return ("reenter", (self.text(), self.values(depth + 1)))

    def stand_in(self, base: type, depth: int, value: object = None):
        behaviour = self.behaviour(depth)
        made = StandIn() if base is StandIn else base(value)
        made.behaviour = behaviour
        return made

    @atheris.instrument_func
    def typed(self):
        """A typed value; now and then one whose field its checks would refuse."""
        choice = self.fdp.ConsumeIntInRange(0, 8)
        byte = lambda: self.fdp.ConsumeIntInRange(0, 255)  # noqa: E731
        if choice == 0:
            made = Int64(self.fdp.ConsumeIntInRange(-(2**63), 2**63 - 1))
        elif choice == 1:
            made = Double(self.floating())
        elif choice == 2:
            made = TimeTag(self.fdp.ConsumeIntInRange(0, 2**64 - 1))
        elif choice == 3:
            made = Char(self.fdp.ConsumeUnicode(1)[:1] or "x")
        elif choice == 4:
            made = Symbol(self.text())
        elif choice == 5:
            made = Midi(byte(), byte(), byte(), byte())
        elif choice == 6:
            made = Rgba(byte(), byte(), byte(), byte())
        elif choice == 7:
            made = Impulse()
        else:
            made = self.pick((Int64(1), Double(0.5), TimeTag(1), Char("x"), Symbol("s"), Midi(1, 2), Rgba(1, 2, 3)))
            field = made.__slots__[0]
            object.__setattr__(made, field, self.pick((2**64, -1, 256, 1.5, "ab", b"x", None, IntSub(3), StrSub("c"))))
        return made

    @atheris.instrument_func
    def value(self, depth: int):
        self.nodes += 1
        if self.nodes > MAX_NODES or depth > MAX_NESTING:
            return self.pick((True, False, None, 1))
        choice = self.fdp.ConsumeIntInRange(0, 23)
        if choice == 0:
            return self.fdp.ConsumeBool()
        if choice == 1:
            return None
        if choice in (2, 3):
            return self.integer()
        if choice in (4, 5):
            return self.floating()
        if choice in (6, 7):
            return self.text()
        if choice == 8:
            return self.blob()
        if choice == 9:
            return self.values(depth + 1)
        if choice == 10:
            return tuple(self.values(depth + 1))
        if choice == 11:
            # A value wrapped in up to 20 arrays: across the depth limit.
            levels = self.fdp.ConsumeIntInRange(0, MAX_NESTING)
            value = self.value(depth + levels) if self.fdp.ConsumeBool() else []
            for _ in range(levels):
                value = [value] if self.fdp.ConsumeBool() else (value,)
            return value
        if choice == 12:
            return self.pick((IntSub(self.integer()), FloatSub(self.floating()), StrSub(self.text()),
                              BytesSub(self.blob())))
        if choice == 13:
            return ListSub(self.values(depth + 1))
        if choice == 14:
            return TupleSub(self.values(depth + 1))
        if choice in (15, 16):
            return self.stand_in(StandIn, depth)
        if choice == 17:
            base = self.pick((IntWithDatagram, FloatWithDatagram, StrWithDatagram, BytesWithDatagram))
            payload = {IntWithDatagram: self.integer, FloatWithDatagram: self.floating,
                       StrWithDatagram: self.text, BytesWithDatagram: self.blob}[base]()
            return self.stand_in(base, depth, payload)
        if choice == 18:
            base = self.pick((ListWithDatagram, TupleWithDatagram))
            return self.stand_in(base, depth, self.values(depth + 1))
        if choice == 19:
            failing = FailingIteration(self.values(depth + 1))
            failing.fail_after = self.fdp.ConsumeIntInRange(0, len(failing) + 1)
            failing.error = StandInError("iteration")
            return failing
        if choice == 20:
            return ListAttributeRaiser(self.values(depth + 1))
        if choice == 21:
            return AttributeRaiser()
        if choice == 22:
            return self.typed()
        return self.pick(({}, {1, 2}, bytearray(b"ab"), memoryview(b"ab"), 1j, object(), range(3),
                          frozenset(), Ellipsis, int))


# ---------------------------------------------------------------- reference


def osc_string(raw: bytes) -> bytes:
    return raw + b"\x00" * (4 - len(raw) % 4)


def single_bits(value: float) -> bytes:
    """The 4 bytes of value narrowed to single precision (C's conversion)."""
    try:
        return struct.pack(">f", value)
    except OverflowError:
        return struct.pack(">f", math.copysign(math.inf, value))


def utf8(text: str) -> bytes:
    try:
        return str.encode(text, "utf-8")
    except UnicodeEncodeError:
        raise Expected("conversion") from None


class Reference:
    """Predicts encode_message's bytes and to_datagram() calls, or raises
    Expected with the failure that ends the call."""

    def __init__(self) -> None:
        self.calls = 0

    def message(self, address: bytes, values) -> bytes:
        """address: its finished bytes (padded string or 32-bit integer)."""
        tags = bytearray(b",")
        data = bytearray()
        for value in values:
            self.argument(value, tags, data, 0)
        return address + osc_string(bytes(tags)) + bytes(data)

    @atheris.instrument_func
    def argument(self, value, tags: bytearray, data: bytearray, depth: int) -> None:
        if depth > MAX_ARRAY_DEPTH:
            raise Expected("depth")
        kind = type(value)
        if kind is bool:
            tags += b"T" if value else b"F"
        elif value is None:
            tags += b"N"
        elif isinstance(value, int):
            number = int.__index__(value)
            if not -(2**31) <= number < 2**31:
                raise Expected("conversion")
            tags += b"i"
            data += struct.pack(">i", number)
        elif isinstance(value, float):
            tags += b"f"
            data += single_bits(float.__float__(value))
        elif isinstance(value, str):
            raw = utf8(value)
            tags += b"s"
            data += osc_string(raw)
        elif isinstance(value, bytes):
            self.blob(bytes(value), tags, data)
        elif isinstance(value, DatagramMixin):
            self.calls += 1
            kind, payload = value.behaviour
            if kind == "raise":
                raise Expected("raised", payload)
            if kind == "reenter":
                address, values = payload
                try:
                    raw_address = utf8(address)
                except Expected:
                    # The inner call refuses the address before its body runs.
                    raise Expected("arguments") from None
                payload = self.message(osc_string(raw_address), values)
            if not isinstance(payload, bytes):
                raise Expected("conversion")
            self.blob(bytes(payload), tags, data)
        elif isinstance(value, (list, tuple)):
            tags += b"["
            if isinstance(value, FailingIteration):
                items = list.__iter__(value)
                for index, item in enumerate(items):
                    if index == value.fail_after:
                        raise Expected("raised", value.error)
                    self.argument(item, tags, data, depth + 1)
                if value.fail_after >= len(value):
                    raise Expected("raised", value.error)
            else:
                for item in value:
                    self.argument(item, tags, data, depth + 1)
            tags += b"]"
        else:
            raise Expected("type")

    @staticmethod
    def blob(raw: bytes, tags: bytearray, data: bytearray) -> None:
        tags += b"b"
        data += struct.pack(">I", len(raw)) + raw + b"\x00" * (-len(raw) % 4)


# ---------------------------------------------------------------- checks


def matches(error: BaseException, expected: Expected) -> bool:
    if expected.kind == "raised":
        return error is expected.raised
    text = str(error)
    if expected.kind == "depth":
        return type(error) is ValueError and text == "OSC array nesting too deep"
    if expected.kind == "type":
        return type(error) is TypeError and text == "Cannot encode OSC value"
    if expected.kind == "conversion":
        return type(error) is RuntimeError and any(part in text for part in CONVERSION_TEXTS)
    if expected.kind == "arguments":
        return type(error) is TypeError and "incompatible function arguments" in text
    raise AssertionError(expected.kind)


def has_nul_text(value) -> bool:
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, (list, tuple)) and not isinstance(value, DatagramMixin):
        return any(has_nul_text(item) for item in value)
    return False


def decoded_matches(value, decoded) -> bool:
    """Whether decode_message's value is what value encodes to."""
    kind = type(value)
    if kind is bool or value is None:
        return decoded is value
    if isinstance(value, int):
        return type(decoded) is int and decoded == int.__index__(value)
    if isinstance(value, float):
        return type(decoded) is float and struct.pack(">f", decoded) == single_bits(float.__float__(value))
    if isinstance(value, str):
        return type(decoded) is str and decoded == str.__str__(value)
    if isinstance(value, bytes) or isinstance(value, DatagramMixin):
        # A blob that holds a message or a bundle comes back as an object.
        return type(decoded) is bytes or isinstance(decoded, (OscMessage, OscBundle))
    return (type(decoded) is list and len(decoded) == len(value)
            and all(decoded_matches(item, back) for item, back in zip(value, decoded)))


class GeneralPath(str):
    """An address of a str subclass takes a call down the general path."""


SHORT_PATH_TYPES = (bool, type(None), int, float, str, bytes)


def check_paths_agree(address: str, values: list) -> None:
    """For a call the short path takes (a str address, exact scalar values),
    the general path must give the same bytes or the same error."""
    def outcome(call):
        try:
            return ("ok", call())
        except Exception as error:  # noqa: BLE001 - compared, type and text
            # An address that does not convert is reported with its type's name.
            return (type(error), str(error).replace(f"{__name__}.GeneralPath", "str"))

    short = outcome(lambda: _osc.encode_message(address, *values))
    general = outcome(lambda: _osc.encode_message(GeneralPath(address), *values))
    assert short == general, f"short path {short!r}, general path {general!r} for {address!r}, {values!r}"


def check_classes_writer(address, values: list, int_address: bool) -> None:
    """The classes' native writer against the path it replaced."""
    args = tuple(values)

    def written(write) -> tuple:
        try:
            try:
                data = write(address, args)
            except Exception:  # noqa: BLE001 - as the classes do
                data = None
            return ("ok", data if data is not None else wire.encode_message(address, args))
        except Exception as error:  # noqa: BLE001 - compared, type and text
            return (type(error), str(error))

    encode = _osc.encode_message_int if int_address else _osc.encode_message
    checked_writer = _packets.checked_writer if _packets is not None else osc._python_checked_writer
    before = written(checked_writer(encode))
    native = written(osc._write_message_int if int_address else osc._write_message)
    assert native == before, f"native writer {native!r}, before {before!r} for {address!r}, {values!r}"


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    builder = Builder(fdp)
    int_address = fdp.ConsumeIntInRange(0, 3) == 0
    if int_address:
        address = builder.pick((True, False, IntSub(builder.integer()), builder.integer()))
    else:
        address = builder.address()
    values = builder.values(0)

    reference = Reference()
    try:
        if int_address:
            number = int.__index__(address)
            if not -(2**31) <= number < 2**31:
                raise Expected("arguments")
            expected = reference.message(struct.pack(">i", number), values)
        else:
            try:
                raw_address = utf8(address)
            except Expected:
                raise Expected("arguments") from None
            expected = reference.message(osc_string(raw_address), values)
    except Expected as failure:
        expected = failure

    if type(address) is str and all(type(value) in SHORT_PATH_TYPES for value in values):
        check_paths_agree(address, values)
    check_classes_writer(address, values, int_address)

    CALLS[0] = 0
    encode = _osc.encode_message_int if int_address else _osc.encode_message
    try:
        actual = encode(address, *values)
    except (TypeError, ValueError, RuntimeError, StandInError) as error:
        if not isinstance(expected, Expected) or not matches(error, expected):
            raise AssertionError(f"encode raised {error!r}, expected {expected!r} "
                                 f"for {address!r}, {values!r}") from error
        assert CALLS[0] == reference.calls, f"to_datagram called {CALLS[0]} times, expected {reference.calls}"
        return

    assert not isinstance(expected, Expected), f"encode returned {actual!r}, expected {expected!r}"
    assert type(actual) is bytes and len(actual) % 4 == 0, f"datagram length {len(actual)}"
    assert actual == expected, f"encode gave\n  {actual!r}\nexpected\n  {expected!r}\nfor {address!r}, {values!r}"
    assert CALLS[0] == reference.calls, f"to_datagram called {CALLS[0]} times, expected {reference.calls}"

    if int_address or "\x00" in address:
        return
    if has_nul_text(values):
        # A NUL ends a string early and shifts what follows: the datagram may
        # not read back, but when it does, the address is the same.
        try:
            decoded_address, _ = _osc.decode_message(actual)
        except RuntimeError as error:
            assert "conversion error" in str(error), repr(error)
            return
        except Exception as error:  # noqa: BLE001 - only OscError may leave the decoder
            assert type(error).__name__ == "OscError", repr(error)
            return
        assert decoded_address == address, f"decoded address {decoded_address!r}, encoded {address!r}"
        return
    decoded_address, contents = _osc.decode_message(actual)
    assert decoded_address == address, f"decoded address {decoded_address!r}, encoded {address!r}"
    assert len(contents) == len(values) and all(
        decoded_matches(value, back) for value, back in zip(values, contents)), (
        f"decoded {contents!r} from {values!r}")


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
