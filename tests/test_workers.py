"""Handlers on worker threads (``workers=``): side by side, bounded, nothing lost at close."""

from __future__ import annotations

import logging
import socket
import struct
import threading
import time
from collections.abc import Callable
from typing import Any, Optional

import pytest

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere import serving as serving_module
from quillmere.dispatch import MessageContext
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscServer

from serving import WAIT, Serving

LOCAL = "127.0.0.1"
SENDER = (LOCAL, 5555)


class Seen:
    """What the error and exception handlers were told."""

    def __init__(self) -> None:
        self.refused: list[tuple[bytes, Any, Exception]] = []
        self.failed: list[tuple[Any, Any, Exception]] = []

    def error_handler(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.refused.append((data, sender, exc))

    def exception_handler(self, packet: Any, sender: Any, exc: Exception) -> None:
        self.failed.append((packet, sender, exc))


def make_server(kind: str, dispatcher: Dispatcher, seen: Seen, **options: Any) -> Any:
    make = OscServer if kind == "udp" else OscTcpServer
    return make(
        LOCAL, 0, dispatcher, seen.error_handler, exception_handler=seen.exception_handler, **options
    )


class Peer:
    """Sends packets to a server and reads its replies, over UDP or TCP."""

    def __init__(self, kind: str, address: Any) -> None:
        self.kind = kind
        self.address = address
        if kind == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.settimeout(WAIT)
            self.tcp: Optional[OscTcpClient] = None
        else:
            self.tcp = OscTcpClient(LOCAL, address[1], timeout=WAIT)

    def send(self, packet: Any) -> None:
        if self.tcp is None:
            self.sock.sendto(packet.to_datagram(), self.address)
        else:
            self.tcp.send(packet)

    def receive(self) -> Any:
        if self.tcp is None:
            return OscMessage.from_datagram(self.sock.recv(65536))
        received = self.tcp.receive(WAIT)
        assert received is not None, "no reply within WAIT"
        return received[0]

    def close(self) -> None:
        if self.tcp is None:
            self.sock.close()
        else:
            self.tcp.close()


@pytest.mark.parametrize("kind", ["udp", "tcp"])
def test_blocking_handlers_run_side_by_side_and_their_replies_arrive(kind: str) -> None:
    # Ten handlers wait for one another: they all pass only if the ten run at once.
    parties = 10
    barrier = threading.Barrier(parties, timeout=WAIT)
    threads: set[str] = set()
    dispatcher = Dispatcher()

    def returns(address: str, i: int) -> tuple[str, int]:
        barrier.wait()
        threads.add(threading.current_thread().name)
        return ("/returned", i)

    def replies(context: MessageContext, address: str, i: int) -> None:
        barrier.wait()
        context.reply("/replied", i)

    dispatcher.map("/returns", returns)
    dispatcher.map("/replies", replies, needs_context=True)
    seen = Seen()
    with Serving(make_server(kind, dispatcher, seen, workers=parties), poll_interval=0.05) as serving:
        peer = Peer(kind, serving.server.server_address)
        try:
            for i in range(parties):
                peer.send(OscMessage("/returns" if i % 2 else "/replies", i))
            replies_got = sorted((m.address, m.args[0]) for m in (peer.receive() for _ in range(parties)))
        finally:
            peer.close()
    assert replies_got == sorted(("/returned" if i % 2 else "/replied", i) for i in range(parties))
    assert not seen.failed and not seen.refused
    assert all(name.startswith("quillmere-worker") for name in threads)
    assert serving.server.workers == parties


def test_a_bundles_messages_run_in_order_on_one_worker_while_bundles_run_side_by_side() -> None:
    bundles, size = 4, 40
    barrier = threading.Barrier(bundles, timeout=WAIT)
    runs: dict[int, list[tuple[int, str]]] = {b: [] for b in range(bundles)}
    dispatcher = Dispatcher()

    def step(address: str, b: int, i: int) -> None:
        if i == 0:
            barrier.wait()  # every bundle under way at once
        time.sleep(0.0005)  # room for another worker to overtake, were the order not kept
        runs[b].append((i, threading.current_thread().name))

    dispatcher.map("/step", step)
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=bundles, timed_bundles=False)
    try:
        for b in range(bundles):
            bundle = OscBundle(None, [OscMessage("/step", b, i) for i in range(size)])
            server.handle_datagram(bundle.to_datagram(), SENDER)
    finally:
        server.close()
    assert not seen.failed and not seen.refused
    for b in range(bundles):
        assert [i for i, _ in runs[b]] == list(range(size))
        assert len({name for _, name in runs[b]}) == 1


