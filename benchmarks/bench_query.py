"""OSCQuery: serving a 10,000-node tree as JSON, streaming LISTEN values to
100 clients, and what a described method costs a message, in one run.

    python benchmarks/bench_query.py [--quick] [--json FILE] [--repeat N] [--target SECONDS]
                                     [--nodes N] [--clients N] [--rate N] [--seconds S]

Rows (each the best of ``--repeat`` loops of at least ``--target`` seconds,
bench_common.best_ns; ``--quick`` runs each a few times only to show that it
works):

* **tree JSON**: ``OscQueryTree.to_json("/")`` of ``--nodes`` methods (100
  containers of float methods with values), warm (no value changed since the
  last request) and cold (every value changed since: each is written again);
  ``OscQueryHttp.respond("GET", "/")``, the whole answer as bytes; beside the
  floor, ``json.dumps`` of the same tree already built as dicts.
* **LISTEN fan-out**: one value change by OSC (``Dispatcher.dispatch``) to a
  method that ``--clients`` stand-in peers listen to (each send appends to a
  bounded deque, as a server's queue would), in CPU per change; what 1,000
  changes a second cost as a share of one CPU; beside the same change with
  no listener.
* **LISTEN over WebSocket**: an ``OscQueryServer`` and ``--clients`` real
  WebSocket clients in another process (raw sockets, quillmere's frame
  reader), each listening to one double method; the application sets it
  ``--rate`` times a second for ``--seconds`` (each value the monotonic
  time it was set, so the readers measure how late each one arrives). Kept
  up: every client got every value (the server dropped none) and the lag
  stays flat; CPU is the server process's per change. Beside it, rounds
  interleaved, the floor: the same frames written to as many plain TCP
  connections by a loop of send() calls.
* **dispatch**: a message to a described method, to a plain handler on the
  same address, and to an address the tree does not describe on a
  dispatcher that holds the tree and on one that does not.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import select
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import time
from collections import deque
from typing import Any

import quillmere
from quillmere import Dispatcher, OscMessage
from quillmere.query import OscQueryHooks, OscQueryHttp, OscQueryTree
from bench_common import best_ns, machine_line


class Peer:
    """A server's connection as the hooks see it: sends queue, never block."""

    __slots__ = ("queue",)

    def __init__(self) -> None:
        self.queue: deque[bytes] = deque(maxlen=1024)

    def send_packet(self, data: bytes) -> bool:
        self.queue.append(data)
        return True

    def send_text(self, text: str) -> bool:
        self.queue.append(text.encode())
        return True


def big_tree(nodes: int) -> tuple[OscQueryTree, Dispatcher]:
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher, name="bench")
    per = 100
    for index in range(nodes):
        tree.map(f"/group{index // per}/param{index % per}", types="f", value=index / nodes,
                 range=(0.0, 1.0), description="a parameter")
    return tree, dispatcher


def as_dicts(tree: OscQueryTree) -> dict[str, Any]:
    """The same tree as plain dicts: what json.dumps alone is timed on."""
    return json.loads(tree.to_json("/"))


def tree_rows(nodes: int, repeat: int, target: float) -> list[dict[str, Any]]:
    tree, dispatcher = big_tree(nodes)
    http = OscQueryHttp(tree)
    floor_data = as_dicts(tree)
    paths = [node.path for node in tree.root.walk() if node.is_method]
    messages = [OscMessage(path, 0.5) for path in paths]

    def cold() -> None:
        for message in messages:  # every value new: each is written again
            dispatcher.dispatch(message)
        tree.to_json("/")

    def change_all() -> None:
        for message in messages:
            dispatcher.dispatch(message)

    body = tree.to_json("/")
    assert json.loads(body) == floor_data
    rows = [
        ("to_json('/') warm", lambda: tree.to_json("/")),
        ("to_json('/') cold (all values new)", None),
        ("respond('GET', '/')", lambda: http.respond("GET", "/", [])),
        ("floor: json.dumps of the same dicts", lambda: json.dumps(floor_data, separators=(",", ":"))),
    ]
    out = []
    for name, call in rows:
        if call is None:
            ns = best_ns(cold, repeat, target) - best_ns(change_all, repeat, target)
        else:
            ns = best_ns(call, repeat, target)
        out.append({"row": name, "nodes": len(tree), "ms": ns / 1e6, "bytes": len(body)})
    return out


