"""The clients' sending paths: the native senders of _udp and their Python twins
(``QUILLMERE_NATIVE_UDP=0``) send the same bytes, raise the same errors, and
never tear a TCP frame, whether the peer reads slowly, never, or two threads
send at once."""

from __future__ import annotations

import asyncio
import errno
import os
import random
import socket
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import OscMessage
from quillmere.aio import AsyncOscTcpClient
from quillmere.framing import SizePrefixDecoder, SlipDecoder, size_frame, slip_frame
from quillmere.sockets import FrameSender
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient

from serving import WAIT

try:
    from quillmere import _udp
except ImportError:  # not built here: only the Python paths are tested
    _udp = None

HOST = "127.0.0.1"
needs_native = pytest.mark.skipif(_udp is None, reason="_udp not built here")
PATHS = [pytest.param("native", marks=needs_native), "python"]


@pytest.fixture(params=PATHS)
def path(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Clients made in the test send natively, or through Python's socket module."""
    if request.param == "python":
        monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "0")
    else:
        monkeypatch.delenv("QUILLMERE_NATIVE_UDP", raising=False)
    return request.param


def decoder(framing: str) -> Any:
    return SlipDecoder(1 << 22) if framing == "slip" else SizePrefixDecoder(1 << 22)


def packet(i: int, size: int) -> bytes:
    """A packet that says which it is, full of the bytes SLIP escapes."""
    return i.to_bytes(4, "big") + bytes([0xC0, 0xDB, i % 256, 0xDB]) * (size // 4)


@contextmanager
def tcp_peer(**client_options: Any) -> Iterator[tuple[OscTcpClient, socket.socket]]:
    """An OscTcpClient and the server side of its connection (blocking)."""
    with socket.create_server((HOST, 0)) as listener:
        client = OscTcpClient(HOST, listener.getsockname()[1], **client_options)
        peer, _ = listener.accept()
    try:
        yield client, peer
    finally:
        client.close()
        peer.close()


def read_packets(peer: socket.socket, framing: str, count: int, pace: float = 0.0, until: bytes = b"") -> list[bytes]:
    """Read until ``count`` packets have come, or the packet ``until``, or
    WAIT passes; ``pace`` seconds between small reads."""
    feed = decoder(framing)
    got: list[bytes] = []
    peer.settimeout(WAIT)
    deadline = time.monotonic() + WAIT
    while len(got) < count and (not got or got[-1] != until) and time.monotonic() < deadline:
        try:
            data = peer.recv(4096 if pace else 1 << 20)
        except TimeoutError:
            break
        if not data:
            break
        got += feed.feed(data)
        if pace:
            time.sleep(pace)
    return got


# ---------------------------------------------------------------- the encoders


@needs_native
@pytest.mark.parametrize(
    "data",
    [b"", b"\xc0", b"\xdb", b"\xdb\xdc", b"\xdb\xdd", b"\xc0" * 300, b"\xdb" * 300, b"\xc0\xdb" * 150,
     bytes(range(256)) * 3],
    ids=["empty", "END", "ESC", "ESC ESC_END", "ESC ESC_ESC", "END run", "ESC run", "END ESC run", "every byte"],
)
def test_native_frames_match_the_python_frames(data: bytes) -> None:
    assert _udp.slip_frame(data) == slip_frame(data)
    assert _udp.size_frame(data) == size_frame(data)
    assert SlipDecoder().feed(_udp.slip_frame(data)) == ([data] if data else [])


@needs_native
@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from([b"\xc0", b"\xdb", b"\xdc", b"\xdd", b"a", b"\x00"]) | st.binary(max_size=8),
                max_size=64))
def test_native_slip_matches_python_slip_on_random_bytes(pieces: list[bytes]) -> None:
    data = b"".join(pieces)
    assert _udp.slip_frame(data) == slip_frame(data)
    assert _udp.slip_frame(bytearray(data)) == slip_frame(data)  # any bytes-like object
    assert _udp.slip_frame(memoryview(data)) == slip_frame(data)


@needs_native
def test_native_encoders_refuse_what_is_not_bytes() -> None:
    for encode in (_udp.slip_frame, _udp.size_frame):
        with pytest.raises(TypeError, match="bytes-like object is required, not 'str'"):
            encode("/a")


# ---------------------------------------------------------------- UDP


