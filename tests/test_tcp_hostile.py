"""Hostile and heavy peers against both TCP servers (threaded and asyncio),
driven from plain blocking sockets on loopback: silent connections that
would fill the connection limit, a controller that must survive a flood of
newcomers, a peer that pipelines thousands of requests for large replies, a
peer that never reads, and replies sent from worker threads on every server.
The choice of the connection to close at the limit is also tested without
I/O, on a fake clock."""

from __future__ import annotations

import re
import socket
import struct
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, Callable, Optional

import pytest
from serving import WAIT, Serving, closed_by_server, on_loop_thread

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.aio import AsyncOscTcpServer, AsyncOscUdpServer
from quillmere.framing import make_decoder, size_frame
from quillmere.osc import decode_datagram
from quillmere.receiver import Receiver
from quillmere.stream import ConnectionEvicted, ConnectionLost, EvictionOrder, StreamConnection
from quillmere.tcp import OscTcpServer
from quillmere.udp import OscServer

HOST = "127.0.0.1"
KINDS = ["threaded", "asyncio"]


class Errors:
    """What a server's error handler was told, from whichever thread, with bounded waits."""

    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.items: list[tuple[bytes, Any, Exception]] = []

    def __call__(self, data: bytes, peer: Any, exc: Exception) -> None:
        with self.condition:
            self.items.append((data, peer, exc))
            self.condition.notify_all()

    def matching(self, pattern: str) -> list[tuple[bytes, Any, Exception]]:
        with self.condition:
            return [e for e in self.items if re.search(pattern, str(e[2]))]

    def wait(self, pattern: str, timeout: float = WAIT) -> tuple[bytes, Any, Exception]:
        with self.condition:
            if not self.condition.wait_for(lambda: self.matching(pattern), timeout):
                raise AssertionError(f"no error matching {pattern!r}; got {[str(e[2]) for e in self.items]}")
        return self.matching(pattern)[0]


class Running:
    """A server serving on a thread of its own; ``connections()`` counts its open connections."""

    def __init__(self, server: Any, errors: Errors, connections: Callable[[], int]) -> None:
        self.server = server
        self.port: int = server.server_address[1]
        self.errors = errors
        self.connections = connections

    def wait_connections(self, count: int) -> None:
        deadline = time.monotonic() + WAIT
        while self.connections() != count:
            assert time.monotonic() < deadline, f"{self.connections()} connections open, not {count}"
            time.sleep(0.01)


@contextmanager
def running(kind: str, handler: Any, max_unsent: Optional[int] = None, **options: Any) -> Iterator[Running]:
    """The threaded server, or the asyncio one on a loop in a thread of its own."""
    errors = Errors()
    if kind == "threaded":
        server = OscTcpServer(HOST, 0, handler, errors, **options)
        if max_unsent is not None:
            server.max_unsent = max_unsent
        with Serving(server, poll_interval=0.05) as serving:
            yield Running(server, errors, lambda: server.connections)
        assert not serving.failure, serving.failure
        return
    if max_unsent is not None:
        options["max_unsent"] = max_unsent
    with on_loop_thread(lambda: AsyncOscTcpServer(HOST, 0, handler, errors, **options)) as aserver:
        yield Running(aserver, errors, lambda: len(aserver.connections))


def connect(port: int) -> socket.socket:
    return socket.create_connection((HOST, port), timeout=WAIT)


def request(address: str, *args: Any) -> bytes:
    return size_frame(OscMessage(address, *args).to_datagram())


def echo_dispatcher() -> Dispatcher:
    dispatcher = Dispatcher()
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    return dispatcher


def ask(sock: socket.socket, n: int) -> None:
    """One /echo round trip on a blocking socket."""
    sock.sendall(request("/echo", n))
    decoder = make_decoder("size", 1 << 20)
    deadline = time.monotonic() + WAIT
    packets: list[bytes] = []
    while not packets:
        assert time.monotonic() < deadline, "no reply came"
        data = sock.recv(65536)
        assert data, "the server closed the connection"
        packets = decoder.feed(data)
    assert [decode_datagram(p) for p in packets] == [OscMessage("/reply", n)]


