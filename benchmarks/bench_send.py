"""CPU time per send on 127.0.0.1, for each client and framing, beside the raw socket call.

    python benchmarks/bench_send.py [--quick] [--json FILE] [--rounds N] [--batch N]

One message, ``/mixer/1/fader`` with one float, sent again and again. Each
row is one way of sending it, and every group has a floor: CPython's own
socket call on the same bytes, on the client's own socket or transport.

* **UDP**: raw ``sock.sendto(datagram, address)`` (the floor);
  ``OscClient.send(message)`` with the OscMessage made once,
  ``send_message(address, 0.5)``, ``send_datagram(datagram)``; python-osc's
  ``SimpleUDPClient.send(message)`` (its message built once) and
  ``send_message(address, 0.5)``; liblo's ``lo_send`` from a C program.
* **TCP, size prefix** and **TCP, SLIP**: raw ``sock.sendall(frame)`` on
  the client's connection made blocking with no timeout, CPython's cheapest
  sendall (the floor), and the same with a timeout of 10 s, with which
  CPython polls before every send; ``OscTcpClient.send(message)`` and
  ``send_message(address, 0.5)``; liblo's ``lo_send`` over TCP (in SLIP
  with ``lo_address_set_stream_slip``), as liblo leaves it (Nagle's
  algorithm on) and with ``lo_address_set_tcp_nodelay``, as the clients'
  connections are.
* **asyncio UDP**, **asyncio TCP, size prefix**, **asyncio TCP, SLIP**:
  ``transport.sendto(datagram, address)`` and ``transport.write(frame)``
  (the floors); ``AsyncOscUdpClient`` / ``AsyncOscTcpClient`` ``send`` and
  ``send_message``, each awaited in a coroutine on a running loop.

The floors run on the client's own socket or transport because two TCP
connections on one machine can differ by a quarter in the cost of the same
send.

A round times ``--batch`` sends of every row, rows in a shuffled order, as
the CPU time of the sending thread (``time.thread_time_ns``; the C program's
``CLOCK_THREAD_CPUTIME_ID``); between batches, outside the timing, the
receiving sockets are drained, so every send finds room. On loopback the
kernel delivers a datagram or a segment to the receiving socket inside the
send call, so the figures include that delivery, for every row alike. The
table gives each row's median over ``--rounds`` rounds, in ns per send, and
its ratio to its group's floor (the median of the per-round ratios). Before
the rounds, one send of every row is read back and compared with the
expected bytes; a row that sends other bytes is reported and not timed. Without a C
compiler or liblo's headers the liblo rows are skipped with a note.
``--quick`` runs every row briefly, only to check that it works.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import os
import platform
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, Optional

import quillmere
from quillmere import OscMessage
from quillmere.aio import AsyncOscTcpClient, AsyncOscUdpClient
from quillmere.framing import size_frame, slip_frame
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient
from bench_common import machine_line
from bench_drain import read_line

try:
    from pythonosc.osc_message_builder import OscMessageBuilder
    from pythonosc.udp_client import SimpleUDPClient

    PYTHONOSC_MISSING = None
except Exception as error:  # a peer that is missing or broken sits out
    OscMessageBuilder = SimpleUDPClient = None
    PYTHONOSC_MISSING = f"not available ({type(error).__name__})"

HOST = "127.0.0.1"
ADDRESS = "/mixer/1/fader"
VALUE = 0.5
DATAGRAM = OscMessage(ADDRESS, VALUE).to_datagram()
FRAMES = {"size": size_frame(DATAGRAM), "slip": slip_frame(DATAGRAM)}
WAIT = 10.0  # seconds: the bound on every wait for a peer

# A C program that sends with liblo's lo_send: one batch per "go" line,
# printing the CPU time of the batch in ns.
C_LIBLO_SEND = r"""
#define _GNU_SOURCE
#include <lo/lo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long thread_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* argv: udp|size|slip, port, batch, [nodelay] */
int main(int argc, char **argv) {
    if (argc < 4) return 2;
    int udp = strcmp(argv[1], "udp") == 0;
    lo_address a = lo_address_new_with_proto(udp ? LO_UDP : LO_TCP, "127.0.0.1", argv[2]);
    if (!a) return 2;
    if (strcmp(argv[1], "slip") == 0) lo_address_set_stream_slip(a, 1);
    if (argc > 4 && strcmp(argv[4], "nodelay") == 0) lo_address_set_tcp_nodelay(a, 1);
    long batch = atol(argv[3]);
    char line[64];
    printf("ready\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) && strncmp(line, "go", 2) == 0) {
        long n = strncmp(line, "go1", 3) == 0 ? 1 : batch, failed = 0;
        long long c0 = thread_ns();
        for (long i = 0; i < n; i++)
            if (lo_send(a, "/mixer/1/fader", "f", 0.5f) < 0) failed++;
        long long cpu = thread_ns() - c0;
        printf("%lld %ld\n", cpu, failed);
        fflush(stdout);
    }
    lo_address_free(a);
    return 0;
}
"""


# ---------------------------------------------------------------- receivers

class UdpSink:
    """A UDP socket on 127.0.0.1 that takes the sends and is drained between batches."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((HOST, 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def drain(self) -> list[bytes]:
        got = []
        while True:
            try:
                got.append(self.sock.recv(65536))
            except BlockingIOError:
                return got

    def close(self) -> None:
        self.sock.close()


