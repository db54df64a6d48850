"""request() against a real server: SuperCollider's scsynth, on loopback, over
UDP and TCP, from each of the four clients.

scsynth needs a JACK server. The fixture starts one of its own (the dummy
driver, no audio device, no realtime priority) under a server name of its
own, so that a user's JACK is never touched, and runs scsynth with a home of
its own, without Zeroconf and without loading synthdefs. Every wait is
bounded, and both processes are killed whatever happens. Skipped where
scsynth or jackd is not installed (Debian: supercollider-server, jackd2).
"""

from __future__ import annotations

import asyncio
import inspect
import os
import queue
import shutil
import signal
import socket
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from serving import WAIT

from quillmere import OscBundle, OscMessage
from quillmere.aio import AsyncOscTcpClient, AsyncOscUdpClient
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient

pytestmark = pytest.mark.skipif(
    shutil.which("scsynth") is None or shutil.which("jackd") is None,
    reason="scsynth and jackd are not installed (Debian: supercollider-server jackd2)",
)

HOST = "127.0.0.1"
START_WAIT = 20.0  # seconds for jackd and scsynth to come up, each
SAMPLE_RATE = 48000
# How much earlier than its time a timed bundle's effect may be seen: one
# audio block (scsynth runs a bundle in the block that holds its time) and
# some room for the clocks.
EARLY_TOLERANCE = 1024 / SAMPLE_RATE + 0.03


