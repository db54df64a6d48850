"""Loss under a steady UDP load, with the system's receive buffer and with quillmere's 4 MiB.

    python benchmarks/bench_rcvbuf.py [--quick] [--json FILE] [--rounds N] [--seconds S] [--rates R,R] [--no-pin]

Another process sends OSC messages (one float each, to 100 mapped addresses
``/mixer/<channel>/<param>``) to 127.0.0.1 at a paced rate, 50,000 and
100,000 a second by default, for ``--seconds`` (bounded in count and time:
rate x seconds datagrams, at most three times as long). An ``OscServer`` with a
``Dispatcher`` whose handlers count receives them on a thread of this
process, with:

* **system default**: ``receive_buffer=None``, the socket keeps the
  system's default receive buffer (``net.core.rmem_default``);
* **4 MiB**: ``receive_buffer=DEFAULT_RECEIVE_BUFFER``, what an OscServer asks
  for unless told otherwise (the kernel may grant less: Linux doubles the
  value asked and caps it at ``net.core.rmem_max``).

Each load runs twice: with handlers that only count, and with handlers that
also stall for ``--stall-ms`` (default 5 ms) once every ``--stall-every``
messages (default 20,000), as a garbage collection, a slow handler or a
busy machine does now and then. The queue must hold what arrives while the
receiver is away: at 100,000 messages a second, 5 ms is 500 datagrams.

A row gives the rate asked, the rate the sender achieved, the messages the
handlers counted, the loss (1 - handled/sent) and the drops the kernel
counted at the socket (``/proc/net/udp``). Every configuration runs
``--rounds`` times (default 3), interleaved; the table gives the median loss
and the round with the median loss's figures. With two CPUs or more, the
receiving thread is pinned to the last CPU and the sender to the others.

``--quick`` runs each case once, briefly, only to check that it still works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import socket
import statistics
import sys
import threading
import time
from typing import Any, Optional

import quillmere
from quillmere import Dispatcher, OscMessage
from quillmere.sockets import DEFAULT_RECEIVE_BUFFER
from quillmere.udp import OscServer
from bench_common import machine_line

HOST = "127.0.0.1"
PARAMS = ("fader", "mute", "pan", "gain")
ADDRESSES = [f"/mixer/{1 + i // len(PARAMS)}/{PARAMS[i % len(PARAMS)]}" for i in range(100)]
WAIT = 10.0  # seconds: the bound on every wait for a thread, a process or a count
IDLE = 0.2  # seconds without a new message, after the sender is done, that end a round
CHUNK = 16  # datagrams sent back to back between two looks at the clock
BUFFERS = (("system default", None), ("4 MiB", DEFAULT_RECEIVE_BUFFER))


# ---------------------------------------------------------------- CPUs

def plan_cpus(enabled: bool) -> tuple[Optional[set[int]], Optional[set[int]], str]:
    """(receiver CPUs, sender CPUs, a line saying so)."""
    if not enabled or not hasattr(os, "sched_setaffinity"):
        return None, None, "not pinned"
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None, "not pinned (one CPU)"
    return ({cpus[-1]}, set(cpus[:-1]),
            f"receiving thread on CPU {cpus[-1]}, sender on CPU {', '.join(map(str, cpus[:-1]))}")


def pin(cpus: Optional[set[int]]) -> None:
    if cpus is not None:
        os.sched_setaffinity(0, cpus)


# ---------------------------------------------------------------- the sending process

def sender_process(conn: Any, cpus: Optional[set[int]]) -> None:
    """Runs ("send", port, rate, count, seconds) commands until ("exit",)."""
    pin(cpus)
    datagrams = [OscMessage(address, 0.5).to_datagram() for address in ADDRESSES]
    while True:
        command = conn.recv()
        if command[0] == "exit":
            return
        try:
            conn.send(("sent", *paced_send(datagrams, *command[1:])))
        except Exception as exc:  # reported by the main process
            conn.send(("error", f"{type(exc).__name__}: {exc}"))


def paced_send(datagrams: list[bytes], port: int, rate: float, count: int, seconds: float) -> tuple[int, float]:
    """Send ``count`` datagrams at ``rate`` a second, CHUNK at a time, for at
    most ``seconds``; returns (datagrams the socket took, seconds taken)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((HOST, port))
        send, size = sock.send, len(datagrams)
        sent = refused = 0
        start = time.perf_counter()
        deadline = start + seconds
        due = start
        while sent < count:
            for i in range(sent, min(sent + CHUNK, count)):
                try:
                    send(datagrams[i % size])
                except OSError:  # the receiver is gone, or no buffer space
                    refused += 1
            sent = min(sent + CHUNK, count)
            due += CHUNK / rate
            now = time.perf_counter()
            if now >= deadline:
                break
            if due > now:
                time.sleep(due - now)
        elapsed = time.perf_counter() - start
    return sent - refused, elapsed


