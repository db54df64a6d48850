"""OSCQuery's WebSocket side without I/O: LISTEN and IGNORE in, values and PATH_ messages out.

Clients send JSON text commands (``{"COMMAND": "LISTEN", "DATA": "/path"}``);
each listened method's value changes go to its listeners as binary OSC
messages, encoded once per change whatever the number of listeners; changes
of the tree's structure go to every client as JSON text. Peers are the
server's connection objects (``send_packet``, ``send_text``: never
blocking, False when that peer's queue is full): a slow client loses its own
messages and holds no one else back.

Bounds a client cannot pass: the length of one command (``max_text``) and
the number of paths it listens to (``max_listens``); a command past either,
bad JSON, or a LISTEN on an address with no method raises OscQueryError,
which the server reports, and the connection goes on. Commands the proposal
does not define are ignored, as other extensions may send them.
"""

from __future__ import annotations

import json
import threading
from typing import Any, Optional

from ..osc import OscMessage
from .errors import OscQueryError
from .tree import OscNode, OscQueryTree
from .typetags import to_osc

__all__ = ["ListenState", "DEFAULT_MAX_TEXT", "DEFAULT_MAX_LISTENS", "value_packet"]

DEFAULT_MAX_TEXT = 65536
"""The longest command text read, in characters, by default."""
DEFAULT_MAX_LISTENS = 10000
"""Paths one client may listen to at once, by default."""


def value_packet(node: OscNode, values: tuple[Any, ...]) -> Optional[bytes]:
    """The OSC message that streams a value: the method's address and its
    arguments, written with the tags of its TYPE (as they came when they do
    not fit it); None when it cannot be written at all."""
    try:
        return OscMessage(node.path, *to_osc(node.shape, values)).to_datagram()
    except (TypeError, ValueError):
        pass
    try:
        return OscMessage(node.path, *values).to_datagram()
    except (TypeError, ValueError):
        return None


