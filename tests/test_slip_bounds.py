"""What a peer can make a stream reader hold: the decoders, both TCP servers
and both TCP clients, fed the bytes of a peer that never ends its frame.

The attack these guard against: END, then ESC bytes (or valid escapes) for
ever. Each ESC used to count as no byte of the frame, so a reader held every
byte sent."""

from __future__ import annotations

import asyncio
import select
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Callable, Optional

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import OscMessage, _osc
from quillmere.aio import AsyncOscTcpClient
from quillmere.framing import FramingError, TimedDecoder, make_decoder, size_frame, slip_frame
from quillmere.stream import ConnectionTimeout
from quillmere.tcp import OscTcpClient

HOST = "127.0.0.1"
WAIT = 5.0  # seconds; every wait here is bounded by this
MESSAGE = _osc.encode_message("/foo", 1000, "hi")  # 20 bytes
ATTACK_BYTES = 64 << 20  # what the hostile peer tries to send
ATTACK_CHUNK = 1 << 16
MIB = 1 << 20


# ---------------------------------------------------------------- the decoders

# Each row: the framing, max_frame, the pieces fed one call each, the packets
# expected, and (for a stream that breaks) the index of the piece that must
# raise and what the error says. A row that breaks must break at that piece,
# not later: an ESC run, or a frame past its bound, is refused when seen.
DECODER_CASES = [
    ("esc-run", "slip", 100, [b"\xc0" + b"\xdb" * 4096], [], 0, "ESC followed by 0xDB"),
    ("esc-run-byte-by-byte", "slip", 100, [b"\xc0", *[b"\xdb"] * 64], [], 2, "ESC followed by 0xDB"),
    ("esc-run-after-a-packet", "slip", 100, [slip_frame(MESSAGE) + b"\xdb\xdb"], [], 0, "0xDB"),
    ("auto-esc-run", "auto", 100, [b"\xc0", b"\xdb" * 4096], [], 1, "ESC followed by 0xDB"),
    ("esc-split-across-feeds", "slip", 100, [b"\xc0/a\xdb", b"\xdc\x00\xdb", b"\xdd\xc0"], [b"/a\xc0\x00\xdb"], None,
     None),
    ("esc-split-then-end", "slip", 100, [b"\xc0/a\xdb", b"\xc0"], [], 1, "ESC followed by the end of the frame"),
    ("esc-split-then-bad", "slip", 100, [b"\xc0/a\xdb", b"A"], [], 1, "ESC followed by 0x41"),
    ("bad-escape-early", "slip", 100, [b"\xc0\xdb\x41", b"x" * 50], [], 0, "ESC followed by 0x41"),
    ("bad-escape-early-chunk-end", "slip", 100, [b"\xc0/a\x00\x00\xdb\xdb"], [], 0, "ESC followed by 0xDB"),
    # Valid escapes only: the bound is on the frame unescaped.
    ("escaped-exactly-at-bound", "slip", 8, [slip_frame(b"\xc0" * 8)], [b"\xc0" * 8], None, None),
    ("escaped-at-bound-byte-by-byte", "slip", 8, [bytes([b]) for b in slip_frame(b"\xdb" * 8)], [b"\xdb" * 8], None,
     None),
    ("escaped-one-past-bound", "slip", 8, [b"\xc0" + b"\xdb\xdc" * 9], [], 0, "longer than the limit of 8"),
    ("escaped-one-past-bound-split", "slip", 8, [b"\xc0" + b"\xdb\xdc" * 8 + b"\xdb", b"\xdc"], [], 1, "limit of 8"),
    ("plain-exactly-at-bound", "slip", 8, [b"\xc0" + b"x" * 8, b"\xc0"], [b"x" * 8], None, None),
    ("plain-one-past-bound", "slip", 8, [b"\xc0" + b"x" * 8, b"x"], [], 1, "longer than the limit of 8"),
    ("whole-frame-one-past-bound", "slip", 8, [slip_frame(b"x" * 9)], [], 0, "OSC frame of 9 bytes; the limit is 8"),
    ("size-exactly-at-bound", "size", 8, [b"\x00\x00", b"\x00\x08xxxx", b"xxxx"], [b"x" * 8], None, None),
    ("size-one-past-bound", "size", 8, [b"\x00\x00", b"\x00\x09"], [], 1, "OSC frame of 9 bytes; the limit is 8"),
    ("auto-size-one-past-bound", "auto", 8, [b"\x00\x00\x00\x09"], [], 0, "the limit is 8"),
]


