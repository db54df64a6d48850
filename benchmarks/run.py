"""quillmere side by side with peer OSC libraries and a floor, in one run.

    python benchmarks/run.py [--quick] [--json FILE] [--seed N] [--repeat N] [--target SECONDS]

Peers (from the ``bench`` extra: ``pip install ".[bench]"``): python-osc,
aiosc, oscpy and osc4py3, each through its own public API for building and
parsing a datagram; a peer that is not installed, or that cannot express a
case (oscpy has no OSC blobs, booleans or nil), sits that case out and the
table says why. The floor is CPython's own ``struct`` module on the same
bytes and values, with each format compiled once beforehand
(``struct.Struct(fmt).pack`` / ``.unpack_from``, not ``struct.pack(fmt, ...)``,
which looks its format up on every call), and a plain ``bytes`` copy of the
same size for the blob case.

Before anything is timed, every encoder's bytes are compared with
quillmere's and every decoder's values with the values that went in, so a
wrong (or faster because incomplete) result is never timed.

Each figure is the best of ``--repeat`` rounds, in nanoseconds per
operation; every row's loop, of about ``--target`` seconds (timeit's
autorange, scaled), runs once in each round, so that load from elsewhere on
the machine slows a round of every row rather than all the loops of a few. The
ratio columns say how many times longer a peer takes than quillmere, and how
many times longer quillmere takes than the floor. ``--quick`` runs every case
once, briefly, only to check that the benchmark still works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import platform
import random
import struct
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

import quillmere
from quillmere import OscMessage, _osc
from quillmere.values import Double, Midi
import timeit

BUNDLE_HEADER = b"#bundle\x00"
IMMEDIATELY = b"\x00" * 7 + b"\x01"


def _optional(name: str) -> tuple[Any, str | None]:
    try:
        return __import__(name, fromlist=["_"]), None
    except Exception as error:  # a peer that is missing or broken sits out
        return None, f"not available ({type(error).__name__})"


pythonosc_builder, PYTHONOSC_MISSING = _optional("pythonosc.osc_message_builder")
pythonosc_message, _ = _optional("pythonosc.osc_message")
pythonosc_bundle, _ = _optional("pythonosc.osc_bundle")
aiosc, AIOSC_MISSING = _optional("aiosc")
oscpy_parser, OSCPY_MISSING = _optional("oscpy.parser")
osc4py3, OSC4PY3_MISSING = _optional("osc4py3.oscbuildparse")

QUILLMERE = "quillmere"
# The package's classes, over the same native calls.
CLASSES = "quillmere, OscMessage"
ELEMENTS = "quillmere, _osc every element"
FLOOR = "floor"
# The floor's calls: a struct.Struct made once, its bound method called.
PACK = "struct.Struct.pack"
UNPACK = "struct.Struct.unpack_from"
PEERS = ("python-osc", "aiosc", "oscpy", "osc4py3")
MISSING = {"python-osc": PYTHONOSC_MISSING, "aiosc": AIOSC_MISSING, "oscpy": OSCPY_MISSING,
           "osc4py3": OSC4PY3_MISSING}
NO_OSCPY_TYPES = "n/a: oscpy has no OSC blobs, booleans or nil"


# ---------------------------------------------------------------- helpers

def padded(text: bytes) -> bytes:
    """text as an OSC string: its bytes and 1 to 4 zero bytes."""
    return text + b"\x00" * (4 - len(text) % 4)


def tags_of(values: list[Any]) -> str:
    out = ","
    for value in values:
        if value is True:
            out += "T"
        elif value is False:
            out += "F"
        elif value is None:
            out += "N"
        elif isinstance(value, int):
            out += "i"
        elif isinstance(value, float):
            out += "f"
        elif isinstance(value, str):
            out += "s"
        elif isinstance(value, bytes):
            out += "b"
        else:
            raise TypeError(value)
    return out


def struct_format(values: list[Any], address: bytes) -> tuple[str, list[Any]]:
    """A struct format and its items that pack to the message's exact bytes."""
    tags = tags_of(values).encode()
    fmt = f">{len(padded(address))}s{len(padded(tags))}s"
    items: list[Any] = [address, tags]
    for value in values:
        if value is True or value is False or value is None:
            continue
        if isinstance(value, int):
            fmt += "i"
            items.append(value)
        elif isinstance(value, float):
            fmt += "f"
            items.append(value)
        elif isinstance(value, str):
            raw = value.encode()
            fmt += f"{len(padded(raw))}s"
            items.append(raw)
        else:
            fmt += f"I{(len(value) + 3) & ~3}s"
            items.extend((len(value), value))
    return fmt, items


