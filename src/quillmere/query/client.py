"""Reading another application's OSCQuery tree over HTTP.

OscQueryClient asks an OSCQuery server for nodes and HOST_INFO with the
standard library's http.client, and reads the JSON into QueryNode objects
whose values are Python values of their TYPE (a ``d`` reads as a Double, an
``r`` as an Rgba), ready to be sent back. A server cannot make it wait past
``timeout`` for one answer, nor hold more than ``max_response`` bytes of one.
"""

from __future__ import annotations

import http.client
import io
import json
import socket
import time
from typing import Any, Iterator, Optional
from urllib.parse import quote

from ..osc import OscBundle, OscMessage, decode_datagram
from .errors import OscQueryError
from .tree import Range
from .typetags import Shape, from_json, parse_types, to_osc

__all__ = ["OscQueryClient", "QueryMirror", "QueryNode", "HostInfo", "DEFAULT_MAX_RESPONSE", "DEFAULT_TIMEOUT"]

DEFAULT_MAX_RESPONSE = 16 << 20
"""The largest answer read, in bytes, by default."""
DEFAULT_TIMEOUT = 5.0
"""Seconds one request may take in all, by default."""

_CHUNK = 1 << 16


def _ranges(data: Any) -> Any:
    if isinstance(data, list):
        return [_ranges(item) for item in data]
    return Range.from_json(data)


class QueryNode:
    """A node of a remote address space, as its server described it.

    Attributes:
        path: FULL_PATH (or the path it was found under, when missing).
        name: The last part of the path.
        types: TYPE, or None.
        shape: TYPE parsed (see quillmere.query.typetags), or None when
            there is no TYPE or it is not one this package reads.
        access: ACCESS (None when not given).
        value: VALUE as Python values of TYPE, a tuple; None when not given.
        json_value: VALUE as it came.
        range: RANGE as Range objects (nested for arrays), or None.
        description: DESCRIPTION as given (None when not, as the others).
        unit: UNIT.
        tags: TAGS.
        clipmode: CLIPMODE.
        critical: CRITICAL.
        extended_type: EXTENDED_TYPE.
        contents: The nodes below, by name.
        attributes: Every attribute as it came, CONTENTS aside.
    """

    __slots__ = (
        "path", "name", "types", "shape", "access", "value", "json_value", "range", "description", "unit",
        "tags", "clipmode", "critical", "extended_type", "contents", "attributes",
    )

    def __init__(self, data: dict[str, Any], path: str) -> None:
        attributes = {key: value for key, value in data.items() if key != "CONTENTS"}
        full_path = data.get("FULL_PATH")
        self.path = full_path if isinstance(full_path, str) else path
        self.name = self.path.rsplit("/", 1)[-1]
        self.attributes = attributes
        types = data.get("TYPE")
        self.types = types if isinstance(types, str) else None
        self.shape: Optional[Shape] = None
        if self.types is not None:
            try:
                self.shape = parse_types(self.types)
            except ValueError:
                pass
        access = data.get("ACCESS")
        self.access = access if isinstance(access, int) and not isinstance(access, bool) else None
        self.json_value = data.get("VALUE")
        self.value: Optional[tuple[Any, ...]] = None
        if isinstance(self.json_value, list):
            self.value = (
                from_json(self.shape, self.json_value) if self.shape is not None else tuple(self.json_value)
            )
        self.range = _ranges(data["RANGE"]) if isinstance(data.get("RANGE"), list) else None
        self.description = data.get("DESCRIPTION")
        self.unit = data.get("UNIT")
        self.tags = data.get("TAGS")
        self.clipmode = data.get("CLIPMODE")
        self.critical = data.get("CRITICAL")
        self.extended_type = data.get("EXTENDED_TYPE")
        self.contents: dict[str, QueryNode] = {}

    @classmethod
    def from_json(cls, data: Any, path: str = "/") -> QueryNode:
        """Read a node and everything below it from the JSON a server gave
        (a dict); without recursion, so that no nesting a server sends can
        exhaust the stack.

        Raises:
            OscQueryError: If ``data`` is not a JSON object.
        """
        if not isinstance(data, dict):
            raise OscQueryError("an OSCQuery node is a JSON object")
        root = cls(data, path)
        stack = [(root, data)]
        while stack:
            node, raw = stack.pop()
            contents = raw.get("CONTENTS")
            if not isinstance(contents, dict):
                continue
            base = node.path.rstrip("/")
            for name, child_data in contents.items():
                if isinstance(child_data, dict):
                    child = cls(child_data, f"{base}/{name}")
                    node.contents[name] = child
                    stack.append((child, child_data))
        return root

    @property
    def is_method(self) -> bool:
        """Whether the node takes messages (it has a TYPE or a write access)."""
        return self.types is not None or bool(self.access and self.access & 2)

    def find(self, path: str) -> Optional[QueryNode]:
        """The node at ``path`` (a full address) at or below this one, or None."""
        if path == self.path:
            return self
        prefix = self.path.rstrip("/") + "/"
        if not path.startswith(prefix):
            return None
        node: Optional[QueryNode] = self
        for part in path[len(prefix):].split("/"):
            node = node.contents.get(part) if node is not None else None
        return node

    def walk(self) -> Iterator[QueryNode]:
        """This node and every node below it, parents first."""
        stack = [self]
        while stack:
            node = stack.pop()
            yield node
            stack.extend(reversed(node.contents.values()))

    def message(self, *values: Any) -> OscMessage:
        """The message that sends ``values`` to this method, written with its TYPE's tags.

        Raises:
            TypeError, ValueError: If the values do not fit TYPE.
        """
        if self.shape is None:
            return OscMessage(self.path, *values)
        return OscMessage(self.path, *to_osc(self.shape, values))

    def __repr__(self) -> str:
        return f"<QueryNode {self.path} TYPE={self.types!r} VALUE={self.value!r} {len(self.contents)} below>"


