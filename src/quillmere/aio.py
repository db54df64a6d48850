"""OSC over asyncio: UDP and TCP servers and clients on the running event loop.

Each server is a thin adapter around one quillmere.receiver.Receiver, as the
threaded servers are: the transport feeds it datagrams (or, over TCP, each
connection's bytes through a quillmere.stream.StreamConnection) and sends the
replies it hands back. Held bundles fire from the loop's own timer, never from
a thread. A handler may be a plain function or a coroutine function: a
coroutine runs as a task of its own, so a slow one does not hold up
reception, and what it returns is the reply.

Everything the network can grow is bounded: the coroutine handlers running at
once (``max_pending_handlers``), the TCP connections (``max_connections``),
each connection's frame (``max_frame``) and its unsent replies
(``max_unsent``), the UDP replies to one peer (``max_reply_rate``), and a
client's queue of received packets (``max_queued``, the oldest dropped
first).
"""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from collections import deque
from collections.abc import Coroutine
from types import TracebackType
from typing import Any, Optional, TypeVar

from .exceptions import OscError
from .framing import DEFAULT_MAX_FRAME, TimedDecoder, frame_encoder, make_decoder
from .osc import OscPacket, check_packet, decode_datagram
from .receiver import (
    report_refused,
    ServesThroughReceiver,
    Address,
    ErrorHandler,
    ExceptionHandler,
    Receiver,
    format_address,
    logger,
    ServerReports,
    reply_over_budget,
)
from .reporting import CLOSE_FLUSH, DEFAULT_MAX_REPLY_RATE, ReplyBudget, Reports
from .sockets import (
    DEFAULT_RECEIVE_BUFFER,
    open_tcp_listener,
    open_udp_client_socket,
    open_udp_server_socket,
    receive_buffer_size,
)
from .stream import DEFAULT_EVICT_AFTER, DEFAULT_FRAME_TIMEOUT, ConnectionTimeout, EvictionOrder, StreamConnection
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES

__all__ = [
    "AsyncOscTcpClient",
    "AsyncOscTcpServer",
    "AsyncOscUdpClient",
    "AsyncOscUdpServer",
    "DEFAULT_MAX_PENDING_HANDLERS",
    "DEFAULT_MAX_QUEUED",
    "DEFAULT_MAX_UNSENT",
    "DEFAULT_STOP_GRACE",
]

DEFAULT_MAX_PENDING_HANDLERS = 1024
"""Coroutine handlers a server runs at once, by default."""
# Seconds stop() lets running coroutine handlers finish before cancelling them.
DEFAULT_STOP_GRACE = 5.0
"""Seconds stop() lets running coroutine handlers finish, by default."""
# Packets a client keeps until receive() takes them.
DEFAULT_MAX_QUEUED = 1024
"""Packets a UDP client keeps until receive() takes them, by default."""
# Bytes of replies waiting to leave, per TCP connection (per UDP server), as
# in the threaded servers.
DEFAULT_MAX_UNSENT = 1 << 20
"""Bytes of replies that may wait to leave, by default.

The bound is per TCP connection, and per UDP server.
"""

_MAX_DATAGRAM = 65536
# Datagrams read in one go on one wake-up of the loop (selector loops only).
_BATCH = 64
# Bytes asked of a TCP stream per read.
_CHUNK = 65536
# Seconds a closing TCP connection may take to flush before it is aborted.
_CLOSE_WAIT = 1.0

_Self = TypeVar("_Self", bound="_Started")
_get_ident = threading.get_ident


class _Started:
    """``async with``: start() on the way in, stop() on the way out."""

    async def start(self) -> None:
        raise NotImplementedError

    async def stop(self) -> None:
        raise NotImplementedError

    async def __aenter__(self: _Self) -> _Self:
        await self.start()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.stop()


# ---------------------------------------------------------------- what every server shares


class _HandlerTasks:
    """The coroutine handlers running for one server.

    The loop keeps only weak references to tasks, so the set holds them until
    they are done. At most ``limit`` run at once: past it a coroutine is closed
    unrun and reported as the handler's exception, so a flood of messages
    cannot grow the set without end.
    """

    __slots__ = ("limit", "receiver", "loop", "_tasks", "_closed")

    def __init__(self, receiver: Receiver, limit: int) -> None:
        self.receiver = receiver
        self.limit = limit
        self.loop: Optional[asyncio.AbstractEventLoop] = None  # set by the server's start()
        self._tasks: set[asyncio.Task[None]] = set()
        self._closed = False

    def __len__(self) -> int:
        return len(self._tasks)

    def spawn(self, coroutine: Coroutine[Any, Any, None]) -> None:
        """Run a handler's coroutine as a task; raises RuntimeError to refuse it
        (the Receiver then closes it unrun and reports the refusal)."""
        if self.loop is None:
            raise RuntimeError("coroutine handler not run: the server is not started")
        if self._closed:
            raise RuntimeError("coroutine handler not run: the server is stopping")
        if len(self._tasks) >= self.limit:
            raise RuntimeError(f"coroutine handler not run: {len(self._tasks)} coroutine handlers are running, the limit")
        task = self.loop.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def finish(self, grace: float) -> None:
        """No new tasks; wait up to ``grace`` seconds for the running ones,
        then cancel those left (and wait as long again for them to end)."""
        self._closed = True
        current = asyncio.current_task()
        running = [task for task in self._tasks if task is not current]
        if not running:
            return
        _done, pending = await asyncio.wait(running, timeout=grace)
        if not pending:
            return
        for task in pending:
            task.cancel()
        _done, pending = await asyncio.wait(pending, timeout=max(grace, 0.1))
        if pending:
            logger.error("%d coroutine handlers did not end when cancelled", len(pending))


