"""The OSC types beyond the native module's, read and written by the package:
golden bytes both ways, the values they read as, errors that name what is
wrong, malformed extended messages, and python-osc as a peer."""

from __future__ import annotations

import math
import struct
from typing import Any, Callable

import pytest

from quillmere import OscBundle, OscError, OscMessage, _osc, decode_datagram, osc, wire
from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag

pythonosc_builder = pytest.importorskip("pythonosc.osc_message_builder")
from pythonosc.osc_message import OscMessage as PyOscMessage  # noqa: E402

ADDR = b"/x\x00\x00"


def tags(text: str) -> bytes:
    raw = ("," + text).encode("latin-1")
    return raw + b"\x00" * (4 - len(raw) % 4)


def q(value: int) -> bytes:
    return struct.pack(">q", value)


def i(value: int) -> bytes:
    return struct.pack(">i", value)


def u(value: int) -> bytes:
    return struct.pack(">I", value)


HALF_PAST = 0x83AA7E80_80000000  # 0.5 s after the Unix epoch

# (arguments written, golden bytes after the address, what they read back as)
GOLDEN = [
    ([2**31 - 1, -(2**31)], tags("ii") + i(2**31 - 1) + i(-(2**31)), [2**31 - 1, -(2**31)]),
    ([2**31, -(2**31) - 1], tags("hh") + q(2**31) + q(-(2**31) - 1), [2**31, -(2**31) - 1]),
    ([2**63 - 1, -(2**63)], tags("hh") + q(2**63 - 1) + q(-(2**63)), [2**63 - 1, -(2**63)]),
    ([Int64(5)], tags("h") + q(5), [5]),
    ([Double(0.1)], tags("d") + struct.pack(">d", 0.1), [0.1]),
    ([TimeTag(HALF_PAST), TimeTag(1)], tags("tt") + q(HALF_PAST - 2**64) + q(1), [TimeTag(HALF_PAST), TimeTag(1)]),
    ([Char("A"), Char("é"), Char("😀")], tags("ccc") + u(65) + u(0xE9) + u(0x1F600), [Char("A"), Char("é"), Char("😀")]),
    ([Symbol("sym"), Symbol("")], tags("SS") + b"sym\x00" + b"\x00" * 4, [Symbol("sym"), Symbol("")]),
    ([Midi(1, 0x90, 60, 127)], tags("m") + bytes([1, 0x90, 60, 127]), [Midi(1, 0x90, 60, 127)]),
    ([Rgba(255, 0, 16)], tags("r") + bytes([255, 0, 16, 255]), [Rgba(255, 0, 16, 255)]),
    ([Impulse()], tags("I"), [Impulse()]),
    (
        [1, Int64(2), "s", [Double(0.5), 3, [Symbol("a")]], True, None],
        tags("ihs[di[S]]TN") + i(1) + q(2) + b"s\x00\x00\x00" + struct.pack(">d", 0.5) + i(3) + b"a\x00\x00\x00",
        [1, 2, "s", [0.5, 3, [Symbol("a")]], True, None],
    ),
    (  # a native blob beside an extended value: read as the native decoder reads it
        [Int64(7), OscMessage("/in", 1)],
        tags("hb") + q(7) + u(12) + b"/in\x00,i\x00\x00" + i(1),
        [7, OscMessage("/in", 1)],
    ),
]


@pytest.mark.parametrize("args, wire_bytes, values", GOLDEN)
def test_written_and_read_as_the_golden_bytes_say(args: list[Any], wire_bytes: bytes, values: list[Any]) -> None:
    datagram = OscMessage("/x", *args).to_datagram()
    assert datagram == ADDR + wire_bytes
    for read in (OscMessage.from_datagram, decode_datagram):
        message = read(datagram)
        assert message.address == "/x"
        assert list(message.args) == values
    # Inside a bundle, whose elements the native path hands on one by one.
    packet = decode_datagram(OscBundle(None, [OscMessage("/x", *args), OscMessage("/y", 1)]).to_datagram())
    assert [list(element.args) for element in packet.contents] == [values, [1]]


def test_plain_messages_never_reach_the_python_codec(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*args: Any) -> Any:
        raise AssertionError("the Python codec was used")

    monkeypatch.setattr(wire, "encode_message", refuse)
    monkeypatch.setattr(wire, "decode_message", refuse)
    message = OscMessage("/x", 1, 0.5, "s", b"b", [True, None], OscMessage("/in"))
    assert OscMessage.from_datagram(message.to_datagram()) == message
    assert osc._python_decode_datagram(message.to_datagram()) == message


