"""The four clients side by side: send_message() bytes, receive()'s shape and
request(), against a scripted peer on loopback; and Midi and Rgba unpacked
as python-osc's 4-tuples."""

from __future__ import annotations

import asyncio
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Optional

import pytest
from serving import WAIT

from quillmere import OscBundle, OscMessage
from quillmere.aio import AsyncOscTcpClient, AsyncOscUdpClient
from quillmere.exceptions import OscError
from quillmere.osc import message_datagram
from quillmere.replies import SetAside, find_reply
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient
from quillmere.values import Int64, Midi, Rgba, Symbol

HOST = "127.0.0.1"
KINDS = ["udp", "tcp", "aio-udp", "aio-tcp"]


def size_frame(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


# ---------------------------------------------------------------- a peer that answers as scripted


class Peer:
    """A UDP socket, or a TCP listener taking one connection (size framing),
    on its own thread: it records every packet the client sends and answers
    each with ``answers`` (datagrams, framed over TCP)."""

    def __init__(self, transport: str) -> None:
        self.transport = transport
        self.received: queue.Queue[bytes] = queue.Queue()
        self.answers: list[bytes] = []
        self._stop = threading.Event()
        kind = socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind((HOST, 0))
        self.sock.settimeout(0.05)
        if transport == "tcp":
            self.sock.listen(1)
        self.address = self.sock.getsockname()
        self._conn: Optional[socket.socket] = None
        self._client: Any = None  # where a UDP peer sends to: the last sender
        self._connected = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def push(self, data: bytes) -> None:
        """Send ``data`` to the client unprompted."""
        if self.transport == "udp":
            self.sock.sendto(data, self._client)
        else:
            assert self._connected.wait(WAIT)
            assert self._conn is not None
            self._conn.sendall(size_frame(data))

    def _answer(self, data: bytes, sender: Any) -> None:
        self.received.put(data)
        if self.transport == "udp":
            self._client = sender
        for answer in self.answers:
            self.push(answer)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                if self.transport == "udp":
                    data, sender = self.sock.recvfrom(65536)
                    self._answer(data, sender)
                    continue
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(0.05)
            self._conn = conn
            self._connected.set()
            buffered = b""
            while not self._stop.is_set():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buffered += chunk
                while len(buffered) >= 4 and len(buffered) >= 4 + struct.unpack(">I", buffered[:4])[0]:
                    size = struct.unpack(">I", buffered[:4])[0]
                    frame, buffered = buffered[4 : 4 + size], buffered[4 + size :]
                    self._answer(frame, None)

    def next_received(self) -> bytes:
        return self.received.get(timeout=WAIT)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(WAIT)
        if self._conn is not None:
            self._conn.close()
        self.sock.close()


class Client:
    """One of the four clients behind the same blocking calls; the asyncio
    ones run on a loop of their own that keeps running between calls."""

    def __init__(self, kind: str, peer: Peer, **options: Any) -> None:
        self.kind = kind
        host, port = peer.address
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        if kind == "udp":
            self.client: Any = OscClient(host, port, **options)
        elif kind == "tcp":
            self.client = OscTcpClient(host, port, timeout=WAIT, **options)
        else:
            self.loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
            self._thread.start()
            self.errors: list[tuple[bytes, Exception]] = []
            handler = lambda data, sender, exc: self.errors.append((data, exc))  # noqa: E731
            cls = AsyncOscUdpClient if kind == "aio-udp" else AsyncOscTcpClient
            self.client = cls(host, port, error_handler=handler, **options)
            self._call("start")

    def _call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        method = getattr(self.client, name)
        if self.loop is None:
            return method(*args, **kwargs)
        return asyncio.run_coroutine_threadsafe(method(*args, **kwargs), self.loop).result(3 * WAIT)

    def send(self, packet: Any) -> None:
        self._call("send", packet)

    def send_message(self, address: Any, *args: Any) -> None:
        self._call("send_message", address, *args)

    def receive(self, timeout: float) -> Any:
        return self._call("receive", timeout)

    def request(self, message: Any, reply_address: str, timeout: float = WAIT) -> Any:
        return self._call("request", message, reply_address, timeout=timeout)

    def close(self) -> None:
        if self.loop is None:
            self.client.close()
            return
        try:
            self._call("stop")
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(WAIT)
            self.loop.close()


@contextmanager
def client_and_peer(kind: str, **options: Any) -> Iterator[tuple[Client, Peer]]:
    peer = Peer("udp" if kind.endswith("udp") else "tcp")
    try:
        client = Client(kind, peer, **options)
        try:
            yield client, peer
        finally:
            client.close()
    finally:
        peer.close()


def sender_seen(kind: str, peer: Peer) -> Any:
    """The sender a client names for what the peer sends: the peer's address."""
    return peer.address


# ---------------------------------------------------------------- send_message()

# (arguments of send_message, the datagram, hex): python-osc's two-argument
# call first, then each of the writer's paths (native, integer address,
# int64 and typed values through the package's writer).
SEND_MESSAGE_CASES = [
    pytest.param(("/a", 1, "two"), "2f610000 2c697300 00000001 74776f00", id="two arguments"),
    pytest.param(("/a", [1, "two"]), "2f610000 2c5b6973 5d000000 00000001 74776f00", id="a list is an array"),
    pytest.param(("/a",), "2f610000 2c000000", id="no arguments"),
    pytest.param((7, 0.5), "00000007 2c660000 3f000000", id="integer address"),
    pytest.param(("/p", 2**40), "2f700000 2c680000 00000100 00000000", id="int64"),
    pytest.param(("/m", Midi(1, 0x90, 60, 100), Symbol("x")), "2f6d0000 2c6d5300 01903c64 78000000",
                 id="typed values"),
]


@pytest.mark.parametrize("kind", KINDS)
def test_send_message_bytes(kind: str) -> None:
    with client_and_peer(kind) as (client, peer):
        for case in SEND_MESSAGE_CASES:
            args, expected = case.values
            client.send_message(*args)
            assert peer.next_received() == bytes.fromhex(expected), case.id
            assert OscMessage(*args).to_datagram() == bytes.fromhex(expected), case.id


@pytest.mark.parametrize("kind", KINDS)
def test_send_message_refuses_before_anything_is_sent(kind: str) -> None:
    with client_and_peer(kind) as (client, peer):
        with pytest.raises(ValueError, match=r"argument 2: str 'b\\x00' holds a zero byte"):
            client.send_message("/a", "ok", "b\0")
        with pytest.raises(ValueError, match="argument 1"):
            client.send_message("/a", ["x", "\0"])  # inside an array too
        with pytest.raises(TypeError, match="argument 1"):
            client.send_message("/a", object())
        for address in (True, 1.5, None, b"/a"):
            with pytest.raises(TypeError, match="OSC address"):
                client.send_message(address)
        with pytest.raises(ValueError, match="zero byte"):
            client.send_message("/a\0b")
        client.send_message("/after", 1)
        # The first packet to arrive is the good one: nothing was sent before it.
        assert peer.next_received() == OscMessage("/after", 1).to_datagram()


@pytest.mark.parametrize(
    "address, args",
    [
        ("/a", (1, 2.5, "s", b"blob", True, False, None, [1, [2, "x"]])),
        ("/a", (Int64(1), OscMessage("/in", 1), OscBundle(None, [OscMessage("/b")]))),
        ("/a", (-(2**31), 2**31, -(2**63))),
        ("/\u00e9", ("\u00e9\U0001f600",)),
        (-1, ("x",)),
        (2**31 - 1, ()),
    ],
)
def test_message_datagram_writes_what_to_datagram_writes(address: Any, args: tuple[Any, ...]) -> None:
    assert message_datagram(address, args) == OscMessage(address, *args).to_datagram()


@pytest.mark.parametrize(
    "address, args, error",
    [
        ("/a", (2**64,), ValueError),
        (2**31, (), ValueError),
        ("/a", ("\ud800",), ValueError),
        ("/a", ({"x": 1},), TypeError),
    ],
)
def test_message_datagram_raises_what_to_datagram_raises(address: Any, args: tuple[Any, ...], error: type) -> None:
    with pytest.raises(error) as ours:
        message_datagram(address, args)
    with pytest.raises(error) as theirs:
        OscMessage(address, *args).to_datagram()
    assert str(ours.value) == str(theirs.value)


# ---------------------------------------------------------------- receive()


@pytest.mark.parametrize("kind", KINDS)
def test_receive_returns_packet_and_sender(kind: str) -> None:
    with client_and_peer(kind) as (client, peer):
        peer.answers = [OscMessage("/pong", 1).to_datagram(), OscBundle(None, [OscMessage("/b", 2)]).to_datagram()]
        client.send(OscMessage("/ping"))
        assert client.receive(WAIT) == (OscMessage("/pong", 1), sender_seen(kind, peer))
        assert client.receive(WAIT) == (OscBundle(None, [OscMessage("/b", 2)]), sender_seen(kind, peer))
        assert client.receive(0.05) is None


def test_udp_client_is_bound_before_it_sends() -> None:
    with client_and_peer("udp") as (client, peer):
        port = client.client.local_address[1]
        assert port != 0
        peer.sock.sendto(OscMessage("/early").to_datagram(), (HOST, port))
        assert client.receive(WAIT) == (OscMessage("/early"), peer.address)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:  # from any address
            stranger.bind((HOST, 0))
            stranger.sendto(OscMessage("/other").to_datagram(), (HOST, port))
            assert client.receive(WAIT) == (OscMessage("/other"), stranger.getsockname())


# ---------------------------------------------------------------- request()

REPLY = OscMessage("/status.reply", 1, "ok")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "answers, left",
    [
        pytest.param([REPLY], [], id="the reply alone"),
        pytest.param([OscMessage("/load", 0.5), REPLY, OscMessage("/after")],
                     [OscMessage("/load", 0.5), OscMessage("/after")], id="others before and after stay, in order"),
        pytest.param([OscBundle(None, [OscMessage("/x"), OscBundle(None, [REPLY])]), OscMessage("/after")],
                     [OscMessage("/after")], id="inside a nested bundle, which is not kept"),
        pytest.param([OscMessage("/status.reply.more"), OscMessage("/status"), REPLY],
                     [OscMessage("/status.reply.more"), OscMessage("/status")], id="the address whole, not a prefix"),
    ],
)
def test_request_finds_the_reply_and_keeps_the_rest(kind: str, answers: list[Any], left: list[Any]) -> None:
    with client_and_peer(kind) as (client, peer):
        peer.answers = [packet.to_datagram() for packet in answers]
        assert client.request(OscMessage("/status"), "/status.reply") == REPLY
        assert peer.next_received() == OscMessage("/status").to_datagram()
        got = []
        while (item := client.receive(0.2)) is not None:
            got.append(item)
        assert got == [(packet, sender_seen(kind, peer)) for packet in left]


