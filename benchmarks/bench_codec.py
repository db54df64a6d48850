"""Encode/decode speed of quillmere against python-osc and oscpy.

Run:  python benchmarks/bench_codec.py [--seed N] [--repeat N] [--target SECONDS]

Every message shape is built from seeded random data. Before anything is
timed, each library's encoder output is decoded and compared with the values
that went in, and each library's decoder is run on quillmere's datagram and
compared too, so a wrong (or faster because incomplete) result is never timed.
A library that cannot express a shape (oscpy has no arrays and no standard
blobs) is left out of that shape's rows, and the table says so.
"""

from __future__ import annotations

import argparse
import math
import platform
import random
import struct
import sys
import timeit
from typing import Any, Callable

import quillmere
from quillmere import OscBundle, OscMessage, _osc

try:
    from pythonosc.osc_bundle import OscBundle as PyOscBundle
    from pythonosc.osc_bundle_builder import OscBundleBuilder
    from pythonosc.osc_message import OscMessage as PyOscMessage
    from pythonosc.osc_message_builder import OscMessageBuilder

    PYTHONOSC_ERROR = None
except Exception as exc:  # pragma: no cover - depends on the environment
    PYTHONOSC_ERROR = f"{type(exc).__name__}: {exc}"

try:
    from oscpy import parser as oscpy_parser

    # Smoke test: oscpy 0.6 was written for older Pythons; make sure it still works.
    _probe, _ = oscpy_parser.format_message(b"/p", [1, 2.0, "s"], encoding="utf8")
    assert oscpy_parser.read_message(_probe, encoding="utf8")[2] == [1, 2.0, "s"]
    OSCPY_ERROR = None
except Exception as exc:  # pragma: no cover - depends on the environment
    oscpy_parser = None
    OSCPY_ERROR = f"{type(exc).__name__}: {exc}"

BUNDLE_HEADER = b"#bundle\x00"
NTP_TO_UNIX = 2208988800


# ---------------------------------------------------------------- seeded data

def f32(value: float) -> float:
    return struct.unpack(">f", struct.pack(">f", value))[0]


def rand_int(rng: random.Random) -> int:
    return rng.randint(-(2**31) + 1, 2**31 - 1)  # -2**31 makes python-osc write 'h'


def rand_float(rng: random.Random) -> float:
    # Already single precision, so every library reads back exactly what went in.
    return f32(rng.uniform(-1e6, 1e6))


def rand_str(rng: random.Random, low: int = 3, high: int = 16) -> str:
    return "".join(rng.choices("abcdefghijklmnopqrstuvwxyz_", k=rng.randint(low, high)))


def rand_address(rng: random.Random) -> str:
    return "/" + "/".join(rand_str(rng, 3, 8) for _ in range(rng.randint(1, 3)))


def rand_blob(rng: random.Random, size: int) -> bytes:
    # No zero byte: a blob that is not itself an OSC message stays bytes in
    # quillmere (each library then returns the same value). quillmere still
    # makes its nested-message attempt, which is part of its decode cost.
    return bytes(rng.randint(1, 255) for _ in range(size))


def make_shapes(seed: int) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    small = (rand_address(rng), [rand_int(rng), rand_float(rng), rand_str(rng)])
    medium = (rand_address(rng), [
        rand_int(rng), rand_float(rng), rand_str(rng), rand_blob(rng, 32), True,
        None, [rand_int(rng), rand_float(rng), rand_str(rng)], False, rand_int(rng), rand_str(rng),
    ])
    large = (rand_address(rng), [rand_float(rng) for _ in range(100)])
    bundle_messages = [
        (rand_address(rng), [rand_int(rng), rand_float(rng), rand_str(rng)]) for _ in range(10)
    ]
    # A binary fraction of a second: exact in every library's time arithmetic.
    timestamp = 1_700_000_000 + rng.randrange(2**20) / 1024
    return [
        {"name": "small", "what": "address + i f s", "kind": "message", "message": small},
        {"name": "medium", "what": "10 args incl. 32 B blob, array", "kind": "message",
         "message": medium, "oscpy": "no arrays; blobs not OSC 1.0"},
        {"name": "large", "what": "100 floats", "kind": "message", "message": large},
        {"name": "bundle", "what": "10 messages of i f s", "kind": "bundle",
         "messages": bundle_messages, "timestamp": timestamp},
    ]


# ---------------------------------------------------- per-library operations
# Each library gets encode(shape) -> bytes and decode(bytes) -> normalised
# value: (address, args) for a message, (timestamp, [(address, args), ...])
# for a bundle, arrays as lists.

def q_native_encode_message(address, args):
    return _osc.encode_message(address, *args)


