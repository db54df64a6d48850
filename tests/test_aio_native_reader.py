"""AsyncOscUdpServer with the native batch reader and without it
(``QUILLMERE_NATIVE_UDP=0``): the asyncio server's behaviours, each run both
ways, and what only the native path can meet (a read that fails, a batch of
every kind of datagram queued before the loop reads)."""

from __future__ import annotations

import asyncio
import socket
from typing import Any

import pytest

import test_aio
import test_close
import test_reply_budget
import test_reports
import test_silent_wrong
import test_timing_bounds
from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.aio import AsyncOscUdpServer
from quillmere.udp import DatagramReader

WAIT = 5.0  # seconds: the bound on every wait


@pytest.fixture(params=["native", "python"], autouse=True)
def reader(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    if request.param == "native" and DatagramReader is None:
        pytest.skip("no native batch reader in this build")
    monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "1" if request.param == "native" else "0")
    return str(request.param)


# -- the asyncio UDP server's behaviours, both ways ---------------------------------


def test_routes_and_replies() -> None:
    test_aio.test_dispatcher_routes_and_replies("udp")


def test_ipv6_loopback() -> None:
    test_aio.test_udp_server_on_ipv6_loopback_replies_to_the_senders_port()


def test_coroutine_handlers_run_side_by_side() -> None:
    test_aio.test_a_waiting_coroutine_handler_does_not_hold_up_the_next_message("udp")
    test_aio.test_plain_packet_handler_may_be_a_coroutine_function()
    test_aio.test_pending_coroutine_handlers_are_bounded()


@pytest.mark.parametrize("coroutine", [False, True], ids=["sync", "async"])
def test_handler_exceptions_are_reported(coroutine: bool, caplog: pytest.LogCaptureFixture) -> None:
    test_aio.test_handler_exceptions_are_logged_and_serving_goes_on("udp", coroutine, caplog)


def test_held_bundles() -> None:
    test_aio.test_timed_bundles_fire_on_the_loops_timer_in_time_order("udp")
    test_aio.test_held_bundles_are_dropped_on_stop()


@pytest.mark.parametrize("run_held", [False, True], ids=["reported", "run"])
def test_bundles_held_at_stop(run_held: bool) -> None:
    test_close.test_bundles_held_at_close_are_reported_or_run("asyncio", run_held)


def test_stop_order() -> None:
    test_aio.test_serve_forever_returns_when_a_handler_stops_the_server("udp")
    test_aio.test_stop_lets_handlers_finish_then_cancels_past_the_grace("udp")
    test_aio.test_cancelling_serve_forever_stops_the_server()
    test_close.test_datagrams_the_asyncio_transport_reads_while_stopping_are_reported()


@pytest.mark.parametrize("rate", [test_reply_budget.RATE, None], ids=["200 KB", "unbounded"])
def test_replies_stay_within_the_budget(rate: Any) -> None:
    test_reply_budget.test_replies_to_one_peer_stay_within_the_budget("asyncio", rate)


def test_refuses_malformed_datagrams_and_goes_on() -> None:
    test_silent_wrong.test_asyncio_servers_refuse_them_and_go_on("udp")


def test_pythonosc_peer() -> None:
    test_aio.test_pythonosc_udp_client_to_our_server_and_back()


def test_due_run_leaves_room_for_live_traffic() -> None:
    test_timing_bounds.test_udp_echo_is_answered_while_a_million_due_messages_run(test_timing_bounds.asyncio_udp)


def test_default_reports_do_not_block_on_a_full_stderr() -> None:
    test_reports.test_a_server_whose_stderr_is_a_pipe_nobody_reads_still_answers(
        "asyncio", test_reports.GARBAGE, True
    )


# -- the reading itself ----------------------------------------------------------------


class CountingReader:
    def __init__(self, reader: Any) -> None:
        self.reader, self.batches = reader, []

    def read(self, count: int, decode: bool) -> Any:
        items = self.reader.read(count, decode)
        if items:
            self.batches.append(len(items))
        return items


