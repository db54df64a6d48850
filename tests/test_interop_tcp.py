"""OSC over TCP against real peers: liblo's oscsend and oscdump, and
python-osc's TCP client and server, in both framings.

liblo's TCP sender (oscsend) writes OSC 1.0 size-prefixed frames; its
receiver (oscdump) reads either framing, telling them apart by a
connection's first bytes. python-osc's "1.0" mode is the size prefix, its
"1.1" mode SLIP.
"""

from __future__ import annotations

import contextlib
import shutil
import socket
import subprocess
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest
from pipe_lines import WAIT, LineReader
from serving import Serving

from quillmere import Dispatcher, OscMessage
from quillmere.tcp import OscTcpClient, OscTcpServer

HOST = "127.0.0.1"

liblo = pytest.mark.skipif(
    shutil.which("oscsend") is None or shutil.which("oscdump") is None,
    reason="liblo-tools (oscsend, oscdump) is not installed",
)


class Received:
    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.messages: list[tuple[str, tuple[Any, ...]]] = []
        self.errors: list[Exception] = []

    def message(self, address: str, *args: Any) -> None:
        with self.condition:
            self.messages.append((address, args))
            self.condition.notify_all()

    def error(self, data: bytes, peer: Any, exc: Exception) -> None:
        with self.condition:
            self.errors.append(exc)
            self.condition.notify_all()

    def wait_for(self, count: int) -> list[tuple[str, tuple[Any, ...]]]:
        with self.condition:
            assert self.condition.wait_for(lambda: len(self.messages) >= count, WAIT), self.messages
            return list(self.messages)


@pytest.fixture
def server() -> Iterator[tuple[OscTcpServer, Received]]:
    received = Received()
    dispatcher = Dispatcher()
    dispatcher.map("/path", received.message)
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    tcp = OscTcpServer(HOST, 0, dispatcher, received.error)
    with Serving(tcp, poll_interval=0.05):
        yield tcp, received
    assert received.errors == []


# ---------------------------------------------------------------- liblo


@liblo
@pytest.mark.parametrize(
    "types, values, expected",
    [
        ("i", ["1"], (1,)),
        ("sfi", ["hello world", "0.5", "-7"], ("hello world", 0.5, -7)),
        ("TFN", [], (True, False, None)),
    ],
)
def test_oscsend_into_our_server(
    server: tuple[OscTcpServer, Received], types: str, values: list[str], expected: tuple[Any, ...]
) -> None:
    tcp, received = server
    url = f"osc.tcp://127.0.0.1:{tcp.server_address[1]}"
    result = subprocess.run(["oscsend", url, "/path", types, *values], capture_output=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert received.wait_for(1) == [("/path", expected)]


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return int(sock.getsockname()[1])


@contextlib.contextmanager
def running_oscdump() -> Iterator[tuple[int, LineReader, subprocess.Popen[bytes]]]:
    """oscdump listening on a TCP port; connected to once, to know it listens."""
    for _attempt in range(3):
        port = free_port()
        process = subprocess.Popen(
            ["oscdump", "-L", f"osc.tcp://:{port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        try:
            assert process.stdout is not None
            lines = LineReader(process.stdout)
            deadline = time.monotonic() + WAIT
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    OscTcpClient(HOST, port, timeout=WAIT).close()
                except ConnectionRefusedError:
                    time.sleep(0.02)  # nothing to wait on but the port itself
                    continue
                yield port, lines, process
                return
        finally:
            process.terminate()
            try:
                process.wait(WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(WAIT)
            process.stdout.close()  # type: ignore[union-attr]
    pytest.fail("oscdump did not start listening")


@liblo
@pytest.mark.parametrize("framing", ["size", "slip"])
def test_our_client_into_oscdump(framing: str) -> None:
    awkward = b"\xc0\xdb\xdd\xdc"  # SLIP's own bytes, escaped on the way
    expected = [
        b"/path i 1\n",
        b"/path sf \"two\" 3.500000\n",
        b"/blob b [4b 0xc0 0xdb 0xdd 0xdc]\n",
    ]
    # liblo's TCP server now and then prints nothing of a SLIP connection on a
    # loaded machine (it also crashed under SLIP load in our benchmarks): a
    # fresh oscdump gets another try, and what the earlier ones did is shown.
    tries = []
    for _attempt in range(3):
        with running_oscdump() as (port, lines, process):
            with OscTcpClient(HOST, port, framing=framing, timeout=WAIT) as client:
                client.send(OscMessage("/path", 1))
                client.send(OscMessage("/path", "two", 3.5))
                client.send(OscMessage("/blob", awkward))
            got = []
            try:
                for _ in range(3):
                    got.append(lines.get().split(b" ", 1)[1])
            except AssertionError:  # nothing more within WAIT
                pass
            if len(got) == 3:
                assert got == expected
                return
            tries.append((got, process.poll()))
    pytest.fail(f"oscdump printed too little in each of three runs (lines, exit status): {tries}")


# ---------------------------------------------------------------- python-osc

pythonosc_client = pytest.importorskip("pythonosc.tcp_client")
from pythonosc import dispatcher as pythonosc_dispatcher  # noqa: E402
from pythonosc import osc_tcp_server  # noqa: E402


@pytest.mark.parametrize("mode", ["1.0", "1.1"])
def test_pythonosc_client_into_our_server(server: tuple[OscTcpServer, Received], mode: str) -> None:
    tcp, received = server
    client = pythonosc_client.SimpleTCPClient(HOST, tcp.server_address[1], mode=mode)
    try:
        client.send_message("/path", [1, "x", 2.5])
        client.send_message("/path", [b"\xc0\xdb"])
        client.send_message("/echo", [42])
        reply = next(client.get_messages(WAIT))  # the generator waits for more until its timeout
    finally:
        client.close()
    assert received.wait_for(2) == [("/path", (1, "x", 2.5)), ("/path", (b"\xc0\xdb",))]
    assert (reply.address, reply.params) == ("/reply", [42])


@pytest.mark.parametrize("mode, framing", [("1.0", "size"), ("1.1", "slip")])
def test_our_client_into_pythonosc_server(mode: str, framing: str) -> None:
    received = Received()
    dispatcher = pythonosc_dispatcher.Dispatcher()
    dispatcher.map("/path", received.message)
    dispatcher.map("/echo", lambda address, *args: ("/reply", *args))
    server = osc_tcp_server.ThreadingOSCTCPServer((HOST, 0), dispatcher, mode=mode)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        with OscTcpClient(HOST, server.server_address[1], framing=framing, timeout=WAIT) as client:
            client.send(OscMessage("/path", 1, "x", b"\xc0\xdb"))
            client.send(OscMessage("/echo", 7))
            assert client.receive() == (OscMessage("/reply", 7), client.remote_address)
        assert received.wait_for(1) == [("/path", (1, "x", b"\xc0\xdb"))]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(WAIT)
