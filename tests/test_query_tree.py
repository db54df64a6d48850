"""The OSCQuery address space: nodes described where they are mapped, their
JSON as the OSCQuery proposal writes it, values kept from OSC and from the
application, and the structure's changes (added, removed, renamed)."""

from __future__ import annotations

import json
import math

import pytest

from quillmere import Dispatcher, OscMessage
from quillmere.query import OscQueryTree, Range
from quillmere.query.typetags import from_json, parse_types, to_json, to_osc
from quillmere.values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag

# The proposal's own example tree: http://ip:port/ returns this.
PROPOSAL_ROOT = {
    "DESCRIPTION": "root node",
    "FULL_PATH": "/",
    "ACCESS": 0,
    "CONTENTS": {
        "foo": {
            "DESCRIPTION": "demonstrates a read-only OSC node- single float value ranged 0-100",
            "FULL_PATH": "/foo", "ACCESS": 1, "TYPE": "f", "VALUE": [0.5],
            "RANGE": [{"MIN": 0.0, "MAX": 100.0}],
        },
        "bar": {
            "DESCRIPTION": "demonstrates a read/write OSC node- two ints with different ranges",
            "FULL_PATH": "/bar", "ACCESS": 3, "TYPE": "ii", "VALUE": [4, 51],
            "RANGE": [{"MIN": 0, "MAX": 50}, {"MIN": 51, "MAX": 100}],
        },
        "baz": {
            "DESCRIPTION": "simple container node, with one method- qux",
            "FULL_PATH": "/baz", "ACCESS": 0,
            "CONTENTS": {
                "qux": {
                    "DESCRIPTION": "read/write OSC node- accepts one of several string-type inputs",
                    "FULL_PATH": "/baz/qux", "ACCESS": 3, "TYPE": "s", "VALUE": ["half-full"],
                    "RANGE": [{"VALS": ["empty", "half-full", "full"]}],
                }
            },
        },
    },
}


def proposal_tree(dispatcher: Dispatcher | None = None) -> OscQueryTree:
    tree = OscQueryTree(dispatcher, name="My Special Server", description="root node")
    root = PROPOSAL_ROOT["CONTENTS"]
    tree.map("/foo", types="f", access="r", value=0.5, range=(0.0, 100.0), description=root["foo"]["DESCRIPTION"])
    tree.map("/bar", types="ii", access=3, value=(4, 51), range=[(0, 50), Range(51, 100)],
             description=root["bar"]["DESCRIPTION"])
    tree.container("/baz", description=root["baz"]["DESCRIPTION"])
    tree.map("/baz/qux", types="s", value="half-full", range={"VALS": ["empty", "half-full", "full"]},
             description=root["baz"]["CONTENTS"]["qux"]["DESCRIPTION"])
    return tree


def test_the_proposal_example_tree_is_served_as_the_proposal_writes_it():
    tree = proposal_tree()
    assert json.loads(tree.to_json("/")) == PROPOSAL_ROOT
    assert json.loads(tree.to_json("/baz")) == PROPOSAL_ROOT["CONTENTS"]["baz"]
    with pytest.raises(KeyError):
        tree.to_json("/bazzzzz")


def test_the_proposal_array_example_nests_value_range_and_unit_like_its_type():
    tree = OscQueryTree()
    tree.map("/m", types="i[ff]i", value=(100, [1.0, 1.0], 100),
             range=[(0, 100), [(0.0, 1.0), (0.0, 1.0)], (0, 100)],
             unit=["distance.mm", "distance.miles", "distance.mm"], clipmode="both", extended_type="position")
    node = json.loads(tree.to_json("/m"))
    assert node["TYPE"] == "i[ff]i"
    assert node["VALUE"] == [100, [1.0, 1.0], 100]
    assert node["RANGE"] == [{"MIN": 0, "MAX": 100}, [{"MIN": 0.0, "MAX": 1.0}] * 2, {"MIN": 0, "MAX": 100}]
    # One str for an array applies to each of its items, one for all to every argument.
    assert node["UNIT"] == ["distance.mm", ["distance.miles", "distance.miles"], "distance.mm"]
    assert node["CLIPMODE"] == ["both", ["both", "both"], "both"]
    assert node["EXTENDED_TYPE"] == ["position", ["position", "position"], "position"]