@pytest.mark.parametrize("kind", KINDS)
def test_request_takes_no_reply_that_came_before_the_send(kind: str) -> None:
    with client_and_peer(kind) as (client, peer):
        peer.answers = [OscMessage("/sync").to_datagram()]
        assert client.request(OscMessage("/hello"), "/sync") == OscMessage("/sync")
        peer.answers = [OscMessage("/synced", 2).to_datagram()]
        peer.push(OscMessage("/synced", 1).to_datagram())  # an answer to an earlier request, come late
        time.sleep(0.1)  # at the client by now, unread: the next request must pass it over
        assert client.request(OscMessage("/sync", 2), "/synced") == OscMessage("/synced", 2)
        assert client.receive(WAIT) == (OscMessage("/synced", 1), sender_seen(kind, peer))


@pytest.mark.parametrize("kind", KINDS)
def test_request_times_out_and_keeps_within_max_queued(kind: str) -> None:
    with client_and_peer(kind, max_queued=3) as (client, peer):
        peer.answers = [OscMessage("/other", n).to_datagram() for n in range(5)]
        with pytest.raises(TimeoutError, match="/status.reply"):
            client.request(OscMessage("/status"), "/status.reply", timeout=0.5)
        queued = []
        while (item := client.receive(0.2)) is not None:
            queued.append(item[0])
        assert queued == [OscMessage("/other", n) for n in (2, 3, 4)]
        assert client.client.dropped == 2


