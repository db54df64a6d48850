"""OSC over TCP on the running event loop: AsyncOscTcpServer and AsyncOscTcpClient."""

from __future__ import annotations

import asyncio
import threading
import time
from collections import deque
from typing import Any, Optional, cast

from ..exceptions import OscError
from ..framing import DEFAULT_MAX_FRAME, TimedDecoder, frame_encoder, make_decoder
from ..osc import OscBundle, OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from ..receiver import Address, ErrorHandler, ExceptionHandler, ServerReports, format_address, report_refused
from ..replies import DEFAULT_MAX_QUEUED, DEFAULT_MAX_QUEUED_BYTES, SetAside, await_reply_async
from ..sockets import check_port, open_tcp_listener
from ..stream import (
    DEFAULT_EVICT_AFTER,
    DEFAULT_FRAME_TIMEOUT,
    ConnectionTimeout,
    EvictionOrder,
    StreamConnection,
)
from ..timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES
from .serving import DEFAULT_MAX_PENDING_HANDLERS, DEFAULT_MAX_UNSENT, _AsyncServer, _flush_reports, _Started

# Bytes asked of a TCP stream per read.
_CHUNK = 65536
# Seconds a closing TCP connection may take to flush before it is aborted.
_CLOSE_WAIT = 1.0
_get_ident = threading.get_ident
# What a client's send() takes (quillmere.osc.check_packet).
_PACKETS = (OscMessage, OscBundle)


class _Connection:
    """One open TCP connection of a server."""

    __slots__ = ("state", "reader", "writer", "task", "written", "handed")

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.state: StreamConnection = cast(StreamConnection, None)  # set by the server at once
        self.reader = reader
        self.writer = writer
        self.task: Optional[asyncio.Task[None]] = None
        # Bytes of replies given to the transport while it held some already
        # (or while paused): with what it holds, this tells what has left
        # while replies wait.
        self.written = 0
        # Bytes of replies from other threads on their way to the loop.
        self.handed = 0


