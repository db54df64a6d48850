"""How long bundles can be held, and what due bundles may hold up.

The horizon (``max_hold_seconds``) counts from the arrival of the datagram a
bundle came in, however deep it is nested; a nested bundle never runs before
its parent. Due bundles run a slice per fire_due() call, so a server reads
between slices: a live message waits behind one slice, not behind every
message that fell due. The Receiver's tests move a clock by hand; the
servers' tests hold a million messages on loopback and time nothing.
"""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import Any, Callable, Optional

import pytest
from serving import Serving

from quillmere import Dispatcher, OscBundle, OscMessage, _osc
from quillmere.aio import AsyncOscTcpServer, AsyncOscUdpServer
from quillmere.osc import BUNDLE_HEADER, seconds_to_timetag
from quillmere.receiver import DUE_SLICE_ELEMENTS, Receiver
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.timing import BundleTimingError, HeldBundles
from quillmere.udp import OscServer

SENDER = ("127.0.0.1", 5555)
T0 = 1_800_000_000.0
WAIT = 30.0  # seconds: the bound on every wait in the server tests


class Clocked:
    """A Receiver around a Dispatcher whose handlers record what they get and
    the clock when they got it; the clock moves by hand."""

    def __init__(self, **options: Any) -> None:
        self.now = T0
        self.dispatcher = Dispatcher()
        self.calls: list[tuple[str, tuple[Any, ...], Optional[float], float]] = []
        self.errors: list[tuple[bytes, Exception]] = []
        self.exceptions: list[tuple[Any, Exception]] = []
        self.dispatcher.map("//*", self.record, needs_context=True)
        self.receiver = Receiver(
            self.dispatcher,
            lambda data, sender, exc: self.errors.append((data, exc)),
            exception_handler=lambda packet, sender, exc: self.exceptions.append((packet, exc)),
            clock=lambda: self.now,
            **options,
        )

    def record(self, context: Any, address: str, *args: Any) -> None:
        self.calls.append((address, args, context.timestamp, self.now))

    def feed(self, packet: Any) -> None:
        self.receiver.datagram_received(packet if isinstance(packet, bytes) else packet.to_datagram(), SENDER)

    def advance_to(self, now: float) -> None:
        """Move the clock and fire what is due, a slice at a time, as a server's loop does."""
        self.now = now
        for _ in range(100_000):
            due = self.receiver.next_deadline()
            if due is None or due > now:
                return
            self.receiver.fire_due()
        raise AssertionError("fire_due() makes no progress")


# ---------------------------------------------------------------- the horizon


def chain(levels: int, step: float) -> OscBundle:
    """Bundles nested ``levels`` deep, level k timed at T0 + k * ``step``:
    each ``step`` seconds after its parent. Each holds ``/level k``."""
    bundle = None
    for level in range(levels, 0, -1):
        inner = [] if bundle is None else [bundle]
        bundle = OscBundle(T0 + level * step, [OscMessage("/level", level), *inner])
    assert bundle is not None
    return bundle


@pytest.mark.parametrize(
    "options, packet, step, first_refused",
    [
        # The attack: 17 levels (the most a bundle may nest), each just inside
        # the horizon from its parent: 17 x 59 s if the horizon restarted.
        ({}, chain(17, 59.0), 59.0, 2),
        ({"max_hold_seconds": 5.0}, chain(6, 1.9), 1.9, 3),
        # Held from inside an immediate bundle, run at once on arrival.
        ({"max_hold_seconds": 5.0}, OscBundle(None, [chain(6, 1.9)]), 1.9, 3),
    ],
    ids=["17-deep-59s", "small-horizon", "inside-immediate"],
)
def test_nesting_never_holds_past_the_horizon_from_arrival(
    options: dict[str, Any], packet: OscBundle, step: float, first_refused: int
) -> None:
    h = Clocked(**options)
    horizon = h.receiver.held.max_ahead
    h.feed(packet)
    # A moment after each level's time: a time tag has 2**-32 s steps, and may round up.
    moments = [T0 + level * step + 0.001 for level in range(1, 18)]
    for moment in moments:
        h.advance_to(moment)
    ran = [(args[0], at) for _address, args, _stamp, at in h.calls]
    assert ran == [(level, moments[level - 1]) for level in range(1, first_refused)]
    assert max(at for _level, at in ran) - T0 <= horizon
    # The first level past the horizon is refused as a top-level bundle would
    # be, with its own bytes; those inside it go with it.
    [(data, exc)] = h.errors
    assert isinstance(exc, BundleTimingError) and f"held at most {horizon:g} s ahead" in str(exc)
    assert OscBundle.from_datagram(data).contents[0] == OscMessage("/level", first_refused)
    assert len(h.receiver.held) == 0 and h.receiver.held.held_bytes == 0


