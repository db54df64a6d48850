"""CPU time per message, draining a full UDP queue on 127.0.0.1, against C floors.

    python benchmarks/bench_drain.py [--quick] [--json FILE] [--seed N] [--rounds N] [--count N] [--no-pin]

The drain of bench_udp.py: the receiving socket's queue is filled with N
datagrams (one float each, to 100 addresses ``/mixer/<channel>/<param>``)
before the receiver starts reading; the receiver then reads until it has
handled all N. Measured over that drain: the receiver's CPU time and the
elapsed time, per message. Receivers:

* **C recvfrom loop**: a small C program, compiled here with ``cc``, that only
  counts datagrams (non-blocking ``recvfrom``, ``poll`` when the queue is
  empty); the floor for any receiver on this machine;
* **liblo, 100 methods**: a C program on liblo's ``lo_server``, one method
  per address (typespec ``f``), every one the same counting function, driven
  by ``lo_server_recv_noblock``; **liblo, catch-all**: the same with one
  ``NULL``/``NULL`` method instead;
* **quillmere**: ``OscServer`` with a ``Dispatcher`` (bench_udp.py's);
* **python-osc, blocking**: ``BlockingOSCUDPServer`` with its ``Dispatcher``,
  the same 100 addresses mapped;
* **quillmere, 1 address** and **python-osc, 1 address**: the same servers
  with one mapped address and every datagram sent to it (python-osc's best
  case: one expression tried per message);
* **raw recvfrom loop**: bench_udp.py's non-blocking Python loop that counts.

The C programs run as child processes: each binds its socket on 127.0.0.1,
sizes its receive buffer as bench_udp.py does (``SO_RCVBUFFORCE`` if allowed,
else ``SO_RCVBUF``), prints ``ready``, waits for a line on stdin while this
process fills its queue, then drains and prints its own CPU time
(``getrusage``) and elapsed time. liblo 0.31 binds the wildcard address, so
the liblo program puts a socket of its own, bound on 127.0.0.1, in place of
liblo's (``dup2`` on ``lo_server_get_socket_fd``). The Python receivers run on
a thread of this process; their CPU time is that thread's
(``time.thread_time()``). With two CPUs or more every receiver runs on the
last CPU. A round in which the kernel dropped a datagram while filling, or
the receiver did not handle all N, is reported and left out. Without ``cc``
or liblo's headers, those rows are skipped with a note.

``--quick`` runs every receiver once, briefly, only to check that it works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Optional

import quillmere
from quillmere import _osc
import bench_udp
from bench_udp import (ADDRESSES, BUFFER, HANDLERS, HOST, PARAMS, PYTHONOSC_MISSING, QUILLMERE, RAW, WAIT,
                       QuillmereTarget, RawTarget, Serving, Tally, Target, buffer_method, check, fill, plan_cpus,
                       pythonosc_dispatcher, pythonosc_server, queue_capacity)
from quillmere import Dispatcher
from quillmere.udp import OscServer
from bench_common import machine_line

C_FLOOR = "C recvfrom loop"
LIBLO = "liblo, 100 methods"
LIBLO_ALL = "liblo, catch-all"
PYTHONOSC = "python-osc, blocking"
QUILLMERE_ONE = "quillmere, 1 address"
PYTHONOSC_ONE = "python-osc, 1 address"
ONE_ADDRESS = ADDRESSES[0]


# ---------------------------------------------------------------- Python receivers

class MappedQuillmere(Target):
    """OscServer with a Dispatcher holding the given addresses, one counting handler each."""

    def __init__(self, addresses: list[str]) -> None:
        self.addresses = addresses

    def run(self, mode: str, tally: Tally, ready: Any) -> None:
        dispatcher = Dispatcher()
        handler = HANDLERS[mode](tally)
        for address in self.addresses:
            dispatcher.map(address, handler)
        self.server = OscServer(HOST, 0, dispatcher)
        try:
            ready(self.server._socket)
            self.server.serve_forever(poll_interval=0.05)
        finally:
            self.server.close()

    def stop(self) -> None:
        self.server.shutdown(WAIT)


class MappedPythonOsc(Target):
    """python-osc's BlockingOSCUDPServer with its Dispatcher holding the given addresses."""

    def __init__(self, addresses: list[str]) -> None:
        self.addresses = addresses

    def run(self, mode: str, tally: Tally, ready: Any) -> None:
        dispatcher = pythonosc_dispatcher.Dispatcher()
        handler = HANDLERS[mode](tally)
        for address in self.addresses:
            dispatcher.map(address, handler)
        self.server = pythonosc_server.BlockingOSCUDPServer((HOST, 0), dispatcher)
        try:
            ready(self.server.socket)
            self.server.serve_forever(poll_interval=0.05)
        finally:
            self.server.server_close()

    def stop(self) -> None:
        self.server.shutdown()


