"""The asyncio servers and clients on loopback: Dispatcher routing and replies
over UDP and TCP, coroutine handlers, held bundles on the loop's timer, the
bounds on what the network can grow, hostile TCP peers, clean stops, and
python-osc's asyncio peers on the other end."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import socket
import threading
import time
import warnings
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any, Optional, TypeVar

import pytest

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.aio import AsyncOscTcpClient, AsyncOscTcpServer, AsyncOscUdpClient, AsyncOscUdpServer
from quillmere.framing import FramingError, size_frame, slip_frame

WAIT = 5.0  # seconds: the bound on every wait for something to arrive
LIMIT = 30.0  # seconds: the bound on one test's whole run

T = TypeVar("T")


def run(main: Callable[[], Awaitable[T]]) -> T:
    """Run ``main()`` on a fresh loop in debug mode; fail if a task outlives it
    (after a short settle for peers' own tasks) or the loop reported an error
    or a coroutine went unawaited."""

    async def wrapper() -> T:
        _ROOTS.add(asyncio.current_task())
        try:
            return await asyncio.wait_for(main(), LIMIT)
        finally:
            await until(lambda: not other_tasks(), "every task has ended")

    records: list[logging.LogRecord] = []
    catcher = _Catcher(records)
    logging.getLogger("asyncio").addHandler(catcher)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = asyncio.run(wrapper(), debug=True)
            gc.collect()  # a task or coroutine dropped unfinished says so now
    finally:
        logging.getLogger("asyncio").removeHandler(catcher)
    assert not [r.getMessage() for r in records if r.levelno >= logging.ERROR]
    assert not [str(w.message) for w in caught if issubclass(w.category, (RuntimeWarning, ResourceWarning))]
    return result


class _Catcher(logging.Handler):
    def __init__(self, records: list[logging.LogRecord]) -> None:
        super().__init__(logging.DEBUG)
        self.records = records

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


_ROOTS: set[Any] = set()  # run()'s own task, of every run


def other_tasks() -> set[asyncio.Task[Any]]:
    """The tasks not done, but for the caller and run()'s own."""
    return {t for t in asyncio.all_tasks() if t is not asyncio.current_task() and t not in _ROOTS and not t.done()}


async def until(condition: Callable[[], bool], what: str) -> None:
    """Wait (bounded) for a state that no event announces."""
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        await asyncio.sleep(0.005)


class Recorder:
    """Calls recorded in order; wait_for(n) returns once n have come."""

    def __init__(self) -> None:
        self.items: list[Any] = []
        self._changed: Optional[asyncio.Event] = None

    def add(self, item: Any) -> None:
        self.items.append(item)
        if self._changed is not None:
            self._changed.set()

    def __call__(self, *item: Any) -> None:
        self.add(item)

    async def wait_for(self, count: int) -> list[Any]:
        if self._changed is None:
            self._changed = asyncio.Event()
        deadline = time.monotonic() + WAIT
        while len(self.items) < count:
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                raise AssertionError(f"{len(self.items)} of {count} came: {self.items!r}") from None
        return self.items


# ---------------------------------------------------------------- one harness for UDP and TCP

KINDS = ["udp", "tcp size", "tcp slip"]


class Link:
    """A server and one client of it, with the same calls over UDP and TCP."""

    def __init__(self, kind: str, server: Any, client: Any) -> None:
        self.kind, self.server, self.client = kind, server, client

    async def send(self, packet: Any) -> None:
        await self.client.send(packet)

    async def receive(self) -> Any:
        got = await self.client.receive(WAIT)
        assert got is not None, "no reply came"
        packet, sender = got
        assert sender == self.server.server_address
        return packet


@contextlib.asynccontextmanager
async def link(kind: str, handler: Any, errors: Any = None, **options: Any) -> AsyncIterator[Link]:
    server: Any
    client: Any
    if kind == "udp":
        server = AsyncOscUdpServer("127.0.0.1", 0, handler, errors, **options)
        await server.start()
        client = AsyncOscUdpClient("127.0.0.1", server.server_address[1])
    else:
        server = AsyncOscTcpServer("127.0.0.1", 0, handler, errors, **options)
        await server.start()
        client = AsyncOscTcpClient("127.0.0.1", server.server_address[1], framing=kind.split()[1])
    try:
        async with client:
            yield Link(kind, server, client)
    finally:
        await server.stop()


@pytest.mark.parametrize("kind", KINDS)
def test_dispatcher_routes_and_replies(kind: str) -> None:
    calls = Recorder()
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n + 1))
    dispatcher.map("/1/fader*", calls)

    def info(context: Any, address: str) -> None:
        context.reply("/info", "quillmere")

    dispatcher.map("/info", info, needs_context=True)

    async def main() -> None:
        async with link(kind, dispatcher) as peer:
            await peer.send(OscMessage("/ping", 1))
            assert await peer.receive() == OscMessage("/pong", 2)
            await peer.send(OscMessage("/info"))
            assert await peer.receive() == OscMessage("/info", "quillmere")
            await peer.send(OscBundle(None, [OscMessage("/1/fader1", 0.5), OscMessage("/1/fader2", 0.25)]))
            await peer.send(OscMessage("/1/toggle", 1.0))  # no handler: dropped quietly
            await peer.send(OscMessage("/1/fader3", 0.75))
            assert await calls.wait_for(3) == [("/1/fader1", 0.5), ("/1/fader2", 0.25), ("/1/fader3", 0.75)]

    run(main)