def test_a_nested_bundle_never_runs_before_its_parent() -> None:
    h = Clocked()
    h.feed(
        OscBundle(
            T0 + 2,
            [
                OscMessage("/a"),
                OscBundle(T0 + 1, [OscMessage("/earlier")]),
                OscBundle(None, [OscMessage("/immediately")]),
                OscBundle(T0 + 3, [OscMessage("/later")]),
                OscMessage("/b"),
            ],
        )
    )
    # Arrived late: a past parent still lends its time to an inner bundle timed before it.
    h.feed(OscBundle(None, [OscBundle(T0 - 5, [OscBundle(T0 - 10, [OscMessage("/late")])])]))
    h.advance_to(T0 + 1)
    h.advance_to(T0 + 2)
    h.advance_to(T0 + 3)
    assert [(address, stamp, at) for address, _args, stamp, at in h.calls] == [
        ("/late", T0 - 5, T0),
        ("/a", T0 + 2, T0 + 2),
        ("/earlier", T0 + 2, T0 + 2),
        ("/immediately", T0 + 2, T0 + 2),
        ("/b", T0 + 2, T0 + 2),
        ("/later", T0 + 3, T0 + 3),
    ]


# ---------------------------------------------------------------- slices

SLICE = 100


@pytest.fixture
def small_slices(monkeypatch: pytest.MonkeyPatch) -> None:
    """Slices of SLICE elements: what a slice's time budget ends on a busy
    server, made the same on every machine."""
    monkeypatch.setattr("quillmere.receiver.DUE_SLICE_ELEMENTS", SLICE)


def numbered(address: str, first: int, count: int) -> list[OscMessage]:
    return [OscMessage(address, index) for index in range(first, first + count)]


@pytest.mark.parametrize("max_held_bundles", [1024, 1], ids=["room", "full"])
def test_a_bundle_read_after_its_time_waits_for_held_bundles_due_no_later(max_held_bundles: int) -> None:
    """A server wakes a little after a held bundle's time: a bundle timed the
    same or later that is read in between still runs after it. With the held
    bounds full it runs at once rather than being refused."""
    h = Clocked(max_held_bundles=max_held_bundles)
    h.feed(OscBundle(T0 + 1, [OscMessage("/held")]))
    h.now = T0 + 1.001  # its time has come; the server has yet to fire it
    h.feed(OscBundle(T0 + 1, [OscMessage("/same-time")]))
    h.feed(OscBundle(T0 + 1.0005, [OscMessage("/later-time")]))
    h.feed(OscBundle(T0 + 0.9, [OscMessage("/earlier-time")]))  # before the held one: at once
    h.feed(OscBundle(None, [OscBundle(T0 + 1, [OscMessage("/in-immediate")])]))  # no time of its own: at once
    h.feed(OscMessage("/plain"))
    h.advance_to(h.now)
    seen = [address for address, _args, _stamp, _at in h.calls]
    if max_held_bundles == 1:
        assert seen == ["/same-time", "/later-time", "/earlier-time", "/in-immediate", "/plain", "/held"]
    else:
        assert seen == ["/earlier-time", "/in-immediate", "/plain", "/held", "/same-time", "/later-time"]
    assert h.errors == [] and len(h.receiver.held) == 0


@pytest.mark.usefixtures("small_slices")
def test_due_bundles_run_a_slice_per_call_in_order_and_each_message_once() -> None:
    h = Clocked()
    big = 2 * SLICE + SLICE // 2
    half = big // 2
    # A nested immediate bundle that spans a slice's end, and one held for later.
    h.feed(
        OscBundle(
            T0 + 1,
            [
                *numbered("/a", 0, half - 10),
                OscBundle(None, numbered("/a", half - 10, 20)),
                OscBundle(T0 + 2, [OscMessage("/nested-later")]),
                *numbered("/a", half + 10, big - half - 10),
            ],
        )
    )
    h.feed(OscBundle(T0 + 1, numbered("/b", 0, 3)))  # due with the first: runs after it
    h.feed(OscBundle(T0 + 0.5, [OscMessage("/first")]))
    h.now = T0 + 1
    h.receiver.fire_due()
    assert 0 < len(h.calls) <= SLICE  # /first, and the first of /a
    h.now = T0 + 0.5  # the wall clock steps back: the run under way goes on all the same
    assert h.receiver.next_deadline() <= h.now  # the server reads, then comes back at once
    h.feed(OscMessage("/live"))
    assert h.calls[-1][0] == "/live"
    h.advance_to(T0 + 0.5)
    assert h.calls[-1][:2] == ("/a", (big - 1,))  # but no other bundle starts before its time
    h.advance_to(T0 + 1)
    h.advance_to(T0 + 2)
    seen = [(address, *args) for address, args, _stamp, _at in h.calls if address != "/live"]
    assert seen == [
        ("/first",),
        *[("/a", index) for index in range(big)],
        *[("/b", index) for index in range(3)],
        ("/nested-later",),
    ]
    assert len(h.receiver.held) == 0 and h.receiver.held.held_bytes == 0