async def _read_now(reader: asyncio.StreamReader) -> Optional[bytes]:
    """Read what the stream holds already, without waiting for more; None when
    it holds nothing (and no end)."""
    read = asyncio.ensure_future(reader.read(_CHUNK))
    await asyncio.sleep(0)  # a read of bytes already buffered ends in this one step
    if not read.done():
        read.cancel()
        # Until the cancelled read has ended, the stream counts it as its
        # reader, and another read would be refused.
        await asyncio.wait([read])
    if read.cancelled():
        return None
    return read.result()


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
        self.port = check_port(port)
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
        # drain() then waits once more than max_unsent bytes wait, as the
        # connection pauses, and returns at a quarter of it.
        writer.transport.set_write_buffer_limits(high=self.max_unsent)
        connection = _Connection(reader, writer)
        state = connection.state = self._new_state(peer, connection)
        self._connections[peer] = connection
        self._eviction.opened(state)
        connection.task = asyncio.get_running_loop().create_task(self._serve_connection(connection))

    def _new_state(self, peer: Address, connection: _Connection) -> StreamConnection:
        """The protocol state of a new connection (a WebSocket server makes its own)."""
        return StreamConnection(
            self.receiver,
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
        self._hand_over_framed(connection, connection.state.frame(data), address)

    def _hand_over_framed(self, connection: _Connection, framed: bytes, address: Address) -> None:
        loop = self._loop
        assert loop is not None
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

    Packets are read only when receive() or request() asks, so a server that
    sends more than is read is held back by TCP itself; what request()
    passes over is kept within ``max_queued`` and ``max_queued_bytes``. A
    frame over ``max_frame`` bytes or a bad SLIP escape breaks the stream:
    receive() raises quillmere.framing.FramingError; a frame begun and not
    whole within ``frame_timeout`` too: receive() raises
    quillmere.stream.ConnectionTimeout. A frame that does not decode goes to
    ``error_handler`` when receive() comes to it, and receive() goes on to
    the next. start() (or ``async with``) connects.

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
        max_queued: The most packets that request() keeps for receive()
            while it waits, and ``max_queued_bytes`` the most bytes of them
            (the oldest dropped first, counted in ``dropped``).

    Raises:
        ValueError: For a ``framing`` other than "size" and "slip", or a
            ``max_queued`` below 1.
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
        max_queued: int = DEFAULT_MAX_QUEUED,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
    ) -> None:
        self._frame = frame_encoder(framing)  # "size" or "slip"; anything else raises ValueError
        self.host = host
        self.port = check_port(port)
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
        # Frames that request() passed over, returned before those above.
        self._set_aside = SetAside(max_queued, max_queued_bytes)
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._transport: Optional[asyncio.WriteTransport] = None  # the writer's, for sends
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
        self._transport = writer.transport

    async def stop(self) -> None:
        """Close the connection."""
        writer, self._writer, self._transport = self._writer, None, None
        if writer is not None:
            await _close_writer(writer)
        await _flush_reports(self._reports)

    @property
    def dropped(self) -> int:
        """Packets dropped from a full queue while request() waited."""
        return self._set_aside.dropped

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
        if not isinstance(packet, _PACKETS):
            check_packet(packet)  # its TypeError, without a call on every send
        framed = self._frame(packet.to_datagram())
        transport = self._transport
        if transport is None:
            raise RuntimeError("AsyncOscTcpClient is not started")
        transport.write(framed)
        if transport.get_write_buffer_size() or transport.is_closing():
            await self._drain()

    async def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args`` as its arguments, as one frame.

        The same bytes as ``send(OscMessage(address, *args))``, without
        making the message: python-osc's ``send_message(address, [1, "two"])``
        is ``send_message(address, 1, "two")`` here (a list is one OSC array).
        Waits until the connection's buffer has room again.

        Raises:
            RuntimeError: If the client is not started.
            TypeError: If ``address`` is neither a str nor an int, or an
                argument is of a type that OSC cannot carry.
            ValueError: If an argument cannot be written as it is (a str
                holding a zero byte, an int beyond 64 bits); the error
                names it.
        """
        framed = self._frame(message_datagram(address, args))
        transport = self._transport
        if transport is None:
            raise RuntimeError("AsyncOscTcpClient is not started")
        transport.write(framed)
        if transport.get_write_buffer_size() or transport.is_closing():
            await self._drain()

    async def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one frame."""
        framed = self._frame(data)
        transport = self._transport
        if transport is None:
            raise RuntimeError("AsyncOscTcpClient is not started")
        transport.write(framed)
        if transport.get_write_buffer_size() or transport.is_closing():
            await self._drain()

    async def _drain(self) -> None:
        """Wait for the buffer to empty below its high-water mark, or raise why the connection went.

        Only a send that left bytes in the buffer, or found the connection
        going, waits here: a frame the kernel took whole leaves nothing to
        wait for.
        """
        await self._open_writer().drain()

    async def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next packet from the server, and the server's address.

        Args:
            timeout: Seconds to wait (None: as long as it takes).

        Returns:
            ``(packet, sender)``, sender being ``remote_address``; None when
            nothing has come within ``timeout`` seconds.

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
            data = self._next_frame()
            while data is not None:
                try:
                    return decode_datagram(data, allow_missing_type_tags=True), self._peer
                except Exception as exc:  # OscError, or a text that is not UTF-8
                    self._report_bad(data, exc)
                data = self._next_frame()
            if not await self._read_frames(deadline):
                return None

    async def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the reply: the first message whose
        address is ``reply_address`` among the packets read after the send,
        itself or inside a bundle.

        Every other packet read meanwhile is kept for receive(), in order,
        and so is every packet read before the send: none of those is taken
        for the reply. The bundle that held the reply is not kept. One
        request() at a time: the connection has one reader.

        Args:
            message: The OscMessage or OscBundle to send.
            reply_address: The address of the reply awaited.
            timeout: Seconds to wait for it.

        Raises:
            TimeoutError: When no reply came within ``timeout`` seconds.
            ConnectionError: As for receive().
            quillmere.framing.FramingError: As for receive().
            quillmere.stream.ConnectionTimeout: As for receive().
            RuntimeError: If the client is not started.
            TypeError, ValueError: As for send().
        """
        self._open_writer()
        return await await_reply_async(
            self._received,
            self._set_aside,
            self._peer,
            self._read_buffered,
            self._read_frames,
            lambda: self.send(message),
            reply_address,
            timeout,
        )

    def _next_frame(self) -> Optional[bytes]:
        """The oldest frame read and not yet returned: those request() set aside first."""
        if self._set_aside:
            return self._set_aside.pop()[0]
        if self._received:
            return self._received.popleft()
        return None

    async def _read_buffered(self) -> None:
        """Take into the frames received what the stream holds already, without waiting."""
        assert self._reader is not None
        chunk = await _read_now(self._reader)
        if chunk:
            self._received.extend(self._decoder.feed(chunk, time.monotonic()))

    async def _read_frames(self, deadline: Optional[float]) -> bool:
        """Read once into the frames received; False once ``deadline`` has passed."""
        assert self._reader is not None
        chunk = await self._read(self._reader, deadline)
        if chunk is None:
            return deadline is None or time.monotonic() < deadline
        if not chunk:
            raise ConnectionError(f"{format_address(self._peer)} closed the connection")
        self._received.extend(self._decoder.feed(chunk, time.monotonic()))
        return True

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
            chunk = await _read_now(reader)
            if chunk is not None:
                return chunk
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
