"""OSC over WebSocket, served on one thread: the TCP server's loop, WebSocket connections.

OscWsServer is quillmere.tcp.OscTcpServer with each connection's state a
quillmere.ws.connection.WsConnection: the same accept loop, timers,
eviction, reports and hand-over of replies from other threads. Binary
messages are OSC packets (osc.js's convention); everything else on the port
goes to the ``hooks`` object given (see WsPeer and OscWsServer).
"""

from __future__ import annotations

import threading
from typing import Any, Optional, Sequence

from ..framing import DEFAULT_MAX_FRAME
from ..receiver import Address, ErrorHandler, ExceptionHandler, format_address
from ..serving import DEFAULT_MAX_PENDING, DEFAULT_MAX_PENDING_BYTES
from ..stream import DEFAULT_EVICT_AFTER, DEFAULT_FRAME_TIMEOUT, ConnectionLost
from ..tcp import OscTcpServer, _Connection
from ..timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES
from .connection import DEFAULT_MAX_HEAD, WsConnection
from .frames import binary_frame, text_frame

__all__ = ["OscWsServer", "WsPeer"]

_get_ident = threading.get_ident


class WsPeer:
    """One WebSocket client of a server, as the hooks see it (hashable, one per connection).

    Attributes:
        address: The peer's address.
    """

    __slots__ = ("address", "_server", "_connection")

    def __init__(self, server: "OscWsServer", connection: _Connection, address: Address) -> None:
        self.address = address
        self._server = server
        self._connection = connection

    def send_packet(self, data: bytes) -> bool:
        """Queue a binary message (an OSC packet), from any thread; never blocks.

        Returns:
            False (and reported) when the connection is closed or its
            unsent bytes are over the server's ``max_unsent``: a slow
            client loses messages, it never grows memory.
        """
        return self._server._peer_send(self._connection, binary_frame(data))

    @staticmethod
    def send_to_all(peers: Sequence[Any], data: bytes) -> int:
        """Queue one binary message holding ``data`` for each of ``peers``, as
        send_packet() does for one: framed once, and handed to each serving
        thread at once. Returns how many refused it (and were reported).
        Peers that are not WsPeer get send_packet()."""
        framed = binary_frame(data)
        refused = 0
        by_server: dict[Any, list[_Connection]] = {}
        for peer in peers:
            if type(peer) is WsPeer:
                by_server.setdefault(peer._server, []).append(peer._connection)
            elif not peer.send_packet(data):
                refused += 1
        for server, connections in by_server.items():
            refused += server._peers_send(connections, framed)
        return refused

    def send_text(self, text: str) -> bool:
        """Queue a text message, as send_packet()."""
        return self._server._peer_send(self._connection, text_frame(text))

    def close(self) -> None:
        """Close the connection normally (close code 1000), from any thread."""
        self._server._peer_close(self._connection)

    def __repr__(self) -> str:
        return f"WsPeer({format_address(self.address)})"


