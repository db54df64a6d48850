"""No silent wrong results: a str holding a zero byte is never written, and
a type tag string without its ',' or with unbalanced arrays is never read,
on every path of the package. The _osc module itself keeps reading and
writing them as it always has (test_decode_message.py holds its cases)."""

from __future__ import annotations

import asyncio
import queue
import socket
import struct
import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from serving import WAIT, Serving

from quillmere import Dispatcher, OscBundle, OscError, OscMessage, Symbol, _osc, decode_datagram, osc, wire
from quillmere.aio import AsyncOscTcpClient, AsyncOscTcpServer, AsyncOscUdpClient, AsyncOscUdpServer
from quillmere.cli import main as cli_main
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscClient, OscServer

try:
    from quillmere import _packets
except ImportError:  # a build without it
    _packets = None  # type: ignore[assignment]


def s(text: bytes) -> bytes:
    return text + b"\0" * (4 - len(text) % 4)


def i32(value: int) -> bytes:
    return struct.pack(">i", value)


ADDR = s(b"/a")

# ---------------------------------------------------------------- writing

# (address, args, the position the error names)
ZERO_BYTE_STRINGS = [
    pytest.param("/a", ("tes\0", 5), "argument 1: str 'tes\\\\x00'", id="str-then-int"),
    pytest.param("/a", ("ab\0cdefg", 5), "argument 1: str 'ab\\\\x00cdefg'", id="str-long-tail"),
    pytest.param("/a", (1, "x", "\0"), "argument 3: str", id="zero-byte-alone-third"),
    pytest.param("/a", (1, [2, ["x\0"]]), "argument 2\\[1\\]\\[0\\]: str", id="inside-arrays"),
    pytest.param("/a", (1, ("é\0",)), "argument 2\\[0\\]: str", id="latin-1-text-in-tuple"),
    pytest.param("/a", ("€\0",), "argument 1: str", id="two-byte-text"),
    pytest.param("/a", ("😀\0",), "argument 1: str", id="four-byte-text"),
    pytest.param("/a", (type("Text", (str,), {})("a\0"),), "argument 1: str", id="str-subclass"),
    pytest.param("/a", (2**40, "x\0"), "argument 2: str", id="with-int64"),
    pytest.param("/a", (Symbol("sym\0"),), "argument 1: str", id="symbol"),
    pytest.param("/a\0b", (1,), "OSC address '/a\\\\x00b'", id="address"),
    pytest.param("\0", (), "OSC address", id="address-zero-byte-only"),
]


def _message(address: str, args: tuple[Any, ...]) -> bytes:
    return OscMessage(address, *args).to_datagram()


def _in_bundle(address: str, args: tuple[Any, ...]) -> bytes:
    return OscBundle(None, [OscMessage("/ok"), OscBundle(1.0, [OscMessage(address, *args)])]).to_datagram()


def _as_blob(address: str, args: tuple[Any, ...]) -> bytes:
    return OscMessage("/outer", OscMessage(address, *args)).to_datagram()


def _wire(address: str, args: tuple[Any, ...]) -> bytes:
    return wire.encode_message(address, args)


@pytest.mark.parametrize("write", [_message, _in_bundle, _as_blob, _wire])
@pytest.mark.parametrize(("address", "args", "where"), ZERO_BYTE_STRINGS)
def test_every_writer_refuses_a_str_holding_a_zero_byte(
    write: Callable[[str, tuple[Any, ...]], bytes], address: str, args: tuple[Any, ...], where: str
) -> None:
    with pytest.raises(ValueError, match=f"^{where}.*holds a zero byte, which OSC strings cannot carry"):
        write(address, args)