def only_plain_types(values: list[Any]) -> bool:
    return all(type(v) in (int, float, str) for v in values)


# ---------------------------------------------------------------- peers

def literal_call(function: str, address: str, values: list[Any], namespace: dict[str, Any]) -> Callable[[], bytes]:
    """A lambda that calls function with the address and values written out,
    as a program that sends this one message would; no * unpacking."""
    arguments = ", ".join(repr(v) for v in [address, *values])
    return eval(f"lambda: {function}({arguments})", namespace)


def peer_encoders(address: str, values: list[Any], literal: bool = False) -> dict[str, Callable[[], bytes] | str]:
    """Each library's way to build the message's datagram. With literal, the
    calls that take the values as arguments have them written out."""
    out: dict[str, Callable[[], bytes] | str] = {}
    args = tuple(values)
    if literal:
        out[QUILLMERE] = literal_call("_osc.encode_message", address, values, {"_osc": _osc})
    else:
        out[QUILLMERE] = lambda: _osc.encode_message(address, *args)
    out[CLASSES] = lambda: OscMessage(address, *args).to_datagram()

    if PYTHONOSC_MISSING:
        out["python-osc"] = PYTHONOSC_MISSING
    else:
        builder_class = pythonosc_builder.OscMessageBuilder

        def pythonosc_encode() -> bytes:
            builder = builder_class(address=address)
            for value in args:
                builder.add_arg(value)
            return builder.build().dgram

        out["python-osc"] = pythonosc_encode

    if AIOSC_MISSING:
        out["aiosc"] = AIOSC_MISSING
    elif literal:
        out["aiosc"] = literal_call("aiosc.pack_message", address, values, {"aiosc": aiosc})
    else:
        out["aiosc"] = lambda: aiosc.pack_message(address, *args)

    if OSCPY_MISSING:
        out["oscpy"] = OSCPY_MISSING
    elif not only_plain_types(values):
        out["oscpy"] = NO_OSCPY_TYPES
    else:
        raw_address = address.encode()
        as_list = list(args)
        out["oscpy"] = lambda: oscpy_parser.format_message(raw_address, as_list, encoding="utf8")[0]

    if OSC4PY3_MISSING:
        out["osc4py3"] = OSC4PY3_MISSING
    else:
        message_class, encode = osc4py3.OSCMessage, osc4py3.encode_packet
        out["osc4py3"] = lambda: bytes(encode(message_class(address, None, args)))
    return out


def peer_decoders() -> dict[str, Callable[[bytes], tuple[str, list[Any]]] | str]:
    """Each library's way to read a message datagram, as (address, values)."""
    out: dict[str, Callable[[bytes], tuple[str, list[Any]]] | str] = {QUILLMERE: _osc.decode_message}

    # Timed as it is called; the check reads the message's fields.
    out[CLASSES] = OscMessage.from_datagram  # type: ignore[assignment]
    if PYTHONOSC_MISSING:
        out["python-osc"] = PYTHONOSC_MISSING
    else:
        message_class = pythonosc_message.OscMessage

        def pythonosc_decode(data: bytes) -> tuple[str, list[Any]]:
            message = message_class(data)
            return message.address, message.params

        out["python-osc"] = pythonosc_decode
    out["aiosc"] = AIOSC_MISSING or aiosc.parse_message
    if OSCPY_MISSING:
        out["oscpy"] = OSCPY_MISSING
    else:
        def oscpy_decode(data: bytes) -> tuple[str, list[Any]]:
            address, _, values, _ = oscpy_parser.read_message(data, encoding="utf8")
            return address.decode(), values

        out["oscpy"] = oscpy_decode
    if OSC4PY3_MISSING:
        out["osc4py3"] = OSC4PY3_MISSING
    else:
        decode = osc4py3.decode_packet

        def osc4py3_decode(data: bytes) -> tuple[str, list[Any]]:
            message = decode(data)
            return message.addrpattern, list(message.arguments)

        out["osc4py3"] = osc4py3_decode
    return out


