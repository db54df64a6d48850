"""End to end on 127.0.0.1: datagrams received, decoded and handed to a handler.

    python benchmarks/bench_udp.py [--quick] [--json FILE] [--seed N] [--rounds N] [--count N] [--live-count N]

Receivers, each with 100 mapped addresses ``/mixer/<channel>/<param>`` and the
messages (one float each) hitting them, every handler one function that counts:

* **quillmere**: ``OscServer`` with a ``Dispatcher``, ``serve_forever()``;
* **python-osc, blocking**: ``BlockingOSCUDPServer`` with its ``Dispatcher``;
* **python-osc, asyncio**: ``AsyncIOOSCUDPServer.create_serve_endpoint()`` on
  an asyncio loop, with its ``Dispatcher``;
* **raw recvfrom loop**: a non-blocking socket read in a loop that only
  counts; the floor for anything written in Python.

Each receiver runs on a thread of its own in this process, with its socket's
receive buffer sized the same way (``SO_RCVBUF``, or ``SO_RCVBUFFORCE`` where
the process may pass the system limit; the size granted is read back and
printed). With two CPUs or more, every receiving thread is pinned to the last
CPU and the sending processes to the others (``--no-pin`` leaves them free).
Two measures:

* **drain**: the receiving thread fills its own socket's queue with N
  datagrams that fit in it (N is 80% of what a probe socket of the same size
  was seen to hold), then starts serving; the time from then until the handler
  has counted all N, per message. Nothing can be lost: a round in which the
  kernel counted a drop while filling, or the handler did not reach N, is
  reported and left out.
* **live**: another process sends N datagrams as fast as it can (bounded in
  count and time); the receiver serves until it has been idle for a while.
  Messages per second handled (over the time from the go to the last handled
  message) and the loss, 1 - handled/sent.

Before the rounds, each receiver handles a short run of datagrams with a
recording handler, and the addresses and arguments it was given are compared
with what was sent. Every configuration runs ``--rounds`` times, interleaved;
the tables give the best round and the median. A third table times the same
datagrams decoded and dispatched in process, without a socket
(``Receiver.datagram_received``, python-osc's ``call_handlers_for_packet``),
to show how a server's time splits between the socket and the rest.

Last, how late held bundles fire: an OscServer and Dispatcher receive a few
hundred bundles, each timed a seeded 10 to 200 ms ahead, from another process;
the handler, mapped with ``needs_context=True``, records
``time.time() - context.timestamp``. Quiet, under a load of plain messages
sent at a steady rate, and under a flood as fast as a sender can go.

``--quick`` runs every case once, briefly, only to check that it still works.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import multiprocessing
import os
import platform
import random
import select
import socket
import statistics
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

import quillmere
from quillmere import Dispatcher, OscBundle, OscMessage, _osc
from quillmere.receiver import Receiver
from quillmere.udp import OscServer
from bench_common import best_ns, machine_line

try:
    from pythonosc import dispatcher as pythonosc_dispatcher
    from pythonosc import osc_server as pythonosc_server

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_dispatcher = pythonosc_server = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

HOST = "127.0.0.1"
PARAMS = ("fader", "mute", "pan", "gain")
ADDRESSES = [f"/mixer/{1 + i // len(PARAMS)}/{PARAMS[i % len(PARAMS)]}" for i in range(100)]
SENDER = (HOST, 9000)
BUFFER = 8 * 1024 * 1024  # asked of every receiving socket
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33 if sys.platform.startswith("linux") else None)
WAIT = 10.0  # seconds: the bound on every wait for a thread, a process or a count
IDLE = 0.1  # seconds without a new message that end a live round

QUILLMERE = "quillmere"
BLOCKING = "python-osc, blocking"
ASYNCIO = "python-osc, asyncio"
RAW = "raw recvfrom loop"


# ---------------------------------------------------------------- CPUs

# With two CPUs or more, every receiving thread runs on the last one and the
# sending processes on the others, the same for every receiver (--no-pin: no pinning).
RECEIVER_CPUS: Optional[set[int]] = None
SENDER_CPUS: Optional[set[int]] = None


def plan_cpus(enabled: bool) -> str:
    global RECEIVER_CPUS, SENDER_CPUS
    if not enabled or not hasattr(os, "sched_setaffinity"):
        return "not pinned"
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return "not pinned (one CPU)"
    RECEIVER_CPUS, SENDER_CPUS = {cpus[-1]}, set(cpus[:-1])
    return f"receiving thread on CPU {cpus[-1]}, senders on CPU {', '.join(map(str, cpus[:-1]))}"


def pin(cpus: Optional[set[int]]) -> None:
    """Pin the calling thread (Linux: a thread, not the whole process) to cpus."""
    if cpus is not None:
        os.sched_setaffinity(0, cpus)


# ---------------------------------------------------------------- sockets

def size_buffer(sock: Any) -> int:
    """Ask for BUFFER bytes of receive queue, past the system limit if this
    process may; returns what the kernel granted (Linux reports double the
    asked value, its bookkeeping included)."""
    if SO_RCVBUFFORCE is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, BUFFER)
            return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        except OSError:
            pass
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def buffer_method() -> str:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if SO_RCVBUFFORCE is not None:
            try:
                probe.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, BUFFER)
                return "SO_RCVBUFFORCE"
            except OSError:
                pass
        return "SO_RCVBUF"
    finally:
        probe.close()


def drops_of(sock: Any) -> Optional[int]:
    """Datagrams the kernel dropped at this socket (Linux /proc/net/udp), or None."""
    try:
        inode = os.fstat(sock.fileno()).st_ino
        with open("/proc/net/udp", encoding="ascii") as handle:
            for line in handle.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[9]) == inode:
                    return int(fields[-1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def fill(port: int, datagrams: list[bytes], count: int) -> None:
    """Send count datagrams, cycling through datagrams, from a socket of our own."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((HOST, port))
        send, size = sock.send, len(datagrams)
        for i in range(count):
            send(datagrams[i % size])