@pytest.mark.parametrize(
    "checked_writer",
    [pytest.param(osc._python_checked_writer, id="python"),
     pytest.param(getattr(_packets, "checked_writer", None), id="native",
                  marks=pytest.mark.skipif(_packets is None, reason="built without _packets"))],
)
def test_checked_writer_declines_every_zero_byte_and_nothing_else(checked_writer: Any) -> None:
    write, write_int = checked_writer(_osc.encode_message), checked_writer(_osc.encode_message_int)
    for param in ZERO_BYTE_STRINGS:
        address, args, _where = param.values
        if not any(isinstance(value, Symbol) for value in args):  # typed values are the writer's own check
            assert write(address, args) is None, param.id
    for args in [(), ("", "x", "é", "€", "😀", "\x01"), (b"\0\0", [b"\0"], 0, None), ([[[[]]]],),
                 tuple(range(40)) + ("x",)]:
        assert write("/a", args) == _osc.encode_message("/a", *args), args
    assert write_int(7, ("ok", ["x"])) == _osc.encode_message_int(7, "ok", ["x"])
    assert write_int(7, ("o\0k",)) is None
    with pytest.raises(TypeError):
        write("/a", (object(),))  # what the encoder raises comes through


def test_strings_near_the_refused_ones_still_write_as_the_native_encoder_does() -> None:
    # Control characters other than the zero byte, and zero bytes in blobs, are
    # what OSC carries.
    args = ("\x01\x7f", "é€😀", "", b"\0\0\0", ["x", ("y",)])
    assert OscMessage("/a\x01", *args).to_datagram() == _osc.encode_message("/a\x01", *args)
    assert OscMessage("/a", *args).to_datagram() == (
        ADDR + s(b",sssb[s[s]]") + s(b"\x01\x7f") + s("é€😀".encode()) + s(b"") + i32(3) + b"\0\0\0\0"
        + s(b"x") + s(b"y")
    )


def test_the_native_module_still_writes_what_it_is_given() -> None:
    # Its behaviour stays as it was: the check is the package's.
    assert _osc.encode_message("/a", "tes\0", 5) == ADDR + s(b",si") + b"tes\0\0\0\0\0" + i32(5)


BAD_PACKETS = [OscMessage("/a", "tes\0", 5), OscBundle(None, [OscMessage("/a\0")])]
GOOD_PACKET = OscMessage("/after", 1)


def _tcp_first_frame(listener: socket.socket) -> bytes:
    connection, _ = listener.accept()
    with connection:
        connection.settimeout(WAIT)
        size = b""
        while len(size) < 4:
            size += connection.recv(4 - len(size))
        data = b""
        while len(data) < int.from_bytes(size, "big"):
            data += connection.recv(int.from_bytes(size, "big") - len(data))
        return data


@pytest.mark.parametrize("kind", ["tcp", "async-udp", "async-tcp"])
def test_other_clients_refuse_before_anything_is_sent(kind: str) -> None:
    family = socket.SOCK_DGRAM if kind == "async-udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, family) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(WAIT)
        host, port = listener.getsockname()
        if family == socket.SOCK_STREAM:
            listener.listen(1)
        received: list[bytes] = []
        reading = threading.Thread(
            target=lambda: received.append(listener.recv(100) if kind == "async-udp" else _tcp_first_frame(listener)))
        reading.start()
        try:
            if kind == "tcp":
                with OscTcpClient(host, port) as client:
                    for packet in BAD_PACKETS:
                        with pytest.raises(ValueError, match="zero byte"):
                            client.send(packet)
                    client.send(GOOD_PACKET)
            else:
                async def run() -> None:
                    if kind == "async-udp":
                        async with AsyncOscUdpClient(host, port) as udp:
                            for packet in BAD_PACKETS:
                                with pytest.raises(ValueError, match="zero byte"):
                                    await udp.send(packet)
                            await udp.send(GOOD_PACKET)
                            await asyncio.sleep(0.05)
                    else:
                        async with AsyncOscTcpClient(host, port) as tcp:
                            for packet in BAD_PACKETS:
                                with pytest.raises(ValueError, match="zero byte"):
                                    await tcp.send(packet)
                            await tcp.send(GOOD_PACKET)

                asyncio.run(asyncio.wait_for(run(), WAIT))
        finally:
            reading.join(WAIT)
    assert received == [GOOD_PACKET.to_datagram()]