@pytest.mark.parametrize(
    "framing, max_frame, pieces, packets, breaks_at, error",
    [case[1:] for case in DECODER_CASES],
    ids=[case[0] for case in DECODER_CASES],
)
def test_decoders_hold_at_most_one_frame(
    framing: str,
    max_frame: int,
    pieces: list[bytes],
    packets: list[bytes],
    breaks_at: Optional[int],
    error: Optional[str],
) -> None:
    decoder = make_decoder(framing, max_frame)
    out: list[bytes] = []
    for index, piece in enumerate(pieces):
        if index == breaks_at:
            with pytest.raises(FramingError, match=error):
                decoder.feed(piece)
            assert decoder.pending == 0
            with pytest.raises(FramingError, match="broke its framing earlier"):
                decoder.feed(slip_frame(MESSAGE))
            break
        out += decoder.feed(piece)
        # A size field is held whole before its frame; a SLIP escape may be
        # held open across calls: what is held stays within max_frame + 4.
        assert decoder.pending <= max_frame + 4
    else:
        assert breaks_at is None, "the stream should have broken"
    assert out == packets


@settings(max_examples=300, deadline=None)
@given(
    framing=st.sampled_from(["size", "slip", "auto"]),
    stream=st.lists(
        st.sampled_from([b"\xc0", b"\xdb", b"\xdc", b"\xdd", b"/", b"\x00", b"x" * 7, b"\xdb" * 9, b"\xdb\xdc" * 5]),
        max_size=200,
    ),
    cuts=st.lists(st.integers(min_value=1, max_value=9), max_size=40),
)
def test_no_stream_makes_a_decoder_hold_more_than_one_frame(framing: str, stream: list[bytes], cuts: list[int]) -> None:
    data = b"".join(stream)
    decoder = make_decoder(framing, 16)
    start = 0
    try:
        for cut in [*cuts, len(data)]:
            for packet in decoder.feed(data[start : start + cut]):
                assert 0 < len(packet) <= 16
            assert decoder.pending <= 16 + 4
            start += cut
    except FramingError:
        assert decoder.pending == 0


def test_timed_decoder_deadline_follows_the_frame_under_way() -> None:
    decoder = TimedDecoder("slip", frame_timeout=10.0)
    assert decoder.feed(b"\xc0/a", now=100.0) == [] and decoder.frame_deadline() == 110.0
    assert decoder.feed(b"bc", now=105.0) == [] and decoder.frame_deadline() == 110.0  # more bytes: same frame
    # The frame ends and the next begins in the same bytes: the clock starts again.
    assert decoder.feed(b"\xc0/b", now=108.0) == [b"/abc"] and decoder.frame_deadline() == 118.0
    assert decoder.feed(b"\xc0", now=109.0) == [b"/b"] and decoder.frame_deadline() is None
    assert decoder.feed(b"\xc0\xc0", now=200.0) == [] and decoder.frame_deadline() is None  # END alone opens nothing
    assert TimedDecoder("size", frame_timeout=None).feed(b"\x00", now=1.0) == []
    timed = TimedDecoder("slip", frame_timeout=10.0)
    timed.feed(b"\xc0ab", now=0.0)
    assert "incomplete after 10 s (2 bytes received)" in timed.frame_timeout_reason()


# ---------------------------------------------------------------- the servers, in a process of their own

SERVER = textwrap.dedent(
    """
    import asyncio, sys
    from quillmere import Dispatcher

    dispatcher = Dispatcher()
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    if sys.argv[1] == "threaded":
        from quillmere.tcp import OscTcpServer

        server = OscTcpServer("127.0.0.1", 0, dispatcher)
        print(server.server_address[1], flush=True)
        server.serve_forever(0.05)
    else:
        from quillmere.aio import AsyncOscTcpServer

        async def main():
            server = AsyncOscTcpServer("127.0.0.1", 0, dispatcher)
            await server.start()
            print(server.server_address[1], flush=True)
            await server.serve_forever()

        asyncio.run(main())
    """
)