def test_udp_client_sends_the_same_datagrams_on_both_paths(path: str) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind((HOST, 0))
        peer.settimeout(WAIT)
        with OscClient(HOST, peer.getsockname()[1]) as client:
            assert (client._sender is not None) == (path == "native")  # the switch is meaningful
            message = OscMessage("/mixer/1/fader", 0.5)
            client.send(message)
            client.send_message("/mixer/1/fader", 0.5)
            client.send_datagram(message.to_datagram())
            client.send_datagram(bytearray(b"/b\0\0,\0\0\0"))
            client.send_datagram(memoryview(b"/c\0\0,\0\0\0"))
            got = [peer.recv(65536) for _ in range(5)]
    assert got == [message.to_datagram()] * 3 + [b"/b\0\0,\0\0\0", b"/c\0\0,\0\0\0"]


def python_error(call: Any) -> BaseException:
    with pytest.raises(BaseException) as caught:
        call()
    return caught.value


def same_error(ours: BaseException, theirs: BaseException) -> None:
    assert type(ours) is type(theirs)
    assert ours.args == theirs.args


def test_udp_client_errors_match_the_socket_module(path: str) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        client = OscClient(HOST, 9)
        # Not bytes: the socket module's own TypeError.
        same_error(python_error(lambda: client.send_datagram("/a")),
                   python_error(lambda: plain.sendto("/a", (HOST, 9))))
        # Too long for one datagram.
        big = b"x" * 70000
        same_error(python_error(lambda: client.send_datagram(big)), python_error(lambda: plain.sendto(big, (HOST, 9))))
        client.close()
        plain.close()
        # Closed: EBADF, as a closed socket's sendto gives, never a send on a reused descriptor.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as reused:
            reused.bind((HOST, 0))
            error = python_error(lambda: client.send_message("/a", 1))
            same_error(error, python_error(lambda: plain.sendto(b"/a\0\0,\0\0\0", (HOST, 9))))
            assert isinstance(error, OSError) and error.errno == errno.EBADF
            reused.settimeout(0.0)
            with pytest.raises(BlockingIOError):
                reused.recv(100)


@needs_native
def test_native_datagram_errors_on_a_connected_socket_are_the_socket_module_s() -> None:
    """ECONNREFUSED from an ICMP port unreachable, raised as socket.send() raises it."""

    def refused(send: Any) -> BaseException:
        for _ in range(100):  # bounded: the ICMP answer comes back within a send or two on loopback
            try:
                send(b"/a\0\0,\0\0\0")
            except OSError as exc:
                return exc
            time.sleep(0.01)
        raise AssertionError("no error after 100 sends to a closed port")

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as closed:
        closed.bind((HOST, 0))
        port = closed.getsockname()[1]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as ours, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as theirs:
        ours.connect((HOST, port))
        theirs.connect((HOST, port))
        sender = _udp.DatagramSender(ours.fileno(), None)
        mine, python_s = refused(sender.send), refused(theirs.send)
    same_error(mine, python_s)
    assert isinstance(mine, ConnectionRefusedError) and mine.errno == errno.ECONNREFUSED


