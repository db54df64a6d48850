"""How late held bundles fire, and how long a live message waits behind held bundles that fall due together.

    python benchmarks/bench_due.py [--quick] [--json FILE] [--messages N] [--rounds N] [--late N]

**Lateness.** This process sends ``--late`` bundles (default 300), one at a
time, each timed a seeded 5 to 30 ms ahead and holding one message ``/t b``
whose argument is the bundle's time tag (8 bytes); the next is sent once the handler has run (or 20 ms after
the due time, for a receiver in another process). The handler writes down
``time.time()`` less the time tag's value in seconds: the lateness. Per receiver: the median, p90, p95,
p99 and largest lateness, how many fired within 250 µs of their time, and how many fired early (before their time). The bundles
go out in rounds of 25 per receiver, interleaved, and the rows pool every
round. Receivers, each idle but for these bundles: ``OscServer`` and
``AsyncOscUdpServer`` with a ``Dispatcher`` (a thread of this process);
python-osc's ``ThreadingOSCUDPServer`` and ``BlockingOSCUDPServer`` (which
dispatch a bundle timed for the future by sleeping until then in the thread
that handles it); and liblo's ``lo_server_thread`` (a small C program built
here with ``cc`` against liblo, which measures with ``clock_gettime`` against
the message's time tag; skipped with a note without ``cc`` or liblo's
headers).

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
once and 20 bundles for the lateness, only to check that it still works.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Optional

from quillmere import Dispatcher, _osc
from quillmere.aio import AsyncOscUdpServer
from quillmere.osc import BUNDLE_HEADER, seconds_to_timetag, timetag_to_seconds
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


# ---------------------------------------------------------------- lateness

LATE_LOW, LATE_HIGH = 0.005, 0.030  # seconds ahead a bundle is timed
LATE_ROUND = 25  # bundles per receiver per round
C_SETTLE = 0.020  # seconds past the due time before the next bundle to a C receiver

try:
    from pythonosc import dispatcher as pythonosc_dispatcher
    from pythonosc import osc_server as pythonosc_server

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_dispatcher = pythonosc_server = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

# liblo's server thread, one method for /t; prints "ready PORT", then each
# lateness in ns as the messages come, from the time tag of the bundle.
C_LIBLO_LATE = r"""
#define _GNU_SOURCE
#include <lo/lo.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int handled = 0;

static int on_t(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg, void *user) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    lo_timetag tag = lo_message_get_timestamp(msg);
    /* NTP seconds from 1900: 2208988800 before the Unix epoch. */
    long long due_ns = ((long long)tag.sec - 2208988800LL) * 1000000000LL
        + (long long)(((unsigned long long)tag.frac * 1000000000ULL) >> 32);
    long long now_ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    printf("late %lld\n", now_ns - due_ns);
    fflush(stdout);
    handled++;
    return 0;
}

static void on_error(int num, const char *msg, const char *where) {
    fprintf(stderr, "liblo error %d: %s\n", num, msg);
}