def _peak_rss(pid: int) -> int:
    """The process's peak resident memory so far, in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@contextmanager
def server_process(kind: str) -> Iterator[tuple[subprocess.Popen[bytes], int]]:
    process = subprocess.Popen(
        [sys.executable, "-c", SERVER, kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
    )
    try:
        assert process.stdout is not None
        ready, _, _ = select.select([process.stdout], [], [], 30)
        assert ready, "the server did not start"
        port = int(process.stdout.readline())
        yield process, port
    finally:
        process.terminate()
        try:
            process.wait(WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(WAIT)


def _stderr_until(process: subprocess.Popen[bytes], text: bytes) -> bytes:
    """What the process writes on stderr until ``text`` appears (or WAIT passes)."""
    assert process.stderr is not None
    seen = b""
    deadline = time.monotonic() + WAIT
    while text not in seen and time.monotonic() < deadline:
        if select.select([process.stderr], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = os.read(process.stderr.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
    return seen


def _echo(port: int, value: int) -> None:
    with OscTcpClient(HOST, port, framing="slip", timeout=WAIT) as client:
        client.send(OscMessage("/echo", value))
        reply, sender = client.receive()
        assert sender == client.remote_address
    assert reply.address == "/reply" and reply.args == (value,)


def _flood(port: int, unit: bytes) -> int:
    """Send END, then ``unit`` repeated up to ATTACK_BYTES, until the peer
    stops taking them; return how many bytes went out."""
    chunk = unit * (ATTACK_CHUNK // len(unit))
    sent = 0
    deadline = time.monotonic() + 30
    with socket.create_connection((HOST, port), timeout=WAIT) as sock:
        try:
            sock.sendall(b"\xc0")
            for _ in range(ATTACK_BYTES // len(chunk)):
                if time.monotonic() > deadline:
                    break
                sock.sendall(chunk)
                sent += len(chunk)
        except OSError:  # the server closed the connection: what the test wants
            pass
    return sent


@pytest.mark.parametrize("unit", [b"\xdb", b"\xdb\xdc"], ids=["esc-run", "valid-escapes"])
@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
def test_servers_memory_under_an_endless_slip_frame(kind: str, unit: bytes) -> None:
    with server_process(kind) as (process, port):
        _echo(port, 1)  # the server is warm: what grows after is the attack's
        before = _peak_rss(process.pid)
        sent = _flood(port, unit)
        _echo(port, 2)  # and a good client is still served
        grown = _peak_rss(process.pid) - before
        # The report is written by a thread of its own: wait for it before the end.
        reason = "bad SLIP escape: ESC followed by 0xDB" if unit == b"\xdb" else "longer than the limit of 1048576 bytes"
        err = _stderr_until(process, reason.encode())
        process.terminate()
    # Under AddressSanitizer freed memory waits in a quarantine before reuse,
    # so the peak grows whatever the code does: there the refusal alone counts.
    if not os.environ.get("QUILLMERE_SANITIZED"):
        assert grown < 6 * MIB, f"the server grew by {grown / MIB:.1f} MiB ({sent / MIB:.0f} MiB sent)"
    assert reason.encode() in err


# ---------------------------------------------------------------- the clients, against a hostile server


class HostileServer:
    """A loopback listener whose one connection runs ``behave(sock, stop)``
    on a thread of its own."""

    def __init__(self, behave: Callable[[socket.socket, threading.Event], None]) -> None:
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, args=(behave,), daemon=True)
        self.thread.start()

    def _run(self, behave: Callable[[socket.socket, threading.Event], None]) -> None:
        self.listener.settimeout(WAIT)
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        with sock:
            sock.settimeout(WAIT)
            try:
                behave(sock, self.stop)
            except OSError:
                pass  # the client gave up on the connection
            self.stop.wait(WAIT)

    def close(self) -> None:
        self.stop.set()
        self.thread.join(WAIT)
        self.listener.close()
        assert not self.thread.is_alive()


def flood(unit: bytes) -> Callable[[socket.socket, threading.Event], None]:
    chunk = unit * (ATTACK_CHUNK // len(unit))

    def behave(sock: socket.socket, stop: threading.Event) -> None:
        sock.sendall(b"\xc0")
        deadline = time.monotonic() + 20
        for _ in range(ATTACK_BYTES // len(chunk)):
            if stop.is_set() or time.monotonic() > deadline:
                return
            sock.sendall(chunk)

    return behave


def dribble(first: bytes, count: int = 200, pause: float = 0.05) -> Callable[[socket.socket, threading.Event], None]:
    """``first``, then one byte of a frame that never ends every ``pause`` seconds."""

    def behave(sock: socket.socket, stop: threading.Event) -> None:
        sock.sendall(first)
        for _ in range(count):
            if stop.wait(pause):
                return
            sock.sendall(b"x")

    return behave


def halves(framing: str, gap: threading.Event) -> Callable[[socket.socket, threading.Event], None]:
    """A reply in two parts, the second once ``gap`` is set."""
    framed = size_frame(MESSAGE) if framing == "size" else slip_frame(MESSAGE)

    def behave(sock: socket.socket, stop: threading.Event) -> None:
        sock.sendall(framed[:7])
        gap.wait(WAIT)
        sock.sendall(framed[7:])

    return behave


class SyncClient:
    """The threaded client, as the tests drive it."""

    def __init__(self, port: int, framing: str, **options: Any) -> None:
        self.client = OscTcpClient(HOST, port, framing=framing, timeout=WAIT, **options)

    def receive(self, timeout: float) -> Any:
        return self.client.receive(timeout)

    def sleep(self, seconds: float) -> None:
        time.sleep(seconds)

    def close(self) -> None:
        self.client.close()


class AsyncClient:
    """The asyncio client, run on a loop of its own that keeps running
    between calls (as an application's loop does)."""

    def __init__(self, port: int, framing: str, **options: Any) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.client = AsyncOscTcpClient(HOST, port, framing=framing, **options)
        self._run(self.client.start())

    def _run(self, coroutine: Any) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(30)

    def receive(self, timeout: float) -> Any:
        return self._run(self.client.receive(timeout))

    def sleep(self, seconds: float) -> None:
        time.sleep(seconds)  # the loop goes on reading meanwhile

    def close(self) -> None:
        try:
            self._run(self.client.stop())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(WAIT)
            self.loop.close()


CLIENTS = [SyncClient, AsyncClient]


@contextmanager
def hostile(
    client_class: type, behave: Callable[[socket.socket, threading.Event], None], framing: str = "slip", **options: Any
) -> Iterator[Any]:
    server = HostileServer(behave)
    try:
        client = client_class(server.port, framing, **options)
        try:
            yield client
        finally:
            client.close()
    finally:
        server.close()


@pytest.mark.parametrize(
    "unit, error",
    [(b"\xdb", "bad SLIP escape: ESC followed by 0xDB"), (b"\xdb\xdc", "longer than the limit of 1048576 bytes")],
    ids=["esc-run", "valid-escapes"],
)
@pytest.mark.parametrize("client_class", CLIENTS, ids=["threaded", "asyncio"])
def test_clients_memory_under_an_endless_slip_frame(client_class: type, unit: bytes, error: str) -> None:
    with hostile(client_class, flood(unit)) as client:
        tracemalloc.start()
        try:
            with pytest.raises(FramingError, match=error):
                client.receive(WAIT)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        with pytest.raises(FramingError, match="broke its framing earlier"):
            client.receive(0.1)
    assert peak < 4 * MIB, f"{peak / MIB:.1f} MiB held"


@pytest.mark.parametrize("wait, calls", [(WAIT, 1), (0.05, 100)], ids=["one-long-receive", "polling"])
@pytest.mark.parametrize("framing, first", [("slip", b"\xc0/a"), ("size", b"\x00\x00\x01\x00/a")])
@pytest.mark.parametrize("client_class", CLIENTS, ids=["threaded", "asyncio"])
def test_clients_frame_timeout(client_class: type, framing: str, first: bytes, wait: float, calls: int) -> None:
    # A server that sends a byte every 50 ms of a frame it never ends: the
    # frame fails once it has had its 0.3 s, within one receive() given 5 s
    # or across receive() calls that each wait less.
    with hostile(client_class, dribble(first), framing, frame_timeout=0.3) as client:
        with pytest.raises(ConnectionTimeout, match=r"OSC frame incomplete after 0.3 s \(\d+ bytes received\)"):
            for _ in range(calls):
                assert client.receive(wait) is None
        with pytest.raises(ConnectionTimeout):  # the stream cannot be read further
            client.receive(0.1)


@pytest.mark.parametrize("framing", ["slip", "size"])
@pytest.mark.parametrize("client_class", CLIENTS, ids=["threaded", "asyncio"])
def test_clients_frame_timeout_counts_what_came_while_nobody_read(client_class: type, framing: str) -> None:
    gap = threading.Event()
    with hostile(client_class, halves(framing, gap), framing, frame_timeout=0.3) as client:
        assert client.receive(0.1) is None  # half a frame: no packet yet
        gap.set()
        client.sleep(0.5)  # the rest comes while receive() is not called, past the frame's deadline
        assert client.receive(WAIT)[0] == OscMessage("/foo", 1000, "hi")


@pytest.mark.parametrize("client_class", CLIENTS, ids=["threaded", "asyncio"])
def test_clients_silent_server_is_no_frame_timeout(client_class: type) -> None:
    with hostile(client_class, lambda sock, stop: None, frame_timeout=0.05) as client:
        assert client.receive(0.2) is None
        assert client.receive(0.0) is None
