"""Reports a peer cannot use to stall a server: rate-limited, and written off the serving thread."""

from __future__ import annotations

import asyncio
import logging
import os
import socket
import subprocess
import re
import sys
import textwrap
import threading
import time
from typing import Any, Optional

import pytest

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

from quillmere import Dispatcher, OscMessage
from quillmere.exceptions import OscError
from quillmere.receiver import Receiver, ServerReports
from quillmere.reporting import ReportLimiter, Reports, ReportWriter

from pipe_lines import WAIT

SENDER = ("127.0.0.1", 5555)
GARBAGE = b"garbage"  # no null after the address: refused by every decoder


# -- the limiter, on a fake clock ---------------------------------------------


def test_a_sender_gets_a_few_reports_per_window_and_a_count_of_the_rest() -> None:
    limiter = ReportLimiter(per_sender=3, per_interval=100, interval=10.0)
    first, second = ("10.0.0.1", 9), ("10.0.0.2", 9)
    admitted = [limiter.admit(first, 100.0 + i * 0.01)[0] for i in range(1000)]
    assert admitted == [True] * 3 + [False] * 997
    assert limiter.admit(second, 105.0) == (True, [])  # another sender is not held back
    assert limiter.next_summary() == 110.0

    admitted_late, summaries = limiter.admit(first, 112.0)
    assert summaries == [(first, 997, 12.0)]
    assert Reports(describe=lambda a: f"{a[0]}:{a[1]}").summary_lines(summaries) == [
        "quillmere: ... and 997 more reports on 10.0.0.1:9 in the last 12 s"
    ]
    assert admitted_late  # a new window: the sender is heard again
    assert limiter.next_summary() is None  # nothing held back in the new one


