"""_osc.decode_message's two ways in, and the reading of strings of every length.

A positional bytes argument takes a direct entry point; any other call (a
keyword, a bytes subclass) takes nanobind's. Both must give the same values,
and the same exception with the same text, for every datagram.
"""

import struct

import pytest

from quillmere import _osc
from quillmere.exceptions import OscError


def s(text: bytes) -> bytes:
    return text + b"\x00" * (4 - len(text) % 4)


def blob(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)


class Bytes(bytes):
    pass


DATAGRAMS = [
    s(b"/foo") + s(b",isf") + struct.pack(">i", 1000) + s(b"hi") + struct.pack(">f", 0.5),
    s(b"/a") + s(b","),
    s(b"/a") + s(b""),  # an empty tag string: no arguments
    s(b"/a") + s(b",dTFNb") + struct.pack(">d", -2.5) + blob(b"\x01\x02\x03"),
    s(b"/a") + s(b",[i[s]]f") + struct.pack(">i", 7) + s(b"x") + struct.pack(">f", 1.0),
    s(b"/a") + s(b",i]i") + struct.pack(">ii", 1, 2),  # a stray ']'
    s(b"/n") + s(b",b") + blob(s(b"/in") + s(b",i") + struct.pack(">i", 3)),  # a nested message
    s("/ünï".encode()) + s(b",s") + s("wörd\u0101".encode()),
    # Malformed: each fails with its own text.
    b"",
    b"/foo",
    s(b"/foo") + b",i",
    s(b"/foo") + s(b",i"),
    s(b"/foo") + s(b",is") + struct.pack(">i", 1) + b"ab",
    s(b"/foo") + s(b",h") + b"\x00" * 8,
    s(b"/foo") + s(b",b") + struct.pack(">I", 1 << 31),
    s(b"/foo") + s(b",b") + struct.pack(">I", 3) + b"abc",  # zero fill missing
    s(b"/foo") + s(b",x"),
    s(b"/\xff\xfe") + s(b","),  # an address that is not UTF-8
    s(b"/a") + s(b",s") + s(b"\xc3"),  # a string that is not UTF-8
]


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # the class and the text are what is compared
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize("datagram", DATAGRAMS)
def test_both_entry_points_agree(datagram):
    direct = outcome(lambda: _osc.decode_message(datagram))
    assert outcome(lambda: _osc.decode_message(datagram=datagram)) == direct
    assert outcome(lambda: _osc.decode_message(Bytes(datagram))) == direct


def test_entry_point_errors():
    assert outcome(lambda: _osc.decode_message(DATAGRAMS[-4]))[:2] == ("error", OscError)
    with pytest.raises(OscError, match="missing null terminator"):
        _osc.decode_message(b"/foo")
    # Not bytes: nanobind's own refusal, on either path.
    for call in (lambda: _osc.decode_message(bytearray(DATAGRAMS[0])), lambda: _osc.decode_message(),
                 lambda: _osc.decode_message(DATAGRAMS[0], DATAGRAMS[0])):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def _reference(datagram: bytes):
    """The address and no arguments, or the error, read plainly: each string
    runs to its first zero byte, the next starts after the fill to a multiple
    of 4, and one that starts at the end is missing; the tag string's fill
    must be there."""
    end = datagram.find(b"\x00")
    if end < 0:
        return ("error", OscError, "OSC string missing null terminator")
    start = (end + 4) & ~3
    tags_end = datagram.find(b"\x00", start) if start < len(datagram) else -1
    if tags_end < 0:
        return ("error", OscError, "OSC string missing null terminator")
    if (tags_end + 4) & ~3 > len(datagram):
        return ("error", OscError, "payload too small for type tags")
    return ("value", (datagram[:end].decode(), []))


# Texts whose bytes reach past the words read in place and into the search
# beyond, with bytes just above zero and above 0x7f on the way.
TEXTS = ["x", "\x01", "é", "\u0101\x01", "aé\x7f\x01"]


@pytest.mark.parametrize("unit", TEXTS)
def test_strings_of_every_length(unit):
    for length in range(0, 72):
        text = (unit * length)[:length]
        address = "/" + text
        datagram = s(address.encode()) + s(b",s") + s(text.encode())
        assert _osc.decode_message(datagram) == (address, [text])
        # Every cut of the address and tag strings, on both sides of each boundary.
        head = s(address.encode()) + s(b",")
        for cut in range(len(head) + 1):
            assert outcome(lambda: _osc.decode_message(head[:cut])) == _reference(head[:cut]), (length, cut)
