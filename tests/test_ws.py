"""OSC over WebSocket: the threaded server and client, the frame reader, the
hooks beside OSC on the same port, and hostile peers, all on loopback. Raw
sockets write the frames a misbehaving client would; the websockets package
is the independent client."""

from __future__ import annotations

import asyncio
import base64
import os
import random
import re
import socket
import struct
import threading
import time
from typing import Any, Callable, Optional

import pytest
from serving import WAIT, Serving

from quillmere import Dispatcher, OscBundle, OscMessage
from quillmere.osc import decode_datagram
from quillmere.ws import OscWsClient, OscWsServer, WsProtocolError
from quillmere.ws.connection import ClientHandshake, accept_token
from quillmere.ws.frames import (
    _native_binary_frames,
    OP_BINARY,
    OP_CLOSE,
    OP_PING,
    OP_TEXT,
    FrameReader,
    binary_frame,
    masked_frame,
)

HOST = "127.0.0.1"


class Errors:
    """What a server's error handler was told, with bounded waits."""

    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.items: list[tuple[bytes, Any, Exception]] = []

    def __call__(self, data: bytes, peer: Any, exc: Exception) -> None:
        with self.condition:
            self.items.append((data, peer, exc))
            self.condition.notify_all()

    def wait(self, pattern: str, timeout: float = WAIT) -> Exception:
        def found() -> list[Exception]:
            return [e for _d, _p, e in self.items if re.search(pattern, str(e))]

        with self.condition:
            if not self.condition.wait_for(found, timeout):
                raise AssertionError(f"no error matching {pattern!r}; got {[str(e[2]) for e in self.items]}")
            return found()[0]


def echo_dispatcher(log: Optional[list] = None) -> Dispatcher:
    dispatcher = Dispatcher()

    def echo(address: str, *args: Any) -> Any:
        if log is not None:
            log.append((address, args))
        return ("/echo", *args)

    dispatcher.map("/x", echo)
    dispatcher.map("/big", lambda address, n: ("/big", b"\0" * n))
    return dispatcher


def serving(**kwargs: Any) -> tuple[Serving, Errors]:
    errors = Errors()
    handler = kwargs.pop("handler", None) or echo_dispatcher()
    server = OscWsServer(HOST, 0, handler, errors, **kwargs)
    return Serving(server, poll_interval=0.05), errors


def url(server: OscWsServer) -> str:
    return f"ws://{HOST}:{server.server_address[1]}/"


# ---------------------------------------------------------------- raw peers

def raw_connect(server: OscWsServer, path: str = "/") -> socket.socket:
    """A connected socket after a successful handshake; what came after the 101 is discarded."""
    sock = socket.create_connection(server.server_address[:2], timeout=WAIT)
    key = base64.b64encode(os.urandom(16))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n".encode()
                 + b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = read_http(sock)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return sock


