"""End to end on 127.0.0.1 over TCP: messages framed, received, decoded and handed to a handler.

    python benchmarks/bench_tcp.py [--quick] [--json FILE] [--seed N] [--rounds N] [--count N]

For each framing (OSC 1.0's size prefix, OSC 1.1's SLIP), receivers with 100
mapped addresses ``/mixer/<channel>/<param>`` and messages of one float each
hitting them, every handler one function that counts:

* **quillmere**: ``OscTcpServer`` with a ``Dispatcher``, ``serve_forever()``
  on a thread of this process;
* **python-osc**: ``ThreadingOSCTCPServer`` in the matching mode ("1.0",
  "1.1") with its ``Dispatcher``, on a thread of this process;
* **liblo (oscdump)**: ``oscdump -L osc.tcp://:PORT``, a C receiver that
  prints every message; its lines are counted from a pipe. Printing is part
  of its work, so this row is an upper bound on liblo's cost per message.

Another process connects and sends ``--count`` messages as fast as TCP takes
them (pre-framed, in blocks of 1,000). A round's time runs from the
connection until the receiver has counted every message; TCP's flow control
means nothing is lost, so each message is counted once. CPU per message is
the receiver's own: this process's CPU time (its main thread only waits)
or, for oscdump, the child's, from wait4().

Before the rounds, each receiver takes a short run with a recording handler
and what it records is compared with what was sent. Every configuration runs
``--rounds`` times, interleaved; the table gives the best round.
``--quick`` runs every case once, briefly, only to check that it still works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import random
import shutil
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Optional

import quillmere
from quillmere import Dispatcher, _osc
from quillmere.framing import frame_encoder
from quillmere.tcp import OscTcpServer
from bench_common import machine_line

try:
    from pythonosc import dispatcher as pythonosc_dispatcher
    from pythonosc import osc_tcp_server as pythonosc_tcp

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_dispatcher = pythonosc_tcp = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

LIBLO_MISSING = None if shutil.which("oscdump") else "oscdump not found (Debian: liblo-tools)"

HOST = "127.0.0.1"
PARAMS = ("fader", "mute", "pan", "gain")
ADDRESSES = [f"/mixer/{1 + i // len(PARAMS)}/{PARAMS[i % len(PARAMS)]}" for i in range(100)]
FRAMINGS = ("size", "slip")
MODES = {"size": "1.0", "slip": "1.1"}
WAIT = 60.0  # seconds: the bound on every wait for a round
BLOCK = 1000  # messages per send

QUILLMERE = "quillmere"
PYTHONOSC = "python-osc"
LIBLO = "liblo (oscdump)"


# ---------------------------------------------------------------- the sender

def send_messages(port: int, datagrams: list[bytes], framing: str, count: int) -> None:
    """Connect and send count messages, cycling through datagrams, framed."""
    frame = frame_encoder(framing)
    framed = [frame(d) for d in datagrams]
    blocks = [b"".join(framed[(start + i) % len(framed)] for i in range(BLOCK)) for start in range(0, len(framed), BLOCK)]
    with socket.create_connection((HOST, port), timeout=WAIT) as sock:
        sent = 0
        index = 0
        while sent < count:
            n = min(BLOCK, count - sent)
            block = blocks[index % len(blocks)]
            if n < BLOCK:
                block = b"".join(framed[i % len(framed)] for i in range(n))
            sock.sendall(block)
            sent += n
            index += 1
        # Stay connected until the receiver has read everything (python-osc's
        # handler stops reading at the close).
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(WAIT)
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass


def sender_main(port: int, datagrams: list[bytes], framing: str, count: int) -> None:
    send_messages(port, datagrams, framing, count)


def expected_block(datagrams: list[bytes], count: int) -> list[bytes]:
    """The datagrams the sender sends, in order (for checking)."""
    framed_order: list[bytes] = []
    blocks_of = [[datagrams[(start + i) % len(datagrams)] for i in range(BLOCK)]
                 for start in range(0, len(datagrams), BLOCK)]
    index = 0
    while len(framed_order) < count:
        n = min(BLOCK, count - len(framed_order))
        if n < BLOCK:
            framed_order += [datagrams[i % len(datagrams)] for i in range(n)]
        else:
            framed_order += blocks_of[index % len(blocks_of)]
        index += 1
    return framed_order


# ---------------------------------------------------------------- counting

class Tally:
    __slots__ = ("count", "expected", "done", "calls", "record")

    def __init__(self, expected: int, record: bool = False) -> None:
        self.count = 0
        self.expected = expected
        self.done = threading.Event()
        self.calls: list[tuple[str, list[Any]]] = []
        self.record = record


def counting_handler(tally: Tally) -> Callable[..., None]:
    if tally.record:
        def handler(address: Any, *args: Any) -> None:
            tally.calls.append((address, list(args)))
            tally.count += 1
            if tally.count == tally.expected:
                tally.done.set()
        return handler

    def count(address: Any, *args: Any) -> None:
        tally.count += 1
        if tally.count == tally.expected:
            tally.done.set()

    return count


# ---------------------------------------------------------------- receivers

def run_quillmere(framing: str, tally: Tally, start_sender: Callable[[int], Any]) -> float:
    dispatcher = Dispatcher()
    handler = counting_handler(tally)
    for address in ADDRESSES:
        dispatcher.map(address, handler)
    server = OscTcpServer(HOST, 0, dispatcher, framing=framing)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        return timed(tally, lambda: start_sender(server.server_address[1]))
    finally:
        server.close()
        thread.join(WAIT)


def run_pythonosc(framing: str, tally: Tally, start_sender: Callable[[int], Any]) -> float:
    dispatcher = pythonosc_dispatcher.Dispatcher()
    handler = counting_handler(tally)
    for address in ADDRESSES:
        dispatcher.map(address, handler)
    server = pythonosc_tcp.ThreadingOSCTCPServer((HOST, 0), dispatcher, mode=MODES[framing])
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        return timed(tally, lambda: start_sender(server.server_address[1]))
    finally:
        server.shutdown()
        server.server_close()
        thread.join(WAIT)


def timed(tally: Tally, start: Callable[[], Any]) -> float:
    """Seconds from the sender's start until the tally is complete; CPU is read around it."""
    t0 = time.perf_counter()
    process = start()
    try:
        if not tally.done.wait(WAIT):
            raise TimeoutError(f"{tally.count} of {tally.expected} messages counted")
        return time.perf_counter() - t0
    finally:
        process.join(WAIT)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return int(sock.getsockname()[1])