def test_slow_handlers_end_a_slice_early() -> None:
    h = Clocked()
    h.dispatcher.map("/slow", lambda address, index: time.sleep(0.001))
    h.feed(OscBundle(T0 + 1, numbered("/slow", 0, 64)))
    h.now = T0 + 1
    h.receiver.fire_due()
    # 64 calls of at least 1 ms would pass the slice's time budget many times over.
    assert 0 < len(h.calls) < 64
    h.advance_to(T0 + 1)
    assert [args[0] for _address, args, _stamp, _at in h.calls] == list(range(64))


@pytest.mark.usefixtures("small_slices")
def test_a_run_under_way_survives_what_its_handlers_do() -> None:
    h = Clocked()
    seen: list[int] = []

    def handler(address: str, index: int) -> None:
        seen.append(index)
        if index == 5:
            raise ValueError("handler bug")
        if index == 10:
            raise KeyboardInterrupt
        if index == 20:
            h.receiver.stopping = True  # the server stops: the slice ends here

    h.dispatcher.map("/n", handler)
    h.feed(OscBundle(T0 + 1, numbered("/n", 0, 40)))
    h.now = T0 + 1
    with pytest.raises(KeyboardInterrupt):
        h.receiver.fire_due()
    assert seen[-1] == 10
    h.receiver.fire_due()
    assert seen[-1] == 20 and len(h.receiver.held) == 1  # still under way
    h.receiver.stopping = False  # served again
    h.advance_to(T0 + 1)
    assert seen == list(range(40))  # each once, none lost to the interruptions
    assert [(packet, str(exc)) for packet, exc in h.exceptions] == [(OscMessage("/n", 5), "handler bug")]
    assert len(h.receiver.held) == 0


@pytest.mark.usefixtures("small_slices")
@pytest.mark.parametrize("bound", [{"max_held_bundles": 1}, {"max_held_bytes": 4000}], ids=["count", "bytes"])
def test_the_bundle_under_way_counts_against_the_bounds(bound: dict[str, Any]) -> None:
    h = Clocked(**bound)
    h.feed(OscBundle(T0 + 1, numbered("/a", 0, 2 * SLICE)))  # 3216 bytes; with the next, 4832
    h.now = T0 + 1
    h.receiver.fire_due()
    assert len(h.receiver.held) == 1  # under way
    later = OscBundle(T0 + 5, numbered("/b", 0, SLICE))
    h.feed(later)
    assert [data for data, _exc in h.errors] == [later.to_datagram()]
    h.advance_to(T0 + 1)
    h.feed(later)
    assert len(h.receiver.held) == 1 and len(h.errors) == 1


def test_a_plain_handler_set_while_bundles_are_held_gets_their_messages() -> None:
    h = Clocked()
    h.feed(OscBundle(T0 + 1, [OscMessage("/a", 1), OscBundle(None, [OscMessage("/b")])]))
    packets: list[Any] = []
    h.receiver.handler = lambda packet, sender: packets.append((packet, sender))
    h.advance_to(T0 + 1)
    assert packets == [(OscMessage("/a", 1), SENDER), (OscMessage("/b"), SENDER)]
    assert not h.errors and not h.exceptions