class QueryMirror:
    """A remote tree kept up to date from what its WebSocket sends, without I/O.

    Give it the tree read over HTTP; send the texts listen() and ignore()
    return over the WebSocket; feed it the binary and text messages that
    come back. Values update the nodes (as Python values of their TYPE);
    renames and removals change the local tree as the server's did; added
    and changed paths are reported, to be read again over HTTP (refresh()).

    Args:
        root: The tree, from OscQueryClient.tree("/").
        max_text: The longest text message read, in characters.

    Attributes:
        root: The tree as it stands.
        listening: The paths listened to.
    """

    def __init__(self, root: QueryNode, *, max_text: int = 1 << 20) -> None:
        self.root = root
        self.max_text = max_text
        self.listening: set[str] = set()

    def listen(self, path: str) -> str:
        """The LISTEN command for ``path``, to send as a text message."""
        self.listening.add(path)
        return json.dumps({"COMMAND": "LISTEN", "DATA": path})

    def ignore(self, path: str) -> str:
        """The IGNORE command for ``path``, to send as a text message."""
        self.listening.discard(path)
        return json.dumps({"COMMAND": "IGNORE", "DATA": path})

    def feed_packet(self, data: bytes) -> list[tuple[str, tuple[Any, ...]]]:
        """Take one binary message (an OSC packet): the (path, values) it
        set, on the nodes of the local tree that it names.

        Raises:
            OscError: If the packet is malformed.
        """
        changes: list[tuple[str, tuple[Any, ...]]] = []
        stack: list[Any] = [decode_datagram(data)]
        while stack:
            packet = stack.pop()
            if isinstance(packet, OscBundle):
                stack.extend(reversed(packet.contents))
                continue
            if not isinstance(packet.address, str):
                continue
            node = self.root.find(packet.address)
            if node is None:
                continue
            values = tuple(packet.args)
            if node.shape is not None:
                try:
                    values = to_osc(node.shape, values)
                except (TypeError, ValueError):
                    pass  # kept as it came
            node.value = values
            node.json_value = None
            changes.append((node.path, values))
        return changes

    def feed_text(self, text: str) -> tuple[str, Any]:
        """Take one text message: its (COMMAND, DATA), after renaming or
        removing nodes of the local tree as PATH_RENAMED and PATH_REMOVED say.

        Raises:
            OscQueryError: For a text too long or not a JSON command.
        """
        if len(text) > self.max_text:
            raise OscQueryError(f"a text message of {len(text)} characters: at most {self.max_text} are read")
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            raise OscQueryError("a text message that is not JSON") from None
        if not isinstance(message, dict) or not isinstance(message.get("COMMAND"), str):
            raise OscQueryError("a text message that is not an OSCQuery command")
        command, data = message["COMMAND"], message.get("DATA")
        if command == "PATH_RENAMED" and isinstance(data, dict):
            old, new = data.get("OLD"), data.get("NEW")
            if isinstance(old, str) and isinstance(new, str):
                self._rename(old, new)
        elif command == "PATH_REMOVED" and isinstance(data, str):
            self._remove(data)
        return command, data

    def refresh(self, client: OscQueryClient, path: str) -> QueryNode:
        """Read the node at ``path`` again over HTTP and put it in the local
        tree (after PATH_ADDED or PATH_CHANGED); its containers too when
        they are missing.

        Raises:
            OscQueryError: As OscQueryClient.tree().
        """
        node = client.tree(path)
        if self.graft(path, node):
            return node
        self.root = client.tree("/")
        return self.root.find(path) or self.root

    def graft(self, path: str, node: QueryNode) -> bool:
        """Put ``node``, read at ``path``, in the local tree, as refresh()
        does; False when its container is missing here (read the whole tree
        then)."""
        parent_path, _, name = path.rstrip("/").rpartition("/")
        parent = self.root.find(parent_path or "/")
        if parent is None or path == "/":
            return False
        parent.contents[name] = node
        return True

    def _detach(self, path: str) -> Optional[QueryNode]:
        parent_path, _, name = path.rstrip("/").rpartition("/")
        parent = self.root.find(parent_path or "/")
        if parent is None or path == "/":
            return None
        return parent.contents.pop(name, None)

    def _remove(self, path: str) -> None:
        if self._detach(path) is not None:
            prefix = path.rstrip("/") + "/"
            self.listening = {p for p in self.listening if p != path and not p.startswith(prefix)}

    def _rename(self, old: str, new: str) -> None:
        node = self._detach(old)
        if node is None:
            return
        parent_path, _, name = new.rpartition("/")
        parent = self.root.find(parent_path or "/")
        old_prefix = old.rstrip("/") + "/"
        moved = {p for p in self.listening if p == old or p.startswith(old_prefix)}
        self.listening -= moved
        if parent is None:
            return  # its new place is not in the local tree: read it again to see it
        for each in node.walk():
            each.path = new + each.path[len(old):]
        node.name = name
        parent.contents[name] = node
        self.listening |= {new + p[len(old):] for p in moved}


