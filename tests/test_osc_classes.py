"""OscMessage, OscBundle, seconds_to_timetag and decode_datagram."""

import math
from fractions import Fraction
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere
from quillmere import OscBundle, OscError, OscMessage, _osc, decode_datagram
from quillmere.osc import seconds_to_timetag

HEADER = b"#bundle\x00"
NTP_TO_UNIX = 2208988800
# The floats just outside the times that a time tag can hold.
BEFORE_FIRST_TAG = math.nextafter(-2208988800.0, -math.inf)
AFTER_LAST_TAG = math.nextafter(2085978496.0, math.inf)


def bundle(tag: int, *elements: bytes) -> bytes:
    return HEADER + tag.to_bytes(8, "big") + b"".join(len(e).to_bytes(4, "big") + e for e in elements)


def native_timestamp(tag: int):
    """What the native decoder makes of a bundle's time tag."""
    return _osc.decode_bundle(bundle(tag))[0]


def test_package_exports():
    assert {"OscMessage", "OscBundle", "OscError", "__version__", "decode_datagram"} <= set(quillmere.__all__)
    assert quillmere.OscMessage is OscMessage and quillmere.OscError is OscError
    assert isinstance(quillmere.__version__, str) and quillmere.__version__


# -- wire form -------------------------------------------------------------------------


def test_int_address_message_datagram():
    message = OscMessage(7, 0.5, bytes([1, 2, 3, 4, 5]), True, None, [-1, "x"])
    assert message.to_datagram() == bytes.fromhex(
        "00000007 2C6662544E5B69735D000000 3F000000 000000050102030405000000 FFFFFFFF 78000000"
    )
    # The integer form carries no mark: read back, the address is an OSC
    # string, here empty because the first address byte is zero.
    assert OscMessage.from_datagram(message.to_datagram()) == OscMessage("", *message.args)


def test_bundle_datagram():
    packet = OscBundle(0.5, [OscMessage("/foo", 1000, "hi")])
    assert packet.to_datagram() == bytes.fromhex(
        "2362756E646C6500 83AA7E8080000000 00000014 2F666F6F00000000 2C697300 000003E8 68690000"
    )
    assert OscBundle(None).to_datagram() == HEADER + (1).to_bytes(8, "big")


# -- round trips -------------------------------------------------------------------------


EVERY_TYPE = OscMessage(
    "/all", 0, -(2**31), 2**31 - 1, 1.5, -0.0, math.inf, 2.0**-149, "text", "", "ünï ✓",
    b"\x01\x02\x03", b"", True, False, None, [], [1, ["x", 2.5], []], (3, (4,)),
)


def test_message_with_every_type_round_trips():
    decoded = OscMessage.from_datagram(EVERY_TYPE.to_datagram())
    assert decoded == EVERY_TYPE
    assert decoded.to_datagram() == EVERY_TYPE.to_datagram()
    assert decoded.args[-1] == [3, [4]] and type(decoded.args[-1]) is list
    assert math.copysign(1.0, decoded.args[4]) == -1.0


def test_bundle_with_nested_bundles_and_messages_round_trips():
    packet = OscBundle(0.5, [
        OscMessage("/a", 1),
        OscBundle(None, [OscMessage("/b", "x", [2.5]), OscBundle(-2208988800.0)]),
        OscMessage("/c"),
    ])
    data = packet.to_datagram()
    assert OscBundle.from_datagram(data) == packet
    assert decode_datagram(data) == packet
    assert _osc.decode_bundle(data) == (0.5, [e.to_datagram() for e in packet.contents])


def test_message_carrying_a_bundle_and_a_message_in_blobs():
    inner = OscBundle(0.5, [OscMessage("/in", 1, [2.5]), OscBundle(None)])
    message = OscMessage("/carry", inner, OscMessage("/m", "x"), b"raw")
    decoded = OscMessage.from_datagram(message.to_datagram())
    assert decoded == message
    assert type(decoded.args[0]) is OscBundle and type(decoded.args[1]) is OscMessage
    assert decoded.args[0].contents[1] == OscBundle(None)


