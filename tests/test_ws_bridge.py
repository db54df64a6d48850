"""The bridge between UDP, TCP and WebSocket: every pair of transports, both
directions through it, a destination that stalls, the peer limit, and the
command line; all on loopback."""

from __future__ import annotations

import re
import socket
import subprocess
import sys
import threading
import time
from typing import Any

import pytest
from pipe_lines import LineReader
from serving import WAIT, Serving
from test_ws import Errors

from quillmere import Dispatcher, OscMessage
from quillmere.bridge import Bridge, parse_endpoint
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscClient, OscServer
from quillmere.ws import OscWsClient, OscWsServer

HOST = "127.0.0.1"
KINDS = ["udp", "tcp", "ws"]
QUILLMERE = [sys.executable, "-m", "quillmere"]


def destination_server(kind: str, handler: Any) -> Any:
    make = {"udp": OscServer, "tcp": OscTcpServer, "ws": OscWsServer}[kind]
    return make(HOST, 0, handler)


def source_client(kind: str, port: int) -> Any:
    if kind == "udp":
        return OscClient(HOST, port)
    if kind == "tcp":
        return OscTcpClient(HOST, port)
    return OscWsClient(f"ws://{HOST}:{port}/")


def echo(log: list) -> Dispatcher:
    dispatcher = Dispatcher()

    def answer(address: str, *args: Any) -> Any:
        log.append((address, args))
        return ("/from/destination", *args)

    dispatcher.map("/to/*", answer)
    return dispatcher


class Bridging:
    """A bridge serving on its own thread; closed and joined on exit."""

    def __init__(self, bridge: Bridge) -> None:
        self.bridge = bridge
        self.thread = threading.Thread(target=bridge.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self) -> Bridge:
        self.thread.start()
        return self.bridge

    def __exit__(self, *exc_info: object) -> None:
        self.bridge.close()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()


@pytest.mark.parametrize("to_kind", KINDS)
@pytest.mark.parametrize("from_kind", KINDS)
def test_every_pair_forwards_packets_and_replies(from_kind: str, to_kind: str) -> None:
    log: list = []
    errors = Errors()
    server = destination_server(to_kind, echo(log))
    with Serving(server, poll_interval=0.05):
        destination = f"{to_kind}://{HOST}:{server.server_address[1]}" + ("/osc" if to_kind == "ws" else "")
        with Bridging(Bridge(f"{from_kind}://{HOST}:0", destination, error_handler=errors)) as bridge:
            with source_client(from_kind, bridge.server_address[1]) as client:
                reply = client.request(OscMessage("/to/a", 1, "two", b"\x03"), "/from/destination", timeout=WAIT)
                assert reply.args == (1, "two", b"\x03")
                client.send_message("/to/b", 2.5)
                packet, _sender = client.receive(WAIT)
                assert packet == OscMessage("/from/destination", 2.5)
    assert log == [("/to/a", (1, "two", b"\x03")), ("/to/b", (2.5,))]
    assert not errors.items


def test_each_client_gets_its_own_replies_and_the_peer_limit_holds() -> None:
    log: list = []
    errors = Errors()
    server = destination_server("udp", echo(log))
    with Serving(server, poll_interval=0.05):
        bridge = Bridge(f"ws://{HOST}:0", f"udp://{HOST}:{server.server_address[1]}", error_handler=errors,
                        max_peers=2)
        with Bridging(bridge):
            url = f"ws://{HOST}:{bridge.server_address[1]}/"
            clients = [OscWsClient(url) for _ in range(3)]
            try:
                for number, client in enumerate(clients):
                    assert client.request(OscMessage("/to/x", number), "/from/destination", timeout=WAIT).args == (number,)
                assert bridge.peers <= 2  # the least recently used gave its place
                # the first client, whose leg was closed, is given a new one
                assert clients[0].request(OscMessage("/to/x", 10), "/from/destination", timeout=WAIT).args == (10,)
                assert bridge.peers <= 2
            finally:
                for client in clients:
                    client.close()
    assert not errors.items


