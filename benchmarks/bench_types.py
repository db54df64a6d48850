"""The extended types and ints past 32 bits: writing, reading and draining them,
beside the same message with an int32 and beside python-osc, in one run.

    python benchmarks/bench_types.py [--quick] [--json FILE] [--repeat N] [--target SECONDS]
                                     [--rounds N] [--count N] [--no-pin]

Codec rows, in ns per message: the best of ``--repeat`` interleaved rounds,
each timing every call once (bench_common.best_ns: one loop of at least
``--target`` seconds): for each of an int32 (the plain
message every other row is compared with), an int past 32 bits, each typed
value of quillmere.values and a message of an int64, a double and a MIDI
message,

* **encode**: ``OscMessage(address, *args).to_datagram()`` and
  ``quillmere.osc.message_datagram(address, args)`` (the clients'
  send_message path), beside python-osc's ``OscMessageBuilder`` given the
  type tag of each argument;
* **decode**: ``OscMessage.from_datagram(datagram)`` beside python-osc's
  ``OscMessage(datagram).params``.

python-osc's builder writes only ``h d m r`` of these and its parser reads
``h d m r t``: its other cells are "–". Before anything is timed every
writer's bytes are compared with the expected datagram and every reader's
values with the values written.

Drain rows, in CPU ns per message: a full receive queue on 127.0.0.1 of the
same messages to the 100 addresses of bench_udp.py, drained by the threaded
``OscServer`` (bench_drain.py's round: the receiving thread's CPU time) and
by ``AsyncOscUdpServer`` (bench_aio.py's round), for an int32, an int past
32 bits, a message of an int32, a float and an int32, and one of an int64, a
double and a MIDI message. Rounds of each message are interleaved; the
figure is the median. The ratio column is a row over its plain twin.

``--quick`` runs every case once, briefly, only to check that it works.
"""

from __future__ import annotations

import argparse
import json
import platform
import statistics
import sys
from typing import Any, Callable, Optional

import quillmere
from quillmere import OscMessage
from quillmere.osc import message_datagram
from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag
import bench_aio
import bench_drain
import bench_udp
from bench_common import best_ns, machine_line

try:
    from pythonosc import osc_message as pythonosc_message
    from pythonosc import osc_message_builder as pythonosc_builder

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    pythonosc_message = pythonosc_builder = None  # type: ignore[assignment]
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

ADDRESS = "/ts"
TIMETAG = (3_900_000_000 << 32) | 0x8000_0000
PLAIN = "int32"

# name: (quillmere's arguments, python-osc's (tag, value) pairs to write or
# None, what python-osc's parser gives back or None)
CASES: dict[str, tuple[tuple[Any, ...], Optional[list[tuple[str, Any]]], Optional[list[Any]]]] = {
    PLAIN: ((1_700_000_000,), [("i", 1_700_000_000)], [1_700_000_000]),
    "int past 32 bits": ((1_700_000_000_000,), [("h", 1_700_000_000_000)], [1_700_000_000_000]),
    "Int64": ((Int64(5),), [("h", 5)], [5]),
    "Double": ((Double(0.5),), [("d", 0.5)], [0.5]),
    "TimeTag": ((TimeTag(TIMETAG),), None, None),  # python-osc reads t as a datetime, not the tag
    "Char": ((Char("x"),), None, None),
    "Symbol": ((Symbol("freq"),), None, None),
    "Midi": ((Midi(1, 0x90, 60, 127),), [("m", (1, 0x90, 60, 127))], [(1, 0x90, 60, 127)]),
    "Rgba": ((Rgba(255, 128, 0),), [("r", 0xFF8000FF)], [0xFF8000FF]),
    "Impulse": ((Impulse(),), None, None),
    "int64, double, MIDI": ((2**40, Double(0.5), Midi(1, 0x90, 60, 127)),
                            [("h", 2**40), ("d", 0.5), ("m", (1, 0x90, 60, 127))],
                            [2**40, 0.5, (1, 0x90, 60, 127)]),
}

