"""Another application's tree kept up to date as its values change: a
QueryMirror fed by the server's WebSocket, on a thread of its own
(QueryListener) or on the running asyncio loop (AsyncQueryListener).

Needs the ``ws`` (or ``query``) extra, for the WebSocket's handshake (h11).
"""

from __future__ import annotations

import asyncio
import threading
from types import TracebackType
from typing import Any, Callable, Optional

from ..exceptions import OscError
from .client import DEFAULT_TIMEOUT, HostInfo, OscQueryClient, QueryMirror, QueryNode
from .errors import OscQueryError

__all__ = ["AsyncQueryListener", "QueryListener"]

_POLL_SECONDS = 0.2  # how soon the reading thread sees close()
_JOIN_SECONDS = 5.0

ValueCallback = Callable[[str, tuple[Any, ...]], None]
ChangeCallback = Callable[[str, Any], None]


def _ws_url(info: HostInfo) -> str:
    host = info.ws_ip if ":" not in info.ws_ip else f"[{info.ws_ip}]"
    return f"ws://{host}:{info.ws_port}/"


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
        self._ws = OscWsClient(_ws_url(info), timeout=timeout, on_text=self._text)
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


class AsyncQueryListener:
    """QueryListener on the running asyncio loop.

    ``async with AsyncQueryListener(host, port, on_value=...) as listener``
    (or start() and stop()) reads the tree and HOST_INFO, opens the
    WebSocket with quillmere.ws.aio.AsyncOscWsClient and reads it in a task.
    The callbacks run on the loop and must not block. The HTTP reads (the
    tree at start, a node again after PATH_ADDED or PATH_CHANGED) run in a
    worker thread, so that the loop never waits on the other server; a node
    read again goes to ``on_change`` once it is in ``root``, so values that
    come meanwhile for a path just added are not yet in the tree.

    Args:
        host: The OSCQuery server's host.
        port: Its HTTP port.
        on_value: Called for each value streamed.
        on_change: Called for each change of the tree.
        timeout: Seconds each HTTP request and the WebSocket's handshake may take.

    Attributes:
        error: Why the reading task stopped before stop(), or None.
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
        self.client = OscQueryClient(host, port, timeout=timeout)
        self.on_value = on_value
        self.on_change = on_change
        self.timeout = timeout
        self.error: Optional[BaseException] = None
        self.mirror: Optional[QueryMirror] = None
        self._ws: Any = None
        self._task: Optional[asyncio.Task[None]] = None
        self._refreshes: set[asyncio.Task[None]] = set()

    @property
    def root(self) -> QueryNode:
        """The tree as it stands."""
        return self._mirror().root

    def _mirror(self) -> QueryMirror:
        if self.mirror is None:
            raise RuntimeError("AsyncQueryListener is not started")
        return self.mirror

    async def start(self) -> None:
        """Read the tree, open the WebSocket and start reading it.

        Raises:
            OscQueryError: If the tree or HOST_INFO cannot be read.
            OSError: If the WebSocket cannot be opened.
        """
        if self._task is not None:
            return
        from ..ws.aio import AsyncOscWsClient  # h11, from the extra, only now

        info = await asyncio.to_thread(self.client.host_info)
        self.mirror = QueryMirror(await asyncio.to_thread(self.client.tree))
        ws = AsyncOscWsClient(_ws_url(info), connect_timeout=self.timeout, on_text=self._text)
        await ws.start()
        self._ws = ws
        self._task = asyncio.create_task(self._run())

    async def listen(self, path: str) -> None:
        """Ask for the values of the method at ``path`` (LISTEN)."""
        await self._open_ws().send_text(self._mirror().listen(path))

    async def ignore(self, path: str) -> None:
        """Stop the values of the method at ``path`` (IGNORE)."""
        await self._open_ws().send_text(self._mirror().ignore(path))

    def _open_ws(self) -> Any:
        if self._ws is None:
            raise RuntimeError("AsyncQueryListener is not started")
        return self._ws

    async def _run(self) -> None:
        mirror = self._mirror()
        while True:
            try:
                data = await self._ws.receive_datagram()
            except (OSError, OscError) as error:  # the server went, or broke the protocol
                self.error = error
                return
            if data is None:
                continue
            try:
                changes = mirror.feed_packet(data)
            except OscError:  # not OSC: nothing of the tree
                continue
            if self.on_value is not None:
                for path, values in changes:
                    self.on_value(path, values)

    def _text(self, text: str) -> None:
        try:
            command, data = self._mirror().feed_text(text)
        except OscQueryError:
            return
        if command in ("PATH_ADDED", "PATH_CHANGED") and isinstance(data, str):
            task = asyncio.get_running_loop().create_task(self._refresh(command, data))
            self._refreshes.add(task)
            task.add_done_callback(self._refreshes.discard)
        elif self.on_change is not None:
            self.on_change(command, data)

    async def _refresh(self, command: str, path: str) -> None:
        mirror = self._mirror()
        try:
            node = await asyncio.to_thread(self.client.tree, path)
            if not mirror.graft(path, node):
                mirror.root = await asyncio.to_thread(self.client.tree, "/")
        except OscQueryError:
            return
        if self.on_change is not None:
            self.on_change(command, path)

    async def stop(self) -> None:
        """Close the WebSocket and end the reading task. A second call does nothing."""
        task, self._task = self._task, None
        ws, self._ws = self._ws, None
        for pending in [task, *self._refreshes]:
            if pending is not None:
                pending.cancel()
        if task is not None:
            await asyncio.gather(task, *self._refreshes, return_exceptions=True)
        if ws is not None:
            await ws.stop()

    async def __aenter__(self) -> AsyncQueryListener:
        await self.start()
        return self

    async def __aexit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], traceback: Optional[TracebackType]
    ) -> None:
        await self.stop()