def read_http(sock: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def http_exchange(server: OscWsServer, request: bytes) -> bytes:
    with socket.create_connection(server.server_address[:2], timeout=WAIT) as sock:
        sock.sendall(request)
        return read_until_closed(sock)


def read_until_closed(sock: socket.socket) -> bytes:
    sock.settimeout(WAIT)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def frames_of(data: bytes) -> list[tuple[int, bytes]]:
    """The server's (unmasked) frames in ``data``, as (opcode, payload): binary messages last."""
    out = []
    reader = FrameReader(1 << 24, masked=False, on_text=lambda t: out.append((OP_TEXT, t.encode())),
                         on_ping=lambda p: out.append((OP_PING, p)),
                         on_pong=lambda p: out.append((OP_PING + 1, p)),
                         on_close=lambda c, r: out.append((OP_CLOSE, (c or 0).to_bytes(2, "big"))))
    for packet in reader.feed(data):
        out.append((OP_BINARY, packet))
    return out


def close_code(data: bytes) -> Optional[int]:
    codes = [int.from_bytes(p[:2], "big") for op, p in frames_of(data) if op == OP_CLOSE]
    return codes[-1] if codes else None


def raw_frame(first: int, payload: bytes, *, masked: bool = True, length: Optional[int] = None) -> bytes:
    """A frame written byte by byte: ``first`` is FIN/RSV/opcode, ``length`` overrides the length field."""
    size = len(payload) if length is None else length
    mask_bit = 0x80 if masked else 0
    if size < 126:
        head = bytes((first, mask_bit | size))
    elif size < 0x10000:
        head = bytes((first, mask_bit | 126)) + struct.pack(">H", size)
    else:
        head = bytes((first, mask_bit | 127)) + struct.pack(">Q", size)
    if not masked:
        return head + payload
    mask = b"\x01\x02\x03\x04"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


MESSAGE = OscMessage("/x", 1).to_datagram()


# ---------------------------------------------------------------- round trips

@pytest.mark.parametrize(
    "packet",
    [
        OscMessage("/x", 1, 2.5, "text", b"\x00\xff", True, None, [1, [2, "three"]]),
        OscMessage("/x"),
        OscBundle(1, [OscMessage("/x", 1), OscBundle(1, [OscMessage("/x", "inner")])]),
        OscMessage("/x", b"\xab" * 70000),  # a 64-bit length field each way
    ],
    ids=["arguments", "no-arguments", "nested-bundle", "large"],
)
@pytest.mark.parametrize("workers", [None, 2], ids=["serving-thread", "workers"])
def test_client_round_trip(packet: Any, workers: Optional[int]) -> None:
    log: list = []
    running, errors = serving(handler=echo_dispatcher(log), workers=workers)
    with running, OscWsClient(url(running.server)) as client:
        client.send(packet)
        expected = [m.args for m in _messages(packet)]
        replies = [client.receive(WAIT) for _ in expected]
    assert [r[0].args for r in replies if r] == expected
    assert [args for _a, args in log] == expected
    assert not errors.items


def _messages(packet: Any) -> list[OscMessage]:
    if isinstance(packet, OscMessage):
        return [packet]
    return [m for element in packet.contents for m in _messages(element)]


def test_request_and_send_message() -> None:
    running, _errors = serving()
    with running, OscWsClient(url(running.server)) as client:
        client.send_message("/x", "before")
        reply = client.request(OscMessage("/x", 42), "/echo")
        assert reply.args == ("before",) or reply.args == (42,)
        # whichever came first, the other is kept for receive()
        other = client.receive(WAIT)
        assert other is not None and {reply.args, other[0].args} == {("before",), (42,)}


def test_sends_from_several_threads_arrive_whole() -> None:
    log: list = []
    dispatcher = Dispatcher()
    dispatcher.map("/quiet", lambda address, *args: log.append((address, args)))  # no reply
    running, errors = serving(handler=dispatcher)
    with running, OscWsClient(url(running.server)) as client:
        client._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)  # every send goes out in parts

        def send(number: int) -> None:
            for index in range(6):
                client.send_message("/quiet", number, b"\x07" * 200_000, index)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT)
        deadline = time.monotonic() + WAIT
        while len(log) < 24 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert sorted((args[0], args[2]) for _a, args in log) == sorted((n, i) for n in range(4) for i in range(6))
    assert not errors.items


def test_fragmented_message_is_assembled_and_pings_are_answered() -> None:
    running, errors = serving()
    with running:
        sock = raw_connect(running.server)
        half = len(MESSAGE) // 2
        # binary start, a ping between the fragments, the last fragment
        sock.sendall(raw_frame(0x02, MESSAGE[:half]) + raw_frame(0x89, b"hello")
                     + raw_frame(0x80, MESSAGE[half:]))
        got: list = []
        deadline = time.monotonic() + WAIT
        data = b""
        while len(got) < 2 and time.monotonic() < deadline:
            data += sock.recv(65536)
            got = frames_of(data)
        assert (OP_PING + 1, b"hello") in got  # the pong
        assert decode_datagram([p for op, p in got if op == OP_BINARY][0]).args == (1,)
        sock.sendall(raw_frame(0x88, (1000).to_bytes(2, "big")))
        assert close_code(data + read_until_closed(sock)) == 1000
        sock.close()
    assert not errors.items  # a clean close is not reported