def q_native_decode_message(data):
    return _osc.decode_message(data)


def q_native_encode_bundle(timestamp, messages):
    # The native module writes messages; bundle framing is a few joins.
    tag = quillmere.osc.seconds_to_timetag(timestamp).to_bytes(8, "big")
    parts = [BUNDLE_HEADER, tag]
    for address, args in messages:
        element = _osc.encode_message(address, *args)
        parts.append(len(element).to_bytes(4, "big"))
        parts.append(element)
    return b"".join(parts)


def q_native_decode_bundle(data):
    timestamp, elements = _osc.decode_bundle(data)
    return timestamp, [_osc.decode_message(element) for element in elements]


def q_class_encode_message(address, args):
    return OscMessage(address, *args).to_datagram()


def q_class_decode_message(data):
    return OscMessage.from_datagram(data)


def q_class_encode_bundle(timestamp, messages):
    return OscBundle(timestamp, [OscMessage(a, *args) for a, args in messages]).to_datagram()


def q_class_decode_bundle(data):
    return OscBundle.from_datagram(data)


def py_encode_message(address, args):
    builder = OscMessageBuilder(address)
    for value in args:
        builder.add_arg(value)
    return builder.build().dgram


def py_decode_message(data):
    return PyOscMessage(data)


def py_encode_bundle(timestamp, messages):
    bundle = OscBundleBuilder(timestamp)
    for address, args in messages:
        builder = OscMessageBuilder(address)
        for value in args:
            builder.add_arg(value)
        bundle.add_content(builder.build())
    return bundle.build().dgram


def py_decode_bundle(data):
    return PyOscBundle(data)


def oscpy_encode_message(address, args):
    return oscpy_parser.format_message(address, args, encoding="utf8")[0]


def oscpy_decode_message(data):
    return oscpy_parser.read_message(data, encoding="utf8")


def oscpy_encode_bundle(timestamp, messages):
    # oscpy's format_bundle takes no text encoding for the messages it holds,
    # so its messages carry pre-encoded bytes (see prepare_oscpy_bundle).
    return oscpy_parser.format_bundle(messages, timestamp)[0]


def oscpy_decode_bundle(data):
    return oscpy_parser.read_bundle(data, encoding="utf8")


def normalise(value: Any) -> Any:
    """Lists for arrays, and quillmere/python-osc/oscpy results in one form."""
    if isinstance(value, (list, tuple)):
        return [normalise(v) for v in value]
    return value


def norm_q_message(result) -> tuple:
    if isinstance(result, OscMessage):
        return result.address, normalise(result.args)
    address, contents = result
    return address, normalise(contents)


def norm_q_bundle(result) -> tuple:
    if isinstance(result, OscBundle):
        return result.timestamp, [norm_q_message(m) for m in result.contents]
    timestamp, messages = result
    return timestamp, [norm_q_message(m) for m in messages]


def norm_py_message(message) -> tuple:
    return message.address, normalise(message.params)


def norm_py_bundle(bundle) -> tuple:
    return bundle.timestamp, [norm_py_message(m) for m in bundle]


def norm_oscpy_message(result) -> tuple:
    address, _tags, values, _size = result
    return address.decode("utf8"), normalise(values)


def norm_oscpy_bundle(result) -> tuple:
    timestamp, messages = result
    return timestamp, [norm_oscpy_message(m) for m in messages]


LIBRARIES = [
    # name, message (encode, decode, normalise), bundle (encode, decode, normalise)
    ("quillmere native", (q_native_encode_message, q_native_decode_message, norm_q_message),
     (q_native_encode_bundle, q_native_decode_bundle, norm_q_bundle)),
    ("quillmere classes", (q_class_encode_message, q_class_decode_message, norm_q_message),
     (q_class_encode_bundle, q_class_decode_bundle, norm_q_bundle)),
    ("python-osc", (py_encode_message, py_decode_message, norm_py_message),
     (py_encode_bundle, py_decode_bundle, norm_py_bundle)),
    ("oscpy", (oscpy_encode_message, oscpy_decode_message, norm_oscpy_message),
     (oscpy_encode_bundle, oscpy_decode_bundle, norm_oscpy_bundle)),
]


def available(name: str) -> str | None:
    """None if the library can run, else why not."""
    if name == "python-osc":
        return PYTHONOSC_ERROR
    if name == "oscpy":
        return OSCPY_ERROR
    return None


def encode_args(name: str, shape: dict) -> tuple:
    """The arguments that the library's encoder takes for this shape."""
    if shape["kind"] == "message":
        address, args = shape["message"]
        if name == "oscpy":
            return address.encode(), args
        return address, args
    messages = shape["messages"]
    if name == "oscpy":
        messages = [
            (a.encode(), [v.encode() if isinstance(v, str) else v for v in args])
            for a, args in messages
        ]
    return shape["timestamp"], messages


