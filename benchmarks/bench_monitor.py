"""The live monitor against a plain drain loop, at 100k messages a second over UDP on 127.0.0.1.

    python benchmarks/bench_monitor.py [--quick] [--json FILE] [--rounds N] [--count N] [--rate N]

A sender in a child process (Python driving the native ``_udp.DatagramSender``,
one ``sendto`` per datagram, paced to ``--rate`` messages a second, default
100 000; ``--count`` datagrams in all) sends one float each to 100 addresses
``/mixer/<channel>/<param>``. The receivers, each in turn, on this process:

* **native read loop, count only**: the native batch reader
  (``DatagramReader.read(64, decode=False)``) in a ``select`` loop that only
  counts: the floor for a Python receiver that reads every datagram;
* **recvfrom loop, count only**: Python's ``socket.recvfrom`` in the same loop;
* **monitor**: ``quillmere.monitor.live.Monitor`` on a ``udp://`` source, its
  tick (20 samples a second) running, no page open;
* **monitor, one page**: the same with one page open (a WebSocket client in
  a child process that reads every snapshot, 10 a second);
* **monitor, a new address each**: the same with one page, and every
  datagram to an address not seen before (``/n/<number>``): the model's slow
  path, and past its 65 536 addresses one address forgotten per datagram.

Each receiver has the same 4 MiB receive buffer. Per round: datagrams sent,
the sender's rate, datagrams the receiver counted, the loss (what the
kernel dropped because the receiver fell behind), and this process's CPU time
per datagram (every thread: the monitor's tick and page threads are part
of its cost). Rounds are interleaved; the table gives medians, and the
worst loss of any round. The machine is shared: a round in which the floor
loses too says the machine was busy; read the ratios within one run.

``--quick`` runs every receiver once with a few thousand datagrams, only to
check that it works.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import socket
import statistics
import subprocess
import sys
import threading
import time
from typing import Any, Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import machine_line  # noqa: E402

from quillmere.sockets import DEFAULT_RECEIVE_BUFFER, open_udp_server_socket  # noqa: E402
from quillmere.udp import native_reader  # noqa: E402

SENDER = r"""
import socket, sys, time
from quillmere import OscMessage
from quillmere.udp import native_sender
host, port, count, rate, distinct = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "1"
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender = native_sender(sock, (host, port))
send = sender.send if sender is not None else (lambda data: sock.sendto(data, (host, port)))
params = ("gain", "pan", "mute", "eq", "send", "aux", "fx", "lo", "mid", "hi")
datagrams = [OscMessage(f"/mixer/{c}/{p}", 0.5).to_datagram() for c in range(10) for p in params]
if distinct:  # every datagram a new address, made before the clock starts
    datagrams = [b"/n/%08d\0\0\0\0,f\0\0?\0\0\0" % i for i in range(count)]
sys.stdin.readline()
start = time.perf_counter()
sent = 0
while sent < count:
    start_at = sent % len(datagrams)
    chunk = datagrams[start_at:start_at + min(100, count - sent)]
    for data in chunk:
        send(data)
    sent += len(chunk)
    ahead = sent / rate - (time.perf_counter() - start)
    if ahead > 0.001:
        time.sleep(ahead)
elapsed = time.perf_counter() - start
print(sent, elapsed, flush=True)
"""

PAGE = r"""
import sys
from websockets.sync.client import connect
with connect(sys.argv[1], max_size=None) as ws:
    print("open", flush=True)
    try:
        while True:
            ws.recv()
    except Exception:
        pass
