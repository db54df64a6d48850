"""OSCQuery: an application's OSC address space, described and served.

``OscQueryTree`` describes methods where they are mapped on a Dispatcher
and keeps their values; ``OscQueryServer`` serves it (HTTP and WebSocket on
one port, OSC on another, mDNS if asked); ``OscQueryHooks`` serves it over
HTTP and WebSocket through a quillmere.ws server (``OscQueryHttp`` and
``ListenState`` are its two halves, usable alone); ``OscQueryClient`` reads
another application's tree, ``QueryMirror`` keeps a copy of it up to date
from what its WebSocket sends, and ``QueryListener`` does so on a thread,
over the WebSocket (``AsyncQueryListener`` on an asyncio loop).
``quillmere.query.mdns`` announces services and finds them by mDNS. The
``query`` extra installs what serving and mDNS need (h11, zeroconf); the
tree, its JSON, HTTP and LISTEN logic and the client need nothing beyond
the standard library. quillmere itself does not import this subpackage.
"""

from .client import HostInfo, OscQueryClient, QueryMirror, QueryNode
from .errors import OscQueryError
from .hooks import OscQueryHooks
from .http import OscQueryHttp
from .listen import ListenState
from .listener import AsyncQueryListener, QueryListener
from .server import OscQueryServer
from .tree import OscNode, OscQueryTree, Range

__all__ = [
    "AsyncQueryListener",
    "HostInfo",
    "ListenState",
    "OscNode",
    "OscQueryClient",
    "OscQueryError",
    "OscQueryHooks",
    "OscQueryHttp",
    "OscQueryServer",
    "OscQueryTree",
    "QueryListener",
    "QueryMirror",
    "QueryNode",
    "Range",
]
