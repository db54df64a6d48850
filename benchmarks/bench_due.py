"""How long a live message waits behind held bundles that fall due together.

    python benchmarks/bench_due.py [--quick] [--json FILE] [--messages N] [--rounds N]

A peer in another process fills a server on 127.0.0.1 with bundles of tiny
messages (``/n i``, 16 bytes each with its size field), all timed for the
same moment a little ahead: 4,000 messages to a datagram, so the default of
1,000,000 messages is 250 datagrams, 16 MB held, within the default bounds
on held bundles. The peer sends them in groups of four, each group followed
by ``/sync``, whose reply says the server has read them, so the socket's
queue never overflows. When the first due message reaches its handler, the
handler sets an event the peer waits on; the peer then sends ``/echo`` and
times its reply. Rows:

* **echo wait**: from sending ``/echo`` to its reply, in ms;
* **due run before it**: how many due messages had been handled when the
  ``/echo`` handler ran;
* **due messages/s**: due messages handled per second of the serving
  thread's CPU time, from the first to the last (slicing must not slow them
  down).

Receivers: ``OscServer`` (threaded) and ``AsyncOscUdpServer`` on a loop of
its own thread, each with a ``Dispatcher``. ``--quick`` runs 200,000 messages
once, only to check that it still works.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import socket
import statistics
import sys
import threading
import time
from typing import Any, Callable

from quillmere import Dispatcher, _osc
from quillmere.aio import AsyncOscUdpServer
from quillmere.osc import BUNDLE_HEADER, seconds_to_timetag
from quillmere.udp import OscServer
from bench_common import machine_line

PER_DATAGRAM = 4000
GROUP = 4  # datagrams sent between two /sync round trips
WAIT = 30.0  # seconds: the bound on every wait for a reply


class Counts:
    """What the server's handlers saw; ``first`` is shared with the peer's process."""

    def __init__(self, dispatcher: Dispatcher, first: Any) -> None:
        self.due = 0
        self.first = first
        self.first_at = 0.0
        self.last_at = 0.0
        self.at_echo = -1
        dispatcher.map("/n", self.on_due)
        dispatcher.map("/echo", self.on_echo)
        dispatcher.map("/sync", lambda address: "/sync")

    def on_due(self, address: str, index: int) -> None:
        self.due += 1
        self.last_at = time.thread_time()  # the serving thread's CPU time: others' load does not count
        if self.due == 1:
            self.first_at = self.last_at
            self.first.set()

    def on_echo(self, address: str) -> str:
        self.at_echo = self.due
        return "/echo"


def bundle_bodies(messages: int) -> list[bytes]:
    """The datagrams' elements, without the header and time tag."""
    bodies = []
    for start in range(0, messages, PER_DATAGRAM):
        parts = []
        for index in range(start, min(messages, start + PER_DATAGRAM)):
            element = _osc.encode_message("/n", index)
            parts.append(len(element).to_bytes(4, "big") + element)
        bodies.append(b"".join(parts))
    return bodies


