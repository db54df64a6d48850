"""Dispatcher mapping and unmapping in any order, against a model that
matches every mapping one by one; the index of mapped patterns against
AddressPattern.match; the tree of addresses built when first needed."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import Dispatcher, PatternError
from quillmere import pattern as pattern_module
from quillmere.pattern import AddressPattern, PatternIndex, is_pattern

NAMES = ["a", "b", "ab", "ba", "", "a1", "b12"]
PATTERN_PARTS = ["*", "?", "a*", "*b", "a*b", "?*", "*1", "b*2", "{a,b}", "{ab,ba}", "{,a}", "[ab]", "[!a]*",
                 "[a-b]?", "b{1,12}", "a{}"]

names = st.sampled_from(NAMES)
literals = st.lists(names, min_size=1, max_size=4).map(lambda parts: "/" + "/".join(parts))
# Patterns with their wildcard parts anywhere, '//' included (an empty part
# between two others), some starting without '/'.
pattern_parts = st.sampled_from(PATTERN_PARTS) | names
patterns = st.tuples(
    st.sampled_from(["/", "", "//"]),
    st.lists(st.tuples(pattern_parts, st.sampled_from(["/", "/", "//"])), min_size=1, max_size=4),
    pattern_parts,
).map(lambda t: t[0] + "".join(part + sep for part, sep in t[1]) + t[2]).filter(is_pattern)


@settings(max_examples=300, deadline=None)
@given(registered=st.lists(patterns, max_size=12), dropped=st.lists(patterns, max_size=6),
       probes=st.lists(literals | st.lists(names, max_size=6).map("/".join), min_size=1, max_size=8))
def test_pattern_index_finds_exactly_the_patterns_that_match(registered, dropped, probes):
    index = PatternIndex()
    compiled = {text: AddressPattern(text) for text in registered + dropped}
    for text in registered:
        index.add(compiled[text])
    for text in dropped:
        index.discard(compiled[text])
    remaining = {compiled[text] for text in set(registered) - set(dropped)}
    assert len(index) == len(remaining)
    assert all(pattern in index for pattern in remaining)
    for address in probes:
        found = index.matching(address)
        assert len(found) == len(set(found)), address
        assert set(found) == {pattern for pattern in remaining if pattern.match(address)}, address


@settings(max_examples=300, deadline=None)
@given(steps=st.lists(st.tuples(st.sampled_from(["add", "drop", "probe", "probe"]), patterns, literals), max_size=30))
def test_pattern_index_answers_alike_between_changes(steps):
    """Probes between adds and discards, many in one container: what one
    probe's walk leaves for the next never outlives a change."""
    index = PatternIndex()
    registered: set[str] = set()
    last = "/a/b"

    def probe(address: str) -> None:
        want = {text for text in registered if AddressPattern(text).match(address)}
        assert {pattern.pattern for pattern in index.matching(address)} == want, address

    for step, text, address in steps:
        if step == "add":
            index.add(AddressPattern(text))
            registered.add(text)
        elif step == "drop":
            index.discard(AddressPattern(text))
            registered.discard(text)
        else:
            last = address
        probe(last)  # after a change, in the container the index walked last
        probe(last.rsplit("/", 1)[0] + "/ab")


def test_pattern_index_drops_the_branches_it_empties() -> None:
    index = PatternIndex()
    texts = ["/mixer/*7/mute", "/mixer/fader*/x", "/mixer/{a,b}/y", "/mixer/?/z", "//mixer/*/gain", "/a//b*//c"]
    for text in texts:
        index.add(AddressPattern(text))
        index.add(AddressPattern(text))  # again: nothing changes
    assert len(index) == len(texts)
    for text in texts:
        index.discard(AddressPattern(text))
    assert len(index) == 0
    root = index._root
    assert not root.named and root.wild is None and root.deep is None and not root.patterns


class Model:
    """Mappings as a list, routed by matching each one."""

    def __init__(self) -> None:
        self.mapped: list[tuple[str, Any]] = []  # (address, route), in mapping order

    def routes_for(self, address: str) -> list[Any]:
        if is_pattern(address):
            incoming = AddressPattern(address)
            return [route for mapped, route in self.mapped
                    if mapped == address or (not is_pattern(mapped) and incoming.match(mapped))]
        return [route for mapped, route in self.mapped
                if mapped == address or (is_pattern(mapped) and AddressPattern(mapped).match(address))]


# Operations: map under an address with one of three handlers, unmap a
# route or every route of a handler, or route an address (the cache sees
# many of them between changes).
operations = st.lists(
    st.one_of(
        st.tuples(st.just("map"), literals | patterns, st.integers(0, 2)),
        st.tuples(st.just("unmap route"), st.integers(0, 1000), st.just(0)),
        st.tuples(st.just("unmap handler"), st.integers(0, 1000), st.just(0)),
        st.tuples(st.just("route"), literals | patterns, st.just(0)),
    ),
    max_size=40,
)