class OscWsServer(OscTcpServer):
    """Receives OSC packets as binary WebSocket messages, all served by one thread.

    A handler's reply goes back to the client as a binary message. Limits,
    timers, eviction, workers and reports are those of
    quillmere.tcp.OscTcpServer, with a WebSocket message in place of a
    frame: ``max_frame`` bounds a message's payload summed over its
    fragments (past it the connection is closed with 1009), a message
    begun must be whole within ``frame_timeout``, and so must an HTTP
    request head (at most ``max_head`` bytes, else 431).

    Protocol errors close the connection with 1002 (an unmasked frame,
    reserved bits, an unknown opcode, a control frame fragmented or above
    125 bytes), a text message that is not UTF-8 with 1007; each is
    reported through ``error_handler`` and the server goes on.

    ``hooks`` serves what is not OSC on the same port; it is duck-typed::

        http(method, target, headers) -> (status, headers, body)
        opened(peer)          # a WebSocket client connected (a WsPeer)
        text(peer, text)      # a whole text message from it
        closed(peer)          # it is gone, for any reason

    Each is called on the serving thread and must not block. A hook that
    raises is reported through ``error_handler`` and the connection goes on
    (an ``http`` that raises gives 500). Without hooks, a plain HTTP request
    gets 404 and text messages are ignored.

    Args:
        host: The address to listen on, as for OscTcpServer.
        port: The port; 0 picks a free port.
        handler: As for OscTcpServer.
        error_handler: As for OscTcpServer; also told of each connection's trouble.
        hooks: As above, or None.
        max_frame: The largest message, in payload bytes over its fragments.
        max_head: The largest HTTP request head, in bytes.
        max_connections: As for OscTcpServer.
        frame_timeout: As for OscTcpServer; it also bounds a request head.
        idle_timeout: As for OscTcpServer.
        exception_handler: As for OscTcpServer.
        timed_bundles: As for OscTcpServer.
        max_held_bundles: As for OscTcpServer.
        max_hold_seconds: As for OscTcpServer.
        max_held_bytes: As for OscTcpServer.
        evict_after: As for OscTcpServer.
        workers: As for OscTcpServer.
        max_pending: As for OscTcpServer.
        max_pending_bytes: As for OscTcpServer.
    """

    def __init__(
        self,
        host: str,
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
        evict_after: Optional[float] = DEFAULT_EVICT_AFTER,
        workers: Optional[int] = None,
        max_pending: int = DEFAULT_MAX_PENDING,
        max_pending_bytes: int = DEFAULT_MAX_PENDING_BYTES,
    ) -> None:
        self.hooks = hooks
        self.max_head = max_head
        self._closing: list[_Connection] = []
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
            evict_after=evict_after,
            workers=workers,
            max_pending=max_pending,
            max_pending_bytes=max_pending_bytes,
        )

    def _new_state(self, peer: Address, connection: _Connection) -> WsConnection:
        write = self._write
        return WsConnection(
            self.receiver if self._pool is None else self._pool,  # type: ignore[arg-type]
            peer,
            lambda data: write(connection, data),
            self.hooks,
            WsPeer(self, connection, peer),
            max_frame=self.max_frame,
            max_head=self.max_head,
            frame_timeout=self.frame_timeout,
            idle_timeout=self.idle_timeout,
            max_unsent=self.max_unsent,
        )

    # -- ending after the last bytes -------------------------------------------

    def _read(self, connection: _Connection) -> None:
        super()._read(connection)
        if connection.state.finishing:  # type: ignore[attr-defined]
            self._finish_if_sent(connection)

    def _flush(self, connection: _Connection) -> None:
        super()._flush(connection)
        if connection.state.finishing:  # type: ignore[attr-defined]
            self._finish_if_sent(connection)

    def _finish_if_sent(self, connection: _Connection) -> None:
        state = connection.state
        if connection.unsent or self._connections.get(state.peer) is not connection:
            return
        if state.closed_reason is None:
            state.closed_reason = ConnectionLost("connection closed")  # a clean end: not reported
        self._drop(connection)

    def _drop(self, connection: _Connection) -> None:
        known = self._connections.get(connection.state.peer) is connection
        super()._drop(connection)
        state = connection.state
        if known and state.upgraded and self.hooks is not None:  # type: ignore[attr-defined]
            state._call_hook("closed")  # type: ignore[attr-defined]

    # -- what the hooks send -------------------------------------------------------

    def _peer_send(self, connection: _Connection, framed: bytes) -> bool:
        state = connection.state
        peer = state.peer
        try:
            if state.closed_reason is not None or state.finishing:  # type: ignore[attr-defined]
                raise ConnectionError(f"the connection from {format_address(peer)} is closed; message dropped")
            if _get_ident() != self._serving_ident:
                self._hand_over_framed(connection, framed)
                return True
            if connection.unsent:
                refused = state.refuse_reply(len(connection.unsent))
                if refused is not None:
                    raise refused
            self._write(connection, framed)
            return True
        except OSError as exc:
            self.receiver._report_bad(b"", peer, exc)
            return False

    def _peers_send(self, connections: list[_Connection], framed: bytes) -> int:
        """_peer_send() for many connections; returns how many refused."""
        if _get_ident() == self._serving_ident:
            return sum(not self._peer_send(connection, framed) for connection in connections)
        refused: list[tuple[Address, OSError]] = []
        open_ones = []
        for connection in connections:
            state = connection.state
            if state.closed_reason is not None or state.finishing:  # type: ignore[attr-defined]
                refused.append((state.peer, ConnectionError(
                    f"the connection from {format_address(state.peer)} is closed; message dropped")))
            else:
                open_ones.append(connection)
        refused += self._hand_over_all(open_ones, framed)
        for peer, exc in refused:
            self.receiver._report_bad(b"", peer, exc)
        return len(refused)

    def _peer_close(self, connection: _Connection) -> None:
        if _get_ident() == self._serving_ident:
            connection.state.close_cleanly()  # type: ignore[attr-defined]
            self._finish_if_sent(connection)
            return
        with self._handed_lock:
            self._closing.append(connection)
        try:
            self._wake_writer.send(b"\1")
        except OSError:
            pass

    def _send_handed(self) -> None:
        super()._send_handed()
        if self._closing:
            with self._handed_lock:
                closing, self._closing = self._closing, []
            for connection in closing:
                self._peer_close(connection)

    def _close_own_sockets(self) -> None:
        for connection in list(self._connections.values()):
            state = connection.state
            if state.upgraded and state.closed_reason is None:  # type: ignore[attr-defined]
                state.close_cleanly()  # type: ignore[attr-defined]
                state._call_hook("closed")  # type: ignore[attr-defined]
        super()._close_own_sockets()
        with self._handed_lock:
            self._closing.clear()