# ---------------------------------------------------------------- hostile frames

@pytest.mark.parametrize(
    "frames, code, report",
    [
        (raw_frame(0x82, MESSAGE, masked=False), 1002, "unmasked"),
        (raw_frame(0xC2, MESSAGE), 1002, "reserved bits"),
        (raw_frame(0x83, MESSAGE), 1002, "unknown opcode 3"),
        (raw_frame(0x8B, b""), 1002, "unknown opcode 11"),
        (raw_frame(0x09, b"ping"), 1002, "control frame"),  # a fragmented ping
        (raw_frame(0x89, b"p" * 126), 1002, "control frame"),
        (raw_frame(0x80, MESSAGE), 1002, "continuation frame with no message"),
        (raw_frame(0x02, MESSAGE) + raw_frame(0x82, MESSAGE), 1002, "before the fragmented one ended"),
        (raw_frame(0x82, b"", length=2**63 + 5), 1009, "limit is 4096"),
        (raw_frame(0x82, b"\0" * 4097), 1009, "limit is 4096"),
        # fragments cannot evade the bound: 3 x 1500 bytes, none alone above it
        (raw_frame(0x02, b"\0" * 1500) + raw_frame(0x00, b"\0" * 1500) + raw_frame(0x80, b"\0" * 1500),
         1009, "4500 bytes or more"),
        (raw_frame(0x81, b"\xff\xfe"), 1007, "not valid UTF-8"),
        (raw_frame(0x01, "é".encode()[:1]) + raw_frame(0x80, b"x"), 1007, "not valid UTF-8"),
        (raw_frame(0x88, (999).to_bytes(2, "big")), 1002, "close frame with a bad code"),
    ],
    ids=["unmasked", "rsv", "opcode-3", "opcode-11", "fragmented-ping", "long-ping", "lone-continuation",
         "interleaved", "2**63", "over-max-frame", "fragments-over-max-frame", "bad-utf8",
         "utf8-split-badly", "bad-close-code"],
)
def test_protocol_errors_close_with_their_code_and_the_server_goes_on(frames: bytes, code: int, report: str) -> None:
    running, errors = serving(max_frame=4096)
    with running:
        sock = raw_connect(running.server)
        # A whole message first: it is handled, the break only ends what follows.
        sock.sendall(raw_frame(0x82, MESSAGE) + frames)
        data = read_until_closed(sock)
        sock.close()
        replies = [decode_datagram(p) for op, p in frames_of(data) if op == OP_BINARY]
        assert [r.address for r in replies] == ["/echo"]
        assert close_code(data) == code
        errors.wait(report)
        with OscWsClient(url(running.server)) as client:  # others are still served
            assert client.request(OscMessage("/x", 2), "/echo").args == (2,)


NATIVE = [True, False] if _native_binary_frames is not None else [False]


@pytest.mark.parametrize("native", NATIVE)
def test_reader_holds_at_most_one_message(native: bool) -> None:
    # A 1 MiB message in 1 KiB reads: each read adds to one buffer.
    reader = FrameReader(1 << 20, native=native)
    frame = masked_frame(OP_BINARY, bytes(range(256)) * 4096)
    out = []
    for start in range(0, len(frame), 1024):
        out += reader.feed(frame[start:start + 1024])
        assert reader.pending <= 1 << 20 + 14
    assert out == [bytes(range(256)) * 4096]
    assert reader.pending == 0


@pytest.mark.parametrize("native", NATIVE)
def test_reader_fails_once_and_for_good(native: bool) -> None:
    reader = FrameReader(100, native=native)
    with pytest.raises(WsProtocolError) as failed:
        reader.feed(masked_frame(OP_BINARY, b"ok") + raw_frame(0x82, b"", masked=False))
    assert failed.value.code == 1002 and failed.value.packets == [b"ok"]
    with pytest.raises(WsProtocolError):
        reader.feed(masked_frame(OP_BINARY, b"ok"))