@settings(max_examples=300, deadline=None)
@given(ops=operations, cache_size=st.sampled_from([0, 2, 4096]))
def test_mapping_in_any_order_routes_as_matching_one_by_one(ops, cache_size):
    dispatcher = Dispatcher(cache_size=cache_size, max_pattern_time=None)
    model = Model()
    handlers = [lambda *args: None for _ in range(3)]
    for op, value, which in ops:
        if op == "map":
            route = dispatcher.map(value, handlers[which])
            model.mapped.append((value, route))
        elif op == "unmap route" and model.mapped:
            address, route = model.mapped[value % len(model.mapped)]
            dispatcher.unmap(address, route)
            model.mapped.remove((address, route))
        elif op == "unmap handler" and model.mapped:
            address, route = model.mapped[value % len(model.mapped)]
            dispatcher.unmap(address, route.handler)
            model.mapped = [(a, r) for a, r in model.mapped if not (a == address and r.handler is route.handler)]
        elif op == "route":
            assert list(dispatcher.routes_for(value)) == model.routes_for(value), value
    for address in {address for address, _route in model.mapped} | {"/a", "/a/b", "/*", "//b"}:
        assert list(dispatcher.routes_for(address)) == model.routes_for(address), address
    assert dispatcher.mappings() == [route for _address, route in model.mapped]
    with pytest.raises(ValueError):
        dispatcher.unmap("/never/mapped", handlers[0])


def test_unmapping_a_handler_not_mapped_there_changes_nothing() -> None:
    dispatcher = Dispatcher()
    first, other = (lambda *args: None), (lambda *args: None)
    dispatcher.map("/a/*", first)
    dispatcher.map("/a/b", first)
    for address in ("/a/*", "/a/b", "/a/c"):
        with pytest.raises(ValueError):
            dispatcher.unmap(address, other)
    assert [route.address for route in dispatcher.routes_for("/a/b")] == ["/a/*", "/a/b"]


def test_the_first_incoming_pattern_counts_building_the_tree_in_its_matching_time(monkeypatch) -> None:
    # A clock that only the tree advances: one second per address it takes in.
    now = [0.0]
    dispatcher = Dispatcher(max_pattern_time=0.5)
    dispatcher._clock = lambda: now[0]
    for index in range(10):
        dispatcher.map(f"/ch/{index}", lambda *args: None)
    assert dispatcher._tree is None  # no pattern has needed it yet
    tree_class = pattern_module.AddressTree
    add, add_all = tree_class.add, tree_class.add_all

    def slow_add(tree: Any, address: str) -> None:
        now[0] += 1.0
        add(tree, address)

    def slow_add_all(tree: Any, addresses: Any) -> None:
        addresses = list(addresses)
        now[0] += len(addresses)
        add_all(tree, addresses)

    monkeypatch.setattr(tree_class, "add", slow_add)
    monkeypatch.setattr(tree_class, "add_all", slow_add_all)
    assert len(dispatcher.routes_for("/ch/{1,2}")) == 2
    assert now[0] == 10.0
    # Ten seconds spent against half a second per second: new patterns wait.
    with pytest.raises(PatternError, match="max_pattern_time"):
        dispatcher.routes_for("/ch/{3,4}")
    now[0] += 30.0
    assert len(dispatcher.routes_for("/ch/{3,4}")) == 2
    # An address mapped since joins the tree when the next new pattern needs
    # it, in that pattern's time, without building the tree again.
    dispatcher.map("/ch/10", lambda *args: None)
    assert now[0] == 40.0
    assert len(dispatcher.routes_for("/ch/1?")) == 1
    assert now[0] == 41.0


def test_addresses_waiting_for_the_tree_stay_bounded_under_churn() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/x/*", lambda *args: None)  # the tree exists from here on
    handler = lambda *args: None  # noqa: E731
    for index in range(5_000):
        dispatcher.map("/x/1", handler)
        dispatcher.unmap("/x/1", handler)
        assert len(dispatcher._pending) <= 64 + 2 * len(dispatcher._routes)
    dispatcher.map("/x/2", handler)
    assert [route.address for route in dispatcher.routes_for("/x/{1,2}")] == ["/x/2"]
    assert [route.address for route in dispatcher.routes_for("/x/2")] == ["/x/*", "/x/2"]


def test_a_tree_built_at_once_matches_as_one_built_address_by_address() -> None:
    addresses = [f"/mixer/{channel}/{param}" for channel in range(1, 40) for param in ("fader", "mute", "")]
    addresses += ["/a", "", "/", "/a/b/c/d/e/f", "x/y", "/mixer/12/fader/extra"]
    one_by_one, at_once = pattern_module.AddressTree(), pattern_module.AddressTree()
    for address in addresses:
        one_by_one.add(address)
    at_once.add_all(addresses + addresses[:5])
    assert len(at_once) == len(one_by_one) == len(set(addresses))
    texts = ["/mixer/*/fader", "//fader", "//*/*/*", "/mixer/1?/*", "//e/f", "/mixer/[!1]*/{mute,}", "//extra",
             "/*//*/*/*/*", "x/*", "//mixer//////fader"]
    for text in texts:
        pattern = AddressPattern(text)
        assert sorted(at_once.matching(pattern)) == sorted(one_by_one.matching(pattern)), text
        assert set(at_once.matching(pattern)) == {a for a in addresses if pattern.match(a)}, text
    at_once.add("/mixer/99/fader/deeper/still")  # heights set at once keep growing as add() goes on
    assert at_once.matching(AddressPattern("//still")) == ["/mixer/99/fader/deeper/still"]
    with pytest.raises(TypeError):
        pattern_module.AddressTree().add_all(["/a", b"/b"])  # type: ignore[list-item]


