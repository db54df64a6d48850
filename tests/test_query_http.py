"""OSCQuery's HTTP answers: a request target in, a status, headers and body
out, with the proposal's statuses for what cannot be answered."""

from __future__ import annotations

import json

import pytest

from quillmere.query import OscQueryHttp, OscQueryTree

from test_query_tree import PROPOSAL_ROOT, proposal_tree


@pytest.fixture
def http() -> OscQueryHttp:
    tree = proposal_tree()
    tree.map("/write/only", types="i", access="w", value=3)
    tree.map("/not/yet", types="f")
    tree.map("/caf\u00e9", types="i", value=1)
    return OscQueryHttp(tree, osc_ip="127.0.0.1", osc_port=9000, osc_transport="UDP")


# (target, status, JSON body or None for no body / a text one)
ANSWERS = [
    ("/", 200, None),
    ("/foo", 200, PROPOSAL_ROOT["CONTENTS"]["foo"]),
    ("/foo/", 200, PROPOSAL_ROOT["CONTENTS"]["foo"]),
    ("/foo#nose", 200, PROPOSAL_ROOT["CONTENTS"]["foo"]),  # the fragment is dropped
    ("http://example.com:8042/foo?VALUE", 200, {"VALUE": [0.5]}),  # absolute form
    ("/foo?VALUE", 200, {"VALUE": [0.5]}),
    ("/baz/qux?RANGE", 200, {"RANGE": [{"VALS": ["empty", "half-full", "full"]}]}),
    ("/baz?CONTENTS", 200, {"CONTENTS": PROPOSAL_ROOT["CONTENTS"]["baz"]["CONTENTS"]}),
    ("/bar?ACCESS", 200, {"ACCESS": 3}),
    ("/bar?FULL_PATH", 200, {"FULL_PATH": "/bar"}),
    ("/caf%C3%A9?VALUE", 200, {"VALUE": [1]}),  # percent-decoded as UTF-8
    ("/baz%2Fqux?TYPE", 200, {"TYPE": "s"}),
    ("/not/yet?VALUE", 200, {}),  # readable, no value yet: an empty object
    ("/baz?TYPE", 204, None),  # a container has no TYPE
    ("/foo?UNIT", 204, None),
    ("/foo?CONTENTS", 204, None),
    ("/write/only?VALUE", 204, None),  # not readable
    ("/foo?NOT_AN_ATTRIBUTE", 400, None),
    ("/foo?HTML", 400, None),  # defined by the proposal, not served here
    ("/foo?value", 400, None),
    ("*", 400, None),
    ("/caf%E9", 400, None),  # not UTF-8
    ("/bazzzzz?TYPE", 404, None),
    ("/baz/qux/more", 404, None),
    ("/baz//qux", 404, None),
]


@pytest.mark.parametrize(("target", "status", "body"), ANSWERS)
def test_get_answers_with_the_proposal_statuses(http, target, status, body):
    got_status, headers, got_body = http.respond("GET", target, [])
    assert got_status == status
    if status == 200:
        assert ("Content-Type", "application/json") in headers
        data = json.loads(got_body)
        if body is not None:
            assert data == body
    elif status == 204:
        assert got_body == b""
    else:
        assert got_body and b"{" not in got_body  # a short line saying why


def test_the_whole_tree_holds_every_node_once(http):
    status, _, body = http.respond("GET", "/", [])
    root = json.loads(body)
    paths = []
    stack = [root]
    while stack:
        node = stack.pop()
        paths.append(node["FULL_PATH"])
        stack.extend(node.get("CONTENTS", {}).values())
    assert sorted(paths) == sorted(node.path for node in http.tree.root.walk())


def test_host_info_on_any_path_lists_only_what_is_served(http):
    for target in ("/?HOST_INFO", "/foo?HOST_INFO", "/nowhere?HOST_INFO"):
        status, headers, body = http.respond("GET", target, [])
        assert status == 200
        info = json.loads(body)
        assert info == {
            "NAME": "My Special Server",
            "EXTENSIONS": {name: True for name in (
                "ACCESS", "VALUE", "RANGE", "DESCRIPTION", "TAGS", "EXTENDED_TYPE", "UNIT", "CRITICAL", "CLIPMODE")},
            "OSC_IP": "127.0.0.1", "OSC_PORT": 9000, "OSC_TRANSPORT": "UDP",
        }
    with_ws = OscQueryHttp(http.tree, ws_port=8080, websocket=True)
    info = json.loads(with_ws.respond("GET", "/?HOST_INFO", [])[2])
    assert info["WS_PORT"] == 8080 and "OSC_IP" not in info
    assert all(info["EXTENSIONS"][name] for name in
               ("LISTEN", "PATH_CHANGED", "PATH_ADDED", "PATH_REMOVED", "PATH_RENAMED"))


def test_methods_other_than_get_and_head_are_405_and_head_has_no_body(http):
    status, headers, body = http.respond("HEAD", "/foo", [])
    assert (status, body) == (200, b"")
    for method in ("POST", "PUT", "DELETE", "x" * 1000):
        status, headers, body = http.respond(method, "/foo", [])
        assert status == 405 and ("Allow", "GET, HEAD") in headers
        assert len(body) < 100


def test_a_target_past_the_bound_is_414_whatever_it_holds():
    http = OscQueryHttp(OscQueryTree(), max_target=100)
    assert http.respond("GET", "/" + "a" * 99, [])[0] == 404
    assert http.respond("GET", "/" + "a" * 100, [])[0] == 414
    assert http.respond("GET", "/?" + "%41" * 1000, [])[0] == 414
    with pytest.raises(ValueError):
        OscQueryHttp(OscQueryTree(), osc_transport="SCTP")
