"""A Dispatcher behind OscServer on 127.0.0.1: routing, replies from the server's
port, timed bundles that do not hold up reception, and hostile senders."""

from __future__ import annotations

import queue
import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest
from serving import WAIT, Serving

from quillmere import Dispatcher, OscBundle, OscError, OscMessage
from quillmere.udp import OscClient, OscServer


class Errors:
    def __init__(self) -> None:
        self.queue: queue.Queue[tuple[bytes, Any, Exception]] = queue.Queue()

    def __call__(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.queue.put((data, sender, exc))


@pytest.fixture
def dispatcher() -> Dispatcher:
    # Some tests send thousands of new patterns at full speed, on builds
    # (sanitizers) slow enough to reach the default matching time.
    return Dispatcher(max_pattern_time=None)


@pytest.fixture
def errors() -> Errors:
    return Errors()


@pytest.fixture(params=["native reader", "socket module"])
def server(
    request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, dispatcher: Dispatcher, errors: Errors
) -> Iterator[OscServer]:
    """A server reading through the native reader, where built, and one
    reading through Python's socket module, as where it is not."""
    if request.param == "socket module":
        monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "0")
    else:
        monkeypatch.delenv("QUILLMERE_NATIVE_UDP", raising=False)
    server = OscServer("127.0.0.1", 0, dispatcher, errors)
    if request.param == "socket module":
        assert server._reader is None
    elif server._reader is None:
        server.close()
        pytest.skip("built without the native reader")
    with Serving(server):
        yield server