class ListenState:
    """Which client listens to which method, for one tree.

    Args:
        tree: The address space.
        max_text: The longest command text read, in characters.
        max_listens: Paths one client may listen to at once.

    Attributes:
        dropped: Messages a peer's full queue refused (counted, not retried).
    """

    def __init__(
        self, tree: OscQueryTree, *, max_text: int = DEFAULT_MAX_TEXT, max_listens: int = DEFAULT_MAX_LISTENS
    ) -> None:
        self.tree = tree
        self.max_text = max_text
        self.max_listens = max_listens
        self.dropped = 0
        self._lock = threading.Lock()
        self._peers: dict[Any, set[OscNode]] = {}
        # Read by _fan_out without the lock: each entry is replaced, never changed.
        self._listeners: dict[OscNode, tuple[Any, ...]] = {}
        self._everyone: tuple[Any, ...] = ()
        tree.add_listener(self._structure_changed)

    # -- clients -------------------------------------------------------------

    def opened(self, peer: Any) -> None:
        """A client connected."""
        with self._lock:
            if peer not in self._peers:
                self._peers[peer] = set()
                self._everyone = (*self._everyone, peer)

    def closed(self, peer: Any) -> None:
        """A client is gone: it listens to nothing more."""
        with self._lock:
            nodes = self._peers.pop(peer, None)
            if nodes is None:
                return
            self._everyone = tuple(p for p in self._everyone if p is not peer)
        for node in nodes:
            self._drop(node, peer)

    def listening(self, peer: Any) -> list[str]:
        """The paths a client listens to."""
        with self._lock:
            return sorted(node.path for node in self._peers.get(peer, ()))

    def command(self, peer: Any, text: str) -> None:
        """Carry out one JSON text command from a client.

        Raises:
            OscQueryError: For a text too long, bad JSON, a LISTEN or IGNORE
                without a path, a LISTEN on an address with no method, or a
                LISTEN past ``max_listens``.
        """
        if len(text) > self.max_text:
            raise OscQueryError(f"WebSocket command of {len(text)} characters: at most {self.max_text} are read")
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            raise OscQueryError("WebSocket command is not JSON") from None
        if not isinstance(message, dict):
            raise OscQueryError("WebSocket command is not a JSON object")
        command = message.get("COMMAND")
        if command not in ("LISTEN", "IGNORE"):
            return  # not ours to refuse: other extensions define more
        path = message.get("DATA")
        if not isinstance(path, str):
            raise OscQueryError(f"{command} needs the path of a method as DATA")
        if command == "LISTEN":
            self.listen(peer, path)
        else:
            self.ignore(peer, path)

    def listen(self, peer: Any, path: str) -> None:
        """Stream the values of the method at ``path`` to ``peer``.

        Raises:
            OscQueryError: If no method is described at ``path``, or the
                peer listens to ``max_listens`` paths already.
        """
        with self.tree.lock:
            node = self.tree.node(path)
            if node is None or not node.is_method:
                raise OscQueryError(f"LISTEN: no method at {path[:128]!r}")
            with self._lock:
                nodes = self._peers.get(peer)
                if nodes is None:
                    nodes = self._peers[peer] = set()
                    self._everyone = (*self._everyone, peer)
                if node in nodes:
                    return
                if len(nodes) >= self.max_listens:
                    raise OscQueryError(f"LISTEN refused: this client listens to {len(nodes)} paths already "
                                        f"(max_listens)")
                nodes.add(node)
                peers = self._listeners.get(node, ())
                self._listeners[node] = (*peers, peer)
            if not peers:
                node.watchers = (*node.watchers, self._fan_out)

    def ignore(self, peer: Any, path: str) -> None:
        """Stop streaming the values at ``path`` to ``peer`` (nothing if it did not listen)."""
        with self.tree.lock:
            node = self.tree.node(path)
            if node is None:
                return
            with self._lock:
                nodes = self._peers.get(peer)
                if nodes is None or node not in nodes:
                    return
                nodes.discard(node)
            self._drop(node, peer)

    def close(self) -> None:
        """Stop following the tree: no more values or PATH_ messages go out."""
        with self.tree.lock:
            self.tree.remove_listener(self._structure_changed)
            with self._lock:
                nodes = list(self._listeners)
                self._listeners.clear()
                self._peers.clear()
                self._everyone = ()
            for node in nodes:
                node.watchers = tuple(w for w in node.watchers if w != self._fan_out)

    # -- out -----------------------------------------------------------------

    def _fan_out(self, node: OscNode, values: tuple[Any, ...]) -> None:
        peers = self._listeners.get(node)
        if not peers:
            return
        data = value_packet(node, values)
        if data is None:
            return
        send_to_all = getattr(type(peers[0]), "send_to_all", None)
        if send_to_all is not None:  # a WebSocket server's peers: framed once, handed over at once
            self.dropped += send_to_all(peers, data)
            return
        for peer in peers:
            if not peer.send_packet(data):
                self.dropped += 1

    def _structure_changed(self, command: str, data: Any) -> None:
        if command == "PATH_REMOVED":
            with self._lock:
                gone = [node for node in self._listeners if node.tree is None]
                for node in gone:
                    for peer in self._listeners.pop(node):
                        self._peers.get(peer, set()).discard(node)
        text = json.dumps({"COMMAND": command, "DATA": data}, separators=(",", ":"))
        for peer in self._everyone:
            if not peer.send_text(text):
                self.dropped += 1

    def _drop(self, node: OscNode, peer: Any) -> None:
        with self.tree.lock:
            with self._lock:
                peers = tuple(p for p in self._listeners.get(node, ()) if p is not peer)
                if peers:
                    self._listeners[node] = peers
                    return
                self._listeners.pop(node, None)
            node.watchers = tuple(w for w in node.watchers if w != self._fan_out)