int main(int argc, char **argv) {
    int count = atoi(argv[1]);
    double seconds = atof(argv[2]);
    lo_server_thread st = lo_server_thread_new(NULL, on_error);
    if (!st) return 1;
    lo_server_thread_add_method(st, "/t", "b", on_t, NULL);
    lo_server_thread_start(st);
    printf("ready %d\n", lo_server_thread_get_port(st));
    fflush(stdout);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        usleep(10000);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (handled >= count || (now.tv_sec - start.tv_sec) > seconds) break;
    }
    lo_server_thread_stop(st);
    lo_server_thread_free(st);
    printf("done\n");
    return 0;
}
"""


def build_liblo(workdir: str) -> str:
    """The liblo program's path, or a note saying why there is none (starts with "skipped")."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        return "skipped: no C compiler (cc)"
    source, program = os.path.join(workdir, "liblo_late.c"), os.path.join(workdir, "liblo_late")
    with open(source, "w", encoding="ascii") as handle:
        handle.write(C_LIBLO_LATE)
    try:
        done = subprocess.run([cc, "-O2", "-o", program, source, "-llo", "-lpthread"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"skipped: {cc} failed ({type(exc).__name__})"
    if done.returncode != 0:
        if "lo/lo.h" in done.stderr or "-llo" in done.stderr:
            return "skipped: liblo not found (apt-get install liblo-dev)"
        return "skipped: does not compile: " + (done.stderr.strip().splitlines() or ["?"])[0][:100]
    return program


class Late:
    """What a receiver's handler writes down; ``came`` wakes the sender."""

    def __init__(self) -> None:
        self.values: list[float] = []
        self.came = threading.Event()

    def handler(self, address: Any, tag: bytes) -> None:
        now = time.time()
        self.values.append(now - timetag_to_seconds(int.from_bytes(tag, "big")))
        self.came.set()


def late_threaded(late: Late) -> tuple[Any, Callable[[], None]]:
    dispatcher = Dispatcher()
    dispatcher.map("/t", late.handler)
    server = OscServer("127.0.0.1", 0, dispatcher)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop() -> None:
        server.close()
        thread.join(WAIT)

    return server.server_address, stop


def late_asyncio(late: Late) -> tuple[Any, Callable[[], None]]:
    dispatcher = Dispatcher()
    dispatcher.map("/t", late.handler)
    return asyncio_server(dispatcher)


def late_pythonosc(kind: str) -> Callable[[Late], tuple[Any, Callable[[], None]]]:
    def start(late: Late) -> tuple[Any, Callable[[], None]]:
        dispatcher = pythonosc_dispatcher.Dispatcher()
        dispatcher.map("/t", late.handler)
        server_class = getattr(pythonosc_server, kind)
        server = server_class(("127.0.0.1", 0), dispatcher)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        thread.start()

        def stop() -> None:
            server.shutdown()
            server.server_close()
            thread.join(WAIT)

        return server.server_address, stop

    return start


def late_bundle(due: float) -> bytes:
    """A bundle due at ``due`` holding ``/t`` with its time tag in a blob (a float32 would not hold it)."""
    tag = seconds_to_timetag(due)
    element = _osc.encode_message("/t", tag.to_bytes(8, "big"))
    return BUNDLE_HEADER + tag.to_bytes(8, "big") + len(element).to_bytes(4, "big") + element


def late_round_python(start: Callable[[Late], tuple[Any, Callable[[], None]]], delays: list[float]) -> list[float]:
    late = Late()
    address, stop = start(late)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for delay in delays:
                late.came.clear()
                due = time.time() + delay
                sock.sendto(late_bundle(due), address)
                late.came.wait(delay + 2.0)  # a lost bundle costs 2 s, not the run
    finally:
        stop()
    return late.values


def late_round_liblo(program: str, delays: list[float]) -> list[float]:
    seconds = sum(delays) + len(delays) * C_SETTLE + WAIT
    child = subprocess.Popen([program, str(len(delays)), str(seconds)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, bufsize=1)
    values: list[float] = []
    try:
        ready, _, _ = select.select([child.stdout], [], [], WAIT)
        line = child.stdout.readline().split() if ready else []
        if len(line) != 2 or line[0] != "ready":
            raise RuntimeError(f"liblo program did not start: {line}")
        address = ("127.0.0.1", int(line[1]))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for delay in delays:
                due = time.time() + delay
                sock.sendto(late_bundle(due), address)
                time.sleep(max(0.0, due + C_SETTLE - time.time()))
        out, _err = child.communicate(timeout=seconds)
        values = [int(fields[1]) * 1e-9 for fields in (row.split() for row in out.splitlines())
                  if len(fields) == 2 and fields[0] == "late"]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(WAIT)
    return values


def late_summary(values: list[float], sent: int) -> dict[str, Any]:
    if not values:
        return {"handled": 0, "sent": sent}
    ordered = sorted(values)

    def percentile(share: float) -> float:
        return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))] * 1e6

    return {"handled": len(values), "sent": sent, "median_us": statistics.median(ordered) * 1e6,
            "p90_us": percentile(0.90), "p95_us": percentile(0.95), "p99_us": percentile(0.99),
            "max_us": ordered[-1] * 1e6, "min_us": ordered[0] * 1e6,
            "within_250_us": sum(1 for value in values if 0 <= value <= 250e-6),
            "early": sum(1 for value in values if value < 0)}