def fields(decoded: Any) -> Any:
    """(address, values) of what a decoder returned: a pair, or an OscMessage."""
    if isinstance(decoded, OscMessage):
        return decoded.address, list(decoded.args)
    return decoded


def normalise(value: Any) -> Any:
    """Values as every library returns them: memoryview blobs to bytes."""
    if isinstance(value, memoryview):
        return value.tobytes()
    if isinstance(value, (list, tuple)):
        return [normalise(v) for v in value]
    if isinstance(value, OscMessage):
        return normalise(["msg", value.address, list(value.args)])
    return value


# ---------------------------------------------------------------- timing

class Timing:
    """One call's time in ns: the best of the rounds Bench.measure times it in."""

    def __init__(self, call: Callable[[], Any]) -> None:
        self.timer = timeit.Timer(call)
        self.number = 3
        self.ns = math.inf

    def calibrate(self, target: float) -> None:
        """A loop count that makes a loop last about ``target`` seconds."""
        number, elapsed = self.timer.autorange()
        # autorange stops at 0.2 s; scale the loop to the target length.
        self.number = max(1, int(number * target / max(elapsed, 1e-9)))

    def run(self) -> None:
        self.ns = min(self.ns, self.timer.timeit(self.number) / self.number * 1e9)


@dataclass
class Row:
    name: str
    # A Timing until Bench.measure has run, then its ns.
    ns: Any = None
    note: str = ""


@dataclass
class Case:
    title: str
    rows: list[Row] = field(default_factory=list)
    unit: str = "ns/op"


class Bench:
    """Collects the calls to time; measure() then times them all in
    ``repeat`` rounds, every call once a round, so that a burst of load on
    the machine slows one round of every row, not every loop of a few rows."""

    def __init__(self, repeat: int, target: float) -> None:
        self.repeat = repeat
        self.target = target
        self.cases: list[Case] = []
        self.timings: list[Timing] = []
        # Rows made from other rows' times, added once those are known.
        self.finishers: list[Callable[[], None]] = []

    def time(self, call: Callable[[], Any]) -> Timing:
        timing = Timing(call)
        self.timings.append(timing)
        return timing

    def measure(self) -> None:
        if self.target > 0:
            for timing in self.timings:
                timing.calibrate(self.target)
        for _ in range(self.repeat):
            for timing in self.timings:
                timing.run()
        for case in self.cases:
            for row in case.rows:
                if isinstance(row.ns, Timing):
                    row.ns = row.ns.ns
        for finish in self.finishers:
            finish()

    def encode_case(self, title: str, address: str, values: list[Any], floor: Callable[[], bytes] | None = None,
                    floor_note: str = "", literal: bool = False) -> bytes:
        expected = _osc.encode_message(address, *values)
        case = Case(title)
        for name, encode in peer_encoders(address, values, literal).items():
            case.rows.append(self._row(name, encode, lambda e: e() == expected))
        if floor is not None:
            assert floor() == expected, "the floor does not build the same bytes"
            case.rows.append(Row(FLOOR, self.time(floor), floor_note))
        self.cases.append(case)
        return expected

    def decode_case(self, title: str, datagram: bytes, address: str, values: list[Any],
                    floor: Callable[[], Any] | None = None, floor_note: str = "",
                    decoders: dict[str, Any] | None = None) -> None:
        case = Case(title)
        want = (address, normalise(values))
        for name, decode in (decoders or peer_decoders()).items():
            if name == "oscpy" and not only_plain_types(values) and not isinstance(decode, str):
                decode = NO_OSCPY_TYPES
            case.rows.append(self._row(
                name, (lambda d=decode: d(datagram)) if callable(decode) else decode,
                lambda d: (lambda got: (got[0], normalise(list(got[1]))) == want)(fields(d()))))
        if floor is not None:
            case.rows.append(Row(FLOOR, self.time(floor), floor_note))
        self.cases.append(case)

    def _row(self, name: str, call: Callable[[], Any] | str, check: Callable[[Callable[[], Any]], bool]) -> Row:
        if isinstance(call, str):
            return Row(name, None, call)
        try:
            ok = check(call)
        except Exception as error:
            return Row(name, None, f"failed: {type(error).__name__}: {error}"[:70])
        if not ok:
            return Row(name, None, "gives a different result; not timed")
        return Row(name, self.time(call))


