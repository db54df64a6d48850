"""An application's OSCQuery service, put together: its tree served over HTTP
and WebSocket on one port, OSC over UDP (or TCP) on another, both dispatched
through the tree's Dispatcher, and, if asked, announced by mDNS.

Each part is usable alone (quillmere.query.hooks on a quillmere.ws server,
quillmere.query.mdns); this module only starts them together and stops them
together, each server on a thread of its own.
"""

from __future__ import annotations

import threading
from types import TracebackType
from typing import Any, Optional

from ..receiver import ErrorHandler, ExceptionHandler
from .hooks import OscQueryHooks
from .listen import DEFAULT_MAX_LISTENS
from .tree import OscQueryTree

__all__ = ["OscQueryServer"]

_JOIN_SECONDS = 5.0


def _is_wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::")


class OscQueryServer:
    """Serves an OscQueryTree: OSCQuery over HTTP and WebSocket, OSC over UDP or TCP.

    The HTTP port answers the proposal's GET requests and takes WebSocket
    clients, which may LISTEN to values and send OSC as binary messages
    (their replies come back on the same WebSocket); the OSC port receives
    OSC as any quillmere server does. Both run the tree's Dispatcher, so a
    value set by OSC on either is the value served. HOST_INFO gives both
    ports (and, unless the servers listen on every interface, where a
    client names no address, the address). With ``advertise``, the service is announced by mDNS as
    ``_oscjson._tcp`` and ``_osc._udp`` (or ``_osc._tcp``) where the
    servers can be reached (a server on loopback, on loopback only), and
    withdrawn on close(); this needs the ``query`` extra.

    The sockets are bound on construction; start() serves them on daemon
    threads, close() (or leaving a ``with`` block) stops them.

    Args:
        tree: The address space.
        host: The address both servers listen on.
        osc_port: The OSC port (0 picks a free one).
        http_port: The OSCQuery HTTP and WebSocket port (0 picks a free one).
        osc_transport: "UDP" or "TCP".
        advertise: Announce the service by mDNS (on IPv4 addresses).
        error_handler: As for quillmere.udp.OscServer; both servers report
            to it, the WebSocket server each client's trouble too.
        exception_handler: As for quillmere.udp.OscServer.
        max_connections: WebSocket (and, over TCP, OSC) connections open at once.
        max_listens: Paths one WebSocket client may listen to at once.

    Raises:
        ValueError: For an unknown ``osc_transport``.
        OSError: If a socket cannot be opened or bound.
        ImportError: If ``advertise`` is asked for without zeroconf.
    """

    def __init__(
        self,
        tree: OscQueryTree,
        host: str = "127.0.0.1",
        osc_port: int = 0,
        http_port: int = 0,
        *,
        osc_transport: str = "UDP",
        advertise: bool = False,
        error_handler: Optional[ErrorHandler] = None,
        exception_handler: Optional[ExceptionHandler] = None,
        max_connections: int = 64,
        max_listens: int = DEFAULT_MAX_LISTENS,
    ) -> None:
        if osc_transport not in ("UDP", "TCP"):
            raise ValueError(f"osc_transport is 'UDP' or 'TCP', not {osc_transport!r}")
        from ..ws.server import OscWsServer  # h11, from the extra, only now

        self.tree = tree
        self.osc_transport = osc_transport
        self._threads: list[threading.Thread] = []
        self._advertisement: Any = None
        self._closed = False
        self.osc_server: Any = self._osc_server(host, osc_port, error_handler, exception_handler, max_connections)
        try:
            bound_osc_port = self.osc_server.server_address[1]
            # On every interface, HOST_INFO names no address: a client then
            # sends to the one it reached the HTTP server on (the proposal's
            # default), where 0.0.0.0 would send it nowhere.
            shown = None if _is_wildcard(host) else self.osc_server.server_address[0]
            self.hooks = OscQueryHooks(tree, osc_ip=shown, osc_port=bound_osc_port, osc_transport=osc_transport,
                                       max_listens=max_listens)
            self.http_server = OscWsServer(
                host, http_port, tree.dispatcher, error_handler, hooks=self.hooks,
                exception_handler=exception_handler, max_connections=max_connections,
            )
            ws_host, ws_port = self.http_server.server_address[:2]
            self.hooks.http_side.ws_ip = None if _is_wildcard(host) else ws_host
            self.hooks.http_side.ws_port = ws_port
            if advertise:
                from .mdns import Advertisement

                self._advertisement = Advertisement(
                    tree.name, osc_port=bound_osc_port, osc_transport=osc_transport, http_port=ws_port, host=host
                )
        except BaseException:
            self.osc_server.close()
            if getattr(self, "http_server", None) is not None:
                self.http_server.close()
            raise

    def _osc_server(self, host: str, port: int, error_handler: Optional[ErrorHandler],
                    exception_handler: Optional[ExceptionHandler], max_connections: int) -> Any:
        dispatcher = self.tree.dispatcher
        if self.osc_transport == "TCP":
            from ..tcp import OscTcpServer

            return OscTcpServer(host, port, dispatcher, error_handler, exception_handler=exception_handler,
                                max_connections=max_connections)
        from ..udp import OscServer

        return OscServer(host, port, dispatcher, error_handler, exception_handler=exception_handler)

    @property
    def osc_address(self) -> Any:
        """The OSC server's address."""
        return self.osc_server.server_address

    @property
    def http_address(self) -> Any:
        """The OSCQuery HTTP (and WebSocket) server's address."""
        return self.http_server.server_address

    @property
    def url(self) -> str:
        """The root of the tree, as an HTTP URL."""
        host, port = self.http_address[:2]
        return f"http://{'[' + host + ']' if ':' in host else host}:{port}/"

    @property
    def advertisement(self) -> Any:
        """The mDNS Advertisement (None without ``advertise``)."""
        return self._advertisement

    def start(self) -> OscQueryServer:
        """Serve both ports on daemon threads, then announce the service if asked."""
        if self._threads:
            return self
        for server in (self.osc_server, self.http_server):
            thread = threading.Thread(target=server.serve_forever, name=f"quillmere-{type(server).__name__}",
                                      daemon=True)
            thread.start()
            self._threads.append(thread)
        if self._advertisement is not None:
            self._advertisement.start()
        return self

    def close(self) -> None:
        """Withdraw the announcement, stop streaming, close both servers and
        wait for their threads. A second call does nothing."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._advertisement is not None:
                self._advertisement.close()
        finally:
            self.hooks.close()
            self.http_server.close()
            self.osc_server.close()
            for thread in self._threads:
                thread.join(_JOIN_SECONDS)

    def __enter__(self) -> OscQueryServer:
        return self.start()

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()