class Sender:
    def __init__(self, context: Any, cpus: Optional[set[int]]) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=sender_process, args=(child, cpus), daemon=True)
        self.process.start()
        child.close()

    def send(self, port: int, rate: float, count: int, seconds: float) -> tuple[int, float]:
        self.conn.send(("send", port, rate, count, seconds))
        if not self.conn.poll(seconds + WAIT):
            raise TimeoutError("the sending process did not answer in time")
        answer = self.conn.recv()
        if answer[0] != "sent":
            raise RuntimeError(f"the sending process failed: {answer[1]}")
        return answer[1], answer[2]

    def close(self) -> None:
        try:
            self.conn.send(("exit",))
        except OSError:
            pass
        self.process.join(WAIT)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(WAIT)


# ---------------------------------------------------------------- the receiving side

def drops_of(sock: socket.socket) -> Optional[int]:
    """Datagrams the kernel dropped at this socket (Linux /proc/net/udp), or None."""
    try:
        inode = os.fstat(sock.fileno()).st_ino
        with open("/proc/net/udp", encoding="ascii") as handle:
            for line in handle.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[9]) == inode:
                    return int(fields[-1])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Count:
    __slots__ = ("n", "last")

    def __init__(self) -> None:
        self.n = 0
        self.last = 0.0


def make_dispatcher(count: Count, stall_every: int, stall_s: float) -> Dispatcher:
    perf = time.perf_counter
    if stall_every:
        def handler(address: Any, *args: Any) -> None:
            count.n += 1
            count.last = perf()
            if count.n % stall_every == 0:
                time.sleep(stall_s)  # away from the socket, as a busy receiver is now and then
    else:
        def handler(address: Any, *args: Any) -> None:
            count.n += 1
            count.last = perf()
    dispatcher = Dispatcher()
    for address in ADDRESSES:
        dispatcher.map(address, handler)
    return dispatcher


def one_round(sender: Sender, receiver_cpus: Optional[set[int]], receive_buffer: Optional[int], rate: float,
              seconds: float, stall_every: int, stall_s: float) -> dict[str, Any]:
    count = Count()
    server = OscServer(HOST, 0, make_dispatcher(count, stall_every, stall_s), receive_buffer=receive_buffer)
    failure: list[BaseException] = []

    def serve() -> None:
        pin(receiver_cpus)
        try:
            server.serve_forever(0.05)
        except BaseException as exc:  # reported below
            failure.append(exc)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        granted = server.receive_buffer
        port = server.server_address[1]
        sent, elapsed = sender.send(port, rate, int(rate * seconds), 3 * seconds)
        # Serve until nothing more has come for IDLE seconds (bounded).
        end = time.perf_counter() + WAIT
        while time.perf_counter() < end:
            before = count.n
            time.sleep(IDLE)
            if count.n == before:
                break
        drops = drops_of(server._socket)
    finally:
        server.close()
        thread.join(WAIT)
    if failure:
        raise failure[0]
    handled = count.n
    return {"rate": rate, "sent": sent, "sent_per_s": sent / elapsed if elapsed else 0.0, "handled": handled,
            "loss": 1 - handled / sent if sent else 0.0, "kernel_drops": drops, "granted": granted}


