"""What recording costs a UDP server, and how late its arrival times are.

    python benchmarks/bench_record.py [--quick] [--json FILE] [--rounds N] [--count N]

Three measurements, on 127.0.0.1:

* **drain**: the socket queue of an ``OscServer`` (a ``Dispatcher`` with one
  mapped address) is filled with N datagrams before it serves; then the
  process's CPU time until every message is handled and, with a recorder,
  written. Servers: without a recorder; with ``Recorder.tap()`` (raw format,
  handlers still run); with ``Recorder.listen()`` (record only). Rounds
  interleave the three; medians per message, and each as a ratio of the
  first.
* **lateness**: a sender (a process of its own) paced at about 2 kHz puts ``time.time_ns()`` in
  each message just before ``sendto``; the recording's arrival time minus
  that is how late the recorder stamps: ``listen()`` (on Linux, the
  kernel's time, ``SO_TIMESTAMPNS``) and ``tap()`` on an ``OscServer`` (the
  time its thread reads the datagram). Beside them, a plain socket read with
  ``recvmsg`` and ``SO_TIMESTAMPNS``: the kernel's time (the floor a kernel
  timestamp would give) and ``time.time_ns()`` after recvmsg returns.
  Median and 99th percentile, microseconds.
* **timestamp cost**: a plain Python loop drains N queued datagrams with
  ``recvfrom``, and with ``recvmsg`` asking for ``SO_TIMESTAMPNS`` and reading
  the time from the ancillary data: ns per datagram, and the ratio (what
  ``listen()`` pays for exact times over UDP).

``--quick`` runs each once, briefly, only to check that it works.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from typing import Any, Optional

sys.path.insert(0, os.path.dirname(__file__))
from bench_common import machine_line  # noqa: E402

from quillmere import Dispatcher  # noqa: E402
from quillmere.record import raw  # noqa: E402
from quillmere.record._source import Source  # noqa: E402
from quillmere.record.recorder import Recorder  # noqa: E402
from quillmere.udp import OscServer  # noqa: E402
from quillmere.wire import encode_message  # noqa: E402

HOST = "127.0.0.1"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
WAIT = 30.0


def _fill(port: int, count: int) -> None:
    datagram = encode_message("/mixer/1/fader", [0.5])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _ in range(count):
            sock.sendto(datagram, (HOST, port))


def drain_round(kind: str, count: int, workdir: str) -> Optional[float]:
    """CPU ns per message for one drain; None if datagrams were lost."""
    handled = [0]
    dispatcher = Dispatcher()
    dispatcher.map("/mixer/1/fader", lambda address, value: handled.__setitem__(0, handled[0] + 1))
    recorder = None
    if kind == "none":
        server = OscServer(HOST, 0, dispatcher)
    else:
        recorder = Recorder(os.path.join(workdir, f"{kind}.oscrec"))
        if kind == "tap":
            server = recorder.tap(OscServer(HOST, 0, dispatcher))
        else:
            server = recorder.listen(f"udp://{HOST}:0")
    try:
        _fill(server.server_address[1], count)
        start = time.process_time()
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        deadline = time.monotonic() + WAIT
        done = (lambda: handled[0] >= count) if kind == "none" else (lambda: recorder._accepted >= count)
        while not done() and time.monotonic() < deadline:
            time.sleep(0.0005)
        if recorder is not None:
            recorder.flush(WAIT)
            if kind == "tap":
                while handled[0] < count and time.monotonic() < deadline:
                    time.sleep(0.0005)
        cpu = time.process_time() - start
        ok = (handled[0] if kind != "listen" else recorder._accepted) == count
        if recorder is not None:
            ok = ok and recorder.records == count
        server.shutdown()
        thread.join(WAIT)
    finally:
        server.close()
        if recorder is not None:
            recorder.close()
    return cpu * 1e9 / count if ok else None


def _paced_send(port: int, count: int, interval: float) -> None:
    """The paced sender, in a process of its own: its spinning must not take this one's GIL."""
    import subprocess

    subprocess.run([sys.executable, __file__, "--send", str(port), str(count), str(interval)], check=True, timeout=WAIT)


def _send_paced(port: int, count: int, interval: float) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        due = time.monotonic()
        for _ in range(count):
            due += interval
            while time.monotonic() < due:
                pass
            sock.sendto(encode_message("/t", [time.time_ns() & ((1 << 63) - 1)]), (HOST, port))


def _late(values: list[int]) -> dict[str, float]:
    values = sorted(values)
    return {"median_us": statistics.median(values) / 1000, "p99_us": values[int(0.99 * (len(values) - 1))] / 1000}


def lateness(count: int, workdir: str) -> dict[str, Any]:
    results = {"listen()": _recorded_lateness(count, workdir, "listen"), "tap()": _recorded_lateness(count, workdir, "tap")}
    results.update(_socket_lateness(count))
    return results


