"""Start-up: the wall time of whole processes, from spawn to exit.

    python benchmarks/bench_startup.py [--quick] [--json FILE] [--rounds N] [--python PATH]

Each row is one command run as a new process (as hyperfine does), in N
interleaved rounds (the rows in a fresh seeded order each round, after one
round that is not counted); the figures are the median, the fastest and the
spread between the 25th and 75th percentiles, in ms, and the median's excess
over bare ``python -c pass`` in the same run. Rows:

* ``python -c pass``: the interpreter alone;
* ``import quillmere``, ``import quillmere.udp``;
* ``python -m quillmere send`` and the ``quillmere`` console script: one
  message, ``/foo 1000 "hi" 0.5``, to a UDP port on 127.0.0.1;
* python-osc's ``SimpleUDPClient(...).send_message(...)`` as a one-liner,
  sending the same message;
* liblo's ``oscsend`` sending the same message (skipped, with a note, where
  it is not installed).

It measures the quillmere that the interpreter imports, from a directory
outside the source tree: an editable install rebuilds or checks its native
modules on import and is much slower to start than a wheel, so measure a
regular install (``pip install .``). Before timing, every sender's datagram
is read back from the port and compared with quillmere's encoding; a sender
whose bytes differ is reported and not timed. ``--quick`` runs 3 rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Optional

from bench_common import machine_line

ADDRESS = "/foo"
WORDS = ["1000", "hi", "0.5"]
# /foo 1000 "hi" 0.5 as quillmere, python-osc and oscsend all write it.
EXPECTED = b"/foo\x00\x00\x00\x00,isf\x00\x00\x00\x00\x00\x00\x03\xe8hi\x00\x00?\x00\x00\x00"
TIMEOUT = 30.0  # seconds: the bound on one process


def commands(python: str, port: int) -> list[tuple[str, Optional[list[str]], str]]:
    """(row name, argv or None, note) of every row; argv None: skipped, note says why."""
    target = ["127.0.0.1", str(port)]
    script = shutil.which("quillmere", path=os.path.dirname(python))
    oscsend = shutil.which("oscsend")
    pythonosc = (
        "from pythonosc.udp_client import SimpleUDPClient; "
        f"SimpleUDPClient('127.0.0.1', {port}).send_message('/foo', [1000, 'hi', 0.5])"
    )
    return [
        ("python -c pass", [python, "-c", "pass"], ""),
        ("import quillmere", [python, "-c", "import quillmere"], ""),
        ("import quillmere.udp", [python, "-c", "import quillmere.udp"], ""),
        ("python -m quillmere send", [python, "-m", "quillmere", "send", *target, ADDRESS, *WORDS], ""),
        ("quillmere send (script)", [script, "send", *target, ADDRESS, *WORDS] if script else None,
         "" if script else "no quillmere script beside the interpreter"),
        ("python-osc one-liner", [python, "-c", pythonosc], ""),
        ("liblo oscsend", [oscsend, *target, ADDRESS, "isf", *WORDS] if oscsend else None,
         "" if oscsend else "oscsend not installed (liblo-tools)"),
    ]


def run_once(argv: list[str], cwd: str) -> float:
    """The wall time of one run in ms; raises if the process fails."""
    start = time.perf_counter_ns()
    subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, check=True, timeout=TIMEOUT)
    return (time.perf_counter_ns() - start) / 1e6


def drain(sock: socket.socket) -> list[bytes]:
    sock.setblocking(False)
    got = []
    try:
        while True:
            got.append(sock.recv(65536))
    except BlockingIOError:
        pass
    return got


def check_sender(name: str, argv: list[str], cwd: str, sock: socket.socket) -> Optional[str]:
    """None if one run sends EXPECTED to the port, else what went wrong."""
    drain(sock)
    try:
        run_once(argv, cwd)
    except (OSError, subprocess.SubprocessError) as exc:
        stderr = getattr(exc, "stderr", b"") or b""
        return f"failed: {exc} {stderr.decode(errors='replace').strip()[-200:]}"
    if "send" not in name and "oscsend" not in name and "one-liner" not in name:
        return None
    sock.settimeout(5.0)
    try:
        data = sock.recv(65536)
    except OSError:
        return "sent nothing"
    return None if data == EXPECTED else f"sent other bytes: {data.hex()}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="3 rounds: only checks that it still works")
    parser.add_argument("--json")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--python", default=sys.executable, help="the interpreter to measure")
    args = parser.parse_args()
    rounds = 3 if args.quick else args.rounds

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    cwd = tempfile.mkdtemp(prefix="bench-startup-")  # not the source tree: import what is installed
    probe = ("import importlib.util, os, quillmere, quillmere.osc as m; print(quillmere.__file__, quillmere.__version__,"
             " 'bytecode cached' if os.path.exists(importlib.util.cache_from_source(m.__file__))"
             " else 'NO BYTECODE CACHED: every module is compiled at every start')")
    where = subprocess.run([args.python, "-c", probe], cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)
    print(machine_line(), f"Python at {args.python}")
    print("quillmere:", where.stdout.strip() or where.stderr.strip()[-200:])

    rows = commands(args.python, port)
    timed: list[tuple[str, list[str]]] = []
    notes: dict[str, str] = {}
    for name, argv, note in rows:
        if argv is None:
            notes[name] = note
            continue
        problem = check_sender(name, argv, cwd, sock)
        if problem:
            notes[name] = problem
        else:
            timed.append((name, argv))

    times: dict[str, list[float]] = {name: [] for name, _ in timed}
    rng = random.Random(args.seed)
    for round_ in range(rounds + 1):
        order = timed[:]
        rng.shuffle(order)
        for name, argv in order:
            elapsed = run_once(argv, cwd)
            if round_:  # the first round warms the caches and is not counted
                times[name].append(elapsed)
        drain(sock)  # bounded: one datagram per sender per round
    sock.close()
    shutil.rmtree(cwd, ignore_errors=True)

    bare = statistics.median(times["python -c pass"]) if "python -c pass" in times else 0.0
    print(f"{rounds} interleaved rounds; ms of wall time per process")
    print(f"{'':26} {'median':>8} {'fastest':>8} {'p25-p75':>14} {'over bare':>10}")
    results = []
    for name, _argv, _note in rows:
        if name not in times:
            print(f"{name:26} {'skipped: ' + notes.get(name, '')}")
            results.append({"name": name, "skipped": notes.get(name, "")})
            continue
        samples = sorted(times[name])
        median = statistics.median(samples)
        quartiles = statistics.quantiles(samples, n=4) if len(samples) > 1 else [samples[0]] * 3
        print(f"{name:26} {median:8.1f} {samples[0]:8.1f} {quartiles[0]:6.1f}-{quartiles[2]:<7.1f}"
              f" {median - bare:+10.1f}")
        results.append({"name": name, "median_ms": median, "min_ms": samples[0], "p25_ms": quartiles[0],
                        "p75_ms": quartiles[2], "over_bare_ms": median - bare, "samples_ms": samples})
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"rounds": rounds, "python": args.python, "results": results}, handle, indent=1)


if __name__ == "__main__":
    main()