class HostInfo:
    """HOST_INFO, with the proposal's defaults for what the server left out.

    Attributes:
        name: NAME (None when not given).
        extensions: EXTENSIONS, attribute names to booleans.
        osc_ip: Where the OSC server is (default: the query server's host).
        osc_port: Its port (default: the query server's port).
        osc_transport: "UDP" or "TCP" (default "UDP").
        ws_ip: Where the WebSocket server is (default: the query server's host).
        ws_port: Its port (default: the query server's port).
        raw: The object as it came.
    """

    def __init__(self, data: dict[str, Any], host: str, port: int) -> None:
        self.raw = data
        self.name = data.get("NAME")
        extensions = data.get("EXTENSIONS")
        self.extensions: dict[str, Any] = extensions if isinstance(extensions, dict) else {}
        self.osc_ip = data.get("OSC_IP", host)
        self.osc_port = data.get("OSC_PORT", port)
        self.osc_transport = data.get("OSC_TRANSPORT", "UDP")
        self.ws_ip = data.get("WS_IP", host)
        self.ws_port = data.get("WS_PORT", port)

    def supports(self, name: str) -> bool:
        """Whether EXTENSIONS says the server supports ``name`` ("LISTEN", "VALUE", ...)."""
        return self.extensions.get(name) is True

    def __repr__(self) -> str:
        return (f"HostInfo(name={self.name!r}, osc={self.osc_transport} {self.osc_ip}:{self.osc_port}, "
                f"ws={self.ws_ip}:{self.ws_port})")