# A peer in a process of its own, so that it outpaces the client: it waits
# for one packet, then sends a bundle that is quick to send and slow to look
# through, again and again, for at most 5 s and ten million packets, until the
# client goes away.
FLOOD = """
import socket, struct, sys, time
transport = sys.argv[1]
message = b"/other\\0\\0,i\\0\\0" + bytes(4)
bundle = b"#bundle\\0" + bytes(7) + b"\\1" + (struct.pack(">I", len(message)) + message) * 2000
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM)
sock.bind(("127.0.0.1", 0))
if transport == "tcp":
    sock.listen(1)
print(sock.getsockname()[1], flush=True)
sock.settimeout(10)
if transport == "udp":
    _data, client = sock.recvfrom(65536)
    send = lambda: sock.sendto(bundle, client)
else:
    conn, _ = sock.accept()
    conn.settimeout(10)
    conn.recv(65536)
    framed = struct.pack(">I", len(bundle)) + bundle
    send = lambda: conn.sendall(framed)
print("flooding", flush=True)
deadline = time.monotonic() + 5
for _ in range(10_000_000):
    if time.monotonic() > deadline:
        break
    try:
        send()
    except OSError:
        break
"""


@pytest.mark.parametrize("kind", KINDS)
def test_request_times_out_while_a_peer_sends_without_end(kind: str) -> None:
    transport = "udp" if kind.endswith("udp") else "tcp"
    process = subprocess.Popen([sys.executable, "-c", FLOOD, transport], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline())
        flooder = Peer.__new__(Peer)  # only its address, for Client
        flooder.address = (HOST, port)
        client = Client(kind, flooder, max_queued=8)
        try:
            with pytest.raises(TimeoutError):
                client.request(OscMessage("/status"), "/status.reply", timeout=0.5)
            assert process.poll() is None, "the request ended only once the flood did"
            assert client.client.dropped > 0  # what came meanwhile was kept within max_queued
        finally:
            client.close()
    finally:
        process.kill()
        process.wait(WAIT)