# ---------------------------------------------------------------- cases

def mixed_values(rng: random.Random, count: int, with_extras: bool = True) -> list[Any]:
    """count seeded values cycling through int, float, str (and blob, T, F, N)."""
    kinds = "ifsbTFN" if with_extras else "ifs"
    values: list[Any] = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        if kind == "i":
            values.append(rng.randrange(-2**31, 2**31))
        elif kind == "f":
            values.append(struct.unpack(">f", struct.pack(">f", rng.uniform(-1e6, 1e6)))[0])
        elif kind == "s":
            values.append("".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randrange(1, 12))))
        elif kind == "b":
            values.append(rng.randbytes(rng.randrange(1, 24)))
        else:
            values.append({"T": True, "F": False, "N": None}[kind])
    return values


def run_cases(bench: Bench, seed: int) -> None:
    rng = random.Random(seed)

    # (1), (2): the small message.
    small = ["/foo", 1000, "hi", 0.5]
    small_struct = struct.Struct(">8s8si4sf")
    small_bytes = bench.encode_case(
        "(1) encode /foo 1000 'hi' 0.5", small[0], small[1:],
        floor=lambda pack=small_struct.pack: pack(b"/foo", b",isf", 1000, b"hi", 0.5),
        floor_note=PACK, literal=True)
    bench.decode_case(
        "(2) decode /foo 1000 'hi' 0.5", small_bytes, small[0], small[1:],
        floor=lambda unpack=small_struct.unpack_from: unpack(small_bytes), floor_note=UNPACK)

    # (3): twenty mixed arguments, both ways.
    mixed = mixed_values(rng, 20)
    fmt, items = struct_format(mixed, b"/mixed/twenty")
    mixed_struct = struct.Struct(fmt)
    mixed_bytes = bench.encode_case("(3a) encode 20 mixed arguments", "/mixed/twenty", mixed,
                                    floor=lambda pack=mixed_struct.pack: pack(*items), floor_note=PACK)
    bench.decode_case("(3b) decode 20 mixed arguments", mixed_bytes, "/mixed/twenty", mixed,
                      floor=lambda unpack=mixed_struct.unpack_from: unpack(mixed_bytes), floor_note=UNPACK)

    # (4): a 64 KiB blob, both ways; the floor is a plain copy of that many bytes.
    blob = rng.randbytes(64 * 1024)
    source = bytearray(blob)
    blob_bytes = bench.encode_case("(4a) encode a 64 KiB blob", "/blob", [blob],
                                   floor=None)
    bench.cases[-1].rows.append(Row(FLOOR, bench.time(lambda: bytes(source)), "bytes(bytearray) of 64 KiB"))
    bench.decode_case("(4b) decode a 64 KiB blob", blob_bytes, "/blob", [blob])
    bench.cases[-1].rows.append(Row(FLOOR, bench.time(lambda: bytes(source)), "bytes(bytearray) of 64 KiB"))

    # (5): a bundle of 32 messages.
    bundle_case(bench, rng)

    # (6): a message whose blob nests a message three levels deep.
    nested_case(bench)

    # (7): scaling with the number of arguments.
    scaling_case(bench, rng)

    # (8): types beyond the native module's, through the classes.
    extended_cases(bench)


