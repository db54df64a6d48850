"""LISTEN, IGNORE and the PATH_ messages, through the hooks a WebSocket
server calls, with stand-in peers that queue what they are sent (the
server's own peers are tested with the server). The streamed values are
read back with python-osc, an independent reader."""

from __future__ import annotations

import json

import pytest

from quillmere import Dispatcher, OscMessage
from quillmere.query import OscQueryError, OscQueryHooks, OscQueryTree
from quillmere.values import Double

pytest.importorskip("pythonosc")
from pythonosc.osc_message import OscMessage as PyOscMessage  # noqa: E402


class Peer:
    """What the server hands the hooks for one connection: sends never block,
    and past ``room`` queued messages they are refused."""

    def __init__(self, room: int = 1000) -> None:
        self.room = room
        self.packets: list[bytes] = []
        self.texts: list[dict] = []
        self.address = ("127.0.0.1", 1)

    def send_packet(self, data: bytes) -> bool:
        if len(self.packets) + len(self.texts) >= self.room:
            return False
        self.packets.append(data)
        return True

    def send_text(self, text: str) -> bool:
        if len(self.packets) + len(self.texts) >= self.room:
            return False
        self.texts.append(json.loads(text))
        return True

    def close(self) -> None:
        pass

    def messages(self) -> list[tuple[str, str, list]]:
        out = []
        for data in self.packets:
            message = PyOscMessage(data)
            out.append((message.address, message.dgram.split(b",")[1].split(b"\0")[0].decode(), message.params))
        return out


def listen(path: str) -> str:
    return json.dumps({"COMMAND": "LISTEN", "DATA": path})


def ignore(path: str) -> str:
    return json.dumps({"COMMAND": "IGNORE", "DATA": path})


@pytest.fixture
def space():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher, name="test")
    tree.map("/avatar/parameters/Emote", types="i", value=0)
    tree.map("/avatar/parameters/Speed", types="d", value=Double(0.0))
    tree.map("/avatar/parameters/Pos", types="f[ff]", value=(0.0, [0.0, 0.0]))
    tree.map("/avatar/parameters/Read", types="f", access="r", value=0.0)
    hooks = OscQueryHooks(tree, osc_port=9000, ws_port=9001)
    return dispatcher, tree, hooks


def test_listen_streams_each_value_change_as_an_osc_message_of_the_method_type(space):
    dispatcher, tree, hooks = space
    peer = Peer()
    hooks.opened(peer)
    for path in ("/avatar/parameters/Emote", "/avatar/parameters/Speed", "/avatar/parameters/Pos",
                 "/avatar/parameters/Read"):
        hooks.text(peer, listen(path))
    dispatcher.dispatch(OscMessage("/avatar/parameters/Emote", 3))
    dispatcher.dispatch(OscMessage("/avatar/parameters/Speed", 0.5))  # arrives as 'f': streamed as its TYPE, 'd'
    dispatcher.dispatch(OscMessage("/avatar/parameters/Pos", 1.0, [2.0, 3.0]))
    dispatcher.dispatch(OscMessage("/avatar/parameters/Read", 9.0))  # read-only: not set by OSC
    tree.set_value("/avatar/parameters/Read", 0.25)
    dispatcher.dispatch(OscMessage("/avatar/parameters/Unknown", 1))
    assert peer.messages() == [
        ("/avatar/parameters/Emote", "i", [3]),
        ("/avatar/parameters/Speed", "d", [0.5]),
        ("/avatar/parameters/Pos", "f[ff]", [1.0, [2.0, 3.0]]),
        ("/avatar/parameters/Read", "f", [0.25]),
    ]


