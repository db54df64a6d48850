"""Malformed and truncated datagrams: the decoders either decode or raise
OscError (RuntimeError only for text that is not UTF-8), never anything else
and never crash."""

import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import _osc
from quillmere.osc import OscBundle, OscMessage
from quillmere.exceptions import OscError
from refusals import decode_or_osc_error

DECODERS = [_osc.decode_message, _osc.decode_bundle]
HEADER = b"#bundle\x00"


def s(text: bytes) -> bytes:
    return text + b"\x00" * (4 - len(text) % 4)


def blob(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)


def bundle(timetag: int, *elements: bytes) -> bytes:
    return HEADER + timetag.to_bytes(8, "big") + b"".join(struct.pack(">I", len(e)) + e for e in elements)


MESSAGES = [
    s(b"/foo") + s(b",is") + struct.pack(">i", 1000) + s(b"hi"),
    s(b"/mix") + s(b",ifdsbTFN") + struct.pack(">ifd", -1, 0.5, 0.1) + s("héllo".encode())
    + blob(b"\x01\x02\x03\x04\x05"),
    s(b"/arr") + s(b",[i[sb]]d") + struct.pack(">i", 7) + s(b"abcd") + blob(b"xyz") + struct.pack(">d", 2.5),
    # A blob holding a message, which decodes as a nested OscMessage.
    s(b"/nest") + s(b",b") + blob(s(b"/in") + s(b",i") + struct.pack(">i", 3)),
]
BUNDLES = [
    bundle(1),
    bundle(0x83AA7E80_80000000, MESSAGES[0], b"", MESSAGES[2]),
    bundle(5, bundle(1, MESSAGES[1]), b"odd", MESSAGES[3]),
]
CORPUS = MESSAGES + BUNDLES


def test_corpus_decodes():
    for datagram in MESSAGES:
        address, contents = _osc.decode_message(datagram)
        assert address.startswith("/") and contents
    assert isinstance(_osc.decode_message(MESSAGES[3])[1][0], OscMessage)
    for datagram in BUNDLES:
        _osc.decode_bundle(datagram)


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("datagram", CORPUS)
def test_every_prefix(decode, datagram):
    for end in range(len(datagram)):
        decode_or_osc_error(decode, datagram[:end])


def _element_ends(datagram):
    ends, offset = [16], 16
    while offset < len(datagram):
        offset += 4 + int.from_bytes(datagram[offset:offset + 4], "big")
        ends.append(offset)
    return ends


@pytest.mark.parametrize("datagram", BUNDLES)
def test_bundle_prefix_decodes_only_at_element_boundaries(datagram):
    _, elements = _osc.decode_bundle(datagram)
    ends = _element_ends(datagram)
    for end in range(len(datagram) + 1):
        prefix = datagram[:end]
        if end in ends:
            assert _osc.decode_bundle(prefix)[1] == elements[:ends.index(end)]
        else:
            with pytest.raises(OscError):
                _osc.decode_bundle(prefix)


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("datagram", [MESSAGES[1], MESSAGES[2], MESSAGES[3], BUNDLES[2]])
def test_every_single_byte_change(decode, datagram):
    for index in range(len(datagram)):
        for value in (0x00, 0xFF, datagram[index] ^ 0x80):
            changed = datagram[:index] + bytes([value]) + datagram[index + 1:]
            decode_or_osc_error(decode, changed)


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=64))
def test_random_bytes(data):
    for decode in DECODERS:
        decode_or_osc_error(decode, data)


@settings(max_examples=500, deadline=None)
@given(
    tags=st.text(alphabet="ifdsbTFN[]hx,", max_size=8),
    payload=st.binary(max_size=48),
)
def test_random_payload_behind_valid_tags(tags, payload):
    decode_or_osc_error(_osc.decode_message, s(b"/r") + s(b"," + tags.encode()) + payload)


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=48))
def test_random_bundle_body(body):
    decode_or_osc_error(_osc.decode_bundle, HEADER + body)


@settings(max_examples=500, deadline=None)
@given(st.one_of(st.binary(max_size=48), st.binary(max_size=40).map(lambda b: HEADER + b)))
def test_random_blob_never_fails_the_message(data):
    # Whatever a well-framed blob holds, a failed nested attempt is swallowed.
    address, contents = _osc.decode_message(s(b"/b") + s(b",bi") + blob(data) + struct.pack(">i", 42))
    assert address == "/b"
    value, tail = contents
    assert tail == 42
    assert isinstance(value, (bytes, OscMessage, OscBundle))
    if isinstance(value, bytes):
        assert value == data
