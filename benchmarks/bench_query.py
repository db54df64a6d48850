"""OSCQuery: serving a 10,000-node tree as JSON, streaming LISTEN values to
100 clients, and what a described method costs a message, in one run.

    python benchmarks/bench_query.py [--quick] [--json FILE] [--repeat N] [--target SECONDS]
                                     [--nodes N] [--clients N]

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
* **dispatch**: a message to a described method, to a plain handler on the
  same address, and to an address the tree does not describe on a
  dispatcher that holds the tree and on one that does not.
"""

from __future__ import annotations

import argparse
import json
import platform
import sys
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
    args = parser.parse_args(argv)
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
    results["dispatch"] = dispatch_rows(repeat, target)
    print("\nDispatch, ns per message")
    for row in results["dispatch"]:
        print(f"  {row['row']:<48} {row['ns']:8.0f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    sys.exit(main())
