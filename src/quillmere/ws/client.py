"""A threaded OSC client over WebSocket: one binary message per OSC packet."""

from __future__ import annotations

import math
import socket
import threading
import time
from collections import deque
from typing import Any, Callable, Optional
from urllib.parse import urlsplit


from ..framing import DEFAULT_MAX_FRAME
from ..osc import OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from ..receiver import Address
from ..replies import DEFAULT_MAX_QUEUED, DEFAULT_MAX_QUEUED_BYTES, SetAside, await_reply
from ..serving import ClosesOnExit
from ..sockets import open_tcp_connection
from ..stream import DEFAULT_FRAME_TIMEOUT, ConnectionTimeout
from .connection import ClientHandshake
from .frames import CLOSE_NORMAL, OP_BINARY, OP_CLOSE, OP_PONG, OP_TEXT, FrameReader, close_frame, masked_frame

__all__ = ["OscWsClient", "parse_ws_url"]

_CHUNK = 65536


def parse_ws_url(url: str) -> tuple[str, int, str]:
    """Return host, port and path (with its query) of a ``ws://`` URL.

    Raises:
        ValueError: For another scheme, or no host.
    """
    parts = urlsplit(url)
    if parts.scheme != "ws":
        raise ValueError(f"not a ws:// URL: {url!r}")
    if not parts.hostname:
        raise ValueError(f"no host in {url!r}")
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return parts.hostname, parts.port or 80, path


def next_binary(set_aside: SetAside, received: deque[Any], on_text: Optional[Callable[[str], None]]) -> Optional[bytes]:
    """The oldest binary message read and not yet returned (those request()
    set aside first); the text messages before it go to ``on_text``."""
    item: Any
    while True:
        if set_aside:
            item = set_aside.pop()[0]
        elif received:
            item = received.popleft()
        else:
            return None
        if type(item) is not str:
            return item  # type: ignore[no-any-return]
        if on_text is not None:
            on_text(item)


