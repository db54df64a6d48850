"""Encoding Python values into OSC message datagrams."""

import contextlib
import ctypes
import math
import platform
import struct
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import _osc

encode = _osc.encode_message
encode_int = _osc.encode_message_int


def golden(text):
    return bytes.fromhex(text)


class MyInt(int):
    pass


class MyFloat(float):
    pass


class Datagram:
    """Embeds itself through to_datagram(), as OscMessage and OscBundle do."""

    def __init__(self, data):
        self.data = data

    def to_datagram(self):
        return self.data


def _must_not_be_called(self):
    raise AssertionError("to_datagram must not be called for str and bytes")


class TextWithDatagram(str):
    to_datagram = _must_not_be_called


class BytesWithDatagram(bytes):
    to_datagram = _must_not_be_called


class ListWithDatagram(list):
    def to_datagram(self):
        return b"/x\x00\x00,\x00\x00\x00"

    def __iter__(self):
        raise AssertionError("an object with to_datagram is a blob, not an array")


class CustomIteration(list):
    def __iter__(self):
        yield from ("x", 2)


class RaisingGetattr:
    def __getattr__(self, name):
        raise RuntimeError(f"no {name} here")


class ListWithRaisingGetattr(list):
    def __getattr__(self, name):
        raise RuntimeError(f"no {name} here")


class ListWithRaisingProperty(list):
    @property
    def to_datagram(self):
        raise KeyError("to_datagram")


class ReentrantDatagram:
    def to_datagram(self):
        return encode("/in", 1, [Datagram(b"abcd")])


class ReentrantList(list):
    def __iter__(self):
        yield encode("/x")
        yield 7


ADDR_A = "2F610000"

