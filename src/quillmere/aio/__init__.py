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

from .serving import DEFAULT_MAX_PENDING_HANDLERS, DEFAULT_MAX_QUEUED, DEFAULT_MAX_UNSENT, DEFAULT_STOP_GRACE
from .tcp import AsyncOscTcpClient, AsyncOscTcpServer
from .udp import AsyncOscUdpClient, AsyncOscUdpServer

__all__ = [
    "AsyncOscTcpClient",
    "AsyncOscWsClient",
    "AsyncOscWsServer",
    "AsyncOscTcpServer",
    "AsyncOscUdpClient",
    "AsyncOscUdpServer",
    "DEFAULT_MAX_PENDING_HANDLERS",
    "DEFAULT_MAX_QUEUED",
    "DEFAULT_MAX_UNSENT",
    "DEFAULT_STOP_GRACE",
]


def __getattr__(name: str) -> object:
    # The WebSocket classes need the ws extra: imported when first asked for.
    if name in ("AsyncOscWsServer", "AsyncOscWsClient"):
        from ..ws import aio

        return getattr(aio, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
