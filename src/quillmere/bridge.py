"""A bridge between OSC transports: packets from the clients of one endpoint go to another.

``Bridge("ws://:8080", "udp://127.0.0.1:57120")`` serves WebSocket clients on
port 8080 and sends every packet they send, as it is, to the UDP server at
57120; what that server sends back goes to the client it answers. Each
client (each sender address) gets a connection of its own to the
destination (a UDP socket, a TCP connection or a WebSocket), so replies find
their way back, made when its first packet comes and closed when the bridge
has ``max_peers`` and a newer one needs the room (the least recently used
first).

The serving thread never waits on a destination: each connection to it has
a thread of its own that connects, sends what is queued and reads the
replies. At most ``max_unsent`` bytes wait per destination connection; a
packet past that is dropped and reported, so a destination that stalls costs
memory in proportion to ``max_peers`` and no more.

Endpoints: ``udp://HOST:PORT``, ``tcp://HOST:PORT`` (size-prefixed frames, or
``framing="slip"``), ``ws://HOST:PORT/PATH`` (needs the ws extra); liblo's
``osc.udp://`` and ``osc.tcp://`` are read too. An empty host for the source
listens on every IPv4 interface.
"""

from __future__ import annotations

import re
import select
import socket
import threading
from collections import OrderedDict, deque
from typing import Any, Callable, NamedTuple, Optional

from .exceptions import OscError
from .framing import DEFAULT_MAX_FRAME, FramingError, frame_encoder, make_decoder
from .osc import BUNDLE_HEADER
from .receiver import Address, ErrorHandler, Receiver, format_address
from .serving import ClosesOnExit
from .sockets import open_tcp_connection, open_udp_client_socket

__all__ = ["Bridge", "Endpoint", "parse_endpoint", "open_server"]

_ENDPOINT = re.compile(r"(?:osc\.)?(udp|tcp|ws)://(\[[^\]/]*\]|[^:/\[\]?#]*)(?::([0-9]+))?(/[^#\s]*)?\Z")
_CHUNK = 65536
# Seconds a destination connection waits in select() before it looks at whether it is closed.
_POLL = 0.5


class Endpoint(NamedTuple):
    """Where a bridge listens, or sends."""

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


def _is_osc(data: bytes) -> bool:
    return data[:1] == b"/" or data.startswith(BUNDLE_HEADER)


class _Forward(Receiver):
    """The source server's receiver: each packet goes to its sender's destination connection, undecoded."""

    def __init__(self, bridge: "Bridge", send: Any, error_handler: Optional[ErrorHandler]) -> None:
        super().__init__(lambda packet, sender: None, error_handler, send=send)
        self._bridge = bridge

    def datagram_received(self, data: bytes, sender: Address) -> None:
        if not _is_osc(data):
            self._report_bad(data, sender, OscError(f"not an OSC packet ({len(data)} bytes); not forwarded"))
            return
        self._bridge._forward(data, sender)