# ---------------------------------------------------------------- the connection limit


@pytest.mark.parametrize("kind", KINDS)
def test_silent_connections_do_not_lock_the_door(kind: str) -> None:
    # Default settings: 64 connections, no idle timeout. One of the squatters
    # trickles a byte of a frame now and then; that is no frame, so its
    # place goes first all the same: it is the oldest of those yet to send one.
    with running(kind, echo_dispatcher()) as server:
        squatters = [connect(server.port) for _ in range(64)]
        server.wait_connections(64)
        squatters[0].sendall(b"\x00\x00")  # half a size field, the most recent byte of all
        time.sleep(0.05)
        with connect(server.port) as good:
            ask(good, 1)
            _data, peer, exc = server.errors.wait("closed to make room for one from")
            assert isinstance(exc, ConnectionEvicted)
            assert f"{HOST}:{good.getsockname()[1]}" in str(exc)
            assert "no whole OSC frame" in str(exc)
            assert peer == squatters[0].getsockname()
            assert closed_by_server(squatters[0])
            # More newcomers take the silent ones' places, oldest first, and are served.
            others = []
            for n in range(1, 4):
                others.append(connect(server.port))
                ask(others[-1], n)
                _data, peer, _exc = server.errors.wait(f"room for one from {HOST}:{others[-1].getsockname()[1]}")
                assert peer == squatters[n].getsockname()
            ask(good, 2)
        assert server.errors.matching("refused") == []
        for sock in squatters + others:
            sock.close()