# -- equality, repr, construction ------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (OscMessage("/a", 1, "x"), OscMessage("/a", 1, "x"), True),
        (OscMessage("/a", [1, (2,)]), OscMessage("/a", (1, [2])), True),
        (OscMessage(5, 1), OscMessage(5, 1), True),
        (OscMessage("/a", 1), OscMessage("/a", True), False),
        (OscMessage("/a", 0), OscMessage("/a", False), False),
        (OscMessage("/a", 1), OscMessage("/a", 1.0), False),
        (OscMessage("/a", [1]), OscMessage("/a", [1.0]), False),
        (OscMessage("/a", None), OscMessage("/a", False), False),
        (OscMessage("/a", "x"), OscMessage("/a", b"x"), False),
        (OscMessage("/a", [1]), OscMessage("/a", 1), False),
        (OscMessage("/a", 1), OscMessage("/b", 1), False),
        (OscMessage("/a", 1), OscMessage("/a", 1, 2), False),
        (OscMessage("/a", 1, 2), OscMessage("/a", 2, 1), False),
        (OscMessage(1), OscMessage("1"), False),
        (OscMessage("/a", OscMessage("/b")), OscMessage("/a", OscMessage("/b")), True),
        (OscMessage("/a", OscMessage("/b")), OscMessage("/a", OscMessage("/c")), False),
        (OscBundle(0.5, [OscMessage("/a")]), OscBundle(0.5, (OscMessage("/a"),)), True),
        (OscBundle(1, ()), OscBundle(1.0), True),
        (OscBundle(None), OscBundle(0.0), False),
        (OscBundle(0.5), OscBundle(0.25), False),
        (OscBundle(None, [OscMessage("/a")]), OscBundle(None, [OscMessage("/a", 1)]), False),
        (OscBundle(None, [OscMessage("/a"), OscMessage("/b")]),
         OscBundle(None, [OscMessage("/b"), OscMessage("/a")]), False),
        (OscBundle(None, [OscMessage("/a")]), OscBundle(None, [OscBundle(None, [OscMessage("/a")])]), False),
        (OscMessage("#bundle"), OscBundle(None), False),
        (OscMessage("/a"), "/a", False),
        (OscBundle(None), None, False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is not equal


def test_unhashable():
    for packet in (OscMessage("/a"), OscBundle(None)):
        with pytest.raises(TypeError):
            hash(packet)


@pytest.mark.parametrize(
    "packet, text",
    [
        (OscMessage("/a", 1, 2.5, "x", [1, True], b"\x00", None),
         "OscMessage('/a', 1, 2.5, 'x', [1, True], b'\\x00', None)"),
        (OscMessage(7), "OscMessage(7)"),
        (OscBundle(None), "OscBundle(None, ())"),
        (OscBundle(0.5, [OscMessage("/a"), OscBundle(-1)]),
         "OscBundle(0.5, (OscMessage('/a'), OscBundle(-1.0, ())))"),
    ],
)
def test_repr_reads_like_the_constructor_call(packet, text):
    assert repr(packet) == text
    assert eval(text, {"OscMessage": OscMessage, "OscBundle": OscBundle}) == packet


def test_bundle_attributes():
    element = OscMessage("/a")
    packet = OscBundle(2, [element])
    assert packet.timestamp == 2.0 and type(packet.timestamp) is float
    assert type(packet.contents) is tuple and packet.contents[0] is element
    assert OscBundle(None).timestamp is None
    with pytest.raises(AttributeError):
        packet.contents = ()  # type: ignore[misc]
    message = OscMessage("/m", 1, [2])
    assert message.address == "/m" and message.args == (1, [2])


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: OscMessage(b"/a"), TypeError),
        (lambda: OscMessage(None), TypeError),
        (lambda: OscMessage(1.0), TypeError),
        (lambda: OscMessage(True), TypeError),
        (lambda: OscBundle(None, [b"raw"]), TypeError),
        (lambda: OscBundle(None, [OscMessage("/a"), "/b"]), TypeError),
        (lambda: OscBundle(None, [("/a", 1)]), TypeError),
        (lambda: OscBundle(None, OscMessage("/a")), TypeError),  # not an iterable of elements
        (lambda: OscBundle("0.5"), TypeError),
        (lambda: OscBundle(True), TypeError),
        (lambda: OscBundle(math.nan), ValueError),
        (lambda: OscBundle(math.inf), ValueError),
        (lambda: OscBundle(-math.inf), ValueError),
        (lambda: OscBundle(BEFORE_FIRST_TAG), ValueError),
        (lambda: OscBundle(AFTER_LAST_TAG), ValueError),
    ],
)
def test_construction_errors(make, error):
    with pytest.raises(error):
        make()


