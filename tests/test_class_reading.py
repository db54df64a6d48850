"""The native readers behind OscMessage.from_datagram, OscBundle.from_datagram
and decode_datagram: in use, and giving what the Python functions they stand
in for give, error included, for every shape of datagram."""

from __future__ import annotations

import inspect
import random
import types
from typing import Any, Callable

import pytest

from quillmere import OscBundle, OscError, OscMessage, _osc, decode_datagram, osc

pytest.importorskip("quillmere._packets", reason="built without the native class readers")

HEADER = b"#bundle\x00"


def bundle(tag: int, *elements: bytes) -> bytes:
    return HEADER + tag.to_bytes(8, "big") + b"".join(len(e).to_bytes(4, "big") + e for e in elements)


MESSAGE = _osc.encode_message("/foo", 1000, "hi", 0.5)
EVERY_TYPE = _osc.encode_message("/t", True, False, None, b"\x01", -(2**31), 1e300, "ünï", [1, [2.5]])
DATAGRAMS = [
    MESSAGE,
    EVERY_TYPE,
    _osc.encode_message("/outer", MESSAGE),  # a message in a blob
    b"/a\x00\x00",  # only an address
    b"/a\x00\x00,i\x00\x00",  # an argument cut off
    b"/a\x00\x00,q\x00\x00",  # an unknown tag
    b"\xff\x00\x00\x00,\x00\x00\x00",  # an address that is not UTF-8
    b"",
    HEADER,
    bundle(1),
    bundle(1, MESSAGE, EVERY_TYPE),
    bundle(0xDEADBEEF_00000001, MESSAGE, bundle(7, MESSAGE, bundle(1))),  # nested, odd time tags
    bundle(1, MESSAGE)[:-1],  # the last element cut off
    bundle(1, b"/a\x00\x00"),  # an element without type tags: refused in a bundle
    bundle(1, b"\xff\x00\x00\x00,\x00\x00\x00"),
    HEADER + b"\x00" * 4,  # the time tag cut off
    b"#bundle\x01" + bytes(8),  # a header that is not quite one
]


def nested_bundles(depth: int) -> bytes:
    data = bundle(1, MESSAGE)
    for _ in range(depth):
        data = bundle(1, data)
    return data


DATAGRAMS += [nested_bundles(15), nested_bundles(16), nested_bundles(17)]

# (the native reader, the Python function it stands in for)
READERS: list[tuple[str, Callable[..., Any], Callable[..., Any]]] = [
    ("OscMessage.from_datagram", OscMessage.from_datagram,
     types.MethodType(osc._python_message_from_datagram, OscMessage)),
    ("OscMessage.from_datagram, type tags optional",
     lambda data: OscMessage.from_datagram(data, allow_missing_type_tags=True),
     lambda data: osc._python_message_from_datagram(OscMessage, data, allow_missing_type_tags=True)),
    ("OscBundle.from_datagram", OscBundle.from_datagram,
     types.MethodType(osc._python_bundle_from_datagram, OscBundle)),
    ("decode_datagram", decode_datagram, osc._python_decode_datagram),
    ("decode_datagram, type tags optional",
     lambda data: decode_datagram(data, allow_missing_type_tags=True),
     lambda data: osc._python_decode_datagram(data, allow_missing_type_tags=True)),
]


def outcome(read: Callable[..., Any], data: Any) -> tuple[str, Any]:
    try:
        packet = read(data)
    except Exception as exc:
        return ("raises", (type(exc), str(exc)))
    return ("gives", (type(packet), packet, packet.to_datagram() if isinstance(packet, OscBundle) else None))


