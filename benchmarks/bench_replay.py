"""How close to its due time each packet of a replay goes out: the Player against naive replayers.

    python benchmarks/bench_replay.py [--quick] [--json FILE] [--messages N] [--rounds N]

Recordings (every packet a 12-byte message ``/i i``, its argument its index):

* **steady 1 kHz**: ``--messages`` (default 1,000) packets 1 ms apart;
* **bursts**: bursts of 50 packets recorded at the same instant, 25 ms apart
  (``--messages`` in all): every packet of a burst is due at once, so the
  later ones of a burst go out late by the time the earlier ones take;
* **jittered**: gaps drawn (seeded) from an exponential law of mean 2 ms,
  as a person moving a fader sends.

Replayers, each sending UDP datagrams to a receiver in another process on
127.0.0.1:

* **Player**: quillmere's ``Player`` (a sleep on an alarm until 0.1 ms
  before the due time, then a spin on the clock);
* **Player, spin .5**: the same with ``spin=0.0005``, the servers' spin for
  held bundles;
* **Player, spin 0**: the same with ``spin=0``, a sleep alone;
* **sleep until due**: ``time.sleep(due - now)`` then ``sendto``, the due
  times reckoned from the start;
* **sleep each gap**: ``time.sleep(gap)`` between two packets, then
  ``sendto``: the replayer one writes first, whose lateness adds up.

Each row pools ``--rounds`` rounds (default 5), the replayers interleaved in
each. **Sent**: the time after the send call less the due time (the clock is
the monotonic one, shared by both processes); **arrived**: the receiver's
``time.monotonic()`` after ``recv`` less the due time, which adds the
receiver's wake-up. Columns: median, p90, p99 and largest error in ms, and
how many of the packets were more than 1 ms late. **Under load**: the same
with two processes spinning in a Python loop meanwhile (``--no-load`` skips
it). ``--quick`` runs 200 packets, one round, to check that it works.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import random
import socket
import statistics
import struct
import time
from typing import Any, Callable

from quillmere import _osc
from quillmere.record import Record
from quillmere.record.player import Player
from bench_common import machine_line

BURST = 50
BURST_GAP = 0.025
WAIT = 30.0


def recordings(count: int, seed: int) -> dict[str, list[Record]]:
    def packets(times: list[float]) -> list[Record]:
        return [Record(1000.0 + t, None, _osc.encode_message("/i", i)) for i, t in enumerate(times)]

    rng = random.Random(seed)
    jitter = [0.0]
    while len(jitter) < count:
        jitter.append(jitter[-1] + rng.expovariate(500.0))
    return {
        "steady 1 kHz": packets([i * 0.001 for i in range(count)]),
        "bursts": packets([(i // BURST) * BURST_GAP for i in range(count)]),
        "jittered": packets(jitter),
    }


# -- the receiver, in a process of its own ------------------------------------------


def receive(pipe: Any, count: int) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(2.0)  # a pause this long ends a replay whose last packets were lost
        pipe.send(sock.getsockname()[1])
        while pipe.recv() == "go":
            got: list[tuple[int, float]] = []
            try:
                while len(got) < count:
                    data = sock.recv(65536)
                    got.append((struct.unpack_from(">i", data, len(data) - 4)[0], time.monotonic()))
            except socket.timeout:
                pass
            pipe.send(got)


# -- the replayers ------------------------------------------------------------------


def play_player(spin: float) -> Callable[[list[Record], int], tuple[float, list[float]]]:
    def play(records: list[Record], port: int) -> tuple[float, list[float]]:
        with Player(records, f"udp://127.0.0.1:{port}", spin=spin) as player:
            # The report keeps a histogram; the per-packet errors come from the same instants here.
            sent: list[float] = []
            send = player._send

            def timed(packet: bytes) -> None:
                send(packet)
                sent.append(time.monotonic())

            player._send = timed
            player.play()
            assert player.began is not None
            return player.began, sent

    return play


def play_sleep_until_due(records: list[Record], port: int) -> tuple[float, list[float]]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        address = ("127.0.0.1", port)
        first = records[0].time
        sent = []
        begin = time.monotonic() + 0.002
        for record in records:
            delay = begin + (record.time - first) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sock.sendto(record.packet, address)
            sent.append(time.monotonic())
        return begin, sent


def play_sleep_each_gap(records: list[Record], port: int) -> tuple[float, list[float]]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        address = ("127.0.0.1", port)
        sent = []
        time.sleep(0.002)
        begin = time.monotonic()
        previous = records[0].time
        for record in records:
            if record.time > previous:
                time.sleep(record.time - previous)
            previous = record.time
            sock.sendto(record.packet, address)
            sent.append(time.monotonic())
        return begin, sent


REPLAYERS: dict[str, Callable[[list[Record], int], tuple[float, list[float]]]] = {
    "Player": play_player(0.0001),
    "Player, spin .5": play_player(0.0005),
    "Player, spin 0": play_player(0.0),
    "sleep until due": play_sleep_until_due,
    "sleep each gap": play_sleep_each_gap,
}


def burn(stop: Any) -> None:
    while not stop.is_set():
        for _ in range(10000):
            pass


# -- a run ----------------------------------------------------------------------------


def row(errors: list[float]) -> dict[str, float]:
    ordered = sorted(errors)

    def at(q: float) -> float:
        return ordered[min(len(ordered) - 1, max(0, int(q * len(ordered) + 0.999999) - 1))]

    return {
        "count": len(ordered),
        "median_ms": statistics.median(ordered) * 1e3,
        "p90_ms": at(0.90) * 1e3,
        "p99_ms": at(0.99) * 1e3,
        "max_ms": ordered[-1] * 1e3,
        "late_1ms": sum(1 for e in ordered if e > 0.001),
    }


def run(count: int, rounds: int, loaded: bool, seed: int) -> dict[str, dict[str, dict[str, Any]]]:
    cases = recordings(count, seed)
    sent_errors: dict[tuple[str, str], list[float]] = {}
    arrived_errors: dict[tuple[str, str], list[float]] = {}
    lost: dict[tuple[str, str], int] = {}
    context = multiprocessing.get_context("spawn")
    ours, theirs = context.Pipe()
    receiver = context.Process(target=receive, args=(theirs, count), daemon=True)
    receiver.start()
    stop = context.Event()
    burners = [context.Process(target=burn, args=(stop,), daemon=True) for _ in range(2 if loaded else 0)]
    try:
        port = ours.recv()
        for process in burners:
            process.start()
        if burners:
            time.sleep(0.5)
        for _round in range(rounds):
            for case, records in cases.items():
                offsets = [r.time - records[0].time for r in records]
                for name, play in REPLAYERS.items():
                    ours.send("go")
                    begin, sent = play(records, port)
                    got = ours.recv()
                    key = (case, name)
                    sent_errors.setdefault(key, []).extend(s - (begin + o) for s, o in zip(sent, offsets))
                    arrived_errors.setdefault(key, []).extend(when - (begin + offsets[i]) for i, when in got)
                    lost[key] = lost.get(key, 0) + len(records) - len(got)
    finally:
        stop.set()
        try:
            ours.send("end")
        except OSError:
            pass
        for process in [receiver, *burners]:
            process.join(5)
            if process.is_alive():
                process.kill()
    results: dict[str, dict[str, dict[str, Any]]] = {}
    for key in sent_errors:
        case, name = key
        results.setdefault(case, {})[name] = {
            "sent": row(sent_errors[key]),
            "arrived": row(arrived_errors[key]) if arrived_errors[key] else None,
            "lost": lost[key],
        }
    return results


def print_table(title: str, results: dict[str, dict[str, dict[str, Any]]]) -> None:
    print(f"\n{title}")
    print(f"{'recording':<14} {'replayer':<17} {'':<8} {'median':>8} {'p90':>8} {'p99':>8} {'max':>8} {'>1 ms':>7}")
    for case, by_name in results.items():
        for name, figures in by_name.items():
            for what in ("sent", "arrived"):
                f = figures[what]
                if f is None:
                    continue
                print(f"{case:<14} {name:<17} {what:<8} {f['median_ms']:8.3f} {f['p90_ms']:8.3f} "
                      f"{f['p99_ms']:8.3f} {f['max_ms']:8.3f} {f['late_1ms']:4d}/{f['count']}")
            if figures["lost"]:
                print(f"{'':<14} {'':<17} lost {figures['lost']}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-load", action="store_true")
    args = parser.parse_args()
    count, rounds = (200, 1) if args.quick else (args.messages, args.rounds)
    print(machine_line())
    print(f"{count} packets a recording, {rounds} rounds; errors in ms after the due time")
    results = {"idle": run(count, rounds, False, args.seed)}
    print_table("Idle", results["idle"])
    if not args.no_load:
        results["loaded"] = run(count, rounds, True, args.seed)
        print_table("Under load (two processes spinning)", results["loaded"])
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"messages": count, "rounds": rounds, "results": results}, handle, indent=1)


if __name__ == "__main__":
    main()