def test_ignore_and_closing_stop_the_stream_and_leave_no_watcher(space):
    dispatcher, tree, hooks = space
    a, b = Peer(), Peer()
    hooks.opened(a)
    hooks.opened(b)
    hooks.text(a, listen("/avatar/parameters/Emote"))
    hooks.text(a, listen("/avatar/parameters/Emote"))  # twice is once
    hooks.text(b, listen("/avatar/parameters/Emote"))
    node = tree.node("/avatar/parameters/Emote")
    assert len(node.watchers) == 1  # one fan-out for all its listeners

    tree.set_value("/avatar/parameters/Emote", 1)
    hooks.text(a, ignore("/avatar/parameters/Emote"))
    hooks.text(a, ignore("/avatar/parameters/Emote"))  # ignoring what one does not listen to is nothing
    hooks.text(a, ignore("/no/such/path"))
    tree.set_value("/avatar/parameters/Emote", 2)
    hooks.closed(b)
    tree.set_value("/avatar/parameters/Emote", 3)

    assert [m[2] for m in a.messages()] == [[1]]
    assert [m[2] for m in b.messages()] == [[1], [2]]
    assert node.watchers == ()  # nobody listens: a value change costs nothing more
    assert hooks.listen_state.listening(a) == []


def test_one_encoding_per_change_and_a_full_peer_holds_no_one_back(space):
    dispatcher, tree, hooks = space
    slow = Peer(room=2)
    fast = [Peer() for _ in range(5)]
    for peer in (slow, *fast):
        hooks.opened(peer)
        hooks.text(peer, listen("/avatar/parameters/Emote"))
    for value in range(10):
        dispatcher.dispatch(OscMessage("/avatar/parameters/Emote", value))
    assert len(slow.packets) == 2
    assert hooks.listen_state.dropped == 8
    for peer in fast:
        assert [m[2][0] for m in peer.messages()] == list(range(10))
    # The same bytes object went to every listener: encoded once per change.
    assert all(peer.packets[3] is fast[0].packets[3] for peer in fast)


# (command text, what the error says) for commands that are refused
BAD_COMMANDS = [
    ("not json", "not JSON"),
    ("[" * 60000, "not JSON"),  # nesting past the parser's depth
    ('["LISTEN", "/avatar/parameters/Emote"]', "not a JSON object"),
    ('{"COMMAND": "LISTEN"}', "needs the path"),
    ('{"COMMAND": "LISTEN", "DATA": 5}', "needs the path"),
    ('{"COMMAND": "IGNORE", "DATA": null}', "needs the path"),
    (listen("/no/such/method"), "no method"),
    (listen("/avatar/parameters"), "no method"),  # a container has no values to stream
    (listen("/avatar/parameters/Emote" + " " * 70000), "at most"),
]


@pytest.mark.parametrize(("text", "says"), BAD_COMMANDS)
def test_bad_commands_raise_a_clear_error_and_the_client_goes_on(space, text, says):
    dispatcher, tree, hooks = space
    peer = Peer()
    hooks.opened(peer)
    with pytest.raises(OscQueryError, match=says):
        hooks.text(peer, text)
    hooks.text(peer, listen("/avatar/parameters/Emote"))
    tree.set_value("/avatar/parameters/Emote", 1)
    assert len(peer.packets) == 1


def test_commands_not_defined_by_the_proposal_are_ignored(space):
    dispatcher, tree, hooks = space
    peer = Peer()
    hooks.opened(peer)
    for text in ('{"COMMAND": "START_OSC_STREAMING", "DATA": {}}', '{"COMMAND": "PATH_CHANGED", "DATA": "/"}',
                 '{"COMMAND": 7}', "{}"):
        hooks.text(peer, text)
    assert peer.packets == peer.texts == []


def test_listens_per_client_are_bounded_and_unknown_paths_cost_nothing():
    tree = OscQueryTree()
    for index in range(300):
        tree.map(f"/p/{index}", types="i", value=0)
    hooks = OscQueryHooks(tree, max_listens=100)
    greedy, other = Peer(), Peer()
    hooks.opened(greedy)
    hooks.opened(other)
    refused = 0
    for index in range(300):
        try:
            hooks.text(greedy, listen(f"/p/{index}"))
        except OscQueryError as error:
            assert "max_listens" in str(error)
            refused += 1
    # LISTEN on 100,000 paths that are not there: each refused, nothing kept.
    for index in range(100_000):
        with pytest.raises(OscQueryError):
            hooks.listen_state.listen(greedy, f"/q/{index}")
    assert refused == 200
    assert len(hooks.listen_state.listening(greedy)) == 100
    hooks.text(other, listen("/p/250"))  # the bound is per client
    tree.set_value("/p/250", 1)
    assert len(other.packets) == 1 and greedy.packets == []