# (TYPE, value as the application or OSC gives it, JSON VALUE item, value read back from that JSON)
VALUE_FORMS = [
    ("i", 7, 7, 7),
    ("f", 0.25, 0.25, 0.25),
    ("f", math.nan, None, None),  # JSON has no NaN
    ("f", math.inf, None, None),
    ("h", Int64(1 << 40), 1 << 40, Int64(1 << 40)),
    ("h", 1 << 40, 1 << 40, Int64(1 << 40)),  # an 'h' arrives from OSC as a plain int
    ("d", Double(0.1), 0.1, Double(0.1)),
    ("t", TimeTag(5 << 32), 5 << 32, TimeTag(5 << 32)),
    ("s", "héllo", "héllo", "héllo"),
    ("S", Symbol("sym"), "sym", Symbol("sym")),
    ("c", Char("x"), "x", Char("x")),
    ("r", Rgba(250, 100, 50, 255), "#FA6432FF", Rgba(250, 100, 50, 255)),
    ("b", b"\x00\x01", None, None),  # blobs and MIDI have no JSON form: null
    ("m", Midi(0, 0x90, 60, 100), None, None),
    ("T", True, True, True),
    ("F", False, False, False),
    ("N", None, None, None),
    ("I", Impulse(), None, Impulse()),
    ("[if]", [1, 2.0], [1, 2.0], [1, 2.0]),
    ("f", "not a float", None, None),  # a peer sent the wrong kind: null, never an error
]


@pytest.mark.parametrize(("types", "value", "json_item", "read_back"), VALUE_FORMS)
def test_values_have_the_json_form_of_their_type(types, value, json_item, read_back):
    shape = parse_types(types)
    assert to_json(shape, (value,)) == [json_item]
    assert json.loads(json.dumps(to_json(shape, (value,)), allow_nan=False)) == [json_item]
    assert from_json(shape, [json_item]) == (read_back,)


def test_types_are_inferred_from_the_value_as_quillmere_writes_it():
    tree = OscQueryTree()
    cases = {"/i": 3, "/big": 1 << 40, "/f": 0.5, "/s": "x", "/b": b"x", "/t": True, "/n": None,
             "/d": Double(1.0), "/r": Rgba(1, 2, 3), "/a": [1, "x"]}
    for path, value in cases.items():
        if value is None:
            tree.map(path, types="N", value=None)
        else:
            tree.map(path, value=value)
    assert {path: tree.node(path).types for path in cases} == {
        "/i": "i", "/big": "h", "/f": "f", "/s": "s", "/b": "b", "/t": "T", "/n": "N",
        "/d": "d", "/r": "r", "/a": "[is]"}


def test_osc_sets_the_value_of_writable_methods_and_calls_the_handler():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    calls = []
    tree.map("/rw", lambda address, *args: calls.append((address, args)) or "reply", types="f", value=0.0)
    tree.map("/ro", lambda address, *args: calls.append((address, args)), types="f", access="r", value=0.0)
    tree.map("/two", types="ii", value=(0, 0))
    other = []
    dispatcher.map("/other", lambda address, *args: other.append(args))

    assert dispatcher.dispatch(OscMessage("/rw", 0.5)) == ["reply"]
    dispatcher.dispatch(OscMessage("/ro", 0.5))
    dispatcher.dispatch(OscMessage("/two", 1))  # one argument for two: VALUE stays
    dispatcher.dispatch(OscMessage("/two", 1, 2))
    dispatcher.dispatch(OscMessage("/other", 9))

    assert tree.value("/rw") == (0.5,)
    assert tree.value("/ro") == (0.0,)  # read-only: clients cannot set it
    assert tree.value("/two") == (1, 2)
    assert calls == [("/rw", (0.5,)), ("/ro", (0.5,))]
    assert other == [(9,)]
    assert json.loads(tree.to_json("/rw"))["VALUE"] == [0.5]


def test_an_incoming_pattern_sets_every_method_it_matches():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    tree.map("/avatar/parameters/A", types="f", value=0.0)
    tree.map("/avatar/parameters/B", types="f", value=0.0)
    dispatcher.dispatch(OscMessage("/avatar/parameters/*", 1.0))
    assert tree.value("/avatar/parameters/A") == tree.value("/avatar/parameters/B") == (1.0,)


