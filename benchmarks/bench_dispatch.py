"""Dispatch alone: from a decoded message to its handler call, quillmere beside python-osc.

    python benchmarks/bench_dispatch.py [--quick] [--json FILE] [--seed N] [--repeat N] [--target SECONDS]

Rows, each over the same seeded messages and the same mappings:

* **quillmere**: ``Receiver(dispatcher).dispatch_message(address, args,
  sender)``, what a server does with every message once it is decoded.
* **quillmere, routes_for**: ``Dispatcher.routes_for(address)`` (or the
  default route) and ``Route.call`` on each, without the Receiver around it.
* **python-osc**: ``pythonosc.dispatcher.Dispatcher``, per message
  ``for h in d.handlers_for_address(msg.address): h.invoke(sender, msg)`` on an
  already parsed ``OscMessage``: its ``call_handlers_for_packet`` without the
  parsing.
* **floor**: the handler calls that the dispatch makes, made directly
  (``handler(address, *args)``) in the same kind of loop: what any dispatch
  costs at the least.

Every handler is one function that does nothing, so the figures are the
dispatch. Before anything is timed, each library dispatches every message of
the case to recording handlers and the calls (which handler, with which
address and arguments, in which order) are compared with quillmere's; a
library that calls other handlers is reported and not timed.

Each figure is the best of ``--repeat`` runs of a loop over the case's
messages lasting at least ``--target`` seconds (timeit's autorange), divided
by the number of messages: nanoseconds per message, loop included. The
*x quillmere* column is how many times longer a row takes than quillmere's
``dispatch_message``. ``--quick`` runs every case once, briefly, only to check
that the benchmark still works.

Then mapping: N literal addresses (``/mixer/<channel>/<param>``, N = 1,000,
10,000, 100,000) and P patterns (0 or 100, of five shapes; each literal
matches about one of them) mapped to one shared handler on a fresh
dispatcher, literals first and patterns first, then unmapped in the same
order; milliseconds of the process's CPU time (steadier than the wall clock
on a shared machine), best of ``--map-rounds`` fresh dispatchers,
python-osc's ``Dispatcher`` beside quillmere. Memory per mapped literal is
tracemalloc's count of the bytes allocated by mapping N literals (the address
strings and the handler made beforehand), divided by N, for both libraries.
``--map-only`` skips the dispatch cases; ``--map-sizes`` picks N.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import platform
import random
import statistics
import sys
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable

import quillmere
from quillmere import Dispatcher, _osc
from quillmere.pattern import AddressPattern
from quillmere.receiver import Receiver
from bench_common import best_ns, machine_line

try:
    from pythonosc import dispatcher as pythonosc_dispatcher
    from pythonosc import osc_message as pythonosc_message

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_dispatcher = pythonosc_message = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

SENDER = ("127.0.0.1", 9000)
PARAMS = ("fader", "mute", "pan", "gain")
# Distinct addresses a case's messages are drawn from: under the 512
# compiled expressions that Python's re module keeps, so python-osc's
# compiled regex for an address it has seen is reused, as it is in a real
# session with a few hundred controls.
HOT_ADDRESSES = 256
MESSAGES = 1024
# More distinct addresses than quillmere's route cache (4096) and re's cache
# of compiled expressions (512) keep: every message is one neither has seen.
FLOOD_QUILLMERE = 8192
FLOOD_PYTHONOSC = 1024

QUILLMERE = "quillmere"
ROUTES_FOR = "quillmere, routes_for"
UNCACHED = "quillmere, cache_size=0"
PYTHONOSC = "python-osc"
FLOOR = "floor"


def noop(address: Any, *args: Any) -> None:
    return None


def mixer_addresses(count: int) -> list[str]:
    """``/mixer/<channel>/<param>``: four parameters per channel, channels from 1."""
    return [f"/mixer/{1 + i // len(PARAMS)}/{PARAMS[i % len(PARAMS)]}" for i in range(count)]


def datagram(rng: random.Random, address: str) -> bytes:
    return _osc.encode_message(address, rng.random())


def drawn(rng: random.Random, pool: list[str], count: int = MESSAGES) -> list[bytes]:
    """count messages to addresses drawn from pool, at most HOT_ADDRESSES of them distinct."""
    hot = rng.sample(pool, min(len(pool), HOT_ADDRESSES))
    return [datagram(rng, rng.choice(hot)) for _ in range(count)]


# ---------------------------------------------------------------- cases

@dataclass
class Row:
    name: str
    ns: float | None = None
    note: str = ""
    messages: int = 0


@dataclass
class Case:
    """Mappings (addresses or patterns, in order) and the messages that reach them.

    ``python_osc_messages`` replaces the messages for python-osc when it must
    see a list of its own length (the flood of distinct addresses).
    """

    key: str
    title: str
    mappings: list[str]
    messages: list[bytes]
    default: bool = False
    uncached: bool = False  # also time quillmere with Dispatcher(cache_size=0)
    routes_for_row: bool = True
    floor: bool = True
    python_osc_messages: list[bytes] | None = None
    python_osc_note: str = ""
    rows: list[Row] = field(default_factory=list)


def make_cases(seed: int) -> list[Case]:
    rng = random.Random(seed)
    hundred = mixer_addresses(100)
    cases = []
    for count in (1, 100, 10_000):
        addresses = mixer_addresses(count)
        cases.append(Case(f"literal_{count}", f"literal address, {count:,} method{'s' * (count > 1)} mapped",
                          addresses, drawn(rng, addresses)))

    unmapped = [f"/unmapped/{i}" for i in range(HOT_ADDRESSES)]
    cases.append(Case("default", "no match: the default handler (100 methods mapped)", hundred,
                      drawn(rng, unmapped), default=True))

    flood = [datagram(rng, f"/unmapped/{i}") for i in range(FLOOD_QUILLMERE)]
    rng.shuffle(flood)
    cases.append(Case(
        "default_flood", "no match, a new address every message (100 methods mapped)", hundred, flood,
        default=True, routes_for_row=False, floor=False, python_osc_messages=flood[:FLOOD_PYTHONOSC],
        python_osc_note=f"cycles {FLOOD_PYTHONOSC} addresses, more than re's cache keeps"))

    # /1/fader1../1/fader8 reach only the pattern; /mixer/N/mute reaches its
    # literal mapping and the pattern; the other parameters only their literal.
    pattern_targets = [f"/1/fader{i}" for i in range(1, 9)] + hundred
    cases.append(Case("mapped_patterns",
                      "handlers mapped under /1/fader* and /mixer/*/mute, literal addresses arriving",
                      hundred[:50] + ["/1/fader*"] + hundred[50:] + ["/mixer/*/mute"],
                      drawn(rng, pattern_targets)))

    for pattern, reached, mapped in (("/mixer/*/mute", 25, hundred), ("/mixer/{1,2}/mute", 2, hundred),
                                     ("//mute", 25, hundred), ("/mixer/{1,2}/mute", 2, mixer_addresses(10_000))):
        cases.append(Case(f"incoming {pattern} {len(mapped)}",
                          f"incoming {pattern} reaching {reached} of {len(mapped):,} literal methods",
                          mapped, [datagram(rng, pattern) for _ in range(MESSAGES)], uncached=True))

    # A new pattern text every message, each reaching /mixer/1/mute and /mixer/2/mute.
    texts = [datagram(rng, f"/mixer/{{1,2,x{i}}}/mute") for i in range(FLOOD_QUILLMERE)]
    rng.shuffle(texts)
    cases.append(Case(
        "incoming_flood", "incoming patterns /mixer/{1,2,x<n>}/mute, a new text every message", hundred, texts,
        routes_for_row=False, floor=False, python_osc_messages=texts[:FLOOD_PYTHONOSC],
        python_osc_note=f"cycles {FLOOD_PYTHONOSC} texts, more than re's cache keeps"))
    return cases


# ---------------------------------------------------------------- the libraries

def quillmere_dispatcher(case: Case, handler_for: Callable[[str], Any], cache_size: int | None = None) -> Dispatcher:
    # No limit on matching time: the rows time the matching itself, new pattern texts included.
    options: dict[str, Any] = {"max_pattern_time": None}
    if cache_size is not None:
        options["cache_size"] = cache_size
    dispatcher = Dispatcher(**options)
    for index, mapping in enumerate(case.mappings):
        dispatcher.map(mapping, handler_for(f"{index}:{mapping}"))
    if case.default:
        dispatcher.set_default_handler(handler_for("default"))
    return dispatcher


def pythonosc_dispatcher_for(case: Case, handler_for: Callable[[str], Any]) -> Any:
    dispatcher = pythonosc_dispatcher.Dispatcher()
    for index, mapping in enumerate(case.mappings):
        dispatcher.map(mapping, handler_for(f"{index}:{mapping}"))
    if case.default:
        dispatcher.set_default_handler(handler_for("default"))
    return dispatcher


def decoded(messages: list[bytes]) -> list[tuple[str, list[Any]]]:
    return [_osc.decode_message(m) for m in messages]


def loop_dispatch_message(dispatcher: Dispatcher, messages: list[bytes]) -> Callable[[], None]:
    dispatch = Receiver(dispatcher).dispatch_message
    items = decoded(messages)
    sender = SENDER

    def run() -> None:
        for address, args in items:
            dispatch(address, args, sender)

    return run


def loop_routes_for(dispatcher: Dispatcher, messages: list[bytes]) -> Callable[[], None]:
    routes_for = dispatcher.routes_for
    default = dispatcher.default_routes
    items = decoded(messages)

    def run() -> None:
        for address, args in items:
            for route in routes_for(address) or default:
                route.call(address, args, None)

    return run


def loop_pythonosc(dispatcher: Any, messages: list[bytes]) -> Callable[[], None]:
    handlers_for = dispatcher.handlers_for_address
    parsed = [pythonosc_message.OscMessage(m) for m in messages]
    sender = SENDER

    def run() -> None:
        for message in parsed:
            for handler in handlers_for(message.address):
                handler.invoke(sender, message)

    return run


def loop_floor(calls: list[tuple[str, Any, list[Any]]]) -> Callable[[], None]:
    """The handler calls that dispatch makes, made directly."""
    items = [(address, args) for _name, address, args in calls]
    handler = noop

    def run() -> None:
        for address, args in items:
            handler(address, *args)

    return run


# ---------------------------------------------------------------- checking

class Recorder:
    """Handlers that log (name, address, args) for every call."""

    def __init__(self) -> None:
        self.log: list[tuple[str, Any, list[Any]]] = []

    def __call__(self, name: str) -> Callable[..., None]:
        log = self.log

        def handler(address: Any, *args: Any) -> None:
            log.append((name, address, list(args)))

        return handler


def calls_of(build: Callable[[Callable[[str], Any]], Callable[[], None]]) -> list[tuple[str, Any, list[Any]]]:
    recorder = Recorder()
    build(recorder)()
    return recorder.log


def difference(got: list[Any], want: list[Any], messages: int) -> str:
    """Where two call logs first differ, in words."""
    if len(got) != len(want):
        return f"{len(got) / messages:g} handler calls per message where quillmere makes {len(want) / messages:g}"
    for index, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return f"call {index}: {a[:2]} where quillmere calls {b[:2]}"
    return ""


# ---------------------------------------------------------------- timing

class Bench:
    def __init__(self, repeat: int, target: float) -> None:
        self.repeat = repeat
        self.target = target

    def per_message(self, make: Callable[[list[bytes]], Callable[[], None]], messages: list[bytes],
                    shorten: bool = True) -> tuple[float, int]:
        """ns per message of the loop make(messages) builds, and how many
        messages the timed loop held. With shorten, a loop whose single pass
        would take long is timed over the first messages only (still drawn
        from the same addresses)."""
        if shorten and self.target > 0:
            probe = make(messages[:16])
            probe()  # warm any cache the first pass fills
            each = best_ns(probe, 1, 0.0) / 16
            keep = int(self.target * 1e9 / 4 / max(each, 1.0))
            messages = messages[:max(16, min(len(messages), keep))]
        return best_ns(make(messages), self.repeat, self.target) / len(messages), len(messages)

    def run_case(self, case: Case) -> None:
        want = calls_of(lambda h: loop_dispatch_message(quillmere_dispatcher(case, h), case.messages))
        # The timed rows: the name, how to build its loop over some messages
        # (handlers that do nothing), whether it may be shortened, its own messages.
        timed: list[tuple[str, Callable[[Callable[[str], Any], list[bytes]], Callable[[], None]], bool,
                          list[bytes], str]] = []
        flood = case.python_osc_messages is not None
        timed.append((QUILLMERE, lambda h, m: loop_dispatch_message(quillmere_dispatcher(case, h), m),
                      not flood, case.messages, "Receiver.dispatch_message"))
        if case.routes_for_row:
            timed.append((ROUTES_FOR, lambda h, m: loop_routes_for(quillmere_dispatcher(case, h), m),
                          True, case.messages, "routes_for + Route.call"))
        if case.uncached:
            timed.append((UNCACHED, lambda h, m: loop_dispatch_message(quillmere_dispatcher(case, h, 0), m),
                          True, case.messages, "pattern compiled and resolved every message"))
        if PYTHONOSC_MISSING:
            case.rows.append(Row(PYTHONOSC, None, PYTHONOSC_MISSING))
        else:
            timed.append((PYTHONOSC, lambda h, m: loop_pythonosc(pythonosc_dispatcher_for(case, h), m),
                          not flood, case.python_osc_messages or case.messages,
                          case.python_osc_note or "handlers_for_address + Handler.invoke"))
        for name, build, shorten, messages, note in timed:
            # Checked on all the messages the row may be timed with.
            got = calls_of(lambda h, build=build, messages=messages: build(h, messages))
            reference = want if messages is case.messages else calls_of(
                lambda h, messages=messages: loop_dispatch_message(quillmere_dispatcher(case, h), messages))
            wrong = difference(got, reference, len(messages))
            if wrong:
                case.rows.append(Row(name, None, f"not timed: {wrong}"))
                continue
            ns, count = self.per_message(lambda m, build=build: build(lambda _name: noop, m), messages, shorten)
            case.rows.append(Row(name, ns, note, count))
        if case.floor:
            ns = best_ns(loop_floor(want), self.repeat, self.target) / len(case.messages)
            case.rows.append(Row(FLOOR, ns, "the same handler calls made directly", len(case.messages)))
        handler_calls = len(want) / len(case.messages)
        case.title += f"  [{handler_calls:.3g} handler call{'s' * (handler_calls != 1)} per message]"


# ---------------------------------------------------------------- report

def ns_of(case: Case, name: str) -> float | None:
    return next((row.ns for row in case.rows if row.name == name), None)


def report(cases: list[Case]) -> dict[str, Any]:
    out: dict[str, Any] = {"cases": []}
    for case in cases:
        ours = ns_of(case, QUILLMERE)
        print(f"\n{case.title}")
        print(f"  {'':26} {'ns/message':>11} {'x quillmere':>12}   note")
        rows = []
        for row in case.rows:
            entry: dict[str, Any] = {"name": row.name, "ns_per_message": row.ns, "note": row.note,
                                     "messages_in_loop": row.messages}
            if row.ns is None:
                print(f"  {row.name:26} {'-':>11} {'':>12}   {row.note}")
            else:
                ratio, note = "", row.note
                if ours and row.name == FLOOR:
                    entry["quillmere_over_floor"] = ours / row.ns
                    note = f"{note}; quillmere takes {ours / row.ns:.1f}x the floor"
                elif ours and row.name != QUILLMERE:
                    entry["x_quillmere"] = row.ns / ours
                    ratio = f"{row.ns / ours:.2f}x" if row.ns / ours < 10 else f"{row.ns / ours:.0f}x"
                print(f"  {row.name:26} {row.ns:11,.0f} {ratio:>12}   {note}")
            rows.append(entry)
        out["cases"].append({"key": case.key, "title": case.title, "quillmere_ns": ours, "rows": rows})

    by_key = {case.key: case for case in cases}
    print("\nSummary")
    for name in (QUILLMERE, ROUTES_FOR, PYTHONOSC):
        one, many = ns_of(by_key["literal_1"], name), ns_of(by_key["literal_10000"], name)
        if one and many:
            print(f"  flatness, {name:22} 10,000 / 1 literal methods: {many / one:6.2f}x"
                  f"  ({one:,.0f} -> {many:,.0f} ns)")
            out.setdefault("flatness", {})[name] = many / one
    ratios = []
    for case in cases:
        ours, theirs = ns_of(case, QUILLMERE), ns_of(case, PYTHONOSC)
        if ours and theirs:
            ratios.append((theirs / ours, case.key))
    if ratios:
        low, key = min(ratios)
        print(f"  python-osc / quillmere: from {low:.1f}x ({key}) to {max(ratios)[0]:.0f}x ({max(ratios)[1]}),"
              f" median {statistics.median(r for r, _ in ratios):.1f}x  (goal: at least 10x)")
        out["pythonosc_over_quillmere"] = {key: ratio for ratio, key in ratios}
    skipped = [(case.key, row.note) for case in cases for row in case.rows if row.ns is None]
    for key, note in skipped:
        print(f"  {key}: {note}")
    return out


# ---------------------------------------------------------------- mapping

MAP_SIZES = (1_000, 10_000, 100_000)
MAP_PATTERN_COUNTS = (0, 100)


def map_patterns(count: int) -> list[str]:
    """count distinct patterns over mixer_addresses(), five shapes, each
    literal address matched by about one of them."""
    patterns = []
    for i in range(count):
        param = PARAMS[i % len(PARAMS)]
        shape = i % 5
        if shape == 0:
            patterns.append(f"/mixer/*{i:02d}/*")  # channels ending in i
        elif shape == 1:
            patterns.append(f"/mixer/{i % 9 + 1}?/{param}")  # ten channels
        elif shape == 2:
            patterns.append(f"/mixer/[1-3]*{i:02d}/{{mute,pan}}")
        elif shape == 3:
            patterns.append(f"//mixer/{i}/gain")  # '//' before the head, matches nothing here
        else:
            patterns.append(f"/mixer/*/{param}{i}")  # matches nothing
    return patterns


@dataclass
class MapRow:
    library: str
    literals: int
    patterns: int
    order: str
    map_ms: float | None = None
    unmap_ms: float | None = None
    note: str = ""


def pythonosc_mapping(order: list[str]) -> tuple[float, float]:
    dispatcher = pythonosc_dispatcher.Dispatcher()
    started = time.process_time()
    handlers = [dispatcher.map(address, noop) for address in order]
    mapped = time.process_time()
    for address, handler in zip(order, handlers):
        dispatcher.unmap(address, handler)
    return mapped - started, time.process_time() - mapped


def quillmere_mapping(order: list[str]) -> tuple[float, float]:
    dispatcher = Dispatcher()
    started = time.process_time()
    routes = [dispatcher.map(address, noop) for address in order]
    mapped = time.process_time()
    for address, route in zip(order, routes):
        dispatcher.unmap(address, route)
    return mapped - started, time.process_time() - mapped


def check_mapping(literals: list[str], patterns: list[str]) -> str:
    """Where quillmere's routes, after mapping in either order, differ from
    matching every pattern against a sample of the addresses one by one."""
    compiled = [AddressPattern(pattern) for pattern in patterns]
    sample = literals[:: max(1, len(literals) // 200)]
    firsts = Dispatcher(), Dispatcher()
    for dispatcher, order in zip(firsts, (literals + patterns, patterns + literals)):
        for address in order:
            dispatcher.map(address, lambda *args, address=address: address)
    for address in sample:
        want = [address] + [pattern.pattern for pattern in compiled if pattern.match(address)]
        for dispatcher in firsts:
            got = sorted(route.handler() for route in dispatcher.routes_for(address))
            if got != sorted(want):
                return f"{address}: routes to {got}, where matching one by one finds {sorted(want)}"
    return ""


def mapping_rows(sizes: tuple[int, ...], rounds: int, give_up: float) -> list[MapRow]:
    rows: list[MapRow] = []
    slow: dict[int, float] = {}  # patterns -> seconds a quillmere row took past give_up
    for literals_count in sizes:
        literals = mixer_addresses(literals_count)
        for pattern_count in MAP_PATTERN_COUNTS:
            patterns = map_patterns(pattern_count)
            wrong = check_mapping(literals, patterns) if literals_count <= 10_000 else ""
            orders = [("literals first", literals + patterns)]
            if pattern_count:
                orders.append(("patterns first", patterns + literals))
            for order_name, order in orders:
                for library, run in (("quillmere", quillmere_mapping), ("python-osc", pythonosc_mapping)):
                    row = MapRow(library, literals_count, pattern_count, order_name)
                    rows.append(row)
                    if library == "python-osc" and PYTHONOSC_MISSING:
                        row.note = PYTHONOSC_MISSING
                        continue
                    if library == "quillmere" and wrong:
                        row.note = f"not timed: {wrong}"
                        continue
                    if library == "quillmere" and pattern_count in slow:
                        row.note = f"skipped: a smaller N took {slow[pattern_count]:.1f} s"
                        continue
                    best = [math.inf, math.inf]
                    for _ in range(rounds):
                        times = run(order)
                        best = [min(a, b) for a, b in zip(best, times)]
                        if sum(times) > give_up:
                            if library == "quillmere":
                                slow[pattern_count] = sum(times)
                            break
                    row.map_ms, row.unmap_ms = best[0] * 1e3, best[1] * 1e3
    return rows


def memory_per_literal(count: int) -> dict[str, float]:
    """Bytes allocated per mapped literal address, by tracemalloc, with one shared handler."""
    literals = mixer_addresses(count)
    out: dict[str, float] = {}

    def measure(make: Callable[[], Any], fill: Callable[[Any], None]) -> float:
        target = make()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            fill(target)
            return (tracemalloc.get_traced_memory()[0] - before) / count
        finally:
            tracemalloc.stop()

    def fill_literals(dispatcher: Any) -> None:
        for address in literals:
            dispatcher.map(address, noop)

    out["quillmere"] = measure(Dispatcher, fill_literals)

    def fill_with_pattern(dispatcher: Any) -> None:
        fill_literals(dispatcher)
        dispatcher.map("/mixer/1/*", noop)  # any mapped pattern keeps the tree of addresses

    out["quillmere, a pattern mapped too"] = measure(Dispatcher, fill_with_pattern)
    if not PYTHONOSC_MISSING:
        out["python-osc"] = measure(pythonosc_dispatcher.Dispatcher, fill_literals)
    return out


def first_incoming_pattern_ms(count: int) -> tuple[float, float]:
    """ms of CPU time that the first and the second new incoming pattern
    take to route after count literal addresses are mapped (no pattern
    mapped): the first builds the tree of addresses."""
    dispatcher = Dispatcher(max_pattern_time=None)
    for address in mixer_addresses(count):
        dispatcher.map(address, noop)
    started = time.process_time()
    dispatcher.routes_for("/mixer/1/{mute,x}")
    first = time.process_time()
    dispatcher.routes_for("/mixer/2/{mute,x}")
    return (first - started) * 1e3, (time.process_time() - first) * 1e3


def report_mapping(rows: list[MapRow], memory: dict[int, dict[str, float]],
                   first_pattern: dict[int, tuple[float, float]]) -> dict[str, Any]:
    print("\nMapping: N literal addresses and P patterns on a fresh dispatcher, one shared handler;"
          " ms, best of the rounds")
    print(f"  {'library':11} {'N':>8} {'P':>4} {'order':15} {'map ms':>10} {'unmap ms':>10}"
          f" {'map us/mapping':>15}   note")
    for row in rows:
        if row.map_ms is None:
            print(f"  {row.library:11} {row.literals:8,} {row.patterns:4} {row.order:15} {'-':>10} {'-':>10}"
                  f" {'':>15}   {row.note}")
            continue
        each = row.map_ms * 1e3 / (row.literals + row.patterns)
        print(f"  {row.library:11} {row.literals:8,} {row.patterns:4} {row.order:15} {row.map_ms:10,.1f}"
              f" {row.unmap_ms:10,.1f} {each:15.2f}   {row.note}")
    print("\nMemory per mapped literal address (tracemalloc, one shared handler)")
    for count, figures in memory.items():
        print(f"  N = {count:,}: " + ", ".join(f"{name} {value:,.0f} B" for name, value in figures.items()))
    print("\nFirst incoming pattern after N literal addresses mapped (no pattern mapped)")
    for count, (first, second) in first_pattern.items():
        print(f"  N = {count:,}: first {first:,.2f} ms, the next new one {second:,.3f} ms")
    return {
        "mapping": [row.__dict__ for row in rows],
        "memory_per_literal": {str(count): figures for count, figures in memory.items()},
        "first_incoming_pattern_ms": {str(count): list(times) for count, times in first_pattern.items()},
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--target", type=float, default=0.1, help="seconds per timed loop")
    parser.add_argument("--map-only", action="store_true", help="only the mapping rows")
    parser.add_argument("--map-sizes", type=lambda text: tuple(int(n) for n in text.split(",")),
                        default=MAP_SIZES, help="N for the mapping rows, comma-separated")
    parser.add_argument("--map-rounds", type=int, default=3)
    parser.add_argument("--map-give-up", type=float, default=20.0,
                        help="seconds after which a mapping row stops repeating and larger N are skipped")
    args = parser.parse_args(argv)
    repeat, target = (1, 0.0) if args.quick else (args.repeat, args.target)

    versions = {"quillmere": quillmere.__version__}
    try:
        from importlib.metadata import version
        versions["python-osc"] = version("python-osc")
    except Exception:
        pass
    machine = machine_line()
    today = datetime.date.today().isoformat()
    print(f"{today}, Python {platform.python_version()} on {machine}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    print(f"seed {args.seed}; best of {repeat} loops of at least {target} s each; ns per message, loop included")

    figures: dict[str, Any] = {}
    if not args.map_only:
        cases = make_cases(args.seed)
        if args.quick:
            for case in cases:
                if case.python_osc_messages is None:  # a flood must cycle more texts than the caches keep
                    case.messages = case.messages[:64]
        bench = Bench(repeat, target)
        for case in cases:
            bench.run_case(case)
        figures = report(cases)
    sizes = (1_000,) if args.quick else args.map_sizes
    rows = mapping_rows(sizes, 1 if args.quick else args.map_rounds, args.map_give_up)
    memory = {count: memory_per_literal(count) for count in sizes if count >= 10_000 or args.quick}
    first = {count: first_incoming_pattern_ms(count) for count in sizes}
    figures.update(report_mapping(rows, memory, first))
    if args.json:
        figures.update({"date": today, "python": platform.python_version(), "machine": machine,
                        "versions": versions, "seed": args.seed, "repeat": repeat, "target": target,
                        "quick": args.quick})
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(figures, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