class Lines:
    """A process's output lines, read on a thread of their own."""

    def __init__(self, process: subprocess.Popen[str]) -> None:
        self.seen: list[str] = []
        self._lines: queue.Queue[str | None] = queue.Queue()
        assert process.stdout is not None
        stream = process.stdout
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream: Any) -> None:
        for line in stream:
            self._lines.put(line)
        self._lines.put(None)

    def wait_for(self, text: str, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            self.seen.append(line)
            if text in line:
                return True
        return False


def stop(process: subprocess.Popen[str]) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(WAIT)


def free_port(kind: int) -> int:
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


@pytest.fixture(scope="module")
def jack(tmp_path_factory: pytest.TempPathFactory) -> Iterator[dict[str, str]]:
    """A JACK server of the tests' own; yields the environment that reaches it."""
    home = tmp_path_factory.mktemp("scsynth-home")
    # A sanitizer run's preloaded runtime is there for our module, not for these.
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env.update(
        # One name of our own, never a user's "default": JACK keeps a slot for
        # every server name in /dev/shm, so a name per run would use them all up
        # (a new jackd takes over the slot of one that is gone).
        JACK_DEFAULT_SERVER="quillmere-tests",
        JACK_NO_AUDIO_RESERVATION="1",
        JACK_NO_START_SERVER="1",  # nobody starts a JACK server but this fixture
        HOME=str(home),
        SC_SYNTHDEF_PATH=str(home),
    )
    process = subprocess.Popen(
        ["jackd", "--no-realtime", "-d", "dummy", "-r", str(SAMPLE_RATE), "-p", "1024"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
    )
    try:
        lines = Lines(process)
        if shutil.which("jack_wait"):
            ready = subprocess.run(["jack_wait", "-w", "-t", str(int(START_WAIT))], env=env,
                                   capture_output=True, timeout=START_WAIT + WAIT).returncode == 0
        else:
            ready = lines.wait_for("JACK server starting", START_WAIT)
        if not ready or process.poll() is not None:
            pytest.fail("jackd did not start: " + "".join(lines.seen))
        yield env
    finally:
        stop(process)


@pytest.fixture(scope="module", params=["udp", "tcp"])
def scsynth(request: pytest.FixtureRequest, jack: dict[str, str]) -> Iterator[tuple[str, int]]:
    """scsynth listening on a loopback port over UDP or TCP; yields (transport, port)."""
    transport = request.param
    port = free_port(socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM)
    process = subprocess.Popen(
        ["scsynth", "-u" if transport == "udp" else "-t", str(port), "-B", HOST, "-R", "0", "-D", "0",
         "-i", "0", "-o", "2"],
        env=jack, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
        cwd=jack["HOME"],
    )
    try:
        lines = Lines(process)
        if not lines.wait_for("server ready", START_WAIT):
            pytest.fail("scsynth did not start: " + "".join(lines.seen))
        yield transport, port
    finally:
        stop(process)
        # scsynth leaves its shared memory (8 MB, named by its port) when stopped
        # by a signal rather than by /quit.
        Path(f"/dev/shm/SuperColliderServer_{port}").unlink(missing_ok=True)


async def call(value: Any) -> Any:
    """The threaded clients' calls return; the asyncio clients' are awaited."""
    return await value if inspect.isawaitable(value) else value


async def open_client(transport: str, port: int, asyncio_client: bool) -> Any:
    if not asyncio_client:
        return OscClient(HOST, port) if transport == "udp" else OscTcpClient(HOST, port, timeout=WAIT)
    client = AsyncOscUdpClient(HOST, port) if transport == "udp" else AsyncOscTcpClient(HOST, port)
    await client.start()
    return client


async def close_client(client: Any) -> None:
    await call(client.stop() if hasattr(client, "stop") else client.close())


def run(main: Any, *args: Any) -> None:
    asyncio.run(asyncio.wait_for(main(*args), 6 * WAIT))


CLIENTS = [pytest.param(False, id="threaded"), pytest.param(True, id="asyncio")]


@pytest.mark.parametrize("asyncio_client", CLIENTS)
def test_status_sync_and_notify(scsynth: tuple[str, int], asyncio_client: bool) -> None:
    transport, port = scsynth

    async def main() -> None:
        client = await open_client(transport, port, asyncio_client)
        try:
            status = await call(client.request(OscMessage("/status"), "/status.reply", timeout=WAIT))
            # 1, then ugens, synths, groups, synthdefs (ints), average and peak CPU (floats),
            # nominal and actual sample rate (doubles).
            assert len(status.args) == 9 and status.args[0] == 1
            assert all(type(value) is int for value in status.args[1:5])
            assert status.args[3] >= 1  # the root group at least
            assert status.args[7] == SAMPLE_RATE and status.args[8] > 0

            assert await call(client.request(OscMessage("/sync", 4242), "/synced", timeout=WAIT)) == OscMessage(
                "/synced", 4242)

            done = await call(client.request(OscMessage("/notify", 1), "/done", timeout=WAIT))
            assert done.args[0] == "/notify" and type(done.args[1]) is int  # the client id given
            await call(client.request(OscMessage("/notify", 0), "/done", timeout=WAIT))

            with pytest.raises(TimeoutError):  # scsynth answers /sync with /synced only
                await call(client.request(OscMessage("/sync", 1), "/nothing", timeout=0.3))
            assert (await call(client.receive(WAIT)))[0] == OscMessage("/synced", 1)  # kept for receive()
        finally:
            await close_client(client)

    run(main)


@pytest.mark.parametrize("asyncio_client", CLIENTS)
def test_a_bundle_timed_ahead_runs_at_its_time(scsynth: tuple[str, int], asyncio_client: bool) -> None:
    transport, port = scsynth
    node = 2000 + (10 if asyncio_client else 0) + (1 if transport == "tcp" else 0)

    async def main() -> None:
        client = await open_client(transport, port, asyncio_client)
        try:
            done = await call(client.request(OscMessage("/notify", 1), "/done", timeout=WAIT))
            assert done.args[0] == "/notify"
            due = time.time() + 0.5
            # A group at the head of the root group (0): scsynth alone has no default group.
            bundle = OscBundle(due, [OscMessage("/g_new", node, 0, 0)])
            go = await call(client.request(bundle, "/n_go", timeout=WAIT))
            arrived = time.time()
            # /n_go: node, parent, previous, next, 1 for a group, then its head and tail (none).
            assert go.args[:2] == (node, 0)
            assert go.args[4] == 1 and go.args[5:] == (-1, -1)
            assert arrived >= due - EARLY_TOLERANCE, f"the bundle ran {due - arrived:.3f} s before its time"
            # The node is there, and goes when freed.
            gone = await call(client.request(OscMessage("/n_free", node), "/n_end", timeout=WAIT))
            assert gone.args[0] == node
            await call(client.request(OscMessage("/notify", 0), "/done", timeout=WAIT))
        finally:
            await close_client(client)

    run(main)
