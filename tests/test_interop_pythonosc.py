"""Interoperability with python-osc: datagrams written by either library are
read back by the other, and where both write the same thing the bytes match.

python-osc is the peer here, not a reference: where its behaviour differs
(time tag rounding, the 'h' type it writes for large ints) the test says so.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction

import pytest

pytest.importorskip("pythonosc")

from pythonosc import osc_bundle_builder  # noqa: E402
from pythonosc.osc_bundle import OscBundle as PyOscBundle  # noqa: E402
from pythonosc.osc_bundle_builder import OscBundleBuilder  # noqa: E402
from pythonosc.osc_message import OscMessage as PyOscMessage  # noqa: E402
from pythonosc.osc_message_builder import OscMessageBuilder  # noqa: E402

from quillmere import OscBundle, OscError, OscMessage, _osc, decode_datagram  # noqa: E402

PY_IMMEDIATELY = osc_bundle_builder.IMMEDIATELY
NTP_TO_UNIX = 2208988800


def f32(value: float) -> float:
    """The value as it comes back from an OSC 'f' argument."""
    return struct.unpack(">f", struct.pack(">f", value))[0]


def py_message(address: str, *args, types: tuple | None = None) -> PyOscMessage:
    builder = OscMessageBuilder(address)
    for index, value in enumerate(args):
        builder.add_arg(value, None if types is None else types[index])
    return builder.build()


def py_bundle(timestamp, *contents) -> PyOscBundle:
    builder = OscBundleBuilder(timestamp)
    for element in contents:
        builder.add_content(element)
    return builder.build()


def same_values(actual, expected) -> bool:
    """Equality that also tells 1 from 1.0 from True, -0.0 from 0.0, and NaN == NaN."""
    if isinstance(expected, list):
        return (
            isinstance(actual, list)
            and len(actual) == len(expected)
            and all(same_values(a, e) for a, e in zip(actual, expected))
        )
    if type(actual) is not type(expected):
        return False
    if isinstance(expected, float):
        if math.isnan(expected):
            return math.isnan(actual)
        return actual == expected and math.copysign(1, actual) == math.copysign(1, expected)
    return actual == expected


# Blobs are chosen so that they are not themselves a valid OSC message: a blob
# without a zero byte has no address string, so quillmere keeps it as bytes.
VALUES = [
    pytest.param(0, 0, None, id="i-zero"),
    pytest.param(1000, 1000, None, id="i"),
    pytest.param(-1, -1, None, id="i-minus-one"),
    pytest.param(2**31 - 1, 2**31 - 1, None, id="i-max"),
    # python-osc writes 'h' for -2**31 unless told (its bit_length() is 32).
    pytest.param(-(2**31), -(2**31), "i", id="i-min"),
    pytest.param(0.5, 0.5, None, id="f-exact"),
    pytest.param(1.1, f32(1.1), None, id="f-rounded"),
    pytest.param(-0.0, -0.0, None, id="f-negative-zero"),
    pytest.param(math.inf, math.inf, None, id="f-inf"),
    pytest.param(-math.inf, -math.inf, None, id="f-minus-inf"),
    pytest.param(math.nan, math.nan, None, id="f-nan"),
    pytest.param(3.4e38, f32(3.4e38), None, id="f-large"),
    pytest.param(1e-45, f32(1e-45), None, id="f-subnormal"),
    pytest.param("", "", None, id="s-empty"),
    pytest.param("abc", "abc", None, id="s-3"),
    pytest.param("abcd", "abcd", None, id="s-4"),
    pytest.param("abcde", "abcde", None, id="s-5"),
    pytest.param("héllo ✓", "héllo ✓", None, id="s-utf8"),
    pytest.param(b"\x01", b"\x01", None, id="b-1"),
    pytest.param(b"\x01\x02\x03\x04", b"\x01\x02\x03\x04", None, id="b-4"),
    pytest.param(b"\xff" * 5, b"\xff" * 5, None, id="b-5"),
    pytest.param(True, True, None, id="T"),
    pytest.param(False, False, None, id="F"),
    pytest.param(None, None, None, id="N"),
    pytest.param([], [], None, id="array-empty"),
    pytest.param([1, "x"], [1, "x"], None, id="array"),
    pytest.param([[1.5], [True, None], []], [[1.5], [True, None], []], None, id="array-nested"),
    pytest.param([b"\x07\x07", [False, -3]], [b"\x07\x07", [False, -3]], None, id="array-blob"),
]


@pytest.mark.parametrize(("value", "expected", "their_type"), VALUES)
def test_single_argument_interop(value, expected, their_type):
    theirs = py_message("/v", value, types=(their_type,)).dgram
    ours = _osc.encode_message("/v", value)

    assert ours == theirs
    address, contents = _osc.decode_message(theirs)
    assert address == "/v"
    assert same_values(contents, [expected])
    assert same_values(PyOscMessage(ours).params, [expected])


def test_all_types_in_one_message_interop():
    args = [
        7, -2.25, "mixed", b"\x01\x02\x03", True, False, None,
        [1, [2.5, "in"], b"\xaa"], "tail", -(2**31),
    ]
    types = (None,) * 9 + ("i",)
    theirs = py_message("/mix/all", *args, types=types).dgram
    ours = OscMessage("/mix/all", *args).to_datagram()

    assert ours == theirs
    assert OscMessage.from_datagram(theirs) == OscMessage("/mix/all", *args)
    assert same_values(PyOscMessage(ours).params, args)
    assert PyOscMessage(ours).address == "/mix/all"


def test_empty_blob_written_by_quillmere_is_read_by_pythonosc():
    # python-osc refuses to write an empty blob, but reads one.
    ours = _osc.encode_message("/e", b"", 1)
    assert ours == b"/e\x00\x00,bi\x00" + bytes(4) + (1).to_bytes(4, "big")
    assert PyOscMessage(ours).params == [b"", 1]
    assert _osc.decode_message(ours) == ("/e", [b"", 1])


@pytest.mark.parametrize("address", ["/a", "/abc", "/abcd", "/a/b/c/long_name"])
def test_message_without_arguments_is_identical(address):
    # python-osc writes ",": a type tag string with no tags, like quillmere.
    theirs = py_message(address).dgram
    assert _osc.encode_message(address) == theirs
    assert _osc.decode_message(theirs) == (address, [])
    assert PyOscMessage(_osc.encode_message(address)).params == []


@pytest.mark.parametrize(
    ("value", "decoded"),
    [
        (0.1, 0.1),  # not representable in single precision: 'd' keeps it whole
        (-1e300, -1e300),
        (5e-324, 5e-324),
        (math.inf, math.inf),
        (-0.0, -0.0),
    ],
)
def test_double_written_by_pythonosc_is_read(value, decoded):
    dgram = py_message("/d", value, types=("d",)).dgram
    assert _osc.decode_message(dgram) == ("/d", [decoded])
    assert math.copysign(1, _osc.decode_message(dgram)[1][0]) == math.copysign(1, decoded)


def test_doubles_mixed_with_other_types_and_inside_arrays():
    dgram = py_message(
        "/d/mix", 0.1, 3, [2.0, 1e-300], "s",
        types=("d", "i", ["f", "d"], "s"),
    ).dgram
    assert _osc.decode_message(dgram) == ("/d/mix", [0.1, 3, [2.0, 1e-300], "s"])


def test_int64_written_by_pythonosc_is_refused_by_the_native_module():
    # python-osc switches to 'h' for ints beyond 32 bits. The native module's
    # tag set is fixed and leaves it out; the package's classes read it
    # (test_extended_types.py).
    dgram = py_message("/h", 2**40).dgram
    assert b",h" in dgram
    with pytest.raises(OscError, match="Unable to parse type 'h'"):
        _osc.decode_message(dgram)


def test_blob_holding_a_message_is_decoded_as_a_message():
    """python-osc keeps every blob as bytes; quillmere turns a blob that holds a
    valid OSC message (or bundle) into the object, and writes it back the same."""
    inner = py_message("/inner", 1, "x")
    inner_bundle = py_bundle(PY_IMMEDIATELY, py_message("/deep", 2.5))
    theirs = py_message("/outer", inner.dgram, inner_bundle.dgram, b"\x01\x02").dgram

    address, contents = _osc.decode_message(theirs)
    assert address == "/outer"
    assert contents == [
        OscMessage("/inner", 1, "x"),
        OscBundle(None, (OscMessage("/deep", 2.5),)),
        b"\x01\x02",
    ]
    assert type(contents[0]) is OscMessage and type(contents[1]) is OscBundle

    ours = OscMessage("/outer", *contents).to_datagram()
    assert ours == theirs
    assert PyOscMessage(ours).params == [inner.dgram, inner_bundle.dgram, b"\x01\x02"]


def test_bundle_immediately_interop():
    theirs = py_bundle(PY_IMMEDIATELY, py_message("/a", 1), py_message("/b", "x", 0.5)).dgram
    ours = OscBundle(None, (OscMessage("/a", 1), OscMessage("/b", "x", 0.5))).to_datagram()

    assert ours == theirs
    assert theirs[8:16] == (1).to_bytes(8, "big")
    assert _osc.decode_bundle(theirs)[0] is None
    assert decode_datagram(theirs) == OscBundle(None, (OscMessage("/a", 1), OscMessage("/b", "x", 0.5)))
    parsed = PyOscBundle(ours)
    assert parsed.timestamp == PY_IMMEDIATELY
    assert [(m.address, m.params) for m in parsed] == [("/a", [1]), ("/b", ["x", 0.5])]


@pytest.mark.parametrize(
    "timestamp",
    [1700000000.5, 1700000000.0, 0.25, 1234567890.125, 4e9 - NTP_TO_UNIX, -0.75],
)
def test_bundle_time_with_exact_binary_fraction_is_identical(timestamp):
    # A timestamp whose fraction is a short binary fraction is exact in both
    # libraries' arithmetic, so the time tag bytes must agree.
    theirs = py_bundle(timestamp, py_message("/t", 1)).dgram
    ours = OscBundle(timestamp, (OscMessage("/t", 1),)).to_datagram()

    assert ours == theirs
    assert OscBundle.from_datagram(theirs).timestamp == timestamp
    assert PyOscBundle(ours).timestamp == timestamp


@pytest.mark.parametrize("timestamp", [1700000000.1, 1712345678.987654, 0.3])
def test_bundle_time_with_inexact_fraction_agrees_to_a_microsecond(timestamp):
    """python-osc adds the NTP offset in float arithmetic and truncates; quillmere
    rounds the exact value to the nearest tag. The tags may differ in their low
    bits (not byte-identical), but both libraries read both back to the same
    instant within a microsecond."""
    theirs = py_bundle(timestamp, py_message("/t", 1)).dgram
    ours = OscBundle(timestamp, (OscMessage("/t", 1),)).to_datagram()
    our_tag = int.from_bytes(ours[8:16], "big")
    their_tag = int.from_bytes(theirs[8:16], "big")

    exact = (Fraction(timestamp) + NTP_TO_UNIX) * 2**32
    assert abs(our_tag - exact) <= Fraction(1, 2)
    assert abs(our_tag - their_tag) < 2**32 // 10**6  # under a microsecond apart
    assert ours[16:] == theirs[16:]

    for dgram in (ours, theirs):
        assert OscBundle.from_datagram(dgram).timestamp == pytest.approx(timestamp, abs=1e-6)
        assert PyOscBundle(dgram).timestamp == pytest.approx(timestamp, abs=1e-6)
    # Same tag, same reading (to float rounding) in both libraries.
    assert OscBundle.from_datagram(theirs).timestamp == pytest.approx(
        PyOscBundle(theirs).timestamp, abs=1e-6
    )


def _nested_pair():
    theirs = py_bundle(
        PY_IMMEDIATELY,
        py_message("/first", 1, [True, "a"]),
        py_bundle(
            1700000000.5,
            py_message("/inner/one", 2.5),
            py_bundle(1700000001.25, py_message("/innermost", b"\x01\x02\x03", None)),
        ),
        py_bundle(PY_IMMEDIATELY),
        py_message("/last"),
    )
    ours = OscBundle(None, (
        OscMessage("/first", 1, [True, "a"]),
        OscBundle(1700000000.5, (
            OscMessage("/inner/one", 2.5),
            OscBundle(1700000001.25, (OscMessage("/innermost", b"\x01\x02\x03", None),)),
        )),
        OscBundle(None, ()),
        OscMessage("/last"),
    ))
    return theirs, ours


def _pythonosc_tree(packet):
    if isinstance(packet, PyOscBundle):
        return ("bundle", packet.timestamp, [_pythonosc_tree(e) for e in packet])
    return ("message", packet.address, packet.params)


def _quillmere_tree(packet):
    if isinstance(packet, OscBundle):
        ts = PY_IMMEDIATELY if packet.timestamp is None else packet.timestamp
        return ("bundle", ts, [_quillmere_tree(e) for e in packet.contents])
    return ("message", packet.address, list(packet.args))


def test_nested_bundles_interop():
    theirs, ours = _nested_pair()

    assert ours.to_datagram() == theirs.dgram
    decoded = decode_datagram(theirs.dgram)
    assert decoded == ours
    assert _quillmere_tree(decoded) == _pythonosc_tree(theirs)
    assert _pythonosc_tree(PyOscBundle(ours.to_datagram())) == _quillmere_tree(ours)


def test_nested_bundle_inside_a_blob_decodes_to_objects():
    theirs, ours = _nested_pair()
    dgram = py_message("/carry", theirs.dgram, 9).dgram

    assert _osc.decode_message(dgram) == ("/carry", [ours, 9])
    assert _osc.encode_message("/carry", ours, 9) == dgram
    assert PyOscMessage(dgram).params == [theirs.dgram, 9]