def fanout_rows(clients: int, repeat: int, target: float) -> list[dict[str, Any]]:
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    tree.map("/avatar/parameters/Speed", types="f", value=0.0)
    tree.map("/avatar/parameters/Quiet", types="f", value=0.0)
    hooks = OscQueryHooks(tree)
    peers = [Peer() for _ in range(clients)]
    for peer in peers:
        hooks.opened(peer)
        hooks.text(peer, '{"COMMAND": "LISTEN", "DATA": "/avatar/parameters/Speed"}')
    listened = OscMessage("/avatar/parameters/Speed", 0.5)
    quiet = OscMessage("/avatar/parameters/Quiet", 0.5)
    dispatcher.dispatch(listened)
    assert all(peer.queue and OscMessage.from_datagram(peer.queue[-1]) == listened for peer in peers)
    out = []
    for name, message in ((f"change, {clients} listeners", listened), ("change, no listener", quiet)):
        ns = best_ns(lambda: dispatcher.dispatch(message), repeat, target)
        out.append({"row": name, "us_per_change": ns / 1e3, "cpu_share_at_1000_per_s": ns * 1000 / 1e9})
    return out


SPEED = "/avatar/parameters/Speed"
_WARM, _END = -1.0, -2.0  # values that are no time: the readers are in, the run is over


def read_listens(port: int, clients: int, deadline_s: float, raw: bool = False) -> dict[str, Any]:
    """The readers' side (run in a process of its own): connect, LISTEN, and
    note for each value the delay from its setting to its arrival (``raw``:
    plain TCP connections that the floor writes frames to, no handshake)."""
    from quillmere.ws.connection import ClientHandshake
    from quillmere.ws.frames import OP_TEXT, FrameReader, masked_frame

    deadline = time.monotonic() + deadline_s
    selector = selectors.DefaultSelector()
    readers: dict[socket.socket, FrameReader] = {}
    got = [0] * clients
    warm = [False] * clients
    ended = [False] * clients
    lags: list[float] = []
    listen = masked_frame(OP_TEXT, json.dumps({"COMMAND": "LISTEN", "DATA": SPEED}).encode())
    for index in range(clients):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if not raw:
            handshake = ClientHandshake(f"ws://127.0.0.1:{port}/", "127.0.0.1", port, "/")
            sock.sendall(handshake.request)
            rest = None
            while rest is None:
                rest = handshake.feed(sock.recv(65536))
            sock.sendall(listen)
        sock.setblocking(False)
        readers[sock] = FrameReader(1 << 16, masked=False)
        selector.register(sock, selectors.EVENT_READ, index)
    told = False
    while not all(ended) and time.monotonic() < deadline:
        for key, _events in selector.select(0.1):
            index = key.data
            try:
                data = key.fileobj.recv(1 << 20)  # type: ignore[union-attr]
            except BlockingIOError:
                continue
            now = time.monotonic()
            for packet in readers[key.fileobj].feed(data):  # type: ignore[index]
                value = struct_double(packet)
                if value == _WARM:
                    warm[index] = True
                elif value == _END:
                    ended[index] = True
                elif value > 0:
                    got[index] += 1
                    lags.append(now - value)
        if not told and all(warm):
            print("ready", flush=True)
            told = True
    lags.sort()
    return {
        "clients": clients,
        "ended": sum(ended),
        "got_min": min(got),
        "got_max": max(got),
        "lag_median_ms": statistics.median(lags) * 1e3 if lags else None,
        "lag_p99_ms": lags[int(len(lags) * 0.99) - 1] * 1e3 if lags else None,
        "lag_max_ms": lags[-1] * 1e3 if lags else None,
    }


