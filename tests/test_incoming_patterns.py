"""Dispatcher(incoming_patterns=False): incoming addresses that are patterns
are refused, by hand and through a UDP server on 127.0.0.1."""

from __future__ import annotations

import queue
from collections.abc import Iterator
from typing import Any

import pytest
from serving import WAIT, Serving

from quillmere import Dispatcher, OscMessage, PatternError
from quillmere.udp import OscClient, OscServer

MAPPED = ["/mixer/1/gain", "/mixer/2/gain", "/a/b"]


def closed_dispatcher(calls: list[tuple[str, str]]) -> Dispatcher:
    dispatcher = Dispatcher(incoming_patterns=False)
    for address in MAPPED:
        dispatcher.map(address, lambda address, *args, name=address: calls.append((name, address)))
    dispatcher.map("/1/fader*", lambda address, *args: calls.append(("/1/fader*", address)))
    return dispatcher


@pytest.mark.parametrize(
    "incoming",
    [
        "/mixer/*/gain",
        "/mixer/?/gain",
        "/mixer/[12]/gain",
        "/mixer/{1,2}/gain",
        "//gain",
        "/a{}/b",  # spells one literal address, still written as a pattern
        "/1/fader*",  # the very text of a mapping
        "/nothing/*",  # matches nothing: refused all the same
    ],
)
def test_patterns_are_refused_with_a_reason(incoming: str) -> None:
    calls: list[tuple[str, str]] = []
    dispatcher = closed_dispatcher(calls)
    assert dispatcher.incoming_patterns is False
    for _ in range(2):  # the second time comes from the cache of refusals
        with pytest.raises(PatternError, match="incoming address patterns are refused"):
            dispatcher.routes_for(incoming)
        with pytest.raises(PatternError, match="refused"):
            dispatcher.dispatch(OscMessage(incoming, 1))
    assert calls == []
    # The same pattern is routed where patterns are taken.
    assert Dispatcher().incoming_patterns is True


def test_literal_addresses_still_reach_literal_and_pattern_mappings() -> None:
    calls: list[tuple[str, str]] = []
    dispatcher = closed_dispatcher(calls)
    dispatcher.dispatch(OscMessage("/mixer/1/gain", 0.5))
    dispatcher.dispatch(OscMessage("/1/fader3", 0.5))
    dispatcher.dispatch(OscMessage("/unmapped", 0.5))
    assert calls == [("/mixer/1/gain", "/mixer/1/gain"), ("/1/fader*", "/1/fader3")]


def test_refusal_names_the_address_within_bounds() -> None:
    dispatcher = Dispatcher(incoming_patterns=False)
    with pytest.raises(PatternError) as caught:
        dispatcher.routes_for("/" + "*" * 1000)
    assert "'/***" in str(caught.value)
    assert len(str(caught.value)) < 200


class Errors:
    def __init__(self) -> None:
        self.queue: queue.Queue[tuple[bytes, Any, Exception]] = queue.Queue()

    def __call__(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.queue.put((data, sender, exc))


@pytest.fixture(params=["native reader", "socket module"])
def served(request: pytest.FixtureRequest) -> Iterator[tuple[OscServer, queue.Queue[tuple[str, str]], Errors]]:
    calls: queue.Queue[tuple[str, str]] = queue.Queue()
    dispatcher = Dispatcher(incoming_patterns=False)
    for address in MAPPED:
        dispatcher.map(address, lambda address, *args, name=address: calls.put((name, address)))
    errors = Errors()
    server = OscServer("127.0.0.1", 0, dispatcher, errors)
    if request.param == "socket module":
        server._reader = None
    elif server._reader is None:
        server.close()
        pytest.skip("built without the native reader")
    with Serving(server):
        yield server, calls, errors


def test_udp_server_refuses_incoming_patterns(
    served: tuple[OscServer, queue.Queue[tuple[str, str]], Errors],
) -> None:
    server, calls, errors = served
    patterns = ["/mixer/*/gain", "//gain", "/mixer/{1,2}/gain"]
    with OscClient(*server.server_address[:2]) as client:
        for address in patterns:
            client.send(OscMessage(address, 1.0))
        # A literal address sent last: once it is handled, so are the patterns before it.
        client.send(OscMessage("/mixer/2/gain", 2.0))
        assert calls.get(timeout=WAIT) == ("/mixer/2/gain", "/mixer/2/gain")
        refused = [errors.queue.get(timeout=WAIT) for _ in patterns]
    assert calls.empty()
    assert errors.queue.empty()
    for address, (data, sender, exc) in zip(patterns, refused):
        assert data == OscMessage(address, 1.0).to_datagram()
        assert sender[0] == "127.0.0.1"
        assert isinstance(exc, PatternError)
        assert "incoming address patterns are refused" in str(exc)


def test_new_patterns_past_the_matching_time_are_refused_for_now() -> None:
    calls: list[str] = []
    dispatcher = Dispatcher(max_pattern_time=0.01)
    for address in MAPPED:
        dispatcher.map(address, lambda address, *args, name=address: calls.append(name))
    now = [0.0]

    def clock() -> float:  # every reading moves the clock: each match "takes" 20 ms
        now[0] += 0.02
        return now[0]

    dispatcher._clock = clock
    dispatcher.dispatch(OscMessage("/mixer/*/gain", 1))  # within the burst, overdrawn by its cost
    with pytest.raises(PatternError, match=r"refused for now: .*max_pattern_time.*'/mixer/\?/gain'"):
        dispatcher.dispatch(OscMessage("/mixer/?/gain", 1))
    dispatcher.dispatch(OscMessage("/mixer/*/gain", 2))  # cached: routed all the same
    dispatcher.dispatch(OscMessage("/a/b", 3))  # literal: routed all the same
    now[0] += 1.0  # a second later, the time is back; the refusal was not remembered
    dispatcher.dispatch(OscMessage("/mixer/?/gain", 4))
    assert calls == ["/mixer/1/gain", "/mixer/2/gain"] * 2 + ["/a/b"] + ["/mixer/1/gain", "/mixer/2/gain"]
    with pytest.raises(ValueError, match="max_pattern_time"):
        Dispatcher(max_pattern_time=0)
    unlimited = Dispatcher(max_pattern_time=None)
    unlimited._clock = clock
    for n in range(20):
        assert unlimited.routes_for(f"/x{n}/*") == ()
