"""The native UDP reader: what it reads is what Python's socket module and the
message decoder would make of the same datagrams, for every shape of datagram."""

from __future__ import annotations

import gc
import random
import socket
import time
import tracemalloc
from collections.abc import Iterator
from typing import Any

import pytest
from refusals import decode_or_osc_error
from serving import WAIT, Serving

from quillmere import Dispatcher, OscBundle, OscError, OscMessage, _osc, osc
from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag
from quillmere.receiver import Receiver
from quillmere.udp import OscServer

_udp = pytest.importorskip("quillmere._udp", reason="built without recvmmsg()")
DatagramReader = _udp.DatagramReader

BUNDLE = OscBundle(None, [OscMessage("/in", 1)]).to_datagram()
NESTED = _osc.encode_message("/outer", _osc.encode_message("/inner", 2.5))

DATAGRAMS = [
    _osc.encode_message("/foo", 1000, "hi", 0.5),
    _osc.encode_message("/a"),
    _osc.encode_message("/t", True, False, None, b"\x01\x02", -(2**31), "ünïcode"),
    NESTED,
    BUNDLE,
    b"#bundle\x00",  # a bundle header and nothing else
    b"",
    b"/a\x00\x00",  # an address without type tags
    b"/a\x00\x00,i\x00\x00",  # an argument cut off
    b"/a\x00\x00,q\x00\x00",  # an unknown tag
    b"\xff\xfe\x00\x00,\x00\x00\x00",  # an address that is not UTF-8
    b"/a\x00\x00,s\x00\x00\xc3\x28\x00\x00",  # a string that is not UTF-8
    b"/a\x00\x00,b\x00\x00\xff\xff\xff\xff",  # a blob size far past the end
    b"/a\x00\x00,[[[i\x00\x00\x00\x00\x00\x07",
]


def receive_all(reader: Any, count: int, **options: Any) -> list[tuple[Any, ...]]:
    """Reads until ``count`` datagrams have come, within WAIT seconds."""
    items: list[tuple[Any, ...]] = []
    deadline = time.monotonic() + WAIT
    while len(items) < count and time.monotonic() < deadline:
        batch = reader.read(64, **options)
        items += batch
        if not batch:
            time.sleep(0.001)
    assert len(items) == count
    return items


@pytest.fixture
def receiving() -> Iterator[socket.socket]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock


@pytest.fixture
def sender(receiving: socket.socket) -> Iterator[socket.socket]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect(receiving.getsockname())
        yield sock


def takes_tag_string(data: bytes) -> bool:
    """Whether the package takes the datagram's tag string (or it has none):
    a ',' first and every array closed that it opens."""
    end = data.find(b"\0")
    start = end // 4 * 4 + 4
    stop = data.find(b"\0", start)
    if end < 0 or stop < 0:
        return True  # no tag string: the decoder's own error
    depth = 0
    for tag in data[start:stop][1:]:
        depth += (tag == ord("[")) - (tag == ord("]"))
        if depth < 0:
            return False
    return data[start:start + 1] == b"," and depth == 0


def expected_item(data: bytes) -> tuple[Any, Any]:
    """(address, contents) as the reader should give them for ``data``."""
    if data.startswith(b"#bundle\x00"):
        return None, None
    if not takes_tag_string(data):
        return None, False
    decoded = decode_or_osc_error(_osc.decode_message, data)
    return (None, False) if decoded is None else decoded


def test_items_are_what_the_decoder_makes_of_each_datagram(receiving: socket.socket, sender: socket.socket) -> None:
    for data in DATAGRAMS:
        sender.send(data)
    items = receive_all(DatagramReader(receiving.fileno()), len(DATAGRAMS))
    for data, (address, contents, from_, raw) in zip(DATAGRAMS, items):
        assert raw == data
        assert from_ == sender.getsockname()
        assert (address, contents) == expected_item(data), data