GOLDEN = [
    # Worked examples: a text address with an int and a string; an int
    # address with a float, a blob, True, None and an array.
    ("example 1", lambda: encode("/foo", 1000, "hi"),
     "2F666F6F00000000 2C697300 000003E8 68690000"),
    ("example 2", lambda: encode_int(7, 0.5, b"\x01\x02\x03\x04\x05", True, None, [-1, "x"]),
     "00000007 2C6662544E5B69735D000000 3F000000 000000050102030405000000 FFFFFFFF 78000000"),
    # Addresses are written as given.
    ("empty address", lambda: encode(""), "00000000 2C000000"),
    ("int address -1", lambda: encode_int(-1), "FFFFFFFF 2C000000"),
    ("address without slash", lambda: encode("abc"), "61626300 2C000000"),
    ("address of 4 bytes", lambda: encode("abcd"), "6162636400000000 2C000000"),
    ("U+0000 in address", lambda: encode("/a\x00b"), "2F61006200000000 2C000000"),
    # Four tag characters need a whole extra word of zero fill.
    ("T F N", lambda: encode("/a", True, False, None), ADDR_A + "2C54464E 00000000"),
    ("int limits", lambda: encode("/a", 2147483647, -2147483648, 0),
     ADDR_A + "2C696969 00000000 7FFFFFFF 80000000 00000000"),
    ("int subclass", lambda: encode("/a", MyInt(3)), ADDR_A + "2C690000 00000003"),
    ("True is T, never i 1", lambda: encode("/a", True, 1), ADDR_A + "2C546900 00000001"),
    ("float 0.1", lambda: encode("/a", 0.1), ADDR_A + "2C660000 3DCCCCCD"),
    ("float 1.1", lambda: encode("/a", 1.1), ADDR_A + "2C660000 3F8CCCCD"),
    ("float -0.0", lambda: encode("/a", -0.0), ADDR_A + "2C660000 80000000"),
    ("float 1e39 is inf", lambda: encode("/a", 1e39, -1e39), ADDR_A + "2C666600 7F800000 FF800000"),
    ("float subclass", lambda: encode("/a", MyFloat(0.5)), ADDR_A + "2C660000 3F000000"),
    ("float inf", lambda: encode("/a", math.inf), ADDR_A + "2C660000 7F800000"),
    # Strings: 1 to 4 zero bytes after the text, UTF-8, zero bytes kept.
    ("string empty", lambda: encode("/a", ""), ADDR_A + "2C730000 00000000"),
    ("string 3 bytes", lambda: encode("/a", "abc"), ADDR_A + "2C730000 61626300"),
    ("string 4 bytes", lambda: encode("/a", "abcd"), ADDR_A + "2C730000 6162636400000000"),
    ("string 5 bytes", lambda: encode("/a", "abcde"), ADDR_A + "2C730000 6162636465000000"),
    ("string e-acute", lambda: encode("/a", "\u00e9"), ADDR_A + "2C730000 C3A90000"),
    ("U+0000 in string", lambda: encode("/a", "a\x00b"), ADDR_A + "2C730000 61006200"),
    ("str subclass", lambda: encode("/a", TextWithDatagram("hi")), ADDR_A + "2C730000 68690000"),
    # Blobs: size, data, 0 to 3 zero bytes.
    ("blob 0", lambda: encode("/a", b""), ADDR_A + "2C620000 00000000"),
    ("blob 1", lambda: encode("/a", b"\x01"), ADDR_A + "2C620000 00000001 01000000"),
    ("blob 2", lambda: encode("/a", b"\x01\x02"), ADDR_A + "2C620000 00000002 01020000"),
    ("blob 3", lambda: encode("/a", b"\x01\x02\x03"), ADDR_A + "2C620000 00000003 01020300"),
    ("blob 4", lambda: encode("/a", b"\x01\x02\x03\x04"), ADDR_A + "2C620000 00000004 01020304"),
    ("blob 5", lambda: encode("/a", b"\x01\x02\x03\x04\x05"),
     ADDR_A + "2C620000 00000005 01020304 05000000"),
    ("blob with zero bytes", lambda: encode("/a", b"\x00\x00"), ADDR_A + "2C620000 00000002 00000000"),
    ("bytes subclass", lambda: encode("/a", BytesWithDatagram(b"xy")), ADDR_A + "2C620000 00000002 78790000"),
    # Arrays.
    ("empty list and tuple", lambda: encode("/a", [], ()), ADDR_A + "2C5B5D5B 5D000000"),
    ("tuple is an array", lambda: encode("/a", (1, "s")), ADDR_A + "2C5B6973 5D000000 00000001 73000000"),
    ("nested arrays", lambda: encode("/a", [1, [2.0, ["s"]], ()]),
     ADDR_A + "2C5B695B 665B735D 5D5B5D5D 00000000 00000001 40000000 73000000"),
    ("custom iteration", lambda: encode("/a", CustomIteration([1])),
     ADDR_A + "2C5B7369 5D000000 78000000 00000002"),
    ("getattr raising on a list", lambda: encode("/a", ListWithRaisingGetattr([1])),
     ADDR_A + "2C5B695D 00000000 00000001"),
    ("to_datagram property raising on a list", lambda: encode("/a", ListWithRaisingProperty([1])),
     ADDR_A + "2C5B695D 00000000 00000001"),
    # Embedded datagrams.
    ("to_datagram", lambda: encode("/a", Datagram(b"/x\x00\x00,\x00\x00\x00")),
     ADDR_A + "2C620000 00000008 2F780000 2C000000"),
    ("to_datagram of 3 bytes", lambda: encode("/a", Datagram(b"abc")), ADDR_A + "2C620000 00000003 61626300"),
    ("to_datagram bytes subclass", lambda: encode("/a", Datagram(BytesWithDatagram(b"abcd"))),
     ADDR_A + "2C620000 00000004 61626364"),
    ("list with to_datagram", lambda: encode("/a", ListWithDatagram([1, 2])),
     ADDR_A + "2C620000 00000008 2F780000 2C000000"),
    # Re-entry from to_datagram and from iteration.
    ("reentrant to_datagram", lambda: encode("/a", ReentrantDatagram()),
     ADDR_A + "2C620000 00000018 2F696E00 2C695B62 5D000000 00000001 00000004 61626364"),
    ("reentrant iteration", lambda: encode("/a", ReentrantList()),
     ADDR_A + "2C5B6269 5D000000 00000008 2F780000 2C000000 00000007"),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in GOLDEN], ids=[case[0] for case in GOLDEN])