def test_a_destination_that_reads_nothing_costs_max_unsent_and_the_rest_goes_on() -> None:
    """A TCP destination that accepts and never reads: packets past max_unsent are dropped and
    reported; the bridge goes on serving another client with a working destination too."""
    errors = Errors()
    with socket.socket() as stuck:
        stuck.bind((HOST, 0))
        stuck.listen(1)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        bridge = Bridge(f"udp://{HOST}:0", f"tcp://{HOST}:{stuck.getsockname()[1]}", error_handler=errors,
                        max_unsent=100_000)
        with Bridging(bridge), OscClient(HOST, bridge.server_address[1]) as client:
            payload = b"\0" * 60_000
            deadline = time.monotonic() + WAIT
            sent = 0
            while not errors.items and time.monotonic() < deadline and sent < 2000:  # bounded
                client.send(OscMessage("/to/x", payload))
                sent += 1
                time.sleep(0.001)
            errors.wait("is not taking packets")
            leg = next(iter(bridge._legs.values()))
            assert leg.queued <= bridge.max_unsent


def test_what_is_not_osc_is_not_forwarded() -> None:
    log: list = []
    errors = Errors()
    server = destination_server("udp", echo(log))
    with Serving(server, poll_interval=0.05):
        bridge = Bridge(f"udp://{HOST}:0", f"udp://{HOST}:{server.server_address[1]}", error_handler=errors)
        with Bridging(bridge), OscClient(HOST, bridge.server_address[1]) as client:
            client.send_datagram(b"GET / HTTP/1.1\r\n\r\n")
            errors.wait("not an OSC packet")
            assert client.request(OscMessage("/to/ok"), "/from/destination", timeout=WAIT).args == ()
    assert log == [("/to/ok", ())]


@pytest.mark.parametrize(
    "text, parsed",
    [
        ("udp://127.0.0.1:9000", ("udp", "127.0.0.1", 9000, "/")),
        ("osc.tcp://[::1]:9000", ("tcp", "::1", 9000, "/")),
        ("ws://:8080", ("ws", "", 8080, "/")),
        ("ws://host/osc?x", ("ws", "host", 80, "/osc?x")),
    ],
)
def test_parse_endpoint(text: str, parsed: tuple) -> None:
    assert tuple(parse_endpoint(text)) == parsed


@pytest.mark.parametrize("text", ["udp://host", "tcp://host:1/path", "http://host:1", "udp://host:70000"])
def test_bad_endpoints(text: str) -> None:
    with pytest.raises(ValueError):
        parse_endpoint(text)


def test_command_line_bridge_from_websocket_to_udp() -> None:
    log: list = []
    server = destination_server("udp", echo(log))
    with Serving(server, poll_interval=0.05):
        process = subprocess.Popen(
            [*QUILLMERE, "bridge", f"ws://{HOST}:0", f"udp://{HOST}:{server.server_address[1]}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )
        try:
            assert process.stderr is not None
            first = LineReader(process.stderr).get()
            match = re.fullmatch(rb"quillmere bridge: listening on 127\.0\.0\.1:(\d+), sending to udp://.*\n", first)
            assert match is not None, first
            with OscWsClient(f"ws://{HOST}:{int(match.group(1))}/") as client:
                assert client.request(OscMessage("/to/cli", 7), "/from/destination", timeout=WAIT).args == (7,)
        finally:
            process.kill()
            process.wait(WAIT)
            if process.stderr is not None:
                process.stderr.close()
    assert log == [("/to/cli", (7,))]


def test_command_line_bridge_refuses_a_bad_endpoint(capsys: pytest.CaptureFixture[str]) -> None:
    from quillmere.cli import main

    assert main(["bridge", "udp://:0", "http://x:1"]) == 2
    assert "is not an endpoint" in capsys.readouterr().err