def test_mapping_does_not_try_every_mapping_of_the_other_kind(monkeypatch) -> None:
    # 400 patterns in 100 banks, 1,000 addresses in the same banks: mapping
    # one more of either may only try what could match it.
    tried = []
    for cls, name in ((AddressPattern, "match"), (pattern_module._GlobPart, "match")):
        original = getattr(cls, name)

        def counting(self: Any, text: str, original: Any = original) -> bool:
            tried.append(text)
            return original(self, text)

        monkeypatch.setattr(cls, name, counting)
    dispatcher = Dispatcher()
    for bank in range(100):
        for shape in ("/bank{b}/fader*", "/bank{b}/*{b}", "/bank{b}/{{mute,pan}}", "//bank{b}/solo"):
            dispatcher.map(shape.format(b=bank), lambda *args: None)
        for channel in range(10):
            dispatcher.map(f"/bank{bank}/ch{channel}", lambda *args: None)
    tried.clear()
    dispatcher.map("/bank7/fader3", lambda *args: None)
    dispatcher.map("/bank7/mute", lambda *args: None)
    assert len(tried) <= 4, tried
    assert [route.address for route in dispatcher.routes_for("/bank7/fader3")] == ["/bank7/fader*", "/bank7/fader3"]
    tried.clear()
    dispatcher.map("/bank7/ch*", lambda *args: None)
    assert len(tried) <= 12, tried  # the names in /bank7 at most
    assert len(dispatcher.routes_for("/bank7/ch3")) == 2


@pytest.mark.parametrize(
    ("addresses", "bound"),
    [
        # Four parameters per channel: the channels' nodes are most of it.
        ([f"/mixer/{i // 4}/{('fader', 'mute', 'pan', 'gain')[i % 4]}" for i in range(10_000)], 100),
        # One level: an entry per address in one node.
        ([f"/p{i}" for i in range(10_000)], 100),
    ],
)
def test_the_tree_of_addresses_takes_few_bytes_per_address(addresses, bound) -> None:
    # Bytes counted by tracemalloc (the address strs are made beforehand):
    # the tree holds those strs, no copy, and no node per address.
    import tracemalloc

    dispatcher = Dispatcher()
    for address in addresses:
        dispatcher.map(address, print)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        dispatcher.map("/mixer/1/*", print)  # builds the tree
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert len(dispatcher._tree) == len(addresses)
    assert grown / len(addresses) < bound


def test_addresses_unmapped_leave_the_tree_before_a_pattern_needs_it() -> None:
    dispatcher = Dispatcher(cache_size=0)
    handler = lambda *args: None  # noqa: E731
    addresses = [f"/ch/{index}" for index in range(200)]
    for address in addresses:
        dispatcher.map(address, handler)
    dispatcher.map("/ch/1*", handler)  # the tree exists from here on

    def matched(pattern: str) -> set[str]:
        return {route.address for route in dispatcher.routes_for(pattern)} - {pattern}

    # A few unmapped, one mapped again, one unmapped while a pattern waits for it.
    for address in ("/ch/10", "/ch/11", "/ch/12"):
        dispatcher.unmap(address, handler)
    dispatcher.map("/ch/11", handler)
    assert dispatcher._tree is not None
    assert matched("/ch/1?") == {f"/ch/{index}" for index in range(10, 20)} - {"/ch/10", "/ch/12"}
    dispatcher.unmap("/ch/1*", handler)  # matched against the tree: no route left behind
    assert [route.address for route in dispatcher.routes_for("/ch/11")] == ["/ch/11"]
    # Most unmapped: the tree is dropped, then built again from what is left.
    for address in addresses[:150]:
        if address not in ("/ch/10", "/ch/12"):
            dispatcher.unmap(address, handler)
    assert dispatcher._tree is None
    assert len(dispatcher._dropped) == len(dispatcher._pending) == 0
    assert matched("/ch/1??") == {f"/ch/{index}" for index in range(150, 200)}
    dispatcher.map("/ch/*", handler)
    for address in addresses[150:]:
        assert [route.address for route in dispatcher.routes_for(address)] == [address, "/ch/*"]
    assert [route.address for route in dispatcher.routes_for("/ch/5")] == ["/ch/*"]