def test_clients_refuse_before_anything_is_sent() -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(0.2)
        with OscClient(*listener.getsockname()) as client:
            with pytest.raises(ValueError, match="argument 1: str 'tes"):
                client.send(OscMessage("/a", "tes\0", 5))
            with pytest.raises(ValueError, match="OSC address"):
                client.send(OscBundle(None, [OscMessage("/a\0")]))
            client.send(OscMessage("/after", 1))
        # The first datagram to arrive is the good one: nothing was sent before it.
        assert listener.recv(100) == OscMessage("/after", 1).to_datagram()


@pytest.mark.parametrize(
    ("argv", "text"),
    [
        (["encode", "/a", "x\0y"], "argument 1: str 'x\\x00y' holds a zero byte"),
        (["encode", "--types", "is", "/a", "1", "\0"], "argument 2: str '\\x00' holds a zero byte"),
        (["encode", "/a\0"], "OSC address '/a\\x00' holds a zero byte"),
        (["send", "127.0.0.1", "9", "/a", "x\0"], "argument 1: str 'x\\x00' holds a zero byte"),
    ],
)
def test_command_line_refuses_a_zero_byte_as_a_wrong_command_line(
    argv: list[str], text: str, capsys: pytest.CaptureFixture[str]
) -> None:
    # A real command line cannot carry a zero byte; main() called from Python can.
    assert cli_main(argv) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert text in captured.err


# ---------------------------------------------------------------- reading

COMMA = "does not begin with ','"
CLOSES = "closes an array it did not open"
OPEN = "leaves an array open"

# Datagrams the package's readers refuse, golden bytes, with the reason.
BAD_TAG_STRINGS = [
    # ',' corrupted to a zero byte: the native decoder reads OscMessage('/tmp').
    pytest.param(bytes.fromhex("2F746D70 00000000 00000000 00000005"), COMMA, id="comma-zeroed"),
    pytest.param(ADDR + b"\0\0\0\0", COMMA, id="empty-tag-string"),
    pytest.param(ADDR + s(b"i") + i32(5), COMMA, id="no-comma"),
    pytest.param(ADDR + s(b"xi") + i32(5), COMMA, id="other-first-char"),
    pytest.param(ADDR + s(b"[]]"), COMMA, id="brackets-without-comma"),
    pytest.param(ADDR + s(b"h") + bytes(8), COMMA, id="no-comma-extended-tag"),
    pytest.param(ADDR + s(b",[]]"), CLOSES, id="extra-close"),
    pytest.param(ADDR + s(b",]i") + i32(1), CLOSES, id="stray-close-first"),
    pytest.param(ADDR + s(b",][") , CLOSES, id="close-before-open"),
    pytest.param(ADDR + s(b",[[]"), OPEN, id="open-left"),
    pytest.param(ADDR + s(b",[i") + i32(1), OPEN, id="open-to-the-end"),
    pytest.param(ADDR + s(b",[h") + bytes(8), OPEN, id="open-extended-tag"),
]

# Datagrams next to those that every reader takes.
GOOD = [
    pytest.param(ADDR + s(b",") , OscMessage("/a"), id="comma-only"),
    pytest.param(ADDR + s(b",[]") , OscMessage("/a", []), id="empty-array"),
    pytest.param(ADDR + s(b",[i[]]i") + i32(1) + i32(2), OscMessage("/a", [1, []], 2), id="nested-arrays"),
    pytest.param(ADDR + s(b",[h]") + bytes(7) + b"\x09", OscMessage("/a", [9]), id="extended-in-array"),
]


def _bundle(*elements: bytes) -> bytes:
    return b"#bundle\0" + bytes(7) + b"\x01" + b"".join(len(e).to_bytes(4, "big") + e for e in elements)


def _from_fields(address: str, contents: list[Any]) -> OscMessage:
    return OscMessage(address, *contents)


