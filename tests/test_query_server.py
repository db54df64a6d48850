"""OscQueryServer end to end: the tree over real HTTP and WebSocket, values
set by OSC over UDP, TCP and the WebSocket itself, LISTEN from an independent
WebSocket client (the websockets package) whose frames python-osc reads,
python-oscquery's client against the running server, and, across network
namespaces made for the test, an application found by mDNS and driven by OSC."""

from __future__ import annotations

import asyncio
import json
import pathlib
import re
import socket
import time
from typing import Any, Callable

import pytest
from pythonosc.osc_message import OscMessage as PythonOscMessage

import netns
from quillmere import OscError, OscMessage
from quillmere.query import OscQueryClient, OscQueryError, OscQueryServer, OscQueryTree
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient
from quillmere.ws import OscWsClient

WAIT = 5.0
EMOTE = "/avatar/parameters/VRCEmote"


def avatar_tree() -> tuple[OscQueryTree, list[Any]]:
    tree = OscQueryTree(name="Avatar App")
    seen: list[Any] = []
    tree.map(EMOTE, lambda _address, value: seen.append(value), types="i", value=0, range=(0, 16),
             description="emote")
    tree.map("/avatar/parameters/Speed", types="f", value=0.5, access="r")
    return tree, seen


def eventually(predicate: Callable[[], bool]) -> bool:
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def send_by(transport: str, server: OscQueryServer, message: OscMessage) -> None:
    host, port = server.osc_address[:2]
    if transport == "UDP":
        with OscClient(host, port) as client:
            client.send(message)
    elif transport == "TCP":
        with OscTcpClient(host, port, timeout=WAIT) as client:
            client.send(message)
    else:  # OSC as binary messages on the OSCQuery port's WebSocket
        with OscWsClient(f"ws://{host}:{server.http_address[1]}/", timeout=WAIT) as client:
            client.send(message)


@pytest.mark.parametrize("transport", ["UDP", "TCP", "WebSocket"])
def test_a_value_set_by_osc_is_served_and_host_info_names_both_ports(transport: str) -> None:
    tree, seen = avatar_tree()
    with OscQueryServer(tree, osc_transport="TCP" if transport == "TCP" else "UDP") as server:
        client = OscQueryClient("127.0.0.1", server.http_address[1])
        info = client.host_info()
        assert (info.name, info.osc_ip, info.osc_port) == ("Avatar App", "127.0.0.1", server.osc_address[1])
        assert (info.ws_ip, info.ws_port) == ("127.0.0.1", server.http_address[1])
        assert info.osc_transport == ("TCP" if transport == "TCP" else "UDP")
        assert info.supports("LISTEN")
        send_by(transport, server, OscMessage(EMOTE, 7))
        assert eventually(lambda: client.value(EMOTE) == (7,))
        assert seen == [7]
        assert client.tree().find("/avatar/parameters/Speed").value == (0.5,)
        assert server.url == f"http://127.0.0.1:{server.http_address[1]}/"


def test_listen_from_an_independent_websocket_client_streams_frames_python_osc_reads() -> None:
    from websockets.sync.client import connect

    tree, _seen = avatar_tree()
    with OscQueryServer(tree) as server:
        with connect(f"ws://127.0.0.1:{server.http_address[1]}/", open_timeout=WAIT) as ws:
            ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": EMOTE}))
            # The LISTEN is taken once a change made after it streams; the
            # application's own change and one by OSC both do.
            for attempt in range(50):
                tree.set_value(EMOTE, attempt)
                try:
                    frame = ws.recv(timeout=0.1)
                except TimeoutError:
                    continue
                break
            else:
                raise AssertionError("no value streamed after LISTEN")
            assert isinstance(frame, bytes)
            assert PythonOscMessage(frame).address == EMOTE
            with OscClient(*server.osc_address[:2]) as osc:
                osc.send(OscMessage(EMOTE, 12))
            values = []
            while 12 not in values:
                message = PythonOscMessage(ws.recv(timeout=WAIT))
                values.extend(message.params)
            tree.map("/avatar/parameters/New", types="f", value=1.0)
            changes = []
            while "PATH_ADDED" not in changes:
                text = ws.recv(timeout=WAIT)
                if isinstance(text, str):
                    changes.append(json.loads(text)["COMMAND"])
            ws.send(json.dumps({"COMMAND": "IGNORE", "DATA": EMOTE}))
            ws.send(json.dumps({"COMMAND": "NO_SUCH_COMMAND"}))  # ignored, the connection goes on
            ws.ping().wait(WAIT)


