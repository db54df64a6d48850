"""OSC over UDP on the running event loop: AsyncOscUdpServer and AsyncOscUdpClient."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import TYPE_CHECKING, Any, Optional

from ..exceptions import OscError
from ..osc import OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from ..receiver import (
    Address,
    ErrorHandler,
    ExceptionHandler,
    ServerReports,
    reply_over_budget,
    report_refused,
)
from ..replies import find_reply
from ..reporting import DEFAULT_MAX_REPLY_RATE, ReplyBudget
from ..sockets import (
    DEFAULT_RECEIVE_BUFFER,
    check_port,
    open_udp_client_socket,
    open_udp_server_socket,
    receive_buffer_size,
)
from ..timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES
from ..udp import native_reader
from .serving import (
    DEFAULT_MAX_PENDING_HANDLERS,
    DEFAULT_MAX_QUEUED,
    DEFAULT_MAX_UNSENT,
    _AsyncServer,
    _flush_reports,
    _Started,
)

if TYPE_CHECKING:
    from .._udp import DatagramReader

_MAX_DATAGRAM = 65536
# Datagrams read in one go on one wake-up of the loop (selector loops only).
_BATCH = 64
_get_ident = threading.get_ident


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
        self.port = check_port(port)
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
        # On selector loops where the native reader exists (see
        # quillmere.udp.native_reader), it reads instead: up to a batch of
        # datagrams per system call, messages decoded on the way.
        self._reader: Optional[DatagramReader] = None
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
            self._reader = native_reader(sock)
            if self._reader is not None:
                # The transport stays for the replies; the reading is taken
                # over, a batch per wake-up, decoded where it landed.
                loop._add_reader(sock.fileno(), self._read_ready)  # type: ignore[attr-defined]
        self._loop, self._loop_ident = loop, threading.get_ident()

    def _read_ready(self) -> None:
        reader = self._reader
        if reader is None:
            return
        receiver = self.receiver
        try:
            items = reader.read(_BATCH, receiver._dispatcher is not None)
        except OSError:  # an ICMP error for an earlier reply: nothing about what comes next
            return
        if not self._receiving:
            # Read while stop() lets handlers finish: said, not lost silently.
            dropped = OscError("datagram dropped: the server is stopping")
            for _address, _args, sender, data in items:
                receiver._report_bad(data, sender, dropped)
            return
        receiver.datagrams_read(items)
        if receiver.held:
            assert self._timer is not None
            self._timer.arm()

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
        self._reader = None  # closing the transport takes the socket off the loop, this reader with it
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
    queued for receive(), unless a request() awaits them. When the queue is
    full the oldest packet is dropped for the newest, as a client that stops
    reading wants the latest state, not the first. Its calls are coroutines,
    as AsyncOscTcpClient's are.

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
        self.port = check_port(port)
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
        # request() calls waiting, oldest first: (reply address, future).
        self._waiters: list[tuple[str | int, asyncio.Future[OscMessage]]] = []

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

    async def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one datagram.

        A coroutine, as AsyncOscTcpClient.send() is; a UDP send does not
        wait, so it is done before the first await.

        Raises:
            RuntimeError: If the client is not started.
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
        """
        self._open_transport().sendto(check_packet(packet).to_datagram(), self._destination)

    async def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args`` as its arguments, as one datagram.

        The same datagram as ``send(OscMessage(address, *args))``, without
        making the message: python-osc's ``send_message(address, [1, "two"])``
        is ``send_message(address, 1, "two")`` here (a list is one OSC array).

        Raises:
            RuntimeError: If the client is not started.
            TypeError: If ``address`` is neither a str nor an int, or an
                argument is of a type that OSC cannot carry.
            ValueError: If an argument cannot be written as it is (a str
                holding a zero byte, an int beyond 64 bits); the error
                names it.
        """
        self._open_transport().sendto(message_datagram(address, args), self._destination)

    async def send_datagram(self, data: bytes) -> None:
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

    async def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the reply: the first message whose
        address is ``reply_address`` among the packets received after the
        send, itself or inside a bundle.

        Every other packet received meanwhile goes to the queue for
        receive(), as always, and so does every packet that had come before
        the send: none of those is taken for the reply. The bundle that
        held the reply is not queued. Several requests may wait at once;
        each reply goes to the oldest request awaiting its address.

        Args:
            message: The OscMessage or OscBundle to send.
            reply_address: The address of the reply awaited.
            timeout: Seconds to wait for it.

        Raises:
            TimeoutError: When no reply came within ``timeout`` seconds.
            RuntimeError: If the client is not started.
            TypeError, ValueError: As for send().
        """
        transport = self._open_transport()
        data = check_packet(message).to_datagram()
        loop = asyncio.get_running_loop()
        self._take_waiting_datagrams(loop)  # what came before the send is no reply to it
        waiter: asyncio.Future[OscMessage] = loop.create_future()
        entry = (reply_address, waiter)
        self._waiters.append(entry)
        try:
            transport.sendto(data, self._destination)
            try:
                return await asyncio.wait_for(waiter, timeout)
            except asyncio.TimeoutError:
                raise TimeoutError(f"no {reply_address} reply within {timeout} s") from None
        finally:
            self._waiters.remove(entry)

    def _datagram_received(self, data: bytes, sender: Address) -> None:
        try:
            packet = decode_datagram(data, allow_missing_type_tags=True)
        except Exception as exc:  # OscError, or a text that is not UTF-8
            report_refused(self.error_handler, data, sender, exc)
            return
        if self._waiters and self._reply_taken(packet):
            return
        queue = self._queue
        assert queue is not None
        if queue.qsize() >= self.max_queued:
            queue.get_nowait()
            self.dropped += 1
        queue.put_nowait((packet, sender))

    def _take_waiting_datagrams(self, loop: asyncio.AbstractEventLoop) -> None:
        """Handle now the datagrams the socket holds that the loop has not read yet.

        Readiness loops only: a proactor (Windows) has a read of its own under way.
        """
        sock = self._socket
        if sock is None or isinstance(loop, getattr(asyncio, "ProactorEventLoop", ())):
            return
        for _ in range(self.max_queued):
            try:
                data, sender = sock.recvfrom(_MAX_DATAGRAM)
            except OSError:  # BlockingIOError once it is empty; an ICMP report says nothing here
                return
            self._datagram_received(data, sender)

    def _reply_taken(self, packet: OscPacket) -> bool:
        """Hand ``packet`` to the oldest request() it answers, if any."""
        for address, waiter in self._waiters:
            if not waiter.done():
                reply = find_reply(packet, address)
                if reply is not None:
                    waiter.set_result(reply)
                    return True
        return False


# ---------------------------------------------------------------- TCP