def test_held_bundles_hand_out_one_due_bundle_at_a_time() -> None:
    held = HeldBundles(max_count=3, max_ahead=10, max_bytes=100)
    held.hold(5.0, "a", 10, now=0.0)
    held.hold(5.0, "b", 10, now=0.0)
    held.hold(3.0, "c", 10, now=1.0)
    with pytest.raises(BundleTimingError, match="11 s after its datagram arrived"):
        held.hold(11.0, "d", 1, now=0.0)
    assert held.start_due(2.9) is None
    running = held.start_due(3.0)
    assert running is not None and (running.item, running.due, running.arrival) == ("c", 3.0, 1.0)
    # Under way until finished: handed out again, counted, and what the server waits for.
    assert held.start_due(100.0) is running and len(held) == 3 and held.held_bytes == 30
    assert held.next_due() == 0.0  # long past, even if the clock stepped back
    held.finish_due(running)
    assert len(held) == 2 and held.held_bytes == 20 and held.next_due() == 5.0
    running = held.start_due(5.0)
    assert running is not None and running.item == "a"
    assert held.pop_due(10.0) == ["b"]  # not the one under way
    running.cursor = [[16, 32, 5.0]]
    held.clear()
    assert running.cursor == [] and len(held) == 0 and held.held_bytes == 0
    held.finish_due(running)  # dropped already: nothing to give back
    assert held.held_bytes == 0


# ---------------------------------------------------------------- servers under a million due messages


PER_DATAGRAM = 4000  # /n i is 16 bytes with its size field: 4000 fit in a UDP datagram
MESSAGES = 1_000_000
TCP_FRAME = 16 * MESSAGES + 16  # the million in one bundle


class DueFlood:
    """Handlers for a million due messages, /echo and /sync, on the server's
    thread. The first due message sends ``/echo`` to the server: live traffic
    that arrives once the run has begun."""

    def __init__(self, send_echo: Callable[[], None]) -> None:
        self.dispatcher = Dispatcher()
        self.send_echo = send_echo
        self.due = 0
        self.out_of_order = 0
        self.first = threading.Event()
        self.done = threading.Event()
        self.at_echo: list[int] = []
        self.dispatcher.map("/n", self.on_due)
        self.dispatcher.map("/echo", self.on_echo)
        self.dispatcher.map("/sync", lambda address: "/sync")

    def on_due(self, address: str, index: int) -> None:
        if index != self.due:
            self.out_of_order += 1
        self.due += 1
        if self.due == 1:
            self.send_echo()
            self.first.set()
        if self.due == MESSAGES:
            self.done.set()

    def on_echo(self, address: str) -> str:
        self.at_echo.append(self.due)
        return "/echo"

    def check(self, reply: Callable[[], Any]) -> None:
        """The echo ran within the first slice, a thread of the process got
        its turn while the run went on, and every due message ran once, in
        order."""
        assert self.first.wait(WAIT), "the held bundles did not fire"
        seen_by_thread = self.due
        assert self.done.wait(WAIT), f"{self.due:,} of {MESSAGES:,} due messages ran"
        assert reply() in (_osc.encode_message("/echo"), OscMessage("/echo")), "no reply to the echo"
        assert len(self.at_echo) == 1
        assert self.at_echo[0] <= DUE_SLICE_ELEMENTS, f"the echo waited for {self.at_echo[0]:,} due messages"
        assert seen_by_thread < MESSAGES, "the process's other threads waited for every due message"
        assert self.due == MESSAGES and self.out_of_order == 0


def elements(first: int, count: int) -> bytes:
    parts = []
    for index in range(first, first + count):
        element = _osc.encode_message("/n", index)
        parts.append(len(element).to_bytes(4, "big") + element)
    return b"".join(parts)


def bundle_head(due: float) -> bytes:
    return BUNDLE_HEADER + seconds_to_timetag(due).to_bytes(8, "big")


def with_lead(attempt: Callable[[float], bool]) -> None:
    """Run ``attempt(due)``, which loads a fresh server with bundles due then
    and says whether it had them all before they fell due; on a machine too
    busy for that, once more with a longer lead (taking 16 MB of bundles
    in took about 1.5 s here; a sanitizer build takes several times that)."""
    for lead in (4.0, 12.0, 30.0):
        if attempt(time.time() + lead):
            return
    raise AssertionError("the server took more than 30 s to take 16 MB of bundles")


Serve = Callable[[Dispatcher], tuple[Any, Callable[[], None]]]


def threaded(server: Any) -> tuple[Any, Callable[[], None]]:
    serving = Serving(server, poll_interval=0.5).__enter__()
    return server.server_address, lambda: serving.__exit__(None, None, None)


def on_own_loop(make_server: Callable[[], Any]) -> tuple[Any, Callable[[], None]]:
    """An asyncio server on a loop of its own thread."""
    state: dict[str, Any] = {}
    started = threading.Event()

    async def serve() -> None:
        server = make_server()
        await server.start()
        state.update(address=server.server_address, loop=asyncio.get_running_loop(), stop=asyncio.Event())
        started.set()
        await state["stop"].wait()
        await server.stop()

    thread = threading.Thread(target=asyncio.run, args=(serve(),), daemon=True)
    thread.start()
    assert started.wait(WAIT)

    def stop() -> None:
        state["loop"].call_soon_threadsafe(state["stop"].set)
        thread.join(WAIT)
        assert not thread.is_alive()

    return state["address"], stop


