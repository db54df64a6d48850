"""Waiting for held bundles: the wait plan (DueWait) fed a fake clock, the
kernel alarm (DueAlarm), the bounded spin, and servers that never fire a
bundle early, with the alarm and without it, threaded and asyncio."""

from __future__ import annotations

import asyncio
import os
import select
import socket
import threading
import time
from typing import Any, Callable, Iterator

import pytest

import quillmere.serving
from quillmere import Dispatcher, Int64, OscBundle, OscMessage
from quillmere.aio import AsyncOscUdpServer
from quillmere.serving import DueAlarm, due_alarm, spin_to_due
from quillmere.timing import SPIN_BURST, SPIN_SECONDS, SPIN_SHARE, DueWait
from quillmere.receiver import Receiver
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscServer

WAIT = 5.0  # seconds: the bound on every wait

# -- the plan, on a fake clock ----------------------------------------------------


@pytest.mark.parametrize(
    ("left", "budget", "wake", "spin"),
    [
        (1.0, SPIN_BURST, 1.0 - SPIN_SECONDS, 0.0),  # far off: wake a spin early, do not spin yet
        (SPIN_SECONDS, SPIN_BURST, 0.0, SPIN_SECONDS),  # the last stretch: spin all of it
        (SPIN_SECONDS / 4, SPIN_BURST, -0.75 * SPIN_SECONDS, SPIN_SECONDS / 4),
        (SPIN_SECONDS * 1.01, SPIN_BURST, 0.01 * SPIN_SECONDS, 0.0),  # just past one spin: wait again
        (0.0, SPIN_BURST, -SPIN_SECONDS, 0.0),  # due now: fire, no spin
        (-1.0, SPIN_BURST, -1.0 - SPIN_SECONDS, 0.0),  # overdue
        (1.0, SPIN_SECONDS / 2, 1.0, 0.0),  # budget spent: wake at the due time itself
        (SPIN_SECONDS / 4, SPIN_SECONDS / 8, SPIN_SECONDS / 4, 0.0),  # a spin the budget cannot pay
    ],
    ids=["far", "one spin", "part of one", "past one", "due", "overdue", "spent", "short"],
)
def test_the_plan_wakes_a_spin_early_and_spins_only_the_last_stretch(
    left: float, budget: float, wake: float, spin: float
) -> None:
    plan = DueWait(burst=budget, now=100.0)
    due = 100.0 + left
    assert plan.wake_at(due, 100.0) - 100.0 == pytest.approx(wake)
    assert plan.spin_for(due, 100.0) == pytest.approx(spin)


def test_the_budget_refills_at_its_share_up_to_its_burst() -> None:
    plan = DueWait(spin=0.001, share=0.01, burst=0.004, now=0.0)
    plan.spent(0.004, 0.0)
    assert plan.budget(0.0) == pytest.approx(0.0)
    assert plan.wake_at(10.0, 0.0) == 10.0  # nothing to spin with
    assert plan.budget(0.05) == pytest.approx(0.0005)
    assert plan.budget(0.1) == pytest.approx(0.001)
    assert plan.wake_at(10.0, 0.1) == pytest.approx(9.999)
    assert plan.budget(1000.0) == pytest.approx(0.004)  # never more than the burst
    assert plan.budget(999.0) == pytest.approx(0.004)  # a clock set back takes nothing, gives nothing


@pytest.mark.parametrize("gap", [SPIN_SECONDS / 2, SPIN_SECONDS, 2 * SPIN_SECONDS, 0.001, 0.01])
def test_a_flood_of_distinct_due_times_spins_within_the_budget(gap: float) -> None:
    """A peer holds bundles due every ``gap`` seconds for 20 s: a server that
    follows the plan (and wakes exactly when asked) spins at most the burst
    plus the share of the time, fires each at or after its time, and fires
    every one."""
    plan = DueWait(now=0.0)
    dues = [1.0 + gap * index for index in range(int(20.0 / gap))]
    now, spun, fired = 0.0, 0.0, 0
    for due in dues:
        if now < due:
            now = max(now, plan.wake_at(due, now))  # the alarm
            spin = plan.spin_for(due, now)
            if spin:
                plan.spent(spin, now + spin)
                spun += spin
                now += spin
            now = max(now, due)  # not reached by a spin: woken again at the due time
        assert now >= due
        fired += 1
    assert fired == len(dues)
    assert (SPIN_SECONDS, SPIN_SHARE, SPIN_BURST) == (0.0005, 0.05, 0.05)  # the bounds the README gives
    assert spun <= SPIN_BURST + SPIN_SHARE * now + 1e-9
    assert spun <= SPIN_SECONDS * len(dues) + 1e-9


