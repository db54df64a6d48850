"""The native writer and readers of the typed values and ints past 32 bits
(quillmere._packets' message_writer, message_reader and fields_reader) against
the package's own path: the same bytes, the same objects and the same errors,
over every tag, nested arrays, malformed input and values of other kinds."""

from __future__ import annotations

import gc
import math
import struct
import tracemalloc
from typing import Any, Callable

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import OscBundle, OscError, OscMessage, _osc, decode_datagram, osc, wire
from quillmere.receiver import Receiver
from quillmere.values import Char, Double, Impulse, Int64, Midi, OscValue, Rgba, Symbol, TimeTag

_packets = pytest.importorskip("quillmere._packets")

SENDER = ("127.0.0.1", 5555)


# ---------------------------------------------------------------- references

def reference_datagram(address: Any, args: tuple[Any, ...]) -> Any:
    """What the classes wrote before the native writer took the typed values:
    _osc's writer behind the zero-byte check, else the package's writer."""
    try:
        data = _packets.checked_writer(_osc.encode_message if isinstance(address, str)
                                       else _osc.encode_message_int)(address, args)
    except Exception:
        data = None
    if data is not None:
        return data
    return outcome(lambda: wire.encode_message(address, args))


def outcome(call: Callable[[], Any]) -> Any:
    """The result, or the error's class and text."""
    try:
        return call()
    except Exception as error:
        return type(error), str(error)


def shape(value: Any) -> Any:
    """A value with its exact type at every level, floats by their bits (NaN
    included), so that 5 and Int64(5), or 0.5 and Double(0.5), differ."""
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [shape(item) for item in value]
    if isinstance(value, OscMessage):
        return "message", value.address, shape(value.args)
    if isinstance(value, OscBundle):
        return "bundle", value.time_tag.raw, shape(value.contents)
    if isinstance(value, float):
        return "float", struct.pack(">d", value)
    if isinstance(value, Double):
        return "Double", struct.pack(">d", value.value)
    if isinstance(value, Impulse):
        return "Impulse", value is wire.IMPULSE
    return type(value).__name__, value


def read_outcome(read: Callable[[bytes], Any], data: bytes) -> Any:
    try:
        packet = read(data)
    except Exception as error:
        return type(error), str(error)
    if isinstance(packet, tuple):  # message_fields
        return "fields", packet[0], shape(packet[1])
    return shape(packet)


# ---------------------------------------------------------------- strategies

typed = st.one_of(
    st.integers(-(2**63), 2**63 - 1).map(Int64),
    st.floats(allow_nan=True).map(Double),
    st.integers(0, 2**64 - 1).map(TimeTag),
    st.characters().map(Char),  # surrogates included: they are written, not read
    st.text().map(Symbol),
    st.tuples(*[st.integers(0, 255)] * 4).map(lambda b: Midi(*b)),
    st.tuples(*[st.integers(0, 255)] * 4).map(lambda b: Rgba(*b)),
    st.just(Impulse()),
)
plain = st.one_of(
    st.integers(-(2**65), 2**65),  # int32, int64 and past 64 bits
    st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1]),
    st.floats(allow_nan=True),
    st.text(),  # zero bytes and surrogates included
    st.binary(max_size=20),
    st.sampled_from([True, False, None]),
)
scalars = st.one_of(typed, plain)
arguments = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                          st.lists(inner, max_size=4).map(tuple)),
                         max_leaves=12)


class IntSubclass(int):
    def __int__(self) -> int:  # the package's writer takes int(value), _osc's the stored value
        return 99


class FloatSubclass(float):
    pass


class TupleSubclass(tuple):
    pass


class Embedded:
    def __init__(self, data: Any) -> None:
        self.data = data

    def to_datagram(self) -> Any:
        return self.data


class Raising:
    def to_datagram(self) -> bytes:
        raise RuntimeError("no datagram")


class OwnValue(OscValue):
    """A typed value of the user's own, which only the package's writer knows."""

    __slots__ = ()
    tag = "I"


def nested(value: Any, levels: int) -> Any:
    for _ in range(levels):
        value = [value]
    return value


# Values of other kinds, and what cannot be written, beside a value only the
# native writer took before.
OTHER_KINDS = [
    IntSubclass(5), FloatSubclass(0.25), TupleSubclass((1, 2)), Embedded(b"raw"), Embedded(OscMessage("/m").to_datagram()),
    Embedded("not bytes"), OscMessage("/in", 2**40), OscBundle(None, [OscMessage("/b", Char("x"))]), OwnValue(),
    object(), {}, 2**64, "zero\0byte", "\ud800", Symbol("zero\0"), Symbol("\udfff"), nested(1, 16), nested(1, 17),
    nested(Int64(1), 17), [], nested([], 16), nested([], 17),
]


# ---------------------------------------------------------------- writing

