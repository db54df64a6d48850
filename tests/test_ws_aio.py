"""OSC over WebSocket on asyncio: AsyncOscWsServer and AsyncOscWsClient,
against each other, against the threaded client and the websockets
package, with hooks, a hostile frame, a slow head and an idle limit."""

from __future__ import annotations

import asyncio
import socket
import subprocess
import sys
import threading
import time
from typing import Any

import pytest
from serving import WAIT, on_loop_thread
from test_ws import MESSAGE, Errors, FakeHooks, close_code, raw_connect, raw_frame, read_until_closed

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.aio import AsyncOscWsClient, AsyncOscWsServer
from quillmere.ws import OscWsClient

HOST = "127.0.0.1"


def dispatcher(log: list) -> Dispatcher:
    d = Dispatcher()

    async def slow_echo(address: str, *args: Any) -> Any:
        await asyncio.sleep(0.01)
        return ("/slow", *args)

    def echo(address: str, *args: Any) -> Any:
        log.append(args)
        return ("/echo", *args)

    d.map("/x", echo)
    d.map("/slow", slow_echo)
    return d


def test_async_client_and_server_round_trip() -> None:
    log: list = []
    errors = Errors()

    async def run() -> list:
        server = AsyncOscWsServer(HOST, 0, dispatcher(log), errors)
        async with server:
            url = f"ws://{HOST}:{server.server_address[1]}/"
            async with AsyncOscWsClient(url) as client:
                await client.send(OscBundle(1, [OscMessage("/x", 1), OscMessage("/x", "two")]))
                first = [await client.receive(WAIT), await client.receive(WAIT)]
                slow = await client.request(OscMessage("/slow", 3.5), "/slow")
                await client.send_message("/x", b"\x01" * 70000)
                big = await client.receive(WAIT)
            return [p.args for p, _ in first] + [slow.args, big[0].args]

    got = asyncio.run(run())
    assert got == [(1,), ("two",), (3.5,), (b"\x01" * 70000,)]
    assert not errors.items


def test_threaded_client_hooks_and_hostile_frame_against_the_asyncio_server() -> None:
    log: list = []
    errors = Errors()
    hooks = FakeHooks()
    with on_loop_thread(lambda: AsyncOscWsServer(HOST, 0, dispatcher(log), errors, hooks=hooks,
                                                 max_frame=4096)) as server:
        url = f"ws://{HOST}:{server.server_address[1]}/"
        with OscWsClient(url) as client:
            assert client.request(OscMessage("/x", 9), "/echo").args == (9,)
        with socket.create_connection(server.server_address[:2], timeout=WAIT) as sock:
            sock.sendall(b"GET /hello/z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            response = read_until_closed(sock)
        assert response.startswith(b"HTTP/1.1 200 ") and response.endswith(b'{"hello": "/hello/z"}')

        sock = raw_connect(server)
        sock.sendall(raw_frame(0x81, b"send from a thread"))
        data = b""
        deadline = time.monotonic() + WAIT
        while b"from a thread" not in data and time.monotonic() < deadline:
            data += sock.recv(65536)
        sock.sendall(raw_frame(0x81, b"bye"))
        assert close_code(read_until_closed(sock)) == 1000
        sock.close()

        sock = raw_connect(server)
        sock.sendall(raw_frame(0x82, MESSAGE) + raw_frame(0x02, b"\0" * 3000) + raw_frame(0x80, b"\0" * 3000))
        assert close_code(read_until_closed(sock)) == 1009
        sock.close()
        errors.wait("limit is 4096")
        assert hooks.gone.wait(WAIT)
    kinds = [kind for kind, _ in hooks.events if kind != "http"]
    assert kinds.count("opened") == kinds.count("closed") == 3  # the client, the hooks' peer, the hostile one


def test_asyncio_server_bounds_a_slow_head_and_idle_clients() -> None:
    errors = Errors()
    with on_loop_thread(lambda: AsyncOscWsServer(HOST, 0, dispatcher([]), errors, frame_timeout=0.3,
                                                 idle_timeout=0.6)) as server:
        with socket.create_connection(server.server_address[:2], timeout=WAIT) as sock:
            sock.sendall(b"GET / HT")
            assert read_until_closed(sock).startswith(b"HTTP/1.1 408 ")
        errors.wait("head incomplete")
        sock = raw_connect(server)
        assert close_code(read_until_closed(sock)) == 1001
        sock.close()
        errors.wait("nothing received for 0.6 s")


def test_websockets_client_against_the_asyncio_server() -> None:
    websockets = pytest.importorskip("websockets")
    from pythonosc.osc_message import OscMessage as PythonOscMessage

    async def run() -> Any:
        server = AsyncOscWsServer(HOST, 0, dispatcher([]))
        async with server:
            async with websockets.connect(f"ws://{HOST}:{server.server_address[1]}/", open_timeout=WAIT) as ws:
                await ws.send(OscMessage("/x", 5, "ws").to_datagram())
                return await asyncio.wait_for(ws.recv(), WAIT)

    reply = PythonOscMessage(asyncio.run(run()))
    assert reply.address == "/echo" and reply.params == [5, "ws"]


def test_the_core_and_aio_import_nothing_of_the_extras() -> None:
    code = (
        "import sys, quillmere, quillmere.aio, quillmere.tcp, quillmere.cli\n"
        "bad = [m for m in ('wsproto', 'h11', 'quillmere.ws') if m in sys.modules]\n"
        "assert not bad, bad\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