# -- time tags ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "seconds, tag",
    [
        (None, 1),
        (0.0, 0x83AA7E80_00000000),
        (0, 0x83AA7E80_00000000),
        (0.5, 0x83AA7E80_80000000),
        (-0.5, 0x83AA7E7F_80000000),
        (-2208988800.0, 0),
        (-2208988800, 0),
        (2085978496.0, 2**64 - 1),  # 2^64 itself does not fit: the largest tag
        (2085978496.0 - 2.0**-22, 2**64 - 2**10),
        (2.0**-33, 0x83AA7E80_00000000),  # half a tag unit: ties to even, down
        (3 * 2.0**-33, 0x83AA7E80_00000002),  # one and a half units: ties to even, up
        (2.0**-33 + 2.0**-60, 0x83AA7E80_00000001),  # just above half: up
    ],
)
def test_seconds_to_timetag(seconds, tag):
    assert seconds_to_timetag(seconds) == tag


@pytest.mark.parametrize(
    "seconds",
    [BEFORE_FIRST_TAG, AFTER_LAST_TAG, 1e300, -1e300, 10**20, 10**400, math.nan, math.inf, -math.inf],
    ids=["before-first", "after-last", "1e300", "-1e300", "int-1e20", "int-beyond-float", "nan", "inf", "-inf"],
)
def test_seconds_to_timetag_out_of_range(seconds):
    with pytest.raises(ValueError):
        seconds_to_timetag(seconds)


@pytest.mark.parametrize(
    "tag",
    [0, 0x83AA7E80_00000000, 0x83AA7E80_80000000, 0x83AA7E7F_80000000,
     0xFFFFFFFF_FFFFF800, 0xE8000000_00001000, 0x00000001_00000000],
)
def test_timetag_inverse_of_native_decoder_on_exact_values(tag):
    assert seconds_to_timetag(native_timestamp(tag)) == tag


@settings(max_examples=300, deadline=None)
@given(
    exact=st.builds(lambda whole, frac: (whole << 32) | (frac << 12),
                    st.integers(0, 2**32 - 1), st.integers(0, 2**20 - 1)),
    any_tag=st.integers(0, 2**64 - 1).filter(lambda t: t != 1),
)
def test_timetag_inverse_property(exact, any_tag):
    # Tags of at most 52 significant bits convert exactly, so come back as themselves.
    seconds = native_timestamp(exact)
    assert Fraction(seconds) == Fraction(exact, 2**32) - NTP_TO_UNIX
    assert seconds_to_timetag(seconds) == exact
    # Any other tag: the timestamp it decodes to is written as a tag that
    # decodes to the same timestamp.
    seconds = native_timestamp(any_tag)
    assert native_timestamp(seconds_to_timetag(seconds)) == seconds


# -- decoding bundles ----------------------------------------------------------------------------


def bundle_chain(depth: int) -> bytes:
    """A top-level bundle (depth 0) holding bundles down to one at ``depth``,
    which holds a message."""
    data = bundle(1, _osc.encode_message("/leaf", 1))
    for _ in range(depth):
        data = bundle(1, data)
    return data


def test_bundle_depth_limit():
    packet = OscBundle.from_datagram(bundle_chain(16))
    for _ in range(16):
        (packet,) = packet.contents
        assert type(packet) is OscBundle
    assert packet.contents == (OscMessage("/leaf", 1),)

    for decode in (OscBundle.from_datagram, decode_datagram):
        with pytest.raises(OscError, match="^OSC bundle nesting exceeds maximum depth$"):
            decode(bundle_chain(17))


GOOD = _osc.encode_message("/good", 1)


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "datagram is not a bundle"),
        (b"#bundle", "datagram is not a bundle"),
        (HEADER + bytes(7), "truncated bundle timestamp"),
        (bundle(1, GOOD) + b"\x00\x00", "truncated bundle element size"),
        (bundle(1, GOOD) + (9).to_bytes(4, "big") + b"abc", "truncated bundle element"),
        (bundle(1, GOOD, b""), "OSC string missing null terminator"),
        (bundle(1, GOOD, b"/a\x00\x00,i\x00\x00"), "payload too small for type tags"),
        (bundle(1, GOOD, b"/a\x00\x00,q\x00\x00"), "Unable to parse type 'q'"),
        (bundle(1, GOOD, b"/a\x00\x00,h\x00\x00"), "truncated int64"),
        (bundle(1, GOOD, bundle(1, GOOD, HEADER)), "truncated bundle timestamp"),
    ],
)
def test_malformed_bundle_raises_osc_error(data, text):
    with pytest.raises(OscError) as caught:
        OscBundle.from_datagram(data)
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "data, expected",
    [
        (bundle(1, GOOD), OscBundle(None, [OscMessage("/good", 1)])),
        (bytearray(bundle(0x83AA7E80_80000000)), OscBundle(0.5)),
        (GOOD, OscMessage("/good", 1)),
        (memoryview(GOOD), OscMessage("/good", 1)),
        (b"#bundlX\x00,\x00\x00\x00", OscMessage("#bundlX")),
    ],
)
def test_decode_datagram_picks_bundle_or_message(data, expected):
    decoded = decode_datagram(data)
    assert type(decoded) is type(expected) and decoded == expected


