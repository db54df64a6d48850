"""OSC over WebSocket on the running asyncio loop: AsyncOscWsServer and AsyncOscWsClient.

The server is quillmere.aio.AsyncOscTcpServer with each connection's state a
quillmere.ws.connection.WsConnection, as OscWsServer is the threaded TCP
server's; the hooks and WsPeer are the same, called on the loop.
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections import deque
from typing import Any, Callable, Optional

from ..aio.serving import DEFAULT_MAX_PENDING_HANDLERS, DEFAULT_MAX_UNSENT, _flush_reports, _Started
from ..aio.tcp import AsyncOscTcpServer, _close_writer, _Connection, _read_now
from ..framing import DEFAULT_MAX_FRAME
from ..osc import OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from ..receiver import Address, ErrorHandler, ExceptionHandler, ServerReports, report_refused
from ..replies import DEFAULT_MAX_QUEUED, DEFAULT_MAX_QUEUED_BYTES, SetAside, await_reply_async
from ..stream import DEFAULT_EVICT_AFTER, DEFAULT_FRAME_TIMEOUT, ConnectionTimeout
from ..timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES
from .client import next_binary, parse_ws_url
from .connection import DEFAULT_MAX_HEAD, ClientHandshake, WsConnection
from .frames import CLOSE_NORMAL, OP_BINARY, OP_CLOSE, OP_PONG, OP_TEXT, FrameReader, masked_frame
from .server import WsPeer

__all__ = ["AsyncOscWsServer", "AsyncOscWsClient"]

_CHUNK = 65536
_get_ident = threading.get_ident


class AsyncOscWsServer(AsyncOscTcpServer):
    """Receives OSC packets as binary WebSocket messages, on the running asyncio loop.

    quillmere.aio.AsyncOscTcpServer's handlers, limits, eviction and reports,
    with WebSocket messages in place of frames, and ``hooks`` and
    ``max_head`` as for quillmere.ws.OscWsServer (hooks are called on the
    loop and must not block; WsPeer.send_packet() may be called from any
    thread).
    """

    def __init__(
        self,
        host: Optional[str],
        port: int,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        hooks: Any = None,
        max_frame: int = DEFAULT_MAX_FRAME,
        max_head: int = DEFAULT_MAX_HEAD,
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
        super().__init__(
            host,
            port,
            handler,
            error_handler,
            framing="size",
            max_frame=max_frame,
            max_connections=max_connections,
            frame_timeout=frame_timeout,
            idle_timeout=idle_timeout,
            exception_handler=exception_handler,
            timed_bundles=timed_bundles,
            max_held_bundles=max_held_bundles,
            max_hold_seconds=max_hold_seconds,
            max_held_bytes=max_held_bytes,
            reuse_address=reuse_address,
            backlog=backlog,
            max_unsent=max_unsent,
            max_pending_handlers=max_pending_handlers,
            evict_after=evict_after,
        )
        self.hooks = hooks
        self.max_head = max_head

    def _new_state(self, peer: Address, connection: _Connection) -> WsConnection:
        write = self._write
        return WsConnection(
            self.receiver,
            peer,
            lambda data: write(connection, data),
            self.hooks,
            WsPeer(self, connection, peer),  # type: ignore[arg-type]
            max_frame=self.max_frame,
            max_head=self.max_head,
            frame_timeout=self.frame_timeout,
            idle_timeout=self.idle_timeout,
            max_unsent=self.max_unsent,
        )

    async def _wait_for_reader(self, connection: _Connection) -> bool:
        state: WsConnection = connection.state  # type: ignore[assignment]
        if not state.finishing or state.closed_reason is not None:
            return await super()._wait_for_reader(connection)
        # The last bytes (a close frame, an HTTP response) go out, then the end.
        writer = connection.writer
        writer.close()
        deadline = state.deadline()
        try:
            if deadline is None:
                await writer.wait_closed()
            else:
                await asyncio.wait_for(writer.wait_closed(), max(0.0, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            state.check_timeouts()  # reported: the peer did not read them
            writer.transport.abort()
        except OSError:
            pass
        state.connection_lost(None)
        return False

    async def _serve_connection(self, connection: _Connection) -> None:
        try:
            await super()._serve_connection(connection)
        finally:
            state: WsConnection = connection.state  # type: ignore[assignment]
            if state.upgraded:
                state._call_hook("closed")

    # -- what the hooks send -------------------------------------------------------

    def _peer_send(self, connection: _Connection, framed: bytes) -> bool:
        state: WsConnection = connection.state  # type: ignore[assignment]
        transport = connection.writer.transport
        try:
            if state.closed_reason is not None or state.finishing or transport.is_closing():
                raise ConnectionError(f"the WebSocket of {state.peer} is closed; message dropped")
            if _get_ident() != self._loop_ident:
                self._hand_over_framed(connection, framed, state.peer)
                return True
            waiting = transport.get_write_buffer_size()
            if waiting:
                refused = state.refuse_reply(waiting)
                if refused is not None:
                    raise refused
            self._write(connection, framed)
            return True
        except OSError as exc:
            self.receiver._report_bad(b"", state.peer, exc)
            return False

    def _peers_send(self, connections: list[_Connection], framed: bytes) -> int:
        """_peer_send() for many connections; returns how many refused."""
        return sum(not self._peer_send(connection, framed) for connection in connections)

    def _peer_close(self, connection: _Connection) -> None:
        loop = self._loop
        if _get_ident() != self._loop_ident:
            if loop is not None:
                try:
                    loop.call_soon_threadsafe(self._peer_close, connection)
                except RuntimeError:  # the loop is closed
                    pass
            return
        state: WsConnection = connection.state  # type: ignore[assignment]
        if state.closed_reason is not None or state.finishing:
            return
        state.close_cleanly()
        transport = connection.writer.transport
        transport.close()  # after the close frame; the reader then sees the end
        if self.frame_timeout is not None and loop is not None:
            loop.call_later(self.frame_timeout, transport.abort)


class AsyncOscWsClient(_Started):
    """Sends OSC packets as binary WebSocket messages, and receives the replies, on the running loop.

    start() (or ``async with``) connects and makes the handshake; stop()
    sends a close frame and closes. Pings are answered as messages are read.

    Args:
        url: ``ws://host:port/path``.
        max_frame: The largest message taken, in bytes.
        frame_timeout: Seconds a message begun may take to arrive whole.
        connect_timeout: Seconds the connection and handshake may take.
        error_handler: Told of a message that does not decode, as for
            quillmere.aio.AsyncOscTcpClient.
        max_queued: The most packets that request() keeps for receive()
            while it waits (the oldest dropped first, counted in ``dropped``).
        max_queued_bytes: The most bytes of them.
        on_text: Called with each text message from the server when
            receive() reaches it, in its order among the binary messages
            (None: dropped).
    """

    def __init__(
        self,
        url: str,
        *,
        max_frame: int = DEFAULT_MAX_FRAME,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        connect_timeout: Optional[float] = 10.0,
        error_handler: Optional[ErrorHandler] = None,
        max_queued: int = DEFAULT_MAX_QUEUED,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        on_text: Optional[Callable[[str], None]] = None,
    ) -> None:
        self.host, self.port, self.path = parse_ws_url(url)
        self.on_text = on_text
        self.url = url
        self.frame_timeout = frame_timeout
        self.connect_timeout = connect_timeout
        self._reports = ServerReports()
        self.error_handler: ErrorHandler = error_handler or self._reports.bad_datagram
        self._reader_ws = FrameReader(max_frame, masked=False, on_text=None, on_ping=self._ping, on_close=self._server_closed)
        self._received: deque[Any] = deque()  # binary messages (bytes) and text messages (str), as they came
        self._set_aside = SetAside(max_queued, max_queued_bytes)
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._peer: Address = None
        self._closed_by_server: Optional[str] = None
        self._frame_began: Optional[float] = None

    @property
    def remote_address(self) -> Address:
        if self._writer is None:
            raise RuntimeError("AsyncOscWsClient is not started")
        return self._peer

    @property
    def dropped(self) -> int:
        return self._set_aside.dropped

    async def start(self) -> None:
        """Connect and make the handshake.

        Raises:
            OSError: If the connection fails; ConnectionError if the server
                refuses the upgrade.
            asyncio.TimeoutError: Past ``connect_timeout``.
        """
        if self._writer is not None:
            return
        await asyncio.wait_for(self._connect(), self.connect_timeout)

    async def _connect(self) -> None:
        reader, writer = await asyncio.open_connection(self.host, self.port)
        try:
            host = self.host if ":" not in self.host else f"[{self.host}]"
            handshake = ClientHandshake(self.url, host, self.port, self.path)
            writer.write(handshake.request)
            rest = None
            while rest is None:
                rest = handshake.feed(await reader.read(_CHUNK))
        except BaseException:
            writer.transport.abort()
            raise
        self._reader, self._writer, self._peer = reader, writer, writer.get_extra_info("peername")
        if rest:
            self._received.extend(self._reader_ws.feed(rest))

    async def stop(self) -> None:
        """Send a close frame (1000) and close the connection."""
        writer, self._writer = self._writer, None
        if writer is not None:
            if self._closed_by_server is None and not writer.transport.is_closing():
                writer.write(masked_frame(OP_CLOSE, CLOSE_NORMAL.to_bytes(2, "big")))
            await _close_writer(writer)
        await _flush_reports(self._reports)

    def _open_writer(self) -> asyncio.StreamWriter:
        if self._writer is None:
            raise RuntimeError("AsyncOscWsClient is not started")
        return self._writer

    async def _send_frame(self, frame: bytes) -> None:
        writer = self._open_writer()
        writer.write(frame)
        transport = writer.transport
        if transport.get_write_buffer_size() or transport.is_closing():
            await writer.drain()

    async def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one binary message."""
        await self._send_frame(masked_frame(OP_BINARY, check_packet(packet).to_datagram()))

    async def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args``, as one binary message."""
        await self._send_frame(masked_frame(OP_BINARY, message_datagram(address, args)))

    async def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one binary message."""
        await self._send_frame(masked_frame(OP_BINARY, data))

    async def send_text(self, text: str) -> None:
        """Send a text message (an OSCQuery command, say)."""
        await self._send_frame(masked_frame(OP_TEXT, text.encode("utf-8")))

    async def receive_datagram(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """Return the next binary message as it came; None if none came within
        ``timeout``. Text messages before it go to ``on_text``.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.ws.WsProtocolError: When the server breaks the protocol.
            quillmere.stream.ConnectionTimeout: When a message begun did not come whole in time.
        """
        self._open_writer()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            data = self._next()
            if data is not None:
                return data
            if not await self._read(deadline):
                return None

    async def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next packet and the server's address; None if nothing came within ``timeout``.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.ws.WsProtocolError: When the server breaks the protocol.
            quillmere.stream.ConnectionTimeout: When a message begun did not come whole in time.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            data = await self.receive_datagram(left)
            if data is None:
                return None
            try:
                return decode_datagram(data, allow_missing_type_tags=True), self._peer
            except Exception as exc:  # OscError, or a text that is not UTF-8
                report_refused(self.error_handler, data, self._peer, exc)

    async def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the first reply message at ``reply_address``, as AsyncOscTcpClient.request()."""
        self._open_writer()
        return await await_reply_async(
            self._received,
            self._set_aside,
            self._peer,
            self._read_buffered,
            self._read,
            lambda: self.send(message),
            reply_address,
            timeout,
        )

    def _next(self) -> Optional[bytes]:
        return next_binary(self._set_aside, self._received, self.on_text)

    async def _read_buffered(self) -> None:
        """Take what the stream holds already, without waiting."""
        assert self._reader is not None
        data = await _read_now(self._reader)
        if data:
            self._take(data)

    async def _read(self, deadline: Optional[float]) -> bool:
        """Read once; False once ``deadline`` has passed with nothing read."""
        if self._closed_by_server is not None:
            raise ConnectionError(self._closed_by_server)
        assert self._reader is not None
        now = time.monotonic()
        due = None
        if self._frame_began is not None and self.frame_timeout is not None:
            due = self._frame_began + self.frame_timeout
            if now >= due:
                raise ConnectionTimeout(f"a WebSocket message incomplete after {self.frame_timeout:g} s")
        until = deadline if due is None or (deadline is not None and deadline < due) else due
        try:
            if until is None:
                data = await self._reader.read(_CHUNK)
            else:
                data = await asyncio.wait_for(self._reader.read(_CHUNK), max(0.0, until - now))
        except asyncio.TimeoutError:
            return deadline is None or time.monotonic() < deadline
        if not data:
            self._closed_by_server = "the server closed the connection"
            raise ConnectionError(self._closed_by_server)
        self._take(data)
        return True

    def _take(self, data: bytes) -> None:
        self._received.extend(self._reader_ws.feed(data))
        if self._reader_ws.pending:
            if self._frame_began is None:
                self._frame_began = time.monotonic()
        else:
            self._frame_began = None

    def _ping(self, payload: bytes) -> None:
        if self._writer is not None:
            self._writer.write(masked_frame(OP_PONG, payload))

    def _server_closed(self, code: Optional[int], reason: str) -> None:
        self._closed_by_server = f"the server closed the WebSocket ({code}{': ' + reason if reason else ''})"
        if self._writer is not None:
            self._writer.write(masked_frame(OP_CLOSE, (code or CLOSE_NORMAL).to_bytes(2, "big")))