def test_forged_senders_get_a_bounded_number_of_reports_and_table_entries() -> None:
    limiter = ReportLimiter(per_sender=5, per_interval=50, interval=10.0)
    admitted = sum(limiter.admit(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}:1", 0.0)[0] for i in range(100_000))
    assert admitted == 50 and len(limiter) == 50
    assert limiter.roll(10.0) == [(None, 99950, 10.0)]  # one count for all the senders never named
    assert len(limiter) == 0


@pytest.mark.parametrize(
    "times, rolls",
    [
        ([0.0, 9.999], False),  # inside the window
        ([0.0, 10.0], True),  # at its end
        ([50.0, 49.0], True),  # the clock went back: a new window, never a stuck one
    ],
)
def test_when_a_window_ends(times: list[float], rolls: bool) -> None:
    limiter = ReportLimiter(per_sender=1, per_interval=10, interval=10.0)
    limiter.admit("a", times[0])
    limiter.admit("a", times[0])  # held back
    admitted, summaries = limiter.admit("a", times[1])
    assert admitted is rolls and bool(summaries) is rolls


# -- the writer ---------------------------------------------------------------


class BlockedStream:
    """A stderr whose write() blocks until released: a pipe nobody reads."""

    def __init__(self) -> None:
        self.release = threading.Event()
        self.lines: list[str] = []

    def write(self, text: str) -> int:
        self.release.wait(WAIT)
        self.lines.append(text)
        return len(text)

    def flush(self) -> None:
        pass


@pytest.mark.parametrize("limit", [8, None], ids=["8", "default"])
def test_a_blocked_output_drops_and_counts_instead_of_blocking(
    monkeypatch: pytest.MonkeyPatch, limit: Optional[int]
) -> None:
    stream = BlockedStream()
    monkeypatch.setattr(sys, "stderr", stream)
    writer = ReportWriter() if limit is None else ReportWriter(limit=limit)
    limit = limit or 1024
    results = [writer.put(f"line {n}") for n in range(3000)]
    assert stream.lines == []  # every put() returned while the first line was still blocked
    # One line is being written (blocked), the limit wait, the rest are dropped.
    assert results.count(True) in (limit, limit + 1) and writer.dropped == 3000 - results.count(True)
    assert not writer.flush(0.05)
    stream.release.set()
    assert writer.flush(WAIT)
    assert stream.lines[0] == "line 0\n"
    assert stream.lines[-1] == f"quillmere: {writer.dropped} reports dropped: the output was not keeping up\n"


def test_a_summary_goes_out_when_its_window_ends_without_more_reports(capsys: pytest.CaptureFixture[str]) -> None:
    reports = ServerReports(ReportLimiter(per_sender=1, per_interval=10, interval=0.2))
    for _ in range(4):
        reports.bad_datagram(GARBAGE, SENDER, OscError("bad"))
    err = ""
    deadline = time.monotonic() + WAIT
    while _reported(err) < 4 and time.monotonic() < deadline:
        time.sleep(0.02)
        err += capsys.readouterr().err
    # On a slow build the four reports may straddle windows: each window lets
    # one through and sums up the rest once it has ended, with no new report
    # to trigger it.
    assert "more reports on 127.0.0.1:5555" in err and _reported(err) == 4, err


def _reported(err: str) -> int:
    """Reports accounted for on stderr: those written plus those summed up."""
    written = err.count("quillmere: bad OSC datagram from 127.0.0.1:5555")
    summed = sum(int(n) for n in re.findall(r"\.\.\. and (\d+) more reports on 127\.0\.0\.1:5555", err))
    return written + summed


# -- the default handlers of a Receiver ------------------------------------------


def test_default_reports_are_limited_per_sender_and_name_the_rest(capsys: pytest.CaptureFixture[str]) -> None:
    now = [1000.0]
    receiver = Receiver(Dispatcher(), reports=ServerReports(ReportLimiter(3, 100, 10.0), clock=lambda: now[0]))
    for _ in range(500):
        receiver.datagram_received(GARBAGE, SENDER)
    receiver.datagram_received(b"/a\x00\x00,\x1b\x00\x00", ("::1", 7, 0, 0))  # an escape in the reason
    now[0] += 10.0
    receiver.datagram_received(GARBAGE, SENDER)
    assert receiver.reports.flush(WAIT)
    line = "quillmere: bad OSC datagram from 127.0.0.1:5555 (7 bytes): OSC string missing null terminator"
    assert capsys.readouterr().err.splitlines() == [
        line,
        line,
        line,
        "quillmere: bad OSC datagram from [::1]:7 (8 bytes): Unable to parse type '\\x1b'",
        "quillmere: ... and 497 more reports on 127.0.0.1:5555 in the last 10 s",
        line,
    ]


def test_the_default_bounds_are_5_per_sender_and_100_in_all_every_10_seconds(
    capsys: pytest.CaptureFixture[str],
) -> None:
    now = [0.0]
    receiver = Receiver(Dispatcher(), reports=ServerReports(clock=lambda: now[0]))
    for n in range(1000):
        receiver.datagram_received(GARBAGE, SENDER)
        receiver.datagram_received(GARBAGE, ("10.0.0.1", n))
    now[0] = 9.99
    receiver.datagram_received(GARBAGE, ("10.0.0.2", 1))  # still the same window: held back
    now[0] = 10.0
    receiver.datagram_received(GARBAGE, SENDER)
    assert receiver.reports.flush(WAIT)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 100 + 2 + 1
    assert sum("from 127.0.0.1:5555 " in line for line in lines[:100]) == 5
    assert lines[100:] == [
        "quillmere: ... and 995 more reports on 127.0.0.1:5555 in the last 10 s",
        "quillmere: ... and 906 more reports on other senders in the last 10 s",
        "quillmere: bad OSC datagram from 127.0.0.1:5555 (7 bytes): OSC string missing null terminator",
    ]


def test_close_returns_while_the_reports_cannot_be_written(monkeypatch: pytest.MonkeyPatch) -> None:
    from quillmere.udp import OscServer

    stream = BlockedStream()
    monkeypatch.setattr(sys, "stderr", stream)
    server = OscServer("127.0.0.1", 0, Dispatcher())
    server.handle_datagram(GARBAGE, SENDER)
    closing = threading.Thread(target=server.close, daemon=True)
    closing.start()
    closing.join(WAIT)  # close() gives up waiting for the writer after 1 s
    assert not closing.is_alive() and stream.lines == []
    stream.release.set()
    assert server.receiver.reports.flush(WAIT) and len(stream.lines) == 1


def test_handler_failures_share_the_senders_budget_and_stay_log_records(
    caplog: pytest.LogCaptureFixture, capsys: pytest.CaptureFixture[str]
) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/boom", lambda address: 1 / 0)

    def failing_error_handler(data: bytes, sender: Any, exc: Exception) -> None:
        raise RuntimeError("error handler failed")

    receiver = Receiver(dispatcher, reports=ServerReports(ReportLimiter(4, 100, 60.0)))
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        for _ in range(100):
            receiver.datagram_received(OscMessage("/boom").to_datagram(), SENDER)
        receiver.error_handler = failing_error_handler
        receiver.datagram_received(GARBAGE, ("127.0.0.2", 1))
        assert receiver.reports.flush(WAIT)
    records = [r for r in caplog.records if r.name == "quillmere"]
    assert [r.exc_info[0] for r in records if r.exc_info] == [ZeroDivisionError] * 4 + [RuntimeError]
    assert records[-1].getMessage() == "error handler failed on a datagram from 127.0.0.2:1"
    # The 96 held back are told when the window is ended, here by hand, not a minute later.
    receiver.reports.end_window()
    assert receiver.reports.flush(WAIT)
    assert re.fullmatch(r"quillmere: \.\.\. and 96 more reports on 127\.0\.0\.1:5555 in the last \S+ s\n", capsys.readouterr().err)


@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
def test_a_closing_server_tells_what_it_held_back(kind: str, capsys: pytest.CaptureFixture[str]) -> None:
    # Told with the close, not by a thread a window later (or never, if the process ends first).
    if kind == "threaded":
        from quillmere.udp import OscServer

        server = OscServer("127.0.0.1", 0, Dispatcher())
        for _ in range(8):
            server.handle_datagram(GARBAGE, SENDER)
        server.close()
    else:
        from quillmere.aio import AsyncOscUdpServer

        async def attack_and_close() -> None:
            async with AsyncOscUdpServer("127.0.0.1", 0, Dispatcher()) as server:
                for _ in range(8):
                    server.handle_datagram(GARBAGE, SENDER)

        asyncio.run(attack_and_close())
    lines = capsys.readouterr().err.splitlines()
    assert lines[:5] == ["quillmere: bad OSC datagram from 127.0.0.1:5555 (7 bytes): OSC string missing null terminator"] * 5
    assert len(lines) == 6 and re.fullmatch(r"quillmere: \.\.\. and 3 more reports on 127\.0\.0\.1:5555 in the last \S+ s", lines[5])


def test_handlers_given_by_the_user_see_every_event() -> None:
    errors: list[Any] = []
    receiver = Receiver(Dispatcher(), lambda data, sender, exc: errors.append(sender))
    for _ in range(1000):
        receiver.datagram_received(GARBAGE, SENDER)
    assert len(errors) == 1000


# -- a server whose stderr nobody reads ---------------------------------------------

SERVER = textwrap.dedent(
    """
    import asyncio, logging, sys
    from quillmere import Dispatcher
    logging.basicConfig()  # handler failures are logged on stderr too

    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address: "/pong")
    dispatcher.map("/boom", lambda address: 1 / 0)
    if sys.argv[1] == "threaded":
        from quillmere.udp import OscServer
        server = OscServer("127.0.0.1", 0, dispatcher)
        print(server.server_address[1], flush=True)
        server.serve_forever()
    else:
        from quillmere.aio import AsyncOscUdpServer
        async def main():
            async with AsyncOscUdpServer("127.0.0.1", 0, dispatcher) as server:
                print(server.server_address[1], flush=True)
                await server.serve_forever()
        asyncio.run(main())
    """
)


@pytest.mark.parametrize("full", [False, True], ids=["unread pipe", "full pipe"])
@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
@pytest.mark.parametrize(
    "attack",
    [GARBAGE, OscMessage("/boom").to_datagram()],
    ids=["bad datagrams", "failing handler"],
)
def test_a_server_whose_stderr_is_a_pipe_nobody_reads_still_answers(kind: str, attack: bytes, full: bool) -> None:
    read_end, write_end = os.pipe()  # stderr: never read; 64 KiB fill it on Linux
    if full:  # full from the start: the very first report blocks whoever writes it
        size = getattr(fcntl, "F_GETPIPE_SZ", None) if fcntl is not None else None
        if size is None:
            pytest.skip("the pipe's capacity is not known on this system")
        os.write(write_end, b"x" * fcntl.fcntl(write_end, size))
    process = subprocess.Popen(
        [sys.executable, "-c", SERVER, kind], stdout=subprocess.PIPE, stderr=write_end, stdin=subprocess.DEVNULL
    )
    os.close(write_end)
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.2)
            deadline = time.monotonic() + 4 * WAIT
            for n in range(100_000):
                sock.sendto(attack, ("127.0.0.1", port))
                if n % 1000 == 0:
                    time.sleep(0.001)  # let the server keep up, so the reports pile up rather than the datagrams
                assert time.monotonic() < deadline, "the attack took too long to send"
            answer = None
            deadline = time.monotonic() + 2 * WAIT
            while time.monotonic() < deadline:  # a ping lost in a full receive queue is sent again
                sock.sendto(OscMessage("/ping").to_datagram(), ("127.0.0.1", port))
                try:
                    answer = sock.recv(1024)
                    break
                except socket.timeout:
                    continue
            assert answer == OscMessage("/pong").to_datagram()
            assert process.poll() is None
    finally:
        process.kill()
        process.wait(WAIT)
        process.stdout.close()  # type: ignore[union-attr]
        os.close(read_end)