def test_structure_changes_reach_every_client_and_streams_follow_renames(space):
    dispatcher, tree, hooks = space
    a, b = Peer(), Peer()
    hooks.opened(a)
    hooks.opened(b)
    hooks.text(a, listen("/avatar/parameters/Emote"))
    hooks.text(a, listen("/avatar/parameters/Pos"))

    tree.map("/avatar/parameters/New", types="T", value=True)
    tree.map("/avatar/parameters/New", types="T", value=False, description="redescribed")
    tree.rename("/avatar/parameters/Emote", "/avatar/parameters/VRCEmote")
    tree.remove("/avatar/parameters/Pos")
    expected = [
        {"COMMAND": "PATH_ADDED", "DATA": "/avatar/parameters/New"},
        {"COMMAND": "PATH_CHANGED", "DATA": "/avatar/parameters/New"},
        {"COMMAND": "PATH_RENAMED", "DATA": {"OLD": "/avatar/parameters/Emote", "NEW": "/avatar/parameters/VRCEmote"}},
        {"COMMAND": "PATH_REMOVED", "DATA": "/avatar/parameters/Pos"},
    ]
    assert a.texts == expected and b.texts == expected

    dispatcher.dispatch(OscMessage("/avatar/parameters/VRCEmote", 4))
    assert a.messages() == [("/avatar/parameters/VRCEmote", "i", [4])]
    assert hooks.listen_state.listening(a) == ["/avatar/parameters/VRCEmote"]

    hooks.closed(a)
    hooks.close()
    tree.map("/later", types="i")
    assert len(b.texts) == 4  # closed hooks send nothing


def test_hooks_answer_http_with_the_streams_in_host_info(space):
    dispatcher, tree, hooks = space
    status, headers, body = hooks.http("GET", "/?HOST_INFO", [])
    info = json.loads(body)
    assert status == 200 and info["EXTENSIONS"]["LISTEN"] is True
    assert (info["NAME"], info["OSC_PORT"], info["WS_PORT"]) == ("test", 9000, 9001)
    status, headers, body = hooks.http("GET", "/avatar/parameters/Emote?VALUE", [])
    assert json.loads(body) == {"VALUE": [0]}


def test_a_value_of_another_kind_streams_as_it_came(space):
    dispatcher, tree, hooks = space
    peer = Peer()
    hooks.opened(peer)
    hooks.text(peer, listen("/avatar/parameters/Emote"))
    dispatcher.dispatch(OscMessage("/avatar/parameters/Emote", "wave"))  # not an int: streamed as sent
    assert peer.messages() == [("/avatar/parameters/Emote", "s", ["wave"])]
    assert json.loads(hooks.http("GET", "/avatar/parameters/Emote?VALUE", [])[2]) == {"VALUE": [None]}


def test_clients_come_listen_and_go_while_values_stream_from_another_thread():
    import threading

    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    for index in range(20):
        tree.map(f"/p/{index}", types="i", value=0)
    hooks = OscQueryHooks(tree)
    steady = Peer(room=10**6)
    hooks.opened(steady)
    hooks.text(steady, listen("/p/0"))
    errors = []

    def stream():
        try:
            for count in range(20_000):
                dispatcher.dispatch(OscMessage(f"/p/{count % 20}", count))
        except Exception as error:  # noqa: BLE001 - any error is the failure
            errors.append(error)

    thread = threading.Thread(target=stream)
    thread.start()
    try:
        for round_ in range(300):
            peer = Peer(room=50)
            hooks.opened(peer)
            for index in range(round_ % 20):
                hooks.text(peer, listen(f"/p/{index}"))
            hooks.text(peer, ignore("/p/1"))
            hooks.closed(peer)
    except Exception as error:  # noqa: BLE001
        errors.append(error)
    thread.join(60)
    assert not errors
    assert len(steady.packets) == 1000  # every 20th of 20,000 values, none lost to the others' churn
    assert [node.path for node in tree.root.walk() if node.watchers] == ["/p/0"]
