"""Errors that say what is wrong: the port, host and value at fault."""

from __future__ import annotations

import asyncio
import errno
import logging
import socket
import struct
import time
from typing import Any, Callable

import pytest

from quillmere import Dispatcher, OscMessage
from quillmere.aio import AsyncOscTcpClient, AsyncOscTcpServer, AsyncOscUdpClient, AsyncOscUdpServer
from quillmere.receiver import Receiver, ReplyDropped, bad_datagram_line, reply_datagram
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscClient, OscServer

from pipe_lines import WAIT


def _aio(make: Callable[[], Any]) -> Callable[[], Any]:
    """An asyncio endpoint made and started, so that a check at either step counts."""

    def run() -> Any:
        async def start() -> None:
            endpoint = make()
            await endpoint.start()
            await endpoint.stop()

        asyncio.run(start())

    return run


ENDPOINTS: dict[str, Callable[[int], Any]] = {
    "OscServer": lambda port: OscServer("127.0.0.1", port, Dispatcher()),
    "OscTcpServer": lambda port: OscTcpServer("127.0.0.1", port, Dispatcher()),
    "OscClient": lambda port: OscClient("127.0.0.1", port),
    "OscTcpClient": lambda port: OscTcpClient("127.0.0.1", port),
    "AsyncOscUdpServer": lambda port: _aio(lambda: AsyncOscUdpServer("127.0.0.1", port, Dispatcher()))(),
    "AsyncOscTcpServer": lambda port: _aio(lambda: AsyncOscTcpServer("127.0.0.1", port, Dispatcher()))(),
    "AsyncOscUdpClient": lambda port: _aio(lambda: AsyncOscUdpClient("127.0.0.1", port))(),
    "AsyncOscTcpClient": lambda port: _aio(lambda: AsyncOscTcpClient("127.0.0.1", port))(),
}


@pytest.mark.parametrize("port", [70000, 65536, -1, 4464.0, "9000", None, True])
@pytest.mark.parametrize("endpoint", sorted(ENDPOINTS))
def test_a_port_outside_0_to_65535_is_refused_by_name(endpoint: str, port: Any) -> None:
    # 70000 would otherwise be taken as 4464 (70000 mod 65536) without a word.
    with pytest.raises(ValueError, match=rf"port {port!r} is not a port number"):
        ENDPOINTS[endpoint](port)


@pytest.mark.parametrize("kind", ["udp", "tcp"])
def test_a_port_in_use_is_named_and_keeps_its_errno(kind: str) -> None:
    socktype = socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, socktype) as taken:
        taken.bind(("127.0.0.1", 0))
        if kind == "tcp":
            taken.listen()
        port = taken.getsockname()[1]
        make = OscServer if kind == "udp" else OscTcpServer
        with pytest.raises(OSError) as caught:
            make("127.0.0.1", port, Dispatcher())
    error = caught.value
    assert error.errno == errno.EADDRINUSE
    assert f"(127.0.0.1:{port})" in str(error)
    assert isinstance(error.__cause__, OSError) and error.__cause__.errno == errno.EADDRINUSE


def test_a_refused_connection_is_named_and_keeps_its_type() -> None:
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]  # bound, never listening: the connection is refused
        with pytest.raises(ConnectionRefusedError) as caught:
            OscTcpClient("127.0.0.1", port, timeout=WAIT)
    assert caught.value.errno == errno.ECONNREFUSED
    assert f"(127.0.0.1:{port})" in str(caught.value)


@pytest.mark.parametrize(
    "make",
    [
        lambda: OscClient("no-such-host.invalid", 9000),
        lambda: OscTcpClient("no-such-host.invalid", 9000),
        lambda: OscServer("no-such-host.invalid", 9000, Dispatcher()),
        lambda: OscTcpServer("no-such-host.invalid", 9000, Dispatcher()),
    ],
    ids=["OscClient", "OscTcpClient", "OscServer", "OscTcpServer"],
)
def test_a_name_that_does_not_resolve_keeps_gaierror_and_is_named(make: Callable[[], Any]) -> None:
    with pytest.raises(socket.gaierror) as caught:
        make()
    assert "(no-such-host.invalid:9000)" in str(caught.value)
    assert caught.value.errno is not None and isinstance(caught.value.__cause__, socket.gaierror)


# -- what a handler returns -------------------------------------------------------


class _Hostile:
    def __repr__(self) -> str:
        return "\x1b[2J\x1b]0;owned\x07" + "x" * 10_000


@pytest.mark.parametrize(
    "returned, shown",
    [
        ((None, None), "not tuple (None, None)"),
        ([1, 2], "not list [1, 2]"),
        ((1, "/a"), "not tuple (1, '/a')"),
        (_Hostile(), "not _Hostile \\x1b[2J\\x1b]0;owned\\x07"),
    ],
)
def test_an_invalid_reply_shows_what_was_returned_cut_short_and_terminal_safe(returned: Any, shown: str) -> None:
    with pytest.raises(TypeError) as caught:
        reply_datagram(returned)
    text = str(caught.value)
    assert shown in text
    assert "\x1b" not in text and len(text) < 300


def test_a_handler_returning_an_invalid_reply_is_reported_with_the_value() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/q", lambda address: (None, None))
    failures: list[Exception] = []
    receiver = Receiver(
        dispatcher,
        exception_handler=lambda packet, sender, exc: failures.append(exc),
        send=lambda data, address: None,
    )
    receiver.datagram_received(OscMessage("/q").to_datagram(), ("127.0.0.1", 1))
    assert len(failures) == 1 and "(None, None)" in str(failures[0])


# -- a peer that closes before its reply ----------------------------------------


def _send_and_close(port: int, message: OscMessage) -> None:
    """What ``oscsend osc.tcp://...`` does: one framed message, then close."""
    data = message.to_datagram()
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as peer:
        peer.sendall(struct.pack(">I", len(data)) + data)


def test_reply_dropped_line_is_one_line_naming_the_peer() -> None:
    error = ReplyDropped(b"\0" * 12, ConnectionError("the connection from 127.0.0.1:5 is closed; reply dropped"))
    line = bad_datagram_line(error.data, ("127.0.0.1", 5), error)
    assert line == "quillmere: the connection from 127.0.0.1:5 is closed; reply dropped (12 bytes)"


def test_asyncio_tcp_reply_to_a_peer_that_closed_is_one_dropped_reply_line(
    capfd: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    async def main() -> None:
        done = asyncio.Event()
        dispatcher = Dispatcher()

        async def slow(address: str) -> tuple[str, int]:
            await asyncio.sleep(0.05)  # the peer closes meanwhile
            done.set()
            return ("/r", 1)

        dispatcher.map("/q", slow)
        server = AsyncOscTcpServer("127.0.0.1", 0, dispatcher)
        await server.start()
        try:
            await asyncio.get_running_loop().run_in_executor(
                None, _send_and_close, server.server_address[1], OscMessage("/q")
            )
            await asyncio.wait_for(done.wait(), WAIT)
            await asyncio.sleep(0.05)
        finally:
            await server.stop()
        assert server.receiver.reports.flush(WAIT)

    with caplog.at_level(logging.ERROR, logger="quillmere"):
        asyncio.run(main())
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("quillmere:")]
    assert len(lines) == 1 and "reply dropped" in lines[0] and "127.0.0.1:" in lines[0], err
    assert "Traceback" not in err
    assert not [r for r in caplog.records if r.name == "quillmere"]