@settings(max_examples=400, deadline=None)
@given(st.one_of(st.text(max_size=8), st.integers(-(2**32), 2**32)), st.lists(arguments, max_size=6))
def test_writers_give_the_bytes_and_errors_of_the_package_path(address: Any, args: list[Any]) -> None:
    values = tuple(args)
    expected = reference_datagram(address, values)
    assert outcome(lambda: OscMessage(address, *values).to_datagram()) == expected
    assert outcome(lambda: osc.message_datagram(address, values)) == expected


@pytest.mark.parametrize("other", OTHER_KINDS, ids=lambda value: type(value).__name__)
@pytest.mark.parametrize("beside", [1, 2**40, Midi(1, 2, 3, 4)], ids=["int32", "int64", "Midi"])
def test_values_of_other_kinds_are_written_or_refused_as_before(other: Any, beside: Any) -> None:
    for args in ((other,), (beside, other), (other, beside), ([beside, [other]],)):
        expected = reference_datagram("/x", args)
        assert outcome(lambda: OscMessage("/x", *args).to_datagram()) == expected, args
        assert outcome(lambda: osc.message_datagram("/x", args)) == expected, args


# Each tag's bytes after the address "/x", as the clients send them.
GOLDEN = [
    ((2**40,), b",h\0\0" + bytes.fromhex("0000010000000000")),
    ((-(2**63),), b",h\0\0" + bytes.fromhex("8000000000000000")),
    ((Int64(-2),), b",h\0\0" + bytes.fromhex("fffffffffffffffe")),
    ((Double(-0.0),), b",d\0\0" + bytes.fromhex("8000000000000000")),
    ((TimeTag(2**64 - 1),), b",t\0\0" + bytes.fromhex("ffffffffffffffff")),
    ((Char("😀"),), b",c\0\0" + bytes.fromhex("0001f600")),
    ((Symbol("abcd"),), b",S\0\0abcd\0\0\0\0"),
    ((Midi(1, 0x90, 60, 127),), b",m\0\0" + bytes.fromhex("01903c7f")),
    ((Rgba(255, 128, 0),), b",r\0\0" + bytes.fromhex("ff8000ff")),
    ((Impulse(), Impulse()), b",II\0"),
    (([Int64(1), [Impulse()]],), b",[h[I]]\0" + bytes.fromhex("0000000000000001")),
]


@pytest.mark.parametrize("args, tail", GOLDEN, ids=range(len(GOLDEN)))
def test_every_writer_entry_point_writes_the_golden_bytes(args: tuple[Any, ...], tail: bytes) -> None:
    assert osc.message_datagram("/x", args) == b"/x\0\0" + tail
    assert osc.message_datagram(-1, args) == b"\xff\xff\xff\xff" + tail  # the integer-address form
    assert OscMessage("/x", *args).to_datagram() == b"/x\0\0" + tail