# (reader, whether it says why): the field readers stand in for the native
# decoder on the servers' fast path; the native one only declines, and the
# package's reader then says why.
READERS: list[Any] = [
    pytest.param(OscMessage.from_datagram, True, id="OscMessage.from_datagram"),
    pytest.param(lambda data: OscMessage.from_datagram(data, allow_missing_type_tags=True), True,
                 id="OscMessage.from_datagram-allow-missing"),
    pytest.param(lambda data: osc._python_message_from_datagram(OscMessage, data), True, id="OscMessage-python"),
    pytest.param(lambda data: OscMessage.from_datagram(bytearray(data)), True, id="OscMessage-bytearray"),
    pytest.param(decode_datagram, True, id="decode_datagram"),
    pytest.param(lambda data: decode_datagram(data, allow_missing_type_tags=True), True,
                 id="decode_datagram-allow-missing"),
    pytest.param(osc._python_decode_datagram, True, id="decode_datagram-python"),
    pytest.param(lambda data: OscBundle.from_datagram(_bundle(OscMessage("/ok").to_datagram(), data)).contents[1],
                 True, id="OscBundle.from_datagram-element"),
    pytest.param(lambda data: decode_datagram(_bundle(_bundle(data))).contents[0].contents[0], True,
                 id="decode_datagram-nested-bundle"),
    pytest.param(lambda data: osc._python_bundle_from_datagram(OscBundle, _bundle(data)).contents[0], True,
                 id="OscBundle-python"),
    pytest.param(lambda data: _from_fields(*osc._python_message_fields(data)), True, id="message_fields-python"),
    pytest.param(lambda data: _from_fields(*_packets.message_fields(data)), False, id="message_fields-native",
                 marks=pytest.mark.skipif(_packets is None, reason="built without _packets")),
    pytest.param(lambda data: _from_fields(*osc.message_fields(data)), False, id="message_fields-servers"),
]


@pytest.mark.parametrize(("read", "says_why"), READERS)
@pytest.mark.parametrize(("data", "reason"), BAD_TAG_STRINGS)
def test_every_reader_refuses_a_tag_string_without_comma_or_balanced_arrays(
    read: Callable[[bytes], Any], says_why: bool, data: bytes, reason: str
) -> None:
    with pytest.raises(OscError) as refused:
        read(data)
    if says_why:
        assert reason in str(refused.value)


@pytest.mark.parametrize(("read", "says_why"), READERS)
@pytest.mark.parametrize(("data", "expected"), GOOD)
def test_every_reader_takes_well_formed_tag_strings(
    read: Callable[[bytes], Any], says_why: bool, data: bytes, expected: OscMessage, request: pytest.FixtureRequest
) -> None:
    if "message_fields-native" in request.node.name and b"h" in data:
        pytest.skip("this field reader leaves extended tags to the package's reader")
    assert read(data) == expected


def test_the_raw_reader_refuses_them_too() -> None:
    # What the command line's decode and dump print from.
    for param in BAD_TAG_STRINGS:
        data, reason = param.values
        with pytest.raises(OscError, match=reason.replace("(", "\\(").replace("[", "\\[")):
            wire.read_message(data)
    assert wire.read_message(ADDR + s(b",[i]") + i32(4)).args == [wire.Arg("[", [wire.Arg("i", 4)])]


def test_a_datagram_of_only_a_padded_address_is_still_a_message_without_arguments() -> None:
    for data in (b"/tmp\0\0\0\0", b"/ab\0", b"/abcdefg\0\0\0\0"):
        address = data.rstrip(b"\0").decode()
        assert OscMessage.from_datagram(data, allow_missing_type_tags=True) == OscMessage(address)
        assert decode_datagram(data, allow_missing_type_tags=True) == OscMessage(address)
        with pytest.raises(OscError, match="missing null terminator"):
            OscMessage.from_datagram(data)


def test_the_native_module_still_reads_them_as_it_did() -> None:
    assert _osc.decode_message(bytes.fromhex("2F746D70 00000000 00000000 00000005")) == ("/tmp", [])
    assert _osc.decode_message(ADDR + s(b",[]]")) == ("/a", [[]])
    assert _osc.decode_message(ADDR + s(b",[i") + i32(1)) == ("/a", [[1]])


# ---------------------------------------------------------------- servers