def test_a_sender_given_by_hand_that_cannot_be_a_key_is_reported_by_its_text(
    capsys: pytest.CaptureFixture[str],
) -> None:
    receiver = Receiver(Dispatcher())
    receiver.datagram_received(GARBAGE, ["a list", 1])  # type: ignore[arg-type]
    assert receiver.reports.flush(WAIT)
    assert capsys.readouterr().err.startswith("quillmere: bad OSC datagram from ['a list', 1] (7 bytes)")


CLIENT = textwrap.dedent(
    """
    import asyncio, sys
    from quillmere import OscMessage
    from quillmere.aio import AsyncOscUdpClient

    async def main():
        async with AsyncOscUdpClient("127.0.0.1", int(sys.argv[1])) as client:
            await client.send(OscMessage("/hello"))
            while True:
                packet, sender = await client.receive(timeout=20)
                if packet == OscMessage("/last"):
                    break
        print("received", flush=True)
    asyncio.run(main())
    """
)


def test_an_asyncio_client_whose_stderr_is_a_full_pipe_still_receives() -> None:
    # A hostile server answers with garbage: the client's default reports
    # must not block its event loop on the first line.
    size = getattr(fcntl, "F_GETPIPE_SZ", None) if fcntl is not None else None
    if size is None:
        pytest.skip("the pipe's capacity is not known on this system")
    read_end, write_end = os.pipe()
    os.write(write_end, b"x" * fcntl.fcntl(write_end, size))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 0))
        server.settimeout(WAIT)
        process = subprocess.Popen(
            [sys.executable, "-c", CLIENT, str(server.getsockname()[1])],
            stdout=subprocess.PIPE,
            stderr=write_end,
            stdin=subprocess.DEVNULL,
        )
        os.close(write_end)
        try:
            _hello, client = server.recvfrom(64)
            for _ in range(50):  # few enough for the client's receive queue
                server.sendto(GARBAGE, client)
            server.sendto(OscMessage("/last").to_datagram(), client)
            assert process.stdout is not None
            assert process.communicate(timeout=4 * WAIT)[0] == b"received\n"
        finally:
            process.kill()
            process.wait(WAIT)
            os.close(read_end)
