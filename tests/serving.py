"""A server running on its own thread for the duration of a test."""

from __future__ import annotations

import asyncio
import socket
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from quillmere.udp import OscServer

WAIT = 5.0  # seconds; every wait in these tests is bounded by this


class Serving:
    """A server running serve_forever() on its own thread; stopped and joined on exit."""

    def __init__(self, server: OscServer, poll_interval: float = 0.5) -> None:
        self.server = server
        self.failure: list[BaseException] = []
        self.thread = threading.Thread(target=self._run, args=(poll_interval,), daemon=True)

    def _run(self, poll_interval: float) -> None:
        try:
            self.server.serve_forever(poll_interval)
        except BaseException as exc:  # kept for the test to look at
            self.failure.append(exc)

    def __enter__(self) -> Serving:
        self.thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            self.server.close()
        finally:
            self.thread.join(WAIT)
        assert not self.thread.is_alive(), "serve_forever() did not return"


@contextmanager
def on_loop_thread(make_server: Callable[[], Any]) -> Iterator[Any]:
    """An asyncio server started on an event loop running in a thread of its
    own; stopped, and the loop closed, on exit. Exceptions the loop would only
    log fail the test."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    failures: list[dict[str, Any]] = []
    loop.set_exception_handler(lambda _loop, context: failures.append(context))
    try:
        server = make_server()
        asyncio.run_coroutine_threadsafe(server.start(), loop).result(WAIT)
        try:
            yield server
        finally:
            asyncio.run_coroutine_threadsafe(server.stop(), loop).result(WAIT)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(WAIT)
        loop.close()
    assert not failures, failures


def closed_by_server(sock: socket.socket) -> bool:
    """Whether the server closed this connection (EOF or reset within WAIT)."""
    sock.settimeout(WAIT)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True
