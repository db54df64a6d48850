"""Reading an OSCQuery tree over HTTP on loopback: python-oscquery's own
client reads ours, our client reads it back as typed values, and servers
that answer too much, too slowly or not JSON give a clear error.

The HTTP server here is the standard library's, calling the hooks as the
WebSocket server does for requests that are not an upgrade."""

from __future__ import annotations

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from quillmere import Dispatcher, OscMessage
from quillmere.query import OscQueryClient, OscQueryError, OscQueryHooks, OscQueryTree, Range
from quillmere.values import Double, Rgba


class _Adapter(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self) -> None:
        headers = [(key.encode(), value.encode()) for key, value in self.headers.items()]
        status, response_headers, body = self.server.hooks.http(self.command, self.path, headers)
        self.send_response(status)
        for key, value in response_headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_HEAD = do_POST = _answer

    def log_message(self, *args) -> None:
        pass


@pytest.fixture
def served():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher, name="quillmere test", description="avatar")
    tree.map("/avatar/parameters/VRCEmote", types="i", value=0, description="emote", range=(0, 16))
    tree.map("/avatar/parameters/Speed", types="f", value=0.5, unit="speed.m/s")
    tree.map("/avatar/parameters/Grounded", types="T", value=True)
    tree.map("/avatar/change", types="s", value="avtr_0")
    tree.map("/colour", types="rd", value=(Rgba(1, 2, 3, 4), Double(0.25)))
    hooks = OscQueryHooks(tree, osc_ip="127.0.0.1", osc_port=9000)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Adapter)
    server.hooks = hooks
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield dispatcher, tree, server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


def test_python_oscquery_reads_our_tree_and_host_info(served, monkeypatch):
    pytest.importorskip("pythonoscquery")
    from pythonoscquery.osc_query_client import OSCQueryClient
    from zeroconf import ServiceInfo

    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "*")
    dispatcher, tree, port = served
    # The service as its browser would have found it by mDNS (mDNS itself is tested elsewhere).
    info = ServiceInfo("_oscjson._tcp.local.", "quillmere test._oscjson._tcp.local.",
                       addresses=[socket.inet_aton("127.0.0.1")], port=port)
    client = OSCQueryClient(info)

    dispatcher.dispatch(OscMessage("/avatar/parameters/VRCEmote", 3))
    root = client.query_node("/")
    emote = root.find_subnode("/avatar/parameters/VRCEmote")
    assert (emote.value, emote.description, int(emote.access)) == ([3], "emote", 3)
    assert root.find_subnode("/avatar/parameters/Speed").value == [0.5]
    assert root.find_subnode("/avatar/parameters/Grounded").value == [True]
    assert sorted(node.full_path for node in root) == sorted(node.path for node in tree.root.walk())
    assert client.query_node("/avatar/change").value == ["avtr_0"]
    assert client.query_node("/not/there") is None

    host = client.get_host_info()
    assert (host.name, host.osc_ip, host.osc_port, host.osc_transport) == ("quillmere test", "127.0.0.1", 9000, "UDP")


def test_our_client_reads_typed_values_and_writes_messages_of_the_type(served):
    dispatcher, tree, port = served
    client = OscQueryClient("127.0.0.1", port)
    root = client.tree()
    assert sorted(node.path for node in root.walk()) == sorted(node.path for node in tree.root.walk())
    emote = root.find("/avatar/parameters/VRCEmote")
    assert (emote.types, emote.access, emote.value, emote.range) == ("i", 3, (0,), [Range(0, 16)])
    assert root.find("/colour").value == (Rgba(1, 2, 3, 4), Double(0.25))
    assert root.find("/avatar/parameters/Speed").unit == ["speed.m/s"]
    assert root.find("/nowhere") is None

    dispatcher.dispatch(root.find("/colour").message((9, 9, 9, 9), 0.5))
    assert tree.value("/colour") == (Rgba(9, 9, 9, 9), Double(0.5))
    assert client.value("/colour") == (Rgba(9, 9, 9, 9), Double(0.5))
    with pytest.raises(TypeError):
        emote.message("not an int")

    info = client.host_info()
    assert (info.name, info.osc_port, info.ws_port, info.supports("LISTEN")) == ("quillmere test", 9000, port, True)
    assert client.get("/avatar/parameters/VRCEmote", "UNIT") == (204, None)
    with pytest.raises(OscQueryError, match="404"):
        client.tree("/not/there")


