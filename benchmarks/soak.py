"""A server under mixed valid and hostile traffic for a given time.

    python benchmarks/soak.py [--seconds S] [--rate R] [--hostile F] [--interval S] [--json FILE] [--quick]

An ``OscServer`` with a ``Dispatcher`` runs on a thread of this process; a
second process sends it datagrams on 127.0.0.1 at ``--rate`` a second, drawn
from a seeded pool in which a fraction ``--hostile`` is hostile:

* **valid**: messages to ``/soak/<n>`` whose arguments (ints, floats, a string,
  a blob, an array; in one message in eight an int64 and a MIDI message as
  well) follow from a number they carry,
  so the handler checks each one arrives intact; bundles of them, some timed a
  few milliseconds ahead (held, then dispatched); incoming address patterns;
* **hostile**: random bytes, copies of valid messages (sent to ``/mutant/<n>``,
  counted apart when they still decode) cut short or with bytes changed,
  unknown type tags, strings that are not UTF-8, blob sizes far past the end,
  malformed address patterns, arrays nested thousands deep, bundles nested too
  deep or timed too far ahead, and messages to addresses nobody mapped.

Every ``--interval`` seconds it prints what was sent so far, what the handlers
received (intact or not; mutants that still decoded; messages for the
default handler), what was refused (the error handler's calls), what
handlers raised, the datagrams the kernel dropped at the full socket, and the
server's memory (resident size). At the end, a summary. Nothing here is a
pass or fail; a corrupt message or a server thread that ended is reported.

``--quick`` runs for 3 seconds at a low rate, only to check that it works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import random
import re
import socket
import struct
import sys
import threading
import time
from typing import Any, Optional

import quillmere
from quillmere import Dispatcher, Int64, Midi, OscBundle, OscMessage
from quillmere.receiver import terminal_text
from quillmere.udp import OscServer
from bench_common import machine_line
from bench_rcvbuf import drops_of, pin, plan_cpus

HOST = "127.0.0.1"
CHANNELS = 64
POOL = 4096  # datagrams in the sender's pool
CHUNK = 16  # datagrams sent back to back between two looks at the clock


# ---------------------------------------------------------------- traffic

def valid_args(n: int) -> tuple[Any, ...]:
    """The arguments of valid message ``n``: what the handler expects back.
    One message in eight carries types that only the package reads (an int64,
    a MIDI message), which cost several times more to read."""
    common = (n, (n % 1000) / 8.0, f"take {n % 97}", bytes([n % 251]) * (n % 13), [n % 7, f"{n % 5}"])
    if n % 8 == 0:
        return (*common, Int64(n * 1_000_003), Midi(0, 0x90, n % 128, 100))
    return common


def valid_message(n: int) -> OscMessage:
    return OscMessage(f"/soak/{n % CHANNELS}", *valid_args(n))


def hostile(rng: random.Random, sample: bytes) -> bytes:
    kind = rng.randrange(10)
    if kind == 0:
        return rng.randbytes(rng.randrange(1, 200))
    if kind == 1:
        return sample[: rng.randrange(len(sample))]
    if kind == 2:
        changed = bytearray(sample)
        for _ in range(rng.randrange(1, 4)):
            changed[rng.randrange(len(changed))] = rng.randrange(256)
        return bytes(changed)
    if kind == 3:
        return b"/soak/0\x00,iq\x00" + bytes(8)  # an unknown type tag after a known one
    if kind == 4:
        return b"/soak/0\x00,s\x00\x00\xc3\x28\xff\x00"  # a string that is not UTF-8
    if kind == 5:
        return b"/soak/0\x00,b\x00\x00\xff\xff\xff\xf0abcd"  # a blob size far past the end
    if kind == 6:
        return OscMessage("/soak/[1-", 1).to_datagram()  # a malformed address pattern
    if kind == 7:
        # Arrays deeper than anything writes; now and then thousands deep,
        # which take about a millisecond each to read.
        depth = rng.randrange(1000, 20_000) if rng.random() < 0.05 else rng.randrange(17, 200)
        tags = b"," + b"[" * depth + b"i"
        return b"/deep\x00\x00\x00" + tags + b"\x00" * (4 - len(tags) % 4) + struct.pack(">i", 1)
    if kind == 8:
        packet = OscBundle(None, [OscMessage("/soak/0")])
        for _ in range(20):  # deeper than bundles may nest
            packet = OscBundle(None, [packet])
        if rng.randrange(2):
            packet = OscBundle(time.time() + 3600, [OscMessage("/soak/0")])  # too far ahead
        return packet.to_datagram()
    return OscMessage(f"/nobody/{rng.randrange(100)}", 1).to_datagram()


def traffic_pool(seed: int, hostile_share: float) -> list[tuple[str, bytes]]:
    """(kind, datagram) for the sender to cycle through; timed bundles are
    made when sent, as their time tags must lie just ahead."""
    rng = random.Random(seed)
    pool: list[tuple[str, bytes]] = []
    for n in range(POOL):
        if rng.random() < hostile_share:
            # Cut short or changed, a copy of a valid message sent to /mutant/:
            # what still decodes is counted apart from the valid messages.
            mutant = OscMessage(f"/mutant/{n % CHANNELS}", *valid_args(n)).to_datagram()
            pool.append(("hostile", hostile(rng, mutant)))
        elif n % 16 == 0:
            pool.append(("bundle", OscBundle(None, [valid_message(n), valid_message(n + 1)]).to_datagram()))
        elif n % 16 == 1:
            pool.append(("timed", b""))
        elif n % 16 == 2:
            pool.append(("pattern", OscMessage(f"/soak/{{{n % CHANNELS},none}}", *valid_args(n)).to_datagram()))
        else:
            pool.append(("valid", valid_message(n).to_datagram()))
    return pool


def sender_process(port: int, rate: float, seconds: float, seed: int, hostile_share: float,
                   sent: Any, cpus: Optional[set[int]]) -> None:
    pin(cpus)
    pool = traffic_pool(seed, hostile_share)
    timed = OscBundle(None, [valid_message(1), valid_message(2)]).contents
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((HOST, port))
        start = time.perf_counter()
        deadline, due, count = start + seconds, start, 0
        while True:
            for _ in range(CHUNK):
                kind, data = pool[count % POOL]
                if kind == "timed":
                    data = OscBundle(time.time() + 0.005, timed).to_datagram()
                try:
                    sock.send(data)
                except OSError:  # no buffer space: counted as not sent
                    continue
                count += 1
            sent.value = count
            due += CHUNK / rate
            now = time.perf_counter()
            if now >= deadline:
                break
            if due > now:
                time.sleep(due - now)


# ---------------------------------------------------------------- the server side

class Tally:
    def __init__(self) -> None:
        self.intact = 0
        self.corrupt = 0
        self.unmapped = 0
        self.mutants = 0
        self.refused = 0
        self.raised = 0
        self.reasons: dict[str, int] = {}

    def refuse(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.refused += 1
        # One line per kind of reason: numbers and quoted tags left out.
        reason = re.sub(r"[0-9][0-9.]*", "N", re.sub(r"'.*'", "'?'", terminal_text(str(exc)), flags=re.S))[:72]
        self.reasons[reason] = self.reasons.get(reason, 0) + 1

    def exception(self, packet: Any, sender: Any, exc: Exception) -> None:
        self.raised += 1


def make_dispatcher(tally: Tally) -> Dispatcher:
    expected = {
        n: OscMessage("/", *OscMessage.from_datagram(valid_message(n).to_datagram()).args) for n in range(POOL + 2)
    }

    def typed_check(address: str, n: Any, *rest: Any) -> None:
        # Message n as it reads back (an Int64 as an int): compared exactly.
        want = expected.get(n) if isinstance(n, int) else None
        if want is not None and OscMessage("/", n, *rest) == want:
            tally.intact += 1
        else:
            tally.corrupt += 1

    dispatcher = Dispatcher(lambda address, *args: setattr(tally, "unmapped", tally.unmapped + 1))
    for channel in range(CHANNELS):
        dispatcher.map(f"/soak/{channel}", typed_check)
    dispatcher.map("/mutant/*", lambda address, *args: setattr(tally, "mutants", tally.mutants + 1))
    return dispatcher


def resident_mib() -> float:
    try:
        with open("/proc/self/status", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--rate", type=float, default=50_000.0, help="datagrams a second")
    parser.add_argument("--hostile", type=float, default=0.25, help="share of hostile datagrams")
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between two reports")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-pin", action="store_true")
    args = parser.parse_args(argv)
    if args.quick:
        args.seconds, args.rate, args.interval = 3.0, 5_000.0, 1.0

    receiver_cpus, sender_cpus, pinning = plan_cpus(not args.no_pin)
    print(f"{datetime.date.today()}, quillmere {quillmere.__version__}, Python {platform.python_version()}, "
          f"{machine_line()}")
    print(f"{args.seconds:.0f} s at {args.rate:,.0f} datagrams/s, {100 * args.hostile:.0f}% hostile; {pinning}")

    tally = Tally()
    server = OscServer(HOST, 0, make_dispatcher(tally), tally.refuse, exception_handler=tally.exception)
    failure: list[BaseException] = []

    def serve() -> None:
        pin(receiver_cpus)
        try:
            server.serve_forever(poll_interval=0.05)
        except BaseException as exc:  # reported below
            failure.append(exc)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    context = multiprocessing.get_context("spawn")
    sent = context.Value("q", 0, lock=False)
    sender = context.Process(
        target=sender_process,
        args=(server.server_address[1], args.rate, args.seconds, args.seed, args.hostile, sent, sender_cpus),
        daemon=True,
    )
    rows: list[dict[str, Any]] = []
    print(f"{'s':>6} {'sent':>12} {'intact':>12} {'corrupt':>8} {'mutants':>8} {'unmapped':>9} {'refused':>10} "
          f"{'raised':>7} {'kernel drops':>13} {'RSS MiB':>8} {'held':>5}")

    def report(elapsed: float) -> None:
        row = {"seconds": round(elapsed, 1), "sent": sent.value, "intact": tally.intact,
               "corrupt": tally.corrupt, "mutants": tally.mutants, "unmapped": tally.unmapped,
               "refused": tally.refused,
               "raised": tally.raised, "kernel_drops": drops_of(server._socket), "rss_mib": round(resident_mib(), 1),
               "held": len(server.receiver.held), "serving": thread.is_alive()}
        rows.append(row)
        drops = "-" if row["kernel_drops"] is None else f"{row['kernel_drops']:,}"
        print(f"{row['seconds']:6.0f} {row['sent']:12,} {row['intact']:12,} {row['corrupt']:8,} "
              f"{row['mutants']:8,} {row['unmapped']:9,} {row['refused']:10,} {row['raised']:7,} {drops:>13} "
              f"{row['rss_mib']:8.1f} {row['held']:5}", flush=True)

    start = time.monotonic()
    report(0.0)
    sender.start()
    next_report = start + args.interval
    while sender.is_alive():
        sender.join(max(0.0, next_report - time.monotonic()))
        if time.monotonic() >= next_report:
            report(time.monotonic() - start)
            next_report += args.interval
    time.sleep(0.5)  # the queue drains, held bundles fire
    report(time.monotonic() - start)
    alive = thread.is_alive()
    server.close()
    thread.join(5)

    last = rows[-1]
    received = last["intact"] + last["corrupt"] + last["mutants"] + last["unmapped"] + last["refused"]
    print(f"\nsent {last['sent']:,}; handled or refused {received:,} "
          f"({last['intact']:,} intact, {last['corrupt']:,} corrupt, {last['mutants']:,} mutants, "
          f"{last['unmapped']:,} to the default handler, "
          f"{last['refused']:,} refused); handlers raised {last['raised']:,}; kernel drops {last['kernel_drops']}")
    print(f"resident memory: {rows[0]['rss_mib']:.1f} MiB at the start, {rows[1]['rss_mib'] if len(rows) > 1 else 0:.1f} "
          f"after the first interval, {max(r['rss_mib'] for r in rows):.1f} at most, {last['rss_mib']:.1f} at the end")
    print(f"server thread {'serving throughout' if alive and not failure else 'ENDED: ' + repr(failure)}")
    print("refusals by reason:")
    for reason, count in sorted(tally.reasons.items(), key=lambda item: -item[1]):
        print(f"  {count:10,}  {reason}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"rows": rows, "reasons": tally.reasons, "alive": alive and not failure,
                       "args": vars(args)}, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
