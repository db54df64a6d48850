"""Sending and receiving OSC packets over UDP.

One OSC packet (a message or a bundle) travels as one UDP datagram. The server
decodes every datagram it receives and hands the packet to a handler; a datagram
that does not decode goes to an error handler and the server keeps serving.
"""

from __future__ import annotations

import selectors
import socket
import sys
import threading
from collections.abc import Callable
from types import TracebackType
from typing import Any, Optional, TypeVar

from .osc import OscBundle, OscMessage, OscPacket, decode_datagram

__all__ = ["OscClient", "OscServer", "PacketHandler", "ErrorHandler", "report_bad_datagram"]

# The largest payload a UDP datagram can carry over IPv4 is 65507 bytes; a
# buffer of 64 KiB never cuts a datagram short.
_MAX_DATAGRAM = 65536
# Datagrams read in one go before the server looks at its stop flag again.
_BATCH = 64

Address = Any
"""A socket address as the socket module gives it: (host, port) for IPv4,
(host, port, flowinfo, scope_id) for IPv6."""

PacketHandler = Callable[[OscPacket, Address], object]
ErrorHandler = Callable[[bytes, Address, Exception], object]


def format_address(address: Address) -> str:
    """``host:port`` for IPv4, ``[host]:port`` for IPv6, else the address as text."""
    if isinstance(address, tuple) and len(address) >= 2:
        host, port = address[0], address[1]
        if ":" in str(host):
            return f"[{host}]:{port}"
        return f"{host}:{port}"
    return str(address)


def report_bad_datagram(data: bytes, sender: Address, exc: Exception) -> None:
    """The default error handler: one line on stderr naming the sender, the
    datagram's size and why it did not decode."""
    print(
        f"quillmere: bad OSC datagram from {format_address(sender)} ({len(data)} bytes): {exc}",
        file=sys.stderr,
        flush=True,
    )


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

    ``handler(packet, sender)`` is called for every datagram that decodes, with
    an OscMessage or OscBundle. ``error_handler(data, sender, exc)`` is called
    for every datagram that does not; by default it writes one line on stderr.
    Either handler runs on the thread of serve_forever(); an exception raised by
    a handler ends serve_forever() with that exception.

    The socket is bound on construction, so ``server_address`` is known (and
    datagrams are queued) before serve_forever() runs; port 0 picks a free port.
    """

    def __init__(
        self,
        host: str,
        port: int,
        handler: PacketHandler,
        error_handler: Optional[ErrorHandler] = None,
    ) -> None:
        self.handler = handler
        self.error_handler: ErrorHandler = error_handler or report_bad_datagram
        family, address = _resolve(host, port, passive=True)
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        try:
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
        self._stop = threading.Event()
        self._stopped = threading.Event()
        self._stopped.set()
        self._serving_thread: Optional[threading.Thread] = None
        self._closed = False

    @property
    def server_address(self) -> Address:
        """The address the socket is bound to, with the real port when port 0 was asked."""
        return self._socket.getsockname()

    def handle_datagram(self, data: bytes, sender: Address) -> None:
        """Decode one datagram and pass it on to the handler or the error handler."""
        try:
            packet = decode_datagram(data)
        except Exception as exc:  # any failure to decode, OscError or a text that is not UTF-8
            self.error_handler(data, sender, exc)
            return
        self.handler(packet, sender)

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
                while not self._stop.is_set():
                    for key, _events in selector.select(poll_interval):
                        if key.fileobj is self._wake_reader:
                            self._drain_wake()
                        elif not self._stop.is_set():
                            self._receive_batch()
        finally:
            with self._lock:
                self._stop.clear()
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
        for _ in range(_BATCH):
            if self._stop.is_set():
                return
            try:
                data, sender = self._socket.recvfrom(_MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionResetError:
                # Windows reports an ICMP "port unreachable" for an earlier send
                # this way; it says nothing about the datagrams to come.
                continue
            self.handle_datagram(data, sender)

    def shutdown(self, timeout: Optional[float] = 5.0) -> None:
        """Stop serve_forever() and, unless called from a handler, wait for it to return.

        When the server is not serving, returns at once and the request stays
        pending: the next serve_forever() returns at once. Raises TimeoutError
        if the loop has not ended within ``timeout`` seconds (None: no limit).
        """
        self._stop.set()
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