def test_udp_server_on_ipv6_loopback_replies_to_the_senders_port() -> None:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n + 1))

    async def main() -> None:
        async with AsyncOscUdpServer("::1", 0, dispatcher) as server:
            assert server.receive_buffer > 0
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
                sock.bind(("::1", 0))
                sock.settimeout(WAIT)
                sock.sendto(OscMessage("/ping", 41).to_datagram(), server.server_address)
                # On a thread: the loop's sock_recvfrom() is new in Python 3.11.
                data, source = await asyncio.to_thread(sock.recvfrom, 65536)
            assert OscMessage.from_datagram(data) == OscMessage("/pong", 42)
            assert source[:2] == server.server_address[:2]

    run(main)


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_tcp_auto_server_replies_in_the_connections_framing(framing: str) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n + 1))
    frame = size_frame if framing == "size" else slip_frame
    # 0xC0 and 0xDB inside the packet: the SLIP reply must escape them.
    request = OscMessage("/ping", 0xC0DB)

    async def main() -> None:
        async with AsyncOscTcpServer("127.0.0.1", 0, dispatcher, framing="auto") as server:
            reader, writer = await asyncio.open_connection(*server.server_address[:2])
            writer.write(frame(request.to_datagram()))
            expected = frame(OscMessage("/pong", 0xC0DB + 1).to_datagram())
            assert await asyncio.wait_for(reader.readexactly(len(expected)), WAIT) == expected
            writer.close()
            await writer.wait_closed()

    run(main)


# ---------------------------------------------------------------- coroutine handlers


@pytest.mark.parametrize("kind", KINDS)
def test_a_waiting_coroutine_handler_does_not_hold_up_the_next_message(kind: str) -> None:
    dispatcher = Dispatcher()
    released: list[asyncio.Event] = []

    async def first(address: str) -> tuple[str, str]:
        await released[0].wait()  # set only by the handler of the next message
        return ("/first", "done")

    def second(address: str) -> str:
        released[0].set()
        return "/second"

    dispatcher.map("/first", first)
    dispatcher.map("/second", second)

    async def main() -> None:
        released.append(asyncio.Event())
        async with link(kind, dispatcher) as peer:
            await peer.send(OscMessage("/first"))
            await peer.send(OscMessage("/second"))
            assert await peer.receive() == OscMessage("/second")
            assert await peer.receive() == OscMessage("/first", "done")
            assert peer.server.pending_handlers == 0

    run(main)


