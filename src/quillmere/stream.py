"""One stream (TCP) connection of a server, without I/O.

A StreamConnection is fed the bytes a peer sends and the passing of time. It
cuts them into packets with the connection's framing and hands each to the
server's Receiver as a datagram from that peer; it says when the connection
must close: the framing broke, a frame stalled half-way, or the peer stayed
silent too long; the transport tells it when the peer closed or reset the
connection. Each such end is reported through the Receiver's error handler
with a clear reason. The threaded and the asyncio TCP servers are adapters
around it.

A frame above ``DEPTH_CHECK_SIZE`` whose arrays nest deeper than the encoder
writes is refused before it is decoded (framing.arrays_too_deep): decoding
it could cost some 90 bytes of memory per byte. The connection goes on.

Replies that the peer does not read pile up in the transport. Past
``max_unsent`` bytes waiting, the connection stops handing packets to the
Receiver (the transport stops reading it) until the peer has read them
down to ``max_unsent``; a peer that reads nothing at all for
``frame_timeout`` is closed. So a peer costs at most ``max_unsent`` plus
one reply, and a peer that pipelines requests as fast as it reads its
replies is served whole.

At a server's connection limit, EvictionOrder picks the connection that
gives its place to a new one: a peer that has not sent one whole frame
first, so that silent connections cannot lock the server.
"""

from __future__ import annotations

import time
from typing import Callable, Iterable, Optional

from .exceptions import OscError
from .framing import (
    DEFAULT_MAX_FRAME,
    DEPTH_CHECK_SIZE,
    MAX_ARRAY_DEPTH,
    AutoDecoder,
    FramingError,
    arrays_too_deep,
    frame_encoder,
    make_decoder,
)
from .receiver import Address, Receiver, format_address

__all__ = [
    "StreamConnection",
    "EvictionOrder",
    "ConnectionTimeout",
    "ConnectionLost",
    "ConnectionEvicted",
    "DEFAULT_FRAME_TIMEOUT",
    "DEFAULT_EVICT_AFTER",
    "DEFAULT_MAX_UNSENT",
]

# A frame begun must be complete within this many seconds.
DEFAULT_FRAME_TIMEOUT = 10.0
"""Seconds a frame begun may take to arrive whole, by default."""
DEFAULT_EVICT_AFTER = 60.0
"""Seconds without a whole frame after which a connection that has sent one
may be closed to make room for a new one, by default."""
DEFAULT_MAX_UNSENT = 1 << 20
"""Bytes of replies that may wait for a peer to read them before its
requests are no longer read, by default."""


class ConnectionTimeout(OscError):
    """A peer stalled in the middle of a frame, or sent nothing for too long."""


class ConnectionLost(OscError):
    """The peer reset the connection, or closed it in the middle of a frame."""


class ConnectionEvicted(OscError):
    """The connection was closed to make room for a new one, at the server's connection limit."""