def run_liblo(framing: str, count: int, start_sender: Callable[[int], Any]) -> tuple[float, float, list[bytes]]:
    """(seconds, CPU seconds of oscdump, the first lines) for count messages into oscdump."""
    port = free_port()
    process = subprocess.Popen(["oscdump", "-L", f"osc.tcp://:{port}"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    assert process.stdout is not None
    try:
        deadline = time.monotonic() + WAIT
        while True:  # until it listens
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("oscdump did not start listening")
                time.sleep(0.02)
        out = process.stdout
        t0 = time.perf_counter()
        sender = start_sender(port)
        lines = 0
        first: list[bytes] = []
        pending = b""
        while lines < count:
            # oscdump may drop the connection and live on: never wait for it for ever.
            if not select.select([out], [], [], WAIT)[0]:
                raise RuntimeError(f"oscdump printed nothing for {WAIT} s after {lines} lines")
            chunk = os.read(out.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError(f"oscdump ended after {lines} lines")
            if len(first) < 64:
                pending += chunk
                first = pending.split(b"\n")[:64]
            lines += chunk.count(b"\n")
        elapsed = time.perf_counter() - t0
        sender.join(WAIT)
    finally:
        process.send_signal(signal.SIGTERM)
        _pid, _status, usage = os.wait4(process.pid, 0)
        process.returncode = 0
        process.stdout.close()
    return elapsed, usage.ru_utime + usage.ru_stime, first


# ---------------------------------------------------------------- rounds

def one_round(name: str, framing: str, datagrams: list[bytes], count: int, context: Any) -> dict[str, float]:
    def start_sender(port: int) -> Any:
        process = context.Process(target=sender_main, args=(port, datagrams, framing, count), daemon=True)
        process.start()
        return process

    if name == LIBLO:
        elapsed, cpu, _first = run_liblo(framing, count, start_sender)
    else:
        tally = Tally(count)
        cpu0 = time.process_time()
        runner = run_quillmere if name == QUILLMERE else run_pythonosc
        elapsed = runner(framing, tally, start_sender)
        cpu = time.process_time() - cpu0
    return {"seconds": elapsed, "msgs_per_s": count / elapsed, "cpu_us_per_msg": cpu / count * 1e6}


def check(name: str, framing: str, datagrams: list[bytes], context: Any) -> Optional[str]:
    """None if the receiver got what was sent, else what went wrong."""
    count = 200

    def start_sender(port: int) -> Any:
        process = context.Process(target=sender_main, args=(port, datagrams, framing, count), daemon=True)
        process.start()
        return process

    expected = [_osc.decode_message(d) for d in expected_block(datagrams, count)]
    try:
        if name == LIBLO:
            _elapsed, _cpu, first = run_liblo(framing, count, start_sender)
            got = [line.split(b" ", 1)[1] for line in first if line][:20]
            want = [f"{a} f {args[0]:f}".encode() for a, args in expected[:20]]
            return None if got == want else f"printed {got[:2]!r}, expected {want[:2]!r}"
        tally = Tally(count, record=True)
        runner = run_quillmere if name == QUILLMERE else run_pythonosc
        runner(framing, tally, start_sender)
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    got_calls = [(a, [round(v, 6) for v in args]) for a, args in tally.calls]
    want_calls = [(a, [round(v, 6) for v in args]) for a, args in expected]
    return None if got_calls == want_calls else "the messages handled differ from those sent"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each configuration")
    parser.add_argument("--count", type=int, default=200_000, help="messages per round (python-osc: a tenth)")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.count = 1, 2000

    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn")
    rng = random.Random(args.seed)
    datagrams = [_osc.encode_message(rng.choice(ADDRESSES), rng.random()) for _ in range(1000)]
    versions = {"quillmere": quillmere.__version__}
    try:
        from importlib.metadata import version
        versions["python-osc"] = version("python-osc")
    except Exception:
        pass
    print(f"{datetime.date.today().isoformat()}, Python {platform.python_version()} on {machine_line()}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    print(f"seed {args.seed}; {args.rounds} rounds of each, interleaved; the best round; "
          f"{len(datagrams[0])}-byte messages, {args.count:,} per round ({max(1, args.count // 10):,} for python-osc)")

    names = [QUILLMERE]
    if PYTHONOSC_MISSING:
        print(f"python-osc: {PYTHONOSC_MISSING}")
    else:
        names.append(PYTHONOSC)
    if LIBLO_MISSING:
        print(f"liblo: {LIBLO_MISSING}")
    else:
        names.append(LIBLO)

    cases = [(name, framing) for framing in FRAMINGS for name in names]
    timed_cases = []
    for name, framing in cases:
        problem = check(name, framing, datagrams, context)
        if problem:
            print(f"  {name}, {framing}: not timed: {problem}")
        else:
            timed_cases.append((name, framing))

    rounds: dict[tuple[str, str], list[dict[str, float]]] = {case: [] for case in timed_cases}
    for _round in range(args.rounds):
        for name, framing in timed_cases:
            count = max(1, args.count // 10) if name == PYTHONOSC else args.count
            try:
                rounds[(name, framing)].append(one_round(name, framing, datagrams, count, context))
            except Exception as exc:
                print(f"  {name}, {framing}: round failed: {type(exc).__name__}: {exc}")

    print()
    print("| framing | receiver | msgs/s (best) | CPU µs/message | x quillmere (time per message) |")
    print("|---|---|---:|---:|---:|")
    results: dict[str, Any] = {}
    for framing in FRAMINGS:
        best = {name: max(rounds[(name, f)], key=lambda r: r["msgs_per_s"])
                for (name, f) in rounds if f == framing and rounds[(name, f)]}
        ours = best.get(QUILLMERE)
        for name in names:
            if name not in best:
                continue
            row = best[name]
            ratio = f"{ours['msgs_per_s'] / row['msgs_per_s']:.1f}x" if ours else "-"
            print(f"| {framing} | {name} | {row['msgs_per_s']:,.0f} | {row['cpu_us_per_msg']:.2f} | {ratio} |")
            results[f"{framing}/{name}"] = row
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"versions": versions, "machine": machine_line(), "results": results}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