class OscQueryClient:
    """Reads the tree of an OSCQuery server.

    Args:
        host: The server's host.
        port: Its HTTP port.
        timeout: Seconds one request may take, from connecting to the last
            byte of the answer.
        max_response: The largest answer read, in bytes; a larger one is an
            OscQueryError.
    """

    def __init__(
        self, host: str, port: int, *, timeout: float = DEFAULT_TIMEOUT, max_response: int = DEFAULT_MAX_RESPONSE
    ) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.max_response = max_response

    def get(self, path: str = "/", attribute: Optional[str] = None) -> tuple[int, Any]:
        """GET a path (with ``?attribute``): the status and the JSON read
        (None for an answer without a body).

        Raises:
            OscQueryError: For a server that cannot be reached, answers too
                slowly or too much, or with a body that is not JSON.
        """
        target = quote(path, safe="/")
        if attribute:
            target += "?" + quote(attribute)
        status, body = self._request(target)
        if not body:
            return status, None
        if status != 200:
            return status, None
        try:
            return status, json.loads(body)
        except ValueError:
            raise OscQueryError(f"{self.host}:{self.port}{target[:128]}: the answer is not JSON") from None
        except RecursionError:  # the parser's own bound, which the interpreter sets
            raise OscQueryError(f"{self.host}:{self.port}{target[:128]}: the answer nests too deeply to read") from None

    def tree(self, path: str = "/") -> QueryNode:
        """The node at ``path`` and everything below it.

        Raises:
            OscQueryError: If the server has no node there, or as get().
        """
        status, data = self.get(path)
        if status != 200:
            raise OscQueryError(f"{self.host}:{self.port}: no node at {path!r} (HTTP {status})")
        return QueryNode.from_json(data, path)

    node = tree

    def value(self, path: str) -> Optional[tuple[Any, ...]]:
        """The value of the method at ``path`` (None when it has none or is not readable)."""
        return self.tree(path).value

    def host_info(self) -> HostInfo:
        """The server's HOST_INFO.

        Raises:
            OscQueryError: As get(), or when the server gives none.
        """
        status, data = self.get("/", "HOST_INFO")
        if status != 200 or not isinstance(data, dict):
            raise OscQueryError(f"{self.host}:{self.port}: no HOST_INFO (HTTP {status})")
        return HostInfo(data, self.host, self.port)

    def _request(self, target: str) -> tuple[int, bytes]:
        # The whole answer is read here against one deadline, and only then
        # parsed by http.client: a socket timeout bounds each read, not a
        # server that drips a byte at a time into the headers or the body.
        deadline = time.monotonic() + self.timeout
        limit = self.max_response + _MAX_HEAD
        where = f"{self.host}:{self.port}"
        request = (f"GET {target} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                   "Accept: application/json\r\nConnection: close\r\n\r\n").encode()
        raw = bytearray()
        try:
            with socket.create_connection((self.host, self.port), timeout=self.timeout) as sock:
                sock.sendall(request)
                while not _complete(raw):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout
                    sock.settimeout(left)
                    chunk = sock.recv(_CHUNK)
                    if not chunk:
                        break
                    raw += chunk
                    if len(raw) > limit:
                        raise OscQueryError(f"{where}: an answer of more than {self.max_response} bytes "
                                            "(max_response)")
        except socket.timeout:
            raise OscQueryError(f"{where}: no full answer within {self.timeout:g} s") from None
        except OSError as error:
            raise OscQueryError(f"{where}: {type(error).__name__}: {error}") from None
        response = http.client.HTTPResponse(_Received(bytes(raw)), method="GET")  # type: ignore[arg-type]
        try:
            response.begin()
            length = response.getheader("Content-Length")
            if length is not None and length.isdigit() and int(length) > self.max_response:
                raise OscQueryError(f"{where}: an answer of {length} bytes (max_response is {self.max_response})")
            body = response.read()
        except http.client.HTTPException as error:
            raise OscQueryError(f"{where}: {type(error).__name__}: {error}") from None
        finally:
            response.close()
        return response.status, body


_MAX_HEAD = 1 << 16  # bytes of status line and headers read past max_response


class _Received:
    """A whole answer, read already, in the shape http.client parses."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def makefile(self, mode: str) -> io.BytesIO:
        return io.BytesIO(self.data)


def _complete(raw: bytearray) -> bool:
    """Whether ``raw`` holds a whole answer framed by Content-Length or
    chunks (one framed by closing is whole when the server closes)."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = bytes(raw[:end]).lower()
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip(), value.strip()
        if name == b"content-length" and value.isdigit():
            return len(raw) - end - 4 >= int(value)
        if name == b"transfer-encoding" and value.endswith(b"chunked"):
            return raw.endswith(b"0\r\n\r\n")
    return head.startswith((b"http/1.1 204", b"http/1.1 304", b"http/1.0 204"))