class _Leg:
    """One source peer's connection to the destination, served by a thread of its own."""

    def __init__(self, bridge: "Bridge", peer: Address) -> None:
        self.bridge = bridge
        self.peer = peer
        self.lock = threading.Lock()
        self.queue: deque[bytes] = deque()  # packets, to be framed by the leg's thread
        self.queued = 0
        self.control: deque[bytes] = deque()  # frames ready to send (a WebSocket's pongs)
        self.closed = False
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self.thread = threading.Thread(target=self._run, name=f"bridge leg {format_address(peer)}", daemon=True)
        self.thread.start()

    # -- from the serving thread --------------------------------------------------

    def send(self, data: bytes) -> None:
        """Queue a packet; dropped and reported past the bridge's max_unsent."""
        with self.lock:
            if self.closed:
                return
            if self.queued + len(data) > self.bridge.max_unsent and self.queue:
                refused = True
            else:
                refused = False
                self.queue.append(data)
                self.queued += len(data)
        if refused:
            self.bridge._report(
                data, self.peer,
                OscError(f"destination {self.bridge.destination.url()} is not taking packets: "
                         f"{self.queued} bytes wait, the limit is {self.bridge.max_unsent}; packet dropped"),
            )
            return
        self._wake()

    def close(self) -> None:
        with self.lock:
            self.closed = True
        self._wake()

    def _wake(self) -> None:
        try:
            self._wake_writer.send(b"\1")
        except OSError:  # closed, or full of wake-ups already
            pass

    # -- the leg's thread -------------------------------------------------------------

    def _run(self) -> None:
        destination = self.bridge.destination
        sock: Optional[socket.socket] = None
        try:
            sock, frame, read = self._connect(destination)
            self._serve(sock, frame, read)
        except (OSError, OscError) as exc:
            with self.lock:
                closed = self.closed
            if not closed:
                self.bridge._report(b"", self.peer, OscError(
                    f"bridge to {destination.url()} for {format_address(self.peer)} failed: {exc}"))
        finally:
            with self.lock:
                self.closed = True
                self.queue.clear()
                self.control.clear()
            if sock is not None:
                sock.close()
            self._wake_reader.close()
            self._wake_writer.close()
            self.bridge._leg_ended(self)

    def _connect(self, destination: Endpoint) -> tuple[socket.socket, Callable[[bytes], bytes], Callable[[bytes], list[bytes]]]:
        timeout = self.bridge.timeout
        max_frame = self.bridge.max_frame
        if destination.scheme == "udp":
            sock, address = open_udp_client_socket(destination.host, destination.port)
            sock.connect(address)  # replies from the destination only
            sock.setblocking(False)
            return sock, (lambda data: data), (lambda data: [data])
        if destination.scheme == "tcp":
            sock = open_tcp_connection(destination.host, destination.port, timeout)
            sock.setblocking(False)
            decoder = make_decoder(self.bridge.framing, max_frame)
            return sock, frame_encoder(self.bridge.framing), decoder.feed
        from .ws.client import OscWsClient
        from .ws.frames import OP_BINARY, OP_PONG, FrameReader, masked_frame

        client = OscWsClient(destination.url(), timeout=timeout, max_frame=max_frame)
        sock = client._socket
        early = list(client._replies)

        def pong(payload: bytes) -> None:
            if len(self.control) < 16:  # pings past that, while it does not read, go unanswered
                self.control.append(masked_frame(OP_PONG, payload))

        def closed(code: Optional[int], reason: str) -> None:
            raise OscError(f"the destination closed the WebSocket ({code})")

        reader = FrameReader(max_frame, masked=False, on_ping=pong, on_close=closed)
        sock.setblocking(False)
        if early:
            for data in early:
                self.bridge._reply(data, self.peer)
        return sock, (lambda data: masked_frame(OP_BINARY, data)), reader.feed

    def _serve(self, sock: socket.socket, frame: Callable[[bytes], bytes], read: Callable[[bytes], list[bytes]]) -> None:
        pending = b""  # a framed packet partly sent
        wake = self._wake_reader
        stream = sock.type == socket.SOCK_STREAM
        while True:
            with self.lock:
                if self.closed:
                    return
                if not pending and self.control:
                    pending = self.control.popleft()
                elif not pending and self.queue:
                    data = self.queue.popleft()
                    self.queued -= len(data)
                    pending = frame(data)
            readable, writable, _ = select.select([sock, wake], [sock] if pending else [], [], _POLL)
            if wake in readable:
                try:
                    while wake.recv(4096):
                        pass
                except (BlockingIOError, InterruptedError):
                    pass
            if sock in readable:
                received: Optional[bytes]
                try:
                    received = sock.recv(_CHUNK)
                except (BlockingIOError, InterruptedError):
                    received = None
                if received is not None:
                    data = received
                    if not data and stream:
                        raise OscError("the destination closed the connection")
                    try:
                        replies = read(data)
                    except FramingError as exc:
                        for reply in exc.packets:
                            self.bridge._reply(reply, self.peer)
                        raise
                    for reply in replies:
                        self.bridge._reply(reply, self.peer)
            if pending and sock in writable:
                try:
                    sent = sock.send(pending)
                except (BlockingIOError, InterruptedError):
                    sent = 0
                pending = pending[sent:]