class StreamConnection:
    """The state of one connection: its decoder, its framing for replies, its timers.

    Args:
        receiver: The server's Receiver: it gets each packet as a datagram
            from ``peer``, and each end of the connection as an error.
        peer: The address of the connection's peer.
        framing: "size", "slip" or "auto" (detected from the first byte;
            replies go out in the framing detected, and as size-prefixed
            frames before the first byte has come).
        max_frame: The largest frame taken, in bytes.
        frame_timeout: Seconds a frame begun may take to complete, and
            seconds a peer may read none of its waiting replies (None: no
            limit).
        idle_timeout: Seconds without any byte before the connection is
            closed (None: never).
        max_unsent: Bytes of replies that may wait for the peer; past it,
            no packet is handed on until the peer has read them down to it.
        clock: The clock the timeouts go by, in seconds.

    Attributes:
        closed_reason: None while the connection is open, then why it
            ended; every reason but a clean close by the peer (between
            frames) has gone to the error handler.
        opened: When the connection was made, on the clock given.
        last_frame: When the last whole frame came, on the clock given
            (None: none yet).

    Raises:
        ValueError: For an unknown ``framing``.
    """

    __slots__ = (
        "receiver",
        "peer",
        "_decoder",
        "_framing",
        "frame_timeout",
        "idle_timeout",
        "max_unsent",
        "_clock",
        "_last_byte",
        "_frame_began",
        "closed_reason",
        "opened",
        "last_frame",
        "_hold",
        "_paused",
        "_stalled_since",
        "_waiting",
        "_backlog",
    )

    def __init__(
        self,
        receiver: Receiver,
        peer: Address,
        framing: str = "auto",
        *,
        max_frame: int = DEFAULT_MAX_FRAME,
        frame_timeout: Optional[float] = DEFAULT_FRAME_TIMEOUT,
        idle_timeout: Optional[float] = None,
        max_unsent: int = DEFAULT_MAX_UNSENT,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.receiver = receiver
        self.peer = peer
        self._decoder = make_decoder(framing, max_frame)
        self._framing = framing
        self.frame_timeout = frame_timeout
        self.idle_timeout = idle_timeout
        self.max_unsent = max_unsent
        self._clock = clock
        self._last_byte = self.opened = clock()
        self.last_frame: Optional[float] = None
        self._frame_began: Optional[float] = None
        self.closed_reason: Optional[OscError] = None
        # One flag for the dispatch loop to look at: closed, or waiting for the peer to read.
        self._hold = False
        self._paused = False
        self._stalled_since = 0.0
        self._waiting = 0
        # Packets read before the pause and not yet handed on: at most one read's worth.
        self._backlog: list[bytes] = []

    @property
    def framing(self) -> str:
        """The framing replies are written in: "size" or "slip"."""
        if isinstance(self._decoder, AutoDecoder):
            return self._decoder.framing or "size"
        return self._framing

    @property
    def reading(self) -> bool:
        """Whether the transport should read the peer's bytes now.

        False once closed, and while replies wait for the peer beyond
        ``max_unsent`` (or packets read before that wait their turn).
        """
        return not self._hold and not self._backlog

    def frame(self, packet: bytes) -> bytes:
        """Frame ``packet`` for this connection, in the framing replies are written in."""
        return frame_encoder(self.framing)(packet)

    def data_received(self, data: bytes) -> bool:
        """Take bytes from the peer and dispatch the packets they complete.

        Packets after a reply that pushes the replies waiting past
        ``max_unsent`` are kept, and dispatched when the peer has read.

        Args:
            data: The bytes, as they came.

        Returns:
            False when the connection must close (the reason has gone to the
            error handler and is kept in ``closed_reason``), else True.
        """
        if self.closed_reason is not None:
            return False
        now = self._clock()
        self._last_byte = now
        try:
            packets = self._decoder.feed(data)
        except FramingError as exc:
            # The packets before the break were well framed: they count.
            if exc.packets:
                self.last_frame = now
            self._dispatch(exc.packets)
            if self.closed_reason is None:
                self._close(data, exc)
            return False
        if packets:
            self.last_frame = now
            if self._hold or self._backlog:
                self._backlog += packets  # read while paused: they wait their turn
            else:
                self._dispatch(packets)
        if self._decoder.pending:
            if self._frame_began is None or packets:
                self._frame_began = now
        else:
            self._frame_began = None
        return self.closed_reason is None

    def _dispatch(self, packets: list[bytes]) -> None:
        receive = self.receiver.datagram_received
        peer = self.peer
        remaining = iter(packets)
        for packet in remaining:
            if len(packet) > DEPTH_CHECK_SIZE and arrays_too_deep(packet):
                self.receiver._report_bad(
                    packet,
                    peer,
                    OscError(
                        f"OSC frame of {len(packet)} bytes with arrays nested deeper than "
                        f"{MAX_ARRAY_DEPTH} levels; refused without decoding"
                    ),
                )
                continue
            receive(packet, peer)
            if self._hold:
                if self.closed_reason is None:
                    self._backlog.extend(remaining)  # paused: the rest waits for the peer to read
                return

    # -- replies waiting for the peer ----------------------------------------------

    def replies_queued(self, waiting: int) -> None:
        """Tell the connection that a reply was queued and ``waiting`` bytes now wait.

        Past ``max_unsent`` the connection pauses: no further packet is
        dispatched, ``reading`` turns False, and the peer has
        ``frame_timeout`` seconds to read something.
        """
        self._waiting = waiting
        if waiting > self.max_unsent and not self._paused:
            self._paused = self._hold = True
            self._stalled_since = self._clock()

    def replies_sent(self, waiting: int) -> bool:
        """Tell the connection that the peer has read some replies and ``waiting`` bytes still wait.

        At ``max_unsent`` or less, a paused connection goes on: the packets
        kept are dispatched (which may pause it again).

        Returns:
            False when the connection must close (a reply failed), else True.
        """
        self._waiting = waiting
        if not self._paused:
            return self.closed_reason is None
        now = self._clock()
        self._stalled_since = now
        if waiting > self.max_unsent:
            return True
        self._paused = False
        self._hold = self.closed_reason is not None
        # The timers of the frames stood still while the server did not read.
        self._last_byte = now
        if self._frame_began is not None:
            self._frame_began = now
        while self._backlog and not self._hold:
            packets, self._backlog = self._backlog, []
            self._dispatch(packets)
        return self.closed_reason is None

    def refuse_reply(self, waiting: int) -> Optional[BlockingIOError]:
        """Return why a reply must be dropped when ``waiting`` bytes wait already, or None.

        Replies are taken while at most ``max_unsent`` bytes wait, so the
        peer costs at most that plus one reply.
        """
        if waiting <= self.max_unsent:
            return None
        return BlockingIOError(
            f"the peer of {format_address(self.peer)} is not reading its replies: {waiting} bytes wait "
            f"to be sent, the limit is {self.max_unsent}; reply dropped"
        )

    # -- the end ------------------------------------------------------------

    def connection_lost(self, exc: Optional[BaseException] = None) -> None:
        """Tell the connection that it has ended, closed by the peer or failed.

        The end is reported unless the peer closed the connection cleanly,
        between two frames.

        Args:
            exc: None when the peer closed the connection, else why it
                failed (such as ConnectionResetError).
        """
        if self.closed_reason is not None:
            return
        if exc is not None:
            reason = ConnectionLost(f"connection lost: {exc}")
            reason.__cause__ = exc
        elif self._decoder.pending:
            reason = ConnectionLost(
                f"connection closed in the middle of an OSC frame ({self._decoder.pending} bytes received)"
            )
        else:
            self.closed_reason = ConnectionLost("connection closed by the peer")
            self._hold = True
            self._backlog.clear()
            return
        self._close(b"", reason)

    def abort(self, reason: OscError) -> None:
        """End the connection for ``reason``, which goes to the error handler.

        This is for the transport's own reasons, such as a new connection
        that takes this one's place; nothing happens if the connection has
        ended already.

        Args:
            reason: Why the connection ends.
        """
        if self.closed_reason is None:
            self._close(b"", reason)

    def deadline(self) -> Optional[float]:
        """Return when (on the clock given) a timeout may end this connection, or None."""
        if self._paused:
            # Nothing is read meanwhile: only the peer's reading is timed.
            return None if self.frame_timeout is None else self._stalled_since + self.frame_timeout
        times = []
        if self._frame_began is not None and self.frame_timeout is not None:
            times.append(self._frame_began + self.frame_timeout)
        if self.idle_timeout is not None:
            times.append(self._last_byte + self.idle_timeout)
        return min(times) if times else None

    def check_timeouts(self, now: Optional[float] = None) -> bool:
        """Check the connection's timeouts.

        Args:
            now: The time on the clock given (None: read it).

        Returns:
            False (after reporting why) when a timeout ends the connection,
            or when it has ended already; else True.
        """
        if self.closed_reason is not None:
            return False
        if now is None:
            now = self._clock()
        if self._paused:
            if self.frame_timeout is not None and now - self._stalled_since >= self.frame_timeout:
                self._close(
                    b"",
                    ConnectionTimeout(
                        f"peer does not read its replies: nothing read for {self.frame_timeout:g} s, "
                        f"{self._waiting} bytes wait to be sent; closing the connection"
                    ),
                )
                return False
            return True
        if (
            self._frame_began is not None
            and self.frame_timeout is not None
            and now - self._frame_began >= self.frame_timeout
        ):
            self._close(
                b"",
                ConnectionTimeout(
                    f"OSC frame incomplete after {self.frame_timeout:g} s "
                    f"({self._decoder.pending} bytes received); closing the connection"
                ),
            )
            return False
        if self.idle_timeout is not None and now - self._last_byte >= self.idle_timeout:
            self._close(b"", ConnectionTimeout(f"nothing received for {self.idle_timeout:g} s; closing the connection"))
            return False
        return True

    def _close(self, data: bytes, reason: OscError) -> None:
        self.closed_reason = reason
        self._hold = True
        self._backlog.clear()
        self.receiver._report_bad(data, self.peer, reason)


class EvictionOrder:
    """Which connection gives its place to a new one when a server is full.

    First, of the connections that have not yet sent one whole frame, the
    one open longest: a peer that sends nothing, or a byte now and then,
    shows nothing and costs a newcomer nothing to replace. Failing that, the
    connection silent longest (counted from its last whole frame), if it has
    been silent ``evict_after`` seconds; failing that, none, and the new
    connection is refused. So a connection that sends a frame more often
    than every ``evict_after`` seconds is never closed for a newcomer, and
    keeping newcomers out takes a whole frame on every connection that often.

    The transport tells it of every connection opened and closed.

    Args:
        evict_after: Seconds without a whole frame after which a connection
            that has sent one may be replaced (None: never).
    """

    __slots__ = ("evict_after", "_unframed", "_none_before")

    def __init__(self, evict_after: Optional[float] = DEFAULT_EVICT_AFTER) -> None:
        self.evict_after = evict_after
        # Connections not yet known to have sent a whole frame, oldest first.
        self._unframed: dict[StreamConnection, None] = {}
        # No connection that has sent a frame can be replaced before this:
        # last frames only move forward, so this stays true as time passes.
        self._none_before = float("-inf")

    def opened(self, connection: StreamConnection) -> None:
        """A connection was opened."""
        self._unframed[connection] = None

    def closed(self, connection: StreamConnection) -> None:
        """A connection was closed."""
        self._unframed.pop(connection, None)

    def choose(self, connections: Iterable[StreamConnection], now: float) -> Optional[StreamConnection]:
        """Return the connection to close for a new one, or None to refuse the new one.

        Args:
            connections: Every connection open.
            now: The time, on the connections' clock.
        """
        unframed = self._unframed
        while unframed:
            oldest = next(iter(unframed))
            del unframed[oldest]  # each is looked at once here: the work per newcomer stays constant
            if oldest.last_frame is None and oldest.closed_reason is None:
                return oldest
        if self.evict_after is None or now < self._none_before:
            return None
        silent: Optional[StreamConnection] = None
        since = float("inf")
        for connection in connections:
            last = connection.last_frame
            if last is not None and last < since:
                silent, since = connection, last
        if silent is None:
            return None
        if now - since >= self.evict_after:
            return silent
        self._none_before = since + self.evict_after
        return None

    @staticmethod
    def reason(connection: StreamConnection, newcomer: Address, now: float) -> ConnectionEvicted:
        """Why ``connection`` is closed for a connection from ``newcomer``, for the error handler."""
        if connection.last_frame is None:
            how = f"no whole OSC frame in the {now - connection.opened:.3g} s since it opened"
        else:
            how = f"no OSC frame for {now - connection.last_frame:.3g} s"
        return ConnectionEvicted(
            f"connection closed to make room for one from {format_address(newcomer)}: {how}"
        )