def test_plain_packet_handler_may_be_a_coroutine_function() -> None:
    got = Recorder()

    async def handler(packet: Any, sender: Any) -> str:
        await asyncio.sleep(0)
        got.add((packet, sender[:2]))
        return "/ignored"  # a packet handler's result is not a reply

    async def main() -> None:
        async with link("udp", handler) as peer:
            await peer.send(OscBundle(None, [OscMessage("/a", 1)]))
            [(packet, sender)] = await got.wait_for(1)
            assert packet == OscBundle(None, [OscMessage("/a", 1)])
            assert sender == ("127.0.0.1", peer.client.local_address[1])
            assert await peer.client.receive(0.05) is None

    run(main)


@pytest.mark.parametrize("kind", ["udp", "tcp size"])
@pytest.mark.parametrize("coroutine", [False, True], ids=["sync", "async"])
def test_handler_exceptions_are_logged_and_serving_goes_on(
    kind: str, coroutine: bool, caplog: pytest.LogCaptureFixture
) -> None:
    dispatcher = Dispatcher()

    def boom(address: str, n: int) -> None:
        raise ValueError(f"boom {n}")

    async def boom_later(address: str, n: int) -> None:
        await asyncio.sleep(0)
        raise ValueError(f"boom {n}")

    dispatcher.map("/boom", boom_later if coroutine else boom)
    dispatcher.map("/ping", lambda address: "/pong")

    async def main() -> None:
        async with link(kind, dispatcher) as peer:
            for n in range(3):
                await peer.send(OscMessage("/boom", n))
            await peer.send(OscMessage("/ping"))
            assert await peer.receive() == OscMessage("/pong")
            await until(lambda: len(failures()) == 3, "three failures are logged")

    def failures() -> list[logging.LogRecord]:
        return [r for r in caplog.records if r.name == "quillmere" and "handler failed" in r.getMessage()]

    with caplog.at_level(logging.ERROR, logger="quillmere"):
        run(main)
    texts = sorted(str(r.exc_info[1]) for r in failures() if r.exc_info)
    assert texts == ["boom 0", "boom 1", "boom 2"]


def test_pending_coroutine_handlers_are_bounded() -> None:
    dispatcher = Dispatcher()
    failures = Recorder()
    release: list[asyncio.Event] = []

    async def hold(address: str, n: int) -> tuple[str, int]:
        await release[0].wait()
        return ("/held", n)

    dispatcher.map("/hold", hold)

    async def main() -> None:
        release.append(asyncio.Event())
        async with link("udp", dispatcher, exception_handler=failures, max_pending_handlers=2) as peer:
            for n in range(5):
                await peer.client.send(OscMessage("/hold", n))
            refused = await failures.wait_for(3)
            assert [packet for packet, _sender, _exc in refused] == [OscMessage("/hold", n) for n in (2, 3, 4)]
            assert all("the limit" in str(exc) for _packet, _sender, exc in refused)
            assert refused[0][1] == ("127.0.0.1", peer.client.local_address[1])
            assert peer.server.pending_handlers == 2
            release[0].set()
            replies = [await peer.receive(), await peer.receive()]
            assert sorted(replies, key=repr) == [OscMessage("/held", 0), OscMessage("/held", 1)]
            await until(lambda: peer.server.pending_handlers == 0, "the held handlers are done")
            await peer.client.send(OscMessage("/hold", 5))  # room again
            assert await peer.receive() == OscMessage("/held", 5)
            assert len(failures.items) == 3

    run(main)  # also: the refused coroutines were closed without a "never awaited" warning


# ---------------------------------------------------------------- held bundles on the loop's timer