@pytest.mark.parametrize("kind", ["udp", "tcp", "aio-tcp"])
def test_request_stops_reading_at_its_deadline(kind: str) -> None:
    # Far more than one read's worth is waiting at the client. request() with
    # no time left reads what came before its send (at most one read, or
    # max_queued datagrams), sends, and raises: the rest is still unread,
    # for receive(), rather than read and dropped past the deadline.
    total = 50 if kind == "udp" else 10_000
    with client_and_peer(kind, max_queued=2) as (client, peer):
        peer.answers = [OscMessage("/hi").to_datagram()]
        assert client.request(OscMessage("/hi"), "/hi") == OscMessage("/hi")
        peer.answers = []
        for n in range(total):
            peer.push(OscMessage("/n", n).to_datagram())
        time.sleep(0.2)  # all at the client by now
        with pytest.raises(TimeoutError):
            client.request(OscMessage("/status"), "/status.reply", timeout=0)
        received = 0
        while received <= total and client.receive(0.2) is not None:
            received += 1
        assert received > 2, "request() read on past its deadline"
        assert received + client.client.dropped == total


@pytest.mark.parametrize("kind", KINDS)
def test_request_passes_over_what_does_not_decode(kind: str) -> None:
    with client_and_peer(kind) as (client, peer):
        peer.answers = [b"junk", REPLY.to_datagram()]
        assert client.request(OscMessage("/status"), "/status.reply") == REPLY
        # Reported when receive() comes to it (the asyncio UDP client, as it arrives).
        if kind in ("udp", "tcp"):
            with pytest.raises(OscError):
                client.receive(WAIT)
            assert client.receive(0.05) is None
        else:
            assert client.receive(0.05) is None
            assert [data for data, _exc in client.errors] == [b"junk"]


def test_tcp_request_bounds_the_bytes_it_keeps() -> None:
    with client_and_peer("tcp", max_queued_bytes=1000) as (client, peer):
        big = [OscMessage("/other", n, bytes(400)).to_datagram() for n in range(4)]
        peer.answers = [*big, REPLY.to_datagram()]
        assert client.request(OscMessage("/status"), "/status.reply") == REPLY
        assert client.client.dropped == 2
        assert [client.receive(WAIT)[0].args[0] for _ in range(2)] == [2, 3]


def test_asyncio_udp_requests_wait_at_once() -> None:
    async def main(port: int) -> None:
        async with AsyncOscUdpClient(HOST, port) as client:
            first = asyncio.ensure_future(client.request(OscMessage("/a"), "/reply", timeout=WAIT))
            second = asyncio.ensure_future(client.request(OscMessage("/b"), "/reply", timeout=WAIT))
            other = asyncio.ensure_future(client.request(OscMessage("/c"), "/other", timeout=WAIT))
            results = await asyncio.gather(first, second, other)
            assert results == [OscMessage("/reply", 1), OscMessage("/reply", 2), OscMessage("/other")]
            assert await client.receive(0.05) is None

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind((HOST, 0))
        peer.settimeout(WAIT)

        def answer() -> None:
            senders = [peer.recvfrom(100)[1] for _ in range(3)]
            for message in (OscMessage("/other"), OscMessage("/reply", 1), OscMessage("/reply", 2)):
                peer.sendto(message.to_datagram(), senders[0])

        thread = threading.Thread(target=answer)
        thread.start()
        try:
            asyncio.run(asyncio.wait_for(main(peer.getsockname()[1]), 3 * WAIT))
        finally:
            thread.join(WAIT)