def reading(reader_args: dict, stream: bytes, cuts: list[int]) -> list:
    events: list = []
    reader = FrameReader(
        4096,
        on_text=lambda text: events.append(("text", text)),
        on_ping=lambda payload: events.append(("ping", payload)),
        on_pong=lambda payload: events.append(("pong", payload)),
        on_close=lambda code, reason: events.append(("close", code, reason)),
        **reader_args,
    )
    for start, stop in zip([0, *cuts], [*cuts, len(stream)]):
        try:
            events.append(("binary", reader.feed(stream[start:stop])))
        except WsProtocolError as exc:
            events.append(("error", exc.code, exc.packets))
            break
    return events


@pytest.mark.skipif(_native_binary_frames is None, reason="built without the native batch reader")
@pytest.mark.parametrize("masked", [True, False])
def test_native_batch_reader_reads_as_the_python_reader(masked: bool) -> None:
    """Random streams of good, bad and partial frames, cut at random: the
    same messages, texts, pings, closes and errors either way."""
    rng = random.Random(20261216)
    compared = 0
    for _ in range(3000):
        parts = []
        for _ in range(rng.randint(0, 6)):
            kind = rng.random()
            payload = rng.randbytes(rng.choice([0, 3, 125, 126, 300, 5000]))
            if kind < 0.4:
                parts.append(masked_frame(OP_BINARY, payload) if masked else binary_frame(payload))
            elif kind < 0.55:
                parts.append(binary_frame(payload) if masked else masked_frame(OP_BINARY, payload))
            elif kind < 0.8:
                parts.append(raw_frame(rng.randrange(256), payload[:rng.choice([0, 5, 200])], masked=masked))
            else:
                parts.append(rng.randbytes(rng.randint(0, 12)))
        stream = b"".join(parts)
        cuts = sorted(rng.randint(0, len(stream)) for _ in range(rng.randint(0, 5)))
        python = reading({"masked": masked, "native": False}, stream, cuts)
        assert reading({"masked": masked, "native": True}, stream, cuts) == python, (stream, cuts)
        compared += any(e[0] == "binary" and e[1] for e in python)
    assert compared > 200  # the streams did carry messages


# ---------------------------------------------------------------- HTTP beside OSC

class FakeHooks:
    """Records what the server tells it; serves GET /hello and sends on request."""

    def __init__(self) -> None:
        self.events: list[tuple[str, Any]] = []
        self.headers: list[list[tuple[bytes, bytes]]] = []
        self.peers: list[Any] = []
        self.texted = threading.Event()
        self.gone = threading.Event()

    def http(self, method: str, target: str, headers: list[tuple[bytes, bytes]]) -> tuple[int, list, bytes]:
        self.events.append(("http", (method, target)))
        self.headers.append(headers)
        if target == "/fail":
            raise RuntimeError("hook failed")
        if target == "/malformed":
            return 200, [("Bad Header\n", 1)], "not bytes"  # type: ignore[list-item]
        if target.startswith("/hello"):
            return 200, [("Content-Type", "application/json")], b'{"hello": "' + target.encode() + b'"}'
        return 404, [], b""

    def opened(self, peer: Any) -> None:
        self.events.append(("opened", peer.address))
        self.peers.append(peer)

    def text(self, peer: Any, text: str) -> None:
        self.events.append(("text", text))
        if text == "raise":
            raise ValueError("text hook failed")
        if text == "send from a thread":
            # The seam allows any thread: the reply goes through the serving thread.
            threading.Thread(target=lambda: (peer.send_text("from a thread"),
                                             peer.send_packet(OscMessage("/v", 1.5).to_datagram()))).start()
        if text == "bye":
            peer.close()
        self.texted.set()

    def closed(self, peer: Any) -> None:
        self.events.append(("closed", peer.address))
        self.gone.set()