def queue_capacity(datagrams: list[bytes]) -> tuple[int, int]:
    """(the receive buffer granted, how many of these datagrams it held)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((HOST, 0))
        granted = size_buffer(sock)
        # More than can fit: the kernel counts far more than 256 bytes for each small datagram.
        fill(sock.getsockname()[1], datagrams, min(granted // 256, 400_000))
        sock.setblocking(False)
        held = 0
        try:
            while True:
                sock.recv(65536)
                held += 1
        except BlockingIOError:
            pass
    return granted, held


# ---------------------------------------------------------------- senders in other processes

def sender_process(conn: Any, cpus: Optional[set[int]]) -> None:
    """Runs commands from the pipe until told to exit; all sends are bounded."""
    pin(cpus)
    while True:
        command = conn.recv()
        if command == "stop":  # came after the send it was meant to stop had ended
            continue
        kind = command[0]
        if kind == "exit":
            return
        try:
            if kind == "blast":
                conn.send(blast(conn, *command[1:]))
            elif kind == "bundles":
                conn.send(send_bundles(*command[1:]))
            else:
                conn.send(("error", f"unknown command {kind!r}"))
        except Exception as exc:  # reported by the main process
            conn.send(("error", f"{type(exc).__name__}: {exc}"))


def blast(conn: Any, port: int, datagrams: list[bytes], count: int, seconds: float,
          rate: Optional[float]) -> tuple[str, int, float]:
    """Send up to count datagrams within seconds, at rate per second or as fast
    as possible; a message on the pipe stops it early."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((HOST, port))
        send = sock.send
        block = datagrams[:64] if rate else datagrams
        sent, refused = 0, 0
        start = time.perf_counter()
        deadline = start + seconds
        due = start
        while sent < count:
            chunk = block if count - sent >= len(block) else block[:count - sent]
            for data in chunk:
                try:
                    send(data)
                except OSError:  # the receiver is gone, or the queue of the interface is full
                    refused += 1
            sent += len(chunk)
            now = time.perf_counter()
            if now >= deadline or conn.poll():
                break
            if rate:
                due += len(chunk) / rate
                if due > now:
                    time.sleep(due - now)
        elapsed = time.perf_counter() - start
    if conn.poll():
        conn.recv()  # the stop request, answered by our result
    return ("sent", sent - refused, elapsed)