@needs_native
def test_native_datagram_send_waits_for_room_without_holding_the_gil() -> None:
    """A full queue makes the send wait, as on a blocking socket, and other threads run meanwhile."""
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    with a, b:
        for _ in range(100_000):  # bounded: a few hundred fill the queue
            try:
                a.send(b"x" * 64, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
        else:
            pytest.skip("the queue never filled")
        sender = _udp.DatagramSender(a.fileno(), None)
        done = threading.Event()
        thread = threading.Thread(target=lambda: (sender.send(b"last"), done.set()), daemon=True)
        thread.start()
        assert not done.wait(0.2)  # waiting for room; this thread runs Python meanwhile
        b.settimeout(WAIT)
        drained = 0
        while not done.is_set() and drained < 100_000:
            b.recv(100)
            drained += 1
        assert done.wait(WAIT)
        thread.join(WAIT)


def test_udp_switch_is_read_as_each_client_is_made(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "0")
    with OscClient(HOST, 9) as client:
        assert client._sender is None
    monkeypatch.delenv("QUILLMERE_NATIVE_UDP")
    with OscClient(HOST, 9) as client:
        assert (client._sender is None) == (_udp is None)


# ---------------------------------------------------------------- TCP


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_tcp_client_sends_whole_frames_in_order_to_a_slow_reader(path: str, framing: str) -> None:
    """A small send buffer and a peer that reads 4 KiB at a time: many partial sends, no torn frame."""
    with tcp_peer(framing=framing, timeout=WAIT) as (client, peer):
        client._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        sent = [packet(i, random.Random(i).randrange(0, 6000)) for i in range(150)]
        failures: list[BaseException] = []

        def send_all() -> None:
            try:
                for data in sent:
                    client.send_datagram(data)
            except BaseException as exc:  # seen by the test
                failures.append(exc)

        thread = threading.Thread(target=send_all, daemon=True)
        thread.start()
        got = read_packets(peer, framing, len(sent), pace=0.0005)
        thread.join(WAIT)
    assert not failures
    assert got == sent


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_tcp_frames_of_two_threads_never_interleave(path: str, framing: str) -> None:
    with tcp_peer(framing=framing, timeout=WAIT) as (client, peer):
        client._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        ours = {t: [packet(t * 1000 + i, 3000) for i in range(60)] for t in (1, 2)}

        def send_all(t: int) -> None:
            for data in ours[t]:
                client.send_datagram(data)

        threads = [threading.Thread(target=send_all, args=(t,), daemon=True) for t in ours]
        for thread in threads:
            thread.start()
        got = read_packets(peer, framing, 120, pace=0.0005)
        for thread in threads:
            thread.join(WAIT)
    for t, sent in ours.items():
        assert [p for p in got if p in sent] == sent  # each thread's frames whole and in its order
    assert len(got) == 120


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_tcp_send_times_out_when_the_peer_never_reads_and_no_frame_is_torn(path: str, framing: str) -> None:
    """The client's timeout bounds a send that finds no room; the frame it cut
    short goes out whole before the next one, once the peer reads again."""
    timeout = 0.3
    with tcp_peer(framing=framing, timeout=timeout) as (client, peer):
        client._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        sent: list[bytes] = []
        stop = time.monotonic() + 10 * WAIT
        with pytest.raises(TimeoutError, match="timed out"):
            for i in range(100_000):  # bounded: a few hundred KiB fill both buffers
                assert time.monotonic() < stop
                data = packet(i, 1000)
                started = time.monotonic()
                client.send_datagram(data)
                sent.append(data)
        assert time.monotonic() - started >= timeout * 0.9  # it waited its timeout, not less
        timed_out = packet(i, 1000)
        # The peer reads again: what was sent, the cut frame whole (if any of
        # it went out), then the next frame, and nothing torn.
        client.timeout = WAIT
        thread = threading.Thread(target=lambda: client.send_datagram(b"/after"), daemon=True)
        thread.start()
        want = len(sent) + 1
        got = read_packets(peer, framing, want + 1, until=b"/after")
        thread.join(WAIT)
    assert got[: len(sent)] == sent
    assert got[len(sent):] in ([b"/after"], [timed_out, b"/after"])


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_tcp_client_errors_after_close_and_on_a_closed_connection(path: str, framing: str) -> None:
    with tcp_peer(framing=framing, timeout=WAIT) as (client, peer):
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # close with a reset
        peer.close()
        with pytest.raises(ConnectionError):
            for _ in range(100):  # bounded: the reset comes back within a send or two
                client.send_message("/a", 1)
                time.sleep(0.01)
        client.close()
        with pytest.raises(OSError) as closed:
            client.send_message("/a", 1)
        assert closed.value.errno == errno.EBADF


def test_tcp_send_with_timeout_zero_is_a_non_blocking_send(path: str) -> None:
    with tcp_peer(timeout=WAIT) as (client, peer):
        client._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        client.timeout = 0.0
        with pytest.raises(BlockingIOError):
            for i in range(100_000):  # bounded: the buffers fill within a few hundred
                client.send_datagram(packet(i, 1000))


def stream_senders() -> list[Any]:
    made = [pytest.param(lambda sock, framing: FrameSender(sock, slip_frame if framing == "slip" else size_frame),
                         id="FrameSender")]
    if _udp is not None:
        made.append(pytest.param(lambda sock, framing: _udp.StreamSender(sock.fileno(), framing == "slip"),
                                 id="StreamSender"))
    return made


@pytest.mark.parametrize("make", stream_senders())
@pytest.mark.parametrize("framing", ["size", "slip"])
def test_stream_senders_finish_a_cut_frame_and_drop_an_unstarted_one(make: Any, framing: str) -> None:
    """On a full local stream: a send with no room (timeout 0) that got part
    of its frame out finishes it first thing next time; one that got nothing
    out is not sent at all."""
    a, b = socket.socketpair()
    with a, b:
        a.setblocking(False)
        sender = make(a, framing)
        sent: list[bytes] = []
        with pytest.raises(BlockingIOError):
            for i in range(100_000):  # bounded: the pair's buffers fill within a few hundred
                sender.send(packet(i, 1000), 0.0)
                sent.append(packet(i, 1000))
        cut = packet(i, 1000)
        with pytest.raises(BlockingIOError):
            sender.send(b"/never", 0.0)  # the cut frame's rest, if any, still has no room
        reader = threading.Thread(target=lambda: sender.send(b"/after", WAIT), daemon=True)
        reader.start()
        got = read_packets(b, framing, len(sent) + 2, until=b"/after")
        reader.join(WAIT)
    assert got[: len(sent)] == sent
    assert got[len(sent):] in ([b"/after"], [cut, b"/after"])


def test_frame_sender_keeps_the_rest_of_a_started_frame_and_drops_an_unstarted_one() -> None:
    """FrameSender's bookkeeping with a socket that takes a set number of bytes, then none."""

    class Socket:
        def __init__(self, room: int) -> None:
            self.room, self.out = room, b""

        def send(self, data: Any) -> int:
            if not self.room:
                raise BlockingIOError(errno.EAGAIN, "no room")
            taken = bytes(data[: self.room])
            self.room -= len(taken)
            self.out += taken
            return len(taken)

    sock = Socket(room=3)
    sender = FrameSender(sock, size_frame)  # type: ignore[arg-type]
    with pytest.raises(BlockingIOError):
        sender.send(b"abcdef", 0.0)  # 3 of its 10 bytes went out
    with pytest.raises(BlockingIOError):
        sender.send(b"gh", 0.0)  # nothing of it went out: dropped
    sock.room = 100
    sender.send(b"ij", 0.0)
    assert SizePrefixDecoder().feed(sock.out) == [b"abcdef", b"ij"]


# ---------------------------------------------------------------- asyncio TCP


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_asyncio_tcp_send_waits_for_room_and_sends_whole_frames(path: str, framing: str) -> None:
    """Sends that fill the connection wait (drain) rather than fill memory, and every frame arrives whole."""

    async def run() -> tuple[list[bytes], list[bytes], int]:
        got: list[bytes] = []
        done = asyncio.Event()
        reading = asyncio.Event()
        feed = decoder(framing)

        async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            await reading.wait()
            while not done.is_set():
                data = await reader.read(1 << 16)
                if not data:
                    break
                got.extend(feed.feed(data))
                if len(got) >= len(sent):
                    done.set()
            writer.close()

        server = await asyncio.start_server(serve, HOST, 0)
        sent = [packet(i, 4000) for i in range(400)]  # 1.6 MB: more than the buffers hold
        client = AsyncOscTcpClient(HOST, server.sockets[0].getsockname()[1], framing=framing)
        await client.start()
        transport = client._writer.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        high = transport.get_write_buffer_limits()[1]
        most = 0
        blocked = False
        for data in sent:
            send = asyncio.ensure_future(client.send_datagram(data))
            if not reading.is_set():
                finished, _ = await asyncio.wait([send], timeout=0.2)
                if not finished:
                    blocked = True  # the peer reads nothing: the send waits
                    reading.set()
            await asyncio.wait_for(send, WAIT)
            most = max(most, transport.get_write_buffer_size())
        reading.set()
        await asyncio.wait_for(done.wait(), WAIT)
        await client.stop()
        server.close()
        await server.wait_closed()
        assert blocked
        return got, sent, most - high

    got, sent, over = asyncio.run(run())
    assert got == sent
    assert over <= len(slip_frame(sent[0]))  # the buffer above its high-water mark by one frame at most


class _Alarm(Exception):
    pass


@needs_native
@pytest.mark.parametrize("kind", ["datagram", "stream"])
def test_native_send_that_waits_is_interrupted_by_a_signal_handler(kind: str) -> None:
    """A send blocked on a full socket still runs Python's signal handlers, and raises what they raise."""
    import signal

    family_type = socket.SOCK_DGRAM if kind == "datagram" else socket.SOCK_STREAM
    a, b = socket.socketpair(socket.AF_UNIX, family_type)
    with a, b:
        for _ in range(100_000):  # bounded: fills within a few thousand
            try:
                a.send(b"x", socket.MSG_DONTWAIT)  # down to the last byte of room
            except BlockingIOError:
                break
        if kind == "datagram":
            send = lambda: _udp.DatagramSender(a.fileno(), None).send(b"x")  # noqa: E731
        else:
            send = lambda: _udp.StreamSender(a.fileno(), False).send(b"x", None)  # noqa: E731

        def alarm(signum: int, frame: Any) -> None:
            raise _Alarm()

        previous = signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            with pytest.raises(_Alarm):
                send()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
