"""A blob that reads both as a bundle and as a message makes the decoder try
both; nesting such blobs must not make the work double at every level."""

import pytest

import quillmere.osc as osc_module
from quillmere import OscBundle, OscMessage, _osc

HEADER = b"#bundle\x00"
# As a time tag these 8 bytes are junk; as the type tags of a message whose
# address is "#bundle" they declare one blob whose size field is the bundle's
# first element size, so the blob and the element are the same bytes.
DUAL_TAGS = b",bNNN\x00\x00\x00"
STRAY = b"\x01\x01\x01"  # makes the bundle reading fail after its first element


def be32(n):
    return n.to_bytes(4, "big")


def doubling_blob(levels):
    packet = _osc.encode_message("/leaf", 1)
    for _ in range(levels):
        element = _osc.encode_message("/e", packet)
        packet = HEADER + DUAL_TAGS + be32(len(element)) + element + STRAY
    return packet


@pytest.fixture
def built(monkeypatch):
    """Counts every OscMessage / OscBundle the decoder builds."""
    calls = []

    class CountingMessage(OscMessage):
        __slots__ = ()

        def __init__(self, *args):
            calls.append("m")
            super().__init__(*args)

    class CountingBundle(OscBundle):
        __slots__ = ()

        def __init__(self, *args, **kwargs):
            calls.append("b")
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(osc_module, "OscMessage", CountingMessage)
    monkeypatch.setattr(osc_module, "OscBundle", CountingBundle)
    return calls


@pytest.mark.parametrize("levels", [4, 8, 12])
def test_shared_inner_blobs_are_decoded_once(built, levels):
    address, contents = _osc.decode_message(_osc.encode_message("/dual", doubling_blob(levels)))
    assert address == "/dual"
    # Every level is read as the "#bundle" message whose blob holds the next
    # level's "/e" message; without sharing the attempts, 8 levels build
    # hundreds of objects.
    assert isinstance(contents[0], OscMessage)
    assert contents[0].address == "#bundle"
    assert len(built) <= 2 * levels + 2


def test_result_matches_a_plain_reading():
    # The same structure without the stray bytes is a valid bundle chain; with
    # them, each level falls back to the message reading.
    blob = doubling_blob(3)
    message = _osc.decode_message(_osc.encode_message("/dual", blob))[1][0]
    inner = message.args[0]
    assert inner.address == "/e"
    assert inner.args[0].address == "#bundle"


def test_a_shared_element_that_failed_stays_bytes_in_the_other_reading():
    # Read as a bundle, the blob's one element is a message cut short, and the
    # bundle fails. Read as a message ("#bundle", an int, a blob), its blob is
    # those very bytes: the failure is remembered, not tried again, and the
    # blob stays bytes.
    element = b"/x\x00\x00,i\x00\x00"
    dual = HEADER + b",ib\x00" + be32(7) + be32(len(element)) + element
    assert _osc.decode_bundle(dual)[1] == [element]
    assert _osc.decode_message(_osc.encode_message("/o", dual)) == ("/o", [OscMessage("#bundle", 7, element)])