@pytest.fixture
def peer(server: OscServer) -> Iterator[socket.socket]:
    """A plain UDP socket connected to the server: what it receives came from the server's port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(WAIT)
        sock.connect(server.server_address)
        yield sock


def test_fader_example(server: OscServer, dispatcher: Dispatcher) -> None:
    faders: queue.Queue[tuple[str, float]] = queue.Queue()

    @dispatcher.route("/1/fader*")
    def fader(address: str, value: float) -> None:
        faders.put((address, value))

    with OscClient(*server.server_address[:2]) as client:
        client.send(OscMessage("/1/fader1", 0.5))
        client.send(OscMessage("/1/toggle1", 1.0))  # no handler: dropped quietly
        client.send(OscBundle(None, [OscMessage("/1/fader2", 0.25), OscMessage("/1/fader3", 0.75)]))
        received = [faders.get(timeout=WAIT) for _ in range(3)]
    assert received == [("/1/fader1", 0.5), ("/1/fader2", 0.25), ("/1/fader3", 0.75)]


def test_replies_come_from_the_servers_own_port(
    server: OscServer, dispatcher: Dispatcher, peer: socket.socket
) -> None:
    dispatcher.map("/ping", lambda address, n: ("/pong", n + 1))

    def info(context: Any, address: str) -> None:
        context.reply("/info", "quillmere")

    dispatcher.map("/info", info, needs_context=True)
    peer.send(OscMessage("/ping", 1).to_datagram())
    data, source = peer.recvfrom(65536)
    assert OscMessage.from_datagram(data) == OscMessage("/pong", 2)
    assert source == server.server_address
    peer.send(b"/info\x00\x00\x00")  # an older device's query, without type tags
    assert OscMessage.from_datagram(peer.recv(65536)) == OscMessage("/info", "quillmere")


def test_python_osc_client_gets_its_reply(server: OscServer, dispatcher: Dispatcher) -> None:
    from pythonosc.udp_client import SimpleUDPClient

    dispatcher.map("/synth/freq", lambda address, *args: ("/synth/freq/ack", *args))
    client = SimpleUDPClient(*server.server_address[:2])
    try:
        client.send_message("/synth/freq", [440, 0.5])
        reply = client.receive(timeout=WAIT)
    finally:
        client.close() if hasattr(client, "close") else client._sock.close()
    assert OscMessage.from_datagram(reply) == OscMessage("/synth/freq/ack", 440, 0.5)


def test_extended_types_are_routed_and_replied_with(server: OscServer, dispatcher: Dispatcher) -> None:
    # python-osc writes ints beyond 32 bits as int64 ("h"); the reply holds one too.
    from pythonosc.udp_client import SimpleUDPClient

    dispatcher.map("/position", lambda address, frames, *rest: ("/position/ack", frames + 1, *rest))
    client = SimpleUDPClient(*server.server_address[:2])
    try:
        client.send_message("/position", [2**40, 0.5])
        reply = client.receive(timeout=WAIT)
    finally:
        client.close() if hasattr(client, "close") else client._sock.close()
    assert reply[:16] == b"/position/ack\x00\x00\x00" and b",hf" in reply
    assert OscMessage.from_datagram(reply) == OscMessage("/position/ack", 2**40 + 1, 0.5)


def test_a_timed_bundle_waits_without_holding_up_other_datagrams(
    server: OscServer, dispatcher: Dispatcher
) -> None:
    seen: queue.Queue[tuple[str, float, Any]] = queue.Queue()
    dispatcher.map(
        "/*", lambda context, address: seen.put((address, time.time(), context.timestamp)), needs_context=True
    )
    due = time.time() + 0.3
    with OscClient(*server.server_address[:2]) as client:
        client.send(OscBundle(due, [OscMessage("/timed")]))
        client.send(OscMessage("/now"))
        first = seen.get(timeout=WAIT)
        second = seen.get(timeout=WAIT)
    assert first[0] == "/now" and first[1] < due
    assert second[0] == "/timed" and second[2] == pytest.approx(due, abs=1e-6)
    assert second[1] >= second[2]  # never early


def test_a_raising_handler_does_not_stop_the_server(
    server: OscServer, dispatcher: Dispatcher, peer: socket.socket
) -> None:
    dispatcher.map("/1/fader1", lambda address, value: ("/ack", value))
    peer_errors: queue.Queue[tuple[Any, Exception]] = queue.Queue()
    server.exception_handler = lambda packet, sender, exc: peer_errors.put((packet, exc))
    peer.send(OscMessage("/1/fader1").to_datagram())  # no value: the handler raises TypeError
    packet, exc = peer_errors.get(timeout=WAIT)
    assert packet == OscMessage("/1/fader1") and isinstance(exc, TypeError)
    peer.send(OscMessage("/1/fader1", 0.5).to_datagram())
    assert OscMessage.from_datagram(peer.recv(65536)) == OscMessage("/ack", 0.5)


def test_one_message_reaches_every_handler_it_matches_each_failure_its_own(
    server: OscServer, dispatcher: Dispatcher, peer: socket.socket
) -> None:
    failures: queue.Queue[tuple[Any, Exception]] = queue.Queue()
    server.exception_handler = lambda packet, sender, exc: failures.put((packet, exc))
    dispatcher.map("/mixer/1/mute", lambda address, on: ("/muted", 1, on))
    dispatcher.map("/mixer/2/mute", lambda address, on: 1 / 0)
    dispatcher.map("/mixer/3/mute", lambda address, on: ("/muted", 3, on))
    for _ in range(2):  # the second time through the handlers kept for the pattern
        peer.send(OscMessage("/mixer/*/mute", 1).to_datagram())
        replies = [OscMessage.from_datagram(peer.recv(65536)) for _ in range(2)]
        assert replies == [OscMessage("/muted", 1, 1), OscMessage("/muted", 3, 1)]
        packet, exc = failures.get(timeout=WAIT)
        assert packet == OscMessage("/mixer/*/mute", 1) and isinstance(exc, ZeroDivisionError)


def test_a_blocking_handler_delays_but_loses_nothing(server: OscServer, dispatcher: Dispatcher) -> None:
    release = threading.Event()
    got: queue.Queue[int] = queue.Queue()
    dispatcher.map("/block", lambda address: release.wait(WAIT))
    dispatcher.map("/n", lambda address, n: got.put(n))
    with OscClient(*server.server_address[:2]) as client:
        client.send(OscMessage("/block"))
        for n in range(200):
            client.send(OscMessage("/n", n))
        release.set()
        assert [got.get(timeout=WAIT) for _ in range(200)] == list(range(200))


def test_a_hostile_sender_gets_errors_and_well_formed_traffic_flows(
    server: OscServer, dispatcher: Dispatcher, errors: Errors
) -> None:
    got: queue.Queue[int] = queue.Queue()
    synced: queue.Queue[int] = queue.Queue()
    for channel in range(32):
        dispatcher.map(f"/mixer/{channel}/mute", lambda address, *args: None)
    dispatcher.map("/good", lambda address, n: got.put(n))
    dispatcher.map("/sync", lambda address, n: synced.put(n))
    far_future = OscBundle(time.time() + 5 * 365 * 86400, [OscMessage("/good", -1)])
    hostile = [
        OscMessage("/[ab").to_datagram(),
        OscMessage("/" + "*a" * 20000).to_datagram(),  # a 40 KB pattern
        far_future.to_datagram(),
        b"garbage",
    ]
    rounds = 20
    with OscClient(*server.server_address[:2]) as client:
        for round_ in range(rounds):
            for index in range(100):  # distinct patterns, each new to the server
                client.send(OscMessage(f"/mixer/{{{index},{round_ * 100 + index}}}/mute", 1))
            for data in hostile:
                client.send_datagram(data)
            client.send(OscMessage("/good", round_))
            client.send(OscMessage("/sync", round_))
            assert synced.get(timeout=WAIT) == round_  # paced: the kernel's queue never overflows
    assert [got.get_nowait() for _ in range(rounds)] == list(range(rounds))
    reasons = [errors.queue.get_nowait()[2] for _ in range(errors.queue.qsize())]
    assert len(reasons) == len(hostile) * rounds
    assert all(isinstance(exc, OscError) for exc in reasons)
    assert len(dispatcher._routes) <= 33 + 4096


def test_bundles_due_while_a_handler_blocks_fire_right_after(server: OscServer, dispatcher: Dispatcher) -> None:
    release = threading.Event()
    order: queue.Queue[str] = queue.Queue()
    dispatcher.map("/block", lambda address: (release.wait(WAIT), order.put("block")) and None)
    dispatcher.map("/timed", lambda address: order.put("timed"))
    dispatcher.map("/now", lambda address: order.put("now"))
    with OscClient(*server.server_address[:2]) as client:
        client.send(OscBundle(time.time() + 0.05, [OscMessage("/timed")]))
        client.send(OscMessage("/block"))
        client.send(OscMessage("/now"))
        time.sleep(0.1)
        release.set()
        assert [order.get(timeout=WAIT) for _ in range(3)] in (["block", "now", "timed"], ["block", "timed", "now"])
