"""Endpoints written as URLs: ``udp://HOST:PORT``, ``tcp://HOST:PORT``,
``ws://HOST:PORT/PATH`` (liblo's ``osc.udp://`` and ``osc.tcp://`` too), and
the server that listens on one. The bridge, the recorder and the monitor
take their sources this way.
"""

from __future__ import annotations

import re
from typing import Any, NamedTuple

from .framing import DEFAULT_MAX_FRAME

__all__ = ["Endpoint", "open_server", "parse_endpoint"]

_ENDPOINT = re.compile(r"(?:osc\.)?(udp|tcp|ws)://(\[[^\]/]*\]|[^:/\[\]?#]*)(?::([0-9]+))?(/[^#\s]*)?\Z")


class Endpoint(NamedTuple):
    """Where a server listens, or a client sends."""

    scheme: str  # "udp", "tcp" or "ws"
    host: str
    port: int
    path: str  # the request path of a ws:// destination; "/" otherwise

    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}" + (self.path if self.scheme == "ws" else "")


def parse_endpoint(text: str) -> Endpoint:
    """Read ``udp://HOST:PORT``, ``tcp://HOST:PORT`` or ``ws://HOST:PORT/PATH``.

    Raises:
        ValueError: For anything else (a port is needed but for ws://, where it is 80).
    """
    match = _ENDPOINT.match(text)
    if match is None:
        raise ValueError(f"{text!r} is not an endpoint such as udp://host:9000, tcp://host:9000 or ws://host:8080/osc")
    scheme, host, port_text, path = match.groups()
    if port_text is None and scheme != "ws":
        raise ValueError(f"{text!r} has no port")
    port = int(port_text) if port_text is not None else 80
    if port > 65535:
        raise ValueError(f"port {port} in {text!r} is not between 0 and 65535")
    if path not in (None, "/") and scheme != "ws":
        raise ValueError(f"{text!r}: only a ws:// endpoint has a path")
    return Endpoint(scheme, host.strip("[]"), port, path or "/")


def open_server(endpoint: Endpoint, handler: Any, *, max_frame: int = DEFAULT_MAX_FRAME) -> Any:
    """A server listening where ``endpoint`` says (an empty host: every IPv4
    interface), not yet served: OscServer, OscTcpServer or OscWsServer.

    Raises:
        OSError: If it cannot be bound.
        ImportError: For ws:// without the ws extra.
    """
    host = endpoint.host or "0.0.0.0"
    if endpoint.scheme == "udp":
        from .udp import OscServer

        return OscServer(host, endpoint.port, handler)
    if endpoint.scheme == "tcp":
        from .tcp import OscTcpServer

        return OscTcpServer(host, endpoint.port, handler, max_frame=max_frame)
    from .ws import OscWsServer

    return OscWsServer(host, endpoint.port, handler, max_frame=max_frame)