def test_set_value_checks_the_values_against_type_and_serves_the_new_one():
    tree = OscQueryTree()
    tree.map("/v", types="dS", value=(1.0, "a"))
    tree.set_value("/v", 2, "b")
    assert tree.value("/v") == (Double(2.0), Symbol("b"))
    assert json.loads(tree.to_json("/v"))["VALUE"] == [2.0, "b"]
    for bad in [(1.0,), ("x", "a"), (1.0, 2)]:
        with pytest.raises(TypeError):
            tree.set_value("/v", *bad)
    assert tree.value("/v") == (Double(2.0), Symbol("b"))
    with pytest.raises(KeyError):
        tree.set_value("/nothing", 1)


@pytest.mark.parametrize(
    ("path", "kwargs", "error"),
    [
        ("no/slash", {}, ValueError),
        ("/", {}, ValueError),
        ("/a//b", {}, ValueError),
        ("/a b", {}, ValueError),
        ("/a*", {}, ValueError),
        ("/a", {"types": "q"}, ValueError),
        ("/a", {"types": "[f"}, ValueError),
        ("/a", {"types": "f]"}, ValueError),
        ("/a", {"types": "ff", "value": 1.0}, TypeError),
        ("/a", {"types": "i", "value": "x"}, TypeError),
        ("/a", {"types": "ff", "range": [(0, 1)]}, ValueError),
        ("/a", {"types": "f", "range": (0, math.nan)}, ValueError),
        ("/a", {"types": "f", "range": {"LOW": 0}}, ValueError),
        ("/a", {"types": "f", "clipmode": "sometimes"}, ValueError),
        ("/a", {"types": "f", "access": "x"}, ValueError),
        ("/a", {"types": "f", "access": 4}, ValueError),
        ("/a", {"unit": "Hz"}, ValueError),
        ("/a", {"tags": "one"}, TypeError),
        ("/a", {"handler": 3}, TypeError),
    ],
)
def test_descriptions_that_do_not_fit_are_refused_and_change_nothing(path, kwargs, error):
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    before = tree.to_json()
    with pytest.raises(error):
        tree.map(path, **kwargs)
    assert tree.to_json() == before
    assert dispatcher.mappings() == []


def test_mapping_again_describes_anew_and_keeps_a_value_of_the_same_type():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    events = []
    tree.add_listener(lambda command, data: events.append((command, data)))
    tree.map("/a/b", types="f", value=0.5)
    tree.map("/a/b", types="f", description="again")
    tree.map("/a/b", types="i")
    assert tree.value("/a/b") is None  # another TYPE: the old value does not fit it
    assert len(dispatcher.mappings()) == 1
    assert events == [("PATH_ADDED", "/a"), ("PATH_CHANGED", "/a/b"), ("PATH_CHANGED", "/a/b")]


def test_remove_unmaps_the_subtree_and_prunes_containers_never_described():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    events = []
    tree.add_listener(lambda command, data: events.append((command, data)))
    tree.container("/kept", description="described")
    tree.map("/kept/x/y", types="i", value=1)
    tree.map("/kept/x/z", types="i", value=1)
    tree.map("/lone/deep/m", types="i", value=1)
    events.clear()

    tree.remove("/kept/x")
    tree.remove("/lone/deep/m")
    assert events == [("PATH_REMOVED", "/kept/x"), ("PATH_REMOVED", "/lone")]
    assert sorted(n.path for n in tree.root.walk()) == ["/", "/kept"]
    assert dispatcher.mappings() == []
    dispatcher.dispatch(OscMessage("/kept/x/y", 5))  # no handler left: nothing happens
    with pytest.raises(KeyError):
        tree.remove("/kept/x")
    with pytest.raises(ValueError):
        tree.remove("/")


def test_unmap_leaves_the_nodes_below_as_they_were():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    events = []
    tree.map("/a", types="f", value=0.5, description="both a method and a container")
    tree.map("/a/b", types="i", value=1)
    tree.add_listener(lambda command, data: events.append((command, data)))
    tree.unmap("/a")
    assert json.loads(tree.to_json("/a")) == {
        "FULL_PATH": "/a", "ACCESS": 0,
        "CONTENTS": {"b": {"FULL_PATH": "/a/b", "ACCESS": 3, "TYPE": "i", "VALUE": [1]}}}
    assert [route.address for route in dispatcher.mappings()] == ["/a/b"]
    tree.unmap("/a/b")  # nothing below: it goes, and /a, which held only it, with it
    assert events == [("PATH_CHANGED", "/a"), ("PATH_REMOVED", "/a")]
    assert len(tree) == 1 and dispatcher.mappings() == []
    with pytest.raises(KeyError):
        tree.unmap("/a")