# Drain messages: name, its plain twin, the arguments.
DRAINS: dict[str, tuple[str, tuple[Any, ...]]] = {
    PLAIN: (PLAIN, (7,)),
    "int past 32 bits": (PLAIN, (1_700_000_000_000,)),
    "int32, float, int32": ("int32, float, int32", (7, 0.5, 9)),
    "int64, double, MIDI": ("int32, float, int32", (2**40, Double(0.5), Midi(1, 0x90, 60, 127))),
}


def read_back(args: tuple[Any, ...]) -> list[Any]:
    """The values a reader gives for ``args``: h and d read as plain numbers."""
    return [value.value if type(value) in (Int64, Double) else value for value in args]


def pythonosc_writer(pairs: list[tuple[str, Any]]) -> Callable[[], bytes]:
    builder_class = pythonosc_builder.OscMessageBuilder

    def write() -> bytes:
        builder = builder_class(ADDRESS)
        for tag, value in pairs:
            builder.add_arg(value, tag)
        return builder.build().dgram  # type: ignore[no-any-return]

    return write


def codec_calls() -> dict[str, dict[str, Callable[[], Any]]]:
    """Every case's timed calls, each checked first."""
    calls: dict[str, dict[str, Callable[[], Any]]] = {}
    for name, (args, pairs, parsed) in CASES.items():
        datagram = OscMessage(ADDRESS, *args).to_datagram()
        writers: dict[str, Callable[[], bytes]] = {
            "to_datagram": lambda args=args: OscMessage(ADDRESS, *args).to_datagram(),
            "message_datagram": lambda args=args: message_datagram(ADDRESS, args),
        }
        if pairs is not None and not PYTHONOSC_MISSING:
            writers["python-osc encode"] = pythonosc_writer(pairs)
        for label, write in writers.items():
            if write() != datagram:
                raise SystemExit(f"{name}: {label} wrote {write()!r}, not {datagram!r}")
        read = OscMessage.from_datagram
        if list(read(datagram).args) != read_back(args):
            raise SystemExit(f"{name}: from_datagram read {read(datagram)!r}")
        row: dict[str, Callable[[], Any]] = {**writers, "from_datagram": lambda d=datagram: read(d)}
        if parsed is not None and not PYTHONOSC_MISSING:
            parse = pythonosc_message.OscMessage
            if parse(datagram).params != parsed:
                raise SystemExit(f"{name}: python-osc read {parse(datagram).params!r}")
            row["python-osc decode"] = lambda d=datagram: parse(d).params
        calls[name] = row
    return calls


def codec_rows(repeat: int, target: float) -> dict[str, dict[str, Any]]:
    """The best of ``repeat`` rounds, each round timing every call of every
    case once, so that a slower spell of the machine touches every row."""
    calls = codec_calls()
    rows: dict[str, dict[str, Any]] = {name: {} for name in calls}
    for _round in range(repeat):
        for name, row in calls.items():
            for label, call in row.items():
                figure = best_ns(call, 1, target)
                rows[name][label] = min(rows[name].get(label, figure), figure)
    return rows


def drain_datagrams(args: tuple[Any, ...]) -> list[bytes]:
    return [OscMessage(address, *args).to_datagram() for address in bench_udp.ADDRESSES]


def check_drains(datagrams: list[bytes]) -> str:
    """Empty if both servers hand every message's address and values on as read."""
    want = [(message.address, list(message.args)) for message in map(OscMessage.from_datagram, datagrams)]
    tally = bench_udp.Tally(len(datagrams))
    with bench_udp.Serving(bench_udp.QuillmereTarget(), "check", tally,
                           lambda port: bench_udp.fill(port, datagrams, len(datagrams))):
        tally.done.wait(bench_udp.WAIT)
    if [(address, list(values)) for address, values in tally.calls] != want:
        return "OscServer handed on other values"
    result = bench_aio.run_round(bench_aio.QuillmereTarget(), datagrams, len(datagrams), record=True)
    if [(address, list(values)) for address, values in result["tally"].calls] != want:
        return "AsyncOscUdpServer handed on other values"
    return ""