def expected_value(shape: dict) -> tuple:
    if shape["kind"] == "message":
        address, args = shape["message"]
        return address, normalise(args)
    return shape["timestamp"], [(a, normalise(args)) for a, args in shape["messages"]]


def same(a: Any, b: Any) -> bool:
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return type(a) is type(b) and a == b


# ------------------------------------------------------------------- timing

def time_call(func: Callable, args: tuple, repeat: int, target: float) -> float:
    """Seconds per call: the minimum over `repeat` runs of a loop sized so that
    one run lasts at least `target` seconds (the minimum is the run least
    disturbed by the rest of the machine)."""
    timer = timeit.Timer(lambda: func(*args))
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target:
            break
        number = max(number * 2, int(number * target / max(elapsed, 1e-9) * 1.1))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def run(seed: int, repeat: int, target: float) -> int:
    shapes = make_shapes(seed)
    print(f"quillmere {quillmere.__version__} | Python {platform.python_version()} "
          f"({platform.machine()}) | seed {seed} | min of {repeat} runs of >= {target * 1e3:.0f} ms")
    for name, *_ in LIBRARIES:
        reason = available(name)
        if reason:
            print(f"  {name}: skipped ({reason})")
    print()

    header = (f"{'shape':<7} {'op':<6} {'library':<18} {'µs/op':>9} {'ops/s':>12} "
              f"{'native ×':>9} {'classes ×':>10}")
    print(header)
    print("-" * len(header))
    failures = 0
    notes = []
    for shape in shapes:
        kind = shape["kind"]
        expected = expected_value(shape)
        runnable = []
        for name, message_ops, bundle_ops in LIBRARIES:
            if available(name):
                continue
            if name == "oscpy" and "oscpy" in shape:
                notes.append(f"oscpy left out of '{shape['name']}': {shape['oscpy']}")
                continue
            runnable.append((name, message_ops if kind == "message" else bundle_ops))

        # Reference datagram for the decoders: quillmere's own.
        reference = runnable[0][1][0](*encode_args(runnable[0][0], shape))
        checked = []
        for name, (encode, decode, norm) in runnable:
            datagram = encode(*encode_args(name, shape))
            round_trip = norm_q_bundle(q_native_decode_bundle(datagram)) if kind == "bundle" \
                else norm_q_message(_osc.decode_message(datagram))
            decoded = norm(decode(reference))
            problems = []
            if not same(round_trip, expected):
                problems.append("its encoding decodes to other values")
            if not same(decoded, expected):
                problems.append("it decodes quillmere's datagram to other values")
            if problems:
                failures += 1
                print(f"CHECK FAILED {shape['name']} {name}: {'; '.join(problems)}")
                continue
            if datagram != reference:
                notes.append(f"{name} writes other bytes than quillmere for '{shape['name']}' "
                             f"({len(datagram)} vs {len(reference)} bytes)")
            checked.append((name, encode, decode))

        print(f"# {shape['name']}: {shape['what']}, {len(reference)} bytes")
        for op in ("encode", "decode"):
            results = []
            for name, encode, decode in checked:
                if op == "encode":
                    seconds = time_call(encode, encode_args(name, shape), repeat, target)
                else:
                    seconds = time_call(decode, (reference,), repeat, target)
                results.append((name, seconds))
            native = dict(results).get("quillmere native")
            classes = dict(results).get("quillmere classes")
            for name, seconds in results:
                speed_native = f"{seconds / native:8.1f}×" if native and not name.startswith("quillmere") else ""
                speed_classes = f"{seconds / classes:9.1f}×" if classes and not name.startswith("quillmere") else ""
                print(f"{shape['name']:<7} {op:<6} {name:<18} {seconds * 1e6:9.2f} {1 / seconds:12,.0f} "
                      f"{speed_native:>9} {speed_classes:>10}")
        print()

    print("native × / classes ×: how many times faster quillmere (native functions /"
          " OscMessage, OscBundle classes) is than that library.")
    for note in dict.fromkeys(notes):
        print(f"note: {note}")
    if "oscpy" in [n for n, *_ in LIBRARIES] and not OSCPY_ERROR:
        print("note: oscpy's bundle writer takes no text encoding, so its bundle messages carry "
              "pre-encoded bytes (less work for it than for the others)")
    return 1 if failures else 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per figure (min is kept)")
    parser.add_argument("--target", type=float, default=0.05, help="seconds per timed run")
    options = parser.parse_args(argv)
    return run(options.seed, options.repeat, options.target)


if __name__ == "__main__":
    sys.exit(main())