def test_without_hooks_plain_http_gets_404_and_text_is_ignored() -> None:
    running, errors = serving()
    with running:
        response = http_exchange(running.server, b"GET /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert response.startswith(b"HTTP/1.1 404 ") and response.endswith(b"\r\n\r\n")
        sock = raw_connect(running.server)
        sock.sendall(raw_frame(0x81, b"LISTEN") + raw_frame(0x82, MESSAGE))
        assert frames_of(sock.recv(65536))[0][0] == OP_BINARY
        sock.close()


def test_hooks_serve_http_keep_alive_and_see_every_websocket_client() -> None:
    hooks = FakeHooks()
    running, errors = serving(hooks=hooks)
    with running:
        with socket.create_connection(running.server.server_address[:2], timeout=WAIT) as sock:
            # two pipelined requests on one connection, then one that fails: 500, the connection goes on
            sock.sendall(b"GET /hello/a HTTP/1.1\r\nHost: x\r\nX-Mixed-Case: Value\r\n\r\n"
                         b"HEAD /hello/h HTTP/1.1\r\nHost: x\r\n\r\nGET /hello/b?X HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /hello/c HTTP/1.1\r\nHost: x\r\n"
                         b"Connection: close\r\n\r\n")
            data = read_until_closed(sock)
        statuses = re.findall(rb"HTTP/1.1 (\d+)", data)
        assert statuses == [b"200", b"200", b"200", b"500", b"200"]
        assert b'{"hello": "/hello/b?X"}' in data and b'"/hello/h"' not in data  # HEAD: no body
        assert (b"x-mixed-case", b"Value") in hooks.headers[0]
        # a response the hooks got wrong: 500, that connection ends, the server goes on
        response = http_exchange(running.server, b"GET /malformed HTTP/1.1\r\nHost: x\r\n\r\n")
        assert response.startswith(b"HTTP/1.1 500 ")
        errors.wait("hook failed: TypeError")
        errors.wait("hook failed")

        sock = raw_connect(running.server, "/ws")
        sock.sendall(raw_frame(0x81, b"raise") + raw_frame(0x81, "LISTEN /é".encode()))
        sock.sendall(raw_frame(0x81, b"send from a thread"))
        got: list = []
        deadline = time.monotonic() + WAIT
        buffer = b""
        while len(got) < 2 and time.monotonic() < deadline:
            buffer += sock.recv(65536)
            got = frames_of(buffer)
        assert (OP_TEXT, b"from a thread") in got
        assert decode_datagram([p for op, p in got if op == OP_BINARY][0]) == OscMessage("/v", 1.5)
        errors.wait("text hook failed")
        sock.sendall(raw_frame(0x81, b"bye"))  # the hook closes the peer: 1000
        assert close_code(read_until_closed(sock)) == 1000
        sock.close()
        assert hooks.gone.wait(WAIT)
    kinds = [kind for kind, _ in hooks.events if kind != "http"]
    assert kinds == ["opened", "text", "text", "text", "text", "closed"]
    assert ("text", "LISTEN /é") in hooks.events
    peer = hooks.peers[0]
    assert hash(peer) == hash(peer) and not peer.send_text("after the end")  # closed: refused, never raises


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"431"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Big: " + b"b" * 20000 + b"\r\n\r\n", b"431"),
        (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 5000, b"431"),  # never ends: refused at the bound
        (b"NOT HTTP AT ALL\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n", b"400"),
        (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"z" * 100000, b"413"),
    ],
    ids=["huge-path", "huge-header", "endless-head", "not-http", "old-version", "huge-body"],
)
def test_bad_http_requests_get_their_status_and_the_server_goes_on(request_bytes: bytes, status: bytes) -> None:
    running, errors = serving(max_head=16384, max_frame=65536)
    with running:
        response = http_exchange(running.server, request_bytes)
        assert response.startswith(b"HTTP/1.1 " + status), response[:80]
        errors.wait("HTTP")
        with OscWsClient(url(running.server)) as client:
            assert client.request(OscMessage("/x", 3), "/echo").args == (3,)


# ---------------------------------------------------------------- slow and idle peers

def test_slow_head_gets_408_and_a_stalled_message_is_closed() -> None:
    running, errors = serving(frame_timeout=0.3)
    with running:
        with socket.create_connection(running.server.server_address[:2], timeout=WAIT) as sock:
            for byte in b"GET ":  # a byte now and then keeps it from being idle, not from the bound
                sock.sendall(bytes([byte]))
                time.sleep(0.05)
            assert read_until_closed(sock).startswith(b"HTTP/1.1 408 ")
        errors.wait("head incomplete after 0.3 s")
        sock = raw_connect(running.server)
        sock.sendall(raw_frame(0x82, MESSAGE)[:5])
        assert close_code(read_until_closed(sock)) == 1001
        sock.close()
        errors.wait("incomplete after 0.3 s")


