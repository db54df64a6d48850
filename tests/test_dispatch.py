"""Dispatcher: mapping, calling conventions, both directions of pattern matching, caches."""

from __future__ import annotations

import threading
from typing import Any

import pytest

from quillmere import Dispatcher, MessageContext, OscBundle, OscMessage, PatternError


class Calls:
    """Handlers that record how they were called, by name."""

    def __init__(self) -> None:
        self.log: list[tuple[str, tuple[Any, ...]]] = []

    def __call__(self, name: str) -> Any:
        def handler(*args: Any) -> None:
            self.log.append((name, args))

        handler.__name__ = name
        return handler

    def names(self) -> list[str]:
        return [name for name, _args in self.log]


@pytest.fixture
def calls() -> Calls:
    return Calls()


def test_calling_conventions(calls: Calls) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/1/fader1", calls("plain"))
    dispatcher.map("/1/fader1", calls("extra"), "left", 2)
    dispatcher.map("/1/fader1", calls("context"), needs_context=True)
    dispatcher.map("/1/fader1", calls("both"), "x", needs_context=True)
    dispatcher.dispatch(OscMessage("/1/fader1", 0.5, "a"), ("127.0.0.1", 9000))
    assert [(name, args[1:] if name in ("context", "both") else args) for name, args in calls.log] == [
        ("plain", ("/1/fader1", 0.5, "a")),
        ("extra", ("/1/fader1", ["left", 2], 0.5, "a")),  # as python-osc passes them
        ("context", ("/1/fader1", 0.5, "a")),
        ("both", ("/1/fader1", ["x"], 0.5, "a")),
    ]
    context = calls.log[2][1][0]
    assert isinstance(context, MessageContext)
    assert context.sender == ("127.0.0.1", 9000) and context.timestamp is None


def test_decorator_returns_the_function_and_maps_it(calls: Calls) -> None:
    dispatcher = Dispatcher()
    fader = calls("fader")
    assert dispatcher.route("/1/fader*")(fader) is fader
    dispatcher.dispatch(OscMessage("/1/fader2", 0.25))
    assert calls.log == [("fader", ("/1/fader2", 0.25))]


def test_bundle_elements_in_order_with_their_time_tag(calls: Calls) -> None:
    dispatcher = Dispatcher()
    seen: list[tuple[str, Any]] = []
    dispatcher.map("/*", lambda context, address, *args: seen.append((address, context.timestamp)), needs_context=True)
    inner = OscBundle(2.5, [OscMessage("/b"), OscMessage("/c")])
    dispatcher.dispatch(OscBundle(1.5, [OscMessage("/a"), inner, OscMessage("/d")]))
    assert seen == [("/a", 1.5), ("/b", 2.5), ("/c", 2.5), ("/d", 1.5)]


def test_default_handler_only_for_what_matches_nothing(calls: Calls) -> None:
    dispatcher = Dispatcher(calls("default"))
    dispatcher.map("/known", calls("known"))
    dispatcher.dispatch(OscMessage("/known", 1))
    dispatcher.dispatch(OscMessage("/unknown", 2))
    dispatcher.dispatch(OscMessage("/k*", 3))  # a pattern that reaches /known
    dispatcher.dispatch(OscMessage("/z*", 4))  # one that reaches nothing
    assert calls.log == [
        ("known", ("/known", 1)),
        ("default", ("/unknown", 2)),
        ("known", ("/k*", 3)),
        ("default", ("/z*", 4)),
    ]
    dispatcher.set_default_handler(None)
    dispatcher.dispatch(OscMessage("/unknown"))
    assert len(calls.log) == 4


MAPPED = ["/mixer/1/mute", "/mixer/2/mute", "/mixer/10/mute", "/mixer/1/fader", "/synth/freq"]


@pytest.mark.parametrize(
    "incoming, reached",
    [
        # a literal address: its own handler only
        ("/mixer/1/mute", ["/mixer/1/mute"]),
        ("/mixer/3/mute", []),
        # an incoming pattern reaches every mapped literal address it matches
        ("/mixer/*/mute", ["/mixer/1/mute", "/mixer/2/mute", "/mixer/10/mute"]),
        ("/mixer/?/mute", ["/mixer/1/mute", "/mixer/2/mute"]),
        ("/mixer/1/*", ["/mixer/1/mute", "/mixer/1/fader"]),
        ("/mixer/{1,10}/mute", ["/mixer/1/mute", "/mixer/10/mute"]),
        ("/mixer/[!1]/mute", ["/mixer/2/mute"]),
        ("//mute", ["/mixer/1/mute", "/mixer/2/mute", "/mixer/10/mute"]),
        ("//freq", ["/synth/freq"]),
        ("/*", []),  # never crosses a '/'
        ("/mixer", []),  # anchored: a prefix is not a match
    ],
)
def test_incoming_patterns_reach_mapped_literal_addresses(calls: Calls, incoming: str, reached: list[str]) -> None:
    dispatcher = Dispatcher()
    for address in MAPPED:
        dispatcher.map(address, calls(address))
    dispatcher.dispatch(OscMessage(incoming))
    assert calls.names() == reached  # in the order they were mapped
    assert all(args == (incoming,) for _name, args in calls.log)  # the address as sent


