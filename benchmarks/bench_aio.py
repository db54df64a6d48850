"""End to end on 127.0.0.1 with asyncio: datagrams received, decoded and handed to a handler.

    python benchmarks/bench_aio.py [--quick] [--json FILE] [--seed N] [--rounds N] [--count N]

Receivers on an asyncio loop, each with 100 mapped addresses
``/mixer/<channel>/<param>`` and the messages (one float each) hitting them,
every handler one function that counts:

* **quillmere**: ``AsyncOscUdpServer`` with a ``Dispatcher``;
* **quillmere, coroutine handlers**: the same with the handlers written as
  ``async def``, so every message runs as a task of its own;
* **quillmere, Python reads**: ``AsyncOscUdpServer`` with
  ``QUILLMERE_NATIVE_UDP=0``, as where the native reader is missing (macOS,
  Windows): the transport hands over one datagram, and the server reads on
  with ``recvfrom`` up to 64 per wake-up of the loop;
* **quillmere, one per wake-up**: the same, reading only the datagram the
  loop's transport hands over, as on loops other than the selector loop;
* **quillmere, threaded OscServer**: the threaded server's ``serve_forever()``
  on the same thread, the same way (the ratio the asyncio server is held to);
* **python-osc, asyncio**: ``AsyncIOOSCUDPServer.create_serve_endpoint()``
  with its ``Dispatcher``;
* **asyncio, counting protocol**: a ``DatagramProtocol`` whose
  ``datagram_received`` only counts; the floor for a receiver that takes one
  datagram per wake-up of the loop.

Drain, as in bench_udp.py (whose socket helpers this reuses): on the loop's
thread, the receiver's socket queue is filled with N datagrams that fit in it
(N is 80% of what a probe socket of the same buffer was seen to hold; every
socket asks for 8 MiB, with SO_RCVBUFFORCE where the process may), then the
loop runs; the time from then until the handler has counted all N, per
message, and the CPU time of the loop's thread over the same span, per
message. A round in which the kernel counted a drop while filling, or the
handler fell short, is reported and left out. With two CPUs or more the
loop's thread is pinned to the last CPU (``--no-pin``: not pinned).

Before the rounds, each receiver handles a short run with a recording
handler, and the addresses and arguments it was given are compared with what
was sent; a receiver that differs is not timed. Every configuration runs
``--rounds`` times, interleaved; the table gives the best round and the
median. ``--quick`` runs every case once, briefly, only to check that it
still works.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import platform
import statistics
import sys
import time
from typing import Any, Callable, Optional

import bench_udp
from bench_udp import ADDRESSES, BUFFER, HOST, drain_setup, drops_of, fill, pin, plan_cpus, size_buffer
from bench_udp import drain_handler as counting_handler  # it only calls done.set(): an asyncio.Event does
from quillmere import Dispatcher, _osc
from quillmere.aio import AsyncOscUdpServer
from quillmere.udp import OscServer

try:
    from pythonosc import dispatcher as pythonosc_dispatcher
    from pythonosc import osc_server as pythonosc_server

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_dispatcher = pythonosc_server = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

WAIT = 10.0  # seconds: the bound on every wait for a count

QUILLMERE = "quillmere"
COROUTINES = "quillmere, coroutine handlers"
PYTHON_READS = "quillmere, Python reads"
SINGLE = "quillmere, one per wake-up"
THREADED = "quillmere, threaded OscServer"
PYTHONOSC = "python-osc, asyncio"
COUNTING = "asyncio, counting protocol"


class Tally:
    """What a round's handler counts; set() wakes the round when all have come."""

    __slots__ = ("count", "expected", "t_end", "done", "calls")

    def __init__(self, expected: int) -> None:
        self.count = 0
        self.expected = expected
        self.t_end = 0.0
        self.done = asyncio.Event()
        self.calls: list[tuple[Any, list[Any]]] = []