def test_idle_timeout_closes_a_silent_client() -> None:
    running, errors = serving(idle_timeout=0.3)
    with running:
        sock = raw_connect(running.server)
        started = time.monotonic()
        assert close_code(read_until_closed(sock)) == 1001
        assert time.monotonic() - started >= 0.25
        sock.close()
        errors.wait("nothing received for 0.3 s")


def test_a_client_that_reads_nothing_costs_max_unsent_then_is_closed() -> None:
    hooks = FakeHooks()
    running, errors = serving(frame_timeout=1.0, hooks=hooks)
    server = running.server
    server.max_unsent = 64 * 1024
    with running:
        sock = raw_connect(server)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        requests = raw_frame(0x82, OscMessage("/big", 60000).to_datagram()) * 200  # 12 MB of replies asked
        sock.settimeout(0.2)
        try:
            sock.sendall(requests)
        except socket.timeout:
            pass  # the server stopped reading: TCP holds the rest back
        # meanwhile another client is served
        with OscWsClient(url(server)) as client:
            assert client.request(OscMessage("/x", 4), "/echo").args == (4,)
        connection = next(c for c in server._connections.values() if c.state.peer == sock.getsockname())
        assert len(connection.unsent) <= server.max_unsent + 60100
        # What the hooks send to it now is refused, not queued: the seam's bound
        peer = hooks.peers[0]
        assert not peer.send_packet(OscMessage("/v", 1).to_datagram())
        errors.wait("not reading its replies")
        errors.wait("does not read its replies", timeout=WAIT)
        sock.close()


