"""The live monitor: OSC from one endpoint counted into a TrafficModel, and
its page served over HTTP and WebSocket.

Three threads: the source's (a UDP read loop of its own, or a TCP or
WebSocket server with a receiver that only counts), the tick's (it samples
the model and sends each page a snapshot) and the page server's. The model
is shared under one lock, taken once per batch of datagrams read.
"""

from __future__ import annotations

import logging
import selectors
import socket
import threading
import time
from types import TracebackType
from typing import Any, Optional

from ..endpoints import Endpoint, open_server, parse_endpoint
from ..receiver import Address, ErrorHandler, Receiver
from ..sockets import DEFAULT_RECEIVE_BUFFER, open_udp_server_socket
from .model import TrafficModel
from .web import MonitorHooks

__all__ = ["Monitor"]

_BATCH = 64
_MAX_DATAGRAM = 65536
_POLL = 0.2  # seconds the read loop waits before it looks at whether it is closed
_JOIN = 5.0
_log = logging.getLogger("quillmere")


class _Count(Receiver):
    """A TCP or WebSocket server's receiver: each packet is counted, undecoded."""

    def __init__(self, monitor: "Monitor", send: Any, error_handler: Optional[ErrorHandler]) -> None:
        super().__init__(lambda packet, sender: None, error_handler, send=send)
        self._monitor = monitor

    def datagram_received(self, data: bytes, sender: Address) -> None:
        monitor = self._monitor
        with monitor.lock:
            monitor.model.feed(time.time(), sender, data)