DOUBLE = struct.Struct(">d")


def struct_double(packet: bytes) -> float:
    """The double of a message ``/avatar/parameters/Speed ,d`` (its last 8 bytes)."""
    return float(DOUBLE.unpack_from(packet, len(packet) - 8)[0])


def websocket_fanout_row(clients: int, rate: int, seconds: float) -> dict[str, Any]:
    from quillmere.query import OscQueryServer

    tree = OscQueryTree(name="bench")
    tree.map(SPEED, types="d", value=0.0)
    with OscQueryServer(tree, max_connections=clients + 8) as server:
        listens = server.hooks.listen_state
        dropped = listens.dropped
        row = paced_run(server.http_address[1], clients, rate, seconds, False, lambda value: tree.set_value(SPEED, value))
        row["server_dropped"] = listens.dropped - dropped
    return row


def floor_fanout_row(clients: int, rate: int, seconds: float) -> dict[str, Any]:
    """The same stream written by a plain loop: one frame made per change,
    then one send() per connection (TCP_NODELAY, as the server's), on the
    calling thread."""
    from quillmere.ws.frames import binary_frame

    listener = socket.create_server(("127.0.0.1", 0), backlog=clients)
    socks: list[socket.socket] = []

    def accept_all() -> None:
        while len(socks) < clients:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as the server's: each frame goes at once
            socks.append(sock)

    import threading

    accepting = threading.Thread(target=accept_all, daemon=True)
    accepting.start()

    head = b"/avatar/parameters/Speed\0\0\0\0,d\0\0"  # the message the server streams, written here

    def change(value: float) -> None:
        framed = binary_frame(head + DOUBLE.pack(value))
        for sock in list(socks):
            sock.send(framed)

    try:
        row = paced_run(listener.getsockname()[1], clients, rate, seconds, True, change)
    finally:
        for sock in socks:
            sock.close()
        listener.close()
    row["server_dropped"] = 0
    return row


def paced_run(port: int, clients: int, rate: int, seconds: float, raw: bool, change: Any) -> dict[str, Any]:
    """Start the readers, warm up until each has a value, then ``change()``
    ``rate`` times a second for ``seconds``; the readers' figures and this
    process's CPU."""
    count = int(rate * seconds)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    command = [sys.executable, os.path.abspath(__file__), "--read-listens", str(port), str(clients), str(seconds + 30)]
    readers = subprocess.Popen(command + (["--raw"] if raw else []), stdout=subprocess.PIPE, env=env)
    try:
        pipe = readers.stdout.fileno()  # type: ignore[union-attr]
        deadline = time.monotonic() + 30
        line = b""
        while b"ready" not in line and time.monotonic() < deadline:  # until every reader has a value
            change(_WARM)
            if select.select([pipe], [], [], 0.01)[0]:
                line += os.read(pipe, 1024)
        if b"ready" not in line:
            raise RuntimeError("the readers did not get their first value")
        cpu = time.process_time()
        start = time.monotonic()
        for index in range(count):
            due = start + index / rate
            while (now := time.monotonic()) < due:
                time.sleep(min(due - now, 0.0005))
            change(time.monotonic())
        elapsed = time.monotonic() - start
        cpu = time.process_time() - cpu
        change(_END)
        out, _ = readers.communicate(timeout=60)
    finally:
        if readers.poll() is None:
            readers.kill()
    result: dict[str, Any] = json.loads((line + out).decode().strip().splitlines()[-1])
    result.update({
        "sent": count,
        "rate_achieved": count / elapsed,
        "cpu_share": cpu / elapsed,
        "cpu_us_per_change": cpu / count * 1e6,
    })
    return result