# ---------------------------------------------------------------- C receivers

# Shared by both programs: the socket on 127.0.0.1 with its buffer sized, the
# handshake on stdin and stdout, and the clocks.
C_COMMON = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef SO_RCVBUFFORCE
#define SO_RCVBUFFORCE 33
#endif

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long cpu_ns(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL
        + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

/* A non-blocking UDP socket on 127.0.0.1:port, its receive buffer asked as
   bench_udp.py asks it; prints "ready <port> <granted>" (or exits). */
static int open_socket(int port, int asked) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int granted = 0;
    socklen_t glen = sizeof granted;
    if (fd < 0) { perror("socket"); exit(2); }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) { perror("bind"); exit(2); }
    getsockname(fd, (struct sockaddr *)&a, &len);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("ready %d %d\n", ntohs(a.sin_port), granted);
    fflush(stdout);
    return fd;
}

/* Blocks until the go line (or end of input: exit). */
static void wait_go(void) {
    char line[64];
    if (!fgets(line, sizeof line, stdin)) exit(3);
}

static void report(long count, long bad, long long cpu, long long wall) {
    printf("done %ld %lld %lld %ld\n", count, cpu, wall, bad);
    fflush(stdout);
}
"""

C_RECV = C_COMMON + r"""
/* argv: port, count, receive buffer, seconds at most */
int main(int argc, char **argv) {
    if (argc < 5) return 2;
    int fd = open_socket(atoi(argv[1]), atoi(argv[3]));
    long want = atol(argv[2]), count = 0;
    long long deadline_ns = (long long)(atof(argv[4]) * 1e9);
    char buffer[65536];
    struct sockaddr_storage from;
    struct pollfd p = {fd, POLLIN, 0};
    wait_go();
    long long t0 = now_ns(), c0 = cpu_ns(), last = t0;
    while (count < want) {
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &flen);
        if (n >= 0) {
            count++;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (now_ns() - t0 > deadline_ns) break;
        poll(&p, 1, 50);
    }
    last = now_ns();
    report(count, 0, cpu_ns() - c0, last - t0);
    return 0;
}
"""

C_LIBLO = C_COMMON + r"""
#include <lo/lo.h>

static long count, bad;

static int on_message(const char *path, const char *types, lo_arg **argv, int argc,
                      lo_message msg, void *user_data) {
    (void)path; (void)msg; (void)user_data;
    if (argc != 1 || types[0] != 'f' || argv[0]->f < 0 || argv[0]->f >= 1) bad++;
    count++;
    return 0;
}

static void on_error(int num, const char *msg, const char *where) {
    (void)num; (void)msg; (void)where;
    bad++;
}

