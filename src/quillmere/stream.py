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
"""

from __future__ import annotations

import time
from typing import Callable, Optional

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
from .receiver import Address, Receiver

__all__ = ["StreamConnection", "ConnectionTimeout", "ConnectionLost", "DEFAULT_FRAME_TIMEOUT"]

# A frame begun must be complete within this many seconds.
DEFAULT_FRAME_TIMEOUT = 10.0
"""Seconds a frame begun may take to arrive whole, by default."""


class ConnectionTimeout(OscError):
    """A peer stalled in the middle of a frame, or sent nothing for too long."""


class ConnectionLost(OscError):
    """The peer reset the connection, or closed it in the middle of a frame."""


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
        frame_timeout: Seconds a frame begun may take to complete (None:
            no limit).
        idle_timeout: Seconds without any byte before the connection is
            closed (None: never).
        clock: The clock the timeouts go by, in seconds.

    Attributes:
        closed_reason: None while the connection is open, then why it
            ended; every reason but a clean close by the peer (between
            frames) has gone to the error handler.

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
        "_clock",
        "_last_byte",
        "_frame_began",
        "closed_reason",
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
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.receiver = receiver
        self.peer = peer
        self._decoder = make_decoder(framing, max_frame)
        self._framing = framing
        self.frame_timeout = frame_timeout
        self.idle_timeout = idle_timeout
        self._clock = clock
        self._last_byte = clock()
        self._frame_began: Optional[float] = None
        self.closed_reason: Optional[OscError] = None

    @property
    def framing(self) -> str:
        """The framing replies are written in: "size" or "slip"."""
        if isinstance(self._decoder, AutoDecoder):
            return self._decoder.framing or "size"
        return self._framing

    def frame(self, packet: bytes) -> bytes:
        """Frame ``packet`` for this connection, in the framing replies are written in."""
        return frame_encoder(self.framing)(packet)

    def data_received(self, data: bytes) -> bool:
        """Take bytes from the peer and dispatch the packets they complete.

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
            self._dispatch(exc.packets)
            if self.closed_reason is None:
                self._close(data, exc)
            return False
        if packets:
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
        for packet in packets:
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
            if self.closed_reason is not None:
                return  # a reply could not be sent and the transport gave up the connection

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
            return
        self._close(b"", reason)

    def abort(self, reason: OscError) -> None:
        """End the connection for ``reason``, which goes to the error handler.

        This is for the transport's own reasons, such as a peer that does not
        read; nothing happens if the connection has ended already.

        Args:
            reason: Why the connection ends.
        """
        if self.closed_reason is None:
            self._close(b"", reason)

    def deadline(self) -> Optional[float]:
        """Return when (on the clock given) a timeout may end this connection, or None."""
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
        self.receiver._report_bad(data, self.peer, reason)