class _BundleTimer:
    """Fires the Receiver's held bundles from the loop's timer.

    Held bundles are due in Unix time, the loop's timer runs on its own
    monotonic clock: the delay is converted when the timer is armed. A timer
    that fires a little early finds nothing due (fire_due() looks at the wall
    clock itself) and is armed again for the rest, so nothing fires early.
    fire_due() runs one slice; while a bundle is under way the deadline is
    long past, so the timer is armed for the next turn of the loop, after the
    loop has read what came meanwhile.
    """

    __slots__ = ("_receiver", "_loop", "_handle", "_due")

    def __init__(self, receiver: Receiver, loop: asyncio.AbstractEventLoop) -> None:
        self._receiver = receiver
        self._loop = loop
        self._handle: Optional[asyncio.TimerHandle] = None
        self._due: Optional[float] = None  # the Unix time the armed timer is for

    def arm(self) -> None:
        """Arm (or bring forward) the timer for the earliest held bundle."""
        deadline = self._receiver.next_deadline()
        if deadline is None or (self._due is not None and self._due <= deadline):
            return
        if self._handle is not None:
            self._handle.cancel()
        self._due = deadline
        loop = self._loop
        self._handle = loop.call_at(loop.time() + (deadline - time.time()), self._fire)

    def _fire(self) -> None:
        self._handle = None
        self._due = None
        self._receiver.fire_due()
        self.arm()

    def cancel(self) -> None:
        if self._handle is not None:
            self._handle.cancel()
        self._handle = None
        self._due = None


class _AsyncServer(ServesThroughReceiver, _Started):
    """start(), stop(), serve_forever() and the handler properties, around
    one Receiver; the transports fill in _open(), _stop_receiving(), _close()."""

    def __init__(
        self,
        handler: Any,
        error_handler: Optional[ErrorHandler],
        exception_handler: Optional[ExceptionHandler],
        timed_bundles: bool,
        max_held_bundles: int,
        max_hold_seconds: float,
        max_held_bytes: int,
        max_pending_handlers: int,
    ) -> None:
        if max_pending_handlers < 0:
            raise ValueError("max_pending_handlers must not be negative")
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
        self._tasks = _HandlerTasks(self.receiver, max_pending_handlers)
        self.receiver.spawn = self._tasks.spawn
        self._timer: Optional[_BundleTimer] = None
        self._state = "new"  # new, starting, serving, stopping, stopped
        self._stopped: Optional[asyncio.Event] = None

    # -- the handlers ---------------------------------------------------------

    @property
    def max_pending_handlers(self) -> int:
        """Coroutine handlers that may run at once."""
        return self._tasks.limit

    @max_pending_handlers.setter
    def max_pending_handlers(self, limit: int) -> None:
        self._tasks.limit = limit

    @property
    def pending_handlers(self) -> int:
        """Coroutine handlers running now."""
        return len(self._tasks)

    # -- starting and stopping -------------------------------------------------

    async def start(self) -> None:
        """Open the socket and start serving; nothing to do when serving already.

        A stopped server cannot start again: make a new one.

        Raises:
            RuntimeError: If the server has been stopped.
            OSError: If the socket cannot be opened or bound.
        """
        if self._state in ("starting", "serving"):
            return
        if self._state != "new":
            raise RuntimeError(f"{type(self).__name__} is stopped; it cannot start again")
        self._state = "starting"
        loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        self._tasks.loop = loop
        self._timer = _BundleTimer(self.receiver, loop)
        try:
            await self._open(loop)
        except BaseException:
            self._state = "stopped"
            self._stopped.set()
            raise
        self._state = "serving"

    async def serve_forever(self) -> None:
        """Start if need be, and return when stop() has been called and is done.

        Cancelling serve_forever() stops the server.
        """
        await self.start()
        assert self._stopped is not None
        try:
            await self._stopped.wait()
        except asyncio.CancelledError:
            await self.stop()
            raise

    async def stop(self, grace: float = DEFAULT_STOP_GRACE, run_held: bool = False) -> None:
        """Stop serving and release the socket(s).

        In order: nothing more is received, the bundles still held go to the
        error handler as dropped (or, with ``run_held``, are dispatched now,
        ahead of their time), running coroutine handlers get ``grace``
        seconds to finish (their replies still go out) and are cancelled
        past it, then the sockets close, and stop() waits up to 1 s for the
        default reports to be written. A second call waits for the first to
        be done.

        Args:
            grace: Seconds the running coroutine handlers get to finish.
            run_held: Dispatch the held bundles instead of reporting them.
        """
        if self._state == "new":
            self._state = "stopped"
            return
        assert self._stopped is not None and self._timer is not None
        if self._state in ("stopping", "stopped"):
            if asyncio.current_task() is not None:
                await self._stopped.wait()
            return
        self._state = "stopping"
        try:
            await self._stop_receiving()
            self._timer.cancel()
            self.receiver.close_held(run_held)
            await self._tasks.finish(grace)
        finally:
            try:
                await self._close()
            finally:
                self._state = "stopped"
                self._stopped.set()
        await _flush_reports(self.receiver.reports)

    @property
    def _receiving(self) -> bool:
        # "starting" too: the transport may hand over a datagram before start() resumes.
        return self._state in ("starting", "serving")

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        raise NotImplementedError

    async def _stop_receiving(self) -> None:
        raise NotImplementedError

    async def _close(self) -> None:
        raise NotImplementedError

    def _send_reply(self, data: bytes, address: Address) -> None:
        raise NotImplementedError

    def handle_datagram(self, data: bytes, sender: Address) -> None:
        """Handle one datagram as if it had been received from ``sender``."""
        self.receiver.datagram_received(data, sender)
        if self._timer is not None and self.receiver.held:
            self._timer.arm()


