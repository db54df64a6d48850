"""The command line over WebSocket: ``send ws://host:port/path`` and ``dump ws://:port``."""

from __future__ import annotations

import re
import subprocess
import sys
import time

import pytest
from pipe_lines import WAIT, LineReader
from serving import Serving

from quillmere import Dispatcher, OscMessage
from quillmere.cli import main, parse_ws_url
from quillmere.ws import OscWsClient, OscWsServer

QUILLMERE = [sys.executable, "-m", "quillmere"]


class PathHooks:
    """Records the request path of each WebSocket (the hooks see it through http only for plain requests)."""

    def __init__(self) -> None:
        self.opened_peers: list = []

    def http(self, method: str, target: str, headers: list) -> tuple[int, list, bytes]:
        return 404, [], b""

    def opened(self, peer: object) -> None:
        self.opened_peers.append(peer)

    def text(self, peer: object, text: str) -> None:
        pass

    def closed(self, peer: object) -> None:
        pass


def test_send_ws_url_delivers_one_message() -> None:
    got: list = []
    dispatcher = Dispatcher()
    dispatcher.map("/synth/*", lambda address, *args: got.append((address, args)))
    hooks = PathHooks()
    server = OscWsServer("127.0.0.1", 0, dispatcher, hooks=hooks)
    with Serving(server, poll_interval=0.05):
        port = server.server_address[1]
        assert main(["send", f"ws://127.0.0.1:{port}/osc", "/synth/freq", "440", "0.5", "saw"]) == 0
        assert main(["send", "--types", "ih", f"ws://localhost:{port}", "/synth/n", "1", "2"]) == 0
        # one process end to end as well
        subprocess.run([*QUILLMERE, "send", f"ws://127.0.0.1:{port}/", "/synth/cli", "x"], check=True, timeout=60)
        deadline = time.monotonic() + WAIT
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
    assert sorted(got) == sorted([("/synth/freq", (440, 0.5, "saw")), ("/synth/n", (1, 2)), ("/synth/cli", ("x",))])
    assert len(hooks.opened_peers) == 3


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ws://host:9000/osc", ("host", 9000, "/osc")),
        ("ws://[::1]:9000", ("::1", 9000, "/")),
        ("ws://host/a/b?x=1", ("host", 80, "/a/b?x=1")),
    ],
)
def test_parse_ws_url(text: str, expected: tuple) -> None:
    assert parse_ws_url(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("ws://:9000", "is not a WebSocket URL"),
        ("ws://host:99999/", "not between 0 and 65535"),
        ("ws://host:x/", "is not a WebSocket URL"),
    ],
)
def test_bad_ws_urls_are_usage_errors(text: str, message: str, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["send", text, "/a", "1"]) == 2
    assert message in capsys.readouterr().err


def test_send_to_nothing_fails_with_a_message(capsys: pytest.CaptureFixture[str]) -> None:
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]  # bound, not listening: the connection is refused
        assert main(["send", f"ws://127.0.0.1:{port}/", "/a", "1"]) == 1
    assert f"cannot send to 127.0.0.1 port {port}" in capsys.readouterr().err


def test_dump_ws_prints_what_a_websocket_client_sends() -> None:
    process = subprocess.Popen(
        [*QUILLMERE, "dump", "ws://127.0.0.1:0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        assert process.stdout is not None and process.stderr is not None
        out, err = LineReader(process.stdout), LineReader(process.stderr)
        first = err.get()
        match = re.fullmatch(rb"quillmere dump: listening on 127\.0\.0\.1:(\d+)\n", first)
        assert match is not None, first
        with OscWsClient(f"ws://127.0.0.1:{int(match.group(1))}/any/path") as client:
            client.send(OscMessage("/fader/1", 0.25, "on"))
            assert re.fullmatch(rb"[0-9a-f]{8}\.[0-9a-f]{8} /fader/1 fs 0\.250000 \"on\"\n", out.get(WAIT))
    finally:
        process.kill()
        process.wait(WAIT)
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()