@pytest.mark.parametrize(
    "incoming, reached",
    [
        ("/1/fader1", ["/1/fader*", "/1/*"]),
        ("/1/toggle1", ["/1/{toggle1,fader2}", "/1/*"]),
        ("/1/fader2", ["/1/fader*", "/1/{toggle1,fader2}", "/1/*"]),
        ("/1/fader", ["/1/fader*", "/1/*"]),
        ("/2/fader1", []),
        ("/1/fader1/x", []),
        # a pattern against a mapped pattern: only the very same text
        ("/1/fader*", ["/1/fader*"]),
        ("/1/fad*", []),
    ],
)
def test_mapped_patterns_receive_the_literal_addresses_they_match(
    calls: Calls, incoming: str, reached: list[str]
) -> None:
    dispatcher = Dispatcher()
    for pattern in ["/1/fader*", "/1/{toggle1,fader2}", "/1/*"]:
        dispatcher.map(pattern, calls(pattern))
    dispatcher.dispatch(OscMessage(incoming, 1))
    assert calls.names() == reached


def test_each_handler_once_per_message_when_both_sides_match(calls: Calls) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/a/x", calls("literal"))
    dispatcher.map("/a/*", calls("pattern"))
    dispatcher.map("/a/y", calls("other"))
    # /a/* as sent reaches /a/x and /a/y, and the mapping of the same pattern.
    dispatcher.dispatch(OscMessage("/a/*"))
    assert calls.names() == ["literal", "pattern", "other"]
    calls.log.clear()
    dispatcher.dispatch(OscMessage("/a/x"))
    assert calls.names() == ["literal", "pattern"]


def test_unmap_by_handler_by_route_and_bound_method(calls: Calls) -> None:
    class Synth:
        def __init__(self) -> None:
            self.freqs: list[float] = []

        def freq(self, address: str, value: float) -> None:
            self.freqs.append(value)

    synth = Synth()
    dispatcher = Dispatcher()
    dispatcher.map("/freq", synth.freq)
    route = dispatcher.map("/freq", calls("kept"))
    pattern_route = dispatcher.map("/f*", calls("pattern"))
    dispatcher.dispatch(OscMessage("/freq", 1.0))
    dispatcher.unmap("/freq", synth.freq)  # a new bound method object, equal to the mapped one
    dispatcher.unmap("/f*", pattern_route)
    dispatcher.dispatch(OscMessage("/freq", 2.0))
    assert synth.freqs == [1.0]
    assert calls.names() == ["kept", "pattern", "kept"]
    dispatcher.unmap("/freq", route)
    assert dispatcher.routes_for("/freq") == () and dispatcher.mappings() == []
    with pytest.raises(ValueError, match="no handler"):
        dispatcher.unmap("/freq", route)
    with pytest.raises(ValueError, match="no handler"):
        dispatcher.unmap("/nothing*", route)


def test_mapping_changes_reach_addresses_already_resolved(calls: Calls) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/a/1", calls("a1"))
    # Resolve (and cache) an unmapped address and an incoming pattern first.
    assert dispatcher.routes_for("/a/2") == ()
    assert [r.address for r in dispatcher.routes_for("/a/*")] == ["/a/1"]
    dispatcher.map("/a/2", calls("a2"))
    assert [r.address for r in dispatcher.routes_for("/a/2")] == ["/a/2"]
    assert [r.address for r in dispatcher.routes_for("/a/*")] == ["/a/1", "/a/2"]
    pattern = dispatcher.map("/a/[12]", calls("class"))
    assert [r.address for r in dispatcher.routes_for("/a/1")] == ["/a/1", "/a/[12]"]
    assert [r.address for r in dispatcher.routes_for("/a/3")] == []
    dispatcher.unmap("/a/[12]", pattern)
    assert [r.address for r in dispatcher.routes_for("/a/1")] == ["/a/1"]
    dispatcher.unmap("/a/2", dispatcher.routes_for("/a/2")[0])
    assert [r.address for r in dispatcher.routes_for("/a/*")] == ["/a/1"]