# -- the last stretch: routed first, spun, then the handler ---------------------------


def test_a_fire_ahead_of_time_calls_no_handler_before_ready_has_waited() -> None:
    """A transport fires a little ahead and waits the rest out in ``ready``:
    every handler runs after it, whatever the first due bundle holds (nothing
    to run, a message the native decoder leaves to the package, a nested
    bundle), and the bundles still run in order."""
    due = 1_800_000_000.0
    clock = [due - 0.0003]
    seen: list[tuple[Any, float]] = []
    target = Dispatcher()
    target.map("/a", lambda _address, value: seen.append((value, clock[0])))
    receiver = Receiver(target, clock=lambda: clock[0])
    for bundle in (
        OscBundle(due, []),
        OscBundle(due, [OscMessage("/a", Int64(1)), OscMessage("/a", 2)]),
        OscBundle(due, [OscBundle(None, [OscMessage("/a", 3)])]),
    ):
        receiver.datagram_received(bundle.to_datagram(), ("127.0.0.1", 1))
    readied: list[float] = []

    def ready() -> None:
        readied.append(clock[0])
        clock[0] = due

    receiver.fire_due(due, ready)
    assert readied and readied[0] == due - 0.0003
    assert seen == [(1, due), (2, due), (3, due)]
    assert len(receiver.held) == 0


# -- the alarm and the spin ------------------------------------------------------------

alarm_needed = pytest.mark.skipif(due_alarm() is None, reason="no timerfd on this system")


def readable(alarm: DueAlarm, timeout: float) -> bool:
    return bool(select.select([alarm], [], [], timeout)[0])


@alarm_needed
def test_the_alarm_rings_at_its_time_not_before() -> None:
    alarm = due_alarm()
    assert alarm is not None
    try:
        at = time.time() + 0.05
        alarm.set(at)
        assert readable(alarm, WAIT)
        assert time.time() >= at
        alarm.clear()
        assert not readable(alarm, 0.0)
        alarm.set(0.0)  # long past (zero would disarm it): rings at once
        assert readable(alarm, WAIT)
        alarm.clear()
        alarm.set(time.time() + 0.05)
        alarm.disarm()
        assert not readable(alarm, 0.1)
        alarm.set(time.time() + 0.05)
        alarm.set(time.time() + 30.0)  # a later time replaces the earlier one
        assert not readable(alarm, 0.1)
    finally:
        alarm.close()
    alarm.close()  # twice is harmless


def test_a_spin_goes_as_far_as_the_plan_pays_for() -> None:
    plan = DueWait(spin=1.0, share=0.0, burst=0.0)
    due = time.time() + 0.5
    spin_to_due(plan, due)  # no budget: back at once, not spun
    assert time.time() < due
    plan = DueWait(spin=0.05, share=0.0, burst=0.05, now=time.time())
    for _ in range(3):
        due = time.time() + 0.02
        before = plan.budget(time.time())
        spin_to_due(plan, due)
        if before >= 0.02:
            assert time.time() >= due and plan.budget(time.time()) <= before - 0.015
        else:
            assert plan.budget(time.time()) == before  # too little left for one: none spent
    assert plan.budget(time.time()) < 0.02


# -- servers: never early ------------------------------------------------------------------


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 0


class Fired:
    def __init__(self) -> None:
        self.late: list[tuple[int, float]] = []
        self.dispatcher = Dispatcher()
        self.dispatcher.map("/t", self.on_t, needs_context=True)

    def on_t(self, context: Any, address: str, index: int) -> None:
        self.late.append((index, time.time() - context.timestamp))


def bundles(count: int, gap: float, lead: float = 0.03) -> list[tuple[float, bytes]]:
    """``count`` bundles due ``gap`` apart from ``lead`` ahead, sent latest first."""
    start = time.time() + lead
    timed = [(start + gap * index, index) for index in range(count)]
    return [(due, OscBundle(due, [OscMessage("/t", index)]).to_datagram()) for due, index in reversed(timed)]


Post = Callable[[bytes], None]


