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
and the replies waiting to be sent (at most ``max_unsent`` plus one reply per
connection: past ``max_unsent`` the connection is not read until its peer
has read its replies).

Only the serving thread touches the selector and the sockets: a reply from
any other thread is queued and the serving thread woken to send it.
"""

from __future__ import annotations

import logging
import selectors
import socket
import threading
import time
from collections import deque
from typing import Any, Optional, Sequence, cast

from .exceptions import OscError
from .framing import DEFAULT_MAX_FRAME, TimedDecoder, frame_encoder, make_decoder
from .osc import OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from .receiver import (
    Address,
    ErrorHandler,
    ExceptionHandler,
    Receiver,
    format_address,
)
from .replies import DEFAULT_MAX_QUEUED, DEFAULT_MAX_QUEUED_BYTES, SetAside, await_reply
from .serving import (
    DEFAULT_MAX_PENDING,
    DEFAULT_MAX_PENDING_BYTES,
    ClosesOnExit,
    DueTimer,
    ThreadedServer,
    check_pool,
)
from .sockets import FrameSender, native_sockets, open_tcp_connection, open_tcp_listener
from .stream import (
    DEFAULT_EVICT_AFTER,
    DEFAULT_FRAME_TIMEOUT,
    DEFAULT_MAX_UNSENT,
    ConnectionTimeout,
    EvictionOrder,
    StreamConnection,
)
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES

try:
    from ._udp import StreamSender
except ImportError:  # not built here: the clients send through FrameSender
    StreamSender = None  # type: ignore[assignment,misc]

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
_WRITE = selectors.EVENT_WRITE
_get_ident = threading.get_ident


class _Connection:
    """One accepted connection: its socket, its protocol state, its replies not yet sent."""

    __slots__ = ("sock", "state", "unsent", "events", "handed")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.state: StreamConnection = cast(StreamConnection, None)  # set by the server at once
        self.unsent = bytearray()
        self.events = _READ  # what the selector watches it for
        # Bytes of replies from other threads queued for the serving thread.
        self.handed = 0


class OscTcpServer(ThreadedServer):
    """Receives OSC packets on TCP connections, all served by one thread.

    A handler's reply goes back on the connection the message came on.

    Each connection's trouble is reported through ``error_handler(data,
    peer, exc)`` and ends that connection only: a framing that breaks (a size
    above ``max_frame``, a bad SLIP escape), a frame that stalls, silence past
    ``idle_timeout``, a reset, a close in the middle of a frame, a peer that
    reads none of its waiting replies for ``frame_timeout`` seconds. A frame
    that does not decode, or whose arrays nest deeper than the encoder writes
    (checked for frames above 64 KiB, before decoding), is reported and the
    connection goes on. A clean close by the peer is not reported.

    While more than ``max_unsent`` bytes of replies wait for a peer, its
    requests are not read (the kernel's buffers, then TCP's flow control,
    hold the rest back) until it has read them down to that; a reply that
    finds more waiting is dropped with BlockingIOError.

    At ``max_connections``, a new connection takes the place of the oldest
    connection yet to send a whole frame, else of the one that has sent
    none for the longest, at least ``evict_after`` seconds; if there is no
    such connection it is refused. Either is reported.

    ``context.reply()`` may be called from any thread: off the serving
    thread, the reply is checked (connection open, room for it) and handed to
    the serving thread, which sends it in turn. A reply to a peer that has
    closed its connection goes to ``error_handler`` as dropped (one line by
    default): the handler did not fail.

    Handlers run on the serving thread, or with ``workers`` on a pool of
    worker threads: then each frame is decoded and handled on one worker (a
    bundle's messages in order, one after another), and frames run in no
    set order, even from one connection.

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
        max_connections: Connections open at once; past it, as above.
        frame_timeout: Seconds a frame begun may take to arrive whole, and
            seconds a peer may read none of its waiting replies.
        idle_timeout: Seconds a connection may stay silent (None: for ever).
        evict_after: Seconds without a whole frame after which a
            connection may give its place to a new one at
            ``max_connections`` (None: only connections yet to send a
            frame give theirs).
        exception_handler: As for quillmere.udp.OscServer.
        timed_bundles: As for quillmere.udp.OscServer.
        max_held_bundles: As for quillmere.udp.OscServer.
        max_hold_seconds: As for quillmere.udp.OscServer.
        max_held_bytes: As for quillmere.udp.OscServer.
        workers: As for quillmere.udp.OscServer: the worker threads that
            run the handlers (None: the serving thread runs them).
        max_pending: With ``workers``, the frames that may wait for a
            worker or run on one; past it (or ``max_pending_bytes``) a frame
            is refused and goes to ``error_handler``, and the connection
            goes on.
        max_pending_bytes: With ``workers``, the bytes of those frames.

    Raises:
        ValueError: For an unknown ``framing``, ``max_connections`` below 1,
            or ``workers`` or a bound on pending frames below 1.
        OSError: If the listening socket cannot be opened or bound.
        TypeError: If ``handler`` is not callable.
    """

    max_unsent = DEFAULT_MAX_UNSENT
    """Bytes of replies that may wait for a connection's peer to read them.

    Past this, the connection's requests are not read until the peer has
    read its replies down to it (a reply is always taken when at most this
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
        evict_after: Optional[float] = DEFAULT_EVICT_AFTER,
        workers: Optional[int] = None,
        max_pending: int = DEFAULT_MAX_PENDING,
        max_pending_bytes: int = DEFAULT_MAX_PENDING_BYTES,
    ) -> None:
        make_decoder(framing, max_frame)  # refuses an unknown framing now, not per connection
        check_pool(workers, max_pending, max_pending_bytes)
        if max_connections < 1:
            raise ValueError("max_connections must be at least 1")
        self.framing = framing
        self.max_frame = max_frame
        self.max_connections = max_connections
        self.frame_timeout = frame_timeout
        self.idle_timeout = idle_timeout
        self._eviction = EvictionOrder(evict_after)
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
            self._start_pool(workers, max_pending, max_pending_bytes)
        except BaseException:
            self._listener.close()
            raise
        # By peer address: replies are addressed to the peer the Receiver names.
        self._connections: dict[Address, _Connection] = {}
        self._selector: Optional[selectors.BaseSelector] = None
        # No connection's timer can run out before this (time.monotonic()).
        self._next_timeout = float("inf")
        self._accept_paused_until = 0.0
        # Replies from other threads, for the serving thread to send.
        self._handed: deque[tuple[_Connection, bytes]] = deque()
        self._handed_lock = threading.Lock()
        self._serving_ident: Optional[int] = None

    @property
    def evict_after(self) -> Optional[float]:
        """Seconds without a whole frame after which a connection may give its place to a new one."""
        return self._eviction.evict_after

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
        self._serving_ident = _get_ident()
        try:
            selector.register(self._listener, _READ)
            for connection in self._connections.values():
                connection.events = self._events(connection)
                if connection.events:
                    selector.register(connection.sock, connection.events, connection)
            self._next_timeout = float("-inf")  # look at every timer once
            self._accept_paused_until = 0.0
            self._send_handed()  # replies handed over while no loop ran
            self._loop(selector, poll_interval)
        finally:
            self._serving_ident = None
            self._selector = None

    def _loop(self, selector: selectors.BaseSelector, poll_interval: float) -> None:
        # The wait for a held bundle: an alarm a little before its time, then
        # a short spin on the clock (see DueWait for what that may cost).
        waiter = DueTimer(selector)
        try:
            self._turns(selector, poll_interval, waiter)
        finally:
            waiter.close()

    def _turns(self, selector: selectors.BaseSelector, poll_interval: float, waiter: DueTimer) -> None:
        receiver = self.receiver
        timer = receiver if self._pool is None else self._pool  # who runs the due bundles
        listener = self._listener
        while not self.receiver.stopping:
            # Held bundles are timed in Unix time, connections in monotonic time.
            # While a due bundle is under way its time has passed: read, then its next slice.
            due = timer.next_deadline()
            timeout = waiter.timeout(due, poll_interval)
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
                elif key.fileobj is waiter.alarm:
                    waiter.rang()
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
                waiter.fire(timer, due)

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
                self.receiver.reports.error("accept", "cannot accept a TCP connection: %s", exc)
                selector.unregister(self._listener)
                self._accept_paused_until = time.monotonic() + _ACCEPT_PAUSE
                return
            self._open(sock, peer, selector)

    def _open(self, sock: socket.socket, peer: Address, selector: selectors.BaseSelector) -> None:
        open_now = len(self._connections)
        if open_now >= self.max_connections and not self._make_room(peer):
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
        connection = _Connection(sock)
        state = connection.state = self._new_state(peer, connection)
        self._connections[peer] = connection
        self._eviction.opened(state)
        selector.register(sock, _READ, connection)
        self._timer_moved(connection)

    def _new_state(self, peer: Address, connection: _Connection) -> StreamConnection:
        """The protocol state of a new connection (a WebSocket server makes its own)."""
        return StreamConnection(
            self.receiver if self._pool is None else cast(Receiver, self._pool),  # what it hands frames to
            peer,
            self.framing,
            max_frame=self.max_frame,
            frame_timeout=self.frame_timeout,
            idle_timeout=self.idle_timeout,
            max_unsent=self.max_unsent,
        )

    def _make_room(self, newcomer: Address) -> bool:
        """Close the connection whose place a new one takes; False if none gives its place."""
        now = time.monotonic()
        state = self._eviction.choose((c.state for c in self._connections.values()), now)
        if state is None:
            return False
        connection = self._connections[state.peer]
        state.abort(self._eviction.reason(state, newcomer, now))
        self._drop(connection)
        return True

    def _read(self, connection: _Connection) -> None:
        state = connection.state
        if not state.reading:
            return  # closed or paused earlier in this turn of the loop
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

    @staticmethod
    def _events(connection: _Connection) -> int:
        """What the selector should watch a connection for: its requests unless
        paused, and room to write while replies wait."""
        return (_READ if connection.state.reading else 0) | (_WRITE if connection.unsent else 0)

    def _watch(self, connection: _Connection) -> None:
        events = self._events(connection)
        if events == connection.events or self._selector is None:
            return
        selector = self._selector
        if not connection.events:
            selector.register(connection.sock, events, connection)
        elif not events:
            selector.unregister(connection.sock)
        else:
            selector.modify(connection.sock, events, connection)
        connection.events = events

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
        self._eviction.closed(connection.state)
        selector = self._selector
        if selector is not None and connection.events:
            try:
                selector.unregister(connection.sock)
            except (KeyError, ValueError):
                pass
        connection.events = 0
        connection.unsent.clear()
        connection.sock.close()

    # -- replies ----------------------------------------------------------------

    def _send_reply(self, data: bytes, peer: Address) -> None:
        if _get_ident() != self._serving_ident:
            self._hand_over(data, peer)
            return
        connection = self._connections.get(peer)
        if connection is None or connection.state.closed_reason is not None:
            raise ConnectionError(f"the connection from {format_address(peer)} is closed; reply dropped")
        if connection.unsent:
            refused = connection.state.refuse_reply(len(connection.unsent))
            if refused is not None:
                raise refused
        self._write(connection, connection.state.frame(data))

    def _write(self, connection: _Connection, framed: bytes) -> None:
        """Send a framed reply, or queue it behind those waiting (serving thread only)."""
        if connection.unsent:
            self._queue(connection, framed)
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
            self._queue(connection, memoryview(framed)[sent:])

    def _queue(self, connection: _Connection, rest: Any) -> None:
        """Keep what the kernel did not take, and write it when the peer makes room."""
        connection.unsent += rest
        connection.state.replies_queued(len(connection.unsent))
        self._watch(connection)
        self._timer_moved(connection)

    def _hand_over(self, data: bytes, peer: Address) -> None:
        """A reply from another thread: checked here, sent by the serving thread."""
        connection = self._connections.get(peer)
        if connection is None or connection.state.closed_reason is not None:
            raise ConnectionError(f"the connection from {format_address(peer)} is closed; reply dropped")
        self._hand_over_framed(connection, connection.state.frame(data))

    def _hand_over_framed(self, connection: _Connection, framed: bytes) -> None:
        refused = self._hand_over_all((connection,), framed)
        if refused:
            raise refused[0][1]

    def _hand_over_all(self, connections: Sequence[_Connection], framed: bytes) -> list[tuple[Address, OSError]]:
        """Hand ``framed`` over for each connection, under one lock and with
        one wake-up; return the peers that refused it (over their bound) and why."""
        refused: list[tuple[Address, OSError]] = []
        size = len(framed)
        with self._handed_lock:
            handed = self._handed  # only now: the serving thread swaps it for a new one
            wake = not handed
            for connection in connections:
                error = connection.state.refuse_reply(len(connection.unsent) + connection.handed)
                if error is not None:
                    refused.append((connection.state.peer, error))
                    continue
                connection.handed += size
                handed.append((connection, framed))
            wake = wake and bool(handed)
        if wake:
            try:
                self._wake_writer.send(b"\1")
            except OSError:  # closed, or its buffer full of wake-ups already
                pass
        return refused

    def _send_handed(self) -> None:
        with self._handed_lock:
            handed, self._handed = self._handed, deque()
        lock = self._handed_lock
        for connection, framed in handed:
            # One that closed meanwhile had its end reported; its replies go nowhere.
            if connection.state.closed_reason is None:
                self._write(connection, framed)
            with lock:  # only now: until it is queued, the bound counts it here
                connection.handed -= len(framed)

    def _drain_wake(self) -> None:
        super()._drain_wake()
        self._send_handed()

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
        state = connection.state
        if not state.replies_sent(len(unsent)):  # may go on reading, and dispatch the packets kept
            self._drop(connection)
            return
        if state.closed_reason is None:
            self._watch(connection)
            self._timer_moved(connection)

    # -- stopping -----------------------------------------------------------

    def _close_own_sockets(self) -> None:
        for connection in list(self._connections.values()):
            connection.sock.close()
        self._connections.clear()
        with self._handed_lock:
            self._handed.clear()
        self._listener.close()


class OscTcpClient(ClosesOnExit):
    """Sends OSC packets over one TCP connection, and reads the replies.

    Connects on construction (trying every address ``host`` resolves to);
    close() (or leaving a ``with`` block) closes the connection. Replies are
    read only when receive() or request() asks, so a server that sends more
    than is read is held back by TCP itself.

    Args:
        host: The server: a name or an address.
        port: The server's port.
        framing: "size" (OSC 1.0's size prefix) or "slip" (OSC 1.1); replies
            are read in the same framing.
        timeout: Seconds that bound the connection attempt, each send, and a
            receive() given no timeout of its own (None: no bound but the
            system's own). A send waits only when the connection has no
            room; one that times out after part of its frame went out sends
            the rest before the next frame, so the server never reads a
            torn frame.
        max_frame: The largest reply taken, in bytes; at most this much of
            a reply under way is held, whatever its bytes.
        frame_timeout: Seconds a reply begun may take to arrive whole,
            across calls to receive() (None: no limit); past it, receive()
            raises quillmere.stream.ConnectionTimeout.
        max_queued: The most packets that request() keeps for receive()
            while it waits, and ``max_queued_bytes`` the most bytes of them
            (the oldest dropped first, counted in ``dropped``).

    Raises:
        ValueError: For a ``framing`` other than "size" and "slip", or a
            ``max_queued`` below 1.
        OSError: If no address of ``host`` accepts the connection.
    """

    def __init__(
        self,
        host: str,
        port: int,
        *,
        framing: str = "size",
        timeout: Optional[float] = 10.0,
        max_frame: int = DEFAULT_MAX_FRAME,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        max_queued: int = DEFAULT_MAX_QUEUED,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
    ) -> None:
        self._frame = frame_encoder(framing)  # "size" or "slip"; anything else raises ValueError
        self.framing = framing
        self.timeout = timeout
        self.max_frame = max_frame
        self._decoder = TimedDecoder(framing, max_frame, frame_timeout)
        # Set once a reply missed its frame_timeout: the stream cannot be read further.
        self._timed_out: Optional[str] = None
        # Replies read but not yet returned: at most what one read brought.
        self._replies: deque[bytes] = deque()
        # Replies that request() passed over, returned before those above.
        self._set_aside = SetAside(max_queued, max_queued_bytes)
        self._socket = open_tcp_connection(host, port, timeout)
        # Non-blocking between calls: a send waits only when there is no room
        # (a timeout would make CPython poll before every send).
        self._socket.settimeout(0.0)
        self._peer: Address = self._socket.getpeername()
        self._sender = stream_sender(self._socket, framing)
        self._send_frame = self._sender.send

    @property
    def remote_address(self) -> Address:
        """The address of the server this client is connected to."""
        return self._peer

    @property
    def dropped(self) -> int:
        """Replies dropped from a full queue while request() waited."""
        return self._set_aside.dropped

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle, framed.

        Raises:
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
            OSError: If the connection fails or the send times out
                (TimeoutError).
        """
        self._send_frame(check_packet(packet).to_datagram(), self.timeout)

    def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args`` as its arguments, framed.

        The same bytes as ``send(OscMessage(address, *args))``, without
        making the message: python-osc's ``send_message(address, [1, "two"])``
        is ``send_message(address, 1, "two")`` here (a list is one OSC array).

        Raises:
            TypeError: If ``address`` is neither a str nor an int, or an
                argument is of a type that OSC cannot carry.
            ValueError: If an argument cannot be written as it is (a str
                holding a zero byte, an int beyond 64 bits); the error
                names it.
            OSError: If the connection fails or the send times out
                (TimeoutError).
        """
        self._send_frame(message_datagram(address, args), self.timeout)

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as one OSC packet: framed, otherwise as they are."""
        self._send_frame(data, self.timeout)

    def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next reply from the server, decoded, and the server's address.

        Args:
            timeout: Seconds to wait for it (None: the client's timeout).

        Returns:
            ``(packet, sender)``, sender being ``remote_address``; None if
            nothing came within ``timeout`` seconds.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.framing.FramingError: When the server's bytes break the
                framing (the connection cannot be read further).
            quillmere.stream.ConnectionTimeout: When a reply begun has not
                come whole within ``frame_timeout`` (the connection cannot
                be read further).
            OscError: When a reply does not decode (it is dropped; the next
                call reads on).
        """
        if self._set_aside:
            data = self._set_aside.pop()[0]
        else:
            if not self._replies:
                limit = self.timeout if timeout is None else timeout
                deadline = None if limit is None else time.monotonic() + limit
                while not self._replies:
                    self._read(deadline)
                    if not self._replies and deadline is not None and time.monotonic() >= deadline:
                        return None
            data = self._replies.popleft()
        return decode_datagram(data, allow_missing_type_tags=True), self._peer

    def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the reply: the first message whose
        address is ``reply_address`` among the packets read after the send,
        itself or inside a bundle.

        Every other packet read meanwhile (one that does not decode too) is
        kept for receive(), in order, and so is every packet that had come
        before the send: none of those is taken for the reply. The bundle
        that held the reply is not kept.

        Args:
            message: The OscMessage or OscBundle to send.
            reply_address: The address of the reply awaited.
            timeout: Seconds to wait for it.

        Raises:
            TimeoutError: When no reply came within ``timeout`` seconds.
            ConnectionError: As for receive().
            quillmere.framing.FramingError: As for receive().
            quillmere.stream.ConnectionTimeout: As for receive().
            TypeError, ValueError, OSError: As for send().
        """
        return await_reply(
            self._replies, self._set_aside, self._peer, self._read, lambda: self.send(message), reply_address, timeout
        )

    def _read(self, deadline: Optional[float]) -> None:
        """Read once, waiting until ``deadline`` or until the frame under way is due."""
        if self._timed_out is not None:
            raise ConnectionTimeout(self._timed_out)
        now = time.monotonic()
        due = self._decoder.frame_deadline()
        late = due is not None and now >= due
        if late:
            # What came while nobody called receive() still counts: only a
            # frame that has not come whole by now fails.
            wait: Optional[float] = 0.0
        else:
            until = deadline if due is None or (deadline is not None and deadline < due) else due
            wait = None if until is None else max(0.0, until - now)
        self._socket.settimeout(wait)
        try:
            data = self._socket.recv(_CHUNK)
        except (socket.timeout, BlockingIOError):
            if late:
                self._timed_out = self._decoder.frame_timeout_reason()
                raise ConnectionTimeout(self._timed_out) from None
            return
        finally:
            self._socket.settimeout(0.0)
        if not data:
            raise ConnectionError("the server closed the connection")
        self._replies.extend(self._decoder.feed(data, time.monotonic()))

    def close(self) -> None:
        """Close the connection."""
        self._sender.close()  # before the descriptor can be reused
        self._socket.close()


def stream_sender(sock: socket.socket, framing: str) -> Any:
    """The sender of a client's frames: native where this build has one and
    ``QUILLMERE_NATIVE_UDP`` is not 0, else quillmere.sockets.FrameSender."""
    if StreamSender is not None and native_sockets():
        return StreamSender(sock.fileno(), framing == "slip")
    return FrameSender(sock, frame_encoder(framing))
