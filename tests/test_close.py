"""Nothing received is lost without a word or handled twice when a server stops or closes."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import Any

import pytest

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.aio import AsyncOscUdpServer
from quillmere.udp import DatagramReader, OscServer

from serving import WAIT, Serving

# Only the native reader reads a batch before handling it.
native = pytest.mark.skipif(DatagramReader is None, reason="no native batch reader")


class Stop(BaseException):
    """What a handler may raise that is not an Exception (as KeyboardInterrupt)."""


class Events:
    def __init__(self) -> None:
        self.handled: list[int] = []
        self.errors: list[tuple[bytes, Any, str]] = []

    def error_handler(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.errors.append((data, sender, str(exc)))


def queue_batch(server: OscServer, count: int) -> socket.socket:
    """Queue ``count`` messages /n i on the server's socket before it serves: one batch."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for n in range(count):  # loopback queues each on the server's socket before sendto() returns
        sock.sendto(OscMessage("/n", n).to_datagram(), server.server_address)
    return sock


@native
def test_datagrams_read_and_kept_at_shutdown_are_reported_when_the_server_closes() -> None:
    events = Events()
    dispatcher = Dispatcher()
    server = OscServer("127.0.0.1", 0, dispatcher, events.error_handler)

    def handle(address: str, n: int) -> None:
        events.handled.append(n)
        if n == 0:
            server.shutdown()  # from a handler: the rest of the batch is kept

    dispatcher.map("/n", handle)
    with queue_batch(server, 64) as sock:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        thread.join(WAIT)
        assert events.handled == [0] and len(server._unhandled) == 63
        server.close()
        sender = ("127.0.0.1", sock.getsockname()[1])
    assert [(data, sender_, text) for data, sender_, text in events.errors] == [
        (OscMessage("/n", n).to_datagram(), sender, "datagram dropped: the server was closed before handling it")
        for n in range(1, 64)
    ]


@native
def test_an_exception_during_the_replay_of_kept_datagrams_never_runs_a_message_twice() -> None:
    dispatcher = Dispatcher()
    server = OscServer("127.0.0.1", 0, dispatcher)
    handled: list[int] = []

    def handle(address: str, n: int) -> None:
        handled.append(n)
        if n == 0:
            server.shutdown()
        if n == 10:
            raise Stop  # escapes the handler, the replay and serve_forever()

    dispatcher.map("/n", handle)
    with server, queue_batch(server, 64):
        first = threading.Thread(target=server.serve_forever, daemon=True)
        first.start()
        first.join(WAIT)
        with pytest.raises(Stop):
            server.serve_forever()  # replays 1..63, interrupted at 10
        with Serving(server):  # replays the rest, 11..63
            deadline = time.monotonic() + WAIT
            while len(handled) < 64 and time.monotonic() < deadline:
                time.sleep(0.01)
    assert handled == list(range(64))


@pytest.mark.parametrize("run_held", [False, True], ids=["reported", "run"])
@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
def test_bundles_held_at_close_are_reported_or_run(kind: str, run_held: bool) -> None:
    events = Events()
    dispatcher = Dispatcher()
    dispatcher.map("/later", lambda address, n: events.handled.append(n))
    bundles = [OscBundle(time.time() + 30, [OscMessage("/later", n)]).to_datagram() for n in range(3)]
    sender = ("127.0.0.1", 4444)
    if kind == "threaded":
        server = OscServer("127.0.0.1", 0, dispatcher, events.error_handler)
        for bundle in bundles:
            server.handle_datagram(bundle, sender)
        assert len(server.receiver.held) == 3 and events.handled == []
        server.close(run_held=run_held)
    else:

        async def main() -> None:
            server = AsyncOscUdpServer("127.0.0.1", 0, dispatcher, events.error_handler)
            await server.start()
            for bundle in bundles:
                server.handle_datagram(bundle, sender)
            assert len(server.receiver.held) == 3 and events.handled == []
            await server.stop(run_held=run_held)

        asyncio.run(asyncio.wait_for(main(), WAIT))
    if run_held:
        assert (events.handled, events.errors) == ([0, 1, 2], [])
    else:
        assert events.handled == []
        assert events.errors == [
            (bundle, sender, "timed bundle dropped: the server closed before its time") for bundle in bundles
        ]


def test_a_held_bundle_run_at_close_may_reply_and_close_again() -> None:
    dispatcher = Dispatcher()
    holder: list[OscServer] = []

    def later(address: str) -> str:
        holder[0].close()  # a second close() from a handler run by the first: no deadlock
        return "/done"

    dispatcher.map("/later", later)
    server = OscServer("127.0.0.1", 0, dispatcher)
    holder.append(server)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(WAIT)
        server.handle_datagram(OscBundle(time.time() + 30, [OscMessage("/later")]).to_datagram(), sock.getsockname())
        closing = threading.Thread(target=server.close, kwargs={"run_held": True}, daemon=True)
        closing.start()
        closing.join(WAIT)
        assert not closing.is_alive()
        assert sock.recv(1024) == OscMessage("/done").to_datagram()  # the socket was still open for it
    assert server._socket.fileno() == -1


def test_datagrams_the_asyncio_transport_reads_while_stopping_are_reported() -> None:
    events = Events()
    dispatcher = Dispatcher()
    release = asyncio.Event()

    async def slow(address: str) -> None:
        await release.wait()

    dispatcher.map("/slow", slow)

    async def main() -> None:
        server = AsyncOscUdpServer("127.0.0.1", 0, dispatcher, events.error_handler)
        await server.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(OscMessage("/slow").to_datagram(), server.server_address)
            while server.pending_handlers == 0:
                await asyncio.sleep(0.001)
            stopping = asyncio.create_task(server.stop())
            await asyncio.sleep(0)  # stop() now waits for the slow handler
            sock.sendto(OscMessage("/late").to_datagram(), server.server_address)
            while not events.errors:
                await asyncio.sleep(0.001)
            release.set()
            await stopping
            assert events.errors == [
                (OscMessage("/late").to_datagram(), ("127.0.0.1", sock.getsockname()[1]),
                 "datagram dropped: the server is stopping")
            ]

    asyncio.run(asyncio.wait_for(main(), WAIT))