def _recorded_lateness(count: int, workdir: str, mode: str) -> dict[str, float]:
    path = os.path.join(workdir, f"late-{mode}.oscrec")
    with Recorder(path) as recorder:
        if mode == "listen":
            server = recorder.listen(f"udp://{HOST}:0")
        else:
            server = recorder.tap(OscServer(HOST, 0, Dispatcher()))
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        _paced_send(server.server_address[1], count, 0.0005)
        deadline = time.monotonic() + WAIT
        while recorder._accepted < count and time.monotonic() < deadline:
            time.sleep(0.001)
        recorder.flush(WAIT)
        server.shutdown()
        thread.join(WAIT)
    with open(path, "rb") as file:
        recorded = [time_ns - struct.unpack(">q", packet[-8:])[0] for time_ns, _, packet in raw.read_records(Source(file, path))]
    if mode == "tap":
        server.close()
    return _late(recorded)


def _socket_lateness(count: int) -> dict[str, dict[str, float]]:
    # The floor: a plain socket, the kernel's receive time, and the time after recvmsg returns.
    kernel: list[int] = []
    user: list[int] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((HOST, 0))
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sender = threading.Thread(target=_paced_send, args=(sock.getsockname()[1], count, 0.0005))
        sender.start()
        sock.settimeout(2.0)
        for _ in range(count):
            try:
                data, ancillary, _flags, _address = sock.recvmsg(256, 64)
            except TimeoutError:  # some were lost: the figures are of those that came
                break
            now = time.time_ns()
            sent = struct.unpack(">q", data[-8:])[0]
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    kernel.append(seconds * 1_000_000_000 + nanoseconds - sent)
            user.append(now - sent)
        sender.join(WAIT)
    return {"kernel timestamp": _late(kernel), "after recvmsg": _late(user)}


def timestamp_cost(count: int, rounds: int) -> dict[str, float]:
    datagram = encode_message("/t", [1])
    results: dict[str, list[float]] = {"recvfrom": [], "recvmsg + SO_TIMESTAMPNS": []}
    for _ in range(rounds):
        for kind in results:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
                sock.bind((HOST, 0))
                if kind != "recvfrom":
                    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                _fill_with(sock.getsockname()[1], count, datagram)
                sock.setblocking(False)
                got = 0
                start = time.perf_counter_ns()
                try:
                    if kind == "recvfrom":
                        while True:
                            sock.recvfrom(256)
                            got += 1
                    else:
                        while True:
                            _data, ancillary, _flags, _address = sock.recvmsg(256, 64)
                            for level, code, value in ancillary:
                                if code == SO_TIMESTAMPNS and level == socket.SOL_SOCKET:
                                    struct.unpack_from("qq", value)
                            got += 1
                except BlockingIOError:
                    pass
                if got:
                    results[kind].append((time.perf_counter_ns() - start) / got)
    medians = {kind: statistics.median(values) for kind, values in results.items()}
    medians["ratio"] = medians["recvmsg + SO_TIMESTAMPNS"] / medians["recvfrom"]
    return medians


def _fill_with(port: int, count: int, datagram: bytes) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _ in range(count):
            sock.sendto(datagram, (HOST, port))


def main(argv: Optional[list[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--send"]:
        _send_paced(int(argv[1]), int(argv[2]), float(argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args(argv)
    rounds, count = (1, 500) if args.quick else (args.rounds, args.count)
    print(machine_line())
    results: dict[str, Any] = {"count": count, "rounds": rounds}
    with tempfile.TemporaryDirectory() as workdir:
        drains: dict[str, list[float]] = {"none": [], "tap": [], "listen": []}
        lost = 0
        for _ in range(rounds):
            for kind in drains:
                value = drain_round(kind, count, workdir)
                if value is None:
                    lost += 1
                else:
                    drains[kind].append(value)
        base = statistics.median(drains["none"]) if drains["none"] else None
        names = {"none": "no recorder", "tap": "Recorder.tap() (raw)", "listen": "Recorder.listen() (raw)"}
        print(f"\ndrain of {count} datagrams, CPU ns per message (median of {rounds}; {lost} rounds left out for loss)")
        results["drain"] = {}
        for kind, values in drains.items():
            if not values:
                print(f"  {names[kind]:<26} no round without loss")
                continue
            median = statistics.median(values)
            ratio = median / base if base else float("nan")
            results["drain"][kind] = {"ns_per_message": median, "ratio": ratio}
            print(f"  {names[kind]:<26} {median:8.0f} ns   x{ratio:.2f}")
        late = lateness(min(count, 2000), workdir)
        results["lateness"] = late
        print(f"\nlateness at about 2 kHz, send to stamp, microseconds ({min(count, 2000)} messages)")
        for name, figures in late.items():
            print(f"  {name:<18} median {figures['median_us']:8.1f}   p99 {figures['p99_us']:8.1f}")
        cost = timestamp_cost(count, rounds)
        results["timestamp_cost"] = cost
        print(f"\nPython drain loop, ns per datagram (median of {rounds})")
        print(f"  recvfrom                   {cost['recvfrom']:8.0f}")
        print(f"  recvmsg + SO_TIMESTAMPNS   {cost['recvmsg + SO_TIMESTAMPNS']:8.0f}   x{cost['ratio']:.2f}")
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