class TcpSink:
    """A TCP listener on 127.0.0.1; every connection it accepts is drained between batches."""

    def __init__(self) -> None:
        self.listener = socket.create_server((HOST, 0))
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.connections: list[socket.socket] = []

    def accept(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except BlockingIOError:
                return
            sock.setblocking(False)
            self.connections.append(sock)

    def drain(self) -> bytes:
        self.accept()
        got = bytearray()
        for sock in self.connections:
            while True:
                try:
                    chunk = sock.recv(1 << 20)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                got += chunk
        return bytes(got)

    def close(self) -> None:
        for sock in self.connections:
            sock.close()
        self.listener.close()


# ---------------------------------------------------------------- rows

class Row:
    """One way of sending: ``batch(n)`` sends n times and returns the CPU ns it took."""

    def __init__(self, group: str, name: str, batch: Callable[[int], int], drain: Callable[[], Any],
                 floor: bool = False) -> None:
        self.group, self.name, self.batch, self.drain, self.floor = group, name, batch, drain, floor
        self.note: Optional[str] = None
        self.times: list[float] = []


def sync_batch(send: Callable[[], Any]) -> Callable[[int], int]:
    def batch(n: int) -> int:
        clock = time.thread_time_ns
        start = clock()
        for _ in range(n):
            send()
        return clock() - start
    return batch


def async_batch(loop: asyncio.AbstractEventLoop, send: Callable[[], Any]) -> Callable[[int], int]:
    """Sends awaited (or, for a transport, called) in a coroutine, timed inside it."""
    async def run(n: int) -> int:
        clock = time.thread_time_ns
        start = clock()
        for _ in range(n):
            await send()
        return clock() - start

    def batch(n: int) -> int:
        return loop.run_until_complete(run(n))
    return batch


def sendall_batch(sock: socket.socket, frame: bytes, timeout: Optional[float] = None) -> Callable[[int], int]:
    """sendall() of ``frame`` on ``sock`` with ``timeout`` (None: blocking) for the batch."""
    timed = sync_batch(lambda: sock.sendall(frame))

    def batch(n: int) -> int:
        before = sock.gettimeout()
        sock.settimeout(timeout)
        try:
            return timed(n)
        finally:
            sock.settimeout(before)
    return batch


async def _no_wait() -> None:
    pass


class LibloSender:
    """The C program that sends with lo_send, one batch per request."""

    def __init__(self, program: str, mode: str, port: int, batch: int, nodelay: bool = False) -> None:
        self.child = subprocess.Popen([program, mode, str(port), str(batch), "nodelay" if nodelay else "-"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        if read_line(self.child, WAIT) != "ready":
            raise RuntimeError("the liblo sender did not start")

    def batch(self, n: int, one: bool = False) -> int:
        self.child.stdin.write("go1\n" if one else "go\n")
        self.child.stdin.flush()
        cpu, failed = read_line(self.child, WAIT).split()
        if int(failed):
            raise RuntimeError(f"lo_send failed {failed} times")
        return int(cpu)

    def close(self) -> None:
        try:
            self.child.stdin.close()
            self.child.wait(WAIT)
        except (OSError, subprocess.TimeoutExpired):
            self.child.kill()
            self.child.wait(WAIT)


def build_liblo(workdir: str) -> tuple[Optional[str], Optional[str]]:
    """The liblo sender compiled, or None and a note why not."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        return None, "skipped: no C compiler (cc)"
    source = os.path.join(workdir, "liblo_send.c")
    program = os.path.join(workdir, "liblo_send")
    with open(source, "w", encoding="ascii") as handle:
        handle.write(C_LIBLO_SEND)
    try:
        done = subprocess.run([cc, "-O2", "-o", program, source, "-llo"], capture_output=True, text=True,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, f"skipped: {cc} failed ({type(exc).__name__})"
    if done.returncode != 0:
        if "lo/lo.h" in done.stderr or "-llo" in done.stderr:
            return None, "skipped: liblo not found (apt-get install liblo-dev)"
        return None, f"skipped: does not compile: {(done.stderr.strip().splitlines() or ['?'])[0][:100]}"
    return program, None


class Bench:
    """Every row with its peers, sockets and loop, opened once and closed at the end."""

    def __init__(self, batch: int, liblo: Optional[str], liblo_note: Optional[str]) -> None:
        self.batch_size = batch
        self.rows: list[Row] = []
        self.closers: list[Callable[[], Any]] = []
        self.loop = asyncio.new_event_loop()
        self.closers.append(self.loop.close)
        self._udp_rows(liblo, liblo_note)
        for framing in ("size", "slip"):
            self._tcp_rows(framing, liblo, liblo_note)
        self._aio_udp_rows()
        for framing in ("size", "slip"):
            self._aio_tcp_rows(framing)

    def close(self) -> None:
        for close in reversed(self.closers):
            try:
                close()
            except Exception:  # closing what is left; the figures are out already
                pass

    def _sink(self, sink: Any) -> Any:
        self.closers.append(sink.close)
        return sink

    def _add_liblo(self, group: str, liblo: Optional[str], note: Optional[str], mode: str, sink: Any,
                   nodelay: bool = False) -> None:
        name = "liblo lo_send (C, TCP_NODELAY)" if nodelay else "liblo lo_send (C)"
        if liblo is not None:
            try:
                sender = LibloSender(liblo, mode, sink.port, self.batch_size, nodelay)
            except (OSError, RuntimeError, TimeoutError) as exc:
                note = f"skipped: {exc}"
            else:
                self.closers.append(sender.close)
                row = Row(group, name, sender.batch, sink.drain)
                row.once = lambda: sender.batch(1, one=True)  # type: ignore[attr-defined]
                self.rows.append(row)
                return
        row = Row(group, name, lambda n: 0, sink.drain)
        row.note = note
        self.rows.append(row)

    def _udp_rows(self, liblo: Optional[str], liblo_note: Optional[str]) -> None:
        group = "UDP"
        sink = self._sink(UdpSink())
        client = OscClient(HOST, sink.port)
        self.closers.append(client.close)
        raw, target = client._socket, client.remote_address  # the floor: the same socket, Python's own call
        message = OscMessage(ADDRESS, VALUE)
        add = self.rows.append
        add(Row(group, "raw sock.sendto (floor)", sync_batch(lambda: raw.sendto(DATAGRAM, target)), sink.drain,
                floor=True))
        add(Row(group, "OscClient.send(message)", sync_batch(lambda: client.send(message)), sink.drain))
        add(Row(group, "OscClient.send_message", sync_batch(lambda: client.send_message(ADDRESS, VALUE)),
                sink.drain))
        add(Row(group, "OscClient.send_datagram", sync_batch(lambda: client.send_datagram(DATAGRAM)), sink.drain))
        if SimpleUDPClient is not None:
            peer = SimpleUDPClient(HOST, sink.port)
            self.closers.append(peer._sock.close)
            builder = OscMessageBuilder(ADDRESS)
            builder.add_arg(VALUE, "f")
            built = builder.build()
            add(Row(group, "python-osc SimpleUDPClient.send(message)", sync_batch(lambda: peer.send(built)),
                    sink.drain))
            add(Row(group, "python-osc SimpleUDPClient.send_message",
                    sync_batch(lambda: peer.send_message(ADDRESS, VALUE)), sink.drain))
        else:
            for name in ("python-osc SimpleUDPClient.send(message)", "python-osc SimpleUDPClient.send_message"):
                row = Row(group, name, lambda n: 0, sink.drain)
                row.note = PYTHONOSC_MISSING
                add(row)
        self._add_liblo(group, liblo, liblo_note, "udp", sink)

    def _tcp_rows(self, framing: str, liblo: Optional[str], liblo_note: Optional[str]) -> None:
        group = f"TCP, {'size prefix' if framing == 'size' else 'SLIP'}"
        sink = self._sink(TcpSink())
        frame = FRAMES[framing]
        client = OscTcpClient(HOST, sink.port, framing=framing)
        self.closers.append(client.close)
        message = OscMessage(ADDRESS, VALUE)
        add = self.rows.append
        add(Row(group, "raw sock.sendall (floor)", sendall_batch(client._socket, frame), sink.drain, floor=True))
        add(Row(group, "raw sock.sendall, a 10 s timeout", sendall_batch(client._socket, frame, 10.0), sink.drain))
        add(Row(group, "OscTcpClient.send(message)", sync_batch(lambda: client.send(message)), sink.drain))
        add(Row(group, "OscTcpClient.send_message", sync_batch(lambda: client.send_message(ADDRESS, VALUE)),
                sink.drain))
        self._add_liblo(group, liblo, liblo_note, framing, sink)
        self._add_liblo(group, liblo, liblo_note, framing, sink, nodelay=True)

    def _aio_udp_rows(self) -> None:
        group = "asyncio UDP"
        sink = self._sink(UdpSink())
        loop = self.loop
        client = AsyncOscUdpClient(HOST, sink.port)
        loop.run_until_complete(client.start())
        self.closers.append(lambda: loop.run_until_complete(client.stop()))
        transport, target = client._transport, client.remote_address  # the floor: the client's own transport
        message = OscMessage(ADDRESS, VALUE)

        def raw() -> Any:
            transport.sendto(DATAGRAM, target)
            return _no_wait()

        add = self.rows.append
        add(Row(group, "transport.sendto (floor)", async_batch(loop, raw), sink.drain, floor=True))
        add(Row(group, "AsyncOscUdpClient.send(message)", async_batch(loop, lambda: client.send(message)),
                sink.drain))
        add(Row(group, "AsyncOscUdpClient.send_message",
                async_batch(loop, lambda: client.send_message(ADDRESS, VALUE)), sink.drain))

    def _aio_tcp_rows(self, framing: str) -> None:
        group = f"asyncio TCP, {'size prefix' if framing == 'size' else 'SLIP'}"
        sink = self._sink(TcpSink())
        loop = self.loop
        frame = FRAMES[framing]
        client = AsyncOscTcpClient(HOST, sink.port, framing=framing)
        loop.run_until_complete(client.start())
        self.closers.append(lambda: loop.run_until_complete(client.stop()))
        transport = client._writer.transport  # the floor: the client's own connection
        message = OscMessage(ADDRESS, VALUE)

        def raw() -> Any:
            transport.write(frame)
            return _no_wait()

        add = self.rows.append
        add(Row(group, "transport.write (floor)", async_batch(loop, raw), sink.drain, floor=True))
        add(Row(group, "AsyncOscTcpClient.send(message)", async_batch(loop, lambda: client.send(message)),
                sink.drain))
        add(Row(group, "AsyncOscTcpClient.send_message",
                async_batch(loop, lambda: client.send_message(ADDRESS, VALUE)), sink.drain))


def check(bench: Bench) -> None:
    """One send of every row, read back and compared with its floor's bytes."""
    for row in bench.rows:
        if row.note is not None:
            continue
        row.drain()
        once = getattr(row, "once", None)
        if once is not None:
            once()
        else:
            row.batch(1)
        deadline = time.monotonic() + WAIT
        got: Any = b"" if "TCP" in row.group else []
        while not got and time.monotonic() < deadline:
            time.sleep(0.001)
            got = row.drain()
        framing = "slip" if "SLIP" in row.group else "size"
        want = FRAMES[framing] if "TCP" in row.group else [DATAGRAM]
        if "liblo" in row.name and framing == "slip" and isinstance(got, bytes):
            want = FRAMES["slip"].lstrip(b"\xc0")  # liblo writes no END before a frame
            got = got.lstrip(b"\xc0")
        if got != want:
            row.note = f"not timed: sent {got!r}, not {want!r}"


def run(bench: Bench, rounds: int, batch: int, seed: int) -> None:
    rng = random.Random(seed)
    for row in bench.rows:  # a warm-up batch each
        if row.note is None:
            row.batch(batch)
            row.drain()
    for _ in range(rounds):
        order = [row for row in bench.rows if row.note is None]
        rng.shuffle(order)
        for row in order:
            row.times.append(row.batch(batch) / batch)
            row.drain()


def summarize(bench: Bench) -> dict[str, Any]:
    floors = {row.group: row for row in bench.rows if row.floor}
    out: dict[str, Any] = {}
    for row in bench.rows:
        entry: dict[str, Any] = {"group": row.group, "name": row.name}
        if row.note is not None:
            entry["note"] = row.note
        elif row.times:
            entry["ns_per_send"] = statistics.median(row.times)
            floor = floors.get(row.group)
            if floor is not None and floor.times and floor is not row:
                ratios = [a / b for a, b in zip(row.times, floor.times) if b > 0]
                entry["x_floor"] = statistics.median(ratios) if ratios else None
        out[f"{row.group} | {row.name}"] = entry
    return out


def report(results: dict[str, Any]) -> None:
    group = None
    print(f"{'':50} {'ns/send':>9} {'x floor':>8}")
    for entry in results.values():
        if entry["group"] != group:
            group = entry["group"]
            print(f"-- {group}")
        if "note" in entry:
            print(f"  {entry['name']:48} {entry['note']}")
            continue
        ratio = entry.get("x_floor")
        print(f"  {entry['name']:48} {entry['ns_per_send']:9,.0f} {'' if ratio is None else f'{ratio:8.2f}'}")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="every row briefly, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--rounds", type=int, default=41, help="rounds of every row, interleaved")
    parser.add_argument("--batch", type=int, default=500, help="sends per row and round")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.batch = 1, 20
    print(f"{datetime.date.today().isoformat()}, {machine_line()}, Python {platform.python_version()}, "
          f"quillmere {getattr(quillmere, '__version__', '?')}")
    print(f"median of {args.rounds} rounds of {args.batch} sends per row; CPU time of the sending thread")
    with tempfile.TemporaryDirectory() as workdir:
        liblo, liblo_note = build_liblo(workdir)
        bench = Bench(args.batch, liblo, liblo_note)
        try:
            check(bench)
            run(bench, args.rounds, args.batch, args.seed)
        finally:
            bench.close()
    results = summarize(bench)
    report(results)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"rounds": args.rounds, "batch": args.batch, "rows": results}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
