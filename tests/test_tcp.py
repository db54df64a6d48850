"""The threaded TCP server and client: both framings, replies, timed bundles,
every way a connection can go wrong (each ending that connection only), the
connection limit, many connections at once, and memory under frames built to
be costly to decode."""

from __future__ import annotations

import re
import socket
import struct
import threading
import time
import tracemalloc
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Callable, Optional

import pytest
from serving import WAIT, Serving, closed_by_server

from quillmere import Dispatcher, OscBundle, OscMessage, _osc
from quillmere.exceptions import OscError
from quillmere.framing import size_frame, slip_frame
from quillmere.tcp import OscTcpClient, OscTcpServer

HOST = "127.0.0.1"


class Record:
    """What a server was given, with bounded waits for it."""

    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.messages: list[tuple[Any, tuple[Any, ...]]] = []
        self.errors: list[tuple[bytes, Any, Exception]] = []

    def message(self, address: str, *args: Any) -> None:
        with self.condition:
            self.messages.append((address, args))
            self.condition.notify_all()

    def error(self, data: bytes, peer: Any, exc: Exception) -> None:
        with self.condition:
            self.errors.append((data, peer, exc))
            self.condition.notify_all()

    def wait(self, predicate: Callable[[], bool], timeout: float = WAIT) -> None:
        """Until predicate() holds; looked at on every record and every 20 ms
        (for what no record announces, such as a connection count)."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while not predicate():
                left = deadline - time.monotonic()
                assert left > 0, "timed out"
                self.condition.wait(min(left, 0.02))

    def wait_error(self, pattern: str, timeout: float = WAIT) -> tuple[bytes, Any, Exception]:
        found: list[tuple[bytes, Any, Exception]] = []

        def seen() -> bool:
            found[:] = [e for e in self.errors if re.search(pattern, str(e[2]))]
            return bool(found)

        with self.condition:
            if not self.condition.wait_for(seen, timeout):
                raise AssertionError(f"no error matching {pattern!r}; got {[str(e[2]) for e in self.errors]}")
        return found[0]


@contextmanager
def serving(**options: Any) -> Iterator[tuple[OscTcpServer, Record]]:
    record = Record()
    dispatcher = Dispatcher()
    dispatcher.map("/rec", record.message)
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    server = OscTcpServer(HOST, 0, dispatcher, record.error, **options)
    with Serving(server, poll_interval=0.05):
        yield server, record


def raw(server: OscTcpServer) -> socket.socket:
    sock = socket.create_connection((HOST, server.server_address[1]), timeout=WAIT)
    return sock


def echo_works(server: OscTcpServer, framing: str = "size") -> None:
    with OscTcpClient(HOST, server.server_address[1], framing=framing, timeout=WAIT) as client:
        client.send(OscMessage("/echo", "still here"))
        assert client.receive() == (OscMessage("/reply", "still here"), client.remote_address)


def msg(address: str, *args: Any) -> bytes:
    return _osc.encode_message(address, *args)


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize(
    "server_framing, client_framing", [("auto", "size"), ("auto", "slip"), ("size", "size"), ("slip", "slip")]
)
def test_messages_and_replies(server_framing: str, client_framing: str) -> None:
    awkward = b"\xc0\xdb\xdc\xdd" * 3  # the SLIP bytes themselves, in a blob
    with serving(framing=server_framing) as (server, record):
        with OscTcpClient(HOST, server.server_address[1], framing=client_framing, timeout=WAIT) as client:
            for i in range(50):
                client.send(OscMessage("/rec", i, awkward))
            client.send_datagram(msg("/echo", 1.5, "x"))
            assert client.receive() == (OscMessage("/reply", 1.5, "x"), client.remote_address)
            record.wait(lambda: len(record.messages) == 50)
            assert server.connections == 1
        assert record.messages == [("/rec", (i, awkward)) for i in range(50)]
        record.wait(lambda: server.connections == 0)
        assert record.errors == []  # a clean close is no error


def test_receive_times_out_and_sees_the_close() -> None:
    with serving() as (server, _record):
        client = OscTcpClient(HOST, server.server_address[1], timeout=WAIT)
        assert client.receive(timeout=0.05) is None
        server.close()
        with pytest.raises(ConnectionError):
            client.receive()
        client.close()


def test_timed_bundle_fires_from_the_loop() -> None:
    with serving() as (server, record):
        with OscTcpClient(HOST, server.server_address[1], timeout=WAIT) as client:
            sent = time.time()
            client.send(OscBundle(sent + 0.2, [OscMessage("/rec", "late")]))
            client.send(OscMessage("/rec", "now"))
            record.wait(lambda: len(record.messages) == 2)
            assert record.messages == [("/rec", ("now",)), ("/rec", ("late",))]
            assert time.time() >= sent + 0.2


def test_plain_packet_handler_and_a_handler_that_raises() -> None:
    received: list[Any] = []
    failures: list[Exception] = []
    event = threading.Event()

    def handler(packet: Any, peer: Any) -> None:
        received.append((packet, peer))
        if packet.address == "/boom":
            raise RuntimeError("boom")
        event.set()

    server = OscTcpServer(HOST, 0, handler, exception_handler=lambda p, s, e: failures.append(e))
    with Serving(server, poll_interval=0.05):
        with OscTcpClient(HOST, server.server_address[1], timeout=WAIT) as client:
            client.send(OscMessage("/boom"))
            client.send(OscMessage("/fine"))
            assert event.wait(WAIT)
            assert [p.address for p, _ in received] == ["/boom", "/fine"]
            assert received[0][1] == client._socket.getsockname()
            assert [str(e) for e in failures] == ["boom"]


def test_close_from_a_handler_and_serving_again() -> None:
    record = Record()
    dispatcher = Dispatcher()
    server = OscTcpServer(HOST, 0, dispatcher, record.error)
    dispatcher.map("/stop", lambda address: server.shutdown())
    dispatcher.map("/rec", record.message)
    with Serving(server, poll_interval=0.05) as first:
        client = OscTcpClient(HOST, server.server_address[1], timeout=WAIT)
        client.send(OscMessage("/stop"))
        first.thread.join(WAIT)
        assert not first.thread.is_alive()
        # The connection stays open across serve_forever() calls.
        client.send(OscMessage("/rec", 1))
        with Serving(server, poll_interval=0.05):
            record.wait(lambda: record.messages == [("/rec", (1,))])
            dispatcher.map("/close", lambda address: server.close())
            client.send(OscMessage("/close"))
            assert closed_by_server(client._socket)
        client.close()
    with pytest.raises(OSError):
        server.serve_forever()


# ---------------------------------------------------------------- one bad connection


def reset(sock: socket.socket) -> None:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


DEEP = b"/deep\x00\x00\x00," + b"[" * (80 * 1024) + b"\x00\x00\x00"


@pytest.mark.parametrize(
    "bytes_sent, then, error, goes_on",
    [
        (b"\xff\xff\xff\xff", None, r"OSC frame of 4294967295 bytes; the limit is 1048576", False),
        (b"\xc0/a\x00\x00\xdb\x41\xc0", None, r"bad SLIP escape: ESC followed by 0x41", False),
        (size_frame(msg("/rec", 1))[:10], None, r"OSC frame incomplete after 0.3 s \(10 bytes received\)", False),
        (size_frame(msg("/rec", 1))[:10], "close", r"closed in the middle of an OSC frame \(10 bytes", False),
        (size_frame(msg("/rec", 1))[:10], "reset", r"connection lost: .*reset", False),
        (size_frame(b"/a\x00\x00,i\x00\x00"), None, r"truncated int|payload too small", True),
        (size_frame(DEEP), None, r"nested deeper than 16 levels; refused without decoding", True),
        (slip_frame(DEEP), None, r"nested deeper than 16 levels", True),
    ],
    ids=["size-above-limit", "bad-escape", "stalled-frame", "closed-mid-frame", "reset",
         "does-not-decode", "too-deep-size", "too-deep-slip"],
)
def test_one_bad_connection(bytes_sent: bytes, then: Optional[str], error: str, goes_on: bool) -> None:
    with serving(frame_timeout=0.3) as (server, record):
        with OscTcpClient(HOST, server.server_address[1], timeout=WAIT) as bystander:
            bystander.send(OscMessage("/rec", "before"))
            bad = raw(server)
            bad.sendall(bytes_sent)
            if then == "close":
                bad.close()
            elif then == "reset":
                reset(bad)
            data, peer, exc = record.wait_error(error)
            assert isinstance(exc, OscError)
            if then is None:
                assert peer == bad.getsockname()
                if goes_on:
                    # The framing held: the connection reads on.
                    framed = slip_frame if bytes_sent.startswith(b"\xc0") else size_frame
                    bad.sendall(framed(msg("/rec", "after")))
                    record.wait(lambda: ("/rec", ("after",)) in record.messages)
                    assert data == (DEEP if "deep" in error else b"/a\x00\x00,i\x00\x00")
                else:
                    assert closed_by_server(bad)
                bad.close()
            # Every other connection is untouched.
            bystander.send(OscMessage("/echo", "x"))
            assert bystander.receive() == (OscMessage("/reply", "x"), bystander.remote_address)
            record.wait(lambda: ("/rec", ("before",)) in record.messages)
            assert len(record.errors) == 1
        echo_works(server)


def test_idle_timeout() -> None:
    with serving(idle_timeout=0.3) as (server, record):
        with OscTcpClient(HOST, server.server_address[1], timeout=WAIT) as busy:
            silent = raw(server)
            deadline = time.monotonic() + WAIT
            while not record.errors and time.monotonic() < deadline:
                busy.send(OscMessage("/echo", 1))  # a message every 50 ms keeps it open
                assert busy.receive() == (OscMessage("/reply", 1), busy.remote_address)
                time.sleep(0.05)
            _data, peer, _exc = record.wait_error(r"nothing received for 0.3 s; closing the connection")
            assert peer == silent.getsockname()
            assert closed_by_server(silent)
            busy.send(OscMessage("/echo", 2))
            assert busy.receive() == (OscMessage("/reply", 2), busy.remote_address)
            assert len(record.errors) == 1
        silent.close()


def test_idle_timeout_is_off_by_default() -> None:
    with serving(frame_timeout=0.1) as (server, record):
        quiet = raw(server)
        record.wait(lambda: server.connections == 1)
        time.sleep(0.3)  # longer than any timer set; nothing may happen
        assert server.connections == 1 and record.errors == []
        quiet.sendall(size_frame(msg("/rec", 1)))
        record.wait(lambda: record.messages == [("/rec", (1,))])
        quiet.close()


def test_connection_limit() -> None:
    with serving(max_connections=2) as (server, record):
        # Both have sent a frame just now: neither gives its place to a newcomer.
        first, second = raw(server), raw(server)
        for sock in (first, second):
            sock.sendall(size_frame(msg("/rec", 0)))
        record.wait(lambda: len(record.messages) == 2)
        third = raw(server)
        _data, peer, exc = record.wait_error(r"refused: 2 connections open, the limit")
        assert peer == third.getsockname()
        assert closed_by_server(third)
        first.close()
        record.wait(lambda: server.connections == 1)
        echo_works(server)  # room again
        second.close()
        third.close()


def test_peer_that_never_reads_its_replies() -> None:
    record = Record()
    dispatcher = Dispatcher()
    dispatcher.map("/big", lambda address: ("/reply", bytes(60000)))
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    server = OscTcpServer(HOST, 0, dispatcher, record.error, frame_timeout=0.5)
    server.max_unsent = 200_000
    with Serving(server, poll_interval=0.05):
        greedy = socket.socket()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.connect(server.server_address)
        greedy.settimeout(WAIT)
        request = size_frame(msg("/big"))
        try:
            for _ in range(2000):  # at most 120 MB of replies asked; far fewer fill every buffer
                greedy.sendall(request)
                if record.errors:
                    break
        except OSError:
            pass  # closed under us: the report says why
        record.wait_error(r"peer does not read its replies: nothing read for 0.5 s, \d+ bytes wait to be sent")
        greedy.close()
        echo_works(server)


# ---------------------------------------------------------------- many connections


def test_two_hundred_clients_in_order() -> None:
    clients, count, threads = 200, 1000, 4
    seen: dict[int, list[int]] = {}
    peers: dict[int, set[Any]] = {}
    done = threading.Event()
    total = [0]

    def handler(packet: Any, peer: Any) -> None:
        client, n = packet.args
        seen.setdefault(client, []).append(n)
        peers.setdefault(client, set()).add(peer)
        total[0] += 1
        if total[0] == clients * count:
            done.set()

    record = Record()
    server = OscTcpServer(HOST, 0, handler, record.error, max_connections=256)
    failures: list[BaseException] = []

    def run_clients(ids: range) -> None:
        try:
            socks = {i: socket.create_connection(server.server_address, timeout=WAIT) for i in ids}
            framing = {i: (size_frame if i % 2 else slip_frame) for i in ids}
            for start in range(0, count, 100):  # each client's messages in 10 sends
                for i, sock in socks.items():
                    frame = framing[i]
                    sock.sendall(b"".join(frame(msg("/load", i, n)) for n in range(start, start + 100)))
            for sock in socks.values():
                sock.close()
        except BaseException as exc:
            failures.append(exc)

    with Serving(server, poll_interval=0.05):
        per = clients // threads
        workers = [threading.Thread(target=run_clients, args=(range(t * per, (t + 1) * per),)) for t in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(30)
        assert not failures, failures
        assert done.wait(30), f"{total[0]} of {clients * count} delivered"
    assert sorted(seen) == list(range(clients))
    for client, numbers in seen.items():
        assert numbers == list(range(count)), client
        assert len(peers[client]) == 1
    assert record.errors == []


def test_memory_stays_bounded_under_costly_frames() -> None:
    # Each frame is a type tag string of '[' only, well framed: decoded, each
    # would become some 90 bytes of lists per byte.
    connections, size = 200, 80 * 1024
    deep = b"/d\x00\x00," + b"[" * (size - 8) + b"\x00\x00\x00"
    huge = b"/d\x00\x00," + b"[" * ((1 << 20) - 8) + b"\x00\x00\x00"
    record = Record()
    dispatcher = Dispatcher()
    dispatcher.map("/ok", record.message)
    server = OscTcpServer(HOST, 0, dispatcher, record.error, max_connections=256)
    failures: list[BaseException] = []

    def attack(ids: range) -> None:
        try:
            socks = [socket.create_connection(server.server_address, timeout=WAIT) for _ in ids]
            for i, sock in zip(ids, socks):
                sock.sendall(size_frame(deep) + size_frame(msg("/ok", i)))
            for sock in socks:
                sock.close()
        except BaseException as exc:
            failures.append(exc)

    tracemalloc.start()
    try:
        with Serving(server, poll_interval=0.05):
            with OscTcpClient(HOST, server.server_address[1], timeout=WAIT) as big:
                big.send_datagram(huge)
                big.send(OscMessage("/ok", -1))
                record.wait(lambda: len(record.messages) == 1)
            workers = [threading.Thread(target=attack, args=(range(t, connections, 4),)) for t in range(4)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(30)
            assert not failures, failures
            record.wait(lambda: len(record.messages) == connections + 1, timeout=30)
            _current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert sorted(args[0] for _, args in record.messages) == list(range(-1, connections))
    assert len(record.errors) == connections + 1
    assert all("nested deeper than 16" in str(exc) for _, _, exc in record.errors)
    # Decoded, the 1 MiB frame alone would take some 90 MB. What remains is
    # frames under way (at most one per connection) and the copies made of
    # those complete.
    assert peak < 2 * (1 << 20) + 3 * connections * size, peak