def test_typed_values_compare_and_show_as_written() -> None:
    assert Int64(5) == Int64(5) and Int64(5) != 5
    assert Double(math.nan) == Double(math.nan)
    assert {Symbol("a"), Symbol("a"), Char("a")} == {Symbol("a"), Char("a")}
    assert repr(Midi(1, 2, 3, 4)) == "Midi(port=1, status=2, data1=3, data2=4)"
    assert TimeTag(HALF_PAST).seconds == 0.5 and TimeTag(1).seconds is None
    assert TimeTag.from_seconds(0.5) == TimeTag(HALF_PAST)
    assert bytes(Rgba(1, 2, 3)) == b"\x01\x02\x03\xff" and str(Symbol("s")) == "s"


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: Int64(2**63), ValueError, "Int64 value must be from"),
        (lambda: Int64(1.5), TypeError, "Int64 value must be an int, not float"),
        (lambda: Int64(True), TypeError, "not bool"),
        (lambda: Double("1"), TypeError, "Double value must be a float"),
        (lambda: TimeTag(-1), ValueError, "TimeTag raw value must be from 0"),
        (lambda: Char("ab"), ValueError, "one character"),
        (lambda: Char(65), TypeError, "Char value must be a str"),
        (lambda: Symbol(b"x"), TypeError, "Symbol value must be a str"),
        (lambda: Midi(1, 256), ValueError, "Midi status must be from 0 to 255"),
        (lambda: Rgba(0, 0, -1), ValueError, "Rgba blue must be from 0 to 255"),
    ],
)
def test_typed_values_refuse_what_they_cannot_hold(make: Callable[[], Any], error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        make()


# Every typed value, and its fields in order.
EACH_VALUE = [
    (Int64(-5), (-5,)),
    (Double(0.25), (0.25,)),
    (TimeTag(1), (1,)),
    (Char("\u00e9"), ("\u00e9",)),
    (Symbol("s"), ("s",)),
    (Midi(1, 0x90, 60, 100), (1, 0x90, 60, 100)),
    (Rgba(1, 2, 3), (1, 2, 3, 255)),
    (Impulse(), ()),
]

# pickle.dumps([value for value, _ in EACH_VALUE], protocol=2) as written when
# the values were dataclasses: pickles kept from then still load.
DATACLASS_PICKLE = (
    b"\x80\x02]q\x00(cquillmere.values\nInt64\nq\x01)\x81q\x02]q\x03J\xfb\xff\xff\xffabcquillmere.values\n"
    b"Double\nq\x04)\x81q\x05]q\x06G?\xd0\x00\x00\x00\x00\x00\x00abcquillmere.values\nTimeTag\nq\x07)\x81q\x08]"
    b"q\tK\x01abcquillmere.values\nChar\nq\n)\x81q\x0b]q\x0cX\x02\x00\x00\x00\xc3\xa9q\rabcquillmere.values\n"
    b"Symbol\nq\x0e)\x81q\x0f]q\x10X\x01\x00\x00\x00sq\x11abcquillmere.values\nMidi\nq\x12)\x81q\x13]q\x14(K\x01"
    b"K\x90K<Kdebcquillmere.values\nRgba\nq\x15)\x81q\x16]q\x17(K\x01K\x02K\x03K\xffebcquillmere.values\n"
    b"Impulse\nq\x18)\x81q\x19]q\x1abe."
)


@pytest.mark.parametrize("value, fields", EACH_VALUE, ids=lambda v: type(v).__name__)
def test_typed_values_behave_as_frozen_records(value: Any, fields: tuple[Any, ...]) -> None:
    import copy
    import dataclasses
    import pickle

    cls = type(value)
    names = cls.__match_args__
    assert tuple(getattr(value, name) for name in names) == fields
    assert cls(*fields) == value and not cls(*fields) != value
    assert hash(value) == hash(cls(*fields))
    if cls is not Double:  # Double has a hash of its own, NaN-safe
        assert hash(value) == hash(fields)
    assert repr(value) == f"{cls.__name__}({', '.join(f'{n}={v!r}' for n, v in zip(names, fields))})"
    # Equal only to its own class (Double: and its subclasses), never to a
    # tuple of its fields.
    subclass = type("Sub", (cls,), {})
    assert value != fields and value.__eq__(object()) is NotImplemented
    assert (value == subclass(*fields)) is (cls is Double)
    assert repr(subclass(*fields)).startswith("Sub(")
    with pytest.raises(TypeError, match="not supported"):
        value < value  # noqa: B015
    # Frozen, for its fields and anything else, as a frozen dataclass is.
    for name in (*names, "other", "tag"):
        with pytest.raises(dataclasses.FrozenInstanceError, match=f"cannot assign to field '{name}'"):
            setattr(value, name, 1)
        with pytest.raises(dataclasses.FrozenInstanceError, match=f"cannot delete field '{name}'"):
            delattr(value, name)
    assert not hasattr(value, "__dict__")
    for copied in (copy.copy(value), copy.deepcopy(value), pickle.loads(pickle.dumps(value))):
        assert type(copied) is cls and copied == value and repr(copied) == repr(value)
    match value:
        case Int64(one) | Double(one) | TimeTag(one) | Char(one) | Symbol(one):
            matched: tuple[Any, ...] = (one,)
        case Midi(a, b, c, d) | Rgba(a, b, c, d):
            matched = (a, b, c, d)
        case Impulse():
            matched = ()
    assert matched == fields


def test_typed_values_pickled_as_dataclasses_still_load() -> None:
    import pickle

    loaded = pickle.loads(DATACLASS_PICKLE)
    assert loaded == [value for value, _ in EACH_VALUE]
    assert [repr(value) for value in loaded] == [repr(value) for value, _ in EACH_VALUE]
    assert pickle.dumps([value for value, _ in EACH_VALUE], protocol=2) == DATACLASS_PICKLE


@pytest.mark.parametrize("make, text", [
    (lambda: Int64(), "Int64.__init__() missing 1 required positional argument: 'value'"),
    (lambda: Midi(1), "Midi.__init__() missing 1 required positional argument: 'status'"),
    (lambda: Midi(1, 2, 3, 4, 5), "Midi.__init__() takes from 3 to 5 positional arguments but 6 were given"),
    (lambda: Midi(1, port=2), "Midi.__init__() got multiple values for argument 'port'"),
    (lambda: Rgba(red=1, green=2), "Rgba.__init__() missing 1 required positional argument: 'blue'"),
    (lambda: Impulse(1), "Impulse.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Symbol(text="x"), "Symbol.__init__() got an unexpected keyword argument 'text'"),
])
def test_typed_values_take_their_fields_by_position_and_name(make: Callable[[], Any], text: str) -> None:
    assert Midi(port=1, status=2, data2=5) == Midi(1, 2, 0, 5) and Rgba(1, 2, 3, alpha=4) == Rgba(1, 2, 3, 4)
    assert Double(value=1) == Double(1.0) and type(Double(1).value) is float
    with pytest.raises(TypeError) as caught:
        make()
    assert str(caught.value) == text


def nested_arrays(value: Any, levels: int) -> Any:
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    "message, error, text",
    [
        (OscMessage("/fader", 1, 2**64), ValueError, "argument 2: int 18446744073709551616 does not fit OSC's 64-bit int"),
        (OscMessage("/x", object()), TypeError, "argument 1: cannot encode object as an OSC value"),
        (OscMessage("/x", 1, [2, [3, {}]]), TypeError, r"argument 2\[1\]\[1\]: cannot encode dict"),
        (OscMessage("/x", Symbol("\ud800")), ValueError, "argument 1: str '\\\\ud800' has no UTF-8 form"),
        (OscMessage(2**32), ValueError, "OSC integer address 4294967296 does not fit 32 bits"),
        (OscMessage("/x", nested_arrays(Int64(1), 17)), ValueError, "OSC array nesting too deep"),
    ],
)
def test_what_cannot_be_written_is_named(message: OscMessage, error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        message.to_datagram()


def test_a_bundle_is_not_read_as_a_message() -> None:
    data = OscBundle(None, [OscMessage("/a")]).to_datagram()
    with pytest.raises(OscError, match=r"is an OSC bundle, not a message: read it with decode_datagram\(\)"):
        OscMessage.from_datagram(data)
    assert decode_datagram(data) == OscBundle(None, [OscMessage("/a")])


EXTENDED_VALUES = {"h": q(1), "t": q(1), "d": q(1), "c": u(65), "m": b"\x01\x02\x03\x04", "r": b"\x01\x02\x03\x04"}


@pytest.mark.parametrize(
    "data, text",
    [
        *[(ADDR + tags(tag) + value[:-1], "truncated") for tag, value in EXTENDED_VALUES.items() if tag != "d"],
        (ADDR + tags("hq") + q(1) + i(1), "Unable to parse type 'q'"),  # an unknown tag after a known one
        (ADDR + tags("h\xff") + q(1) + i(1), "Unable to parse type '\\\\xff'"),
        (ADDR + tags("[h[i]]d") + q(1) + i(2), "truncated double"),  # native and extended mixed in arrays
        (ADDR + tags("S"), "OSC string missing null terminator"),
        (ADDR + tags("hs") + q(1) + b"\xc3\x28\x00\x00", "OSC string is not valid UTF-8"),
        (ADDR + tags("S") + b"\xff\x00\x00\x00", "OSC string is not valid UTF-8"),
        (b"\xff\x00\x00\x00" + tags("h") + q(1), "OSC string is not valid UTF-8"),
        (ADDR + tags("c") + u(0x110000), "OSC char 0x110000 is not a character"),
        (ADDR + tags("hb") + q(1) + u(8) + b"abc", "truncated blob data"),
    ],
)
def test_malformed_extended_messages_are_refused_whole(data: bytes, text: str) -> None:
    for read in (OscMessage.from_datagram, decode_datagram):
        with pytest.raises(OscError, match=text):
            read(data)
    with pytest.raises(OscError, match=text):
        decode_datagram(OscBundle(None, []).to_datagram() + len(data).to_bytes(4, "big") + data)


def test_a_blob_is_read_as_the_native_decoder_reads_it() -> None:
    # A blob holding a message of extended types stays bytes, wherever the
    # message around it is read: the native decoder reads nested packets.
    inner = OscMessage("/in", Int64(1)).to_datagram()
    for outer in (OscMessage("/o", inner), OscMessage("/o", Int64(2), inner)):
        assert OscMessage.from_datagram(outer.to_datagram()).args[-1] == inner


def test_the_wire_reader_keeps_tags_and_exact_values() -> None:
    data = OscMessage("/x", 0.1, Double(0.1), Int64(1), Symbol("s"), [Char("c")]).to_datagram()
    message = wire.read_message(data)
    assert message.type_tags == b",fdhS[c]"
    assert [arg.tag for arg in message.args] == ["f", "d", "h", "S", "["]
    assert message.args[0].value == struct.unpack(">f", struct.pack(">f", 0.1))[0]
    assert message.args[4].value == [wire.Arg("c", ord("c"))]


# -- python-osc, both ways -----------------------------------------------------------


def pythonosc_datagram(*args: tuple[Any, str]) -> bytes:
    builder = pythonosc_builder.OscMessageBuilder("/x")
    for value, tag in args:
        builder.add_arg(value, tag)
    return builder.build().dgram


@pytest.mark.parametrize(
    "theirs, ours, values",
    [
        ([(2**40, "h")], [2**40], [2**40]),
        ([(-(2**31), "h")], [Int64(-(2**31))], [-(2**31)]),  # python-osc writes -2**31 as h
        ([(0.1, "d")], [Double(0.1)], [0.1]),
        ([((1, 0x90, 60, 127), "m")], [Midi(1, 0x90, 60, 127)], [Midi(1, 0x90, 60, 127)]),
        ([(0x01020304, "r")], [Rgba(1, 2, 3, 4)], [Rgba(1, 2, 3, 4)]),
        ([(5, "i"), (2**35, "h"), (2.5, "d"), ("s", "s")], [5, 2**35, Double(2.5), "s"], [5, 2**35, 2.5, "s"]),
    ],
)
def test_pythonosc_and_quillmere_read_each_others_extended_types(
    theirs: list[tuple[Any, str]], ours: list[Any], values: list[Any]
) -> None:
    datagram = pythonosc_datagram(*theirs)
    assert OscMessage("/x", *ours).to_datagram() == datagram
    assert list(decode_datagram(datagram).args) == values
    assert PyOscMessage(datagram).params == [value for value, _ in theirs]


def test_pythonosc_reads_our_time_tags() -> None:
    # python-osc writes no 't' of its own; it reads one as (seconds, fraction).
    datagram = OscMessage("/x", TimeTag(HALF_PAST)).to_datagram()
    [(moment, fraction)] = PyOscMessage(datagram).params
    assert (moment.year, moment.second, fraction) == (1970, 0, 0x80000000)


def test_arrays_as_deep_as_the_tags_go_are_read_without_recursion() -> None:
    depth = 60_000
    tag_string = "," + "[" * depth + "h" + "]" * depth
    data = ADDR + tag_string.encode() + b"\x00" * (4 - len(tag_string) % 4) + q(7)
    value = OscMessage.from_datagram(data).args
    for _ in range(depth):
        [value] = value
    assert value == [7]