class OscWsClient(ClosesOnExit):
    """Sends OSC packets as binary WebSocket messages, and reads the replies.

    Connects and makes the WebSocket handshake on construction; close()
    (or leaving a ``with`` block) sends a close frame and closes the
    connection. Replies are read only when receive() or request() asks;
    pings that come meanwhile are answered then.

    Args:
        url: ``ws://host:port/path``.
        timeout: Seconds that bound the connection and handshake, each
            send, and a receive() given no timeout of its own.
        max_frame: The largest reply message taken, in bytes.
        frame_timeout: Seconds a reply begun may take to arrive whole.
        max_queued: The most packets that request() keeps for receive()
            while it waits (the oldest dropped first, counted in ``dropped``).
        max_queued_bytes: The most bytes of them.
        on_text: Called with each text message from the server when
            receive() reaches it, in its order among the binary messages
            (None: dropped).

    Raises:
        ValueError: For a URL that is not ``ws://``.
        OSError: If the connection fails; ConnectionError if the server
            refuses the upgrade.
    """

    def __init__(
        self,
        url: str,
        *,
        timeout: Optional[float] = 10.0,
        max_frame: int = DEFAULT_MAX_FRAME,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        max_queued: int = DEFAULT_MAX_QUEUED,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        on_text: Optional[Callable[[str], None]] = None,
    ) -> None:
        host, port, path = parse_ws_url(url)
        self.url = url
        self.timeout = timeout
        self.frame_timeout = frame_timeout
        self.on_text = on_text
        self._replies: deque[Any] = deque()  # binary messages (bytes) and text messages (str), as they came
        self._set_aside = SetAside(max_queued, max_queued_bytes)
        self._closed_by_server: Optional[str] = None
        self._broken: Optional[str] = None
        self._frame_began: Optional[float] = None
        # Frames sent from several threads at once go out one after another, never interleaved.
        self._send_lock = threading.Lock()
        self._reader = FrameReader(
            max_frame, masked=False, on_text=None, on_ping=self._ping, on_close=self._server_closed
        )
        self._socket = open_tcp_connection(host, port, timeout)
        try:
            self._peer: Address = self._socket.getpeername()
            self._handshake(host if ":" not in host else f"[{host}]", port, path)
        except BaseException:
            self._socket.close()
            raise

    def _handshake(self, host: str, port: int, path: str) -> None:
        handshake = ClientHandshake(self.url, host, port, path)
        self._socket.settimeout(self.timeout)
        try:
            self._socket.sendall(handshake.request)
            rest = None
            while rest is None:
                rest = handshake.feed(self._socket.recv(_CHUNK))
        except socket.timeout:
            raise TimeoutError(f"{self.url}: no handshake within {self.timeout} s") from None
        finally:
            self._socket.settimeout(None)
        if rest:
            self._replies.extend(self._reader.feed(rest))

    @property
    def remote_address(self) -> Address:
        """The address of the server."""
        return self._peer

    @property
    def dropped(self) -> int:
        """Replies dropped from a full queue while request() waited."""
        return self._set_aside.dropped

    # -- sending ------------------------------------------------------------------

    def _send_frame(self, frame: bytes) -> None:
        with self._send_lock:
            if self._broken is not None:
                raise ConnectionError(self._broken)
            self._socket.settimeout(self.timeout)
            try:
                self._socket.sendall(frame)
            except socket.timeout:
                # Part of a frame may have gone: the stream cannot carry another.
                self._broken = f"{self.url}: a send timed out after {self.timeout} s; the connection is unusable"
                raise TimeoutError(self._broken) from None
            finally:
                self._socket.settimeout(None)

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one binary message."""
        self._send_frame(masked_frame(OP_BINARY, check_packet(packet).to_datagram()))

    def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args``, as one binary message."""
        self._send_frame(masked_frame(OP_BINARY, message_datagram(address, args)))

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as one binary message, as they are."""
        self._send_frame(masked_frame(OP_BINARY, data))

    def send_text(self, text: str) -> None:
        """Send a text message (an OSCQuery command, say)."""
        self._send_frame(masked_frame(OP_TEXT, text.encode("utf-8")))

    # -- receiving ------------------------------------------------------------------

    def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next reply, decoded, and the server's address; None if none came within ``timeout``.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.ws.frames.WsProtocolError: When the server breaks the protocol.
            quillmere.stream.ConnectionTimeout: When a message begun did not come whole in time.
            OscError: When a reply does not decode (the next call reads on).
        """
        data = self.receive_datagram(timeout)
        if data is None:
            return None
        return decode_datagram(data, allow_missing_type_tags=True), self._peer

    def receive_datagram(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """Return the next binary message as it came; None if none came within
        ``timeout``. Text messages that come meanwhile go to ``on_text``.

        Raises:
            ConnectionError: When the server has closed the connection.
            quillmere.ws.frames.WsProtocolError: When the server breaks the protocol.
            quillmere.stream.ConnectionTimeout: When a message begun did not come whole in time.
        """
        deadline: Optional[float] = None
        while True:
            data = next_binary(self._set_aside, self._replies, self.on_text)
            if data is not None:
                return data
            if deadline is None:
                limit = self.timeout if timeout is None else timeout
                deadline = math.inf if limit is None else time.monotonic() + limit
            if time.monotonic() >= deadline:
                return None
            self._read(None if deadline == math.inf else deadline)

    def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the first reply message at ``reply_address``, as OscTcpClient.request()."""
        return await_reply(
            self._replies, self._set_aside, self._peer, self._read, lambda: self.send(message), reply_address, timeout
        )

    def _read(self, deadline: Optional[float]) -> None:
        if self._closed_by_server is not None:
            raise ConnectionError(self._closed_by_server)
        now = time.monotonic()
        due = None
        if self._frame_began is not None and self.frame_timeout is not None:
            due = self._frame_began + self.frame_timeout
            if now >= due:
                raise ConnectionTimeout(f"a WebSocket message incomplete after {self.frame_timeout:g} s")
        until = deadline if due is None or (deadline is not None and deadline < due) else due
        self._socket.settimeout(None if until is None else max(0.0, until - now))
        try:
            data = self._socket.recv(_CHUNK)
        except (socket.timeout, BlockingIOError):
            return
        finally:
            self._socket.settimeout(None)
        if not data:
            self._closed_by_server = "the server closed the connection"
            raise ConnectionError(self._closed_by_server)
        self._replies.extend(self._reader.feed(data))
        if self._reader.pending:
            if self._frame_began is None:
                self._frame_began = time.monotonic()
        else:
            self._frame_began = None
        if self._closed_by_server is not None and not self._replies:
            raise ConnectionError(self._closed_by_server)

    def _ping(self, payload: bytes) -> None:
        try:
            self._send_frame(masked_frame(OP_PONG, payload))
        except OSError:
            pass

    def _server_closed(self, code: Optional[int], reason: str) -> None:
        self._closed_by_server = f"the server closed the WebSocket ({code}{': ' + reason if reason else ''})"
        try:
            self._send_frame(masked_frame(OP_CLOSE, (code or CLOSE_NORMAL).to_bytes(2, "big")))
        except OSError:
            pass

    def close(self) -> None:
        """Send a close frame (1000) and close the connection."""
        if self._socket.fileno() < 0:
            return
        if self._closed_by_server is None and self._broken is None:
            try:
                self._socket.settimeout(0.5)
                self._socket.sendall(close_frame(CLOSE_NORMAL, masked=True))
            except OSError:
                pass
        self._socket.close()