def coroutine_handler(tally: Tally) -> Callable[..., Any]:
    perf = time.perf_counter

    async def handler(address: Any, *args: Any) -> None:
        tally.count += 1
        if tally.count == tally.expected:
            tally.t_end = perf()
            tally.done.set()

    return handler


def recording_handler(tally: Tally) -> Callable[..., None]:
    def handler(address: Any, *args: Any) -> None:
        tally.calls.append((address, list(args)))
        tally.count += 1
        if tally.count == tally.expected:
            tally.done.set()

    return handler


# ---------------------------------------------------------------- receivers

class Target:
    """One receiver: open() binds it on the running loop and returns its
    socket (anything with fileno, getsockname and setsockopt); close() ends it."""

    name = ""

    async def open(self, tally: Tally, record: bool) -> Any:
        raise NotImplementedError

    async def close(self) -> None:
        raise NotImplementedError


class QuillmereTarget(Target):
    name = QUILLMERE
    coroutines = False
    native = True
    batch = True

    async def open(self, tally: Tally, record: bool) -> Any:
        dispatcher = Dispatcher()
        if record:
            handler = recording_handler(tally)
        else:
            handler = coroutine_handler(tally) if self.coroutines else counting_handler(tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        self.server = AsyncOscUdpServer(HOST, 0, dispatcher, receive_buffer=BUFFER)
        saved = os.environ.get("QUILLMERE_NATIVE_UDP")
        if not self.native:
            os.environ["QUILLMERE_NATIVE_UDP"] = "0"
        try:
            await self.server.start()
        finally:
            if saved is None:
                os.environ.pop("QUILLMERE_NATIVE_UDP", None)
            else:
                os.environ["QUILLMERE_NATIVE_UDP"] = saved
        if not self.batch:
            self.server._batch_socket = None
        return self.server._transport.get_extra_info("socket")

    async def close(self) -> None:
        await self.server.stop()


class CoroutineTarget(QuillmereTarget):
    name = COROUTINES
    coroutines = True


class PythonReadsTarget(QuillmereTarget):
    name = PYTHON_READS
    native = False


class SingleTarget(QuillmereTarget):
    name = SINGLE
    native = False
    batch = False


class _StopsServing:
    """The handler's done.set() also ends the threaded server's serve_forever()."""

    def __init__(self, event: asyncio.Event, server: OscServer) -> None:
        self.event, self.server = event, server

    def set(self) -> None:
        self.event.set()
        self.server.shutdown()  # from the serving thread: returns at once

    async def wait(self) -> None:
        await self.event.wait()


class ThreadedTarget(Target):
    """The threaded server, served on the loop's thread (which it blocks until all have come)."""

    name = THREADED

    async def open(self, tally: Tally, record: bool) -> Any:
        dispatcher = Dispatcher()
        handler = recording_handler(tally) if record else counting_handler(tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        self.server = OscServer(HOST, 0, dispatcher, receive_buffer=BUFFER)
        tally.done = _StopsServing(tally.done, self.server)  # the same handler as the others' ends the serving
        return self.server._socket

    def serve(self) -> None:
        self.server.serve_forever(poll_interval=WAIT)

    async def close(self) -> None:
        self.server.close()


class PythonoscTarget(Target):
    name = PYTHONOSC

    async def open(self, tally: Tally, record: bool) -> Any:
        dispatcher = pythonosc_dispatcher.Dispatcher()
        handler = recording_handler(tally) if record else counting_handler(tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        server = pythonosc_server.AsyncIOOSCUDPServer((HOST, 0), dispatcher, asyncio.get_running_loop())
        self.transport, _protocol = await server.create_serve_endpoint()
        return self.transport.get_extra_info("socket")

    async def close(self) -> None:
        self.transport.close()
        await asyncio.sleep(0)


class CountingProtocol(asyncio.DatagramProtocol):
    def __init__(self, tally: Tally, record: bool) -> None:
        self.tally, self.record = tally, record
        self.perf = time.perf_counter

    def datagram_received(self, data: bytes, addr: Any) -> None:
        tally = self.tally
        if self.record:
            address, args = _osc.decode_message(data)
            tally.calls.append((address, list(args)))
        tally.count += 1
        if tally.count == tally.expected:
            tally.t_end = self.perf()
            tally.done.set()


class CountingTarget(Target):
    name = COUNTING

    async def open(self, tally: Tally, record: bool) -> Any:
        loop = asyncio.get_running_loop()
        self.transport, _protocol = await loop.create_datagram_endpoint(
            lambda: CountingProtocol(tally, record), local_addr=(HOST, 0))
        return self.transport.get_extra_info("socket")

    async def close(self) -> None:
        self.transport.close()
        await asyncio.sleep(0)


def targets() -> list[Target]:
    out: list[Target] = [QuillmereTarget(), CoroutineTarget(), PythonReadsTarget(), SingleTarget(), ThreadedTarget()]
    if not PYTHONOSC_MISSING:
        out.append(PythonoscTarget())
    return out + [CountingTarget()]


# ---------------------------------------------------------------- rounds

async def serve_queued(target: Target, datagrams: list[bytes], count: int, record: bool) -> dict[str, Any]:
    """Fill the target's queue with count datagrams, then let the loop serve them."""
    tally = Tally(count)
    sock = await target.open(tally, record)
    try:
        size_buffer(sock)
        # Nothing is read before the next await: the queue fills first.
        fill(sock.getsockname()[1], datagrams, count)
        drops = drops_of(sock)
        t0, cpu0 = time.perf_counter(), time.thread_time()
        if isinstance(target, ThreadedTarget):
            target.serve()
        try:
            await asyncio.wait_for(tally.done.wait(), WAIT + count * 200e-6)
        except asyncio.TimeoutError:
            return {"error": f"handled {tally.count} of {count}", "tally": tally}
        cpu = time.thread_time() - cpu0
    finally:
        await target.close()
    if drops:
        return {"error": f"the kernel dropped {drops} of {count} while filling", "tally": tally}
    return {"ns": (tally.t_end - t0) / count * 1e9, "cpu_ns": cpu / count * 1e9, "tally": tally}


def run_round(target: Target, datagrams: list[bytes], count: int, record: bool = False) -> dict[str, Any]:
    return asyncio.run(serve_queued(target, datagrams, count, record))


def check(target: Target, datagrams: list[bytes]) -> str:
    """Empty if the target's handler got every message's address and arguments, in order."""
    result = run_round(target, datagrams, len(datagrams), record=True)
    want = [(address, list(args)) for address, args in (_osc.decode_message(d) for d in datagrams)]
    got = [(address, list(args)) for address, args in result["tally"].calls]
    if got != want:
        return f"handled {len(got)} of {len(want)} messages, or other values"
    return ""


# ---------------------------------------------------------------- report

def fmt_ratio(value: Optional[float]) -> str:
    if value is None:
        return ""
    return f"{value:.2f}x" if value < 10 else f"{value:.1f}x"


def report(results: dict[str, Any], names: list[str]) -> None:
    drain = results["drain"]
    ours = drain.get(QUILLMERE, {})
    print(f"\nDrain: {results['drain_count']:,} datagrams queued before the loop runs, "
          f"then served until all are handled")
    print(f"  {'':30} {'ns/message':>11} {'msgs/s':>10} {'CPU ns/msg':>11} {'median ns':>10} "
          f"{'median CPU':>11} {'x quillmere':>12}")
    for name in names:
        entry = drain.get(name, {})
        if entry.get("best_ns") is None:
            print(f"  {name:30} {'-':>11}   {entry.get('note', '')}")
            continue
        ns = entry["best_ns"]
        ratio = ns / ours["best_ns"] if ours.get("best_ns") and name != QUILLMERE else None
        print(f"  {name:30} {ns:11,.0f} {1e9 / ns:10,.0f} {entry['best_cpu_ns']:11,.0f} "
              f"{entry['median_ns']:10,.0f} {entry['median_cpu_ns']:11,.0f} {fmt_ratio(ratio):>12}   "
              f"{entry.get('note', '')}")
    print("  ns/message: wall time from the start of serving to the last message handled; CPU: the loop")
    print("  thread's CPU time over the same span; x quillmere: how many times quillmere's time per message")
    theirs = drain.get(PYTHONOSC, {})
    threaded = drain.get(THREADED, {})
    if ours.get("best_ns") and (theirs.get("best_ns") or threaded.get("best_ns")):
        print("\nGoal (reported, not asserted)")
    if ours.get("best_ns") and threaded.get("best_ns"):
        print(f"  CPU per message: {QUILLMERE} (asyncio) {ours['best_cpu_ns'] / threaded['best_cpu_ns']:.2f}x "
              f"{THREADED}'s ({ours['median_cpu_ns'] / threaded['median_cpu_ns']:.2f}x in the medians; "
              "goal: at most 1.15x)")
    if ours.get("best_ns") and theirs.get("best_ns"):
        print(f"  drain: {PYTHONOSC} takes {theirs['best_ns'] / ours['best_ns']:.1f}x quillmere's time per message "
              f"({theirs['median_ns'] / ours['median_ns']:.1f}x in the medians; "
              f"CPU {theirs['best_cpu_ns'] / ours['best_cpu_ns']:.1f}x; goal: at least 10x)")


# ---------------------------------------------------------------- main

def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each configuration")
    parser.add_argument("--count", type=int, default=50_000,
                        help="datagrams per drain round, at most (fewer if the queue holds fewer)")
    parser.add_argument("--no-pin", action="store_true", help="leave the loop's thread on any CPU")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.count = 1, 2000

    cpus = plan_cpus(not args.no_pin)
    if bench_udp.RECEIVER_CPUS:
        cpus = f"the loop's thread on CPU {min(bench_udp.RECEIVER_CPUS)}"
    setup = drain_setup(args, cpus)
    datagrams, drain_count, held, granted = setup.datagrams, setup.drain_count, setup.held, setup.granted
    versions, machine, today = setup.versions, setup.machine, setup.today

    pin(bench_udp.RECEIVER_CPUS)
    names = [t.name for t in targets()]
    problems = {}
    for target in targets():
        problems[target.name] = check(target, datagrams[:64])
        if problems[target.name]:
            print(f"  {target.name}: not timed: {problems[target.name]}")

    rounds: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
    for _round in range(args.rounds):
        for target in targets():
            if not problems[target.name]:
                result = run_round(target, datagrams, drain_count)
                result.pop("tally")
                rounds[target.name].append(result)

    drain: dict[str, Any] = {}
    for name in names:
        if problems[name]:
            drain[name] = {"note": f"not timed: {problems[name]}"}
            continue
        good = [r for r in rounds[name] if "ns" in r]
        errors = [r["error"] for r in rounds[name] if "error" in r]
        entry: dict[str, Any] = {"rounds": rounds[name], "errors": errors}
        if good:
            best = min(good, key=lambda r: r["ns"])
            entry.update({"best_ns": best["ns"], "best_cpu_ns": best["cpu_ns"],
                          "median_ns": statistics.median(r["ns"] for r in good),
                          "median_cpu_ns": statistics.median(r["cpu_ns"] for r in good)})
        if errors:
            entry["note"] = f"{len(errors)} round(s) not counted: {errors[0]}"
        drain[name] = entry

    results = {"drain": drain, "drain_count": drain_count, "queue_held": held}
    report(results, names)
    if args.json:
        results.update({"date": today, "python": platform.python_version(), "machine": machine,
                        "versions": versions, "seed": args.seed, "rounds": args.rounds, "quick": args.quick,
                        "cpus": cpus, "buffer_granted": granted})
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