@pytest.mark.parametrize("kind", ["udp", "tcp slip"])
def test_timed_bundles_fire_on_the_loops_timer_in_time_order(kind: str) -> None:
    dispatcher = Dispatcher()
    fired = Recorder()

    def record(context: Any, address: str, label: str) -> None:
        fired.add((label, time.time(), context.timestamp))

    dispatcher.map("/at", record, needs_context=True)

    async def main() -> None:
        threads = threading.active_count()
        async with link(kind, dispatcher) as peer:
            now = time.time()
            # The later bundle first: the earlier one must bring the timer forward.
            await peer.send(OscBundle(now + 1.0, [OscMessage("/at", "later")]))
            await until(lambda: len(peer.server.receiver.held) == 1, "the later bundle is held")
            await peer.send(OscBundle(now + 0.1, [OscMessage("/at", "sooner")]))
            await peer.send(OscMessage("/at", "now"))
            assert threading.active_count() == threads  # no thread waits for the bundles
            await fired.wait_for(3)

    run(main)
    assert [label for label, _at, _due in fired.items] == ["now", "sooner", "later"]
    for label, at, due in fired.items[1:]:
        assert at >= due, f"{label} fired {due - at:.6f} s early"
    # The sooner bundle brought the timer forward: it did not wait for the later one's time.
    (_label, sooner_at, _due), (_label, _at, later_due) = fired.items[1:]
    assert sooner_at < later_due


def test_held_bundles_are_dropped_on_stop() -> None:
    dispatcher = Dispatcher()
    fired = Recorder()
    dispatcher.map("/at", fired)

    async def main() -> None:
        async with link("udp", dispatcher) as peer:
            await peer.client.send(OscBundle(time.time() + 0.1, [OscMessage("/at")]))
            await until(lambda: len(peer.server.receiver.held) == 1, "the bundle is held")
        assert len(peer.server.receiver.held) == 0
        await asyncio.sleep(0.2)  # past its time: a timer left armed would have fired it
        assert fired.items == []

    run(main)


# ---------------------------------------------------------------- hostile TCP peers


TCP_HOSTILE = [
    # (what the peer sends, whether it then closes its side, server options, what the error says)
    pytest.param(b"\xff\xff\xff\xff", False, {}, "4294967295 bytes", id="oversized size field"),
    pytest.param(b"\xc0/a\x00\x00\xdb\x01\xc0", False, {}, "bad SLIP escape", id="bad SLIP escape"),
    pytest.param(b"\x00\x00\x00\x10/abc", False, {"frame_timeout": 0.2}, "incomplete after 0.2 s",
                 id="stalled frame"),
    pytest.param(b"", False, {"idle_timeout": 0.2}, "nothing received for 0.2 s", id="idle peer"),
    pytest.param(b"\x00\x00\x00\x10/abc", True, {}, "in the middle of an OSC frame", id="closed mid-frame"),
]


@pytest.mark.parametrize(("sent", "then_close", "options", "reason"), TCP_HOSTILE)
def test_tcp_hostile_peer_is_closed_and_others_go_on(
    sent: bytes, then_close: bool, options: dict[str, Any], reason: str
) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n))
    errors = Recorder()

    async def main() -> None:
        async with link("tcp size", dispatcher, errors, **options) as peer:
            done = asyncio.Event()

            async def keep_pinging() -> int:
                # A good client, busy all along (so no idle timeout is its due).
                for n in range(400):
                    await peer.send(OscMessage("/ping", n))
                    assert await peer.receive() == OscMessage("/pong", n)
                    if done.is_set():
                        return n
                    await asyncio.sleep(0.02)
                return n

            pinging = asyncio.get_running_loop().create_task(keep_pinging())
            reader, writer = await asyncio.open_connection(*peer.server.server_address[:2])
            if sent:
                writer.write(sent)
            if then_close:
                writer.write_eof()
            [(data, sender, exc)] = await errors.wait_for(1)
            assert reason in str(exc)
            assert sender == writer.get_extra_info("sockname")
            assert await asyncio.wait_for(reader.read(), WAIT) == b""  # closed by the server
            writer.close()
            await writer.wait_closed()
            await until(lambda: len(peer.server.connections) == 1, "the bad connection is gone")
            done.set()
            assert await asyncio.wait_for(pinging, WAIT) >= 1
            assert len(errors.items) == 1

    run(main)


