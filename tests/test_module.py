"""The face of the native module: its names, docstrings and how calls bind."""

import pytest

from quillmere import _osc

EMPTY_MESSAGE_A = b"/a\x00\x00,\x00\x00\x00"


def test_module_docstring_and_public_names():
    assert _osc.__doc__ == "Native OSC encode/decode for quillmere"
    public = sorted(name for name in dir(_osc) if not name.startswith("_"))
    assert public == ["decode_bundle", "decode_message", "encode_message", "encode_message_int"]


@pytest.mark.parametrize(
    "name, signature, docstring",
    [
        ("encode_message", "encode_message(address: str, *contents) -> bytes",
         "Encode an OSC message with string address to bytes"),
        ("encode_message_int", "encode_message_int(address: int, *contents) -> bytes",
         "Encode an OSC message with int address to bytes"),
        ("decode_message", "decode_message(datagram: bytes) -> tuple",
         "Decode an OSC message datagram. Returns (address, contents)."),
        ("decode_bundle", "decode_bundle(datagram: bytes) -> tuple",
         "Decode an OSC bundle datagram. Returns (timestamp_or_None, [element_bytes, ...])."),
    ],
)
def test_function_docstrings(name, signature, docstring):
    function = getattr(_osc, name)
    assert function.__name__ == name
    assert function.__doc__ == f"{signature}\n\n{docstring}"


class StrAddress(str):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("not a number today")


class DatagramBytes(bytes):
    pass


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _osc.encode_message("/a"), EMPTY_MESSAGE_A),
        (lambda: _osc.encode_message(address="/a"), EMPTY_MESSAGE_A),
        (lambda: _osc.encode_message(StrAddress("/a")), EMPTY_MESSAGE_A),
        # Every positional argument after the address is one OSC argument; a
        # tuple among them is one array, not spread.
        (lambda: _osc.encode_message("/a", 1, 2.0, "x"),
         EMPTY_MESSAGE_A[:4] + b",ifs\x00\x00\x00\x00" + b"\x00\x00\x00\x01" + b"\x40\x00\x00\x00" + b"x\x00\x00\x00"),
        (lambda: _osc.encode_message("/a", (1, 2)),
         EMPTY_MESSAGE_A[:4] + b",[ii]\x00\x00\x00" + b"\x00\x00\x00\x01\x00\x00\x00\x02"),
        (lambda: _osc.encode_message_int(2147483647), b"\x7f\xff\xff\xff,\x00\x00\x00"),
        (lambda: _osc.encode_message_int(-2147483648), b"\x80\x00\x00\x00,\x00\x00\x00"),
        (lambda: _osc.encode_message_int(address=3), b"\x00\x00\x00\x03,\x00\x00\x00"),
        # bool and any other __index__ are implicit conversions to the integer.
        (lambda: _osc.encode_message_int(True), b"\x00\x00\x00\x01,\x00\x00\x00"),
        (lambda: _osc.encode_message_int(False), b"\x00\x00\x00\x00,\x00\x00\x00"),
        (lambda: _osc.encode_message_int(Index(5), True), b"\x00\x00\x00\x05,T\x00\x00"),
        (lambda: _osc.decode_message(datagram=EMPTY_MESSAGE_A), ("/a", [])),
        (lambda: _osc.decode_message(DatagramBytes(EMPTY_MESSAGE_A)), ("/a", [])),
        (lambda: _osc.decode_bundle(datagram=b"#bundle\x00" + bytes(7) + b"\x01"), (None, [])),
        (lambda: _osc.decode_bundle(DatagramBytes(b"#bundle\x00" + bytes(7) + b"\x01")), (None, [])),
    ],
)
def test_accepted_calls(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: _osc.encode_message(),
        lambda: _osc.encode_message(None),
        lambda: _osc.encode_message(b"/a"),
        lambda: _osc.encode_message(1),
        lambda: _osc.encode_message("\ud800"),  # no UTF-8 form
        lambda: _osc.encode_message("/a", contents=(1,)),
        lambda: _osc.encode_message(address="/a", contents=()),
        lambda: _osc.encode_message("/a", address="/b"),
        lambda: _osc.encode_message(addr="/a"),
        lambda: _osc.encode_message_int(),
        lambda: _osc.encode_message_int(None),
        lambda: _osc.encode_message_int(2147483648),
        lambda: _osc.encode_message_int(-2147483649),
        lambda: _osc.encode_message_int(2**31),
        lambda: _osc.encode_message_int(2**70),
        lambda: _osc.encode_message_int(1.0),
        lambda: _osc.encode_message_int("1"),
        lambda: _osc.encode_message_int(Index(2**31)),
        lambda: _osc.encode_message_int(RaisingIndex()),
        lambda: _osc.encode_message_int(1, contents=()),
        lambda: _osc.decode_message(),
        lambda: _osc.decode_message(None),
        lambda: _osc.decode_message("abc"),
        lambda: _osc.decode_message(bytearray(EMPTY_MESSAGE_A)),
        lambda: _osc.decode_message(memoryview(EMPTY_MESSAGE_A)),
        lambda: _osc.decode_message(b"", b""),
        lambda: _osc.decode_message(EMPTY_MESSAGE_A, datagram=EMPTY_MESSAGE_A),
        lambda: _osc.decode_message(data=EMPTY_MESSAGE_A),
        lambda: _osc.decode_bundle(),
        lambda: _osc.decode_bundle(None),
        lambda: _osc.decode_bundle(bytearray(b"#bundle\x00" + bytes(8))),
        lambda: _osc.decode_bundle(memoryview(b"#bundle\x00" + bytes(8))),
        lambda: _osc.decode_bundle(b"", b""),
    ],
)
def test_refused_calls_raise_type_error(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments") as info:
        call()
    # A refused conversion leaves nothing of its own behind: no chained error.
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


def test_refused_address_never_reaches_the_contents():
    class Watched:
        calls = 0

        def to_datagram(self):
            Watched.calls += 1
            return b""

    with pytest.raises(TypeError):
        _osc.encode_message_int(2**31, Watched())
    with pytest.raises(TypeError):
        _osc.encode_message(b"/a", Watched())
    assert Watched.calls == 0


def test_type_error_text_names_function_signature_and_argument_types():
    with pytest.raises(TypeError) as info:
        _osc.decode_message("abc")
    text = str(info.value)
    assert text.startswith(
        "decode_message(): incompatible function arguments. "
        "The following argument types are supported:\n"
    )
    assert "\n    1. decode_message(datagram: bytes) -> tuple\n\n" in text
    assert text.splitlines()[-1] == "Invoked with types: str"


def test_type_error_text_lists_keywords():
    with pytest.raises(TypeError) as info:
        _osc.encode_message("/a", contents=(1,))
    assert str(info.value).splitlines()[-1] == "Invoked with types: str, kwargs = { contents: tuple }"