class Seen:
    def __init__(self) -> None:
        self.messages: queue.Queue[tuple[str, tuple[Any, ...]]] = queue.Queue()
        self.errors: queue.Queue[Exception] = queue.Queue()

    def dispatcher(self) -> Dispatcher:
        dispatcher = Dispatcher()
        dispatcher.set_default_handler(lambda address, *args: self.messages.put((address, args)))
        return dispatcher

    def error(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.errors.put(exc)

    def check(self) -> None:
        """Each bad datagram was refused for its reason and reached no
        handler; the good one after them did."""
        for param in BAD_TAG_STRINGS:
            assert param.values[1] in str(self.errors.get(timeout=WAIT)), param.id
        for param in BAD_TAG_STRINGS:  # each also inside a bundle
            assert param.values[1] in str(self.errors.get(timeout=WAIT)), param.id
        assert self.messages.get(timeout=WAIT) == ("/ok", (1,))
        assert self.messages.empty() and self.errors.empty()


def _datagrams() -> list[bytes]:
    return [
        *(param.values[0] for param in BAD_TAG_STRINGS),
        *(_bundle(param.values[0]) for param in BAD_TAG_STRINGS),
        OscMessage("/ok", 1).to_datagram(),
    ]


@pytest.fixture(params=["native reader", "socket module"])
def udp_server(request: pytest.FixtureRequest) -> Iterator[tuple[OscServer, Seen]]:
    seen = Seen()
    server = OscServer("127.0.0.1", 0, seen.dispatcher(), seen.error)
    if request.param == "socket module":
        server._reader = None
    elif server._reader is None:
        server.close()
        pytest.skip("built without the native reader")
    with Serving(server):
        yield server, seen


def test_udp_server_refuses_them_and_goes_on(udp_server: tuple[OscServer, Seen]) -> None:
    server, seen = udp_server
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for data in _datagrams():
            sock.sendto(data, server.server_address)
    seen.check()


def test_tcp_server_refuses_them_and_goes_on() -> None:
    seen = Seen()
    server = OscTcpServer("127.0.0.1", 0, seen.dispatcher(), seen.error)
    with Serving(server, poll_interval=0.05), OscTcpClient(*server.server_address[:2]) as client:
        for data in _datagrams():
            client.send_datagram(data)
        seen.check()


@pytest.mark.parametrize("kind", ["udp", "tcp"])
def test_asyncio_servers_refuse_them_and_go_on(kind: str) -> None:
    seen = Seen()

    async def run() -> None:
        server_class = AsyncOscUdpServer if kind == "udp" else AsyncOscTcpServer
        server = server_class("127.0.0.1", 0, seen.dispatcher(), seen.error)
        await server.start()
        try:
            datagrams = _datagrams()
            if kind == "udp":
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    for data in datagrams:
                        sock.sendto(data, server.server_address)
            else:
                reader, writer = await asyncio.open_connection(*server.server_address[:2])
                writer.write(b"".join(len(data).to_bytes(4, "big") + data for data in datagrams))
                await writer.drain()
            for _ in range(200):  # bounded: up to 2 s for everything to arrive
                if seen.messages.qsize():
                    break
                await asyncio.sleep(0.01)
            if kind == "tcp":
                writer.close()
        finally:
            await server.stop()

    asyncio.run(asyncio.wait_for(run(), WAIT))
    seen.check()


@pytest.mark.parametrize(("data", "reason"), BAD_TAG_STRINGS)
def test_command_line_decode_refuses_them(
    data: bytes, reason: str, tmp_path: Any, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "in.osc"
    path.write_bytes(data)
    assert cli_main(["decode", str(path)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(f"quillmere decode: error: not an OSC datagram ({len(data)} bytes): OSC type tag")
    assert reason in captured.err


def test_python_osc_refuses_the_same_tag_strings_and_reads_the_good_ones_alike() -> None:
    # The baseline most users come from draws the line where the package does.
    parser = pytest.importorskip("pythonosc.osc_message")
    for param in BAD_TAG_STRINGS:
        data = param.values[0]
        if b"h" in data:
            continue  # python-osc's own tag set
        with pytest.raises(parser.ParseError):
            parser.OscMessage(data)
    for param in GOOD:
        data, expected = param.values
        assert OscMessage(expected.address, *parser.OscMessage(data).params) == expected, param.id
