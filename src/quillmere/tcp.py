"""Sending and receiving OSC packets over TCP, on one thread.

A TCP connection carries a stream of OSC packets, each framed: OSC 1.0 puts
its size in front, OSC 1.1 wraps it in SLIP (quillmere.framing). The server
runs one loop, on the thread of serve_forever(), over its listening socket
and every connection, all non-blocking. Each connection's bytes go through a
quillmere.stream.StreamConnection, which cuts them into packets and watches
its timers; every packet goes to the server's one quillmere.receiver.Receiver,
which decodes, routes, holds timed bundles and reports errors, as for UDP.
Replies go back on the connection the request came on, in its framing.

One thread decodes one frame at a time, so a server's memory is bounded by
one frame's decoding plus the frames under way (at most ``max_frame`` each)
and the replies waiting to be sent (at most ``max_unsent`` per connection).
"""

from __future__ import annotations

import logging
import selectors
import socket
import time
from collections import deque
from typing import Any, Optional

from .exceptions import OscError
from .framing import DEFAULT_MAX_FRAME, frame_encoder, make_decoder
from .osc import OscPacket, check_packet, decode_datagram
from .receiver import (
    Address,
    ErrorHandler,
    ExceptionHandler,
    Receiver,
    format_address,
)
from .serving import ClosesOnExit, ThreadedServer
from .sockets import open_tcp_connection, open_tcp_listener
from .stream import DEFAULT_FRAME_TIMEOUT, StreamConnection
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES

__all__ = ["OscTcpClient", "OscTcpServer"]

logger = logging.getLogger("quillmere")

# Bytes asked of a connection per read. One read per ready connection and
# turn of the loop keeps a busy peer from starving the others.
_CHUNK = 65536
# Connections accepted in one go before the loop looks at the others again.
_ACCEPT_BATCH = 64
# After accept() fails for want of file descriptors, the listening socket is
# left alone this long (seconds), rather than woken up on at once, forever.
_ACCEPT_PAUSE = 0.1
_READ = selectors.EVENT_READ
_READ_WRITE = selectors.EVENT_READ | selectors.EVENT_WRITE


class _Connection:
    """One accepted connection: its socket, its protocol state, its replies not yet sent."""

    __slots__ = ("sock", "state", "unsent")

    def __init__(self, sock: socket.socket, state: StreamConnection) -> None:
        self.sock = sock
        self.state = state
        self.unsent = bytearray()


