"""Worker threads and dropped replies against real peers: python-osc's client,
and liblo's oscsend, which sends one message over TCP and closes at once."""

from __future__ import annotations

import asyncio
import logging
import shutil
import subprocess
import threading
import time
from typing import Any

import pytest
from pipe_lines import WAIT
from serving import Serving

from quillmere import Dispatcher
from quillmere.aio import AsyncOscTcpServer
from quillmere.tcp import OscTcpServer
from quillmere.udp import OscServer

HOST = "127.0.0.1"


def test_pythonosc_client_into_a_server_with_workers_as_into_threading_osc_udp_server() -> None:
    # The case python-osc users port: /first waits for /second, so both end
    # only when they run at once (as ThreadingOSCUDPServer runs them).
    udp_client = pytest.importorskip("pythonosc.udp_client")
    second_ran = threading.Event()
    done: list[str] = []
    finished = threading.Event()
    dispatcher = Dispatcher()

    def first(address: str) -> None:
        done.append("first" if second_ran.wait(WAIT) else "first alone")
        finished.set()

    dispatcher.map("/first", first)
    dispatcher.map("/second", lambda address: (second_ran.set(), done.append("second")))
    with Serving(OscServer(HOST, 0, dispatcher, workers=2), poll_interval=0.05) as serving:
        client = udp_client.SimpleUDPClient(HOST, serving.server.server_address[1])
        client.send_message("/first", [])
        client.send_message("/second", [])
        assert finished.wait(2 * WAIT)
    assert sorted(done) == ["first", "second"]


oscsend = pytest.mark.skipif(shutil.which("oscsend") is None, reason="liblo-tools (oscsend) is not installed")


def _oscsend(port: int) -> None:
    result = subprocess.run(["oscsend", f"osc.tcp://{HOST}:{port}", "/q"], capture_output=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr


def _one_dropped_reply(err: str, records: list[logging.LogRecord]) -> None:
    lines = [line for line in err.splitlines() if line.startswith("quillmere:")]
    assert len(lines) == 1, err
    assert lines[0].startswith(f"quillmere: the connection from {HOST}:") and "reply dropped" in lines[0]
    assert "Traceback" not in err and not [r for r in records if r.name == "quillmere"]


@oscsend
def test_oscsend_to_a_replying_handler_on_a_worker_is_one_dropped_reply_line(
    capfd: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    holder: list[OscTcpServer] = []
    answering = threading.Event()
    dispatcher = Dispatcher()

    def answer_after_the_close(address: str) -> tuple[str, int]:
        deadline = time.monotonic() + WAIT
        while holder[0].connections and time.monotonic() < deadline:
            time.sleep(0.01)
        answering.set()
        return ("/r", 1)

    dispatcher.map("/q", answer_after_the_close)
    server = OscTcpServer(HOST, 0, dispatcher, workers=2)
    holder.append(server)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        with Serving(server, poll_interval=0.05):
            _oscsend(server.server_address[1])
            assert answering.wait(WAIT)
        assert server.receiver.reports.flush(WAIT)
    _one_dropped_reply(capfd.readouterr().err, caplog.records)


@oscsend
def test_oscsend_to_an_asyncio_coroutine_handler_is_one_dropped_reply_line(
    capfd: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    async def main() -> None:
        answered = asyncio.Event()
        dispatcher = Dispatcher()
        server = AsyncOscTcpServer(HOST, 0, dispatcher)

        async def answer_after_the_close(address: str) -> tuple[str, int]:
            deadline = time.monotonic() + WAIT
            while server.connections and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            answered.set()
            return ("/r", 1)

        dispatcher.map("/q", answer_after_the_close)
        await server.start()
        try:
            await asyncio.get_running_loop().run_in_executor(None, _oscsend, server.server_address[1])
            await asyncio.wait_for(answered.wait(), WAIT)
            await asyncio.sleep(0.05)  # the reply is tried once the coroutine returns
        finally:
            await server.stop()
        assert server.receiver.reports.flush(WAIT)

    with caplog.at_level(logging.ERROR, logger="quillmere"):
        asyncio.run(main())
    _one_dropped_reply(capfd.readouterr().err, caplog.records)