def test_golden_datagrams(call, expected):
    assert call() == golden(expected)


def test_nan_stays_a_single_precision_nan():
    datagram = encode("/a", math.nan)
    assert datagram[:8] == golden(ADDR_A + "2C660000")
    (bits,) = struct.unpack(">I", datagram[8:])
    assert len(datagram) == 12
    assert bits & 0x7F800000 == 0x7F800000 and bits & 0x007FFFFF != 0


def nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    "value, tags",
    [
        (nest(1, 16), "[" * 16 + "i" + "]" * 16),
        # A 17th level is accepted only as an empty array.
        (nest([], 16), "[" * 17 + "]" * 17),
    ],
    ids=["scalar in 16 lists", "17 lists, innermost empty"],
)
def test_deepest_nesting_accepted(value, tags):
    # Depth is counted per value, not summed across the message.
    datagram = encode("/a", value, value)
    tag_string = "," + tags * 2
    padded = tag_string.encode() + bytes(4 - len(tag_string) % 4)
    data = b"\x00\x00\x00\x01" * 2 if "i" in tags else b""
    assert datagram == b"/a\x00\x00" + padded + data


class Unlisted:
    pass


CANNOT = "Cannot encode OSC value"
TOO_DEEP = "OSC array nesting too deep"

ENCODE_FAILURES = [
    ("object", object(), TypeError, CANNOT),
    ("plain class", Unlisted(), TypeError, CANNOT),
    ("empty dict", {}, TypeError, CANNOT),
    ("dict", {1: 2}, TypeError, CANNOT),
    ("set", {1}, TypeError, CANNOT),
    ("bytearray", bytearray(b"x"), TypeError, CANNOT),
    ("memoryview", memoryview(b"x"), TypeError, CANNOT),
    ("complex", 1j, TypeError, CANNOT),
    # Iterables that are neither list nor tuple are not arrays.
    ("range", range(3), TypeError, CANNOT),
    ("iterator", iter([1]), TypeError, CANNOT),
    ("getattr raising", RaisingGetattr(), TypeError, CANNOT),
    ("after good items", [1, "x", object()], TypeError, CANNOT),
    ("scalar in 17 lists", nest(1, 17), ValueError, TOO_DEEP),
    ("18 lists, innermost empty", nest([], 17), ValueError, TOO_DEEP),
    ("19 lists, innermost empty", nest([], 18), ValueError, TOO_DEEP),
    ("too deep after an item", [2, nest(1, 16)], ValueError, TOO_DEEP),
    # Failed conversions: only the class is fixed, the text is the binding library's.
    ("int 2**31", 2147483648, RuntimeError, None),
    ("int -2**31-1", -2147483649, RuntimeError, None),
    ("int 2**70", 2**70, RuntimeError, None),
    ("int subclass 2**31", MyInt(2**31), RuntimeError, None),
    ("lone surrogate", "\ud800", RuntimeError, None),
    ("lone surrogate in array", ["ok", "a\udfffb"], RuntimeError, None),
    ("to_datagram gives str", Datagram("/x"), RuntimeError, None),
    ("to_datagram gives bytearray", Datagram(bytearray(b"/x")), RuntimeError, None),
    ("to_datagram gives None", Datagram(None), RuntimeError, None),
]


@pytest.mark.parametrize("value, error, message", [case[1:] for case in ENCODE_FAILURES],
                         ids=[case[0] for case in ENCODE_FAILURES])
@pytest.mark.parametrize("encoder", [lambda *v: encode("/a", 1, *v), lambda *v: encode_int(5, *v)],
                         ids=["str address", "int address"])