def send_bundles(port: int, seed: int, count: int, low: float, high: float, gap: float) -> tuple[str, int, float]:
    """count bundles of one message /late <n>, each timed a seeded low..high
    seconds ahead, with a seeded pause of up to gap seconds between them."""
    rng = random.Random(seed)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((HOST, port))
        start = time.perf_counter()
        for n in range(count):
            ahead = rng.uniform(low, high)
            sock.send(OscBundle(time.time() + ahead, [OscMessage("/late", n)]).to_datagram())
            time.sleep(rng.uniform(0, gap))
        return ("sent", count, time.perf_counter() - start)


class Sender:
    """A process that sends on command."""

    def __init__(self, context: Any) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=sender_process, args=(child, SENDER_CPUS), daemon=True)
        self.process.start()
        child.close()

    def start(self, *command: Any) -> None:
        self.conn.send(command)

    def stop(self) -> None:
        self.conn.send("stop")

    def result(self, timeout: float) -> tuple[int, float]:
        if not self.conn.poll(timeout):
            raise TimeoutError("the sending process did not answer in time")
        answer = self.conn.recv()
        if answer[0] != "sent":
            raise RuntimeError(f"the sending process failed: {answer[1]}")
        return answer[1], answer[2]

    def close(self) -> None:
        try:
            self.conn.send(("exit",))
        except OSError:
            pass
        self.process.join(WAIT)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(WAIT)


# ---------------------------------------------------------------- counting

class Tally:
    """What a round's handler counts; one object for every receiver, so each
    pays the same for counting."""

    __slots__ = ("count", "expected", "last", "t0", "t_end", "done", "calls")

    def __init__(self, expected: int = 0) -> None:
        self.count = 0
        self.expected = expected
        self.last = 0.0
        self.t0 = 0.0
        self.t_end = 0.0
        self.done = threading.Event()
        self.calls: list[tuple[Any, list[Any]]] = []


def drain_handler(tally: Tally) -> Callable[..., None]:
    perf = time.perf_counter

    def handler(address: Any, *args: Any) -> None:
        tally.count += 1
        if tally.count == tally.expected:
            tally.t_end = perf()
            tally.done.set()

    return handler


def live_handler(tally: Tally) -> Callable[..., None]:
    perf = time.perf_counter

    def handler(address: Any, *args: Any) -> None:
        tally.count += 1
        tally.last = perf()

    return handler


def check_handler(tally: Tally) -> Callable[..., None]:
    def handler(address: Any, *args: Any) -> None:
        tally.calls.append((address, list(args)))
        tally.count += 1
        if tally.count == tally.expected:
            tally.done.set()

    return handler


HANDLERS = {"drain": drain_handler, "live": live_handler, "check": check_handler}


# ---------------------------------------------------------------- receivers