def sysctl(name: str) -> Optional[int]:
    try:
        with open(f"/proc/sys/{name.replace('.', '/')}", encoding="ascii") as handle:
            return int(handle.read())
    except (OSError, ValueError):
        return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short round of each case, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each configuration")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long each round sends")
    parser.add_argument("--rates", default="50000,100000", help="messages a second, comma-separated")
    parser.add_argument("--stall-ms", type=float, default=5.0, help="how long a stalling handler is away")
    parser.add_argument("--stall-every", type=int, default=20_000, help="messages between two stalls")
    parser.add_argument("--no-pin", action="store_true", help="leave the thread and the process on any CPU")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds, args.stall_every = 1, 0.2, min(args.stall_every, 5_000)
    rates = [float(r) for r in args.rates.split(",") if r.strip()]
    receiver_cpus, sender_cpus, cpus = plan_cpus(not args.no_pin)
    loads = [("counting", 0, 0.0), (f"stalls {args.stall_ms:g} ms / {args.stall_every:,} msgs",
                                     args.stall_every, args.stall_ms / 1000)]

    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn")
    sender = Sender(context, sender_cpus)
    rounds: dict[tuple[str, str, float], list[dict[str, Any]]] = {}
    try:
        for _round in range(args.rounds):
            for load, every, stall in loads:
                for rate in rates:
                    for label, size in BUFFERS:
                        result = one_round(sender, receiver_cpus, size, rate, args.seconds, every, stall)
                        rounds.setdefault((load, label, rate), []).append(result)
    finally:
        sender.close()

    print(f"bench_rcvbuf: {datetime.date.today()}, quillmere {quillmere.__version__}, "
          f"Python {platform.python_version()}, {machine_line()}")
    print(f"{args.rounds} round(s) of {args.seconds:g} s each, the median round by loss; {cpus}")
    print(f"net.core.rmem_default {sysctl('net.core.rmem_default')}, "
          f"net.core.rmem_max {sysctl('net.core.rmem_max')}")
    granted = {label: rounds[(loads[0][0], label, rates[0])][0]["granted"] for label, _size in BUFFERS}
    for label, size in BUFFERS:
        asked = "nothing asked" if size is None else f"asked {size:,}"
        print(f"  {label}: {asked}, granted {granted[label]:,} bytes (SO_RCVBUF read back)")
    print()
    print("| handlers | receive buffer | rate asked | rate achieved | handled / sent | loss | kernel drops "
          "| loss, every round |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    table = []
    for load, _every, _stall in loads:
        for rate in rates:
            for label, _size in BUFFERS:
                results = sorted(rounds[(load, label, rate)], key=lambda r: r["loss"])
                median = results[(len(results) - 1) // 2]
                every_round = ", ".join(f"{100 * r['loss']:.2f}%" for r in rounds[(load, label, rate)])
                drops = "-" if median["kernel_drops"] is None else f"{median['kernel_drops']:,}"
                print(f"| {load} | {label} | {rate:,.0f} | {median['sent_per_s']:,.0f} | "
                      f"{median['handled']:,} / {median['sent']:,} | {100 * median['loss']:.2f}% | {drops} | "
                      f"{every_round} |")
                table.append({"handlers": load, "buffer": label, "rate": rate, "median": median,
                              "median_loss": statistics.median(r["loss"] for r in results), "rounds": results})
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"date": str(datetime.date.today()), "machine": machine_line(), "cpus": cpus,
                       "python": platform.python_version(), "quick": args.quick, "rounds": args.rounds,
                       "seconds": args.seconds, "granted": granted, "table": table}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