@pytest.mark.parametrize(
    "options, sizes, taken",
    [
        # at most 3 datagrams waiting or running: the 4th on are refused
        ({"max_pending": 3}, [20] * 8, 3),
        # at most 100 bytes of them: a 64-byte one and a 32-byte one fit, the next do not
        ({"max_pending_bytes": 100}, [64, 32, 16, 12], 2),
    ],
    ids=["count", "bytes"],
)
def test_past_max_pending_a_datagram_is_refused_and_reported(
    options: dict[str, int], sizes: list[int], taken: int
) -> None:
    release = threading.Event()
    ran: list[int] = []
    dispatcher = Dispatcher()

    def blocked(address: str, blob: bytes) -> None:
        release.wait(WAIT)
        ran.append(len(blob))

    dispatcher.map("/x", blocked)
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=1, **options)
    try:
        for size in sizes:  # 8 bytes of address and type tags, 4 of blob size, then the blob
            data = OscMessage("/x", b"\xff" * (size - 12)).to_datagram()
            assert len(data) == size
            server.handle_datagram(data, SENDER)
        assert server._pool.pending == taken
        release.set()
    finally:
        server.close()
    assert len(ran) == taken
    assert len(seen.refused) == len(sizes) - taken
    for data, sender, exc in seen.refused:
        assert sender == SENDER and "datagram refused" in str(exc) and "max_pending" in str(exc)


def test_a_flood_over_the_network_never_grows_the_queue_past_its_bound() -> None:
    release = threading.Event()
    dispatcher = Dispatcher()
    dispatcher.map("/x", lambda address: release.wait(WAIT))
    seen = Seen()
    most: list[int] = []
    with Serving(make_server("udp", dispatcher, seen, workers=2, max_pending=5), poll_interval=0.05) as serving:
        server = serving.server
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flood:
            data = OscMessage("/x").to_datagram()
            for _ in range(200):  # bounded: 200 datagrams
                flood.sendto(data, server.server_address)
                most.append(server._pool.pending)
            deadline = time.monotonic() + WAIT
            while len(seen.refused) < 150 and time.monotonic() < deadline:
                most.append(server._pool.pending)
                time.sleep(0.01)
        release.set()
    assert max(most) <= 5
    assert len(seen.refused) >= 150  # the kernel may drop some before they are read: at least 195 - 45


def test_handler_exceptions_on_workers_are_reported_as_without() -> None:
    dispatcher = Dispatcher()

    def fails(address: str) -> None:
        raise ValueError("boom")

    dispatcher.map("/fails", fails)
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=2)
    try:
        server.handle_datagram(OscMessage("/fails").to_datagram(), SENDER)
    finally:
        server.close()
    assert [(p.address, s, str(e)) for p, s, e in seen.failed] == [("/fails", SENDER, "boom")]


def test_close_waits_for_running_and_waiting_handlers() -> None:
    release = threading.Event()
    done: list[int] = []
    dispatcher = Dispatcher()

    def slow(address: str, i: int) -> None:
        release.wait(WAIT)
        done.append(i)

    dispatcher.map("/slow", slow)
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=1)
    for i in range(3):
        server.handle_datagram(OscMessage("/slow", i).to_datagram(), SENDER)
    timer = threading.Timer(0.1, release.set)
    timer.start()
    server.close()  # returns once all three have run
    timer.join()
    assert done == [0, 1, 2]
    assert not seen.refused
    server.handle_datagram(OscMessage("/slow", 3).to_datagram(), SENDER)  # after close: said, not run
    assert done == [0, 1, 2] and "closing" in str(seen.refused[-1][2])


def test_past_the_close_wait_what_was_not_started_is_reported_dropped(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(serving_module, "POOL_CLOSE_WAIT", 0.1)
    release = threading.Event()
    done: list[int] = []
    dispatcher = Dispatcher()

    def stuck(address: str, i: int) -> None:
        release.wait(WAIT)
        done.append(i)

    dispatcher.map("/stuck", stuck)
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=1)
    for i in range(3):
        server.handle_datagram(OscMessage("/stuck", i).to_datagram(), SENDER)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        server.close()  # returns after 0.1 s, the first still running
    assert any("still waiting or running" in r.getMessage() for r in caplog.records)
    release.set()
    deadline = time.monotonic() + WAIT
    while len(seen.refused) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert done == [0]
    assert [str(exc) for _, _, exc in seen.refused] == ["datagram dropped: the server closed before handling it"] * 2


