"""Another application's tree kept up to date as its values change: a
QueryMirror fed by the server's WebSocket on a thread of its own.

Needs the ``ws`` (or ``query``) extra, for the WebSocket's handshake (h11).
"""

from __future__ import annotations

import threading
from types import TracebackType
from typing import Any, Callable, Optional

from ..exceptions import OscError
from .client import DEFAULT_TIMEOUT, OscQueryClient, QueryMirror, QueryNode
from .errors import OscQueryError

__all__ = ["QueryListener"]

_POLL_SECONDS = 0.2  # how soon the reading thread sees close()
_JOIN_SECONDS = 5.0

ValueCallback = Callable[[str, tuple[Any, ...]], None]
ChangeCallback = Callable[[str, Any], None]


class QueryListener:
    """Listens to another application's values over its OSCQuery WebSocket.

    Reads the tree and HOST_INFO over HTTP, opens the WebSocket (WS_IP and
    WS_PORT from HOST_INFO, else the HTTP server's), and reads it on a
    daemon thread. Each value streamed sets the node in ``root`` and goes to
    ``on_value(path, values)``; PATH_RENAMED and PATH_REMOVED change
    ``root``, PATH_ADDED and PATH_CHANGED read the node again over HTTP, and
    each goes to ``on_change(command, data)``. The callbacks run on that
    thread. Binary messages that are not OSC and text messages that are not
    OSCQuery commands are skipped.

    Args:
        host: The OSCQuery server's host.
        port: Its HTTP port.
        on_value: Called for each value streamed.
        on_change: Called for each change of the tree.
        timeout: Seconds each HTTP request, the WebSocket's handshake and
            each send may take.

    Attributes:
        error: Why the reading thread stopped before close() (the server
            closed the WebSocket, say), or None.

    Raises:
        OscQueryError: If the tree or HOST_INFO cannot be read.
        OSError: If the WebSocket cannot be opened.
    """

    def __init__(
        self,
        host: str,
        port: int,
        *,
        on_value: Optional[ValueCallback] = None,
        on_change: Optional[ChangeCallback] = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        from ..ws.client import OscWsClient  # h11, from the extra, only now

        self.client = OscQueryClient(host, port, timeout=timeout)
        info = self.client.host_info()
        self.mirror = QueryMirror(self.client.tree())
        self.on_value = on_value
        self.on_change = on_change
        self.error: Optional[BaseException] = None
        self._lock = threading.Lock()  # the mirror: the reading thread and listen() share it
        self._closed = threading.Event()
        ws_host = info.ws_ip if ":" not in info.ws_ip else f"[{info.ws_ip}]"
        self._ws = OscWsClient(f"ws://{ws_host}:{info.ws_port}/", timeout=timeout, on_text=self._text)
        self._thread = threading.Thread(target=self._run, name="quillmere-query-listener", daemon=True)
        self._thread.start()

    @property
    def root(self) -> QueryNode:
        """The tree as it stands."""
        return self.mirror.root

    def listen(self, path: str) -> None:
        """Ask for the values of the method at ``path`` (LISTEN)."""
        with self._lock:
            command = self.mirror.listen(path)
        self._ws.send_text(command)

    def ignore(self, path: str) -> None:
        """Stop the values of the method at ``path`` (IGNORE)."""
        with self._lock:
            command = self.mirror.ignore(path)
        self._ws.send_text(command)

    def _run(self) -> None:
        while not self._closed.is_set():
            try:
                data = self._ws.receive_datagram(_POLL_SECONDS)
            except (OSError, OscError) as error:  # the server went, or broke the protocol
                if not self._closed.is_set():
                    self.error = error
                return
            if data is None:
                continue
            try:
                with self._lock:
                    changes = self.mirror.feed_packet(data)
            except OscError:  # not OSC: nothing of the tree
                continue
            if self.on_value is not None:
                for path, values in changes:
                    self.on_value(path, values)

    def _text(self, text: str) -> None:
        try:
            with self._lock:
                command, data = self.mirror.feed_text(text)
                if command in ("PATH_ADDED", "PATH_CHANGED") and isinstance(data, str):
                    self.mirror.refresh(self.client, data)
        except OscQueryError:
            return
        if self.on_change is not None:
            self.on_change(command, data)

    def close(self) -> None:
        """Close the WebSocket and wait for the reading thread. A second call does nothing."""
        if self._closed.is_set():
            return
        self._closed.set()
        self._ws.close()
        if self._thread is not threading.current_thread():
            self._thread.join(_JOIN_SECONDS)

    def __enter__(self) -> QueryListener:
        return self

    def __exit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], traceback: Optional[TracebackType]
    ) -> None:
        self.close()