def lateness(count: int, seed: int) -> dict[str, Any]:
    receivers: list[tuple[str, Any]] = [("OscServer (threaded)", late_threaded),
                                        ("AsyncOscUdpServer", late_asyncio)]
    notes: dict[str, str] = {}
    if PYTHONOSC_MISSING:
        notes["python-osc"] = PYTHONOSC_MISSING
    else:
        receivers += [("python-osc ThreadingOSCUDPServer", late_pythonosc("ThreadingOSCUDPServer")),
                      ("python-osc BlockingOSCUDPServer", late_pythonosc("BlockingOSCUDPServer"))]
    rng = random.Random(seed)
    delays = [rng.uniform(LATE_LOW, LATE_HIGH) for _ in range(count)]
    pooled: dict[str, list[float]] = {name: [] for name, _start in receivers}
    with tempfile.TemporaryDirectory() as workdir:
        liblo = build_liblo(workdir)
        if liblo.startswith("skipped"):
            notes["liblo lo_server_thread"] = liblo
        else:
            receivers.append(("liblo lo_server_thread", liblo))
            pooled["liblo lo_server_thread"] = []
        for first in range(0, count, LATE_ROUND):
            chunk = delays[first:first + LATE_ROUND]
            for name, start in receivers:
                if isinstance(start, str):
                    pooled[name] += late_round_liblo(start, chunk)
                else:
                    pooled[name] += late_round_python(start, chunk)
    rows = {name: late_summary(values, count) for name, values in pooled.items()}
    return {"rows": rows, "notes": notes, "count": count, "seed": seed}


def report_lateness(results: dict[str, Any]) -> None:
    print(f"\nLateness of held bundles: {results['count']} bundles per receiver, each timed "
          f"{LATE_LOW * 1e3:.0f} to {LATE_HIGH * 1e3:.0f} ms ahead, one at a time (seed {results['seed']})")
    header = (f"  {'receiver':<34} {'median us':>10} {'p90 us':>9} {'p95 us':>9} {'p99 us':>9} {'max us':>9} "
              f"{'min us':>9} {'<=250us':>8} {'early':>6} {'handled':>8}")
    print(header)
    for name, row in results["rows"].items():
        if not row["handled"]:
            print(f"  {name:<34} {'-':>10}   none handled of {row['sent']}")
            continue
        print(f"  {name:<34} {row['median_us']:>10,.1f} {row['p90_us']:>9,.1f} {row['p95_us']:>9,.1f} "
              f"{row['p99_us']:>9,.1f} {row['max_us']:>9,.1f} {row['min_us']:>9,.1f} {row['within_250_us']:>8} "
              f"{row['early']:>6} {row['handled']:>8}")
    for name, note in results["notes"].items():
        print(f"  {name:<34} {note}")
    print("  lateness: time.time() in the handler minus the bundle's time (liblo: clock_gettime, in C);")
    print("  min: the least lateness (below 0: that early); <=250us: handled 0 to 250 us after its time;")
    print("  early: handled before the bundle's time")


def echo_behind_due(messages: int, rounds: int) -> dict[str, list[dict[str, float]]]:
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
    return results


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--late", type=int, default=300, help="bundles per receiver for the lateness")
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args(argv)
    messages, rounds = (200_000, 1) if args.quick else (args.messages, args.rounds)
    late_count = min(args.late, 20) if args.quick else args.late
    late_results = lateness(late_count, args.seed) if late_count > 0 else None
    if late_results is not None:
        print(machine_line())
        report_lateness(late_results)
        print()
    results: dict[str, list[dict[str, float]]] = {}
    if messages > 0 and rounds > 0:  # --messages 0 or --rounds 0: the lateness alone
        results = echo_behind_due(messages, rounds)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"messages": messages, "results": results, "lateness": late_results}, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