def test_encode_failures(encoder, value, error, message):
    with pytest.raises(error) as info:
        encoder(value)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_exception_from_to_datagram_is_passed_on_unchanged():
    raised = LookupError("from to_datagram")

    class Failing:
        def to_datagram(self):
            raise raised

    with pytest.raises(LookupError) as info:
        encode("/a", 1, [Failing()])
    assert info.value is raised


@pytest.mark.parametrize("midway", [False, True], ids=["at iter", "after two items"])
def test_exception_from_iteration_is_passed_on_unchanged(midway):
    raised = OSError("from iteration")

    class FailingIteration(list):
        def __iter__(self):
            if midway:
                yield 1
                yield "x"
            raise raised

    with pytest.raises(OSError) as info:
        encode("/a", 1, FailingIteration([1, 2, 3]))
    assert info.value is raised


# --- The 4 GB blob limit, checked without allocating 4 GB -------------------

def _ob_size_field(obj):
    """The ob_size field of a bytes object, or skip when the layout is not
    the plain 64-bit CPython one (refcount, type pointer, size)."""
    if platform.python_implementation() != "CPython" or struct.calcsize("P") != 8:
        pytest.skip("needs a 64-bit CPython object layout")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("debug builds may carry extra object header fields")
    field = ctypes.c_ssize_t.from_address(id(obj) + 2 * struct.calcsize("P"))
    if field.value != len(obj) or sys.getsizeof(obj) - sys.getsizeof(b"") != len(obj):
        pytest.skip("unexpected bytes object layout")
    return field


@contextlib.contextmanager
def forged_size(obj, size):
    field = _ob_size_field(obj)
    original = field.value
    field.value = size
    try:
        yield
    finally:
        field.value = original


# 2**32 - 1 would be accepted and its data read, so it is never forged here.
# 2**32 + 5 catches a size truncated to 32 bits (only 5 real bytes read).
@pytest.mark.parametrize("size", [2**32, 2**32 + 5])
@pytest.mark.parametrize("via", ["bytes", "to_datagram"])
def test_blob_over_4_gb_is_refused(size, via):
    blob = bytes(bytearray(64))  # a fresh object of its own, never shared
    value = blob if via == "bytes" else Datagram(blob)
    outcome = None
    with forged_size(blob, size):
        try:
            encode("/a", 1, value)
        except BaseException as error:  # judged after the size is restored
            outcome = (type(error), str(error))
    assert len(blob) == 64
    assert outcome == (ValueError, "OSC blob exceeds the 4 GB size limit")


# --- Round trip through the decoder ------------------------------------------

text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=12)
# A leading 0xFF byte can never start a UTF-8 address, so no blob here is
# taken for an embedded message on the way back.
blobs = st.just(b"") | st.binary(max_size=12).map(lambda data: b"\xff" + data)
scalars = (
    st.integers(-(2**31), 2**31 - 1)
    | st.floats(width=32, allow_nan=False)
    | text
    | blobs
    | st.booleans()
    | st.none()
)


def _add_array_level(children):
    return scalars | st.lists(children, max_size=3) | st.lists(children, max_size=3).map(tuple)


values = _add_array_level(_add_array_level(_add_array_level(scalars)))


def typed(value):
    """A form that tells True from 1 and 1 from 1.0 and -0.0 from 0.0, with
    tuples and lists alike."""
    if isinstance(value, (list, tuple)):
        return ("array", [typed(item) for item in value])
    if isinstance(value, float):
        return ("float", struct.pack(">f", value))
    return (type(value).__name__, value)


@settings(max_examples=200, deadline=None)
@given(address=text, contents=st.lists(values, max_size=5), int_address=st.integers(-(2**31), 2**31 - 1))
def test_round_trip(address, contents, int_address):
    datagram = encode(address, *contents)
    assert len(datagram) % 4 == 0
    decoded_address, decoded = _osc.decode_message(datagram)
    assert decoded_address == address
    assert typed(decoded) == typed(contents)

    # The integer form differs only in its 4-byte address.
    int_datagram = encode_int(int_address, *contents)
    assert int_datagram[:4] == struct.pack(">i", int_address)
    assert int_datagram[4:] == encode("", *contents)[4:]