FLOOD = [
    # (evict_after, what the newcomers do once connected)
    pytest.param(None, "nothing", id="silent flood"),
    pytest.param(None, "dribble", id="byte-dribbling flood"),
    pytest.param(0.3, "one frame", id="one frame each, evictable after 0.3 s"),
    pytest.param(60.0, "one frame", id="one frame each, default evict_after"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("evict_after", "newcomers"), FLOOD)
def test_a_controller_that_sends_now_and_then_survives_a_flood(
    kind: str, evict_after: Optional[float], newcomers: str
) -> None:
    options: dict[str, Any] = {"max_connections": 8}
    if evict_after is not None:
        options["evict_after"] = evict_after
    with running(kind, echo_dispatcher(), **options) as server:
        controller = connect(server.port)
        ask(controller, -1)
        stop = threading.Event()
        opened = [0]
        failures: list[BaseException] = []

        def flood() -> None:
            # Bounded: at most 400 connections, at most 20 s; each left open
            # until the server closes it (or the flood ends).
            socks: list[socket.socket] = []
            deadline = time.monotonic() + 20
            try:
                while not stop.is_set() and opened[0] < 400 and time.monotonic() < deadline:
                    try:
                        sock = connect(server.port)
                    except OSError:
                        continue
                    opened[0] += 1
                    socks.append(sock)
                    try:
                        if newcomers == "dribble":
                            sock.sendall(b"\x00")
                        elif newcomers == "one frame":
                            sock.sendall(request("/nothing"))
                    except OSError:
                        pass  # closed already to make room
                    time.sleep(0.002)
            except BaseException as exc:
                failures.append(exc)
            finally:
                for sock in socks:
                    sock.close()

        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            # The controller speaks every 50 ms, for 2 s, all through the flood.
            for n in range(40):
                ask(controller, n)
                time.sleep(0.05)
        finally:
            stop.set()
            flooder.join(30)
        assert not failures, failures
        assert opened[0] > 40, "the flood hardly happened"
        mine = controller.getsockname()
        assert [e for e in server.errors.items if e[1] == mine] == []
        # The flood was turned away (refused, or its own connections replaced).
        assert server.errors.matching("refused|closed to make room")
        controller.close()


def test_eviction_order_without_io() -> None:
    now = [100.0]
    receiver = Receiver(lambda packet, sender: None, lambda data, sender, exc: None)
    order = EvictionOrder(evict_after=10.0)

    def connection(name: str) -> StreamConnection:
        state = StreamConnection(receiver, (name, 1), "size", clock=lambda: now[0])
        order.opened(state)
        return state

    frame = request("/x")
    a, b, c = connection("a"), connection("b"), connection("c")
    open_now = [a, b, c]
    a.data_received(frame)  # a has spoken
    now[0] += 1
    b.data_received(frame[:3])  # b dribbles: no whole frame
    now[0] += 1
    assert order.choose(open_now, now[0]) is b  # the oldest yet to send a frame, though its last byte is recent
    open_now.remove(b)
    assert order.choose(open_now, now[0]) is c
    open_now.remove(c)
    # Only a is left, and it spoke 2 s ago: nobody gives way...
    assert order.choose(open_now, now[0]) is None
    d = connection("d")
    open_now.append(d)
    d.data_received(frame)
    d.abort(ConnectionEvicted("gone"))  # ...and a closed one is never chosen
    order.closed(d)
    open_now.remove(d)
    now[0] += 7.9  # a: 9.9 s silent
    assert order.choose(open_now, now[0]) is None
    now[0] += 0.1  # a: 10 s silent
    assert order.choose(open_now, now[0]) is a
    # Of several silent long enough, the one silent longest; a frame resets the count.
    e, f = connection("e"), connection("f")
    e.data_received(frame)
    now[0] += 1
    f.data_received(frame)
    now[0] += 20
    a.data_received(frame)
    assert order.choose([a, e, f], now[0]) is e
    assert "no OSC frame for 21 s" in str(EvictionOrder.reason(e, ("g", 2), now[0]))
    # None: a connection that has sent a frame is never replaced.
    assert EvictionOrder(evict_after=None).choose([a, e, f], now[0] + 1e6) is None


# ---------------------------------------------------------------- replies the peer reads late, or never


def big_reply_dispatcher(size: int, seen: Optional[list[int]] = None) -> Dispatcher:
    blob = b"\xab" * size
    dispatcher = echo_dispatcher()

    def big(address: str, n: int, *padding: Any) -> Any:
        if seen is not None:
            seen.append(n)
        return ("/big", n, blob)

    dispatcher.map("/big", big)
    return dispatcher


@pytest.mark.parametrize("kind", KINDS)
def test_a_pipelining_peer_that_reads_gets_every_reply(kind: str) -> None:
    count, size = 3000, 30 * 1024
    with running(kind, big_reply_dispatcher(size)) as server:
        with connect(server.port) as sock:
            # Every request at once (some 70 KB): 90 MB of replies asked for.
            sender = threading.Thread(target=sock.sendall, args=(b"".join(request("/big", n) for n in range(count)),))
            sender.start()
            decoder = make_decoder("size", 1 << 20)
            got: list[int] = []
            deadline = time.monotonic() + 60
            while len(got) < count:
                assert time.monotonic() < deadline, f"{len(got)} of {count} replies came"
                data = sock.recv(1 << 20)
                assert data, f"closed after {len(got)} replies: {[str(e[2]) for e in server.errors.items]}"
                for packet in decoder.feed(data):
                    message = decode_datagram(packet)
                    assert message.address == "/big" and len(message.args[1]) == size
                    got.append(message.args[0])
            sender.join(WAIT)
        assert got == list(range(count))
        assert server.errors.items == []


@pytest.mark.parametrize("kind", KINDS)
def test_a_peer_that_never_reads_is_closed_and_costs_a_bounded_buffer(kind: str) -> None:
    max_unsent, size = 100_000, 30 * 1024
    one_reply = len(size_frame(OscMessage("/big", 0, b"\xab" * size).to_datagram()))
    seen: list[int] = []
    with running(kind, big_reply_dispatcher(size, seen), max_unsent=max_unsent, frame_timeout=0.5) as server:
        greedy = socket.socket()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.connect((HOST, server.port))
        greedy.settimeout(WAIT)
        sent = 0
        try:
            for n in range(3000):  # at most 90 MB of replies asked for; far fewer fill every buffer
                greedy.sendall(request("/big", n))
                sent += 1
        except OSError:
            pass  # the server stopped reading, then closed the connection
        _data, peer, exc = server.errors.wait(r"does not read its replies: nothing read for 0.5 s")
        assert peer == greedy.getsockname()
        waiting = int(re.search(r"(\d+) bytes wait to be sent", str(exc)).group(1))  # type: ignore[union-attr]
        assert max_unsent < waiting <= max_unsent + one_reply
        assert len(seen) < sent  # it stopped reading the requests: the rest were never handled
        greedy.close()
        with connect(server.port) as other:  # the server goes on
            ask(other, 7)
        assert len(server.errors.items) == 1


@pytest.mark.parametrize("kind", KINDS)
def test_a_peer_that_resets_while_the_server_waits_for_it_to_read(kind: str) -> None:
    # The server has stopped reading this peer (its replies wait); the
    # peer's reset is seen at once, not after frame_timeout, and frees its place.
    seen: list[int] = []
    with running(kind, big_reply_dispatcher(30 * 1024, seen), max_unsent=100_000, max_connections=1) as server:
        greedy = socket.socket()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.connect((HOST, server.port))
        greedy_address = greedy.getsockname()
        greedy.sendall(request("/big", 0))
        greedy.settimeout(0.5)
        with pytest.raises(socket.timeout):
            for n in range(1, 3000):  # at most 30 MB, bounded; the kernel's buffers fill long before
                greedy.sendall(request("/big", n, "x" * 10_000))
        handled = len(seen)
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        greedy.close()  # a reset
        _data, peer, exc = server.errors.wait(r"connection lost")
        assert isinstance(exc, ConnectionLost) and isinstance(exc.__cause__, ConnectionResetError)
        assert peer == greedy_address
        server.wait_connections(0)
        assert len(seen) == handled  # nothing more of it was handled
        with connect(server.port) as other:  # its place is free: no eviction, no refusal
            ask(other, 1)
        assert len(server.errors.items) == 1


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", ["reply() in a loop", "a bundle of requests"])
def test_replies_past_the_bound_from_one_packet_are_refused_and_the_rest_arrive(kind: str, how: str) -> None:
    # One packet that asks for replies again and again, of a peer not yet
    # reading: once more than max_unsent waits, reply() raises (a returned
    # reply's refusal goes to the exception handler), and what was taken
    # before still goes out, whole and in order, when the peer reads.
    max_unsent, size = 50_000, 60_000
    blob = b"\xab" * size
    refusals: list[BaseException] = []
    taken = [0]
    done = threading.Event()

    def flood(context: Any, address: str) -> None:
        try:
            for n in range(2000):  # bounded: the kernel's buffers take a few MB (some 70 replies here)
                context.reply("/part", n, blob)
                taken[0] += 1
        except BlockingIOError as exc:
            refusals.append(exc)
        done.set()

    def part(address: str, n: int) -> Any:
        return ("/part", n, blob)

    def refused(packet: Any, sender: Any, exc: Exception) -> None:
        refusals.append(exc)
        if packet.args == (299,):  # the bundle's last reply, refused too: the bundle is done
            done.set()

    dispatcher = echo_dispatcher()
    dispatcher.map("/flood", flood, needs_context=True)
    dispatcher.map("/part", part)
    with running(kind, dispatcher, max_unsent=max_unsent, exception_handler=refused) as server:
        with connect(server.port) as sock:
            if how == "reply() in a loop":
                sock.sendall(request("/flood"))
            else:
                bundle = OscBundle(None, [OscMessage("/part", n) for n in range(300)])
                sock.sendall(size_frame(bundle.to_datagram()))
            assert done.wait(WAIT)
            assert refusals and all(isinstance(exc, BlockingIOError) for exc in refusals)
            assert re.search(rf"\d+ bytes wait to be sent, the limit is {max_unsent}; reply dropped", str(refusals[0]))
            if how == "a bundle of requests":
                taken[0] = 300 - len(refusals)
            assert 0 < taken[0] < 300
            decoder = make_decoder("size", 1 << 20)
            got: list[int] = []
            deadline = time.monotonic() + 20
            while len(got) < taken[0]:
                assert time.monotonic() < deadline, f"{len(got)} of {taken[0]} came"
                for packet in decoder.feed(sock.recv(1 << 20)):
                    message = decode_datagram(packet)
                    assert message.args[1] == blob
                    got.append(message.args[0])
            assert got == list(range(taken[0]))
            ask(sock, 5)  # the connection goes on, and nothing refused came after all
        assert server.errors.items == []


# ---------------------------------------------------------------- reply() from any thread


SERVERS = ["threaded tcp", "asyncio tcp", "threaded udp", "asyncio udp"]


@contextmanager
def any_server(kind: str, dispatcher: Dispatcher) -> Iterator[tuple[int, Errors]]:
    if kind.endswith("tcp"):
        with running(kind.split()[0], dispatcher) as server:
            yield server.port, server.errors
        return
    errors = Errors()
    if kind == "threaded udp":
        udp = OscServer(HOST, 0, dispatcher, errors)
        with Serving(udp, poll_interval=0.05) as serving:
            yield udp.server_address[1], errors
        assert not serving.failure, serving.failure
        return
    with on_loop_thread(lambda: AsyncOscUdpServer(HOST, 0, dispatcher, errors)) as aserver:
        yield aserver.server_address[1], errors


@pytest.mark.parametrize("kind", SERVERS)
def test_replies_from_worker_threads_all_arrive(kind: str) -> None:
    # Each request is answered from a pool of worker threads, many times,
    # while the server's own thread (or loop) serves; over TCP the replies
    # are large enough to fill the kernel's buffers, so the server queues
    # them and watches for room to write while the workers go on.
    tcp = kind.endswith("tcp")
    requests, per_request = (40, 25) if tcp else (20, 10)
    blob = b"\xab" * (20_000 if tcp else 100)
    pool = ThreadPoolExecutor(4)
    exceptions: list[BaseException] = []

    refusals = [0]

    def answer(context: Any, n: int) -> None:
        for i in range(per_request):
            for _ in range(2000):  # bounded: at most some 10 s of waiting for room
                try:
                    context.reply("/done", n, i, blob)
                    break
                except BlockingIOError:  # more than max_unsent waits for the peer: try again soon
                    refusals[0] += 1
                    time.sleep(0.005)
                except BaseException as exc:
                    exceptions.append(exc)
                    break

    dispatcher = Dispatcher()
    dispatcher.map("/work", lambda context, address, n: pool.submit(answer, context, n) and None, needs_context=True)
    expected = {(n, i) for n in range(requests) for i in range(per_request)}
    got: set[tuple[int, int]] = set()
    try:
        with any_server(kind, dispatcher) as (port, errors):
            if tcp:
                sock = connect(port)
                decoder = make_decoder("size", 1 << 20)
                sock.sendall(b"".join(request("/work", n) for n in range(requests)))

                def replies() -> list[bytes]:
                    data = sock.recv(1 << 20)
                    assert data, "the server closed the connection"
                    return decoder.feed(data)

            else:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
                sock.bind((HOST, 0))
                sock.settimeout(WAIT)
                for n in range(requests):
                    sock.sendto(OscMessage("/work", n).to_datagram(), (HOST, port))

                def replies() -> list[bytes]:
                    return [sock.recvfrom(65536)[0]]

            with sock:
                deadline = time.monotonic() + 30
                while len(got) < len(expected):
                    assert time.monotonic() < deadline, f"{len(got)} of {len(expected)} replies came"
                    for packet in replies():
                        message = decode_datagram(packet)
                        assert message.args[2] == blob
                        got.add((message.args[0], message.args[1]))
            assert errors.items == []
    finally:
        pool.shutdown(wait=True)
    assert got == expected
    assert exceptions == []


@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
def test_a_reply_from_a_thread_to_a_closed_connection_raises(kind: str) -> None:
    contexts: list[Any] = []
    heard = threading.Event()

    def keep(context: Any, address: str) -> None:
        contexts.append(context)
        heard.set()

    dispatcher = Dispatcher()
    dispatcher.map("/keep", keep, needs_context=True)
    with running(kind, dispatcher) as server:
        with connect(server.port) as sock:
            sock.sendall(request("/keep"))
            assert heard.wait(WAIT)
        server.wait_connections(0)
        with pytest.raises(ConnectionError, match="is closed; reply dropped"):
            contexts[0].reply("/late")


def test_pausing_for_a_slow_reader_without_io() -> None:
    # Each packet's handler queues a 40-byte reply; the bound is 100 bytes.
    now = [0.0]
    handled: list[int] = []
    errors = Errors()
    waiting = [0]
    state: StreamConnection

    def handler(packet: Any, sender: Any) -> None:
        handled.append(packet.args[0])
        waiting[0] += 40
        state.replies_queued(waiting[0])

    receiver = Receiver(handler, errors)
    state = StreamConnection(receiver, ("p", 1), "size", frame_timeout=5.0, max_unsent=100, clock=lambda: now[0])
    assert state.data_received(b"".join(request("/n", n) for n in range(10)) + request("/n", 10)[:6])
    assert handled == [0, 1, 2]  # 120 bytes wait after the third: the rest is kept
    assert not state.reading
    assert state.deadline() == 5.0  # only the peer's reading is timed now
    now[0] = 4.0
    waiting[0] = 110
    assert state.replies_sent(110)  # it read a little: still paused, but timed afresh
    assert handled == [0, 1, 2] and not state.reading and state.deadline() == 9.0
    waiting[0] = 100
    assert state.replies_sent(100)  # down to the bound: the kept packets go on, until the next pause
    assert handled == [0, 1, 2, 3] and not state.reading
    now[0] = 8.9
    assert state.check_timeouts()
    now[0] = 9.0
    assert not state.check_timeouts()
    [(_data, peer, exc)] = errors.items
    assert peer == ("p", 1)
    assert str(exc) == (
        "peer does not read its replies: nothing read for 5 s, 140 bytes wait to be sent; closing the connection"
    )
    assert not state.data_received(request("/n", 99)) and handled == [0, 1, 2, 3]


def test_the_frame_timer_stands_still_while_paused() -> None:
    # A frame half read when the pause came is not the peer's stall: its
    # timer starts again when reading does.
    now = [0.0]
    errors = Errors()
    state: StreamConnection

    def handler(packet: Any, sender: Any) -> None:
        state.replies_queued(1000)

    state = StreamConnection(Receiver(handler, errors), ("p", 1), "size", frame_timeout=1.0, max_unsent=100,
                             clock=lambda: now[0])
    state.data_received(request("/a") + request("/b")[:5])
    assert not state.reading
    now[0] = 0.9
    state.replies_sent(50)  # the peer read its reply: back to reading, with /b half here
    assert state.reading and state.deadline() == 1.9
    now[0] = 1.5
    assert state.check_timeouts() and errors.items == []
    now[0] = 2.0
    assert not state.check_timeouts()
    assert "OSC frame incomplete after 1 s" in str(errors.items[0][2])