def test_tcp_connections_past_the_limit_are_refused() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n))
    errors = Recorder()

    async def main() -> None:
        async with AsyncOscTcpServer("127.0.0.1", 0, dispatcher, errors, max_connections=2) as server:
            port = server.server_address[1]
            async with AsyncOscTcpClient("127.0.0.1", port) as one, AsyncOscTcpClient("127.0.0.1", port) as two:
                await until(lambda: len(server.connections) == 2, "two connections are open")
                # Both have sent a frame just now: neither gives its place to a newcomer.
                for n, client in enumerate((one, two)):
                    await client.send(OscMessage("/ping", n))
                    assert await client.receive(WAIT) == (OscMessage("/pong", n), server.server_address)
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                [(_data, sender, exc)] = await errors.wait_for(1)
                assert str(exc).endswith("refused: 2 connections open, the limit")
                assert sender == writer.get_extra_info("sockname")
                with contextlib.suppress(ConnectionError):
                    assert await asyncio.wait_for(reader.read(), WAIT) == b""
                writer.close()
                with contextlib.suppress(ConnectionError):
                    await writer.wait_closed()
                for n, client in enumerate((one, two)):
                    await client.send(OscMessage("/ping", n))
                    assert await client.receive(WAIT) == (OscMessage("/pong", n), server.server_address)
            await until(lambda: not server.connections, "both connections are gone")
            async with AsyncOscTcpClient("127.0.0.1", port) as three:  # room again
                await three.send(OscMessage("/ping", 3))
                assert await three.receive(WAIT) == (OscMessage("/pong", 3), server.server_address)

    run(main)


def test_tcp_peer_that_does_not_read_its_replies_is_closed() -> None:
    dispatcher = Dispatcher()
    blob = bytes(256 * 1024)
    dispatcher.map("/big", lambda address: ("/big", blob))
    dispatcher.map("/ping", lambda address: "/pong")
    errors = Recorder()

    async def main() -> None:
        async with link("tcp size", dispatcher, errors, max_unsent=64 * 1024, frame_timeout=0.5) as peer:
            reader, writer = await asyncio.open_connection(*peer.server.server_address[:2])
            # Never reading: the kernel's buffers fill (a few MiB on loopback), then the server's;
            # then the server stops reading, and this side's writes stall until it closes.
            request = size_frame(OscMessage("/big").to_datagram())
            with contextlib.suppress(ConnectionError):
                for _ in range(200):
                    writer.write(request)
                    await asyncio.wait_for(writer.drain(), WAIT)
                    if errors.items:
                        break
            [(_data, sender, exc)] = await errors.wait_for(1)
            assert "does not read its replies: nothing read for 0.5 s" in str(exc)
            assert sender == writer.get_extra_info("sockname")
            writer.transport.abort()
            await until(lambda: len(peer.server.connections) == 1, "the connection is gone")
            await peer.send(OscMessage("/ping"))
            assert await peer.receive() == OscMessage("/pong")

    run(main)


# ---------------------------------------------------------------- clients


def test_udp_client_queue_drops_the_oldest_and_reports_bad_datagrams() -> None:
    errors = Recorder()

    async def main() -> None:
        async with AsyncOscUdpClient("127.0.0.1", 9, max_queued=3, error_handler=errors) as client:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.bind(("127.0.0.1", 0))
                sock.sendto(b"not OSC", client.local_address)
                for n in range(5):
                    sock.sendto(OscMessage("/n", n).to_datagram(), client.local_address)
                await errors.wait_for(1)
                await until(lambda: client.dropped == 2, "two are dropped")
                got = [await client.receive(WAIT) for _ in range(3)]
                assert [packet for packet, _sender in got] == [OscMessage("/n", n) for n in (2, 3, 4)]
                assert got[0][1] == sock.getsockname()
                assert await client.receive(0.01) is None
            assert errors.items[0][0] == b"not OSC"

    run(main)


