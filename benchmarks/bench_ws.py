"""OSC over WebSocket against OSC over TCP, end to end on 127.0.0.1, in one run.

    python benchmarks/bench_ws.py [--quick] [--json FILE] [--seed N] [--rounds N] [--count N]

The same receiver for both: a ``Dispatcher`` with 100 mapped addresses
``/mixer/<channel>/<param>`` and one counting function, messages of one
float each.

* **TCP (size prefix)**: ``OscTcpServer``, ``serve_forever()`` on a thread
  of this process;
* **WebSocket**: ``OscWsServer`` the same way; each message one masked
  binary frame, as a browser sends it; whole binary frames go through the
  native batch reader of ``quillmere._udp``;
* **WebSocket, Python frame reader**: the same without the native batch
  reader, as where ``_udp`` is not built (not Linux).

Another process connects (and makes the WebSocket handshake), then sends
``--count`` messages pre-framed in blocks of 1,000, as fast as TCP takes
them. A round runs from the connection until the handler has counted every
message; CPU per message is this process's CPU time over the round (its
main thread only waits). Before the rounds each server takes a short run
with a recording handler, compared with what was sent. Rounds are
interleaved; the table gives the best round of each and the ratio of CPU
per message, WebSocket over TCP. ``--quick`` runs each once, briefly.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import json
import multiprocessing
import os
import platform
import random
import socket
import sys
import threading
import time
from typing import Any, Callable, Optional

import quillmere
from quillmere import Dispatcher, _osc
from quillmere.framing import size_frame
from quillmere.tcp import OscTcpServer
from quillmere.ws import OscWsServer
from quillmere.ws import frames
from quillmere.ws.frames import OP_BINARY, masked_frame
from bench_common import machine_line

NATIVE = frames._native_binary_frames
HOST = "127.0.0.1"
PARAMS = ("fader", "mute", "pan", "gain")
ADDRESSES = [f"/mixer/{1 + i // len(PARAMS)}/{PARAMS[i % len(PARAMS)]}" for i in range(100)]
WAIT = 60.0  # seconds: the bound on every wait for a round
BLOCK = 1000  # messages per send
TCP = "TCP (size prefix)"
WS = "WebSocket"
WS_PYTHON = "WebSocket, Python frame reader"


def handshake(sock: socket.socket) -> None:
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())


def sender_main(port: int, datagrams: list[bytes], kind: str, count: int) -> None:
    frame = size_frame if kind == TCP else (lambda d: masked_frame(OP_BINARY, d))  # type: ignore[misc]
    framed = [frame(d) for d in datagrams]
    with socket.create_connection((HOST, port), timeout=WAIT) as sock:
        if kind != TCP:
            handshake(sock)
        sent = 0
        while sent < count:
            n = min(BLOCK, count - sent)
            sock.sendall(b"".join(framed[(sent + i) % len(framed)] for i in range(n)))
            sent += n
        sock.shutdown(socket.SHUT_WR)
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass


class Tally:
    __slots__ = ("count", "expected", "done", "calls", "record")

    def __init__(self, expected: int, record: bool = False) -> None:
        self.count = 0
        self.expected = expected
        self.done = threading.Event()
        self.calls: list[tuple[str, list[Any]]] = []
        self.record = record


def counting_handler(tally: Tally) -> Callable[..., None]:
    def count(address: Any, *args: Any) -> None:
        if tally.record:
            tally.calls.append((address, list(args)))
        tally.count += 1
        if tally.count == tally.expected:
            tally.done.set()

    return count


def run(kind: str, tally: Tally, datagrams: list[bytes], context: Any) -> float:
    dispatcher = Dispatcher()
    handler = counting_handler(tally)
    for address in ADDRESSES:
        dispatcher.map(address, handler)
    server = (OscTcpServer(HOST, 0, dispatcher, framing="size") if kind == TCP
              else OscWsServer(HOST, 0, dispatcher))
    # Each connection's reader takes the native batch reader, or not, when it is made.
    frames._native_binary_frames = None if kind == WS_PYTHON else NATIVE
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        t0 = time.perf_counter()
        process = context.Process(target=sender_main, args=(server.server_address[1], datagrams, kind, tally.expected),
                                  daemon=True)
        process.start()
        try:
            if not tally.done.wait(WAIT):
                raise TimeoutError(f"{tally.count} of {tally.expected} messages counted")
            return time.perf_counter() - t0
        finally:
            process.join(WAIT)
    finally:
        server.close()
        thread.join(WAIT)


def check(kind: str, datagrams: list[bytes], context: Any) -> Optional[str]:
    count = 200
    tally = Tally(count, record=True)
    try:
        run(kind, tally, datagrams, context)
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    want = [_osc.decode_message(datagrams[i % len(datagrams)]) for i in range(count)]
    got = [(a, [round(v, 6) for v in args]) for a, args in tally.calls]
    return None if got == [(a, [round(v, 6) for v in args]) for a, args in want] else "the messages handled differ"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each, interleaved")
    parser.add_argument("--count", type=int, default=200_000, help="messages per round")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.count = 1, 2000
    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn")
    rng = random.Random(args.seed)
    datagrams = [_osc.encode_message(rng.choice(ADDRESSES), rng.random()) for _ in range(1000)]
    print(f"{datetime.date.today().isoformat()}, Python {platform.python_version()} on {machine_line()}")
    print(f"quillmere {quillmere.__version__}; seed {args.seed}; {args.rounds} rounds of each, interleaved; "
          f"the best round; {len(datagrams[0])}-byte messages, {args.count:,} per round")
    kinds = []
    for kind in (TCP, WS, WS_PYTHON) if NATIVE is not None else (TCP, WS_PYTHON):
        problem = check(kind, datagrams, context)
        if problem:
            print(f"  {kind}: not timed: {problem}")
        else:
            kinds.append(kind)
    rounds: dict[str, list[dict[str, float]]] = {kind: [] for kind in kinds}
    for _ in range(args.rounds):
        for kind in kinds:
            tally = Tally(args.count)
            cpu0 = time.process_time()
            elapsed = run(kind, tally, datagrams, context)
            cpu = time.process_time() - cpu0
            rounds[kind].append({"seconds": elapsed, "msgs_per_s": args.count / elapsed,
                                 "cpu_us_per_msg": cpu / args.count * 1e6})
    print()
    print("| transport | msgs/s (best) | CPU µs/message (best) | CPU x TCP |")
    print("|---|---:|---:|---:|")
    results: dict[str, Any] = {}
    best = {kind: {"msgs_per_s": max(r["msgs_per_s"] for r in rounds[kind]),
                   "cpu_us_per_msg": min(r["cpu_us_per_msg"] for r in rounds[kind])} for kind in kinds}
    for kind in kinds:
        ratio = f"{best[kind]['cpu_us_per_msg'] / best[TCP]['cpu_us_per_msg']:.2f}x" if TCP in best else "-"
        print(f"| {kind} | {best[kind]['msgs_per_s']:,.0f} | {best[kind]['cpu_us_per_msg']:.2f} | {ratio} |")
        results[kind] = best[kind]
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"machine": machine_line(), "results": results, "rounds": rounds}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