def test_python_oscquery_reads_the_running_server(monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("pythonoscquery")
    from pythonoscquery.osc_query_client import OSCQueryClient
    from zeroconf import ServiceInfo

    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    tree, _seen = avatar_tree()
    with OscQueryServer(tree) as server:
        info = ServiceInfo("_oscjson._tcp.local.", "Avatar App._oscjson._tcp.local.",
                           addresses=[socket.inet_aton("127.0.0.1")], port=server.http_address[1])
        client = OSCQueryClient(info)
        emote = client.query_node(EMOTE)
        assert (emote.value, emote.description) == ([0], "emote")
        host = client.get_host_info()
        assert (host.name, host.osc_port, host.osc_transport) == ("Avatar App", server.osc_address[1], "UDP")


def test_closing_twice_and_ports_released() -> None:
    tree, _seen = avatar_tree()
    server = OscQueryServer(tree).start()
    http_port = server.http_address[1]
    server.close()
    server.close()
    with pytest.raises(OscQueryError, match="refused"):
        OscQueryClient("127.0.0.1", http_port, timeout=1.0).host_info()
    with pytest.raises(ValueError):
        OscQueryServer(tree, osc_transport="SCTP")


def readme_application() -> str:
    """The README's application that is found by mDNS, made to stay up
    until its stdin closes rather than for an hour."""
    readme = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    (code,) = [block for block in re.findall(r"```py\n(.*?)```", readme, re.S) if "advertise=True" in block]
    assert "time.sleep(3600)" in code
    return code.replace("time.sleep(3600)", "import sys; sys.stdout.flush(); sys.stdin.read()")


# A peer in another namespace finds it with python-oscquery's browser, reads
# its tree and HOST_INFO with python-oscquery's client, and sends OSC where
# HOST_INFO says.
PEER = """
import json, socket, time
from pythonoscquery.osc_query_browser import OSCQueryBrowser
from pythonoscquery.osc_query_client import OSCQueryClient
from pythonosc.udp_client import SimpleUDPClient
browser = OSCQueryBrowser()
deadline = time.monotonic() + 20
found = []
while time.monotonic() < deadline and not found:
    time.sleep(0.1)
    found = [s for s in browser.get_discovered_oscquery() if s]
client = OSCQueryClient(found[0])
node = client.query_node("/avatar/parameters/VRCEmote")
host = client.get_host_info()
SimpleUDPClient(host.osc_ip, host.osc_port).send_message("/avatar/parameters/VRCEmote", 5)
print(json.dumps({"name": found[0].name, "value": node.value, "osc": [host.osc_ip, host.osc_port]}), flush=True)
browser.zc.close()
"""


@pytest.mark.skipif(netns.unavailable() is not None, reason=str(netns.unavailable()))
def test_an_application_found_by_mdns_is_read_and_driven_from_another_host() -> None:
    pytest.importorskip("pythonoscquery")
    with netns.Lan(2) as lan:
        app = lan.run(0, readme_application())
        started = app.expect(15)["text"]
        assert started.startswith("OSC on port ") and " and OSCQuery on http://0.0.0.0:" in started
        peer = lan.run(1, PEER)
        found = peer.expect(30)
        assert found["name"] == "Avatar tools._oscjson._tcp.local."
        assert found["value"] == [0]
        assert found["osc"][0] == lan.addresses[0]  # the interface's own address, not 0.0.0.0 or loopback
        assert app.expect(15) == {"text": "emote 5\n"}


def test_a_listener_follows_values_and_changes_of_another_applications_tree() -> None:
    from quillmere.query import QueryListener

    tree, _seen = avatar_tree()
    values: list[tuple[str, Any]] = []
    changes: list[tuple[str, Any]] = []
    with OscQueryServer(tree) as server:
        with QueryListener(*server.http_address[:2], on_value=lambda p, v: values.append((p, v)),
                           on_change=lambda c, d: changes.append((c, d))) as listener:
            assert listener.root.find(EMOTE).value == (0,)
            listener.listen(EMOTE)
            # The LISTEN is taken before the next change the server makes after reading it.
            for attempt in range(1, 100):
                tree.set_value(EMOTE, attempt)
                if eventually_within(0.05, lambda: bool(values)):
                    break
            send_by("UDP", server, OscMessage(EMOTE, 42))
            assert eventually(lambda: (EMOTE, (42,)) in values)
            assert listener.root.find(EMOTE).value == (42,)
            tree.map("/avatar/parameters/New", types="f", value=1.0)
            assert eventually(lambda: ("PATH_ADDED", "/avatar/parameters/New") in changes)
            assert listener.root.find("/avatar/parameters/New").value == (1.0,)
            tree.rename(EMOTE, "/avatar/parameters/Emote")
            assert eventually(lambda: any(command == "PATH_RENAMED" for command, _data in changes))
            tree.set_value("/avatar/parameters/Emote", 3)  # the stream follows the rename
            assert eventually(lambda: ("/avatar/parameters/Emote", (3,)) in values)
            assert listener.root.find(EMOTE) is None
        assert listener.error is None
        listener.close()  # a second close does nothing


def test_an_asyncio_listener_follows_values_and_changes_on_the_loop() -> None:
    from quillmere.query import AsyncQueryListener

    tree, _seen = avatar_tree()
    values: list[tuple[str, Any]] = []
    changes: list[tuple[str, Any]] = []

    async def until(predicate: Callable[[], bool]) -> bool:
        deadline = time.monotonic() + 10
        while not predicate() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return predicate()

    async def follow(server: OscQueryServer) -> None:
        async with AsyncQueryListener(*server.http_address[:2], on_value=lambda p, v: values.append((p, v)),
                                      on_change=lambda c, d: changes.append((c, d))) as listener:
            assert listener.root.find(EMOTE).value == (0,)
            await listener.listen(EMOTE)
            for attempt in range(1, 100):  # until the LISTEN has been taken
                tree.set_value(EMOTE, attempt)
                deadline = time.monotonic() + 0.05
                while not values and time.monotonic() < deadline:
                    await asyncio.sleep(0.005)
                if values:
                    break
            send_by("UDP", server, OscMessage(EMOTE, 42))
            assert await until(lambda: (EMOTE, (42,)) in values)
            assert listener.root.find(EMOTE).value == (42,)
            tree.map("/avatar/parameters/New", types="f", value=1.0)
            assert await until(lambda: ("PATH_ADDED", "/avatar/parameters/New") in changes)
            assert listener.root.find("/avatar/parameters/New").value == (1.0,)  # read again, off the loop
            tree.rename(EMOTE, "/avatar/parameters/Emote")
            tree.set_value("/avatar/parameters/Emote", 3)
            assert await until(lambda: ("/avatar/parameters/Emote", (3,)) in values)
            assert any(command == "PATH_RENAMED" for command, _data in changes)
            assert listener.root.find(EMOTE) is None
            await listener.ignore("/avatar/parameters/Emote")
        assert listener.error is None
        await listener.stop()  # a second stop does nothing

    with OscQueryServer(tree) as server:
        asyncio.run(follow(server))


def test_a_listener_whose_server_goes_says_why() -> None:
    from quillmere.query import QueryListener

    tree, _seen = avatar_tree()
    server = OscQueryServer(tree).start()
    listener = QueryListener(*server.http_address[:2])
    try:
        server.close()
        assert eventually(lambda: listener.error is not None)
        assert isinstance(listener.error, (OSError, OscError))
    finally:
        listener.close()


def eventually_within(seconds: float, predicate: Callable[[], bool]) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()
