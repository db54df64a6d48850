"""The monitor's page and WebSocket, and its sources: UDP (its own read
loop), TCP and WebSocket (the servers with a counting receiver), and the
command that starts it. Loopback only; every send loop is bounded."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from typing import Any

import pytest

from quillmere import OscBundle, OscMessage
from quillmere.monitor import MonitorHooks, TrafficModel
from quillmere.pattern import PatternError

pytest.importorskip("h11")
websockets_sync = pytest.importorskip("websockets.sync.client")

from quillmere.monitor.live import Monitor  # noqa: E402

WAIT = 10.0


class FakePeer:
    def __init__(self, accept: bool = True) -> None:
        self.texts: list[str] = []
        self.accept = accept
        self.closed = False

    def send_text(self, text: str) -> bool:
        if self.accept:
            self.texts.append(text)
        return self.accept

    def close(self) -> None:
        self.closed = True


def model_with(*addresses: str) -> TrafficModel:
    model = TrafficModel()
    for address in addresses:
        model.feed(1.0, ("127.0.0.1", 1), OscMessage(address, 1.0).to_datagram())
    model.sample()
    return model


def test_the_page_is_self_contained_and_only_on_its_path() -> None:
    hooks = MonitorHooks()
    status, headers, body = hooks.http("GET", "/", [])
    assert status == 200 and ("Content-Type", "text/html; charset=utf-8") in headers
    # No external resource: nothing loaded from another origin, nothing written as HTML.
    for needle in (b"http://", b"https://", b"<link", b"src=", b"innerHTML", b"outerHTML", b"insertAdjacentHTML",
                   b"document.write", b"eval("):
        assert needle not in body, needle
    assert b"textContent" in body
    assert hooks.http("GET", "/index.html?filter=/a", [])[0] == 200
    assert hooks.http("GET", "/other", [])[0] == 404
    assert hooks.http("POST", "/", [])[0] == 405


def test_commands_filter_and_pause_each_page() -> None:
    hooks = MonitorHooks()
    model = model_with("/mixer/1/gain", "/mixer/2/gain", "/accel")
    everything, filtered, paused = FakePeer(), FakePeer(), FakePeer()
    for peer in (everything, filtered, paused):
        hooks.opened(peer)
    hooks.text(filtered, '{"filter": "/mixer/*/gain"}')
    hooks.text(paused, '{"pause": true}')
    assert hooks.publish(model, 2.0) == 2
    rows = lambda peer: [row["address"] for row in json.loads(peer.texts[-1])["rows"]]  # noqa: E731
    assert sorted(rows(everything)) == ["/accel", "/mixer/1/gain", "/mixer/2/gain"]
    assert sorted(rows(filtered)) == ["/mixer/1/gain", "/mixer/2/gain"]
    assert json.loads(filtered.texts[-1])["filter"] == "/mixer/*/gain"
    assert paused.texts == []
    hooks.text(paused, '{"pause": false}')
    hooks.text(filtered, '{"filter": ""}')  # cleared
    hooks.publish(model, 2.1)
    assert len(paused.texts) == 1 and len(rows(filtered)) == 3
    hooks.closed(everything)
    assert hooks.publish(model, 2.2) == 2 and len(everything.texts) == 2


@pytest.mark.parametrize("text, error", [
    ("not json", ValueError),
    ("[1, 2]", ValueError),
    ('{"filter": 5}', ValueError),
    ('{"filter": "/a["}', PatternError),
    ('{"filter": "no/slash"}', PatternError),
    ('{"filter": "' + "/a" * 600 + '"}', ValueError),  # longer than a command may be
])
def test_a_bad_command_raises_and_changes_nothing(text: str, error: type) -> None:
    hooks = MonitorHooks(filter="/keep")
    peer = FakePeer()
    hooks.opened(peer)
    with pytest.raises(error):
        hooks.text(peer, text)
    hooks.publish(model_with("/keep", "/other"), 2.0)
    assert [row["address"] for row in json.loads(peer.texts[-1])["rows"]] == ["/keep"]


def test_pages_past_max_pages_are_closed_and_a_slow_page_loses_snapshots() -> None:
    hooks = MonitorHooks(max_pages=2)
    pages = [FakePeer(), FakePeer(accept=False), FakePeer()]
    for peer in pages:
        hooks.opened(peer)
    assert [peer.closed for peer in pages] == [False, False, True]
    hooks.publish(model_with("/a"), 2.0)
    assert hooks.snapshots_sent == 1 and hooks.snapshots_dropped == 1


def udp_send(address: Any, datagrams: list[bytes]) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for data in datagrams:
            sock.sendto(data, address)


def next_snapshot(ws: Any, want: Any) -> dict[str, Any]:
    """The first snapshot ``want`` accepts, within WAIT."""
    deadline = time.monotonic() + WAIT
    last = None
    while time.monotonic() < deadline:
        last = json.loads(ws.recv(timeout=WAIT))
        if want(last):
            return last
    raise AssertionError(f"no snapshot as wanted; the last: {last}")


def test_udp_traffic_reaches_a_page_over_the_websocket_with_filter_and_pause() -> None:
    with Monitor("udp://127.0.0.1:0", snapshot_rate=20) as monitor:
        udp_send(monitor.source_address,
                 [OscMessage("/fader", i / 10).to_datagram() for i in range(10)]
                 + [OscMessage("/accel", 0.1, 0.2, 0.3).to_datagram(), b"\x00not osc"])
        url = monitor.url.replace("http://", "ws://") + "monitor"
        with websockets_sync.connect(url, open_timeout=WAIT) as ws:
            snapshot = next_snapshot(ws, lambda s: s["total"] == 11 and s["malformed_count"] == 1)
            rows = {row["address"]: row for row in snapshot["rows"]}
            assert rows["/fader"]["count"] == 10 and rows["/fader"]["values"] == [pytest.approx(0.9)]
            assert rows["/accel"]["types"] == "fff"
            assert snapshot["malformed"][0]["hex"] == "00 6e 6f 74 20 6f 73 63"
            ws.send('{"filter": "/acc*"}')
            snapshot = next_snapshot(ws, lambda s: s["filter"] == "/acc*")
            assert [row["address"] for row in snapshot["rows"]] == ["/accel"]
            ws.send('{"pause": true}')
            time.sleep(0.3)  # what was sent before the pause arrives meanwhile
            while True:
                try:
                    ws.recv(timeout=0.5)
                except TimeoutError:
                    break  # paused: nothing for half a second at 20 snapshots a second
            ws.send('{"pause": false}')
            next_snapshot(ws, lambda s: True)
        with urllib.request.urlopen(monitor.url, timeout=WAIT) as response:
            assert b"quillmere monitor" in response.read()


def test_a_page_that_never_reads_costs_at_most_max_unsent() -> None:
    model = TrafficModel()
    for i in range(300):  # snapshots of some tens of kilobytes
        model.feed(1.0, ("127.0.0.1", 1), OscMessage(f"/a/long/address/number/{i}", "v" * 100).to_datagram())
    with Monitor("udp://127.0.0.1:0", model=model, snapshot_rate=0.01) as monitor:
        host, port = monitor.http_server.server_address[:2]
        slow = socket.create_connection((host, port), timeout=WAIT)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.sendall(b"GET /monitor HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert b" 101 " in slow.recv(1024)
        deadline = time.monotonic() + WAIT
        while monitor.hooks.pages < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        size = len(json.dumps(model.snapshot(2.0)))
        for _ in range(2000):  # ~100 MB offered to a page that reads nothing
            monitor.hooks.publish(model, 2.0, monitor.lock)
            if monitor.hooks.snapshots_dropped > 50:
                break
        assert monitor.hooks.snapshots_dropped > 50, (monitor.hooks.snapshots_sent, monitor.hooks.pages)
        time.sleep(0.2)
        waiting = sum(len(c.unsent) + c.handed for c in list(monitor.http_server._connections.values()))
        assert waiting <= monitor.http_server.max_unsent + 2 * size, (waiting, size)
        # Another page is still served.
        with websockets_sync.connect(monitor.url.replace("http://", "ws://"), open_timeout=WAIT) as ws:
            # The server counts the page once it has sent the handshake's answer, which the client may read first.
            deadline = time.monotonic() + WAIT
            while monitor.hooks.pages < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            monitor.hooks.publish(model, 3.0, monitor.lock)
            assert json.loads(ws.recv(timeout=WAIT))["addresses"] == 300
        slow.close()


def test_tcp_and_websocket_sources_count_each_packet() -> None:
    from quillmere.tcp import OscTcpClient
    from quillmere.ws.client import OscWsClient

    for source in ("tcp://127.0.0.1:0", "ws://127.0.0.1:0"):
        with Monitor(source) as monitor:
            host, port = monitor.source_address[:2]
            if source.startswith("tcp"):
                client: Any = OscTcpClient(host, port)
            else:
                client = OscWsClient(f"ws://{host}:{port}/")
            with client:
                for i in range(5):
                    client.send(OscMessage("/over/stream", i))
                client.send(OscBundle(None, [OscMessage("/in/bundle", 1), OscMessage("/in/bundle", 2)]))
            deadline = time.monotonic() + WAIT
            while monitor.model.total < 7 and time.monotonic() < deadline:
                time.sleep(0.01)
            with monitor.lock:
                rows = {row["address"]: row["count"] for row in monitor.model.snapshot(time.time())["rows"]}
            assert rows == {"/over/stream": 5, "/in/bundle": 2}, source


def test_the_command_prints_the_page_url_and_serves_it() -> None:
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    process = subprocess.Popen([sys.executable, "-m", "quillmere", "monitor", "udp://127.0.0.1:0",
                                "--filter", "/x/*"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        line = process.stdout.readline()  # type: ignore[union-attr]
        assert line.startswith("quillmere monitor: OSC on udp://127.0.0.1:"), line
        url = line.rsplit(" ", 1)[1].strip()
        with urllib.request.urlopen(url, timeout=WAIT) as response:
            assert response.status == 200
        with pytest.raises(urllib.error.HTTPError):
            urllib.request.urlopen(url + "missing", timeout=WAIT)
    finally:
        process.terminate()
        process.wait(WAIT)


@pytest.mark.parametrize("argv, message", [
    (["monitor", "udp://nowhere"], "has no port"),
    (["monitor", "9000", "--filter", "/a["], "not a valid OSC address pattern"),
    (["monitor", "9000", "--http", "localhost:http"], "--http"),
])
def test_the_command_refuses_a_bad_command_line(argv: list[str], message: str, capsys: Any) -> None:
    from quillmere.cli import main

    assert main(argv) == 2
    assert message in capsys.readouterr().err


@pytest.mark.skipif(shutil.which("oscsend") is None or shutil.which("oscsendfile") is None,
                    reason="liblo's tools are not installed")
def test_liblo_senders_show_in_the_monitor(tmp_path: Any) -> None:
    lines = tmp_path / "lines.txt"
    # Lines that share a time tag: oscsendfile sends them as one bundle.
    lines.write_text("e0000000.00000000 /liblo/pair i 1\ne0000000.00000000 /liblo/pair i 2\n"
                     "e0000000.00000000 /liblo/other f 0.5\n")
    with Monitor("udp://127.0.0.1:0") as monitor:
        port = str(monitor.source_address[1])
        subprocess.run(["oscsend", "127.0.0.1", port, "/liblo/one", "ifsT", "1", "2.5", "h\u00e9", ], check=True,
                       timeout=WAIT)
        subprocess.run(["oscsendfile", "127.0.0.1", port, str(lines)], check=True, timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while monitor.model.total < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        with monitor.lock:
            snapshot = monitor.model.snapshot(time.time())
    rows = {row["address"]: (row["count"], row["types"], row["values"]) for row in snapshot["rows"]}
    assert rows == {
        "/liblo/one": (1, "ifsT", [1, 2.5, "h\u00e9", "true"]),
        "/liblo/pair": (2, "i", [2]),
        "/liblo/other": (1, "f", [0.5]),
    }
    assert (snapshot["datagrams"], snapshot["malformed_count"]) == (2, 0)