def threaded_udp(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    return threaded(OscServer("127.0.0.1", 0, dispatcher))


def asyncio_udp(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    return on_own_loop(lambda: AsyncOscUdpServer("127.0.0.1", 0, dispatcher))


def threaded_tcp(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    return threaded(OscTcpServer("127.0.0.1", 0, dispatcher, framing="size", max_frame=TCP_FRAME))


def asyncio_tcp(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    return on_own_loop(lambda: AsyncOscTcpServer("127.0.0.1", 0, dispatcher, framing="size", max_frame=TCP_FRAME))


@pytest.mark.parametrize("serve", [threaded_udp, asyncio_udp], ids=["threaded", "asyncio"])
def test_udp_echo_is_answered_while_a_million_due_messages_run(serve: Serve) -> None:
    # 250 datagrams of 4000 messages, 16 MB held (within the default bounds),
    # all due at once: one pass over them held /echo for 0.7 s.
    bodies = [elements(first, PER_DATAGRAM) for first in range(0, MESSAGES, PER_DATAGRAM)]
    sync, echo = _osc.encode_message("/sync"), _osc.encode_message("/echo")

    def attempt(due: float) -> bool:
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(WAIT)
        flood = DueFlood(lambda: peer.sendto(echo, address))
        address, stop = serve(flood.dispatcher)
        try:
            head = bundle_head(due)
            for index, body in enumerate(bodies):
                peer.sendto(head + body, address)
                # A few at a time, so the socket's queue never overflows; after
                # the last, so that the server is known to hold them all.
                if index % 4 == 3 or index == len(bodies) - 1:
                    peer.sendto(sync, address)
                    answer = peer.recvfrom(64)[0]
                    if answer != sync and time.time() >= due:
                        return False  # due before the server had them all: the echo came first
                    assert answer == sync
            if time.time() >= due:
                return False  # due before the server had them all: the run began without the last
            flood.check(lambda: peer.recvfrom(64)[0])
            return True
        finally:
            peer.close()
            stop()

    with_lead(attempt)


@pytest.mark.parametrize("serve", [threaded_tcp, asyncio_tcp], ids=["threaded", "asyncio"])
def test_tcp_echo_is_answered_while_one_bundle_of_a_million_messages_runs(serve: Serve) -> None:
    body = elements(0, MESSAGES)  # 16 MB in one frame

    def attempt(due: float) -> bool:
        clients: list[OscTcpClient] = []
        flood = DueFlood(lambda: clients[0].send(OscMessage("/echo")))
        address, stop = serve(flood.dispatcher)
        try:
            with OscTcpClient("127.0.0.1", address[1], timeout=WAIT) as client:
                clients.append(client)
                client.send_datagram(bundle_head(due) + body)
                client.send(OscMessage("/sync"))
                assert client.receive() == (OscMessage("/sync"), client.remote_address)
                if time.time() >= due:
                    return False
                flood.check(lambda: client.receive()[0])
                return True
        finally:
            stop()

    with_lead(attempt)


@pytest.mark.usefixtures("small_slices")
@pytest.mark.parametrize("run", [False, True], ids=["reported", "run"])
def test_closing_with_a_bundle_under_way_runs_it_to_the_end_or_reports_it(run: bool) -> None:
    h = Clocked()
    h.feed(OscBundle(T0 + 1, numbered("/a", 0, 3 * SLICE)))
    h.feed(OscBundle(T0 + 60, [OscMessage("/later")]))
    h.now = T0 + 1
    h.receiver.fire_due()  # one slice: the first bundle is under way
    assert 0 < len(h.calls) < 3 * SLICE
    h.receiver.stopping = True  # as close() leaves it
    h.receiver.close_held(run)
    seen = [(address, *args) for address, args, _stamp, _at in h.calls]
    if run:
        assert seen == [*[("/a", index) for index in range(3 * SLICE)], ("/later",)]
        assert h.errors == []
    else:
        assert len(seen) < 3 * SLICE
        assert [str(exc).split(":")[0] for _data, exc in h.errors] == ["timed bundle cut short", "timed bundle dropped"]
    assert len(h.receiver.held) == 0 and h.receiver.held.held_bytes == 0
    assert h.receiver.stopping