@pytest.mark.parametrize("args, to_codec", [
    ((bytes(range(256)) * 16,), True),  # 4 KiB: the codec writes it, copying the blob once
    ((1, "s", bytes(5000), 0.5, None, True), True),
    ((bytes(4095),), False),
    ((bytes(5000), Int64(3)), False),  # a typed value: written here, whatever the blob's size
    ((bytes(5000), 2**40), False),
    (([bytes(5000)],), False),  # inside an array: written here
])
def test_a_large_blob_among_plain_values_is_written_by_the_codec(
    args: tuple[Any, ...], to_codec: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    expected = reference_datagram("/x", args)
    calls: list[tuple[Any, ...]] = []

    def encode(*call: Any) -> bytes:
        calls.append(call)
        return _osc.encode_message(*call)

    write = _packets.message_writer(encode, osc._TYPED_VALUES)
    assert write("/x", args) == expected
    assert bool(calls) == to_codec
    assert OscMessage("/x", *args).to_datagram() == expected


def test_a_to_datagram_that_raises_raises_through_the_writer() -> None:
    for args in ((Raising(),), (Int64(1), Raising()), ([Midi(1, 2), Raising()],)):
        with pytest.raises(RuntimeError, match="no datagram"):
            OscMessage("/x", *args).to_datagram()


def test_typed_values_and_int64_never_reach_encode_or_the_package_writer(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*args: Any) -> Any:
        raise AssertionError("left to another writer")

    write = _packets.message_writer(refuse, osc._TYPED_VALUES)
    args = (2**40, -(2**63), Int64(1), Double(0.5), TimeTag(2), Char("é"), Symbol("s"), Midi(1, 2, 3, 4),
            Rgba(5, 6, 7), Impulse(), [Int64(2), [Char("x")]], OscMessage("/in", 2**40), 1, 0.5, "s", b"b",
            True, False, None)
    expected, expected_int = reference_datagram("/x", args), reference_datagram(7, args)
    monkeypatch.setattr(wire, "encode_message", refuse)
    assert write("/x", args) == expected
    assert write(7, args) == expected_int
    assert OscMessage("/x", *args).to_datagram() == expected


def test_a_list_changed_by_to_datagram_while_it_is_written() -> None:
    # The length is read again at every item: no item past the end is read.
    items: list[Any] = []

    class Shrinking:
        def to_datagram(self) -> bytes:
            items.clear()
            return b"blob"

    items.extend([Shrinking(), Int64(1), Int64(2)])
    data = OscMessage("/x", items).to_datagram()
    assert data == b"/x\0\0,[b]\0\0\0\0" + b"\0\0\0\x04blob"


# ---------------------------------------------------------------- reading

def native_readers() -> dict[str, Callable[[bytes], Any]]:
    return {
        "OscMessage.from_datagram": OscMessage.from_datagram,
        "decode_datagram": decode_datagram,
        "message_fields": osc.message_fields,
    }


def python_readers() -> dict[str, Callable[[bytes], Any]]:
    return {
        "OscMessage.from_datagram": lambda data: osc._python_message_from_datagram(OscMessage, data),
        "decode_datagram": osc._python_decode_datagram,
        "message_fields": osc._python_message_fields,
    }


def failed(result: Any) -> bool:
    return isinstance(result, tuple) and result[0] in (OscError, RuntimeError)


def assert_read_alike(data: bytes) -> None:
    python = python_readers()
    for name, read in native_readers().items():
        native, package = read_outcome(read, data), read_outcome(python[name], data)
        if name == "message_fields" and failed(native):
            # The servers then ask the package's reader, which reads it
            # (it takes a tag string whose padding the datagram cuts short)
            # or says why, as before.
            continue
        assert native == package, (name, data)
    bundle = OscBundle(None, []).to_datagram() + len(data).to_bytes(4, "big") + data
    assert read_outcome(decode_datagram, bundle) == read_outcome(osc._python_decode_datagram, bundle)


@settings(max_examples=300, deadline=None)
@given(st.lists(arguments, max_size=6), st.data())
def test_readers_give_the_objects_and_errors_of_the_package_reader(args: list[Any], data: st.DataObject) -> None:
    datagram = wire.encode_message("/x", [value for value in args if reference_datagram("/x", (value,))
                                          .__class__ is bytes])
    assert_read_alike(datagram)
    # Cut short, or one byte changed: truncated values, unknown tags,
    # characters that are not characters, text that is not UTF-8.
    cut = data.draw(st.integers(0, len(datagram)))
    assert_read_alike(datagram[:cut])
    if datagram:
        where = data.draw(st.integers(0, len(datagram) - 1))
        byte = data.draw(st.integers(0, 255))
        assert_read_alike(datagram[:where] + bytes([byte]) + datagram[where + 1:])


ADDR = b"/x\0\0"


def tags(text: str) -> bytes:
    raw = ("," + text).encode("latin-1")
    return raw + b"\0" * (4 - len(raw) % 4)


@pytest.mark.parametrize("data", [
    ADDR + tags("c") + struct.pack(">I", 0xD800),  # a surrogate: chr() takes it, the reader does not
    ADDR + tags("c") + struct.pack(">I", 0x110000),
    ADDR + tags("S") + b"\xed\xa0\x80\0",  # a surrogate in UTF-8
    ADDR + tags("h") + b"\0" * 7,
    ADDR + tags("t") + b"\0" * 7,
    ADDR + tags("m") + b"\0" * 3,
    ADDR + tags("r") + b"\0" * 3,
    ADDR + tags("S"),
    ADDR + tags("hq") + b"\0" * 12,
    ADDR + tags("[h") + b"\0" * 8,
    ADDR + tags("h]") + b"\0" * 8,
    b"h\0\0\0" + tags("I")[1:],  # no ","
    ADDR + tags("I"),
    ADDR + tags("IIII[I]"),
    ADDR + tags("hb") + b"\0" * 8 + struct.pack(">I", 12) + OscMessage("/in", Int64(1)).to_datagram()[:12],
    ADDR + tags("tb") + b"\0" * 8 + struct.pack(">I", 12) + OscMessage("/in", 1).to_datagram(),
    b"\xff\0\0\0" + tags("h") + b"\0" * 8,
], ids=range(17))
def test_malformed_and_edge_datagrams_read_alike(data: bytes) -> None:
    assert_read_alike(data)


def test_what_each_tag_reads_as() -> None:
    # The exact objects: h a plain int, d a plain float, I always the same Impulse.
    data = (ADDR + tags("hdtcSmrI[I]") + struct.pack(">q", -(2**63)) + struct.pack(">d", -0.0)
            + struct.pack(">Q", 2**64 - 1) + struct.pack(">I", 0x1F600) + b"sym\0" + bytes([1, 0x90, 60, 127])
            + bytes([255, 128, 0, 1]))
    for read in native_readers().values():
        packet = read(data)
        values = packet[1] if isinstance(packet, tuple) else list(packet.args)
        assert [type(value) for value in values] == [int, float, TimeTag, Char, Symbol, Midi, Rgba, Impulse, list]
        assert values[:7] == [-(2**63), -0.0, TimeTag(2**64 - 1), Char("😀"), Symbol("sym"),
                              Midi(1, 0x90, 60, 127), Rgba(255, 128, 0, 1)]
        assert math.copysign(1.0, values[1]) == -1.0
        assert values[7] is wire.IMPULSE and values[8][0] is wire.IMPULSE


def test_the_readers_check_the_classes_they_are_given() -> None:
    for make in (lambda values: _packets.message_writer(_osc.encode_message, values), _packets.fields_reader):
        with pytest.raises(TypeError):
            make(osc._TYPED_VALUES[:-1])
        with pytest.raises(TypeError):
            make((*osc._TYPED_VALUES[:-1], object()))


# ---------------------------------------------------------------- the servers' path

class Recorded:
    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.refused: list[tuple[bytes, Exception]] = []


@pytest.mark.parametrize("with_dispatcher", [True, False], ids=["dispatcher", "packet handler"])
def test_a_message_the_native_udp_reader_leaves_to_the_package_is_read_and_dispatched(with_dispatcher: bool) -> None:
    # The native UDP reader hands such a message on as (None, False, sender, data).
    from quillmere import Dispatcher

    record = Recorded()
    handler: Any
    if with_dispatcher:
        handler = Dispatcher()
        handler.map("/x", lambda address, *args: record.calls.append((address, *args)))
    else:
        handler = lambda packet, sender: record.calls.append((packet.address, *packet.args))  # noqa: E731
    receiver = Receiver(handler, lambda data, sender, error: record.refused.append((data, error)))
    good = OscMessage("/x", 2**40, Midi(1, 2, 3, 4), [Char("x")]).to_datagram()
    bad = ADDR + tags("c") + struct.pack(">I", 0x110000)
    receiver.datagrams_read([(None, False, SENDER, good), (None, False, SENDER, bad)])
    receiver.datagram_received(good, SENDER)
    assert [shape(call) for call in record.calls] == [shape(("/x", 2**40, Midi(1, 2, 3, 4), [Char("x")]))] * 2
    assert [(data, str(error)) for data, error in record.refused] == [(bad, "OSC char 0x110000 is not a character")]


# ---------------------------------------------------------------- memory

def smallest_growth(call: Callable[[], Any], runs: int = 2000, windows: int = 4) -> int:
    tracemalloc.start()
    try:
        for _ in range(runs):
            call()
        smallest = None
        for _ in range(windows):
            gc.collect()
            before, _ = tracemalloc.get_traced_memory()
            for _ in range(runs):
                call()
            gc.collect()
            growth = tracemalloc.get_traced_memory()[0] - before
            smallest = growth if smallest is None else min(smallest, growth)
    finally:
        tracemalloc.stop()
    assert smallest is not None
    return smallest


def ignore_errors(call: Callable[[], Any]) -> Callable[[], None]:
    def run() -> None:
        try:
            call()
        except Exception as error:
            error.__traceback__ = None

    return run


ALL_TYPED = (2**40, Int64(1), Double(0.5), TimeTag(2), Char("x"), Symbol("s"), Midi(1, 2, 3, 4), Rgba(1, 2, 3),
             Impulse(), [Int64(2), [Symbol("t")]])


@pytest.mark.parametrize("call", [
    lambda: OscMessage("/x", *ALL_TYPED).to_datagram(),
    lambda: osc.message_datagram("/x", (*ALL_TYPED, "zero\0")),  # refused: the package's writer raises
    lambda: osc.message_datagram("/x", (*ALL_TYPED, IntSubclass(3))),  # delegated
    lambda: OscMessage.from_datagram(OscMessage("/x", *ALL_TYPED).to_datagram()),
    lambda: osc.message_fields(OscMessage("/x", *ALL_TYPED).to_datagram()),
    lambda: OscMessage.from_datagram(OscMessage("/x", *ALL_TYPED).to_datagram()[:-1]),  # refused
    lambda: osc.message_fields(ADDR + tags("hmc") + b"\0" * 12 + struct.pack(">I", 0xD800)),  # fails at the end
], ids=["write", "write refused", "write delegated", "read", "fields", "read refused", "fields refused"])
def test_the_native_paths_keep_no_memory(call: Callable[[], Any]) -> None:
    # One leaked object per call would be 2000 x at least 32 bytes.
    assert smallest_growth(ignore_errors(call)) < 16 * 1024