class Seen:
    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.errors: list[tuple[bytes, str]] = []
        self.dispatcher = Dispatcher()
        self.dispatcher.map("/a", lambda address, *args: self.calls.append((address, *args)))
        self.dispatcher.map("/b/*", lambda address, *args: self.calls.append((address, *args)))

    def error_handler(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.errors.append((data, type(exc).__name__))


# Every kind of datagram, queued on the socket before the loop reads any, so
# the native reader takes them in one batch; the Python path one by one.
QUEUED = [
    (OscMessage("/a", 1, 2.5, "x").to_datagram(), ("call", ("/a", 1, 2.5, "x"))),
    (OscBundle(None, [OscMessage("/a", 2), OscMessage("/b/c", 3)]).to_datagram(),
     ("calls", [("/a", 2), ("/b/c", 3)])),
    (b"/a\0\0", ("call", ("/a",))),  # no type tags at all: read by the package
    (OscMessage("/a", 2**40).to_datagram(), ("call", ("/a", 2**40))),
    (b"/a\0\0,i\0\0\0\0", ("error", "OscError")),  # cut short
    (b"#bundle\0" + bytes(7), ("error", "OscError")),
    (b"/a\0\0,s\0\0\xff\xfe\0\0", ("error", None)),  # text that is not UTF-8: refused, whatever the class
    (OscMessage("/a", 4).to_datagram(), ("call", ("/a", 4))),
]


def test_a_queued_batch_of_every_kind_is_handled_in_order(reader: str) -> None:
    seen = Seen()

    async def main() -> None:
        server = AsyncOscUdpServer("127.0.0.1", 0, seen.dispatcher, seen.error_handler)
        await server.start()
        try:
            assert (server._reader is not None) == (reader == "native")
            if server._reader is not None:
                server._reader = counting = CountingReader(server._reader)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for data, _outcome in QUEUED:  # on loopback each is queued before sendto() returns
                    sock.sendto(data, server.server_address)
                want_calls = sum(1 if kind == "call" else len(what) if kind == "calls" else 0
                                 for _data, (kind, what) in QUEUED)
                want_errors = sum(kind == "error" for _data, (kind, _what) in QUEUED)
                for _ in range(int(WAIT / 0.005)):
                    if len(seen.calls) >= want_calls and len(seen.errors) >= want_errors:
                        break
                    await asyncio.sleep(0.005)
            if reader == "native":  # the loop read them, not the transport: in one batch
                assert counting.batches == [len(QUEUED)]
        finally:
            await server.stop()

    asyncio.run(asyncio.wait_for(main(), WAIT * 2))
    calls: list[tuple[Any, ...]] = []
    errors: list[tuple[bytes, Any]] = []
    for data, (kind, what) in QUEUED:
        if kind == "call":
            calls.append(what)
        elif kind == "calls":
            calls.extend(what)
        else:
            errors.append((data, what))
    assert seen.calls == calls
    assert [(data, name if want else None) for (data, name), (_d, want) in zip(seen.errors, errors)] == errors


class FailingReader:
    """A native reader whose first read fails as an ICMP report would, then reads on."""

    def __init__(self, reader: Any) -> None:
        self.reader, self.failed = reader, 0

    def read(self, count: int, decode: bool) -> Any:
        if not self.failed:
            self.failed += 1
            raise ConnectionRefusedError(111, "Connection refused")
        return self.reader.read(count, decode)


def test_a_read_that_fails_leaves_the_server_serving(reader: str) -> None:
    if reader != "native":
        pytest.skip("the transport reads on the Python path")
    seen = Seen()

    async def main() -> None:
        async with AsyncOscUdpServer("127.0.0.1", 0, seen.dispatcher, seen.error_handler) as server:
            server._reader = failing = FailingReader(server._reader)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.sendto(OscMessage("/a", 1).to_datagram(), server.server_address)
                for _ in range(int(WAIT / 0.005)):
                    if failing.failed:
                        break
                    await asyncio.sleep(0.005)
                # The first datagram is still queued: the wake-up that failed read nothing.
                sock.sendto(OscMessage("/a", 2).to_datagram(), server.server_address)
                for _ in range(int(WAIT / 0.005)):
                    if len(seen.calls) == 2:
                        break
                    await asyncio.sleep(0.005)

    asyncio.run(asyncio.wait_for(main(), WAIT * 2))
    assert seen.calls == [("/a", 1), ("/a", 2)] and not seen.errors


def test_a_proactor_like_loop_keeps_the_transport_reading(reader: str) -> None:
    """A loop that is not a selector loop (the proactor, uvloop) reads through its transport."""
    seen = Seen()

    async def main() -> None:
        server = AsyncOscUdpServer("127.0.0.1", 0, seen.dispatcher, seen.error_handler)
        # The server asks isinstance(loop, SelectorEventLoop): answer no for this loop.
        import quillmere.aio.udp as aio_udp

        class NotSelector:
            pass

        saved = aio_udp.asyncio.SelectorEventLoop
        aio_udp.asyncio.SelectorEventLoop = NotSelector  # type: ignore[misc,assignment]
        try:
            await server.start()
        finally:
            aio_udp.asyncio.SelectorEventLoop = saved  # type: ignore[misc]
        try:
            assert server._reader is None and server._batch_socket is None
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for n in range(3):
                    sock.sendto(OscMessage("/a", n).to_datagram(), server.server_address)
                for _ in range(int(WAIT / 0.005)):
                    if len(seen.calls) == 3:
                        break
                    await asyncio.sleep(0.005)
        finally:
            await server.stop()

    asyncio.run(asyncio.wait_for(main(), WAIT * 2))
    assert seen.calls == [("/a", 0), ("/a", 1), ("/a", 2)]
