"""OSC over WebSocket: one binary message per OSC packet (osc.js's convention).

Needs the ``ws`` extra (h11): ``pip install quillmere[ws]``.
The threaded server and client are here; the asyncio ones are
quillmere.aio.AsyncOscWsServer and AsyncOscWsClient.
"""

from .client import OscWsClient
from .connection import WsConnection
from .frames import WsProtocolError
from .server import OscWsServer, WsPeer

__all__ = [
    "AsyncOscWsClient",
    "AsyncOscWsServer",
    "OscWsClient",
    "OscWsServer",
    "WsConnection",
    "WsPeer",
    "WsProtocolError",
]


def __getattr__(name: str) -> object:
    if name in ("AsyncOscWsServer", "AsyncOscWsClient"):
        from . import aio

        return getattr(aio, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