def test_pipelined_http_requests_wait_while_answers_are_unread() -> None:
    class BigAnswers(FakeHooks):
        def http(self, method: str, target: str, headers: Any) -> tuple[int, list, bytes]:
            self.events.append(("http", target))
            return 200, [], target.encode().ljust(100_000, b".")

    hooks = BigAnswers()
    running, errors = serving(hooks=hooks)
    server = running.server
    server.max_unsent = 200_000
    count = 300  # 30 MB of answers asked for in 8 KB of requests
    with running:
        with socket.create_connection(server.server_address[:2], timeout=WAIT) as sock:
            sock.sendall(b"".join(f"GET /{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for i in range(count)))
            time.sleep(0.3)
            connection = next(iter(server._connections.values()))
            assert len(connection.unsent) <= server.max_unsent + 100_100
            assert len(hooks.events) < count  # reading stopped with the answers unread
            data = bytearray()
            # Every answer whole, the last body too: closing on unread bytes would reset the connection.
            while data.count(b"HTTP/1.1 200") < count or len(data) - data.rfind(b"\r\n\r\n") - 4 < 100_000:
                chunk = sock.recv(1 << 20)
                assert chunk, "closed before every answer came"
                data += chunk
        bodies = re.findall(rb"\r\n\r\n(/\d+)\.", data)
        assert bodies == [f"/{i}".encode() for i in range(count)]
    assert not errors.items


def test_silent_connections_give_their_place_at_max_connections() -> None:
    hooks = FakeHooks()
    running, errors = serving(max_connections=3, hooks=hooks)
    with running:
        upgraded_only = raw_connect(running.server)  # no whole message: the first to give its place
        silent = [socket.create_connection(running.server.server_address[:2], timeout=WAIT) for _ in range(2)]
        with OscWsClient(url(running.server)) as client:
            assert client.request(OscMessage("/x", 5), "/echo").args == (5,)
        errors.wait("to make room")
        assert hooks.gone.wait(WAIT)  # the evicted WebSocket was told to its hooks
        assert hooks.events[:2] == [("opened", upgraded_only.getsockname()), ("closed", upgraded_only.getsockname())]
        assert running.server.connections <= 3
        for sock in [*silent, upgraded_only]:
            sock.close()


# ---------------------------------------------------------------- an independent client

def test_websockets_client_and_python_osc_reader() -> None:
    websockets = pytest.importorskip("websockets")
    osc_message = pytest.importorskip("pythonosc.osc_message")
    from pythonosc.osc_message_builder import OscMessageBuilder

    builder = OscMessageBuilder("/x")
    builder.add_arg(7)
    builder.add_arg("from websockets")
    sent = builder.build().dgram
    running, errors = serving()

    async def talk(port: int) -> list:
        async with websockets.connect(f"ws://{HOST}:{port}/", open_timeout=WAIT) as ws:
            await ws.send(sent)
            await ws.ping()
            reply = await asyncio.wait_for(ws.recv(), WAIT)
            # a fragmented binary message, as websockets writes an iterable
            await ws.send([sent[:8], sent[8:]])
            again = await asyncio.wait_for(ws.recv(), WAIT)
            return [reply, again]

    with running:
        replies = asyncio.run(talk(running.server.server_address[1]))
    for reply in replies:
        assert isinstance(reply, bytes)
        parsed = osc_message.OscMessage(reply)
        assert parsed.address == "/echo" and parsed.params == [7, "from websockets"]
    assert not errors.items


def test_server_frames_golden_bytes() -> None:
    assert binary_frame(b"/a\0\0,\0\0\0") == b"\x82\x08/a\0\0,\0\0\0"
    assert binary_frame(b"\0" * 126)[:4] == b"\x82\x7e\x00\x7e"
    assert binary_frame(b"\0" * 65536)[:10] == b"\x82\x7f" + (65536).to_bytes(8, "big")


def _answer_to(handshake: Any, status: bytes = b"101 Switching Protocols", accept: Optional[bytes] = None) -> bytes:
    key = re.search(rb"sec-websocket-key: (\S+)", handshake.request, re.I).group(1)  # type: ignore[union-attr]
    token = accept_token(key) if accept is None else accept
    return (b"HTTP/1.1 " + status + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + token + b"\r\n\r\n")


@pytest.mark.parametrize(
    ("answer", "says"),
    [
        (lambda h: b"", "closed the connection during the handshake"),
        (lambda h: _answer_to(h, accept=b"AAAA"), "bad Sec-WebSocket-Accept"),
        (lambda h: b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", r"refused the WebSocket upgrade \(404\)"),
        (lambda h: b"SSH-2.0-OpenSSH\r\n\r\n", "bad handshake response"),
    ],
    ids=["closed", "bad accept", "refused", "not HTTP"],
)
def test_the_clients_handshake_refuses_what_is_no_upgrade(answer: Callable[[Any], bytes], says: str) -> None:
    handshake = ClientHandshake("ws://x:1/", "x", 1, "/")
    with pytest.raises(ConnectionError, match=says):
        handshake.feed(answer(handshake))


def test_the_clients_handshake_gives_back_the_frames_after_the_answer() -> None:
    handshake = ClientHandshake("ws://x:1/", "x", 1, "/osc")
    assert handshake.request.startswith(b"GET /osc HTTP/1.1\r\n")
    answer = _answer_to(handshake) + b"\x82\x00"
    assert handshake.feed(answer[:20]) is None  # the answer cut short: more is needed
    assert handshake.feed(answer[20:]) == b"\x82\x00"


# ---------------------------------------------------------------- text and binary in order

def test_the_server_hands_text_and_osc_to_their_hooks_in_the_order_sent() -> None:
    """A LISTEN between two OSC messages of one read reaches its hook between them."""
    events: list = []
    hooks = FakeHooks()
    hooks.events = events
    dispatcher = Dispatcher()
    dispatcher.map("/*", lambda address, *args: events.append(("osc", address)))
    running, errors = serving(hooks=hooks, handler=dispatcher)
    with running:
        sock = raw_connect(running.server)
        one, two = OscMessage("/one").to_datagram(), OscMessage("/two").to_datagram()
        sock.sendall(raw_frame(0x82, one) + raw_frame(0x81, b"LISTEN /a") + raw_frame(0x82, two)
                     + raw_frame(0x01, b"IGN") + raw_frame(0x80, b"ORE /a") + raw_frame(0x82, one))
        deadline = time.monotonic() + WAIT
        while len(events) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        sock.close()
    assert [e for e in events if e[0] != "opened"][:5] == [
        ("osc", "/one"), ("text", "LISTEN /a"), ("osc", "/two"), ("text", "IGNORE /a"), ("osc", "/one")
    ]
    assert not errors.items


def _one_read_server(frames: bytes) -> tuple[socket.socket, threading.Thread]:
    """A server that answers the upgrade and sends ``frames`` with the answer, in one write."""
    listener = socket.create_server((HOST, 0))

    def answer() -> None:
        conn, _ = listener.accept()
        with conn:
            request = read_http(conn)
            key = re.search(rb"sec-websocket-key: (\S+)", request, re.I).group(1)  # type: ignore[union-attr]
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept_token(key) + b"\r\n\r\n" + frames)
            conn.recv(1024)  # until the client closes

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    return listener, thread


ORDERED_FRAMES = (binary_frame(OscMessage("/v", 1).to_datagram()) + raw_frame(0x81, b"PATH_RENAMED", masked=False)
                  + binary_frame(OscMessage("/v", 2).to_datagram()) + raw_frame(0x81, b"PATH_REMOVED", masked=False))


@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
def test_a_client_meets_text_and_binary_messages_in_the_order_sent(kind: str) -> None:
    """Messages that came in one read: each text goes to on_text when receive() reaches it."""
    events: list = []
    listener, thread = _one_read_server(ORDERED_FRAMES)
    address = f"ws://{HOST}:{listener.getsockname()[1]}/"
    on_text = lambda text: events.append(text)  # noqa: E731
    with listener:
        if kind == "threaded":
            with OscWsClient(address, timeout=WAIT, on_text=on_text) as client:
                for _ in range(2):
                    events.append(client.receive(WAIT)[0])  # type: ignore[index]
                assert client.receive(0.2) is None
        else:
            from quillmere.ws.aio import AsyncOscWsClient

            async def talk() -> None:
                async with AsyncOscWsClient(address, on_text=on_text) as client:
                    for _ in range(2):
                        events.append((await client.receive(WAIT))[0])  # type: ignore[index]
                    assert await client.receive(0.2) is None

            asyncio.run(talk())
        thread.join(WAIT)
    assert events == [OscMessage("/v", 1), "PATH_RENAMED", OscMessage("/v", 2), "PATH_REMOVED"]


def test_send_to_all_frames_once_and_refuses_only_the_full_peer() -> None:
    """The fan-out of a value to many clients: each open peer gets the message,
    a peer over its bound refuses it (and is reported), other peers get send_packet()."""
    from quillmere.ws.server import WsPeer

    hooks = FakeHooks()
    running, errors = serving(frame_timeout=5.0, hooks=hooks)
    server = running.server
    server.max_unsent = 64 * 1024
    with running:
        full = raw_connect(server)
        full.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        full.settimeout(0.2)
        try:
            full.sendall(raw_frame(0x82, OscMessage("/big", 60000).to_datagram()) * 200)
        except socket.timeout:
            pass  # the server stopped reading it
        reader = raw_connect(server)
        deadline = time.monotonic() + WAIT
        while len(hooks.peers) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        connection = next(c for c in server._connections.values() if c.state.peer == full.getsockname())
        while len(connection.unsent) <= server.max_unsent and time.monotonic() < deadline:
            time.sleep(0.01)
        other = Peer()
        data = OscMessage("/v", 7).to_datagram()
        assert WsPeer.send_to_all([*hooks.peers, other], data) == 1
        assert other.sent == [data]
        reader.settimeout(WAIT)
        assert frames_of(reader.recv(65536)) == [(OP_BINARY, data)]
        errors.wait("not reading its replies")
        reader.close()
        full.close()


class Peer:
    """A peer that is not a WsPeer: what send_to_all() hands it."""

    def __init__(self) -> None:
        self.sent: list[bytes] = []

    def send_packet(self, data: bytes) -> bool:
        self.sent.append(data)
        return True