def drain_rows(rounds: int, count: int) -> dict[str, dict[str, Any]]:
    datagrams = {name: drain_datagrams(args) for name, (_plain, args) in DRAINS.items()}
    for name, sent in datagrams.items():
        problem = check_drains(sent)
        if problem:
            raise SystemExit(f"drain {name}: {problem}")
    _granted, held = bench_udp.queue_capacity(max(datagrams.values(), key=lambda d: len(d[0])))
    count = max(1, min(count, int(held * 0.8)))
    samples: dict[str, dict[str, list[float]]] = {name: {"threaded": [], "asyncio": []} for name in DRAINS}
    errors: list[str] = []
    for _round in range(rounds):
        for name, sent in datagrams.items():
            threaded = bench_drain.python_round(bench_udp.QuillmereTarget(), sent, count)
            aio = bench_aio.run_round(bench_aio.QuillmereTarget(), sent, count)
            for label, result in (("threaded", threaded), ("asyncio", aio)):
                if "error" in result:
                    errors.append(f"{name}, {label}: {result['error']}")
                else:
                    samples[name][label].append(result["cpu_ns"])
    for error in errors:
        print(f"  left out: {error}")
    rows = {name: {label: statistics.median(values) if values else None for label, values in by.items()}
            for name, by in samples.items()}
    rows[PLAIN]["count"] = count
    return rows


def ratio(value: Optional[float], base: Optional[float]) -> str:
    return "–" if value is None or not base else f"{value / base:.2f}×"


def cell(value: Optional[float]) -> str:
    return "–" if value is None else f"{value:,.0f}"


def report(codec: dict[str, dict[str, Any]], drains: dict[str, dict[str, Any]]) -> None:
    plain = codec[PLAIN]
    print("\ncodec, ns per message (in brackets: python-osc over quillmere; over int32: the row over the int32 row)")
    print("| case | to_datagram | message_datagram | python-osc encode | over int32 "
          "| from_datagram | python-osc decode | over int32 |")
    print("|---|---|---|---|---|---|---|---|")
    for name, row in codec.items():
        peer_encode, peer_decode = row.get("python-osc encode"), row.get("python-osc decode")
        encode_peer = f"{cell(peer_encode)} ({ratio(peer_encode, row['to_datagram'])})" if peer_encode else "–"
        decode_peer = f"{cell(peer_decode)} ({ratio(peer_decode, row['from_datagram'])})" if peer_decode else "–"
        print(f"| {name} | {cell(row['to_datagram'])} | {cell(row['message_datagram'])} | {encode_peer} "
              f"| {ratio(row['to_datagram'], plain['to_datagram'])} | {cell(row['from_datagram'])} "
              f"| {decode_peer} | {ratio(row['from_datagram'], plain['from_datagram'])} |")
    print(f"\ndrain, CPU ns per message ({drains[PLAIN]['count']:,} queued; median of rounds; "
          "in brackets: over its plain twin)")
    print("| message | OscServer | AsyncOscUdpServer |")
    print("|---|---|---|")
    for name, (twin, _args) in DRAINS.items():
        row, base = drains[name], drains[twin]
        print(f"| {name} | {cell(row['threaded'])} ({ratio(row['threaded'], base['threaded'])}) "
              f"| {cell(row['asyncio'])} ({ratio(row['asyncio'], base['asyncio'])}) |")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="every case once, briefly, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--target", type=float, default=0.1, help="seconds per timing loop")
    parser.add_argument("--rounds", type=int, default=5, help="drain rounds of each message, interleaved")
    parser.add_argument("--count", type=int, default=20_000, help="datagrams per drain round, at most")
    parser.add_argument("--no-pin", action="store_true", help="leave the receivers on any CPU")
    args = parser.parse_args(argv)
    if args.quick:
        args.repeat, args.target, args.rounds, args.count = 1, 0.0, 1, 1000
    cpus = bench_udp.plan_cpus(not args.no_pin)
    print(f"Python {platform.python_version()} on {machine_line()}; quillmere {quillmere.__version__}; {cpus}")
    if PYTHONOSC_MISSING:
        print(f"  python-osc: {PYTHONOSC_MISSING}")
    codec = codec_rows(args.repeat, args.target)
    drains = drain_rows(args.rounds, args.count)
    report(codec, drains)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"python": platform.python_version(), "machine": machine_line(),
                       "codec": codec, "drain": drains}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