async def _flush_reports(reports: Reports) -> None:
    # The writer's thread may be blocked on a pipe: wait for it off the loop.
    if not reports.flush(0):
        await asyncio.get_running_loop().run_in_executor(None, reports.flush, CLOSE_FLUSH)


# ---------------------------------------------------------------- UDP


class _UdpServerProtocol(asyncio.DatagramProtocol):
    __slots__ = ("_server",)

    def __init__(self, server: AsyncOscUdpServer) -> None:
        self._server = server

    def datagram_received(self, data: bytes, addr: Address) -> None:
        self._server._datagrams_received(data, addr)

    def error_received(self, exc: Exception) -> None:
        # An ICMP error for an earlier reply (a sender gone away); it says
        # nothing about the datagrams to come.
        pass


class AsyncOscUdpServer(_AsyncServer):
    """Receives OSC packets on a UDP port, on the running asyncio loop.

    Handlers may be plain functions or coroutine functions; a coroutine runs
    as a task of its own (at most ``max_pending_handlers`` at once: past
    that, the message is reported to ``exception_handler`` and its handler
    not run). What a handler returns (a coroutine: what it returns when done)
    is sent back to the sender from this server's socket.

    With a Dispatcher, bundles are taken apart, and a bundle timed for the
    future is held until its time, fired by the loop's timer. Whatever goes
    wrong goes to ``error_handler`` or ``exception_handler``, and the server
    goes on serving.

    The socket is opened by start() (or ``async with``, or serve_forever()).
    Replies are best effort, as UDP is: past ``max_unsent`` bytes waiting to
    leave, or past ``max_reply_rate`` to one peer, a reply is dropped and
    reported. ``context.reply()`` may be called from any thread: off the
    loop's thread, the reply is handed to the loop with
    ``call_soon_threadsafe``.

    Args:
        host: The address to listen on, as for quillmere.udp.OscServer.
        port: The port; 0 picks a free port.
        handler: A quillmere.Dispatcher, or a plain packet handler called as
            ``handler(packet, sender)`` with every OscMessage or OscBundle as
            it arrives.
        error_handler: Called as ``error_handler(data, sender, exc)`` for
            every datagram refused; by default it writes one line on stderr,
            rate-limited as for quillmere.udp.OscServer.
        exception_handler: Called as ``exception_handler(packet, sender,
            exc)`` when a handler raises or its reply is dropped; by default
            the exception is logged with its traceback through the
            ``quillmere`` logger, rate-limited too.
        timed_bundles: Hold bundles timed for the future until their time;
            False dispatches everything at once.
        max_held_bundles: The most bundles held at once.
        max_hold_seconds: How far ahead, in seconds, a held bundle may be
            timed.
        max_held_bytes: The most bytes of held bundles.
        receive_buffer: Bytes of receive queue asked of the kernel (None:
            the system's default).
        reuse_address: With ``multicast_group``, share the port with other
            receivers on this machine.
        multicast_group: Join that group on ``multicast_interface``.
        multicast_interface: Where the group is joined (None: as the routing
            table says).
        max_pending_handlers: Coroutine handlers that may run at once.
        max_unsent: Bytes of replies that may wait to leave.
        max_reply_rate: Bytes of replies per second to one peer, as for
            quillmere.udp.OscServer (None: no bound).

    Raises:
        ValueError: If ``max_pending_handlers`` is negative.
        TypeError: If ``handler`` is not callable.
    """

    def __init__(
        self,
        host: Optional[str],
        port: int,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        exception_handler: Optional[ExceptionHandler] = None,
        timed_bundles: bool = True,
        max_held_bundles: int = DEFAULT_MAX_HELD,
        max_hold_seconds: float = DEFAULT_MAX_AHEAD,
        max_held_bytes: int = DEFAULT_MAX_HELD_BYTES,
        receive_buffer: Optional[int] = DEFAULT_RECEIVE_BUFFER,
        reuse_address: bool = True,
        multicast_group: Optional[str] = None,
        multicast_interface: Optional[str] = None,
        max_pending_handlers: int = DEFAULT_MAX_PENDING_HANDLERS,
        max_unsent: int = DEFAULT_MAX_UNSENT,
        max_reply_rate: Optional[int] = DEFAULT_MAX_REPLY_RATE,
    ) -> None:
        super().__init__(
            handler,
            error_handler,
            exception_handler,
            timed_bundles,
            max_held_bundles,
            max_hold_seconds,
            max_held_bytes,
            max_pending_handlers,
        )
        self._reply_budget = None if max_reply_rate is None else ReplyBudget(max_reply_rate)
        self.host = host
        self.port = port
        self._socket_options: dict[str, Any] = {
            "receive_buffer": receive_buffer,
            "reuse_address": reuse_address,
            "multicast_group": multicast_group,
            "multicast_interface": multicast_interface,
        }
        self.max_unsent = max_unsent
        self._socket: Optional[socket.socket] = None
        self._address: Address = None
        self._transport: Optional[asyncio.DatagramTransport] = None
        # The socket read directly for the datagrams queued behind the one the
        # transport hands over: one wake-up of the loop then serves up to a
        # batch. Only on selector loops, where the transport reads the same
        # way; other loops (proactor, uvloop) read on their own terms.
        self._batch_socket: Optional[socket.socket] = None
        # Replies from other threads: handed to the loop, counted until sent.
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._loop_ident: Optional[int] = None
        self._handed_lock = threading.Lock()
        self._handed = 0

    @property
    def server_address(self) -> Address:
        """The address the socket is (or was) bound to, with the real port when port 0 was asked."""
        if self._address is None:
            raise RuntimeError("AsyncOscUdpServer is not started")
        return self._address

    @property
    def receive_buffer(self) -> int:
        """The receive queue the kernel granted, in bytes (SO_RCVBUF read back)."""
        if self._transport is None or self._socket is None:
            raise RuntimeError("AsyncOscUdpServer is not serving")
        return receive_buffer_size(self._socket)

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        sock = open_udp_server_socket(self.host, self.port, **self._socket_options)
        try:
            transport, _protocol = await loop.create_datagram_endpoint(lambda: _UdpServerProtocol(self), sock=sock)
        except BaseException:
            sock.close()
            raise
        self._socket, self._address, self._transport = sock, sock.getsockname(), transport
        if isinstance(loop, asyncio.SelectorEventLoop):
            self._batch_socket = sock
        self._loop, self._loop_ident = loop, threading.get_ident()

    def _datagrams_received(self, data: bytes, sender: Address) -> None:
        if not self._receiving:
            # Read by the transport while stop() lets handlers finish: said, not lost silently.
            self.receiver._report_bad(data, sender, OscError("datagram dropped: the server is stopping"))
            return
        receive = self.receiver.datagram_received
        receive(data, sender)
        sock = self._batch_socket
        if sock is not None:
            read = sock.recvfrom
            for _ in range(_BATCH - 1):
                if not self._receiving:  # a handler stopped the server
                    break
                try:
                    data, sender = read(_MAX_DATAGRAM)
                except OSError:  # nothing more queued; any error is left to the transport
                    break
                receive(data, sender)
        if self.receiver.held:
            assert self._timer is not None
            self._timer.arm()

    def _send_reply(self, data: bytes, address: Address) -> None:
        transport = self._transport
        if transport is None or transport.is_closing():
            raise ConnectionError("the server's socket is closed; reply dropped")
        # Every loop's datagram transport has it, though not the abstract class.
        waiting: int = getattr(transport, "get_write_buffer_size", lambda: 0)()
        budget = self._reply_budget
        if budget is not None and not budget.allow(address, len(data), time.monotonic()):
            raise reply_over_budget(address, budget.rate)
        if _get_ident() == self._loop_ident:
            if waiting > self.max_unsent:
                raise self._not_leaving(waiting)
            transport.sendto(data, address)
            return
        # From another thread: the transport is the loop's alone, so the loop sends it.
        with self._handed_lock:
            waiting += self._handed
            if waiting > self.max_unsent:
                raise self._not_leaving(waiting)
            self._handed += len(data)
        assert self._loop is not None
        try:
            self._loop.call_soon_threadsafe(self._send_handed, data, address)
        except RuntimeError:  # the loop is closed
            with self._handed_lock:
                self._handed -= len(data)
            raise ConnectionError("the server's socket is closed; reply dropped") from None

    def _not_leaving(self, waiting: int) -> OSError:
        return OSError(
            f"replies are not leaving: {waiting} bytes wait to be sent, the limit is "
            f"{self.max_unsent}; reply dropped"
        )

    def _send_handed(self, data: bytes, address: Address) -> None:
        transport = self._transport
        try:
            if transport is not None and not transport.is_closing():
                transport.sendto(data, address)
        finally:
            with self._handed_lock:  # only now: until the transport holds it, the bound counts it here
                self._handed -= len(data)

    async def _stop_receiving(self) -> None:
        # The transport stays open until running handlers have sent their replies.
        pass

    async def _close(self) -> None:
        transport, self._transport = self._transport, None
        self._batch_socket = None
        if transport is not None:
            transport.close()
            await asyncio.sleep(0)  # the transport closes its socket on the next turn of the loop