class Monitor:
    """Counts the OSC traffic that reaches ``source`` and serves a live page of it.

    The sockets are bound on construction; start() runs the threads,
    close() (or leaving a ``with`` block) stops them.

    Args:
        source: Where to listen: ``udp://HOST:PORT``, ``tcp://HOST:PORT``
            or ``ws://HOST:PORT`` (an empty host: every IPv4 interface).
        http_host: The address the page is served on.
        http_port: Its port (0 picks a free one).
        filter: The filter a page starts with (an OSC address pattern).
        model: The TrafficModel to fill (None: one with the default bounds).
        sample_rate: Ticks per second: each decodes what came since the
            last and adds a point to the plots.
        snapshot_rate: Snapshots sent to each page per second.
        max_pages: Pages open at once.
        receive_buffer: SO_RCVBUF asked for a udp:// source.
        error_handler: Told of the page server's and a TCP or WebSocket
            source's trouble, as a server's.

    Raises:
        ValueError: For a source that cannot be read.
        OSError: If a socket cannot be bound.
        ImportError: Without h11 (the ws extra).
    """

    def __init__(
        self,
        source: str,
        http_host: str = "127.0.0.1",
        http_port: int = 0,
        *,
        filter: Optional[str] = None,
        model: Optional[TrafficModel] = None,
        sample_rate: float = 20.0,
        snapshot_rate: float = 10.0,
        max_pages: int = 8,
        receive_buffer: Optional[int] = DEFAULT_RECEIVE_BUFFER,
        error_handler: Optional[ErrorHandler] = None,
    ) -> None:
        if not 0 < sample_rate <= 1000 or not 0 < snapshot_rate <= 100:
            raise ValueError("sample_rate is in (0, 1000] and snapshot_rate in (0, 100] per second")
        from ..ws.server import OscWsServer  # h11, from the extra

        self.source: Endpoint = parse_endpoint(source)
        self.model = model if model is not None else TrafficModel()
        self.lock = threading.Lock()
        self.hooks = MonitorHooks(filter=filter, max_pages=max_pages)
        self.sample_rate = sample_rate
        self.snapshot_rate = snapshot_rate
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._socket: Optional[socket.socket] = None
        self._server: Any = None
        if self.source.scheme == "udp":
            self._socket = open_udp_server_socket(self.source.host or "0.0.0.0", self.source.port,
                                                  receive_buffer=receive_buffer)
        else:
            self._server = open_server(self.source, lambda packet, sender: None)
            self._server.receiver = _Count(self, self._server.receiver.send, error_handler)
        try:
            self.http_server = OscWsServer(http_host, http_port, lambda packet, sender: None, error_handler,
                                           hooks=self.hooks, max_connections=max_pages + 8)
        except BaseException:
            self._close_source()
            raise

    @property
    def source_address(self) -> Address:
        """Where the OSC source listens."""
        if self._socket is not None:
            return self._socket.getsockname()
        return self._server.server_address

    @property
    def url(self) -> str:
        """The page's URL."""
        host, port = self.http_server.server_address[:2]
        return f"http://{'[' + host + ']' if ':' in host else host}:{port}/"

    def start(self) -> "Monitor":
        """Run the source, the tick and the page server on daemon threads."""
        if self._threads:
            return self
        source = self._read_udp if self._socket is not None else self._server.serve_forever
        for name, target in (("source", source), ("tick", self._tick), ("page", self.http_server.serve_forever)):
            thread = threading.Thread(target=target, name=f"quillmere-monitor-{name}", daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def close(self) -> None:
        """Stop every thread and close the sockets; a second call does nothing."""
        if self._stop.is_set():
            return
        self._stop.set()
        self.http_server.close()
        self._close_source()
        for thread in self._threads:
            thread.join(_JOIN)

    def _close_source(self) -> None:
        if self._server is not None:
            self._server.close()
        elif self._socket is not None and not self._threads:  # else the read loop closes it as it ends
            self._socket.close()

    def __enter__(self) -> "Monitor":
        return self.start()

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    # -- the threads -------------------------------------------------------------------

    def _read_udp(self) -> None:
        sock = self._socket
        assert sock is not None
        sock.setblocking(False)
        read = _batch_reader(sock)
        model, lock, stop = self.model, self.lock, self._stop
        selector = selectors.DefaultSelector()
        selector.register(sock, selectors.EVENT_READ)
        try:
            while not stop.is_set():
                if not selector.select(_POLL):
                    continue
                while True:  # until the socket is empty: a full batch means more may wait
                    items = read()
                    if not items:
                        break
                    now = time.time()
                    with lock:
                        try:
                            model.feed_read(now, items)
                        except Exception:  # a fault of ours must not end the monitor: the batch is lost, said once
                            _log.exception("quillmere monitor: a batch of %d datagrams was not counted", len(items))
                    if len(items) < _BATCH:
                        break
        finally:
            selector.close()
            sock.close()

    def _tick(self) -> None:
        model, lock, stop = self.model, self.lock, self._stop
        sample_every = 1.0 / self.sample_rate
        publish_every = 1.0 / self.snapshot_rate
        next_sample = next_publish = time.monotonic()
        while not stop.wait(max(0.0, min(next_sample, next_publish) - time.monotonic())):
            clock = time.monotonic()
            try:
                if clock >= next_sample:
                    next_sample = max(next_sample + sample_every, clock)  # late ticks are skipped, never run in a burst
                    with lock:
                        model.sample()
                if clock >= next_publish:
                    next_publish = max(next_publish + publish_every, clock)
                    self.hooks.publish(model, time.time(), lock)
            except Exception:  # the next tick tries again
                _log.exception("quillmere monitor: a tick failed")


def _batch_reader(sock: socket.socket) -> Any:
    """What reads up to a batch of datagrams from a non-blocking UDP socket,
    as ``(None, None, sender, data)`` items: the native reader where this
    build has one, undecoded, else recvfrom()."""
    from ..udp import native_reader

    reader = native_reader(sock)
    if reader is not None:
        read = reader.read
        return lambda: read(_BATCH, False)
    receive = sock.recvfrom

    def read_batch() -> list[Any]:
        items = []
        for _ in range(_BATCH):
            try:
                data, sender = receive(_MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                break
            except ConnectionResetError:  # Windows: an ICMP error for an earlier send
                continue
            items.append((None, None, sender, data))
        return items

    return read_batch