def dispatch_rows(repeat: int, target: float) -> list[dict[str, Any]]:
    def handler(address: str, *args: Any) -> None:
        pass

    described = Dispatcher()
    tree = OscQueryTree(described)
    tree.map("/described", handler, types="f", value=0.0)
    described.map("/plain", handler)
    described.map("/other", handler)
    for index in range(1000):
        tree.map(f"/tree/{index}", types="i", value=0)
    bare = Dispatcher()
    bare.map("/other", handler)
    cases = [
        ("described method (VALUE kept, handler called)", described, OscMessage("/described", 0.5)),
        ("plain handler, same dispatcher", described, OscMessage("/plain", 0.5)),
        ("address not described, dispatcher with a tree", described, OscMessage("/other", 0.5)),
        ("address not described, dispatcher without", bare, OscMessage("/other", 0.5)),
    ]
    return [{"row": name, "ns": best_ns(lambda d=d, m=m: d.dispatch(m), repeat, target)} for name, d, m in cases]


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="run each case briefly, only to check that it works")
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--target", type=float, default=0.2)
    parser.add_argument("--nodes", type=int, default=10_000)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--rate", type=int, default=1000, help="value changes a second over WebSocket")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long they go on")
    parser.add_argument("--read-listens", nargs=3, metavar=("PORT", "CLIENTS", "SECONDS"), help=argparse.SUPPRESS)
    parser.add_argument("--raw", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.read_listens:
        port, clients, limit = args.read_listens
        print(json.dumps(read_listens(int(port), int(clients), float(limit), args.raw)), flush=True)
        return
    repeat, target = (1, 0.0) if args.quick else (args.repeat, args.target)

    print(machine_line(), f"Python {platform.python_version()}", f"quillmere {quillmere.__version__}")
    results: dict[str, Any] = {"tree": tree_rows(args.nodes, repeat, target)}
    print(f"\nTree JSON ({results['tree'][0]['nodes']} nodes, {results['tree'][0]['bytes']} bytes), ms per request")
    for row in results["tree"]:
        print(f"  {row['row']:<40} {row['ms']:8.2f}")
    results["fanout"] = fanout_rows(args.clients, repeat, target)
    print("\nLISTEN fan-out, CPU per value change")
    for row in results["fanout"]:
        print(f"  {row['row']:<40} {row['us_per_change']:8.1f} us   "
              f"{row['cpu_share_at_1000_per_s']:6.1%} of a CPU at 1,000 changes/s")
    seconds = 0.5 if args.quick else args.seconds
    print(f"\nLISTEN over WebSocket: {args.clients} clients, {args.rate:,} changes a second for {seconds:g} s "
          "(rounds interleaved)")
    rounds: dict[str, list[dict[str, Any]]] = {"server": [], "floor": []}
    for _ in range(1 if args.quick else 3):
        rounds["server"].append(websocket_fanout_row(args.clients, args.rate, seconds))
        rounds["floor"].append(floor_fanout_row(args.clients, args.rate, seconds))
    results["websocket_fanout"] = rounds
    for name, label in (("server", "OscQueryServer, LISTEN"), ("floor", "floor: one send() per client, inline")):
        for row in rounds[name]:
            print(f"  {label:<38} got {row['got_min']}..{row['got_max']} of {row['sent']}, dropped "
                  f"{row['server_dropped']}; lag median {row['lag_median_ms']:.2f} ms, p99 {row['lag_p99_ms']:.2f} ms, "
                  f"max {row['lag_max_ms']:.2f} ms; CPU {row['cpu_share']:.1%} ({row['cpu_us_per_change']:.0f} us "
                  "per change)")
    ratio = statistics.median(r["cpu_us_per_change"] for r in rounds["server"]) / statistics.median(
        r["cpu_us_per_change"] for r in rounds["floor"])
    print(f"  CPU per change, server / floor (medians): {ratio:.2f}x")
    results["dispatch"] = dispatch_rows(repeat, target)
    print("\nDispatch, ns per message")
    for row in results["dispatch"]:
        print(f"  {row['row']:<48} {row['ns']:8.0f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    sys.exit(main())