/* argv: port, count, receive buffer, seconds at most, "all" or "each" */
int main(int argc, char **argv) {
    static const char *params[] = {PARAMS};
    if (argc < 6) return 2;
    lo_server s = lo_server_new_with_proto(NULL, LO_UDP, on_error);
    if (!s) { fprintf(stderr, "lo_server_new_with_proto failed\n"); return 2; }
    /* liblo binds the wildcard address: put a socket on 127.0.0.1 in place of its own. */
    int ours = open_socket(atoi(argv[1]), atoi(argv[3]));
    if (dup2(ours, lo_server_get_socket_fd(s)) < 0) { perror("dup2"); return 2; }
    close(ours);
    if (strcmp(argv[5], "all") == 0) {
        lo_server_add_method(s, NULL, NULL, on_message, NULL);
    } else {
        char path[64];
        for (int i = 0; i < 100; i++) {
            snprintf(path, sizeof path, "/mixer/%d/%s", 1 + i / NPARAMS, params[i % NPARAMS]);
            lo_server_add_method(s, path, "f", on_message, NULL);
        }
    }
    long want = atol(argv[2]);
    long long deadline_ns = (long long)(atof(argv[4]) * 1e9);
    wait_go();
    long long t0 = now_ns(), c0 = cpu_ns();
    while (count < want) {
        if (lo_server_recv_noblock(s, 0) > 0) continue;
        if (now_ns() - t0 > deadline_ns) break;
        lo_server_recv_noblock(s, 50);
    }
    long long wall = now_ns() - t0, cpu = cpu_ns() - c0;
    report(count, bad, cpu, wall);
    lo_server_free(s);
    return 0;
}
"""


def build(workdir: str) -> dict[str, Any]:
    """Compile the C receivers; {name: path to the program, or a note why not}."""
    out: dict[str, Any] = {}
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        note = "skipped: no C compiler (cc)"
        return {C_FLOOR: note, LIBLO: note, LIBLO_ALL: note}
    params = ", ".join(f'"{p}"' for p in PARAMS)
    sources = ((C_FLOOR, "recv_floor", C_RECV, []),
               (LIBLO, "liblo_drain", C_LIBLO, [f"-DPARAMS={params}", f"-DNPARAMS={len(PARAMS)}", "-llo"]))
    for name, stem, text, extra in sources:
        source = os.path.join(workdir, stem + ".c")
        program = os.path.join(workdir, stem)
        with open(source, "w", encoding="ascii") as handle:
            handle.write(text)
        try:
            done = subprocess.run([cc, "-O2", "-o", program, source, *extra],
                                  capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as exc:
            out[name] = f"skipped: {cc} failed ({type(exc).__name__})"
            continue
        if done.returncode != 0:
            first = (done.stderr.strip().splitlines() or ["?"])[0]
            if "lo/lo.h" in done.stderr or "-llo" in done.stderr:
                out[name] = "skipped: liblo not found (apt-get install liblo-dev)"
            else:
                out[name] = f"skipped: does not compile: {first[:100]}"
        else:
            out[name] = program
    out[LIBLO_ALL] = out[LIBLO]
    return out


def drops_at(port: int) -> Optional[int]:
    """Drops the kernel counted at the UDP socket on 127.0.0.1:port (Linux), or None."""
    local = f"0100007F:{port:04X}"
    try:
        with open("/proc/net/udp", encoding="ascii") as handle:
            for line in handle.read().splitlines()[1:]:
                fields = line.split()
                if fields[1] == local:
                    return int(fields[-1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def read_line(child: subprocess.Popen, timeout: float) -> str:
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    if not ready:
        raise TimeoutError("no answer in time")
    return child.stdout.readline().strip()


def c_round(program: str, extra: list[str], datagrams: list[bytes], count: int) -> dict[str, Any]:
    """One drain by a C child process; kills it if it overruns."""
    seconds = WAIT + count * 20e-6
    child = subprocess.Popen([program, "0", str(count), str(BUFFER), str(seconds), *extra],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, bufsize=1)
    try:
        if bench_udp.RECEIVER_CPUS is not None:
            os.sched_setaffinity(child.pid, bench_udp.RECEIVER_CPUS)
        line = read_line(child, WAIT)
        if not line.startswith("ready "):
            return {"error": f"did not start: {line or child.stderr.read()[:200]}"}
        _, port, granted = line.split()
        port_n = int(port)
        fill(port_n, datagrams, count)
        drops = drops_at(port_n)
        child.stdin.write("go\n")
        child.stdin.flush()
        line = read_line(child, seconds + WAIT)
        child.wait(WAIT)
    except (TimeoutError, subprocess.TimeoutExpired, OSError) as exc:
        return {"error": f"{type(exc).__name__}: {exc}"}
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(WAIT)
        for stream in (child.stdin, child.stdout, child.stderr):
            try:
                stream.close()
            except OSError:
                pass
    fields = line.split()
    if len(fields) != 5 or fields[0] != "done":
        return {"error": f"unexpected answer {line!r}"}
    handled, cpu, wall, bad = int(fields[1]), int(fields[2]), int(fields[3]), int(fields[4])
    if drops:
        return {"error": f"the kernel dropped {drops} of {count} while filling"}
    if handled != count:
        return {"error": f"handled {handled} of {count}"}
    if bad:
        return {"error": f"{bad} messages with other values, or errors"}
    return {"cpu_ns": cpu / count, "wall_ns": wall / count, "granted": int(granted)}


# ---------------------------------------------------------------- Python receivers

class CpuTally(Tally):
    """bench_udp's Tally, also reading the thread's CPU clock when the last
    message is counted (the handlers set t_end then, on the receiving thread)."""

    __slots__ = ("cpu0", "cpu_end")

    def __init__(self, expected: int = 0) -> None:
        super().__init__(expected)
        self.cpu0 = self.cpu_end = 0.0

    @property  # type: ignore[override]
    def t_end(self) -> float:
        return Tally.t_end.__get__(self)  # type: ignore[attr-defined]

    @t_end.setter
    def t_end(self, value: float) -> None:
        self.cpu_end = time.thread_time()
        Tally.t_end.__set__(self, value)  # type: ignore[attr-defined]


class CpuServing(Serving):
    """Serving that starts both clocks on the receiving thread once the queue is full."""

    def _ready(self, sock: Any) -> None:
        super()._ready(sock)
        self.tally.cpu0 = time.thread_time()
        self.tally.t0 = time.perf_counter()


def python_round(target: Any, datagrams: list[bytes], count: int) -> dict[str, Any]:
    tally = CpuTally(count)
    with CpuServing(target, "drain", tally, lambda port: fill(port, datagrams, count)) as serving:
        finished = tally.done.wait(WAIT + count * 200e-6)
    if serving.drops:
        return {"error": f"the kernel dropped {serving.drops} of {count} while filling"}
    if not finished:
        return {"error": f"handled {tally.count} of {count}"}
    return {"cpu_ns": (tally.cpu_end - tally.cpu0) / count * 1e9,
            "wall_ns": (tally.t_end - tally.t0) / count * 1e9, "granted": serving.granted}


# ---------------------------------------------------------------- report

def fmt_ratio(value: Optional[float]) -> str:
    if value is None:
        return ""
    return f"{value:.2f}x" if value < 10 else f"{value:.1f}x"


def summarize(rounds: list[dict[str, Any]]) -> dict[str, Any]:
    good = [r for r in rounds if "cpu_ns" in r]
    errors = [r["error"] for r in rounds if "error" in r]
    entry: dict[str, Any] = {"rounds": rounds}
    if good:
        cpu = [r["cpu_ns"] for r in good]
        wall = [r["wall_ns"] for r in good]
        entry.update({"cpu_best_ns": min(cpu), "cpu_median_ns": statistics.median(cpu),
                      "wall_best_ns": min(wall), "wall_median_ns": statistics.median(wall)})
    if errors:
        entry["note"] = f"{len(errors)} of {len(rounds)} round(s) not counted: {errors[0]}"
    return entry


def report(results: dict[str, Any], names: list[str]) -> None:
    rows = results["receivers"]
    floor = rows.get(C_FLOOR, {}).get("cpu_best_ns")
    print(f"\nDrain: {results['drain_count']:,} datagrams queued, then read until all are handled; ns per message")
    print(f"  {'':22} {'CPU best':>9} {'CPU median':>11} {'wall best':>10} {'wall median':>12} {'x C floor':>10}")
    for name in names:
        entry = rows.get(name, {})
        if entry.get("cpu_best_ns") is None:
            print(f"  {name:22} {'-':>9}   {entry.get('note', '')}")
            continue
        cpu = entry["cpu_best_ns"]
        ratio = fmt_ratio(cpu / floor) if floor and name != C_FLOOR else ""
        print(f"  {name:22} {cpu:9,.0f} {entry['cpu_median_ns']:11,.0f} {entry['wall_best_ns']:10,.0f} "
              f"{entry['wall_median_ns']:12,.0f} {ratio:>10}   {entry.get('note', '')}")
    print("  CPU: the receiver's CPU time over the drain (a C child's getrusage, a Python thread's")
    print("  thread_time); wall: from the go to the last message handled; x C floor: CPU best over the")
    print("  C recvfrom loop's")
    ours = rows.get(QUILLMERE, {})
    for peer in (LIBLO, LIBLO_ALL, RAW):
        theirs = rows.get(peer, {})
        if ours.get("cpu_best_ns") and theirs.get("cpu_best_ns"):
            print(f"  quillmere takes {ours['cpu_best_ns'] / theirs['cpu_best_ns']:.2f}x the CPU per message of "
                  f"{peer} ({ours['cpu_median_ns'] / theirs['cpu_median_ns']:.2f}x in the medians)")
    for mine, peer, what in ((QUILLMERE, PYTHONOSC, "100 mapped addresses"),
                             (QUILLMERE_ONE, PYTHONOSC_ONE, "1 mapped address")):
        ours, theirs = rows.get(mine, {}), rows.get(peer, {})
        if ours.get("cpu_best_ns") and theirs.get("cpu_best_ns"):
            print(f"  {what}: python-osc takes {theirs['cpu_best_ns'] / ours['cpu_best_ns']:.1f}x quillmere's CPU "
                  f"per message ({theirs['cpu_median_ns'] / ours['cpu_median_ns']:.1f}x in the medians)")


# ---------------------------------------------------------------- main

def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one short round of each, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each receiver, interleaved")
    parser.add_argument("--count", type=int, default=50_000,
                        help="datagrams per round, at most (fewer if the queue holds fewer)")
    parser.add_argument("--no-pin", action="store_true", help="leave the receivers on any CPU")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.count = 1, 2000

    cpus = plan_cpus(not args.no_pin)
    rng = random.Random(args.seed)
    datagrams = [_osc.encode_message(rng.choice(ADDRESSES), rng.random()) for _ in range(1024)]
    one_address = [_osc.encode_message(ONE_ADDRESS, rng.random()) for _ in range(1024)]
    granted, held = queue_capacity(datagrams)
    count = max(1, min(args.count, int(held * 0.8)))
    machine, today = machine_line(), datetime.date.today().isoformat()
    print(f"{today}, Python {platform.python_version()} on {machine}")
    print(f"quillmere {quillmere.__version__}; seed {args.seed}; {args.rounds} rounds of each, interleaved; {cpus}")
    print(f"receive buffer: asked {BUFFER >> 20} MiB with {buffer_method()}, granted {granted / 2**20:.1f} MiB, "
          f"which held {held:,} of these {len(datagrams[0])}-byte datagrams")

    with tempfile.TemporaryDirectory(prefix="bench_drain_") as workdir:
        programs = build(workdir)
        names = [C_FLOOR, LIBLO, LIBLO_ALL, QUILLMERE, PYTHONOSC, QUILLMERE_ONE, PYTHONOSC_ONE, RAW]
        python_targets: dict[str, Any] = {
            QUILLMERE: QuillmereTarget, PYTHONOSC: lambda: MappedPythonOsc(ADDRESSES),
            QUILLMERE_ONE: lambda: MappedQuillmere([ONE_ADDRESS]),
            PYTHONOSC_ONE: lambda: MappedPythonOsc([ONE_ADDRESS]), RAW: RawTarget}
        # The one-address rows: every datagram to the one mapped address (python-osc's best case).
        sent = {name: one_address if name in (QUILLMERE_ONE, PYTHONOSC_ONE) else datagrams for name in names}
        notes: dict[str, str] = {}
        for name in (C_FLOOR, LIBLO):
            if not os.path.isabs(programs[name]):
                notes[name] = programs[name]
        if LIBLO in notes:
            notes[LIBLO_ALL] = notes[LIBLO]
        if PYTHONOSC_MISSING:
            notes[PYTHONOSC] = notes[PYTHONOSC_ONE] = f"python-osc {PYTHONOSC_MISSING}"
        for name, make in python_targets.items():
            if name in notes:
                continue
            problem = check(make(), sent[name][:64])
            if problem:
                notes[name] = f"not timed: {problem}"
        for name in names:
            if name in notes:
                print(f"  {name}: {notes[name]}")

        rounds: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
        for _round in range(args.rounds):
            for name in names:
                if name in notes:
                    continue
                if name == C_FLOOR:
                    rounds[name].append(c_round(programs[name], [], datagrams, count))
                elif name in (LIBLO, LIBLO_ALL):
                    rounds[name].append(c_round(programs[name], ["all" if name == LIBLO_ALL else "each"],
                                                datagrams, count))
                else:
                    rounds[name].append(python_round(python_targets[name](), sent[name], count))

    receivers = {name: ({"note": notes[name]} if name in notes else summarize(rounds[name])) for name in names}
    results = {"receivers": receivers, "drain_count": count}
    report(results, names)
    if args.json:
        results.update({"date": today, "python": platform.python_version(), "machine": machine,
                        "quillmere": quillmere.__version__, "seed": args.seed, "rounds": args.rounds,
                        "quick": args.quick, "cpus": cpus, "buffer_granted": granted, "queue_held": held})
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