class _UdpClientProtocol(asyncio.DatagramProtocol):
    __slots__ = ("_client",)

    def __init__(self, client: AsyncOscUdpClient) -> None:
        self._client = client

    def datagram_received(self, data: bytes, addr: Address) -> None:
        self._client._datagram_received(data, addr)

    def error_received(self, exc: Exception) -> None:
        pass  # an ICMP error for an earlier send: UDP makes no promise of delivery


class AsyncOscUdpClient(_Started):
    """Sends OSC packets to one host and port over UDP, and receives what comes back.

    The destination is picked as quillmere.sockets.open_udp_client_socket
    does (a name's IPv4 address first). The socket is bound to a port of its
    own on start(); replies sent there, from any address, are decoded and
    queued for receive(). When the queue is full the oldest packet is dropped
    for the newest, as a client that stops reading wants the latest state,
    not the first.

    Args:
        host: The destination: a name, an address, a broadcast address or a
            multicast group.
        port: The destination's port.
        broadcast: Set SO_BROADCAST (IPv4), so broadcast addresses work.
        multicast_ttl: For a multicast destination: hops the datagrams may
            go (1: the local network).
        multicast_loop: For a multicast destination: whether receivers on
            this machine get a copy.
        multicast_interface: For a multicast destination: where the
            datagrams leave.
        max_queued: The most packets kept for receive().
        error_handler: Called as ``error_handler(data, sender, exc)`` for
            datagrams that do not decode (by default one line on stderr, rate-limited
            and written by a thread of its own, as a server's).

    Attributes:
        dropped: How many packets were dropped from a full queue.

    Raises:
        ValueError: If ``max_queued`` is below 1.
    """

    def __init__(
        self,
        host: Optional[str],
        port: int,
        *,
        broadcast: bool = True,
        multicast_ttl: int = 1,
        multicast_loop: bool = True,
        multicast_interface: Optional[str] = None,
        max_queued: int = DEFAULT_MAX_QUEUED,
        error_handler: Optional[ErrorHandler] = None,
    ) -> None:
        if max_queued < 1:
            raise ValueError("max_queued must be at least 1")
        self.host = host
        self.port = port
        self._socket_options: dict[str, Any] = {
            "broadcast": broadcast,
            "multicast_ttl": multicast_ttl,
            "multicast_loop": multicast_loop,
            "multicast_interface": multicast_interface,
        }
        self.max_queued = max_queued
        # A hostile server must not stall the loop through a blocked stderr.
        self._reports = ServerReports()
        self.error_handler: ErrorHandler = error_handler or self._reports.bad_datagram
        self.dropped = 0
        self._socket: Optional[socket.socket] = None
        self._destination: Address = None
        self._transport: Optional[asyncio.DatagramTransport] = None
        self._queue: Optional[asyncio.Queue[tuple[OscPacket, Address]]] = None

    @property
    def remote_address(self) -> Address:
        """The resolved address that packets are sent to."""
        if self._socket is None:
            raise RuntimeError("AsyncOscUdpClient is not started")
        return self._destination

    @property
    def local_address(self) -> Address:
        """The address replies come back to."""
        if self._socket is None:
            raise RuntimeError("AsyncOscUdpClient is not started")
        return self._socket.getsockname()

    async def start(self) -> None:
        """Open the socket; nothing to do when open already.

        Raises:
            OSError: If ``host`` does not resolve or the socket cannot be set
                up.
        """
        if self._transport is not None:
            return
        loop = asyncio.get_running_loop()
        sock, destination = open_udp_client_socket(self.host, self.port, **self._socket_options)
        try:
            # Bound now, so that local_address is known and replies can
            # arrive before the first send.
            sock.bind(("", 0))
            sock.setblocking(False)
            transport, _protocol = await loop.create_datagram_endpoint(lambda: _UdpClientProtocol(self), sock=sock)
        except BaseException:
            sock.close()
            raise
        self._socket, self._destination, self._transport = sock, destination, transport
        self._queue = asyncio.Queue()

    async def stop(self) -> None:
        """Close the socket; packets not yet received are dropped."""
        transport, self._transport = self._transport, None
        if transport is not None:
            transport.close()
            await asyncio.sleep(0)
        await _flush_reports(self._reports)

    def _open_transport(self) -> asyncio.DatagramTransport:
        if self._transport is None:
            raise RuntimeError("AsyncOscUdpClient is not started")
        return self._transport

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one datagram (a UDP send does not wait).

        Raises:
            RuntimeError: If the client is not started.
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
        """
        self.send_datagram(check_packet(packet).to_datagram())

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one datagram."""
        self._open_transport().sendto(data, self._destination)

    async def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next packet received and its sender, oldest first.

        Args:
            timeout: Seconds to wait (None: as long as it takes).

        Returns:
            ``(packet, sender)``, or None when nothing has come within
            ``timeout`` seconds.

        Raises:
            RuntimeError: If the client is not started.
        """
        self._open_transport()
        assert self._queue is not None
        if timeout is None:
            return await self._queue.get()
        try:
            return await asyncio.wait_for(self._queue.get(), timeout)
        except asyncio.TimeoutError:
            return None

    def _datagram_received(self, data: bytes, sender: Address) -> None:
        try:
            packet = decode_datagram(data, allow_missing_type_tags=True)
        except Exception as exc:  # OscError, or a text that is not UTF-8
            report_refused(self.error_handler, data, sender, exc)
            return
        queue = self._queue
        assert queue is not None
        if queue.qsize() >= self.max_queued:
            queue.get_nowait()
            self.dropped += 1
        queue.put_nowait((packet, sender))


# ---------------------------------------------------------------- TCP


class _Connection:
    """One open TCP connection of a server."""

    __slots__ = ("state", "reader", "writer", "task", "written", "handed")

    def __init__(self, state: StreamConnection, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.state = state
        self.reader = reader
        self.writer = writer
        self.task: Optional[asyncio.Task[None]] = None
        # Bytes of replies given to the transport while it held some already
        # (or while paused): with what it holds, this tells what has left
        # while replies wait.
        self.written = 0
        # Bytes of replies from other threads on their way to the loop.
        self.handed = 0


async def _close_writer(writer: asyncio.StreamWriter) -> None:
    """Close a stream, letting it flush for a moment; abort it past that."""
    writer.close()
    try:
        await asyncio.wait_for(writer.wait_closed(), _CLOSE_WAIT)
    except asyncio.TimeoutError:
        writer.transport.abort()
    except OSError:  # reset by the peer: closed all the same
        pass


class AsyncOscTcpServer(_AsyncServer):
    """Receives OSC packets over TCP, on the running asyncio loop.

    Handlers, bundles, errors and coroutine handlers work as in
    AsyncOscUdpServer; a reply goes back on the connection the message came
    on, framed as that connection's packets are.

    Each connection is read by a task of its own. A connection whose framing
    breaks (a frame over ``max_frame`` bytes, a bad SLIP escape), that stalls
    in the middle of a frame for ``frame_timeout`` seconds, that sends nothing
    for ``idle_timeout`` seconds, or that reads none of its waiting replies
    for ``frame_timeout`` seconds is closed and the reason goes to
    ``error_handler``, as does a reset or a close in the middle of a frame;
    the other connections and the server go on. A clean close by the peer
    is not reported.

    While more than ``max_unsent`` bytes of replies wait for a peer, its
    requests are not read until it has read them down to a quarter of
    that (the transport's low-water mark); a reply that finds more than
    ``max_unsent`` waiting is dropped with BlockingIOError. At
    ``max_connections``, a new connection takes the place of the oldest
    connection yet to send a whole frame, else of the one that has sent
    none for the longest, at least ``evict_after`` seconds; if there is
    none, the new connection is refused. Either is reported.

    ``context.reply()`` may be called from any thread: off the loop's
    thread, the reply is checked (connection open, room for it) and handed
    to the loop with ``call_soon_threadsafe``.

    Args:
        host: The address to listen on, as for quillmere.tcp.OscTcpServer.
        port: The port; 0 picks a free port.
        handler: As for AsyncOscUdpServer.
        error_handler: As for AsyncOscUdpServer; it is also told of each
            connection's trouble, as above.
        framing: "size" (OSC 1.0's size prefix), "slip" (OSC 1.1) or "auto"
            (detected per connection from its first byte).
        max_frame: The largest packet taken, in bytes.
        max_connections: Connections open at once.
        frame_timeout: Seconds a frame begun may take to arrive whole.
        idle_timeout: Seconds a connection may stay silent (None: no limit).
        exception_handler: As for AsyncOscUdpServer.
        timed_bundles: As for AsyncOscUdpServer.
        max_held_bundles: As for AsyncOscUdpServer.
        max_hold_seconds: As for AsyncOscUdpServer.
        max_held_bytes: As for AsyncOscUdpServer.
        reuse_address: Set SO_REUSEADDR on the listening socket (see
            quillmere.sockets.open_tcp_listener).
        backlog: Connections the kernel may queue before they are accepted.
        max_unsent: Bytes of replies that may wait for a connection's peer
            to read them before its requests are no longer read.
        max_pending_handlers: As for AsyncOscUdpServer.
        evict_after: Seconds without a whole frame after which a
            connection may give its place to a new one at
            ``max_connections`` (None: only connections yet to send a
            frame give theirs).

    Raises:
        ValueError: For an unknown ``framing``, ``max_connections`` below 1,
            or a negative ``max_pending_handlers``.
        TypeError: If ``handler`` is not callable.
    """

    def __init__(
        self,
        host: Optional[str],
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
        reuse_address: bool = True,
        backlog: int = 128,
        max_unsent: int = DEFAULT_MAX_UNSENT,
        max_pending_handlers: int = DEFAULT_MAX_PENDING_HANDLERS,
        evict_after: Optional[float] = DEFAULT_EVICT_AFTER,
    ) -> None:
        make_decoder(framing, max_frame)  # refuses an unknown framing now, not per connection
        if max_connections < 1:
            raise ValueError("max_connections must be at least 1")
        super().__init__(
            handler,
            error_handler,
            exception_handler,
            timed_bundles,
            max_held_bundles,
            max_hold_seconds,
            max_held_bytes,
            max_pending_handlers,
        )
        self.host = host
        self.port = port
        self.framing = framing
        self.max_frame = max_frame
        self.max_connections = max_connections
        self.frame_timeout = frame_timeout
        self.idle_timeout = idle_timeout
        self.reuse_address = reuse_address
        self.backlog = backlog
        self.max_unsent = max_unsent
        self._eviction = EvictionOrder(evict_after)
        # Tasks of connections that gave their place and are still closing:
        # stop() waits for them as for the others.
        self._evicted: set[asyncio.Task[None]] = set()
        self._server: Optional[asyncio.AbstractServer] = None
        self._address: Address = None
        self._connections: dict[Any, _Connection] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._loop_ident: Optional[int] = None
        self._handed_lock = threading.Lock()

    @property
    def evict_after(self) -> Optional[float]:
        """Seconds without a whole frame after which a connection may give its place to a new one."""
        return self._eviction.evict_after

    @property
    def server_address(self) -> Address:
        """The address the listening socket is (or was) bound to."""
        if self._address is None:
            raise RuntimeError("AsyncOscTcpServer is not started")
        return self._address

    @property
    def connections(self) -> list[Address]:
        """The peer addresses of the connections open now."""
        return list(self._connections)

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        listener = open_tcp_listener(self.host, self.port, reuse_address=self.reuse_address, backlog=self.backlog)
        try:
            self._server = await asyncio.start_server(self._connected, sock=listener)
        except BaseException:
            listener.close()
            raise
        self._address = listener.getsockname()
        self._loop, self._loop_ident = loop, threading.get_ident()

    def _connected(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        peer = writer.get_extra_info("peername")
        if not self._receiving:
            writer.transport.abort()
            return
        if len(self._connections) >= self.max_connections and not self._make_room(peer):
            writer.transport.abort()
            self.receiver._report_bad(
                b"",
                peer,
                OscError(
                    f"connection from {format_address(peer)} refused: "
                    f"{len(self._connections)} connections open, the limit"
                ),
            )
            return
        state = StreamConnection(
            self.receiver,
            peer,
            self.framing,
            max_frame=self.max_frame,
            frame_timeout=self.frame_timeout,
            idle_timeout=self.idle_timeout,
            max_unsent=self.max_unsent,
        )
        # drain() then waits once more than max_unsent bytes wait, as the
        # connection pauses, and returns at a quarter of it.
        writer.transport.set_write_buffer_limits(high=self.max_unsent)
        connection = _Connection(state, reader, writer)
        self._connections[peer] = connection
        self._eviction.opened(state)
        connection.task = asyncio.get_running_loop().create_task(self._serve_connection(connection))

    def _make_room(self, newcomer: Address) -> bool:
        """Close the connection whose place a new one takes; False if none gives its place."""
        now = time.monotonic()
        state = self._eviction.choose((c.state for c in self._connections.values()), now)
        if state is None:
            return False
        connection = self._connections.pop(state.peer)
        state.abort(self._eviction.reason(state, newcomer, now))
        connection.writer.transport.abort()  # its task sees the end and closes the rest
        task = connection.task
        if task is not None and not task.done():
            self._evicted.add(task)
            task.add_done_callback(self._evicted.discard)
        return True

    async def _serve_connection(self, connection: _Connection) -> None:
        # Cancelled by stop(), this task leaves the connection open: stop()
        # closes it once the running handlers have sent their replies.
        try:
            await self._read_frames(connection)
        except Exception as exc:  # not expected: report it, and end this connection only
            self.receiver._report_bad(b"", connection.state.peer, exc)
        if self._connections.get(connection.state.peer) is connection:
            del self._connections[connection.state.peer]
        self._eviction.closed(connection.state)
        await _close_writer(connection.writer)

    async def _read_frames(self, connection: _Connection) -> None:
        """Feed the connection's bytes to its StreamConnection until it ends:
        the peer closes or resets it, the framing breaks, a timeout passes or
        the peer does not read its replies."""
        state, read = connection.state, connection.reader.read
        held = self.receiver.held
        timer = self._timer
        assert timer is not None
        while self._receiving:
            if not state.reading:
                if not await self._wait_for_reader(connection):
                    return
                continue
            deadline = state.deadline()
            try:
                if deadline is None:
                    data = await read(_CHUNK)
                else:
                    data = await asyncio.wait_for(read(_CHUNK), max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                if state.check_timeouts():
                    continue
                return
            except OSError as exc:  # reset by the peer
                state.connection_lost(exc)
                return
            if not data:
                state.connection_lost(None)  # reported if it came in the middle of a frame
                return
            if not state.data_received(data):
                return
            if held:
                timer.arm()

    async def _wait_for_reader(self, connection: _Connection) -> bool:
        """Read nothing until the peer has read its replies down to ``max_unsent``;
        False when the connection ends meanwhile (a peer that reads nothing
        for ``frame_timeout``, a reset)."""
        state, writer = connection.state, connection.writer
        transport = writer.transport
        sent = connection.written - transport.get_write_buffer_size()
        while not state.reading and self._receiving:
            if state.closed_reason is not None:
                return False
            deadline = state.deadline()
            try:
                if deadline is None:
                    await writer.drain()
                else:
                    await asyncio.wait_for(writer.drain(), max(0.0, deadline - time.monotonic()))
                drained = True
            except asyncio.TimeoutError:
                drained = False
            except OSError as exc:  # reset, or lost, while waiting
                state.connection_lost(exc)
                return False
            waiting = transport.get_write_buffer_size()
            now_sent = connection.written - waiting
            if drained or now_sent > sent:
                sent = now_sent
                if not state.replies_sent(waiting):
                    return False
            elif not state.check_timeouts():
                return False
        return state.closed_reason is None

    def _send_reply(self, data: bytes, address: Address) -> None:
        if _get_ident() != self._loop_ident:
            self._hand_over(data, address)
            return
        connection = self._connections.get(address)
        transport = None if connection is None else connection.writer.transport
        if connection is None or transport is None or connection.state.closed_reason is not None or transport.is_closing():
            raise ConnectionError(f"the connection from {format_address(address)} is closed; reply dropped")
        waiting = transport.get_write_buffer_size()
        if waiting:
            refused = connection.state.refuse_reply(waiting)
            if refused is not None:
                raise refused
            self._write(connection, connection.state.frame(data))
            return
        # Most replies: nothing waits, so the transport holds at most this
        # one after the write, and only one larger than max_unsent can pause.
        framed = connection.state.frame(data)
        connection.writer.write(framed)
        if len(framed) > self.max_unsent:
            connection.written += len(framed)
            waiting = transport.get_write_buffer_size()
            if waiting > self.max_unsent:
                connection.state.replies_queued(waiting)

    def _write(self, connection: _Connection, framed: bytes) -> None:
        """Give a framed reply to the transport (on the loop only), and pause
        the connection if too much now waits."""
        connection.writer.write(framed)
        connection.written += len(framed)
        waiting = connection.writer.transport.get_write_buffer_size()
        if waiting > self.max_unsent:
            connection.state.replies_queued(waiting)

    def _hand_over(self, data: bytes, address: Address) -> None:
        """A reply from another thread: checked here, written by the loop."""
        connection = self._connections.get(address)
        loop = self._loop
        if connection is None or loop is None or connection.state.closed_reason is not None:
            raise ConnectionError(f"the connection from {format_address(address)} is closed; reply dropped")
        framed = connection.state.frame(data)
        with self._handed_lock:
            refused = connection.state.refuse_reply(connection.writer.transport.get_write_buffer_size() + connection.handed)
            if refused is not None:
                raise refused
            connection.handed += len(framed)
        try:
            loop.call_soon_threadsafe(self._write_handed, connection, framed)
        except RuntimeError:  # the loop is closed
            with self._handed_lock:
                connection.handed -= len(framed)
            raise ConnectionError(f"the connection from {format_address(address)} is closed; reply dropped") from None

    def _write_handed(self, connection: _Connection, framed: bytes) -> None:
        transport = connection.writer.transport
        try:
            # One that closed meanwhile had its end reported; its replies go nowhere.
            if connection.state.closed_reason is None and not transport.is_closing():
                self._write(connection, framed)
        finally:
            with self._handed_lock:  # only now: until the transport holds it, the bound counts it here
                connection.handed -= len(framed)

    async def _stop_receiving(self) -> None:
        server = self._server
        if server is not None:
            server.close()
        current = asyncio.current_task()
        tasks = [c.task for c in self._connections.values() if c.task is not None and c.task is not current]
        tasks += [task for task in self._evicted if task is not current]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks)

    async def _close(self) -> None:
        connections = list(self._connections.values())
        self._connections.clear()
        if connections:
            await asyncio.gather(*(_close_writer(c.writer) for c in connections), return_exceptions=True)
        server, self._server = self._server, None
        if server is not None:
            server.close()
            await server.wait_closed()


class AsyncOscTcpClient(_Started):
    """Sends OSC packets over one TCP connection, and receives those that come back on it.

    Packets are read only when receive() asks for one, so a server that
    sends more than is read is held back by TCP itself, never queued here
    without bound. A frame over ``max_frame`` bytes or a bad SLIP escape
    breaks the stream: receive() raises quillmere.framing.FramingError; a
    frame begun and not whole within ``frame_timeout`` too: receive()
    raises quillmere.stream.ConnectionTimeout. A frame that does not decode
    goes to ``error_handler`` and receive() goes on to the next. start()
    (or ``async with``) connects.

    Args:
        host: The server: a name or an address.
        port: The server's port.
        framing: "size" (OSC 1.0's size prefix) or "slip" (OSC 1.1), both
            ways.
        max_frame: The largest packet taken, in bytes; at most this much of a
            packet under way is held, whatever its bytes.
        frame_timeout: Seconds a packet begun may take to arrive whole,
            counted from its first byte and across calls to receive() (None:
            no limit).
        connect_timeout: Seconds the connection may take to open (None: no
            limit of its own).
        error_handler: Called as ``error_handler(data, sender, exc)`` for a
            frame that does not decode (by default one line on stderr, rate-limited
            and written by a thread of its own, as a server's).

    Raises:
        ValueError: For a ``framing`` other than "size" and "slip".
    """

    def __init__(
        self,
        host: Optional[str],
        port: int,
        *,
        framing: str = "size",
        max_frame: int = DEFAULT_MAX_FRAME,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        connect_timeout: Optional[float] = 10.0,
        error_handler: Optional[ErrorHandler] = None,
    ) -> None:
        self._frame = frame_encoder(framing)  # "size" or "slip"; anything else raises ValueError
        self.host = host
        self.port = port
        self.framing = framing
        self.max_frame = max_frame
        self.connect_timeout = connect_timeout
        # A hostile server must not stall the loop through a blocked stderr.
        self._reports = ServerReports()
        self.error_handler: ErrorHandler = error_handler or self._reports.bad_datagram
        self._decoder = TimedDecoder(framing, max_frame, frame_timeout)
        # Set once a packet missed its frame_timeout: the stream cannot be read further.
        self._timed_out: Optional[str] = None
        self._received: deque[bytes] = deque()  # frames decoded, not yet returned (from one read at most)
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._peer: Address = None

    @property
    def remote_address(self) -> Address:
        """The address of the server connected to."""
        if self._writer is None:
            raise RuntimeError("AsyncOscTcpClient is not started")
        return self._peer

    async def start(self) -> None:
        """Connect; nothing to do when connected already.

        Raises:
            OSError: If the connection cannot be made.
            asyncio.TimeoutError: If it takes longer than ``connect_timeout``.
        """
        if self._writer is not None:
            return
        connect = asyncio.open_connection(self.host, self.port)
        reader, writer = await asyncio.wait_for(connect, self.connect_timeout)
        self._reader, self._writer, self._peer = reader, writer, writer.get_extra_info("peername")

    async def stop(self) -> None:
        """Close the connection."""
        writer, self._writer = self._writer, None
        if writer is not None:
            await _close_writer(writer)
        await _flush_reports(self._reports)

    def _open_writer(self) -> asyncio.StreamWriter:
        if self._writer is None:
            raise RuntimeError("AsyncOscTcpClient is not started")
        return self._writer

    async def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one frame.

        Waits until the connection's buffer has room again.

        Raises:
            RuntimeError: If the client is not started.
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
        """
        await self.send_datagram(check_packet(packet).to_datagram())

    async def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one frame."""
        writer = self._open_writer()
        writer.write(self._frame(data))
        await writer.drain()

    async def receive(self, timeout: Optional[float] = None) -> Optional[OscPacket]:
        """Return the next packet from the server.

        Args:
            timeout: Seconds to wait (None: as long as it takes).

        Returns:
            The packet, or None when none has come within ``timeout``
            seconds.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.framing.FramingError: When the server's bytes break the
                framing.
            quillmere.stream.ConnectionTimeout: When a packet begun has not
                come whole within ``frame_timeout`` (the connection cannot
                be read further).
            RuntimeError: If the client is not started.
        """
        self._open_writer()
        assert self._reader is not None
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            while self._received:
                data = self._received.popleft()
                try:
                    return decode_datagram(data, allow_missing_type_tags=True)
                except Exception as exc:  # OscError, or a text that is not UTF-8
                    self._report_bad(data, exc)
            chunk = await self._read(self._reader, deadline)
            if chunk is None:
                if deadline is not None and time.monotonic() >= deadline:
                    return None
                continue
            if not chunk:
                raise ConnectionError(f"{format_address(self._peer)} closed the connection")
            self._received.extend(self._decoder.feed(chunk, time.monotonic()))

    async def _read(self, reader: asyncio.StreamReader, deadline: Optional[float]) -> Optional[bytes]:
        """Read once, waiting until ``deadline`` or until the frame under way
        is due; None when the wait ended first."""
        if self._timed_out is not None:
            raise ConnectionTimeout(self._timed_out)
        now = time.monotonic()
        due = self._decoder.frame_deadline()
        if due is not None and now >= due:
            # What came while nobody called receive() still counts: only a
            # frame that has not come whole by now fails.
            read = asyncio.ensure_future(reader.read(_CHUNK))
            await asyncio.sleep(0)  # a read of bytes already buffered ends in this one step
            if read.done():
                return read.result()
            read.cancel()
            self._timed_out = self._decoder.frame_timeout_reason()
            raise ConnectionTimeout(self._timed_out)
        until = deadline if due is None or (deadline is not None and deadline < due) else due
        try:
            if until is None:
                return await reader.read(_CHUNK)
            return await asyncio.wait_for(reader.read(_CHUNK), max(0.0, until - now))
        except asyncio.TimeoutError:
            return None

    def _report_bad(self, data: bytes, exc: Exception) -> None:
        report_refused(self.error_handler, data, self._peer, exc)