@pytest.mark.parametrize(
    ("framing", "stream", "outcome"),
    [
        pytest.param("slip", b"\xc0/a\x00\x00\xdb\x01\xc0", FramingError, id="bad SLIP escape"),
        pytest.param("size", b"\x7f\xff\xff\xff", FramingError, id="oversized size field"),
        pytest.param("size", b"", ConnectionError, id="closed by the server"),
        pytest.param("size", b"\x00\x00\x00\x02", None, id="partial frame: timeout"),
        pytest.param("size", size_frame(b"bad!") + size_frame(OscMessage("/ok").to_datagram()),
                     OscMessage("/ok"), id="undecodable frame skipped"),
    ],
)
def test_tcp_client_receive(framing: str, stream: bytes, outcome: Any) -> None:
    errors = Recorder()

    async def main() -> None:
        async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            writer.write(stream)
            await writer.drain()
            if outcome is ConnectionError:
                writer.close()
            else:
                await reader.read()  # until the client closes
                writer.close()

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        try:
            port = server.sockets[0].getsockname()[1]
            async with AsyncOscTcpClient("127.0.0.1", port, framing=framing, error_handler=errors) as client:
                if isinstance(outcome, type) and issubclass(outcome, Exception):
                    with pytest.raises(outcome):
                        await client.receive(WAIT)
                else:
                    got = await client.receive(0.2 if outcome is None else WAIT)
                    assert got == (None if outcome is None else (outcome, ("127.0.0.1", port)))
        finally:
            server.close()
            await server.wait_closed()

    run(main)
    if outcome == OscMessage("/ok"):
        assert [data for data, _sender, _exc in errors.items] == [b"bad!"]


# ---------------------------------------------------------------- starting and stopping


@pytest.mark.parametrize("kind", ["udp", "tcp size"])
def test_serve_forever_returns_when_a_handler_stops_the_server(kind: str) -> None:
    dispatcher = Dispatcher()
    servers: list[Any] = []

    async def quit_(address: str) -> None:
        await servers[0].stop()  # from a coroutine handler: stop() must not wait for itself

    dispatcher.map("/quit", quit_)

    async def main() -> None:
        if kind == "udp":
            server: Any = AsyncOscUdpServer("127.0.0.1", 0, dispatcher)
        else:
            server = AsyncOscTcpServer("127.0.0.1", 0, dispatcher)
        servers.append(server)
        serving = asyncio.get_running_loop().create_task(server.serve_forever())
        await until(lambda: server._state == "serving", "the server serves")
        address = server.server_address
        if kind == "udp":
            async with AsyncOscUdpClient(*address[:2]) as client:
                await client.send(OscMessage("/quit"))
                await asyncio.wait_for(serving, WAIT)
        else:
            async with AsyncOscTcpClient(*address[:2]) as tcp:
                await tcp.send(OscMessage("/quit"))
                await asyncio.wait_for(serving, WAIT)
                with pytest.raises(ConnectionError):  # the server closed this connection on its way out
                    await tcp.receive(WAIT)
        assert not other_tasks()
        with pytest.raises(RuntimeError, match="cannot start again"):
            await server.start()
        # The port is free again.
        kind_ = socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM
        with socket.socket(socket.AF_INET, kind_) as sock:
            if kind != "udp":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)

    run(main)


@pytest.mark.parametrize("kind", ["udp", "tcp size"])
def test_stop_lets_handlers_finish_then_cancels_past_the_grace(kind: str) -> None:
    dispatcher = Dispatcher()
    ended = Recorder()
    started = Recorder()

    async def quick(address: str) -> str:
        started.add("quick")
        await asyncio.sleep(0.05)
        ended.add("quick")
        return "/quick"

    async def stuck(address: str) -> None:
        started.add("stuck")
        try:
            await asyncio.Event().wait()
        finally:
            ended.add("stuck")

    dispatcher.map("/quick", quick)
    dispatcher.map("/stuck", stuck)

    async def main() -> None:
        async with link(kind, dispatcher) as peer:
            await peer.send(OscMessage("/stuck"))
            await peer.send(OscMessage("/quick"))
            await started.wait_for(2)
            await peer.server.stop(grace=0.3)
            assert ended.items == ["quick", "stuck"]  # the stuck one cancelled past the grace
            assert peer.server.pending_handlers == 0
            assert await peer.receive() == OscMessage("/quick")  # its reply left before the socket closed

    run(main)