@pytest.mark.parametrize("data", [b"", b"/a\x00\x00,i\x00\x00", _osc.encode_message("#bundle")])
def test_decode_datagram_malformed(data):
    # A message whose address is "#bundle" begins with the bundle header and
    # is read as a (truncated) bundle.
    with pytest.raises(OscError):
        decode_datagram(data)


# -- round-trip property ---------------------------------------------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=10)
# An address of exactly "#bundle" would make its datagram begin with the bundle header.
addresses = texts.filter(lambda a: a != "#bundle")


def _stays_bytes(data: bytes) -> bool:
    try:
        _osc.decode_message(data)
    except Exception:
        return not data.startswith(HEADER)
    return False


scalars = st.one_of(
    st.integers(-(2**31), 2**31 - 1),
    st.floats(width=32, allow_nan=False),
    texts,
    st.binary(max_size=12).filter(_stays_bytes),  # blobs that do not read as a message
    st.booleans(),
    st.none(),
)
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3), max_leaves=8)
timestamps = st.one_of(st.none(), st.integers(0, 2**64 - 1).filter(lambda t: t != 1).map(native_timestamp))


def messages(arguments):
    return st.builds(lambda address, args: OscMessage(address, *args), addresses, st.lists(arguments, max_size=5))


plain_messages = messages(values)
carried = st.one_of(plain_messages, st.builds(OscBundle, timestamps, st.lists(plain_messages, max_size=2)))
all_messages = messages(st.one_of(values, carried))


def bundles(depth: int):
    elements = all_messages if depth == 1 else st.one_of(all_messages, bundles(depth - 1))
    return st.builds(OscBundle, timestamps, st.lists(elements, max_size=3))


@settings(max_examples=150, deadline=None)
@given(all_messages)
def test_message_round_trip_property(message):
    data = message.to_datagram()
    decoded = OscMessage.from_datagram(data)
    assert decoded == message
    assert decoded.to_datagram() == data


@settings(max_examples=100, deadline=None)
@given(bundles(3))
def test_bundle_round_trip_property(packet):
    data = packet.to_datagram()
    decoded = OscBundle.from_datagram(data)
    assert decoded == packet
    assert decoded.to_datagram() == data
    assert decode_datagram(data) == packet


def test_a_decoded_bundle_writes_back_the_senders_time_tag() -> None:
    # A time tag finer than a float near 2026 can tell apart (2^-32 s steps).
    tag = ((1_800_000_000 + 2208988800) << 32) | 0x00000001
    datagram = b"#bundle\x00" + tag.to_bytes(8, "big") + b"\x00\x00\x00\x08/a\x00\x00,\x00\x00\x00"
    bundle = OscBundle.from_datagram(datagram)
    assert bundle.to_datagram() == datagram
    assert decode_datagram(datagram).to_datagram() == datagram


def test_subclasses_are_built_through_their_own_init() -> None:
    built: list[str] = []

    class Message(OscMessage):
        __slots__ = ()

        def __init__(self, address: Any, *args: Any) -> None:
            built.append("message")
            super().__init__(address, *args)

    class Bundle(OscBundle):
        __slots__ = ()

        def __init__(self, timestamp: Any, contents: Any = ()) -> None:
            built.append("bundle")
            super().__init__(timestamp, contents)

    message = Message.from_datagram(OscMessage("/a", 1).to_datagram())
    bundle = Bundle.from_datagram(OscBundle(None, [OscMessage("/b")]).to_datagram())
    assert type(message) is Message and message == OscMessage("/a", 1)
    assert type(bundle) is Bundle and bundle == OscBundle(None, [OscMessage("/b")])
    assert built == ["message", "bundle"]
