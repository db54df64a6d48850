"""One WebSocket connection of a server, without I/O.

A WsConnection is a quillmere.stream.StreamConnection whose frames are
WebSocket messages: the transport feeds it the peer's bytes and the passing
of time, and gives it ``transmit``, which queues bytes for the peer. First
comes an HTTP/1.1 request (read with h11): a WebSocket upgrade is answered
with 101 and the connection turns to frames; any other request goes to
``hooks.http`` (404 without hooks), and the connection stays open for the
next request if HTTP/1.1 keeps it alive. Then each binary message is an OSC
packet handed to the Receiver as a datagram from the peer (replies go back
as binary messages), each text message goes to ``hooks.text``, pings are
answered, and the peer's close is returned.

Bounds: the request head (``max_head`` bytes, else 431; ``frame_timeout``
seconds, else 408), a request body (``max_frame``, else 413), each message
(``max_frame`` payload bytes over its fragments, else close 1009), the
replies waiting (``max_unsent``, as for TCP) and the timers of TCP.
"""

from __future__ import annotations

import base64
import hashlib
import os
import time
from collections.abc import Iterable
from typing import Any, Callable, Optional

import h11

from ..framing import DEFAULT_MAX_FRAME
from ..receiver import Address, Receiver
from ..stream import (
    DEFAULT_FRAME_TIMEOUT,
    DEFAULT_MAX_UNSENT,
    ConnectionEvicted,
    ConnectionLost,
    ConnectionTimeout,
    StreamConnection,
)
from ..exceptions import OscError
from .frames import (
    CLOSE_GOING_AWAY,
    CLOSE_INTERNAL_ERROR,
    CLOSE_NORMAL,
    OP_PONG,
    FrameReader,
    WsProtocolError,
    binary_frame,
    close_frame,
    control_frame,
)

__all__ = ["WsConnection", "HttpError", "DEFAULT_MAX_HEAD", "accept_token"]

DEFAULT_MAX_HEAD = 16384
"""The largest HTTP request head taken (request line and headers), in bytes."""

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class HttpError(OscError):
    """An HTTP request that was refused: too large, too slow, or not HTTP."""


def accept_token(key: bytes) -> bytes:
    """The Sec-WebSocket-Accept value for a Sec-WebSocket-Key."""
    return base64.b64encode(hashlib.sha1(key.strip() + _GUID).digest())


class ClientHandshake:
    """A client's side of the WebSocket upgrade, without I/O: send
    ``request``, then feed() the server's bytes until it gives back what
    came after the 101 answer (the first frames, often none).

    Args:
        url: The URL, for the error texts.
        host: The Host header's host (an IPv6 address in brackets).
        port: The server's port.
        path: The request target.
    """

    __slots__ = ("url", "request", "_key", "_http")

    def __init__(self, url: str, host: str, port: int, path: str) -> None:
        self.url = url
        self._key = base64.b64encode(os.urandom(16))
        self._http = h11.Connection(h11.CLIENT)
        self.request: bytes = self._http.send(h11.Request(method="GET", target=path, headers=[
            ("Host", f"{host}:{port}"), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
            ("Sec-WebSocket-Key", self._key.decode()), ("Sec-WebSocket-Version", "13")])) or b""

    def feed(self, data: bytes) -> Optional[bytes]:
        """Take the server's next bytes (b"": it closed); None while the
        answer is incomplete, else the bytes that followed it.

        Raises:
            ConnectionError: When the server closed, refused the upgrade,
                answered with a bad Sec-WebSocket-Accept or not in HTTP.
        """
        if not data:
            raise ConnectionError(f"{self.url}: the server closed the connection during the handshake")
        http = self._http
        http.receive_data(data)
        try:
            while True:
                event = http.next_event()
                if event is h11.NEED_DATA:
                    return None
                if isinstance(event, h11.InformationalResponse) and event.status_code == 101:
                    if _header(event.headers, b"sec-websocket-accept") != accept_token(self._key):
                        raise ConnectionError(f"{self.url}: bad Sec-WebSocket-Accept from the server")
                    return bytes(http.trailing_data[0])
                if isinstance(event, (h11.Response, h11.InformationalResponse)):
                    raise ConnectionError(f"{self.url}: the server refused the WebSocket upgrade ({event.status_code})")
        except h11.RemoteProtocolError as exc:
            raise ConnectionError(f"{self.url}: bad handshake response: {exc}") from None