class Bridge(ClosesOnExit):
    """Forwards OSC packets from the clients of ``source`` to ``destination``, and the replies back.

    The source server is bound on construction (``server_address`` tells
    where); serve_forever() serves it on the calling thread until
    shutdown() or close().

    Args:
        source: Where to listen: ``udp://``, ``tcp://`` or ``ws://`` (see
            the module's docstring).
        destination: Where to send: the same kinds.
        error_handler: Told of every refusal and failure, as a server's
            (None: one line on stderr, rate-limited).
        framing: The framing of a tcp:// destination ("size" or "slip");
            a tcp:// source detects each connection's.
        max_peers: Destination connections open at once, one per source
            peer; past it the least recently used is closed.
        max_unsent: Bytes that may wait for one destination connection;
            past it packets are dropped and reported.
        max_frame: The largest packet taken, either way.
        timeout: Seconds a destination connection (and a WebSocket
            handshake) may take.

    Raises:
        ValueError: For an endpoint that cannot be read.
        OSError: If the source cannot be bound.
        ImportError: For a ws:// endpoint without the ws extra.
    """

    def __init__(
        self,
        source: str,
        destination: str,
        *,
        error_handler: Optional[ErrorHandler] = None,
        framing: str = "size",
        max_peers: int = 64,
        max_unsent: int = 1 << 20,
        max_frame: int = DEFAULT_MAX_FRAME,
        timeout: float = 10.0,
    ) -> None:
        self.source = parse_endpoint(source)
        self.destination = parse_endpoint(destination)
        frame_encoder(framing)  # "size" or "slip"; anything else raises ValueError
        if max_peers < 1:
            raise ValueError("max_peers must be at least 1")
        self.framing = framing
        self.max_peers = max_peers
        self.max_unsent = max_unsent
        self.max_frame = max_frame
        self.timeout = timeout
        self._legs: OrderedDict[Address, _Leg] = OrderedDict()
        self._legs_lock = threading.Lock()
        if self.destination.scheme == "ws":
            from .ws import client as _ws_client  # noqa: F401  (the ws extra, checked now)
        self.server = open_server(self.source, lambda packet, sender: None, max_frame=max_frame)
        self._forwarder = _Forward(self, self.server.receiver.send, error_handler)
        self.server.receiver = self._forwarder

    @property
    def server_address(self) -> Address:
        """Where the source server listens."""
        return self.server.server_address

    @property
    def peers(self) -> int:
        """Destination connections open now."""
        return len(self._legs)

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Serve the source until shutdown() or close()."""
        self.server.serve_forever(poll_interval)

    def shutdown(self) -> None:
        """Stop serve_forever()."""
        self.server.shutdown()

    def close(self) -> None:
        """Close the source server and every destination connection."""
        self.server.close()
        with self._legs_lock:
            legs = list(self._legs.values())
            self._legs.clear()
        for leg in legs:
            leg.close()
        for leg in legs:
            leg.thread.join(2 * _POLL + 1)

    # -- the legs -----------------------------------------------------------------

    def _forward(self, data: bytes, sender: Address) -> None:
        with self._legs_lock:
            leg = self._legs.get(sender)
            if leg is None or leg.closed:
                leg = _Leg(self, sender)
                self._legs[sender] = leg
                oldest = None
                if len(self._legs) > self.max_peers:
                    _, oldest = self._legs.popitem(last=False)
            else:
                self._legs.move_to_end(sender)
                oldest = None
        if oldest is not None:
            oldest.close()
        leg.send(data)

    def _leg_ended(self, leg: _Leg) -> None:
        with self._legs_lock:
            if self._legs.get(leg.peer) is leg:
                del self._legs[leg.peer]

    def _reply(self, data: bytes, peer: Address) -> None:
        """A packet from the destination, for the source peer it answers."""
        send = self._forwarder.send
        if send is None:
            return
        try:
            send(data, peer)
        except OSError as exc:  # the peer is gone, or not reading
            self._report(data, peer, OscError(f"reply to {format_address(peer)} dropped: {exc}"))

    def _report(self, data: bytes, peer: Address, exc: Exception) -> None:
        self._forwarder._report_bad(data, peer, exc)
