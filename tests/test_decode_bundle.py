"""decode_bundle: OSC bundle datagrams to (timestamp, [element bytes])."""

import struct

import pytest

from quillmere import _osc
from quillmere.exceptions import OscError

HEADER = b"#bundle\x00"
IMMEDIATELY = 1
# 20-byte message: /foo with the int 1000 and the string "hi".
MESSAGE = bytes.fromhex("2F666F6F00000000 2C697300 000003E8 68690000")


def element(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def bundle(timetag: int, *elements: bytes) -> bytes:
    return HEADER + timetag.to_bytes(8, "big") + b"".join(map(element, elements))


def test_worked_example():
    datagram = bytes.fromhex(
        "2362756E646C6500 83AA7E8080000000 00000014"
        "2F666F6F00000000 2C697300 000003E8 68690000"
    )
    assert len(datagram) == 40
    result = _osc.decode_bundle(datagram)
    assert type(result) is tuple
    assert result == (0.5, [MESSAGE])
    assert type(result[1]) is list and type(result[1][0]) is bytes


@pytest.mark.parametrize(
    ("timetag", "seconds"),
    [
        (1, None),
        (0, -2208988800.0),
        (2, -2208988800.0 + 2 * 2.0**-32),
        (0x83AA7E80_00000000, 0.0),
        (0x83AA7E80_80000000, 0.5),
        # One unit below 0.0 rounds up when the 64-bit tag becomes a double.
        (0x83AA7E7F_FFFFFFFF, 0.0),
        (0xFFFFFFFF_FFFFFFFF, 2085978496.0),
        # The tag is converted to a double as a whole, then scaled and shifted.
        (0xE8A1B2C3_DEADBEEF, float(0xE8A1B2C3_DEADBEEF) * 2.0**-32 - 2208988800.0),
    ],
)
def test_timestamp(timetag, seconds):
    datagram = bundle(timetag)
    assert len(datagram) == 16
    timestamp, elements = _osc.decode_bundle(datagram)
    assert elements == []
    if seconds is None:
        assert timestamp is None
    else:
        assert type(timestamp) is float and timestamp == seconds


@pytest.mark.parametrize(
    ("datagram", "elements"),
    [
        pytest.param(bundle(1, b"", MESSAGE), [b"", MESSAGE], id="zero-size-element"),
        pytest.param(bundle(1, b""), [b""], id="zero-size-element-last"),
        # No zero fill is skipped after an element of size 5: the next size
        # field follows at once.
        pytest.param(HEADER + bytes(7) + b"\x01" + b"\x00\x00\x00\x05abcde\x00\x00\x00\x02xy",
                     [b"abcde", b"xy"], id="size-5-then-next-size"),
        pytest.param(bundle(1, bundle(7, MESSAGE)), [bundle(7, MESSAGE)], id="nested-bundle-stays-bytes"),
        # Elements are not parsed: anything goes inside one.
        pytest.param(bundle(1, b"not a message", b"#bundle\x00"), [b"not a message", b"#bundle\x00"],
                     id="elements-not-parsed"),
        pytest.param(bundle(1, *(bytes([n]) * n for n in range(1, 9))),
                     [bytes([n]) * n for n in range(1, 9)], id="many-odd-sizes"),
    ],
)
def test_elements(datagram, elements):
    timestamp, result = _osc.decode_bundle(datagram)
    assert timestamp is None
    assert result == elements
    assert all(type(item) is bytes for item in result)


class Datagram(bytes):
    pass


def test_bytes_subclass_accepted():
    assert _osc.decode_bundle(Datagram(bundle(1, MESSAGE))) == (None, [MESSAGE])


NOT_A_BUNDLE = "datagram is not a bundle"
NO_TIMESTAMP = "truncated bundle timestamp"
NO_SIZE = "truncated bundle element size"
SHORT_ELEMENT = "truncated bundle element"

FAILURES = [
    pytest.param(b"", NOT_A_BUNDLE, id="empty"),
    pytest.param(b"#bundle", NOT_A_BUNDLE, id="header-without-zero"),
    pytest.param(b"#bundle/" + bytes(8), NOT_A_BUNDLE, id="eighth-byte-slash"),
    pytest.param(b"#bundle\x01" + bytes(8), NOT_A_BUNDLE, id="eighth-byte-not-zero"),
    pytest.param(b"#Bundle\x00" + bytes(8), NOT_A_BUNDLE, id="wrong-case"),
    pytest.param(MESSAGE, NOT_A_BUNDLE, id="message"),
    *(pytest.param(HEADER + bytes(k), NO_TIMESTAMP, id=f"header-plus-{k}") for k in range(8)),
    *(pytest.param(bundle(1) + bytes(k), NO_SIZE, id=f"stray-{k}") for k in (1, 2, 3)),
    *(pytest.param(bundle(1, MESSAGE) + bytes(k), NO_SIZE, id=f"stray-{k}-after-element") for k in (1, 2, 3)),
    pytest.param(bundle(1) + b"\x00\x00\x00\x05abcd", SHORT_ELEMENT, id="element-one-byte-short"),
    pytest.param(bundle(1) + b"\x00\x00\x00\x01", SHORT_ELEMENT, id="element-size-only"),
    pytest.param(bundle(1) + b"\xff\xff\xff\xff" + bytes(8), SHORT_ELEMENT, id="size-0xffffffff"),
    pytest.param(bundle(1) + b"\xff\xff\xff\xfc", SHORT_ELEMENT, id="size-0xfffffffc-nothing-after"),
    pytest.param(bundle(1, MESSAGE) + element(MESSAGE)[:-1], SHORT_ELEMENT, id="second-element-cut-short"),
]


@pytest.mark.parametrize(("datagram", "message"), FAILURES)
def test_malformed(datagram, message):
    with pytest.raises(OscError) as info:
        _osc.decode_bundle(datagram)
    assert info.value.args == (message,)