class Target:
    """One receiver. run() is the body of its thread: it makes the server,
    hands its socket to ready() (which sizes the buffer and may fill the
    queue) and serves until stop()."""

    name = ""

    def run(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError


class QuillmereTarget(Target):
    name = QUILLMERE

    def __init__(self, more: Optional[Callable[[Dispatcher], Any]] = None) -> None:
        self.more = more  # further mappings

    def run(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        dispatcher = Dispatcher()
        handler = HANDLERS[mode](tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        if self.more is not None:
            self.more(dispatcher)
        self.server = OscServer(HOST, 0, dispatcher)
        try:
            ready(self.server._socket)
            self.server.serve_forever(poll_interval=0.05)
        finally:
            self.server.close()

    def stop(self) -> None:
        self.server.shutdown(WAIT)


class BlockingTarget(Target):
    name = BLOCKING

    def run(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        dispatcher = pythonosc_dispatcher.Dispatcher()
        handler = HANDLERS[mode](tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        self.server = pythonosc_server.BlockingOSCUDPServer((HOST, 0), dispatcher)
        try:
            ready(self.server.socket)
            self.server.serve_forever(poll_interval=0.05)
        finally:
            self.server.server_close()

    def stop(self) -> None:
        self.server.shutdown()


class AsyncioTarget(Target):
    name = ASYNCIO

    def run(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        asyncio.run(self._serve(mode, tally, ready))

    async def _serve(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        loop = asyncio.get_running_loop()
        dispatcher = pythonosc_dispatcher.Dispatcher()
        handler = HANDLERS[mode](tally)
        for address in ADDRESSES:
            dispatcher.map(address, handler)
        server = pythonosc_server.AsyncIOOSCUDPServer((HOST, 0), dispatcher, loop)
        transport, _protocol = await server.create_serve_endpoint()
        self.loop, self.stopping = loop, asyncio.Event()
        try:
            # Nothing is read before the next await: the queue fills first.
            ready(transport.get_extra_info("socket"))
            await self.stopping.wait()
        finally:
            transport.close()

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.stopping.set)


class RawTarget(Target):
    """recvfrom on a non-blocking socket; select() only when the queue is empty."""

    name = RAW

    def run(self, mode: str, tally: Tally, ready: Callable[[Any], None]) -> None:
        self.stopping = False
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((HOST, 0))
            sock.setblocking(False)
            ready(sock)
            receive, wait, perf = sock.recvfrom, select.select, time.perf_counter
            readers: list[Any] = [sock]
            # One loop per mode, so that the floor tests nothing it need not.
            if mode == "drain":
                while not self.stopping:
                    try:
                        receive(65536)
                    except BlockingIOError:
                        wait(readers, [], [], 0.05)
                        continue
                    tally.count += 1
                    if tally.count == tally.expected:
                        tally.t_end = perf()
                        tally.done.set()
            elif mode == "live":
                while not self.stopping:
                    try:
                        receive(65536)
                    except BlockingIOError:
                        wait(readers, [], [], 0.05)
                        continue
                    tally.count += 1
                    tally.last = perf()
            else:
                while not self.stopping:
                    try:
                        data, _sender = receive(65536)
                    except BlockingIOError:
                        wait(readers, [], [], 0.05)
                        continue
                    tally.calls.append(tuple(_osc.decode_message(data)))
                    tally.count += 1
                    if tally.count == tally.expected:
                        tally.done.set()

    def stop(self) -> None:
        self.stopping = True


def targets() -> list[Target]:
    out: list[Target] = [QuillmereTarget()]
    if not PYTHONOSC_MISSING:
        out += [BlockingTarget(), AsyncioTarget()]
    return out + [RawTarget()]


class Serving:
    """A target serving on its own thread; ready() runs on that thread."""

    def __init__(self, target: Target, mode: str, tally: Tally,
                 before: Optional[Callable[[int], None]] = None) -> None:
        self.target, self.tally, self.before = target, tally, before
        self.bound = threading.Event()
        self.port = 0
        self.granted = 0
        self.drops: Optional[int] = None
        self.failure: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, args=(mode,), daemon=True)

    def _ready(self, sock: Any) -> None:
        self.granted = size_buffer(sock)
        self.port = sock.getsockname()[1]
        if self.before is not None:
            self.before(self.port)
            self.drops = drops_of(sock)
        self.tally.t0 = time.perf_counter()
        self.bound.set()

    def _run(self, mode: str) -> None:
        try:
            pin(RECEIVER_CPUS)
            self.target.run(mode, self.tally, self._ready)
        except BaseException as exc:
            self.failure = exc
            self.bound.set()

    def __enter__(self) -> Serving:
        self.thread.start()
        if not self.bound.wait(WAIT) or self.failure:
            raise RuntimeError(f"{self.target.name} did not start: {self.failure!r}")
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.target.stop()
        self.thread.join(WAIT)
        if self.thread.is_alive():
            raise RuntimeError(f"{self.target.name} did not stop")
        if self.failure:
            raise RuntimeError(f"{self.target.name} failed: {self.failure!r}")


# ---------------------------------------------------------------- rounds

def check(target: Target, datagrams: list[bytes]) -> str:
    """Empty if the target's handler got every message's address and arguments, in order."""
    tally = Tally(len(datagrams))
    with Serving(target, "check", tally, lambda port: fill(port, datagrams, len(datagrams))):
        tally.done.wait(WAIT)
    want = [tuple(_osc.decode_message(d)) for d in datagrams]
    got = [(a, list(v)) for a, v in tally.calls]
    if got != [(a, list(v)) for a, v in want]:
        return f"handled {len(got)} of {len(want)} messages, or other values"
    return ""


def drain_round(target: Target, datagrams: list[bytes], count: int) -> dict[str, Any]:
    tally = Tally(count)
    with Serving(target, "drain", tally, lambda port: fill(port, datagrams, count)) as serving:
        finished = tally.done.wait(WAIT + count * 200e-6)
    if serving.drops:
        return {"error": f"the kernel dropped {serving.drops} of {count} while filling"}
    if not finished:
        return {"error": f"handled {tally.count} of {count}"}
    return {"ns": (tally.t_end - tally.t0) / count * 1e9, "granted": serving.granted}


def live_round(target: Target, sender: Sender, datagrams: list[bytes], count: int,
               seconds: float) -> dict[str, Any]:
    tally = Tally()
    with Serving(target, "live", tally) as serving:
        go = time.perf_counter()
        sender.start("blast", serving.port, datagrams, count, seconds, None)
        sent, elapsed = sender.result(seconds + WAIT)
        settle(tally)
    handled = tally.count
    span = tally.last - go
    return {"sent": sent, "sent_per_s": sent / elapsed, "handled": handled,
            "per_s": handled / span if handled and span > 0 else 0.0,
            "loss": 1 - handled / sent if sent else 0.0}


def settle(tally: Tally) -> None:
    """Wait (bounded) until the handler has counted nothing new for IDLE seconds."""
    deadline = time.perf_counter() + WAIT
    seen, since = -1, time.perf_counter()
    while time.perf_counter() < deadline:
        now = time.perf_counter()
        if tally.count != seen:
            seen, since = tally.count, now
        elif now - since >= IDLE:
            return
        time.sleep(0.01)


# ---------------------------------------------------------------- held bundles

def lateness_round(bundler: Sender, flooder: Sender, datagrams: list[bytes], seed: int, count: int,
                   gap: float, rate: Optional[float], load: bool) -> dict[str, Any]:
    """Bundles timed 10 to 200 ms ahead; with load, plain messages meanwhile,
    at rate per second or (rate None) as fast as the flooder can send."""
    late: list[float] = []
    clock = time.time

    def on_late(context: Any, address: Any, number: int) -> None:
        late.append(clock() - context.timestamp)

    target = QuillmereTarget(lambda d: d.map("/late", on_late, needs_context=True))
    tally = Tally()
    flood: tuple[int, float] = (0, 0.0)
    with Serving(target, "live", tally) as serving:
        if load:
            flooder.start("blast", serving.port, datagrams, 50_000_000, WAIT, rate)
            time.sleep(0.1)  # the load is there before the first bundle
        start_count, start = tally.count, time.perf_counter()
        bundler.start("bundles", serving.port, seed, count, 0.010, 0.200, gap)
        bundler.result(count * gap + WAIT)
        deadline = time.perf_counter() + 0.200 + 1.0
        while len(late) < count and time.perf_counter() < deadline:
            time.sleep(0.01)
        handled, span = tally.count - start_count, time.perf_counter() - start
        if load:
            flooder.stop()
            flood = flooder.result(WAIT)
    result: dict[str, Any] = {"sent": count, "fired": len(late)}
    if late:
        ordered = sorted(late)
        result.update({
            "early": sum(1 for x in late if x < 0),
            "min_ms": ordered[0] * 1e3,
            "median_ms": statistics.median(ordered) * 1e3,
            "p99_ms": ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] * 1e3,
            "max_ms": ordered[-1] * 1e3,
        })
    if load:
        result.update({"load_sent_per_s": flood[0] / flood[1] if flood[1] else 0.0,
                       "load_handled_per_s": handled / span,
                       "load_loss": 1 - tally.count / flood[0] if flood[0] else 0.0})
    return result


# ---------------------------------------------------------------- in process

def noop(address: Any, *args: Any) -> None:
    return None


def in_process(datagrams: list[bytes], repeat: int, target: float) -> dict[str, float]:
    """ns per datagram to decode and dispatch it, without any socket."""
    out: dict[str, float] = {}
    dispatcher = Dispatcher()
    for address in ADDRESSES:
        dispatcher.map(address, noop)
    receive = Receiver(dispatcher).datagram_received
    sender = SENDER

    def quillmere_loop() -> None:
        for data in datagrams:
            receive(data, sender)

    out[QUILLMERE] = best_ns(quillmere_loop, repeat, target) / len(datagrams)
    if not PYTHONOSC_MISSING:
        theirs = pythonosc_dispatcher.Dispatcher()
        for address in ADDRESSES:
            theirs.map(address, noop)
        call = theirs.call_handlers_for_packet

        def pythonosc_loop() -> None:
            for data in datagrams:
                call(data, sender)

        out["python-osc"] = best_ns(pythonosc_loop, repeat, target) / len(datagrams)
    return out


# ---------------------------------------------------------------- report

def fmt_ratio(value: Optional[float]) -> str:
    if value is None:
        return ""
    return f"{value:.2f}x" if value < 10 else f"{value:.1f}x"


def report(results: dict[str, Any], names: list[str]) -> None:
    drain, live = results["drain"], results["live"]
    raw_ns = drain.get(RAW, {}).get("best_ns")
    our_ns = drain.get(QUILLMERE, {}).get("best_ns")
    print(f"\nDrain: {results['drain_count']:,} datagrams queued before serving starts, "
          f"then served until all are handled")
    print(f"  {'':22} {'ns/message':>11} {'msgs/s':>10} {'median ns':>10} {'x raw loop':>11} {'x quillmere':>12}")
    for name in names:
        entry = drain.get(name, {})
        if entry.get("best_ns") is None:
            print(f"  {name:22} {'-':>11}   {entry.get('note', '')}")
            continue
        ns = entry["best_ns"]
        x_raw = ns / raw_ns if raw_ns and name != RAW else None
        x_ours = ns / our_ns if our_ns and name not in (QUILLMERE,) else None
        print(f"  {name:22} {ns:11,.0f} {1e9 / ns:10,.0f} {entry['median_ns']:10,.0f} "
              f"{fmt_ratio(x_raw):>11} {fmt_ratio(x_ours):>12}   {entry.get('note', '')}")

    raw_rate = live.get(RAW, {}).get("best_per_s")
    our_rate = live.get(QUILLMERE, {}).get("best_per_s")
    print(f"\nLive: another process sends {results['live_count']:,} datagrams as fast as it can "
          f"(at most {results['live_seconds']} s)")
    print(f"  {'':22} {'msgs/s':>10} {'loss %':>7} {'sent/s':>10} {'median':>10} {'loss %':>7} "
          f"{'x raw loop':>11} {'x quillmere':>12}")
    for name in names:
        entry = live.get(name, {})
        if entry.get("best_per_s") is None:
            print(f"  {name:22} {'-':>10}   {entry.get('note', '')}")
            continue
        rate = entry["best_per_s"]
        x_raw = raw_rate / rate if raw_rate and name != RAW and rate else None
        x_ours = our_rate / rate if our_rate and name != QUILLMERE and rate else None
        print(f"  {name:22} {rate:10,.0f} {entry['best_loss'] * 100:7.1f} {entry['best_sent_per_s']:10,.0f} "
              f"{entry['median_per_s']:10,.0f} {entry['median_loss'] * 100:7.1f} "
              f"{fmt_ratio(x_raw):>11} {fmt_ratio(x_ours):>12}")
    print("  msgs/s: handled per second, from the go to the last message handled; loss: 1 - handled/sent;")
    print("  the first three columns are the best round's, then the medians; a receiver that keeps up is")
    print("  measured at the sender's pace; x columns: how many times fewer messages per second (best rounds)")

    inproc = results["in_process"]
    print("\nWhere the time goes (ns/datagram): the same datagrams decoded and dispatched in process, no socket")
    print(f"  {'':22} {'in process':>11} {'+ raw loop':>11} {'drain':>11}")
    rows = ((QUILLMERE, "Receiver.datagram_received; drain: OscServer", QUILLMERE),
            ("python-osc", "call_handlers_for_packet; drain: blocking server", BLOCKING))
    for name, what, server in rows:
        if name in inproc:
            total = f"{inproc[name] + raw_ns:11,.0f}" if raw_ns else f"{'-':>11}"
            served = drain.get(server, {}).get("best_ns")
            print(f"  {name:22} {inproc[name]:11,.0f} {total} {served or 0:11,.0f}   {what}")
    print("  + raw loop: the raw loop's time added, what the server would take if its loop cost nothing")
    print("\nHeld bundles: how late they fire, in ms after their time tag (none may fire early)")
    print(f"  {'':34} {'fired':>9} {'early':>6} {'min':>7} {'median':>7} {'p99':>7} {'max':>7}")
    for label, entry in results["lateness"]:
        if "error" in entry:
            print(f"  {label:34} {entry['error']}")
            continue
        fired = f"{entry['fired']}/{entry['sent']}"
        if "median_ms" not in entry:
            print(f"  {label:34} {fired:>9}")
            continue
        print(f"  {label:34} {fired:>9} {entry['early']:6d} {entry['min_ms']:7.2f} {entry['median_ms']:7.2f} "
              f"{entry['p99_ms']:7.2f} {entry['max_ms']:7.2f}")
        if "load_sent_per_s" in entry:
            print(f"  {'':34} load: {entry['load_sent_per_s']:,.0f} msgs/s sent, "
                  f"{entry['load_handled_per_s']:,.0f} handled, {entry['load_loss'] * 100:.1f}% lost")
    held = results.get("queue_held")
    flooded = results["lateness"][-1][1].get("load_handled_per_s")
    if held and flooded:
        print(f"  under the flood the socket's queue stays full: a bundle waits behind up to {held:,} datagrams")
        print(f"  (about {held / flooded * 1e3:.0f} ms at the rate handled), so one timed less far ahead arrives")
        print("  late and fires at once; one that finds the queue full is dropped by the kernel")

    print("\nGoals (reported, not asserted)")
    def median_of(name: str) -> float:
        return float(drain.get(name, {}).get("median_ns") or "nan")

    for peer in (BLOCKING, ASYNCIO):
        theirs = drain.get(peer, {}).get("best_ns")
        if our_ns and theirs:
            print(f"  drain: {peer} takes {theirs / our_ns:.1f}x quillmere's time per message "
                  f"({median_of(peer) / median_of(QUILLMERE):.1f}x in the medians; goal: at least 10x)")
    if our_ns and raw_ns:
        print(f"  drain: quillmere takes {our_ns / raw_ns:.2f}x the raw receive loop's time "
              f"({median_of(QUILLMERE) / median_of(RAW):.2f}x in the medians; goal: at most 1.5x)")
    blocking_rate = live.get(BLOCKING, {}).get("best_per_s")
    if our_rate and blocking_rate:
        print(f"  live: quillmere handles {our_rate / blocking_rate:.1f}x the messages per second of {BLOCKING}")
    if our_rate and raw_rate:
        print(f"  live: the raw loop handles {raw_rate / our_rate:.2f}x quillmere's messages per second")


# ---------------------------------------------------------------- main

def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each configuration")
    parser.add_argument("--count", type=int, default=50_000,
                        help="datagrams per drain round, at most (fewer if the queue holds fewer)")
    parser.add_argument("--live-count", type=int, default=200_000, help="datagrams sent per live round")
    parser.add_argument("--live-seconds", type=float, default=1.0, help="longest send of a live round")
    parser.add_argument("--bundles", type=int, default=300, help="bundles per lateness round")
    parser.add_argument("--no-pin", action="store_true", help="leave the threads and processes on any CPU")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.count, args.live_count, args.live_seconds, args.bundles = 1, 2000, 5000, 0.5, 20

    cpus = plan_cpus(not args.no_pin)
    # The senders are forked before this process starts any thread.
    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn")
    sender, flooder = Sender(context), Sender(context)
    try:
        return run(args, sender, flooder, cpus)
    finally:
        sender.close()
        flooder.close()


@dataclass
class DrainSetup:
    """The seeded datagrams, how many of them a drain round takes, and the
    facts of the run that the header and the JSON report."""

    datagrams: list[bytes]
    drain_count: int
    held: int
    granted: int
    versions: dict[str, str]
    machine: str
    today: str


def drain_setup(args: argparse.Namespace, cpus: str) -> DrainSetup:
    """Make the datagrams, size a drain round to the socket's queue, and print
    the header every drain benchmark starts with."""
    rng = random.Random(args.seed)
    datagrams = [_osc.encode_message(rng.choice(ADDRESSES), rng.random()) for _ in range(1024)]
    versions = {"quillmere": quillmere.__version__}
    try:
        from importlib.metadata import version
        versions["python-osc"] = version("python-osc")
    except Exception:
        pass
    machine = machine_line()
    today = datetime.date.today().isoformat()
    granted, held = queue_capacity(datagrams)
    drain_count = max(1, min(args.count, int(held * 0.8)))
    print(f"{today}, Python {platform.python_version()} on {machine}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    print(f"seed {args.seed}; {args.rounds} rounds of each, interleaved; the best and the median; {cpus}")
    print(f"receive buffer: asked {BUFFER >> 20} MiB with {buffer_method()}, granted {granted / 2**20:.1f} MiB, "
          f"which held {held:,} of these {len(datagrams[0])}-byte datagrams")
    if PYTHONOSC_MISSING:
        print(f"python-osc: {PYTHONOSC_MISSING}")
    return DrainSetup(datagrams, drain_count, held, granted, versions, machine, today)


def run(args: argparse.Namespace, sender: Sender, flooder: Sender, cpus: str) -> int:
    setup = drain_setup(args, cpus)
    datagrams, drain_count, held, granted = setup.datagrams, setup.drain_count, setup.held, setup.granted
    versions, machine, today = setup.versions, setup.machine, setup.today

    names = [t.name for t in targets()]
    problems = {}
    for target in targets():
        problems[target.name] = check(target, datagrams[:64])
        if problems[target.name]:
            print(f"  {target.name}: not timed: {problems[target.name]}")
    timed = [name for name in names if not problems[name]]

    drain_rounds: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
    live_rounds: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
    for _round in range(args.rounds):
        for target in targets():
            if target.name in timed:
                drain_rounds[target.name].append(drain_round(target, datagrams, drain_count))
    for _round in range(args.rounds):
        for target in targets():
            if target.name in timed:
                live_rounds[target.name].append(
                    live_round(target, sender, datagrams, args.live_count, args.live_seconds))

    drain: dict[str, Any] = {}
    live: dict[str, Any] = {}
    for name in names:
        if problems[name]:
            drain[name] = live[name] = {"note": f"not timed: {problems[name]}"}
            continue
        good = [r["ns"] for r in drain_rounds[name] if "ns" in r]
        errors = [r["error"] for r in drain_rounds[name] if "error" in r]
        drain[name] = {"rounds_ns": good, "errors": errors}
        if good:
            drain[name].update({"best_ns": min(good), "median_ns": statistics.median(good)})
        if errors:
            drain[name]["note"] = f"{len(errors)} round(s) not counted: {errors[0]}"
        rounds = live_rounds[name]
        best = max(rounds, key=lambda r: r["per_s"])
        live[name] = {"rounds": rounds, "best_per_s": best["per_s"], "best_loss": best["loss"],
                      "best_sent_per_s": best["sent_per_s"],
                      "median_per_s": statistics.median(r["per_s"] for r in rounds),
                      "median_loss": statistics.median(r["loss"] for r in rounds)}

    repeat, target_s = (1, 0.0) if args.quick else (7, 0.1)
    everywhere = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    pin(RECEIVER_CPUS)
    try:
        inproc = in_process(datagrams, repeat, target_s)
    finally:
        pin(everywhere if RECEIVER_CPUS else None)

    # Held bundles. The steady load is a third of what quillmere drained per
    # second: busy, but short of a sender that overflows the queue, which
    # slows every receiver down (see the live table).
    our_ns = drain.get(QUILLMERE, {}).get("best_ns")
    steady = round(1e9 / our_ns / 3, -3) if our_ns else 50_000.0
    gap = 0.004
    lateness = []
    for label, load, rate in (("quiet", False, None),
                              (f"steady load, {steady:,.0f} msgs/s", True, steady),
                              ("flood, as fast as a sender can", True, None)):
        try:
            entry = lateness_round(sender, flooder, datagrams, args.seed, args.bundles, gap, rate, load)
        except (RuntimeError, TimeoutError) as exc:
            entry = {"error": str(exc)}
        lateness.append((label, entry))

    results = {"drain": drain, "live": live, "in_process": inproc, "lateness": lateness,
               "drain_count": drain_count, "queue_held": held, "live_count": args.live_count,
               "live_seconds": args.live_seconds}
    report(results, names)
    if args.json:
        results.update({"date": today, "python": platform.python_version(), "machine": machine,
                        "versions": versions, "seed": args.seed, "rounds": args.rounds, "quick": args.quick,
                        "cpus": cpus,
                        "buffer_granted": granted,
                        "lateness": [{"case": label, **entry} for label, entry in lateness]})
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