def test_cancelling_serve_forever_stops_the_server() -> None:
    async def main() -> None:
        server = AsyncOscTcpServer("127.0.0.1", 0, Dispatcher())
        serving = asyncio.get_running_loop().create_task(server.serve_forever())
        await until(lambda: server._state == "serving", "the server serves")
        async with AsyncOscTcpClient(*server.server_address[:2]) as client:
            await until(lambda: len(server.connections) == 1, "the client is connected")
            serving.cancel()
            with pytest.raises(asyncio.CancelledError):
                await serving
            assert server._state == "stopped"
            with pytest.raises(ConnectionError):
                await client.receive(WAIT)

    run(main)


def test_unstarted_and_stopped_servers_and_clients() -> None:
    async def later(address: str) -> None:
        pass

    dispatcher = Dispatcher()
    dispatcher.map("/later", later)
    failures = Recorder()

    async def main() -> None:
        server = AsyncOscUdpServer("127.0.0.1", 0, dispatcher, exception_handler=failures)
        # Handed in by hand before start(): a coroutine handler cannot run; reported, not raised.
        server.handle_datagram(OscMessage("/later").to_datagram(), ("127.0.0.1", 9))
        [(packet, _sender, exc)] = failures.items
        assert packet == OscMessage("/later") and "not started" in str(exc)
        await server.stop()
        with pytest.raises(RuntimeError):
            await server.start()
        client = AsyncOscUdpClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError, match="not started"):
            await client.send(OscMessage("/a"))
        tcp = AsyncOscTcpClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError, match="not started"):
            await tcp.send(OscMessage("/a"))
        with pytest.raises(ValueError):
            AsyncOscTcpClient("127.0.0.1", 9, framing="auto")
        with pytest.raises(ValueError):
            AsyncOscTcpServer("127.0.0.1", 0, Dispatcher(), framing="lines")

    run(main)


# ---------------------------------------------------------------- python-osc on the other end

pythonosc = pytest.importorskip("pythonosc")
from pythonosc import dispatcher as pythonosc_dispatcher  # noqa: E402
from pythonosc import osc_server as pythonosc_server  # noqa: E402
from pythonosc import udp_client as pythonosc_udp_client  # noqa: E402


def _free_tcp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def test_pythonosc_udp_client_to_our_server_and_back() -> None:
    dispatcher = Dispatcher()
    got = Recorder()

    async def mixer(address: str, *args: Any) -> tuple[Any, ...]:
        got.add((address, args))
        return ("/ack", *args)

    dispatcher.map("/mixer/*", mixer)

    async def main() -> None:
        async with AsyncOscUdpServer("127.0.0.1", 0, dispatcher) as server:
            # python-osc has no asyncio UDP client; its blocking one does not block on loopback sends.
            client = pythonosc_udp_client.SimpleUDPClient("127.0.0.1", server.server_address[1])
            try:
                client.send_message("/mixer/gain", [0.5, "ch1", 3])
                client.send_message("/mixer/mute", True)
                await got.wait_for(2)
                loop = asyncio.get_running_loop()
                replies = [await loop.run_in_executor(None, client.receive, WAIT) for _ in range(2)]
            finally:
                client.close()
        assert got.items == [("/mixer/gain", (0.5, "ch1", 3)), ("/mixer/mute", (True,))]
        assert [OscMessage.from_datagram(r) for r in replies] == [
            OscMessage("/ack", 0.5, "ch1", 3),
            OscMessage("/ack", True),
        ]

    run(main)