def bundle_case(bench: Bench, rng: random.Random) -> None:
    messages = [(f"/track/{i}/level", mixed_values(rng, 3, with_extras=False)) for i in range(32)]
    elements = [_osc.encode_message(address, *values) for address, values in messages]
    datagram = BUNDLE_HEADER + IMMEDIATELY + b"".join(len(e).to_bytes(4, "big") + e for e in elements)
    want = [(address, values) for address, values in messages]
    fmt = ">8sQ" + "".join(f"I{len(e)}s" for e in elements)

    def parse_with(decode_message: Callable[[bytes], tuple[str, list[Any]]]) -> Callable[[bytes], Any]:
        return lambda element: decode_message(element)

    case = Case("(5) decode a bundle of 32 messages")

    def quillmere_bundle() -> Any:
        return _osc.decode_bundle(datagram)

    def quillmere_full() -> Any:
        return quillmere.decode_datagram(datagram)

    def quillmere_elements() -> Any:
        decode_message = _osc.decode_message
        return [decode_message(element) for element in _osc.decode_bundle(datagram)[1]]

    checks: dict[str, tuple[Callable[[], Any] | str, Callable[[Any], list[Any]]]] = {
        QUILLMERE: (quillmere_bundle, lambda r: [_osc.decode_message(e) for e in r[1]]),
        ELEMENTS: (quillmere_elements, lambda r: r),
        "quillmere, decode_datagram": (
            quillmere_full, lambda r: [(m.address, list(m.args)) for m in r.contents]),
    }
    if PYTHONOSC_MISSING:
        checks["python-osc"] = (PYTHONOSC_MISSING, list)
    else:
        bundle_class = pythonosc_bundle.OscBundle
        checks["python-osc"] = (lambda: bundle_class(datagram),
                                lambda r: [(m.address, m.params) for m in r])
    checks["aiosc"] = (AIOSC_MISSING or (lambda: list(aiosc.parse_bundle(datagram))), list)
    if OSCPY_MISSING:
        checks["oscpy"] = (OSCPY_MISSING, list)
    else:
        checks["oscpy"] = (lambda: oscpy_parser.read_bundle(datagram, encoding="utf8"),
                           lambda r: [(a.decode(), v) for a, _, v, _ in r[1]])
    if OSC4PY3_MISSING:
        checks["osc4py3"] = (OSC4PY3_MISSING, list)
    else:
        decode = osc4py3.decode_packet
        checks["osc4py3"] = (lambda: decode(datagram),
                             lambda r: [(m.addrpattern, list(m.arguments)) for m in r.elements])
    for name, (call, view) in checks.items():
        case.rows.append(bench._row(
            name, call, lambda c, view=view: [(a, normalise(list(v))) for a, v in view(c())] == want))
    case.rows[0].note = "elements as bytes"
    unpack = struct.Struct(fmt).unpack_from
    case.rows.append(Row(FLOOR, bench.time(lambda: unpack(datagram)), UNPACK))
    bench.cases.append(case)


def nested_case(bench: Bench) -> None:
    # /l0 7 <blob: /l1 6 <blob: /l2 5 <blob: /l3 4>>>
    inner = _osc.encode_message("/l3", 4)
    chain = [inner]
    for level, number in ((2, 5), (1, 6), (0, 7)):
        chain.append(_osc.encode_message(f"/l{level}", number, chain[-1]))
    datagram = chain[-1]
    want = ("/l0", [7, ("msg", "/l1", [6, ("msg", "/l2", [5, ("msg", "/l3", [4])])])])

    # Peers return a blob as bytes; reading the nested messages is the
    # caller's work, done here with the peer's own parser at each level.
    def nesting(decode: Callable[[bytes], tuple[str, list[Any]]]) -> Callable[[bytes], tuple[str, list[Any]]]:
        def read(data: bytes) -> tuple[str, list[Any]]:
            address, values = decode(data)
            return address, [("msg", *read(bytes(v))) if isinstance(v, (bytes, memoryview)) else v
                             for v in values]
        return read

    decoders: dict[str, Any] = {}
    for name, decode in peer_decoders().items():
        if name in (QUILLMERE, CLASSES) or isinstance(decode, str):
            decoders[name] = decode
        elif name == "oscpy":
            decoders[name] = NO_OSCPY_TYPES
        else:
            decoders[name] = nesting(decode)
    # Each level is address, tags, int and the blob's size field: 16 bytes.
    offsets = [0, 16, 32, 48]
    unpacks = [struct.Struct(f).unpack_from for f in (">4s4siI", ">4s4siI", ">4s4siI", ">4s4si")]

    def floor() -> Any:
        return [unpack(datagram, o) for unpack, o in zip(unpacks, offsets)]

    bench.decode_case("(6) decode a message nested 3 levels in blobs", datagram, want[0], want[1],
                      floor=floor, floor_note=f"{UNPACK} at each level", decoders=decoders)