@pytest.mark.parametrize("pattern", ["/[ab", "/{a,b", "/a]", "/a}", "/{a,{b}}"])
def test_malformed_patterns(pattern: str) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/a", lambda *args: None)
    with pytest.raises(PatternError):
        dispatcher.map(pattern, lambda *args: None)
    for _ in range(2):  # the second time comes from the cache of bad patterns
        with pytest.raises(PatternError):
            dispatcher.routes_for(pattern)
    assert dispatcher.mappings()[0].address == "/a"


def test_incoming_pattern_length_is_bounded_mapped_ones_are_not() -> None:
    dispatcher = Dispatcher(max_pattern_length=64)
    long_pattern = "/" + "a" * 100 + "*"
    dispatcher.map(long_pattern, lambda *args: None)  # the application's own choice
    assert len(dispatcher.routes_for("/" + "a" * 120)) == 1
    with pytest.raises(PatternError, match="64"):
        dispatcher.routes_for("/" + "?" * 100)
    with pytest.raises(PatternError):
        Dispatcher().routes_for("/" + "*a" * 32768)  # 64 KB, over the default limit


def test_caches_are_bounded_under_a_flood_of_distinct_addresses() -> None:
    dispatcher = Dispatcher(cache_size=16, max_pattern_time=None)  # the caches, not the matching time
    for index in range(100):
        dispatcher.map(f"/ch/{index}/mute", lambda *args: None)
    dispatcher.map("/ch/*/solo", lambda *args: None)
    for index in range(10_000):
        assert len(dispatcher.routes_for(f"/ch/{index % 100}/{{mute,x{index}}}")) == 1
        dispatcher.routes_for(f"/ch/{index}/solo")
        with pytest.raises(PatternError):
            dispatcher.routes_for(f"/ch/[{index}")
    # every mapped address and at most 16 others
    assert len(dispatcher._routes) <= 100 + 16
    assert len(dispatcher._bad) <= 16
    # mapped addresses are still one lookup away, whatever the flood did
    assert all(f"/ch/{index}/mute" in dispatcher._routes for index in range(100))


def test_without_a_cache_routing_still_works() -> None:
    dispatcher = Dispatcher(cache_size=0)
    dispatcher.map("/a/*", lambda *args: None)
    assert len(dispatcher.routes_for("/a/b")) == 1
    assert len(dispatcher.routes_for("/a/b")) == 1
    assert dispatcher._cached == {}


def test_handlers_may_map_unmap_and_dispatch_while_being_dispatched(calls: Calls) -> None:
    dispatcher = Dispatcher()
    later = calls("later")

    def rewire(address: str, *args: Any) -> None:
        calls.log.append(("rewire", (address,)))
        dispatcher.unmap("/go", rewire)
        dispatcher.map("/go", later)
        dispatcher.dispatch(OscMessage("/inner"))

    dispatcher.map("/go", rewire)
    dispatcher.map("/inner", calls("inner"))
    dispatcher.dispatch(OscMessage("/go"))
    dispatcher.dispatch(OscMessage("/go"))
    assert calls.names() == ["rewire", "inner", "later"]


def test_mapping_from_another_thread_while_routing() -> None:
    dispatcher = Dispatcher(cache_size=64)
    stop = threading.Event()
    failures: list[BaseException] = []

    def route_forever() -> None:
        try:
            index = 0
            while not stop.is_set():
                dispatcher.routes_for(f"/x/{index % 500}")
                dispatcher.routes_for("/x/*")
                index += 1
        except BaseException as exc:  # pragma: no cover - reported below
            failures.append(exc)

    thread = threading.Thread(target=route_forever)
    thread.start()
    try:
        for index in range(500):
            dispatcher.map(f"/x/{index}", lambda *args: None)
    finally:
        stop.set()
        thread.join(10)
    assert not failures
    assert len(dispatcher.routes_for("/x/*")) == 500
    assert all(len(dispatcher.routes_for(f"/x/{index}")) == 1 for index in range(500))


def test_map_checks_its_arguments() -> None:
    dispatcher = Dispatcher()
    with pytest.raises(TypeError, match="callable"):
        dispatcher.map("/a", "not a function")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="str"):
        dispatcher.map(b"/a", lambda *args: None)  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        Dispatcher(cache_size=-1)


def test_handler_exceptions_propagate_from_dispatch_by_hand() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/a", lambda address: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        dispatcher.dispatch(OscMessage("/a"))


def test_dispatch_by_hand_returns_the_handlers_results() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address, *args: ("/pong", *args))
    dispatcher.map("/ping", lambda address, *args: None)
    assert dispatcher.dispatch(OscMessage("/ping", 1)) == [("/pong", 1)]
    dispatcher(OscMessage("/ping"), ("127.0.0.1", 1))  # as a packet handler