def threaded_server(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    server = OscServer("127.0.0.1", 0, dispatcher, max_held_bytes=64 << 20)
    thread = threading.Thread(target=server.serve_forever, args=(0.5,), daemon=True)
    thread.start()

    def stop() -> None:
        server.close()
        thread.join(WAIT)

    return server.server_address, stop


def asyncio_server(dispatcher: Dispatcher) -> tuple[Any, Callable[[], None]]:
    ready: list[Any] = []
    started = threading.Event()

    async def serve() -> None:
        server = AsyncOscUdpServer("127.0.0.1", 0, dispatcher, max_held_bytes=64 << 20)
        await server.start()
        stop_event = asyncio.Event()
        ready.extend([server.server_address, asyncio.get_running_loop(), stop_event])
        started.set()
        await stop_event.wait()
        await server.stop()

    thread = threading.Thread(target=asyncio.run, args=(serve(),), daemon=True)
    thread.start()
    started.wait(WAIT)
    address, loop, stop_event = ready

    def stop() -> None:
        loop.call_soon_threadsafe(stop_event.set)
        thread.join(WAIT)

    return address, stop


def peer(address: Any, bodies: list[bytes], due: float, first: Any, results: Any) -> None:
    """The peer's process: load the bundles, then time an echo once they run."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(WAIT)
    sync = _osc.encode_message("/sync")
    head = BUNDLE_HEADER + seconds_to_timetag(due).to_bytes(8, "big")
    try:
        for index, body in enumerate(bodies):
            sock.sendto(head + body, address)
            if index % GROUP == GROUP - 1 or index == len(bodies) - 1:
                sock.sendto(sync, address)
                sock.recvfrom(64)
        loaded_early = time.time() < due
        if not first.wait(WAIT):
            results.put(None)
            return
        sent = time.perf_counter()
        sock.sendto(_osc.encode_message("/echo"), address)
        sock.recvfrom(64)
        results.put((time.perf_counter() - sent, loaded_early))
    finally:
        sock.close()


def one_round(start: Callable[[Dispatcher], tuple[Any, Callable[[], None]]], bodies: list[bytes],
              messages: int) -> dict[str, float]:
    context = multiprocessing.get_context("fork")
    first, results = context.Event(), context.Queue()
    dispatcher = Dispatcher()
    counts = Counts(dispatcher, first)
    address, stop = start(dispatcher)
    try:
        # Loading takes about 0.3 µs a message on the server (each datagram
        # is decoded once as it arrives): leave far more time than that.
        due = time.time() + 1.0 + messages * 2e-6
        process = context.Process(target=peer, args=(address, bodies, due, first, results), daemon=True)
        process.start()
        got = results.get(timeout=WAIT + due - time.time())
        process.join(WAIT)
        if got is None:
            raise RuntimeError("the held bundles did not fire")
        waited, loaded_early = got
        deadline = time.monotonic() + WAIT
        while counts.due < messages and time.monotonic() < deadline:
            time.sleep(0.01)
        if counts.due != messages:
            raise RuntimeError(f"{counts.due:,} of {messages:,} due messages were handled")
    finally:
        stop()
    rate = messages / max(counts.last_at - counts.first_at, 1e-9)
    return {"echo_ms": waited * 1e3, "before_echo": counts.at_echo, "due_per_s": rate,
            "loaded_early": float(loaded_early)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    messages, rounds = (200_000, 1) if args.quick else (args.messages, args.rounds)
    bodies = bundle_bodies(messages)
    print(machine_line())
    print(f"{messages:,} due messages in {len(bodies)} datagrams of up to {PER_DATAGRAM:,}, "
          f"{sum(map(len, bodies)) / 1e6:.1f} MB; {rounds} rounds, interleaved; best and median")
    receivers = [("OscServer (threaded)", threaded_server), ("AsyncOscUdpServer", asyncio_server)]
    results: dict[str, list[dict[str, float]]] = {name: [] for name, _start in receivers}
    for _ in range(rounds):
        for name, start in receivers:
            results[name].append(one_round(start, bodies, messages))
    header = (f"{'receiver':<22} {'echo wait ms':>13} {'median':>8} {'due run before it':>18} "
              f"{'due messages/s':>15} {'median':>10}")
    print(header)
    print("-" * len(header))
    for name, rows in results.items():
        waits = [row["echo_ms"] for row in rows]
        rates = [row["due_per_s"] for row in rows]
        before = max(row["before_echo"] for row in rows)
        print(f"{name:<22} {min(waits):>13,.2f} {statistics.median(waits):>8,.2f} {before:>18,.0f} "
              f"{max(rates):>15,.0f} {statistics.median(rates):>10,.0f}")
        if not all(row["loaded_early"] for row in rows):
            print(f"  {name}: some rounds were still loading when the bundles fell due")
    print("echo wait: in the peer's process, from sending /echo (once the first due message was handled)")
    print("to its reply; due run before it: the most due messages handled before the /echo handler ran;")
    print("due messages/s: per second of the serving thread's CPU time")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"messages": messages, "results": results}, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
