"""Sending and receiving OSC packets over UDP.

One OSC packet (a message or a bundle) travels as one UDP datagram. The server
is a socket loop around a quillmere.receiver.Receiver, which decodes, routes,
holds timed bundles and reports errors; the loop's only other work is to wake
up when a held bundle is due.
"""

from __future__ import annotations

import selectors
import socket
import threading
import time
from types import TracebackType
from typing import Any, Optional, TypeVar

from .osc import OscBundle, OscMessage, OscPacket
from .receiver import (
    Address,
    ErrorHandler,
    ExceptionHandler,
    PacketHandler,
    Receiver,
    format_address,
    log_handler_exception,
    report_bad_datagram,
)
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES

__all__ = [
    "OscClient",
    "OscServer",
    "PacketHandler",
    "ErrorHandler",
    "ExceptionHandler",
    "format_address",
    "log_handler_exception",
    "report_bad_datagram",
]

# The largest payload a UDP datagram can carry over IPv4 is 65507 bytes; a
# buffer of 64 KiB never cuts a datagram short.
_MAX_DATAGRAM = 65536
# Datagrams read in one go before the server looks at its stop flag and its
# held bundles again.
_BATCH = 64


def _resolve(host: str, port: int, passive: bool) -> tuple[int, Address]:
    flags = socket.AI_PASSIVE if passive else 0
    infos = socket.getaddrinfo(host or None, port, 0, socket.SOCK_DGRAM, 0, flags)
    if not infos:  # pragma: no cover - getaddrinfo raises rather than return nothing
        raise OSError(f"cannot resolve {host!r}")
    family, _type, _proto, _canonname, address = infos[0]
    return family, address


_Closing = TypeVar("_Closing", bound="_ClosesOnExit")