class OscTcpServer(ThreadedServer):
    """Receives OSC packets on TCP connections, all served by one thread.

    A handler's reply goes back on the connection the message came on.

    Each connection's trouble is reported through ``error_handler(data,
    peer, exc)`` and ends that connection only: a framing that breaks (a size
    above ``max_frame``, a bad SLIP escape), a frame that stalls, silence past
    ``idle_timeout``, a reset, a close in the middle of a frame, replies that
    the peer does not read (more than ``max_unsent`` bytes waiting). A frame
    that does not decode, or whose arrays nest deeper than the encoder writes
    (checked for frames above 64 KiB, before decoding), is reported and the
    connection goes on. A clean close by the peer is not reported.

    The listening socket is bound on construction, so ``server_address`` is
    known (and connections are queued) before serve_forever() runs.

    Args:
        host: The address to listen on; "::" listens on IPv6 and IPv4 alike.
        port: The port; 0 picks a free port.
        handler: As for quillmere.udp.OscServer.
        error_handler: As for quillmere.udp.OscServer; it is also told of
            each connection's trouble, as above.
        framing: "size" (OSC 1.0's size prefix), "slip" (OSC 1.1) or "auto"
            (per connection, from its first byte: END, ``/`` or ``#`` mean
            SLIP, as liblo's receiver reads them).
        max_frame: The largest packet taken; a size field above it ends the
            connection before anything is allocated.
        max_connections: Connections open at once; one more is accepted and
            closed at once, and the error handler told.
        frame_timeout: Seconds a frame begun may take to arrive whole.
        idle_timeout: Seconds a connection may stay silent (None: for ever).
        exception_handler: As for quillmere.udp.OscServer.
        timed_bundles: As for quillmere.udp.OscServer.
        max_held_bundles: As for quillmere.udp.OscServer.
        max_hold_seconds: As for quillmere.udp.OscServer.
        max_held_bytes: As for quillmere.udp.OscServer.

    Raises:
        ValueError: For an unknown ``framing``, or ``max_connections`` below 1.
        OSError: If the listening socket cannot be opened or bound.
        TypeError: If ``handler`` is not callable.
    """

    max_unsent = 1 << 20
    """Bytes of replies that may wait for a connection's peer to read them.

    Past this, the connection is closed (a reply is always taken when less
    is waiting, so one large reply still goes out).
    """

    def __init__(
        self,
        host: str,
        port: int,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        framing: str = "auto",
        max_frame: int = DEFAULT_MAX_FRAME,
        max_connections: int = 64,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        idle_timeout: Optional[float] = None,
        exception_handler: Optional[ExceptionHandler] = None,
        timed_bundles: bool = True,
        max_held_bundles: int = DEFAULT_MAX_HELD,
        max_hold_seconds: float = DEFAULT_MAX_AHEAD,
        max_held_bytes: int = DEFAULT_MAX_HELD_BYTES,
    ) -> None:
        make_decoder(framing, max_frame)  # refuses an unknown framing now, not per connection
        if max_connections < 1:
            raise ValueError("max_connections must be at least 1")
        self.framing = framing
        self.max_frame = max_frame
        self.max_connections = max_connections
        self.frame_timeout = frame_timeout
        self.idle_timeout = idle_timeout
        self.receiver = Receiver(
            handler,
            error_handler,
            exception_handler=exception_handler,
            send=self._send_reply,
            timed_bundles=timed_bundles,
            max_held_bundles=max_held_bundles,
            max_hold_seconds=max_hold_seconds,
            max_held_bytes=max_held_bytes,
        )
        self._listener = open_tcp_listener(host, port)
        try:
            self._start_serving()
        except BaseException:
            self._listener.close()
            raise
        # By peer address: replies are addressed to the peer the Receiver names.
        self._connections: dict[Address, _Connection] = {}
        self._selector: Optional[selectors.BaseSelector] = None
        # No connection's timer can run out before this (time.monotonic()).
        self._next_timeout = float("inf")
        self._accept_paused_until = 0.0

    # -- the handlers, as for UDP ---------------------------------------------

    @property
    def server_address(self) -> Address:
        """The address the listening socket is bound to, with the real port when port 0 was asked."""
        return self._listener.getsockname()

    @property
    def connections(self) -> int:
        """How many connections are open."""
        return len(self._connections)

    # -- the loop ---------------------------------------------------------------

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Accept connections and handle their packets until shutdown() or close().

        A shutdown() that comes before this method starts makes it return at
        once, as for UDP. Connections stay open after shutdown(), and are
        served again by the next serve_forever().

        Args:
            poll_interval: The longest wait, in seconds; shutdown() also wakes
                a waiting loop at once.

        Raises:
            OSError: If the server is closed.
            RuntimeError: If the server is serving already.
        """
        super().serve_forever(poll_interval)

    def _serve(self, selector: selectors.BaseSelector, poll_interval: float) -> None:
        self._selector = selector
        try:
            selector.register(self._listener, _READ)
            for connection in self._connections.values():
                selector.register(connection.sock, _READ_WRITE if connection.unsent else _READ, connection)
            self._next_timeout = float("-inf")  # look at every timer once
            self._accept_paused_until = 0.0
            self._loop(selector, poll_interval)
        finally:
            self._selector = None

    def _loop(self, selector: selectors.BaseSelector, poll_interval: float) -> None:
        receiver = self.receiver
        listener = self._listener
        while not self.receiver.stopping:
            timeout = poll_interval
            # Held bundles are timed in Unix time, connections in monotonic time.
            # While a due bundle is under way its time has passed: read, then its next slice.
            due = receiver.next_deadline()
            if due is not None:
                timeout = min(timeout, max(0.0, due - time.time()))
            now = time.monotonic()
            if self._next_timeout < now + timeout:
                timeout = max(0.0, self._next_timeout - now)
            if self._accept_paused_until:
                timeout = min(timeout, max(0.0, self._accept_paused_until - now))
            for key, events in selector.select(timeout):
                connection = key.data
                if connection is not None:
                    if events & selectors.EVENT_WRITE:
                        self._flush(connection)
                    if events & _READ:
                        self._read(connection)
                elif key.fileobj is listener:
                    self._accept_batch(selector)
                else:
                    self._drain_wake()
                if self.receiver.stopping:
                    return
            now = time.monotonic()
            if now >= self._next_timeout:
                self._check_timeouts(now)
            if self._accept_paused_until and now >= self._accept_paused_until:
                self._accept_paused_until = 0.0
                selector.register(listener, _READ)
            if due is not None or receiver.held:
                receiver.fire_due()

    # -- connections --------------------------------------------------------

    def _accept_batch(self, selector: selectors.BaseSelector) -> None:
        for _ in range(_ACCEPT_BATCH):
            try:
                sock, peer = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionAbortedError:  # the peer gave up while waiting in the queue
                continue
            except OSError as exc:
                # Out of file descriptors (EMFILE, ENFILE) or memory: the
                # listening socket stays ready, so leave it alone a while.
                logger.error("cannot accept a TCP connection: %s", exc)
                selector.unregister(self._listener)
                self._accept_paused_until = time.monotonic() + _ACCEPT_PAUSE
                return
            self._open(sock, peer, selector)

    def _open(self, sock: socket.socket, peer: Address, selector: selectors.BaseSelector) -> None:
        open_now = len(self._connections)
        if open_now >= self.max_connections:
            sock.close()
            self.receiver._report_bad(
                b"",
                peer,
                OscError(f"connection from {format_address(peer)} refused: {open_now} connections open, the limit"),
            )
            return
        try:
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:  # reset before we got to it
            sock.close()
            return
        state = StreamConnection(
            self.receiver,
            peer,
            self.framing,
            max_frame=self.max_frame,
            frame_timeout=self.frame_timeout,
            idle_timeout=self.idle_timeout,
        )
        connection = _Connection(sock, state)
        self._connections[peer] = connection
        selector.register(sock, _READ, connection)
        self._timer_moved(connection)

    def _read(self, connection: _Connection) -> None:
        state = connection.state
        if state.closed_reason is not None:
            return  # closed earlier in this turn of the loop
        try:
            data = connection.sock.recv(_CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:  # reset by the peer, mostly
            state.connection_lost(exc)
            self._drop(connection)
            return
        if not data:
            state.connection_lost(None)
            self._drop(connection)
        elif state.data_received(data):
            self._timer_moved(connection)
        else:
            self._drop(connection)

    def _timer_moved(self, connection: _Connection) -> None:
        deadline = connection.state.deadline()
        if deadline is not None and deadline < self._next_timeout:
            self._next_timeout = deadline

    def _check_timeouts(self, now: float) -> None:
        earliest = float("inf")
        for connection in list(self._connections.values()):
            state = connection.state
            deadline = state.deadline()
            if deadline is None:
                continue
            if deadline <= now and not state.check_timeouts(now):
                self._drop(connection)
                continue
            deadline = state.deadline()
            if deadline is not None and deadline < earliest:
                earliest = deadline
        self._next_timeout = earliest

    def _drop(self, connection: _Connection) -> None:
        """Forget a connection and close its socket (its end was reported already)."""
        peer = connection.state.peer
        if self._connections.get(peer) is connection:
            del self._connections[peer]
        selector = self._selector
        if selector is not None:
            try:
                selector.unregister(connection.sock)
            except (KeyError, ValueError):
                pass
        connection.unsent.clear()
        connection.sock.close()

    # -- replies ----------------------------------------------------------------

    def _send_reply(self, data: bytes, peer: Address) -> None:
        connection = self._connections.get(peer)
        if connection is None or connection.state.closed_reason is not None:
            raise ConnectionError(f"the connection from {format_address(peer)} is closed; reply dropped")
        unsent = connection.unsent
        if len(unsent) >= self.max_unsent:
            # The peer does not read its replies: drop it rather than buffer without end.
            connection.state.abort(
                OscError(
                    f"peer does not read its replies: {len(unsent)} bytes wait to be sent, "
                    f"the limit is {self.max_unsent}; closing the connection"
                )
            )
            self._drop(connection)
            return
        framed = connection.state.frame(data)
        if unsent:
            unsent += framed
            return
        try:
            sent = connection.sock.send(framed)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError as exc:
            connection.state.connection_lost(exc)
            self._drop(connection)
            return
        if sent < len(framed):
            unsent += memoryview(framed)[sent:]
            if self._selector is not None:
                self._selector.modify(connection.sock, _READ_WRITE, connection)

    def _flush(self, connection: _Connection) -> None:
        unsent = connection.unsent
        if not unsent:
            return
        try:
            sent = connection.sock.send(unsent)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            connection.state.connection_lost(exc)
            self._drop(connection)
            return
        del unsent[:sent]
        if not unsent and self._selector is not None:
            self._selector.modify(connection.sock, _READ, connection)

    # -- stopping -----------------------------------------------------------

    def _close_own_sockets(self) -> None:
        for connection in list(self._connections.values()):
            connection.sock.close()
        self._connections.clear()
        self._listener.close()


class OscTcpClient(ClosesOnExit):
    """Sends OSC packets over one TCP connection, and reads the replies.

    Connects on construction (trying every address ``host`` resolves to);
    close() (or leaving a ``with`` block) closes the connection.

    Args:
        host: The server: a name or an address.
        port: The server's port.
        framing: "size" (OSC 1.0's size prefix) or "slip" (OSC 1.1); replies
            are read in the same framing.
        timeout: Seconds that bound the connection attempt, each send, and a
            receive() given no timeout of its own (None: no bound but the
            system's own).

    Raises:
        ValueError: For a ``framing`` other than "size" and "slip".
        OSError: If no address of ``host`` accepts the connection.
    """

    def __init__(self, host: str, port: int, *, framing: str = "size", timeout: Optional[float] = 10.0) -> None:
        self._frame = frame_encoder(framing)  # "size" or "slip"; anything else raises ValueError
        self.framing = framing
        self.timeout = timeout
        self._decoder = make_decoder(framing, DEFAULT_MAX_FRAME)
        # Replies read but not yet returned: at most what one read brought.
        self._replies: deque[bytes] = deque()
        self._socket = open_tcp_connection(host, port, timeout)
        self._socket.settimeout(timeout)

    @property
    def remote_address(self) -> Address:
        """The address of the server this client is connected to."""
        return self._socket.getpeername()

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle, framed.

        Raises:
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
            OSError: If the connection fails or the send times out.
        """
        self.send_datagram(check_packet(packet).to_datagram())

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as one OSC packet: framed, otherwise as they are."""
        self._socket.sendall(self._frame(data))

    def receive(self, timeout: Optional[float] = None) -> Optional[OscPacket]:
        """Return the next reply from the server, decoded.

        Args:
            timeout: Seconds to wait for it (None: the client's timeout).

        Returns:
            The packet, or None if none came within ``timeout`` seconds.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.framing.FramingError: When the server's bytes break the
                framing (the connection cannot be read further).
            OscError: When a reply does not decode.
        """
        if not self._replies:
            limit = self.timeout if timeout is None else timeout
            deadline = None if limit is None else time.monotonic() + limit
            while not self._replies:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                self._socket.settimeout(left)
                try:
                    data = self._socket.recv(_CHUNK)
                except (socket.timeout, BlockingIOError):
                    return None
                finally:
                    self._socket.settimeout(self.timeout)
                if not data:
                    raise ConnectionError("the server closed the connection")
                self._replies.extend(self._decoder.feed(data))
        return decode_datagram(self._replies.popleft(), allow_missing_type_tags=True)

    def close(self) -> None:
        """Close the connection."""
        self._socket.close()