def test_rename_moves_nodes_values_handlers_and_watchers():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    events, seen, calls = [], [], []
    tree.add_listener(lambda command, data: events.append((command, data)))
    tree.map("/old/group/m", lambda address, *args: calls.append(address), types="i", value=1)
    tree.map("/old/group/n", types="i", value=2)
    tree.watch("/old/group/m", lambda node, values: seen.append((node.path, values)))
    events.clear()

    tree.rename("/old/group", "/new/place")
    assert events == [("PATH_RENAMED", {"OLD": "/old/group", "NEW": "/new/place"})]
    assert "/old" not in tree and "/old/group/m" not in tree  # /old was only there to hold it
    assert tree.value("/new/place/m") == (1,) and tree.value("/new/place/n") == (2,)
    assert json.loads(tree.to_json("/new/place/m"))["FULL_PATH"] == "/new/place/m"

    dispatcher.dispatch(OscMessage("/old/group/m", 5))  # the old address routes nowhere
    dispatcher.dispatch(OscMessage("/new/place/m", 7))
    assert tree.value("/new/place/m") == (7,)
    assert calls == ["/new/place/m"]
    assert seen == [("/new/place/m", (7,))]
    assert sorted(route.address for route in dispatcher.mappings()) == ["/new/place/m", "/new/place/n"]

    tree.map("/taken", types="i")
    for old, new, error in [("/missing", "/x", KeyError), ("/new/place", "/taken", ValueError),
                            ("/new/place", "/new/place/m/deeper", ValueError), ("/new", "bad", ValueError)]:
        with pytest.raises(error):
            tree.rename(old, new)


def test_watchers_hear_values_from_osc_and_from_the_application():
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    tree.map("/w", types="f", value=0.0)
    seen = []

    def watcher(node, values):
        seen.append(values)

    node = tree.watch("/w", watcher)
    dispatcher.dispatch(OscMessage("/w", 0.5))
    tree.set_value("/w", 0.75)
    tree.unwatch(node, watcher)
    tree.set_value("/w", 1.0)
    assert seen == [(0.5,), (0.75,)]
    with pytest.raises(KeyError):
        tree.watch("/nowhere", watcher)


def test_a_value_is_written_as_json_once_per_change(monkeypatch):
    import quillmere.query.tree as tree_module

    written = []
    real = tree_module.to_json
    monkeypatch.setattr(tree_module, "to_json", lambda shape, values: written.append(values) or real(shape, values))
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    tree.map("/a", types="s", value="x")
    tree.map("/b", types="s", value="x")
    for _ in range(3):
        tree.to_json()
    dispatcher.dispatch(OscMessage("/a", "y"))
    tree.to_json()
    tree.to_json("/a")
    assert written == [("x",), ("x",), ("y",)]


def test_to_osc_writes_the_tags_of_the_type():
    shape = parse_types("hdtScrmTFNI[if]")
    args = to_osc(shape, (1, 2, 3, "s", "c", (1, 2, 3, 4), (0, 1, 2, 3), True, False, None, None, [1, 2]))
    datagram = OscMessage("/x", *args).to_datagram()
    assert b",hdtScrmTFNI[if]\x00" in datagram


@pytest.mark.parametrize(
    ("types", "value"),
    [("f", 0.1), ("f", -0.0), ("f", 1e300), ("f", 1e-7), ("f", math.inf), ("f", math.nan), ("f", True),
     ("f", 3), ("d", 2.5), ("i", -7), ("h", 1 << 62), ("i", 2.5), ("s", "x"), ("T", True)],
)
def test_served_value_text_is_what_json_writes(types, value):
    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    tree.map("/v", types=types)
    dispatcher.dispatch(OscMessage("/v", value))  # as a peer sends it, fitting the TYPE or not
    expected = json.dumps({"VALUE": to_json(parse_types(types), (value,))}, separators=(",", ":"))
    assert tree.attribute_json("/v", "VALUE") == expected


def test_quillmere_does_not_import_query_and_query_needs_no_extra():
    import subprocess
    import sys

    probe = (
        "import sys\n"
        "for name in ('wsproto', 'zeroconf', 'h11', 'websockets'):\n"
        "    sys.modules[name] = None  # as if not installed\n"
        "import quillmere\n"
        "assert 'quillmere.query' not in sys.modules\n"
        "from quillmere.query import OscQueryTree, OscQueryHooks, OscQueryClient\n"
        "tree = OscQueryTree()\n"
        "tree.map('/a', types='f', value=0.5)\n"
        "print(OscQueryHooks(tree).http('GET', '/a?VALUE', [])[2].decode())\n"
    )
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == '{"VALUE":[0.5]}'