@pytest.mark.parametrize("name, native, python", READERS, ids=[reader[0] for reader in READERS])
def test_native_and_python_readers_agree(name: str, native: Any, python: Any) -> None:
    rng = random.Random(name)
    cases = list(DATAGRAMS)
    for _ in range(300):  # the same shapes, bytes changed and cut short
        data = bytearray(rng.choice(DATAGRAMS) or MESSAGE)
        for _ in range(rng.randrange(3)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        cases.append(bytes(data[: rng.randrange(len(data) + 1)]))
    for data in cases:
        assert outcome(native, data) == outcome(python, data), data


@pytest.mark.parametrize("name, native, python", READERS, ids=[reader[0] for reader in READERS])
def test_other_buffers_read_as_bytes(name: str, native: Any, python: Any) -> None:
    for data in (MESSAGE, bundle(1, MESSAGE)):
        for buffer in (bytearray(data), memoryview(data)):
            assert outcome(native, buffer) == outcome(python, data)


def test_the_native_readers_are_in_use() -> None:
    for function in (OscMessage.__dict__["from_datagram"].__func__,
                     OscBundle.__dict__["from_datagram"].__func__, decode_datagram):
        assert isinstance(function, types.BuiltinFunctionType)


class _NoSlots:
    address = args = timestamp = timetag = contents = None


@pytest.mark.parametrize(
    ("arguments", "error", "text"),
    [
        ((1, OscBundle, print, "(data)", "message"), TypeError, "must be classes"),
        ((OscMessage, OscBundle, 1, "(data)", "message"), TypeError, "fallback must be callable"),
        ((OscMessage, OscBundle, print, "(data)", "messages"), ValueError, "reads must be"),
        ((_NoSlots, OscBundle, print, "(data)", "message"), TypeError, "in __slots__"),
        ((type("Bare", (), {}), OscBundle, print, "(data)", "message"), AttributeError, "address"),
    ],
    ids=["not-a-class", "not-callable", "unknown-kind", "fields-not-slots", "no-fields"],
)
def test_a_reader_is_made_only_for_classes_it_can_fill(arguments: tuple[Any, ...], error: type, text: str) -> None:
    # The native reader writes the fields through their slot descriptors and
    # runs no __init__: any other class is refused when the reader is made.
    message_reader = pytest.importorskip("quillmere._packets").message_reader
    with pytest.raises(error, match=text):
        message_reader(*arguments)


def test_they_keep_the_names_signatures_and_docstrings() -> None:
    assert str(inspect.signature(OscMessage.from_datagram)) == "(data, *, allow_missing_type_tags=False)"
    assert str(inspect.signature(OscBundle.from_datagram)) == "(data)"
    assert str(inspect.signature(decode_datagram)) == "(data, *, allow_missing_type_tags=False)"
    assert decode_datagram.__name__ == "decode_datagram" and decode_datagram.__module__ == "quillmere.osc"
    assert inspect.getdoc(decode_datagram) == inspect.getdoc(osc._python_decode_datagram)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: OscMessage.from_datagram(MESSAGE, True), TypeError),  # keyword-only
        (lambda: OscMessage.from_datagram(MESSAGE, allow=True), TypeError),
        (lambda: OscBundle.from_datagram(bundle(1), allow_missing_type_tags=True), TypeError),
        (lambda: decode_datagram(), TypeError),
        (lambda: decode_datagram("text"), TypeError),
        (lambda: OscBundle.from_datagram(MESSAGE), OscError),
    ],
)
def test_calls_the_python_functions_refuse_are_refused(call: Callable[[], Any], error: type) -> None:
    with pytest.raises(error):
        call()


def test_subclasses_still_get_their_own_classes() -> None:
    class Note(OscMessage):
        __slots__ = ("seen",)

        def __init__(self, address: Any, *args: Any) -> None:
            super().__init__(address, *args)
            self.seen = True

    class Timed(OscBundle):
        __slots__ = ()

    note = Note.from_datagram(MESSAGE)
    assert type(note) is Note and note.seen and note == OscMessage.from_datagram(MESSAGE)
    timed = Timed.from_datagram(bundle(1, MESSAGE))
    assert type(timed) is Timed and timed == OscBundle.from_datagram(bundle(1, MESSAGE))


def test_a_bundle_keeps_the_senders_time_tag() -> None:
    data = bundle(0xDEADBEEF_00000001, MESSAGE)
    for read in (OscBundle.from_datagram, decode_datagram):
        assert read(data).to_datagram() == data
