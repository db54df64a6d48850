"""OSCQuery beside OSC on one WebSocket server's port.

OscQueryHooks is what a quillmere.ws server takes as ``hooks``: plain HTTP
requests are answered from the tree (quillmere.query.http), text messages
are LISTEN and IGNORE commands (quillmere.query.listen), and clients hear
of changes to the tree. Binary messages are OSC, which the server itself
hands to the tree's Dispatcher.
"""

from __future__ import annotations

from typing import Any, Optional

from .http import DEFAULT_MAX_TARGET, OscQueryHttp, Response
from .listen import DEFAULT_MAX_LISTENS, DEFAULT_MAX_TEXT, ListenState
from .tree import OscQueryTree

__all__ = ["OscQueryHooks"]


class OscQueryHooks:
    """Serves an OscQueryTree over HTTP and WebSocket, through a server's hooks.

    Args:
        tree: The address space.
        osc_ip: OSC_IP in HOST_INFO (see OscQueryHttp).
        osc_port: OSC_PORT.
        osc_transport: OSC_TRANSPORT.
        ws_ip: WS_IP.
        ws_port: WS_PORT.
        max_target: The longest HTTP target answered.
        max_text: The longest WebSocket command read.
        max_listens: Paths one client may listen to at once.

    Attributes:
        http_side: The OscQueryHttp answering requests.
        listen_state: The ListenState of the connected clients.
    """

    def __init__(
        self,
        tree: OscQueryTree,
        *,
        osc_ip: Optional[str] = None,
        osc_port: Optional[int] = None,
        osc_transport: Optional[str] = None,
        ws_ip: Optional[str] = None,
        ws_port: Optional[int] = None,
        max_target: int = DEFAULT_MAX_TARGET,
        max_text: int = DEFAULT_MAX_TEXT,
        max_listens: int = DEFAULT_MAX_LISTENS,
    ) -> None:
        self.tree = tree
        self.http_side = OscQueryHttp(
            tree, osc_ip=osc_ip, osc_port=osc_port, osc_transport=osc_transport,
            ws_ip=ws_ip, ws_port=ws_port, websocket=True, max_target=max_target,
        )
        self.listen_state = ListenState(tree, max_text=max_text, max_listens=max_listens)

    def http(self, method: str, target: str, headers: Any) -> Response:
        """A plain HTTP request: the OSCQuery answer."""
        return self.http_side.respond(method, target, headers)

    def opened(self, peer: Any) -> None:
        """A WebSocket client connected: it hears of changes to the tree."""
        self.listen_state.opened(peer)

    def text(self, peer: Any, text: str) -> None:
        """A JSON command from a client (raises OscQueryError for a bad one)."""
        self.listen_state.command(peer, text)

    def closed(self, peer: Any) -> None:
        """A client is gone: its streams stop."""
        self.listen_state.closed(peer)

    def close(self) -> None:
        """Stop streaming anything to anyone (the tree stays as it is)."""
        self.listen_state.close()