def test_values_set_by_osc_while_the_tree_is_served_and_changed_from_other_threads():
    import threading

    dispatcher = Dispatcher()
    tree = OscQueryTree(dispatcher)
    for index in range(50):
        tree.map(f"/group/m{index}", types="f", value=0.0)
    errors = []
    done = threading.Event()

    def run(work):
        try:
            work()
        except Exception as error:  # noqa: BLE001 - any error is the failure
            errors.append(error)

    def set_by_osc():
        for count in range(20_000):
            dispatcher.dispatch(OscMessage(f"/group/m{count % 50}", float(count)))
            dispatcher.dispatch(OscMessage(f"/moved/m{count % 50}", float(count)))
        done.set()

    def serve():
        for _ in range(300):
            json.loads(tree.to_json("/"))
            if done.is_set():
                break

    def reshape():
        for round_ in range(300):
            tree.rename("/group", "/moved") if round_ % 2 == 0 else tree.rename("/moved", "/group")
            tree.map(f"/extra/{round_}", types="i", value=round_)
            if round_ >= 2:
                tree.remove(f"/extra/{round_ - 2}")

    threads = [threading.Thread(target=run, args=(work,)) for work in (set_by_osc, serve, reshape)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors
    assert sorted(json.loads(tree.to_json("/"))["CONTENTS"]) == ["extra", "group"]
    assert len(tree.node("/group").children) == 50 and len(tree.node("/extra").children) == 2
    assert sorted(route.address for route in dispatcher.mappings()) == sorted(
        [f"/group/m{index}" for index in range(50)] + ["/extra/298", "/extra/299"])


def _check_consistent(tree: OscQueryTree, dispatcher: Dispatcher) -> None:
    """The served JSON, the nodes by path and the dispatcher's mappings all agree."""
    served = json.loads(tree.to_json("/"))
    stack, seen = [(served, "/")], []
    while stack:
        node, path = stack.pop()
        assert node["FULL_PATH"] == path
        seen.append(path)
        for name, child in node.get("CONTENTS", {}).items():
            stack.append((child, path.rstrip("/") + "/" + name))
    walked = [node.path for node in tree.root.walk()]
    assert sorted(seen) == sorted(walked) and len(tree) == len(walked)
    assert all(tree.node(path).path == path for path in walked)
    methods = sorted(node.path for node in tree.root.walk() if node.is_method)
    assert sorted(route.address for route in dispatcher.mappings()) == methods
    # Every container the application did not describe holds something.
    assert all(node.children or node.explicit for node in tree.root.walk())


def test_any_sequence_of_maps_removals_and_renames_keeps_the_tree_consistent():
    hypothesis = pytest.importorskip("hypothesis")
    from hypothesis import strategies as st

    segment = st.sampled_from(["a", "b", "c"])
    path = st.lists(segment, min_size=1, max_size=4).map(lambda parts: "/" + "/".join(parts))
    operation = st.one_of(
        st.tuples(st.just("map"), path),
        st.tuples(st.just("container"), path),
        st.tuples(st.just("remove"), path),
        st.tuples(st.just("unmap"), path),
        st.tuples(st.just("rename"), path, path),
    )

    @hypothesis.settings(max_examples=300, deadline=None)
    @hypothesis.given(st.lists(operation, max_size=25))
    def run(operations):
        dispatcher = Dispatcher()
        tree = OscQueryTree(dispatcher)
        for op, *args in operations:
            try:
                if op == "map":
                    tree.map(args[0], types="i", value=len(args[0]))
                elif op == "container":
                    tree.container(args[0])
                elif op == "remove":
                    tree.remove(args[0])
                elif op == "unmap":
                    tree.unmap(args[0])
                else:
                    tree.rename(args[0], args[1])
            except (KeyError, ValueError):
                pass  # refused: the tree must be as it was
            _check_consistent(tree, dispatcher)
        for node in tree.root.walk():
            if node.is_method:
                dispatcher.dispatch(OscMessage(node.path, 99))
                assert tree.value(node.path) == (99,)

    run()