def extended_cases(bench: Bench) -> None:
    """An int64, a double and a MIDI message: the native codec (_osc) refuses
    them; the classes write and read them natively (_packets)."""
    values = [2**40, Double(0.5), Midi(1, 0x90, 60, 127)]
    message = OscMessage("/x", *values)
    datagram = message.to_datagram()
    fmt = ">4s8sqd4B"
    items = (b"/x", b",hdm", 2**40, 0.5, 1, 0x90, 60, 127)
    extended_struct = struct.Struct(fmt)
    assert extended_struct.pack(*items) == datagram

    encode = Case("(8a) encode an int64, a double and a MIDI message")
    encode.rows.append(bench._row(CLASSES, lambda: OscMessage("/x", *values).to_datagram(), lambda c: c() == datagram))
    if PYTHONOSC_MISSING:
        encode.rows.append(Row("python-osc", None, PYTHONOSC_MISSING))
    else:
        builder_class = pythonosc_builder.OscMessageBuilder

        def pythonosc_encode() -> bytes:
            builder = builder_class("/x")
            builder.add_arg(2**40, "h")
            builder.add_arg(0.5, "d")
            builder.add_arg((1, 0x90, 60, 127), "m")
            return builder.build().dgram  # type: ignore[no-any-return]

        encode.rows.append(bench._row("python-osc", pythonosc_encode, lambda c: c() == datagram))
    encode.rows.append(Row(FLOOR, bench.time(lambda pack=extended_struct.pack: pack(*items)), PACK))
    bench.cases.append(encode)

    decode = Case("(8b) decode an int64, a double and a MIDI message")
    decode.rows.append(bench._row(CLASSES, lambda: quillmere.decode_datagram(datagram),
                                  lambda c: list(c().args) == [2**40, 0.5, Midi(1, 0x90, 60, 127)]))
    if PYTHONOSC_MISSING:
        decode.rows.append(Row("python-osc", None, PYTHONOSC_MISSING))
    else:
        message_class = pythonosc_message.OscMessage
        decode.rows.append(bench._row("python-osc", lambda: message_class(datagram).params,
                                      lambda c: c() == [2**40, 0.5, (1, 0x90, 60, 127)]))
    decode.rows.append(Row(FLOOR, bench.time(lambda unpack=extended_struct.unpack_from: unpack(datagram)), UNPACK))
    bench.cases.append(decode)


def scaling_case(bench: Bench, rng: random.Random) -> None:
    # Cost per argument is the slope over the one-argument call: the first
    # argument also brings costs that come once per call (the *contents tuple
    # that the binding builds, which is a shared empty tuple when there are
    # none), so the one-argument row is measured over the call with none.
    # All calls pass their arguments the same way, with *.
    values = mixed_values(rng, 1000, with_extras=False)
    for direction in ("encode", "decode"):
        case = Case(f"(7{direction[0]}) {direction}: cost per argument", unit="ns/argument")
        timings: dict[int, Timing] = {}
        for count in (0, 1, 10, 100, 1000):
            args = tuple(values[:count])
            datagram = _osc.encode_message("/scale", *args)
            if direction == "encode":
                timings[count] = bench.time(lambda args=args: _osc.encode_message("/scale", *args))
            else:
                timings[count] = bench.time(lambda datagram=datagram: _osc.decode_message(datagram))

        def finish(case: Case = case, timings: dict[int, Timing] = timings) -> None:
            totals = {count: timing.ns for count, timing in timings.items()}
            case.rows.append(Row("1 argument", totals[1] - totals[0],
                                 f"over no arguments; {totals[1]:.1f} ns for the whole call"))
            for count in (10, 100, 1000):
                case.rows.append(Row(f"{count} arguments", (totals[count] - totals[1]) / (count - 1),
                                     f"{totals[count] / count:.1f} ns/argument with the call's own cost"))

        bench.finishers.append(finish)
        bench.cases.append(case)