def test_our_udp_client_to_pythonosc_asyncio_server_and_back() -> None:
    got = Recorder()
    theirs = pythonosc_dispatcher.Dispatcher()

    def pong(address: str, *args: Any) -> tuple[Any, ...]:
        got.add((address, args))
        return ("/pong", *args)

    theirs.map("/ping", pong)

    async def main() -> None:
        server = pythonosc_server.AsyncIOOSCUDPServer(("127.0.0.1", 0), theirs, asyncio.get_running_loop())
        transport, _protocol = await server.create_serve_endpoint()
        try:
            port = transport.get_extra_info("sockname")[1]
            async with AsyncOscUdpClient("127.0.0.1", port) as client:
                await client.send(OscMessage("/ping", 7, "seven", 7.5))
                await client.send(OscBundle(None, [OscMessage("/ping", 8)]))
                first, second = await client.receive(WAIT), await client.receive(WAIT)
        finally:
            transport.close()
        assert got.items == [("/ping", (7, "seven", 7.5)), ("/ping", (8,))]
        assert first is not None and second is not None
        assert first == (OscMessage("/pong", 7, "seven", 7.5), ("127.0.0.1", port))
        assert second[0] == OscMessage("/pong", 8)

    run(main)


PYOSC_MODES = [("1.0", "size"), ("1.1", "slip")]


@pytest.mark.parametrize(("mode", "framing"), PYOSC_MODES)
def test_pythonosc_async_tcp_client_to_our_server(mode: str, framing: str) -> None:
    tcp_client = pytest.importorskip("pythonosc.tcp_client")
    if not hasattr(tcp_client, "AsyncTCPClient"):
        pytest.skip("this python-osc has no asyncio TCP client")
    from pythonosc.osc_message_builder import build_msg

    dispatcher = Dispatcher()

    async def echo(address: str, *args: Any) -> tuple[Any, ...]:
        await asyncio.sleep(0)
        return ("/echo", *args)

    dispatcher.map("/echo", echo)

    async def main() -> None:
        async with AsyncOscTcpServer("127.0.0.1", 0, dispatcher, framing="auto") as server:
            client = tcp_client.AsyncTCPClient("127.0.0.1", server.server_address[1], mode=mode)
            await client.__aenter__()
            try:
                await client.send(build_msg("/echo", [1, "two", 3.5]))
                replies = await client.receive(WAIT)
            finally:
                await client.close()
        assert [OscMessage.from_datagram(r) for r in replies if r] == [OscMessage("/echo", 1, "two", 3.5)]

    run(main)


@pytest.mark.parametrize(("mode", "framing"), PYOSC_MODES)
def test_our_tcp_client_to_pythonosc_async_tcp_server(mode: str, framing: str) -> None:
    tcp_server = pytest.importorskip("pythonosc.osc_tcp_server")
    if not hasattr(tcp_server, "AsyncOSCTCPServer"):
        pytest.skip("this python-osc has no asyncio TCP server")
    theirs = pythonosc_dispatcher.Dispatcher()
    theirs.map("/ping", lambda address, *args: ("/pong", *args))

    async def main() -> None:
        port = _free_tcp_port()
        server = tcp_server.AsyncOSCTCPServer("127.0.0.1", port, theirs, mode=mode)
        serving = asyncio.get_running_loop().create_task(server.start())
        client = AsyncOscTcpClient("127.0.0.1", port, framing=framing)
        try:
            deadline = time.monotonic() + WAIT
            while True:  # until their server listens
                try:
                    await client.start()
                    break
                except ConnectionRefusedError:
                    assert time.monotonic() < deadline
                    await asyncio.sleep(0.01)
            await client.send(OscMessage("/ping", 1, "x"))
            assert await client.receive(WAIT) == (OscMessage("/pong", 1, "x"), ("127.0.0.1", port))
        finally:
            await client.stop()
            await server.stop()
            with contextlib.suppress(asyncio.CancelledError):
                await serving

    run(main)