def udp_post(address: Any) -> Iterator[Post]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        yield lambda data: sock.sendto(data, address)  # type: ignore[func-returns-value]


def serve_threaded(fired: Fired, send: Callable[[Post], None]) -> None:
    server = OscServer("127.0.0.1", 0, fired.dispatcher)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        for post in udp_post(server.server_address):
            send(post)
    finally:
        server.close()
        thread.join(WAIT)


def serve_threaded_tcp(fired: Fired, send: Callable[[Post], None]) -> None:
    server = OscTcpServer("127.0.0.1", 0, fired.dispatcher)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with OscTcpClient("127.0.0.1", server.server_address[1], timeout=WAIT) as client:
            send(client.send_datagram)
    finally:
        server.close()
        thread.join(WAIT)


def serve_asyncio(fired: Fired, send: Callable[[Post], None]) -> None:
    async def main() -> None:
        async with AsyncOscUdpServer("127.0.0.1", 0, fired.dispatcher) as server:

            def posting() -> None:
                for post in udp_post(server.server_address):
                    send(post)

            await asyncio.get_running_loop().run_in_executor(None, posting)

    asyncio.run(asyncio.wait_for(main(), WAIT * 4))


@pytest.mark.parametrize("alarm", ["alarm", "no alarm"])
@pytest.mark.parametrize(
    "serve", [serve_threaded, serve_threaded_tcp, serve_asyncio], ids=["threaded", "threaded tcp", "asyncio"]
)
@pytest.mark.parametrize("gap", [0.0001, 0.003], ids=["100 us apart", "3 ms apart"])
def test_held_bundles_fire_in_order_and_never_early(
    serve: Callable[[Fired, Callable[[Post], None]], None], alarm: str, gap: float, monkeypatch: pytest.MonkeyPatch
) -> None:
    if alarm == "alarm" and due_alarm() is None:
        pytest.skip("no timerfd on this system")
    if alarm == "no alarm":
        monkeypatch.setattr(quillmere.serving, "_TIMERFD", None)
    count = 60
    fds = open_fds()

    def attempt(lead: float) -> tuple[Fired, bool]:
        fired = Fired()
        in_time: list[bool] = []
        synced: list[float] = []

        def send(post: Post) -> None:
            timed = bundles(count, gap, lead)
            for _due, data in timed:
                post(data)
            post(OscMessage("/sync").to_datagram())
            last = max(due for due, _data in timed)
            deadline = time.monotonic() + WAIT + (last - time.time())
            while len(fired.late) < count and time.monotonic() < deadline:
                time.sleep(0.005)
            # A bundle read after its time runs when it is read, so the order is only the
            # server's to keep when it had read them all (the /sync after them) in time.
            in_time.append(bool(synced) and synced[0] < min(due for due, _data in timed))

        fired.dispatcher.map("/sync", lambda _address: synced.append(time.time()))
        serve(fired, send)
        return fired, all(in_time)

    for lead in (0.03, 0.3, 2.0):  # a slow machine (a sanitizer build) gets a longer lead
        fired, in_time = attempt(lead)
        if in_time:
            break
    assert in_time, "the server never read the bundles before the first was due"
    assert [index for index, _late in fired.late] == list(range(count))
    assert min(late for _index, late in fired.late) >= 0.0
    assert open_fds() == fds  # the alarm's descriptor went with the server


@alarm_needed
def test_a_loop_that_reads_no_descriptor_fires_on_its_own_timer() -> None:
    """A loop without add_reader (the proactor): the alarm is given up, closed,
    and the loop's timer fires the bundles, none early."""
    fired = Fired()
    fds = open_fds()

    async def main() -> None:
        loop = asyncio.get_running_loop()

        def no_reader(*args: Any) -> None:
            raise NotImplementedError

        loop.add_reader = no_reader  # type: ignore[method-assign]
        async with AsyncOscUdpServer("127.0.0.1", 0, fired.dispatcher) as server:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for _due, data in bundles(5, 0.002):
                    sock.sendto(data, server.server_address)
                for _ in range(int(WAIT / 0.005)):
                    if len(fired.late) == 5:
                        break
                    await asyncio.sleep(0.005)
            assert server._timer is not None and server._timer._alarm is None

    asyncio.run(asyncio.wait_for(main(), WAIT * 2))
    assert [index for index, _late in fired.late] == list(range(5))
    assert min(late for _index, late in fired.late) >= 0.0
    assert open_fds() == fds