"""

_IDLE = 0.3  # seconds without a datagram that end a drain


def count_loop(read: Callable[[], int], sock: socket.socket, counted: list[int], stop: threading.Event) -> None:
    while not stop.is_set():
        if not select.select([sock], [], [], 0.05)[0]:
            continue
        while True:
            got = read()
            counted[0] += got
            if got < 64:
                break


def native_counter(sock: socket.socket) -> Callable[[], int]:
    reader = native_reader(sock)
    if reader is None:
        raise RuntimeError("this build has no native UDP reader")
    read = reader.read
    return lambda: len(read(64, False))


def recvfrom_counter(sock: socket.socket) -> Callable[[], int]:
    receive = sock.recvfrom

    def read() -> int:
        got = 0
        for _ in range(64):
            try:
                receive(65536)
            except BlockingIOError:
                break
            got += 1
        return got

    return read


class Loop:
    """A counting loop on a thread of this process."""

    def __init__(self, make_read: Callable[[socket.socket], Callable[[], int]]) -> None:
        self.sock = open_udp_server_socket("127.0.0.1", 0, receive_buffer=DEFAULT_RECEIVE_BUFFER)
        self.sock.setblocking(False)
        self.counted = [0]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=count_loop, args=(make_read(self.sock), self.sock, self.counted,
                                                                self.stop), daemon=True)
        self.thread.start()

    @property
    def address(self) -> Any:
        return self.sock.getsockname()

    def count(self) -> int:
        return self.counted[0]

    def close(self) -> None:
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


class MonitorReceiver:
    def __init__(self, page: bool) -> None:
        from quillmere.monitor.live import Monitor

        self.monitor = Monitor("udp://127.0.0.1:0").start()
        self.page = None
        if page:
            url = self.monitor.url.replace("http://", "ws://") + "monitor"
            self.page = subprocess.Popen([sys.executable, "-c", PAGE, url], stdout=subprocess.PIPE, text=True)
            assert self.page.stdout is not None and self.page.stdout.readline().strip() == "open"
            deadline = time.monotonic() + 5
            while self.monitor.hooks.pages < 1 and time.monotonic() < deadline:
                time.sleep(0.01)

    @property
    def address(self) -> Any:
        return self.monitor.source_address

    def count(self) -> int:
        return self.monitor.model.datagrams

    def close(self) -> None:
        self.monitor.close()
        if self.page is not None:
            self.page.wait(5)
            self.pages_seen = self.monitor.hooks.snapshots_sent


RECEIVERS: dict[str, Callable[[], Any]] = {
    "native read loop, count only": lambda: Loop(native_counter),
    "recvfrom loop, count only": lambda: Loop(recvfrom_counter),
    "monitor": lambda: MonitorReceiver(page=False),
    "monitor, one page": lambda: MonitorReceiver(page=True),
    "monitor, a new address each": lambda: MonitorReceiver(page=True),
}
# The rows whose sender sends every datagram to an address not seen before:
# the model's slow path, and past 65536 addresses one forgotten per datagram.
DISTINCT = {"monitor, a new address each"}


def one_round(name: str, count: int, rate: float) -> dict[str, float]:
    receiver = RECEIVERS[name]()
    try:
        host, port = receiver.address[:2]
        sender = subprocess.Popen([sys.executable, "-c", SENDER, host, str(port), str(count), str(rate),
                                   "1" if name in DISTINCT else "0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert sender.stdin is not None and sender.stdout is not None
        cpu = time.process_time()
        sender.stdin.write("go\n")
        sender.stdin.flush()
        sent_text, elapsed_text = sender.stdout.readline().split()
        sender.wait(10)
        last, seen_at = -1, time.monotonic()
        while time.monotonic() - seen_at < _IDLE:  # until it has counted all it will
            now_count = receiver.count()
            if now_count != last:
                last, seen_at = now_count, time.monotonic()
            time.sleep(0.02)
        cpu = time.process_time() - cpu
        sent = int(sent_text)
        got = receiver.count()
    finally:
        receiver.close()
    return {
        "sent": sent,
        "send_rate": sent / float(elapsed_text),
        "received": got,
        "loss": 1 - got / sent,
        "cpu_us_per_message": cpu / max(got, 1) * 1e6,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=500_000)
    parser.add_argument("--rate", type=float, default=100_000)
    args = parser.parse_args()
    rounds, count = (1, 5000) if args.quick else (args.rounds, args.count)
    print(machine_line())
    print(f"{count} datagrams a round at {args.rate:.0f}/s, {rounds} round(s), interleaved; medians")
    results: dict[str, list[dict[str, float]]] = {name: [] for name in RECEIVERS}
    for _ in range(rounds):
        for name in RECEIVERS:
            results[name].append(one_round(name, count, args.rate))
    floor = statistics.median(r["cpu_us_per_message"] for r in results["native read loop, count only"])
    print(f"{'receiver':<30} {'sent/s':>9} {'loss':>8} {'worst':>8} {'CPU µs/msg':>11} {'× floor':>8}")
    summary = {}
    for name, runs in results.items():
        row = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
        row["worst_loss"] = max(r["loss"] for r in runs)
        summary[name] = row
        print(f"{name:<30} {row['send_rate']:>9.0f} {row['loss']:>8.2%} {row['worst_loss']:>8.2%} "
              f"{row['cpu_us_per_message']:>11.2f} "
              f"{row['cpu_us_per_message'] / floor:>8.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"machine": machine_line(), "count": count, "rate": args.rate, "rounds": rounds,
                       "results": summary, "runs": results}, handle, indent=1)


if __name__ == "__main__":
    main()