def _header(headers: Iterable[tuple[bytes, bytes]], name: bytes) -> bytes:
    return b", ".join(value for key, value in headers if key == name)


class WsConnection(StreamConnection):
    """The state of one WebSocket connection: handshake, messages, timers.

    Args:
        receiver: As for StreamConnection: binary messages go to it.
        peer: The address of the connection's peer.
        transmit: Queues bytes for the peer (the transport's write).
        hooks: What serves the rest (see quillmere.ws.server.OscWsServer),
            or None.
        ws_peer: The object handed to the hooks for this connection.
        max_frame: The largest message, in payload bytes.
        max_head: The largest HTTP request head, in bytes.
        frame_timeout, idle_timeout, max_unsent, clock: As for
            StreamConnection; ``frame_timeout`` also bounds a request head.
        on_hook_error: Called with the exception when a hook raises.

    Attributes:
        upgraded: Whether the handshake is done.
        finishing: True when the connection ends once its waiting bytes
            are sent (a close frame or an HTTP response was the last).
    """

    __slots__ = (
        "transmit",
        "hooks",
        "ws_peer",
        "max_head",
        "on_hook_error",
        "upgraded",
        "finishing",
        "_http",
        "_texts_taken",
        "_body",
        "_request",
        "_finish_began",
        "_frames",
    )

    def __init__(
        self,
        receiver: Receiver,
        peer: Address,
        transmit: Callable[[bytes], Any],
        hooks: Any = None,
        ws_peer: Any = None,
        *,
        max_frame: int = DEFAULT_MAX_FRAME,
        max_head: int = DEFAULT_MAX_HEAD,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        idle_timeout: Optional[float] = None,
        max_unsent: int = DEFAULT_MAX_UNSENT,
        clock: Callable[[], float] = time.monotonic,
        on_hook_error: Optional[Callable[[BaseException], None]] = None,
    ) -> None:
        super().__init__(
            receiver,
            peer,
            "size",
            max_frame=max_frame,
            frame_timeout=frame_timeout,
            idle_timeout=idle_timeout,
            max_unsent=max_unsent,
            clock=clock,
        )
        # Text messages come back among the binary ones, so that each reaches
        # its hook in the order the peer sent it.
        self._frames = FrameReader(max_frame, masked=True, on_text=None, on_ping=self._ping, on_close=self._peer_closed)
        self._texts_taken = 0
        # The stream connection reads its frames through this, as a decoder.
        self._decoder = self._frames  # type: ignore[assignment]
        self.transmit = transmit
        self.hooks = hooks
        self.ws_peer = ws_peer
        self.max_head = max_head
        self.on_hook_error = on_hook_error
        self.upgraded = False
        self.finishing = False
        self._http: Optional[h11.Connection] = h11.Connection(h11.SERVER, max_incomplete_event_size=max_head)
        self._body = 0
        self._request: Optional[h11.Request] = None
        self._finish_began = 0.0

    @property
    def framing(self) -> str:
        return "websocket"

    def frame(self, packet: bytes) -> bytes:
        """One binary message holding ``packet``."""
        return binary_frame(packet)

    # -- bytes in ---------------------------------------------------------------

    def data_received(self, data: bytes) -> bool:
        """Take bytes from the peer: the HTTP request, then WebSocket frames.

        Returns:
            False when the connection must close now (the reason has gone
            to the error handler unless the peer closed cleanly); True
            otherwise, ``finishing`` telling when it ends after its bytes.
        """
        if self.upgraded:
            if self.finishing:
                return self.closed_reason is None
            try:
                return super().data_received(data)
            finally:
                if self.closed_reason is None and self._frames.closed:
                    self._finish()
        if self.closed_reason is not None or self.finishing:
            return self.closed_reason is None
        now = self._clock()
        self._last_byte = now
        if self._frame_began is None:
            self._frame_began = now  # the head is timed like a frame
        http = self._http
        assert http is not None
        try:
            http.receive_data(data)
            self._read_requests(http)
        except h11.RemoteProtocolError as exc:
            status = exc.error_status_hint
            self._refuse(status, HttpError(f"bad HTTP request ({status}): {exc}"))
            return self.closed_reason is None
        if self.upgraded:
            self._frame_began = None
            rest = bytes(http.trailing_data[0])
            self._http = None
            if rest:
                return self.data_received(rest)
        return self.closed_reason is None

    def _read_requests(self, http: h11.Connection) -> None:
        # Responses past max_unsent pause the connection: pipelined requests
        # wait (in h11's buffer, at most one read) until the peer reads.
        while not self.finishing and not self.upgraded and not self._hold:
            event = http.next_event()
            if event is h11.NEED_DATA or event is h11.PAUSED or isinstance(event, h11.ConnectionClosed):
                return
            if isinstance(event, h11.Request):
                self._body = 0
                # h11 bounds a head that comes in pieces; one that came whole is measured here.
                size = len(event.target) + sum(len(k) + len(v) + 4 for k, v in event.headers) + 16
                if size > self.max_head:
                    self._refuse(431, HttpError(f"HTTP request head of {size} bytes or more; the limit is {self.max_head}"))
                    return
                if self._is_upgrade(event):
                    self._upgrade(event)
                    return
                self._request = event
            elif isinstance(event, h11.Data):
                self._body += len(event.data)
                if self._body > self._frames.max_frame:
                    self._refuse(413, HttpError(f"HTTP request body above {self._frames.max_frame} bytes"))
                    return
            elif isinstance(event, h11.EndOfMessage):
                assert self._request is not None
                self._respond(http, self._request)

    @staticmethod
    def _is_upgrade(request: h11.Request) -> bool:
        headers = list(request.headers)
        return (
            b"websocket" in _header(headers, b"upgrade").lower()
            and b"upgrade" in _header(headers, b"connection").lower()
        )

    def _upgrade(self, request: h11.Request) -> None:
        headers = list(request.headers)
        key = _header(headers, b"sec-websocket-key")
        if request.method != b"GET" or _header(headers, b"sec-websocket-version") != b"13" or len(key) != 24:
            self._refuse(400, HttpError("bad WebSocket upgrade HTTP request: GET, version 13 and a key are needed"))
            return
        self.transmit(
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept_token(key) + b"\r\n\r\n"
        )
        self.upgraded = True
        self._call_hook("opened")

    def _respond(self, http: h11.Connection, request: h11.Request) -> None:
        status, headers, body = 404, [], b""
        hooks = self.hooks
        if hooks is not None:
            try:
                status, headers, body = hooks.http(request.method.decode("ascii"), request.target.decode("latin-1"),
                                                   list(request.headers))
            except Exception as exc:  # a hook that fails gives 500; the server goes on
                self._hook_failed(exc)
                status, headers, body = 500, [], b""
        try:
            response = h11.Response(
                status_code=status,
                headers=[*headers, ("Content-Length", str(len(body)))],
                reason=_REASONS.get(status, "").encode(),
            )
            out = http.send(response)
            if body and request.method != b"HEAD":
                out += http.send(h11.Data(data=bytes(body)))
            out += http.send(h11.EndOfMessage())
        except Exception as exc:  # what the hook returned is not a response: 500, and this connection ends
            self._hook_failed(exc)
            http.send_failed()
            self._refuse(500, HttpError(f"bad HTTP response from the hooks: {exc!r}"), report=False)
            return
        self.transmit(out)
        if http.our_state is h11.MUST_CLOSE or http.their_state is h11.MUST_CLOSE:
            self._finish()
        else:
            http.start_next_cycle()
            self._frame_began = self._clock() if http.trailing_data[0] else None

    def _refuse(self, status: int, reason: OscError, report: bool = True) -> None:
        """Answer ``status`` with no body, then end the connection."""
        line = f"HTTP/1.1 {status} {_REASONS.get(status, 'Error')}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        self.transmit(line.encode())
        self.finishing = True
        self.closed_reason = reason
        self._hold = True
        if report:
            self.receiver._report_bad(b"", self.peer, reason)

    # -- messages other than OSC --------------------------------------------------

    def _dispatch(self, packets: list[Any]) -> None:
        if self._frames.texts == self._texts_taken:
            super()._dispatch(packets)  # OSC alone, the common case
            return
        start = 0
        for index, item in enumerate(packets):
            if type(item) is not str:
                continue
            if start < index:
                super()._dispatch(packets[start:index])
                if self._hold:  # paused: what is left waits its turn, texts too
                    if self.closed_reason is None:
                        self._backlog += packets[index:]
                    return
            self._texts_taken += 1
            self._text(item)
            start = index + 1
        if start < len(packets):
            super()._dispatch(packets[start:])

    def _text(self, text: str) -> None:
        self.last_frame = self._clock()
        self._call_hook("text", text)

    def _ping(self, payload: bytes) -> None:
        self.transmit(control_frame(OP_PONG, payload))

    def _peer_closed(self, code: Optional[int], reason: str) -> None:
        self.transmit(close_frame(CLOSE_NORMAL if code is None else code))
        self._finish()

    def _finish(self) -> None:
        """End once the bytes queued are sent: read nothing more meanwhile."""
        if not self.finishing:
            self.finishing = True
            self._finish_began = self._clock()

    @property
    def reading(self) -> bool:
        return not self._hold and not self._backlog and not self.finishing

    def replies_sent(self, waiting: int) -> bool:
        going = super().replies_sent(waiting)
        http = self._http
        if going and http is not None and not self._hold and not self.finishing:
            try:
                self._read_requests(http)  # those pipelined while paused
            except h11.RemoteProtocolError as exc:
                self._refuse(exc.error_status_hint, HttpError(f"bad HTTP request: {exc}"))
        return self.closed_reason is None

    def deadline(self) -> Optional[float]:
        if self.finishing and self.closed_reason is None:
            return None if self.frame_timeout is None else self._finish_began + self.frame_timeout
        return super().deadline()

    def _call_hook(self, name: str, *args: Any) -> None:
        hooks = self.hooks
        if hooks is None:
            return
        try:
            getattr(hooks, name)(self.ws_peer, *args)
        except Exception as exc:  # reported; the connection goes on
            self._hook_failed(exc)

    def _hook_failed(self, exc: BaseException) -> None:
        if self.on_hook_error is not None:
            self.on_hook_error(exc)
        else:
            self.receiver._report_bad(b"", self.peer, OscError(f"a WebSocket hook failed: {exc!r}"))

    # -- the end ----------------------------------------------------------------

    def close_with(self, code: int, reason: OscError) -> None:
        """Send a close frame with ``code``, then end once it is sent; ``reason`` is reported."""
        if self.closed_reason is not None:
            return
        if self.upgraded:
            self.transmit(close_frame(code))
        self._finish()
        self._close(b"", reason)

    def close_cleanly(self) -> None:
        """Send a normal close (1000) and end once it is sent, without a report."""
        if self.closed_reason is not None or self.finishing:
            return
        if self.upgraded:
            self.transmit(close_frame(CLOSE_NORMAL))
        self._finish()

    def connection_lost(self, exc: Optional[BaseException] = None) -> None:
        if self.closed_reason is None and exc is None and (self.finishing or not self.upgraded):
            # Gone after its close frame or between HTTP requests: a clean end.
            if not self._frames.pending and self._frame_began is None:
                self.closed_reason = ConnectionLost("connection closed by the peer")
                self._hold = True
                self._backlog.clear()
                return
        super().connection_lost(exc)

    def check_timeouts(self, now: Optional[float] = None) -> bool:
        if self.closed_reason is not None:
            return False
        if now is None:
            now = self._clock()
        if self.finishing:
            if self.frame_timeout is not None and now - self._finish_began >= self.frame_timeout:
                self._close(b"", ConnectionTimeout(
                    f"peer did not read the last {self._waiting} bytes in {self.frame_timeout:g} s; closing"))
                return False
            return True
        if not self.upgraded:
            if (
                self._frame_began is not None
                and self.frame_timeout is not None
                and now - self._frame_began >= self.frame_timeout
            ):
                self._refuse(408, ConnectionTimeout(f"HTTP request head incomplete after {self.frame_timeout:g} s"))
                return False
        return super().check_timeouts(now)

    def _close(self, data: bytes, reason: OscError) -> None:
        if self.upgraded and not self.finishing:
            code = reason.code if isinstance(reason, WsProtocolError) else CLOSE_INTERNAL_ERROR
            if isinstance(reason, (ConnectionTimeout, ConnectionEvicted)):
                code = CLOSE_GOING_AWAY
            if not isinstance(reason, ConnectionLost):
                self.transmit(close_frame(code))
        super()._close(data, reason)


_REASONS = {
    400: "Bad Request",
    200: "OK",
    204: "No Content",
    404: "Not Found",
    405: "Method Not Allowed",
    408: "Request Timeout",
    413: "Content Too Large",
    414: "URI Too Long",
    431: "Request Header Fields Too Large",
    500: "Internal Server Error",
}
