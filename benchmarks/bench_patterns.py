"""Hostile incoming patterns: the time one datagram's pattern costs a server.

    python benchmarks/bench_patterns.py [--quick] [--json FILE] [--repeat N] [--target SECONDS]

Each row is one incoming address pattern, at most 1,000 characters (under
the 1,024 a Dispatcher takes by default), sent at a Dispatcher with 10,000
literal addresses mapped in one of these trees:

* **flat**: ``/p<i>``, one level;
* **mixer**: ``/mixer/<channel>/<param>``, 2,500 channels of four parameters;
* **10 levels**: ``/a<d>/b<d>/.../j<d>``, three names per level, the first
  10,000 of the 59,049 addresses;
* **deep**: ``/d/d/.../d/leaf<j>``, a chain 100 parts deep with 100
  addresses hanging from each of its nodes;
* **long names**: ``/n/<i>xxx...``, 10,000 names of 32 characters in one
  node.

The figure is the time of ``Dispatcher.routes_for(pattern)`` on a dispatcher
whose route cache is off (``cache_size=0``), so every call compiles the
pattern and walks the tree again, as a new pattern text from an attacker
does: microseconds per datagram, the best of ``--repeat`` loops of at least
``--target`` seconds. The pattern's length and the number of routes it
reaches are given beside it; before timing, the routes are checked against
``AddressPattern.match`` on every mapped address (the rows run with
``max_pattern_time=None``, so that each pattern is matched in full).
``--quick`` times three calls of each row, only to check that it works.

A last table is the flood that the rows above allow: for ``--flood-seconds``
a sender makes up a new costly pattern text for every datagram (each reaches
every address of the 10-level tree), between datagrams of ten literal
messages of a victim, on one Dispatcher with its cache on. It gives the
victim's messages per second, the patterns matched and refused, and the
seconds per second spent on the patterns matched, with no limit on matching
time and with the default ``max_pattern_time``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import platform
import sys
import time
from typing import Any

from quillmere import Dispatcher, OscMessage, PatternError
from quillmere.pattern import AddressPattern
from bench_common import best_ns, machine_line

LIMIT = 1000  # characters per pattern
PARAMS = ("fader", "mute", "pan", "gain")


def flat() -> list[str]:
    return [f"/p{i}" for i in range(10_000)]


def mixer() -> list[str]:
    return [f"/mixer/{1 + i // 4}/{PARAMS[i % 4]}" for i in range(10_000)]


def ten_levels() -> list[str]:
    out = []
    for i in range(10_000):
        digits = [(i // 3**level) % 3 for level in range(10)]
        out.append("".join(f"/{chr(97 + level)}{digit}" for level, digit in enumerate(digits)))
    return out


def deep() -> list[str]:
    return ["/d" * depth + f"/leaf{j}" for depth in range(100) for j in range(100)]


def long_names() -> list[str]:
    return [f"/n/{i:05d}" + "x" * 27 for i in range(10_000)]


TREES = {"flat": flat, "mixer": mixer, "10 levels": ten_levels, "deep": deep, "long names": long_names}


def repeated(unit: str, limit: int = LIMIT, head: str = "", tail: str = "") -> str:
    """head, then unit as many times as fits, then tail, in ``limit`` characters."""
    times = (limit - len(head) - len(tail)) // len(unit)
    return head + unit * times + tail


def patterns() -> list[tuple[str, str]]:
    """(what, pattern) for every hostile pattern; each row runs on every tree."""
    return [
        ("//*?* repeated", repeated("//*?*")),
        ("//*?* x10", "//*?*" * 10),
        ("//*?* x10, then a long *? part", "//*?*" * 10 + repeated("*?", LIMIT - 51, head="/")),
        ("//{a,b,c}//{a,b} repeated", repeated("//{a,b,c}//{a,b}")),
        ("//*//* ... x9, //gain", "//*" * 9 + "//gain"),
        ("// with * levels: //*/*/... ", repeated("/*", head="/")),
        ("//*/*/... x100", "/" + "/*" * 100),
        ("long *? run in one part", repeated("*?", head="/", tail="*")),
        ("//, then a long *? part", repeated("*?", head="//", tail="*")),
        ("//*x?x?...y*: fits names, fails late", repeated("x?", head="//*", tail="y*")),
        ("//*x?x?...y* as long as the names", "//*" + "x?" * 10 + "y*"),
        ("//[a-z]*[0-9] x10", "//[a-z]*[0-9]" * 10),
        ("//{...} every name of 10 levels", "".join(
            "//{" + ",".join(f"{chr(97 + level)}{d}" for d in range(3)) + "}" for level in range(10))),
        ("//?* with distinct globs x10", "".join(f"//*{chr(97 + i)}?*" for i in range(10))),
        ("many // then one part", repeated("//", LIMIT - 6, tail="/gain")),
        ("//d//d... x50, //leaf*", "//d" * 50 + "//leaf*"),
        ("//d/d/... then ?", "//" + "d/" * 98 + "?*"),
        ("//gain (the common case)", "//gain"),
        ("//* (everything)", "//*"),
    ]


def timed(dispatcher: Dispatcher, pattern: str, repeat: int, target: float) -> float:
    return best_ns(lambda: dispatcher.routes_for(pattern), repeat, target) / 1e3


def check(dispatcher: Dispatcher, addresses: list[str], pattern: str) -> int:
    compiled = AddressPattern(pattern)
    want = sorted(a for a in addresses if compiled.match(a))
    got = sorted(route.address for route in dispatcher.routes_for(pattern))
    if got != want:
        raise AssertionError(f"{pattern[:40]!r}: {len(got)} routes, {len(want)} expected")
    return len(got)


def flood(limit: float | None, seconds: float) -> dict[str, Any]:
    """A sender of new costly pattern texts beside a victim's literal messages."""
    dispatcher = Dispatcher(max_pattern_time=limit)
    for address in ten_levels():
        dispatcher.map(address, lambda *a: None)
    victim = [OscMessage(address, 0.5) for address in ten_levels()[:10]]
    costly = "//*?*" * 9  # with the last part, reaches every address, looking at every node
    matched = refused = delivered = 0
    matching = 0.0
    started = time.perf_counter()
    ends = started + seconds
    n = 0
    while time.perf_counter() < ends:
        pattern = f"{costly}/{{j0,j1,j2,q{n}}}"  # a new text each time, as costly as the last
        n += 1
        before = time.perf_counter()
        try:
            dispatcher.dispatch(OscMessage(pattern, 1))
            matched += 1
            matching += time.perf_counter() - before
        except PatternError:
            refused += 1
        for message in victim:
            dispatcher.dispatch(message)
        delivered += len(victim)
    elapsed = time.perf_counter() - started
    return {"max_pattern_time": limit, "seconds": elapsed, "victim_per_s": delivered / elapsed,
            "matched": matched, "refused": refused, "matching_share": matching / elapsed}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each row, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--target", type=float, default=0.2, help="seconds per timed loop")
    parser.add_argument("--tree", action="append", choices=list(TREES), help="only these trees")
    parser.add_argument("--flood-seconds", type=float, default=2.0, help="length of each flood")
    args = parser.parse_args(argv)
    repeat, target = (1, 0.0) if args.quick else (args.repeat, args.target)
    machine = machine_line()
    today = datetime.date.today().isoformat()
    print(f"{today}, Python {platform.python_version()} on {machine}")
    print(f"best of {repeat} loops of at least {target} s; us per datagram, Dispatcher(cache_size=0), "
          "10,000 literal addresses mapped")
    rows: list[dict[str, Any]] = []
    print(f"{'tree':<10} {'pattern':<36} {'chars':>5} {'routes':>6} {'us':>10}")
    for tree in args.tree or list(TREES):
        addresses = TREES[tree]()
        dispatcher = Dispatcher(cache_size=0, max_pattern_time=None)
        for address in addresses:
            dispatcher.map(address, lambda *a: None)
        for what, pattern in patterns():
            assert len(pattern) <= LIMIT, what
            reached = check(dispatcher, addresses, pattern)
            us = timed(dispatcher, pattern, repeat, target)
            print(f"{tree:<10} {what:<36} {len(pattern):>5} {reached:>6} {us:>10.1f}", flush=True)
            rows.append({"tree": tree, "pattern": what, "chars": len(pattern), "routes": reached, "us": us})
    worst = max(rows, key=lambda row: row["us"])
    print(f"worst: {worst['us']:.1f} us ({worst['tree']}, {worst['pattern']})")
    seconds = 0.3 if args.quick else args.flood_seconds
    print(f"\nA flood of new pattern texts for {seconds} s, 10 victim messages between two, 10-level tree")
    print(f"{'max_pattern_time':<18} {'victim msg/s':>12} {'matched':>8} {'refused':>8} {'matched s/s':>13}")
    floods = []
    for limit in (None, 0.1):
        row = flood(limit, seconds)
        print(f"{limit!s:<18} {row['victim_per_s']:>12,.0f} {row['matched']:>8} {row['refused']:>8} "
              f"{row['matching_share']:>13.3f}", flush=True)
        floods.append(row)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"date": today, "python": platform.python_version(), "machine": machine,
                       "repeat": repeat, "target": target, "quick": args.quick, "rows": rows,
                       "floods": floods}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