@pytest.mark.parametrize("nested", [False, True], ids=["bundle", "nested bundle"])
def test_timed_bundles_are_held_and_run_on_a_worker(nested: bool) -> None:
    ran = threading.Event()
    where: list[str] = []
    dispatcher = Dispatcher()

    def timed(address: str) -> None:
        where.append(threading.current_thread().name)
        ran.set()

    dispatcher.map("/timed", timed)
    seen = Seen()
    later = OscBundle(time.time() + 0.2, [OscMessage("/timed")])
    packet = OscBundle(None, [later]) if nested else later
    with Serving(make_server("udp", dispatcher, seen, workers=2), poll_interval=0.05) as serving:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(packet.to_datagram(), serving.server.server_address)
            assert ran.wait(WAIT)
    assert not seen.refused and not seen.failed
    assert len(where) == 1 and where[0].startswith("quillmere-worker")


@pytest.mark.parametrize("kind", ["udp", "tcp"])
def test_a_handler_on_a_worker_may_close_the_server(kind: str) -> None:
    holder: list[Any] = []
    dispatcher = Dispatcher()
    dispatcher.map("/quit", lambda address: holder[0].close())
    seen = Seen()
    server = make_server(kind, dispatcher, seen, workers=2)
    holder.append(server)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    peer = Peer(kind, server.server_address)
    try:
        peer.send(OscMessage("/quit"))
        thread.join(WAIT)
    finally:
        peer.close()
        server.close()
    assert not thread.is_alive()
    assert not seen.failed


@pytest.mark.parametrize("how", ["returned", "context.reply"])
def test_a_tcp_reply_from_a_worker_to_a_peer_that_closed_is_one_dropped_reply_line(
    how: str, capfd: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    holder: list[OscTcpServer] = []
    answering = threading.Event()
    dispatcher = Dispatcher()

    def wait_for_the_close() -> None:
        deadline = time.monotonic() + WAIT
        while holder[0].connections and time.monotonic() < deadline:  # bounded: until the peer's close is seen
            time.sleep(0.01)
        answering.set()

    def returns_late(address: str) -> tuple[str, int]:
        wait_for_the_close()
        return ("/r", 1)

    def replies_late(context: MessageContext, address: str) -> None:
        wait_for_the_close()
        context.reply("/r", 1)

    if how == "returned":
        dispatcher.map("/q", returns_late)
    else:
        dispatcher.map("/q", replies_late, needs_context=True)
    server = OscTcpServer(LOCAL, 0, dispatcher, workers=2)
    holder.append(server)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        with Serving(server, poll_interval=0.05):
            data = OscMessage("/q").to_datagram()
            with socket.create_connection((LOCAL, server.server_address[1]), timeout=WAIT) as peer:
                peer.sendall(struct.pack(">I", len(data)) + data)  # as oscsend does: send, then close
            assert answering.wait(WAIT)  # close() then waits for the reply to be tried
        assert server.receiver.reports.flush(WAIT)
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("quillmere:")]
    assert len(lines) == 1 and "reply dropped" in lines[0], err
    assert "Traceback" not in err and not [r for r in caplog.records if r.name == "quillmere"]


@pytest.mark.parametrize("make", [OscServer, OscTcpServer])
@pytest.mark.parametrize(
    "options", [{"workers": 0}, {"workers": 2, "max_pending": 0}, {"workers": 2, "max_pending_bytes": 0}]
)
def test_a_pool_that_could_not_run_is_refused(make: Callable[..., Any], options: dict[str, int]) -> None:
    with pytest.raises(ValueError, match="must be at least 1"):
        make(LOCAL, 0, Dispatcher(), **options)


@pytest.mark.parametrize(
    "size, count, taken",
    [
        (20, 1100, 1024),  # the default max_pending: 1,024 packets
        (1 << 20, 20, 16),  # the default max_pending_bytes: 16 MiB, sixteen packets of 1 MiB
    ],
    ids=["max_pending", "max_pending_bytes"],
)
def test_the_default_bounds_are_1024_packets_and_16_mib(size: int, count: int, taken: int) -> None:
    release = threading.Event()
    dispatcher = Dispatcher()
    dispatcher.map("/x", lambda address, blob: release.wait(WAIT))
    seen = Seen()
    server = make_server("udp", dispatcher, seen, workers=1)
    try:
        data = OscMessage("/x", b"\xff" * (size - 12)).to_datagram()
        assert len(data) == size
        for _ in range(count):
            server.handle_datagram(data, SENDER)
        assert server._pool.pending == taken
    finally:
        release.set()
        server.close()
    assert len(seen.refused) == count - taken
