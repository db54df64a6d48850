"""What every client shares for request(): finding the reply in a packet,
and keeping the packets that came meanwhile for receive(), within bounds.

No I/O here: the clients read, and hand what they read to these.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Awaitable, Callable
from typing import Any, Optional

from .osc import OscBundle, OscMessage, OscPacket, decode_datagram

__all__ = [
    "DEFAULT_MAX_QUEUED",
    "DEFAULT_MAX_QUEUED_BYTES",
    "SetAside",
    "await_reply",
    "await_reply_async",
    "find_reply",
    "reply_in",
    "set_aside_all",
]

DEFAULT_MAX_QUEUED = 1024
"""Packets a client keeps for receive() while request() waits, by default."""
DEFAULT_MAX_QUEUED_BYTES = 16 * 1024 * 1024
"""Bytes of packets a TCP client keeps for receive() while request() waits, by default."""


def find_reply(packet: OscPacket, address: str | int) -> Optional[OscMessage]:
    """Return the first message of ``packet`` whose address is ``address``:
    the packet itself, or a message inside it when it is a bundle (depth
    first, in order), else None.

    The decoder bounds how deep bundles nest, so the walk is bounded too.
    """
    if isinstance(packet, OscMessage):
        return packet if packet.address == address else None
    stack = [iter(packet.contents)]
    while stack:
        for element in stack[-1]:
            if isinstance(element, OscBundle):
                stack.append(iter(element.contents))
                break
            if element.address == address:
                return element
        else:
            stack.pop()
    return None


def reply_in(data: bytes, address: str | int) -> Optional[OscMessage]:
    """The reply inside a datagram or frame, as find_reply(); None for one
    that does not decode too (receive() reports it when its turn comes)."""
    try:
        packet = decode_datagram(data, allow_missing_type_tags=True)
    except Exception:  # OscError, or a text that is not UTF-8
        return None
    return find_reply(packet, address)


class SetAside:
    """Packets read while a request() waited, as they came (raw bytes and
    sender), oldest first, for receive() to return later.

    Bounded in packets and in bytes: past either bound the oldest is dropped
    and counted in ``dropped``, as a client that is not reading wants the
    latest state rather than the first.
    """

    __slots__ = ("max_packets", "max_bytes", "dropped", "_items", "_bytes")

    def __init__(self, max_packets: int, max_bytes: int) -> None:
        if max_packets < 1:
            raise ValueError("max_queued must be at least 1")
        self.max_packets = max_packets
        self.max_bytes = max_bytes
        self.dropped = 0
        self._items: deque[tuple[bytes, Any]] = deque()
        self._bytes = 0

    def __len__(self) -> int:
        return len(self._items)

    def push(self, data: bytes, sender: Any) -> None:
        items = self._items
        items.append((data, sender))
        self._bytes += len(data)
        while len(items) > self.max_packets or (self._bytes > self.max_bytes and len(items) > 1):
            old, _sender = items.popleft()
            self._bytes -= len(old)
            self.dropped += 1

    def pop(self) -> tuple[bytes, Any]:
        data, sender = self._items.popleft()
        self._bytes -= len(data)
        return data, sender


def await_reply(
    replies: deque[bytes],
    set_aside: SetAside,
    peer: Any,
    read: Callable[[Optional[float]], None],
    send: Callable[[], None],
    reply_address: str | int,
    timeout: float,
) -> OscMessage:
    """A stream client's request(): what was read before is set aside, then
    ``send()``, then ``read(deadline)`` until a packet in ``replies`` holds a
    message at ``reply_address``; the others are set aside, for receive().

    Raises:
        TimeoutError: When no reply came within ``timeout`` seconds.
    """
    deadline = time.monotonic() + timeout
    set_aside_all(replies, set_aside, peer)
    read(0.0)  # what had come before the send, too
    set_aside_all(replies, set_aside, peer)
    send()
    while True:
        reply = take_reply(replies, set_aside, peer, reply_address)
        if reply is not None:
            return reply
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no {reply_address} reply within {timeout} s")
        read(deadline)


async def await_reply_async(
    replies: deque[bytes],
    set_aside: SetAside,
    peer: Any,
    read_now: Callable[[], Awaitable[None]],
    read: Callable[[Optional[float]], Awaitable[bool]],
    send: Callable[[], Awaitable[None]],
    reply_address: str | int,
    timeout: float,
) -> OscMessage:
    """An asyncio stream client's request(), as await_reply(): ``read_now()``
    takes what the stream holds already, ``read(deadline)`` reads once and
    is False once the deadline has passed with nothing read.

    Raises:
        TimeoutError: When no reply came within ``timeout`` seconds.
    """
    deadline = time.monotonic() + timeout
    set_aside_all(replies, set_aside, peer)
    await read_now()  # what came before the send is no reply to it
    set_aside_all(replies, set_aside, peer)
    await send()
    while True:
        reply = take_reply(replies, set_aside, peer, reply_address)
        if reply is not None:
            return reply
        # Checked here too: a read of bytes already there ends past the deadline.
        if time.monotonic() >= deadline or not await read(deadline):
            raise TimeoutError(f"no {reply_address} reply within {timeout} s")


def take_reply(replies: deque[bytes], set_aside: SetAside, peer: Any, reply_address: str | int) -> Optional[OscMessage]:
    """The reply at ``reply_address`` from the packets read, if one came;
    those before it are set aside, for receive()."""
    while replies:
        data = replies.popleft()
        reply = reply_in(data, reply_address)
        if reply is not None:
            return reply
        set_aside.push(data, peer)
    return None


def set_aside_all(replies: deque[bytes], set_aside: SetAside, peer: Any) -> None:
    """Move every packet read and not yet returned to ``set_aside``."""
    while replies:
        set_aside.push(replies.popleft(), peer)