# ---------------------------------------------------------------- report

def report(bench: Bench) -> dict[str, Any]:
    out: dict[str, Any] = {"cases": []}
    for case in bench.cases:
        ours = next((r.ns for r in case.rows if r.name == QUILLMERE), None)
        floor = next((r.ns for r in case.rows if r.name == FLOOR), None)
        # The classes are compared with _osc alone doing the same work.
        native_name, native = next(((r.name, r.ns) for r in case.rows if r.name == ELEMENTS), (QUILLMERE, ours))
        print(f"\n{case.title}")
        if case.unit == "ns/argument":
            print(f"  {'':28} {'ns/argument':>12}  (slope over the one-argument call)")
        else:
            print(f"  {'':28} {'ns/op':>12} {'x quillmere':>12}   note")
        rows = []
        for row in case.rows:
            entry: dict[str, Any] = {"name": row.name, case.unit: row.ns, "note": row.note}
            if row.ns is None:
                print(f"  {row.name:28} {'-':>12} {'':>12}   {row.note}")
            elif case.unit == "ns/argument":
                print(f"  {row.name:28} {row.ns:12.1f}   {row.note}")
            else:
                ratio = ""
                if ours and row.name not in (QUILLMERE, FLOOR) and not row.name.startswith("quillmere,"):
                    entry["peer_over_quillmere"] = row.ns / ours
                    ratio = f"{row.ns / ours:11.1f}x"
                note = row.note
                if row.name.startswith("quillmere,") and row.name != native_name and native:
                    entry["over_native"] = row.ns / native
                    note = f"{row.ns / native:.2f}x {native_name}"
                if row.name == FLOOR and ours:
                    entry["quillmere_over_floor"] = ours / row.ns
                    note = f"{note}; quillmere takes {ours / row.ns:.2f}x the floor"
                print(f"  {row.name:28} {row.ns:12.0f} {ratio:>12}   {note}")
            rows.append(entry)
        out["cases"].append({"title": case.title, "unit": case.unit, "rows": rows,
                             "quillmere_ns": ours, "floor_ns": floor})
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short run of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    # Many short rounds: on a shared machine the best of many short loops
    # lands in a quiet moment far more often than the best of a few long ones.
    parser.add_argument("--repeat", type=int, default=40)
    parser.add_argument("--target", type=float, default=0.01, help="seconds per timed loop")
    args = parser.parse_args(argv)
    repeat, target = (1, 0.0) if args.quick else (args.repeat, args.target)

    bench = Bench(repeat, target)
    versions = {"quillmere": quillmere.__version__}
    for dist in ("python-osc", "aiosc", "oscpy", "osc4py3"):
        try:
            from importlib.metadata import version
            versions[dist] = version(dist)
        except Exception:
            versions[dist] = None
    machine = f"{platform.machine()}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"
    print(f"Python {platform.python_version()} on {machine}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items() if v))
    print(f"seed {args.seed}; best of {repeat} interleaved rounds, one loop of about {target} s per row each")
    run_cases(bench, args.seed)
    bench.measure()
    figures = report(bench)
    if args.json:
        figures.update({
            "date": datetime.date.today().isoformat(), "python": platform.python_version(),
            "machine": machine, "versions": versions, "seed": args.seed, "repeat": repeat,
            "target": target, "quick": args.quick,
        })
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(figures, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