class _ClosesOnExit:
    """Context manager support: leaving the with block calls close()."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Closing) -> _Closing:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()


class OscClient(_ClosesOnExit):
    """Sends OSC packets to one host and port over UDP."""

    def __init__(self, host: str, port: int) -> None:
        family, self._address = _resolve(host, port, passive=False)
        self._socket = socket.socket(family, socket.SOCK_DGRAM)

    @property
    def remote_address(self) -> Address:
        """The resolved address that packets are sent to."""
        return self._address

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one datagram."""
        if not isinstance(packet, (OscMessage, OscBundle)):
            raise TypeError(f"expected an OscMessage or OscBundle, not {type(packet).__name__}")
        self.send_datagram(packet.to_datagram())

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one datagram."""
        self._socket.sendto(data, self._address)

    def close(self) -> None:
        self._socket.close()



class OscServer(_ClosesOnExit):
    """Receives OSC packets on a UDP port.

    ``handler`` is a quillmere.Dispatcher, or a plain packet handler called as
    ``handler(packet, sender)`` with every OscMessage or OscBundle as it
    arrives. With a Dispatcher, bundles are taken apart, a bundle timed for the
    future is held until its time without holding up reception (within the
    bounds ``max_held_bundles``, ``max_hold_seconds`` ahead and
    ``max_held_bytes``; ``timed_bundles=False`` dispatches everything at once),
    and what a handler returns is sent back to the sender from this server's
    socket.

    ``error_handler(data, sender, exc)`` is called for every datagram that is
    refused (it does not decode, holds a malformed address pattern, or is a
    bundle that cannot be held); by default it writes one line on stderr.
    ``exception_handler(packet, sender, exc)`` is called when a handler raises;
    by default the exception is logged with its traceback through the
    ``quillmere`` logger. Either way the server goes on serving. Handlers run
    on the thread of serve_forever().

    The socket is bound on construction, so ``server_address`` is known (and
    datagrams are queued) before serve_forever() runs; port 0 picks a free port.
    """

    def __init__(
        self,
        host: str,
        port: int,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        exception_handler: Optional[ExceptionHandler] = None,
        timed_bundles: bool = True,
        max_held_bundles: int = DEFAULT_MAX_HELD,
        max_hold_seconds: float = DEFAULT_MAX_AHEAD,
        max_held_bytes: int = DEFAULT_MAX_HELD_BYTES,
    ) -> None:
        family, address = _resolve(host, port, passive=True)
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        try:
            self.receiver = Receiver(
                handler,
                error_handler,
                exception_handler=exception_handler,
                send=self._socket.sendto,
                timed_bundles=timed_bundles,
                max_held_bundles=max_held_bundles,
                max_hold_seconds=max_hold_seconds,
                max_held_bytes=max_held_bytes,
            )
            self._socket.bind(address)
            self._socket.setblocking(False)
            # shutdown() writes a byte here to wake a serve_forever() that waits.
            self._wake_reader, self._wake_writer = socket.socketpair()
        except BaseException:
            self._socket.close()
            raise
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._lock = threading.Lock()
        # A plain flag, looked at before every datagram: cheaper than an Event.
        self._stopping = False
        self._stopped = threading.Event()
        self._stopped.set()
        self._serving_thread: Optional[threading.Thread] = None
        self._closed = False

    @property
    def handler(self) -> Any:
        """The Dispatcher or packet handler; may be replaced while serving."""
        return self.receiver.handler

    @handler.setter
    def handler(self, handler: Any) -> None:
        self.receiver.handler = handler

    @property
    def error_handler(self) -> ErrorHandler:
        return self.receiver.error_handler

    @error_handler.setter
    def error_handler(self, error_handler: ErrorHandler) -> None:
        self.receiver.error_handler = error_handler

    @property
    def exception_handler(self) -> ExceptionHandler:
        return self.receiver.exception_handler

    @exception_handler.setter
    def exception_handler(self, exception_handler: ExceptionHandler) -> None:
        self.receiver.exception_handler = exception_handler

    @property
    def server_address(self) -> Address:
        """The address the socket is bound to, with the real port when port 0 was asked."""
        return self._socket.getsockname()

    def handle_datagram(self, data: bytes, sender: Address) -> None:
        """Handle one datagram as if it had been received from ``sender``."""
        self.receiver.datagram_received(data, sender)

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Receive and handle datagrams until shutdown() or close() is called.

        Waits are bounded by ``poll_interval`` seconds, and shutdown() also
        wakes a waiting loop at once. A shutdown() that comes before this
        method starts (from a thread that has yet to run it) makes it return
        at once, so that starting and stopping a serving thread cannot race.
        """
        with self._lock:
            if self._closed:
                raise OSError("OscServer is closed")
            if not self._stopped.is_set():
                raise RuntimeError("OscServer is already serving")
            self._stopped.clear()
            self._serving_thread = threading.current_thread()
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._socket, selectors.EVENT_READ)
                selector.register(self._wake_reader, selectors.EVENT_READ)
                receiver = self.receiver
                while not self._stopping:
                    timeout = poll_interval
                    due = receiver.next_deadline()
                    if due is not None:
                        timeout = min(timeout, max(0.0, due - time.time()))
                    for key, _events in selector.select(timeout):
                        if key.fileobj is self._wake_reader:
                            self._drain_wake()
                        elif not self._stopping:
                            self._receive_batch()
                    if due is not None or receiver.held:
                        receiver.fire_due()
        finally:
            with self._lock:
                self._stopping = False
                self._serving_thread = None
                if self._closed:
                    # close() came from a handler, while the selector still held the sockets.
                    self._close_sockets()
                self._stopped.set()

    def _drain_wake(self) -> None:
        try:
            while self._wake_reader.recv(64):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def _receive_batch(self) -> None:
        receive = self._socket.recvfrom
        handle = self.receiver.datagram_received
        for _ in range(_BATCH):
            if self._stopping:
                return
            try:
                data, sender = receive(_MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionResetError:
                # Windows reports an ICMP "port unreachable" for an earlier send
                # this way; it says nothing about the datagrams to come.
                continue
            handle(data, sender)

    def shutdown(self, timeout: Optional[float] = 5.0) -> None:
        """Stop serve_forever() and, unless called from a handler, wait for it to return.

        When the server is not serving, returns at once and the request stays
        pending: the next serve_forever() returns at once. Raises TimeoutError
        if the loop has not ended within ``timeout`` seconds (None: no limit).
        """
        self._stopping = True
        try:
            self._wake_writer.send(b"\0")
        except OSError:  # closed, or its buffer full of wake-ups already
            pass
        if self._serving_thread is threading.current_thread():
            return
        if not self._stopped.wait(timeout):
            raise TimeoutError("OscServer did not stop in time")

    def close(self) -> None:
        """Stop serving and release the socket; the server cannot be used again."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self.shutdown()
        with self._lock:
            if self._serving_thread is None:
                self._close_sockets()
            # Otherwise close() was called from a handler: the loop ends after
            # this datagram and closes the sockets on its way out.

    def _close_sockets(self) -> None:
        self._socket.close()
        self._wake_reader.close()
        self._wake_writer.close()