def _raw_server(answer):
    """A loopback server that answers one connection with ``answer(conn)``."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)

    def run():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            try:
                conn.recv(65536)
                answer(conn)
            except OSError:
                pass  # the client hung up, as it should
        listener.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


def _endless(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
    for _ in range(1000):  # at most 64 MB, far past the client's bound
        conn.sendall(b"[" * 65536)


def _huge_length(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}")


def _drip(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
    stop = threading.Event()
    for _ in range(200):  # a byte every 50 ms, each read well within the socket timeout
        conn.sendall(b" ")
        stop.wait(0.05)


def _drip_head(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    stop = threading.Event()
    for _ in range(200):  # a header that never ends, a byte every 50 ms
        conn.sendall(b"x")
        stop.wait(0.05)


def _not_json(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")


def _deep(conn):
    # Deeper than the JSON parser reads on any supported CPython (3.13 reads 5,000 levels).
    body = b'{"CONTENTS":' * 20000 + b"{}" + b"}" * 20000
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def _not_http(conn):
    conn.sendall(b"SSH-2.0-OpenSSH\r\n")


@pytest.mark.parametrize(
    ("answer", "says"),
    [(_endless, "max_response"), (_huge_length, "max_response"), (_drip, "within"), (_drip_head, "within"), (_not_json, "not JSON"),
     (_deep, "nests too deeply"), (_not_http, "BadStatusLine")],
)
def test_answers_too_big_too_slow_or_not_json_are_clear_errors(answer, says):
    port, thread = _raw_server(answer)
    client = OscQueryClient("127.0.0.1", port, timeout=0.5, max_response=1 << 20)
    with pytest.raises(OscQueryError, match=says):
        client.tree()
    thread.join(15)
    assert not thread.is_alive()


def test_a_closed_port_is_a_clear_error():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    with pytest.raises(OscQueryError, match="Connection"):
        OscQueryClient("127.0.0.1", port, timeout=1).host_info()


def test_a_wide_tree_with_odd_attributes_reads_without_error():
    data = {
        "FULL_PATH": "/", "CONTENTS": {
            "a": {"FULL_PATH": "/a", "TYPE": "q??", "VALUE": [1, 2], "ACCESS": True},
            "b": {"TYPE": "f", "VALUE": "not a list", "RANGE": [5, {"MIN": 0}]},
            "c": "not an object",
            **{f"n{i}": {"FULL_PATH": f"/n{i}", "TYPE": "i", "VALUE": [i]} for i in range(1000)},
        },
    }
    from quillmere.query import QueryNode

    root = QueryNode.from_json(json.loads(json.dumps(data)))
    assert root.find("/a").value == (1, 2) and root.find("/a").shape is None and root.find("/a").access is None
    assert root.find("/b").path == "/b" and root.find("/b").value is None
    assert root.find("/b").range == [None, Range(0, None)]
    assert "c" not in root.contents
    assert root.find("/n999").value == (999,)


class _Wire:
    """A WebSocket connection in memory: what the server's hooks send goes
    straight into the client's mirror."""

    def __init__(self, mirror):
        self.mirror = mirror
        self.changes = []
        self.events = []

    def send_packet(self, data: bytes) -> bool:
        self.changes += self.mirror.feed_packet(data)
        return True

    def send_text(self, text: str) -> bool:
        self.events.append(self.mirror.feed_text(text))
        return True


def test_a_mirror_follows_values_renames_and_removals_of_the_server(served):
    from quillmere.query import QueryMirror

    dispatcher, tree, port = served
    client = OscQueryClient("127.0.0.1", port)
    mirror = QueryMirror(client.tree())
    hooks = OscQueryHooks(tree)
    wire = _Wire(mirror)
    hooks.opened(wire)
    hooks.text(wire, mirror.listen("/avatar/parameters/VRCEmote"))
    hooks.text(wire, mirror.listen("/colour"))

    dispatcher.dispatch(OscMessage("/avatar/parameters/VRCEmote", 7))
    dispatcher.dispatch(OscMessage("/colour", Rgba(5, 6, 7, 8), 0.75))  # 'd' sent as 'f': read as its TYPE
    assert wire.changes == [("/avatar/parameters/VRCEmote", (7,)), ("/colour", (Rgba(5, 6, 7, 8), Double(0.75)))]
    assert mirror.root.find("/colour").value == (Rgba(5, 6, 7, 8), Double(0.75))

    tree.rename("/avatar/parameters", "/avatar/params")
    dispatcher.dispatch(OscMessage("/avatar/params/VRCEmote", 8))
    assert mirror.root.find("/avatar/params/VRCEmote").value == (8,)
    assert mirror.root.find("/avatar/parameters/VRCEmote") is None
    assert mirror.listening == {"/avatar/params/VRCEmote", "/colour"}

    tree.remove("/colour")
    tree.map("/avatar/new", types="f", value=0.25)
    assert wire.events[-2:] == [("PATH_REMOVED", "/colour"), ("PATH_ADDED", "/avatar/new")]
    assert mirror.root.find("/colour") is None and mirror.listening == {"/avatar/params/VRCEmote"}
    mirror.refresh(client, "/avatar/new")
    assert mirror.root.find("/avatar/new").value == (0.25,)
    assert sorted(n.path for n in mirror.root.walk()) == sorted(n.path for n in tree.root.walk())

    hooks.text(wire, mirror.ignore("/avatar/params/VRCEmote"))
    dispatcher.dispatch(OscMessage("/avatar/params/VRCEmote", 9))
    assert mirror.root.find("/avatar/params/VRCEmote").value == (8,)
    for bad in ("x" * (2 << 20), "not json", "[]", '{"DATA": 1}'):
        with pytest.raises(OscQueryError):
            mirror.feed_text(bad)