def test_asyncio_udp_request_passes_over_what_the_loop_has_not_read_yet() -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind((HOST, 0))
        peer.settimeout(WAIT)

        async def main() -> None:
            async with AsyncOscUdpClient(HOST, peer.getsockname()[1]) as client:
                # Sent from the loop's own thread, so the loop cannot have read it
                # when request() starts: it sits in the socket, an old answer.
                peer.sendto(OscMessage("/synced", 1).to_datagram(), client.local_address)
                reply = await client.request(OscMessage("/sync", 2), "/synced", timeout=WAIT)
                assert reply == OscMessage("/synced", 2)
                assert await client.receive(WAIT) == (OscMessage("/synced", 1), peer.getsockname())

        def answer() -> None:
            data, sender = peer.recvfrom(100)
            assert data == OscMessage("/sync", 2).to_datagram()
            peer.sendto(OscMessage("/synced", 2).to_datagram(), sender)

        thread = threading.Thread(target=answer)
        thread.start()
        try:
            asyncio.run(asyncio.wait_for(main(), 3 * WAIT))
        finally:
            thread.join(WAIT)


def test_find_reply_and_set_aside() -> None:
    deep = OscBundle(None, [OscMessage("/x")])
    for _ in range(15):
        deep = OscBundle(None, [deep])
    assert find_reply(OscBundle(None, [deep, OscMessage("/x", 2)]), "/x") == OscMessage("/x")
    assert find_reply(OscBundle(None, [OscBundle(None, []), OscMessage("/y")]), "/x") is None
    assert find_reply(OscMessage(7, 1), 7) == OscMessage(7, 1)

    kept = SetAside(max_packets=10, max_bytes=10)
    kept.push(b"12345678", "a")
    kept.push(b"1234", "b")  # 12 bytes: the oldest goes
    assert (len(kept), kept.dropped) == (1, 1)
    kept.push(b"x" * 50, "c")  # alone over the bound: kept, as the one packet
    assert kept.pop() == (b"x" * 50, "c") and len(kept) == 0 and kept.dropped == 2
    with pytest.raises(ValueError):
        SetAside(0, 10)


# ---------------------------------------------------------------- Midi and Rgba as 4-tuples


def test_midi_and_rgba_unpack_like_tuples_and_stay_typed() -> None:
    midi, colour = Midi(1, 0x90, 60, 100), Rgba(255, 128, 0)
    port, status, data1, data2 = midi
    assert (port, status, data1, data2) == (1, 0x90, 60, 100)
    assert tuple(colour) == (255, 128, 0, 255) and list(midi) == [1, 0x90, 60, 100]
    assert len(midi) == len(colour) == 4
    assert (midi[0], midi[-1], colour[1:3]) == (1, 100, (128, 0))
    with pytest.raises(IndexError):
        midi[4]
    # Still the typed values: written as m and r, not as arrays of four ints.
    data = OscMessage("/a", midi, colour).to_datagram()
    assert data == bytes.fromhex("2f610000 2c6d7200 01903c64 ff8000ff")
    assert message_datagram("/a", (midi, colour)) == data
    assert OscMessage.from_datagram(data).args == (midi, colour)
    assert midi != (1, 0x90, 60, 100) and hash(midi) == hash(Midi(1, 0x90, 60, 100))


def test_midi_read_here_is_python_osc_s_tuple() -> None:
    builder_module = pytest.importorskip("pythonosc.osc_message_builder")
    from pythonosc.osc_message import OscMessage as PyMessage

    builder = builder_module.OscMessageBuilder("/m")
    builder.add_arg((1, 0x90, 60, 100), "m")
    data = builder.build().dgram
    (ours,) = OscMessage.from_datagram(data).args
    assert isinstance(ours, Midi) and tuple(ours) == PyMessage(data).params[0]
    port, status, data1, data2 = ours
    assert PyMessage(OscMessage("/m", Midi(port, status, data1, data2)).to_datagram()).params == [(1, 0x90, 60, 100)]