def test_random_datagrams_read_as_the_decoder_reads_them(receiving: socket.socket, sender: socket.socket) -> None:
    rng = random.Random(20261215)
    reader = DatagramReader(receiving.fileno())
    for _ in range(20):  # 20 bursts of 50: well within the receive queue
        burst = []
        for _ in range(50):
            data = bytearray(rng.choice(DATAGRAMS) or b"/x\x00\x00,\x00\x00\x00")
            for _ in range(rng.randrange(3)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            burst.append(bytes(data[: rng.randrange(len(data) + 1)]))
        for data in burst:
            sender.send(data)
        for data, (address, contents, _from, raw) in zip(burst, receive_all(reader, len(burst))):
            assert raw == data
            assert (address, contents) == expected_item(data), data


TYPED = [
    OscMessage("/t", 2**40, -(2**63), Int64(7), Double(0.25), TimeTag(5), Char("é"), Symbol("s"),
               Midi(1, 2, 3, 4), Rgba(5, 6, 7, 8), Impulse(), [Int64(1), [Impulse()]], 1, "x"),
    OscMessage("/u", TimeTag(1)),
]


def test_with_the_typed_value_classes_it_reads_them_as_the_package_does(
    receiving: socket.socket, sender: socket.socket
) -> None:
    reader = DatagramReader(receiving.fileno(), values=osc._TYPED_VALUES)
    for message in TYPED:
        sender.send(message.to_datagram())
    for message, (address, contents, _from, _raw) in zip(TYPED, receive_all(reader, len(TYPED))):
        # 'h' reads as an int and 'd' as a float, as the package's reader gives them.
        expected = osc._python_message_from_datagram(OscMessage, message.to_datagram())
        assert (address, contents) == (expected.address, list(expected.args))
        assert [type(value) for value in contents] == [type(value) for value in expected.args]
    # Changed and cut short: as the servers' field reader reads them, or left
    # to the package (False) where it declines.
    rng = random.Random(20261216)
    burst = []
    for _ in range(200):
        data = bytearray(rng.choice(TYPED).to_datagram())
        for _ in range(rng.randrange(3)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        burst.append(bytes(data[: rng.randrange(len(data) + 1)]))
    for start in range(0, len(burst), 50):
        for data in burst[start:start + 50]:
            sender.send(data)
        for data, (address, contents, _from, raw) in zip(burst[start:start + 50], receive_all(reader, 50)):
            assert raw == data
            if data.startswith(b"#bundle\x00"):
                assert (address, contents) == (None, None)
                continue
            try:
                expected = osc.message_fields(data) if takes_tag_string(data) else (None, False)
            except (OscError, RuntimeError):
                expected = (None, False)
            assert (address, contents) == tuple(expected), data


def test_without_decoding_every_datagram_comes_undecoded(receiving: socket.socket, sender: socket.socket) -> None:
    sender.send(DATAGRAMS[0])
    [item] = receive_all(DatagramReader(receiving.fileno()), 1, decode=False)
    assert item[:2] == (None, None) and item[3] == DATAGRAMS[0]


def other_senders(count: int, family: int, host: str) -> list[socket.socket]:
    sockets = []
    for _ in range(count):
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.bind((host, 0))
        sockets.append(sock)
    return sockets


@pytest.mark.parametrize(
    "family, bind_host, send_host",
    [
        (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
        (socket.AF_INET6, "::1", "::1"),
        (socket.AF_INET6, "::", "127.0.0.1"),  # dual-stack: IPv4 senders as ::ffff:127.0.0.1
    ],
    ids=["ipv4", "ipv6", "dual-stack"],
)
# 3 peers in turn: each found again in the reader's table; 20: more peers than
# it keeps tuples for, each evicted before it sends again.
@pytest.mark.parametrize("peers", [3, 20])
def test_senders_are_the_socket_modules_tuples(family: int, bind_host: str, send_host: str, peers: int) -> None:
    # The same senders reach a native reader and a socket read by
    # recvfrom(); both must name each sender alike.
    sockets = []
    try:
        for _ in range(2):
            sock = socket.socket(family, socket.SOCK_DGRAM)
            if bind_host == "::":
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.bind((bind_host, 0))
            sockets.append(sock)
        native, plain = sockets
        send_family = socket.AF_INET if send_host == "127.0.0.1" else socket.AF_INET6
        senders = other_senders(peers, send_family, send_host)
        sockets += senders
        order = senders * 3
        for sock in order:
            sock.sendto(b"/x\x00\x00,\x00\x00\x00", (send_host, native.getsockname()[1]))
            sock.sendto(b"/x\x00\x00,\x00\x00\x00", (send_host, plain.getsockname()[1]))
        plain.settimeout(WAIT)
        expected = [plain.recvfrom(64)[1] for _ in order]
        got = [item[2] for item in receive_all(DatagramReader(native.fileno()), len(order))]
        assert got == expected
    finally:
        for sock in sockets:
            sock.close()


def test_one_sender_tuple_per_peer(receiving: socket.socket, sender: socket.socket) -> None:
    for _ in range(5):
        sender.send(b"/x\x00\x00,\x00\x00\x00")
    senders = [item[2] for item in receive_all(DatagramReader(receiving.fileno()), 5)]
    assert all(address is senders[0] for address in senders)


def test_read_takes_at_most_what_is_asked_and_what_its_slots_hold(
    receiving: socket.socket, sender: socket.socket
) -> None:
    reader = DatagramReader(receiving.fileno(), slots=3)
    assert reader.read(64) == []  # nothing queued: no wait
    for index in range(10):
        sender.send(_osc.encode_message("/n", index))
    time.sleep(0.05)
    assert len(reader.read(2)) == 2
    assert len(reader.read(64)) == 3
    rest = receive_all(reader, 5)
    assert [item[1] for item in rest] == [[index] for index in range(5, 10)]


def test_a_datagram_longer_than_a_slot_is_refused_with_the_reason(
    receiving: socket.socket, sender: socket.socket
) -> None:
    data = _osc.encode_message("/long", "x" * 40)
    sender.send(data)
    [item] = receive_all(DatagramReader(receiving.fileno(), slot_size=16), 1)
    assert item == (None, "OSC datagram larger than 16 bytes", sender.getsockname(), data[:16])

    refused: list[tuple[bytes, Any, Exception]] = []
    receiver = Receiver(Dispatcher(), lambda *report: refused.append(report))
    assert receiver.datagrams_read([item]) == 1
    [(raw, _from, error)] = refused
    assert raw == data[:16] and isinstance(error, OscError) and str(error) == item[1]


@pytest.mark.parametrize(
    "options, error",
    [
        ({"slots": 0}, "slots must be from 1 to 1024"),
        ({"slots": 1025}, "slots must be from 1 to 1024"),
        ({"slot_size": 0}, "slot_size must be from 1 to 65536"),
        ({"slot_size": 65537}, "slot_size must be from 1 to 65536"),
    ],
)
def test_bad_sizes_are_refused(receiving: socket.socket, options: dict[str, int], error: str) -> None:
    with pytest.raises(ValueError, match=error):
        DatagramReader(receiving.fileno(), **options)


def test_only_ip_sockets_are_read() -> None:
    first, second = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    with first, second, pytest.raises(ValueError, match="IPv4 or IPv6"):
        DatagramReader(first.fileno())
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fd = sock.fileno()
    sock.close()
    with pytest.raises(OSError):
        DatagramReader(fd)


def test_a_socket_closed_under_the_reader_raises(receiving: socket.socket) -> None:
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reader = DatagramReader(other.fileno())
    other.close()
    with pytest.raises(OSError):
        reader.read(8)


def test_reading_keeps_no_references(receiving: socket.socket, sender: socket.socket) -> None:
    # Every kind of item, again and again: a leaked object per datagram
    # would grow the traced memory by far more than the bound.
    reader = DatagramReader(receiving.fileno())

    def one_round() -> None:
        for data in DATAGRAMS:
            sender.send(data)
        receive_all(reader, len(DATAGRAMS))

    for _ in range(50):
        one_round()
    tracemalloc.start()
    try:
        growth = []
        for _ in range(3):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(200):
                one_round()
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    assert min(growth) < 64 * 1024, growth


def test_a_server_stopped_within_a_batch_keeps_the_rest_for_its_next_run() -> None:
    # Queued before serving starts, the four datagrams are read in one go;
    # the handler stops the server at the second.
    handled: list[str] = []
    dispatcher = Dispatcher()
    server = OscServer("127.0.0.1", 0, dispatcher)
    dispatcher.map("/*", lambda address, *args: handled.append(address))
    dispatcher.map("/stop", lambda address: server.shutdown())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for address in ["/a", "/stop", "/b", "/c"]:
            sock.sendto(_osc.encode_message(address), server.server_address)
        time.sleep(0.05)
        with server:
            server.serve_forever(poll_interval=0.05)
            assert handled == ["/a", "/stop"]
            with Serving(server, poll_interval=0.05):
                deadline = time.monotonic() + WAIT
                while len(handled) < 4 and time.monotonic() < deadline:
                    time.sleep(0.01)
            assert handled == ["/a", "/stop", "/b", "/c"]


def test_the_server_reads_through_the_native_reader() -> None:
    with OscServer("127.0.0.1", 0, Dispatcher()) as server:
        assert isinstance(server._reader, DatagramReader)
