"""OSCQuery's HTTP side without I/O: a request's method and target in, a status, headers and body out.

``GET /path`` is the node at that OSC address and everything below it;
``GET /path?ATTRIBUTE`` that attribute alone; ``GET /?HOST_INFO`` (on any
path) what the server is and where its OSC and WebSocket servers listen.
Statuses follow the OSCQuery proposal: 204 for an attribute the node has
not, 400 for a target that is not a query (an attribute not served here
among them), 404 for an address not in the space, 405 for methods other
than GET and HEAD, 414 for a target longer than the bound.
"""

from __future__ import annotations

import json
from typing import Any, Optional
from urllib.parse import unquote

from .tree import ATTRIBUTES, OscQueryTree

__all__ = ["OscQueryHttp", "DEFAULT_MAX_TARGET", "Response"]

DEFAULT_MAX_TARGET = 8192
"""The longest request target answered, in characters, by default."""

Response = tuple[int, list[tuple[str, str]], bytes]

_JSON = [("Content-Type", "application/json")]
_TEXT = [("Content-Type", "text/plain; charset=utf-8")]
_EXTENSIONS = ("ACCESS", "VALUE", "RANGE", "DESCRIPTION", "TAGS", "EXTENDED_TYPE", "UNIT", "CRITICAL", "CLIPMODE")
_STREAMS = ("LISTEN", "PATH_CHANGED", "PATH_ADDED", "PATH_REMOVED", "PATH_RENAMED")


def _error(status: int, message: str, headers: Optional[list[tuple[str, str]]] = None) -> Response:
    return status, [*_TEXT, *(headers or [])], message.encode() + b"\n"


class OscQueryHttp:
    """Answers OSCQuery's HTTP requests from an OscQueryTree.

    Args:
        tree: The address space served.
        osc_ip: Where the application's OSC server listens (OSC_IP in
            HOST_INFO; left out when None, which tells clients "the same
            host as HTTP").
        osc_port: Its port (OSC_PORT; left out when None).
        osc_transport: "UDP" or "TCP" (OSC_TRANSPORT; left out when None,
            which tells clients "UDP").
        ws_ip: Where the WebSocket for LISTEN is (WS_IP; left out when None:
            the same host as HTTP).
        ws_port: Its port (WS_PORT; left out when None: the same port as
            HTTP).
        websocket: Whether a WebSocket serves LISTEN and the PATH_ messages
            beside this HTTP (EXTENSIONS lists them only then).
        max_target: The longest target answered; a longer one is 414.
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
        websocket: bool = False,
        max_target: int = DEFAULT_MAX_TARGET,
    ) -> None:
        if osc_transport is not None and osc_transport not in ("UDP", "TCP"):
            raise ValueError(f"osc_transport is 'UDP' or 'TCP', not {osc_transport!r}")
        self.tree = tree
        self.osc_ip, self.osc_port, self.osc_transport = osc_ip, osc_port, osc_transport
        self.ws_ip, self.ws_port = ws_ip, ws_port
        self.websocket = websocket
        self.max_target = max_target

    def host_info(self) -> dict[str, Any]:
        """HOST_INFO: NAME, EXTENSIONS, and the addresses that are known."""
        extensions = dict.fromkeys(_EXTENSIONS, True)
        if self.websocket:
            extensions.update(dict.fromkeys(_STREAMS, True))
        info: dict[str, Any] = {"NAME": self.tree.name, "EXTENSIONS": extensions}
        for key, value in (
            ("OSC_IP", self.osc_ip), ("OSC_PORT", self.osc_port), ("OSC_TRANSPORT", self.osc_transport),
            ("WS_IP", self.ws_ip), ("WS_PORT", self.ws_port),
        ):
            if value is not None:
                info[key] = value
        return info

    def respond(self, method: str, target: str, headers: Any = ()) -> Response:
        """Answer one request.

        Args:
            method: The request method ("GET").
            target: The request target as it came ("/foo%20bar?VALUE").
            headers: The request's headers (not read).

        Returns:
            (status, headers, body).
        """
        if method not in ("GET", "HEAD"):
            return _error(405, f"{method[:32]} is not served here: GET a path", [("Allow", "GET, HEAD")])
        status, response_headers, body = self._get(target)
        return status, response_headers, b"" if method == "HEAD" else body

    __call__ = respond

    def _get(self, target: str) -> Response:
        if len(target) > self.max_target:
            return _error(414, f"request target longer than {self.max_target} characters")
        if target.startswith(("http://", "https://")):  # absolute form: drop the scheme and host
            slash = target.find("/", target.index("//") + 2)
            target = "/" if slash < 0 else target[slash:]
        if not target.startswith("/"):
            return _error(400, "the request target is not a path")
        target = target.partition("#")[0]
        raw_path, _, raw_query = target.partition("?")
        try:
            path = unquote(raw_path, errors="strict")
            query = unquote(raw_query, errors="strict")
        except UnicodeDecodeError:
            return _error(400, "the request target is not UTF-8 once percent-decoded")
        if len(path) > 1:
            path = path.rstrip("/") or "/"
        if query == "HOST_INFO":
            return 200, _JSON, json.dumps(self.host_info(), separators=(",", ":")).encode()
        if query and query not in ATTRIBUTES:
            return _error(400, f"{query[:64]!r} is not an attribute served here")
        tree = self.tree
        try:
            text = tree.attribute_json(path, query) if query else tree.to_json(path)
        except KeyError:
            return _error(404, "no node at that OSC address")
        if text is None:
            return 204, [], b""
        return 200, _JSON, text.encode()
