"""Several threads encode and decode at once, re-entering the native module
from the Python code it runs (to_datagram, array iteration, the package's
classes): every thread must see exactly what a single thread sees."""

import random
import struct
import sys
import threading

import pytest

import quillmere
from quillmere import OscBundle, OscError, OscMessage, _osc

THREADS = 4
ROUNDS = 150
# Short enough that a thread is switched out in the middle of most calls,
# including inside the Python code that a native call runs.
SWITCH_INTERVAL = 1e-6
JOIN_TIMEOUT = 120

HEADER = b"#bundle\x00"


def s(text: bytes) -> bytes:
    return text + b"\x00" * (4 - len(text) % 4)


def bundle(tag: int, *elements: bytes) -> bytes:
    return HEADER + tag.to_bytes(8, "big") + b"".join(struct.pack(">I", len(e)) + e for e in elements)


# -- Python code that the native module runs, and that calls it again ----------------

# Threads currently inside one of these callbacks, which the native module
# calls from the middle of an encode or decode. Two threads in it at once
# means two native calls were in progress together.
in_callback: set = set()
overlaps: list = []


class Reentry:
    def __enter__(self):
        me = threading.get_ident()
        if in_callback - {me}:
            overlaps.append(me)
        in_callback.add(me)

    def __exit__(self, *exc):
        in_callback.discard(threading.get_ident())


class Embedded:
    """Not a package class: embeds itself by encoding its own message."""

    def __init__(self, address, *args):
        self.address, self.args = address, args

    def to_datagram(self):
        with Reentry():
            return _osc.encode_message(self.address, *self.args)


class Refusing:
    def __init__(self, text):
        self.text = text

    def to_datagram(self):
        with Reentry():
            # A fresh exception every time: threads must not share one.
            raise LookupError(self.text)


class DecodeFailing:
    """to_datagram itself fails inside the native decoder."""

    def to_datagram(self):
        with Reentry():
            return _osc.decode_bundle(b"#bundle\x00\x00\x00")


class DecodingList(list):
    """An array whose items are decoded from datagrams as it is iterated;
    decoded OscMessage objects among them embed themselves again."""

    def __iter__(self):
        for datagram in super().__iter__():
            with Reentry():
                address, contents = _osc.decode_message(datagram)
            yield address
            yield from contents


class EncodingTuple(tuple):
    """An array whose items are each encoded into a message while iterated."""

    def __iter__(self):
        for index, value in enumerate(super().__iter__()):
            with Reentry():
                yield _osc.encode_message_int(index, value)


def nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


def message_chain(levels):
    data = _osc.encode_message(f"/m{levels}", bytes(8))
    for k in range(levels - 1, 0, -1):
        data = _osc.encode_message(f"/m{k}", data)
    return data


def bundle_chain(levels):
    data = OscMessage("/leaf", 1)
    for k in range(levels):
        data = OscBundle(float(k), [data])
    return data.to_datagram()


# -- the workload --------------------------------------------------------------------

INNER = OscMessage("/inner", 1, True, 1.5, "text", b"\x00\x01", None, [False, [2]])
TREE = OscBundle(0.5, [
    OscMessage("/a", 1),
    OscBundle(None, [OscMessage("/b", "s", Embedded("/e", 3)), OscMessage(5, -1.25)]),
    OscMessage("/c", INNER),
])
REFUSING_TREE = OscBundle(None, [OscMessage("/ok", 1), OscMessage("/no", [2, Refusing("in a bundle")])])

NESTED = _osc.encode_message(
    "/nested", INNER, TREE, Embedded("/custom", Embedded("/deeper", 7)), b"not osc", bytes(8))
DOUBLES = s(b"/d") + s(b",dddfi") + struct.pack(">dddfi", -0.0, 0.0, float("nan"), -0.0, 0)
BOOLS_AND_INTS = _osc.encode_message("/bi", True, 1, False, 0, 1.0, [True, 1])
# A nested bundle whose second element is cut short: the first element's object
# is built, then everything is dropped and the blob is read as a message.
HALF_BUILT = _osc.encode_message(
    "/half", bundle(1, INNER.to_datagram()) + b"\x00\x00\x00\x40xx",
    bundle(0x83AA7E80_80000000, INNER.to_datagram(), b""))
BAD_UTF8 = s(b"/u") + s(b",s") + s(b"a\xffb")

MALFORMED_MESSAGES = [
    b"",
    s(b"/a") + s(b",h"),
    s(b"/a") + s(b",ii") + b"\x00" * 6,
    s(b"/a") + s(b",si") + s(b"abcdefg") + b"\x00\x00",
    s(b"/a") + s(b",b") + b"\xff\xff\xff\xff" + bytes(8),
    s(b"/a") + s(b",[i[sq]]") + struct.pack(">i", 1) + s(b"abc"),
]
MALFORMED_BUNDLES = [
    b"",
    HEADER + bytes(3),
    bundle(1) + b"\x00\x00",
    bundle(1, b"abcd") + b"\x00\x00\x00\x08abcd",
]


def workload():
    calls = [
        ("encode scalars", lambda: _osc.encode_message(
            "/mix", 1, -2.5, "text", b"\x01\x02\x03", True, False, None, [1, [2.0, "in"]], ())),
        ("encode embedded", lambda: _osc.encode_message(
            "/embed", Embedded("/one", 1, Embedded("/two", "x")), INNER, TREE)),
        ("encode reentrant arrays", lambda: _osc.encode_message_int(
            7, DecodingList([NESTED, BOOLS_AND_INTS]), EncodingTuple((1, "two", 3.0, INNER)))),
        ("encode to_datagram raises", lambda: _osc.encode_message("/r", 1, Refusing("refused"))),
        ("encode raises inside arrays", lambda: _osc.encode_message(
            "/r", [1, DecodingList([NESTED]), EncodingTuple((2, [Refusing("deep")]))])),
        ("encode decoder fails inside", lambda: _osc.encode_message("/f", 1, DecodeFailing())),
        ("encode unencodable", lambda: _osc.encode_message("/x", DecodingList([NESTED]), object())),
        ("encode too deep", lambda: _osc.encode_message("/x", Embedded("/e", 1), nest(1, 17))),
        ("decode nested", lambda: _osc.decode_message(NESTED)),
        ("decode doubles", lambda: _osc.decode_message(DOUBLES)),
        ("decode bools and ints", lambda: _osc.decode_message(BOOLS_AND_INTS)),
        ("decode half built", lambda: _osc.decode_message(HALF_BUILT)),
        ("decode message chain", lambda: _osc.decode_message(_osc.encode_message("/top", message_chain(18)))),
        ("decode bundle chain", lambda: _osc.decode_message(_osc.encode_message("/top", bundle_chain(17)))),
        ("decode bad UTF-8", lambda: _osc.decode_message(BAD_UTF8)),
        ("decode_bundle", lambda: _osc.decode_bundle(TREE.to_datagram())),
        ("message to_datagram", lambda: OscMessage(
            "/p", Embedded("/e", 2), DecodingList([NESTED]), EncodingTuple((INNER,))).to_datagram()),
        ("bundle to_datagram", lambda: TREE.to_datagram()),
        ("bundle to_datagram raises", lambda: REFUSING_TREE.to_datagram()),
        ("message from_datagram", lambda: OscMessage.from_datagram(NESTED)),
        ("message from_datagram bad UTF-8", lambda: OscMessage.from_datagram(BAD_UTF8)),
        ("bundle from_datagram", lambda: OscBundle.from_datagram(TREE.to_datagram())),
        ("bundle from_datagram too deep", lambda: OscBundle.from_datagram(bundle_chain(18))),
        ("decode_datagram message", lambda: quillmere.decode_datagram(NESTED)),
        ("decode_datagram bundle", lambda: quillmere.decode_datagram(bundle_chain(5))),
        ("decode_datagram malformed", lambda: quillmere.decode_datagram(MALFORMED_BUNDLES[-1])),
    ]
    for k, datagram in enumerate(MALFORMED_MESSAGES):
        calls.append((f"malformed message {k}", lambda d=datagram: _osc.decode_message(d)))
    for k, datagram in enumerate(MALFORMED_BUNDLES):
        calls.append((f"malformed bundle {k}", lambda d=datagram: _osc.decode_bundle(d)))
    return calls


# -- comparing results ---------------------------------------------------------------


def canonical(value):
    """A form that compares equal only for the same types and values: True is
    not 1, 1 is not 1.0, floats compare by their bits (so NaN equals itself and
    -0.0 differs from 0.0), lists differ from tuples."""
    kind = type(value)
    if kind is float:
        return ("float", struct.pack(">d", value))
    if kind in (bool, int, str, bytes, type(None)):
        return (kind.__name__, value)
    if kind in (list, tuple):
        return (kind.__name__, tuple(canonical(item) for item in value))
    if kind is OscMessage:
        return ("OscMessage", canonical(value.address), canonical(value.args))
    if kind is OscBundle:
        return ("OscBundle", canonical(value.timestamp), canonical(value.contents))
    raise AssertionError(f"unexpected result type {kind!r}")


def outcome(call):
    try:
        return ("returned", canonical(call()))
    except Exception as error:  # noqa: BLE001 - the exception is the result
        cause = error.__cause__
        return ("raised", type(error), error.args, type(cause) if cause else None)


def test_canonical_form_tells_apart_what_equality_does_not():
    assert canonical([True]) != canonical([1]) and canonical(1) != canonical(1.0)
    assert canonical(-0.0) != canonical(0.0) and canonical(float("nan")) == canonical(float("nan"))
    assert canonical(OscMessage("/a", 1)) != canonical(OscMessage("/a", True))
    assert canonical(OscMessage("/a", [1])) != canonical(OscMessage("/a", (1,)))


# -- the test ------------------------------------------------------------------------


@pytest.fixture
def switch_often():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def test_workload_holds_results_failures_and_nested_objects():
    # Run on one thread, the workload fails exactly where it is meant to, with
    # the exception class it is meant to raise, and builds nested objects.
    raised = {name: result[1] for name, result in ((name, outcome(call)) for name, call in workload())
              if result[0] == "raised"}
    assert raised == {
        "encode to_datagram raises": LookupError,
        "encode raises inside arrays": LookupError,
        "encode decoder fails inside": OscError,
        "encode unencodable": TypeError,
        "encode too deep": ValueError,
        "decode bad UTF-8": RuntimeError,
        "bundle to_datagram raises": LookupError,
        "message from_datagram bad UTF-8": OscError,
        "bundle from_datagram too deep": OscError,
        "decode_datagram malformed": OscError,
        **{f"malformed message {k}": OscError for k in range(len(MALFORMED_MESSAGES))},
        **{f"malformed bundle {k}": OscError for k in range(len(MALFORMED_BUNDLES))},
    }

    address, contents = _osc.decode_message(NESTED)
    assert [type(value) for value in contents] == [OscMessage, OscBundle, OscMessage, bytes, OscMessage]
    assert contents[0] == INNER
    assert [type(value) for value in contents[1].contents] == [OscMessage, OscBundle, OscMessage]


def test_threads_see_what_one_thread_sees(switch_often):
    calls = workload()
    expected = [outcome(call) for _, call in calls]
    # Same again on one thread: a result that differs from call to call would
    # make every comparison below meaningless.
    assert [outcome(call) for _, call in calls] == expected

    barrier = threading.Barrier(THREADS)
    differences: list = []
    deaths: list = []
    completed = [0] * THREADS
    overlaps.clear()

    def worker(seed):
        try:
            order = list(range(len(calls)))
            shuffle = random.Random(seed).shuffle
            barrier.wait()
            for _ in range(ROUNDS):
                shuffle(order)  # threads run different calls side by side
                for index in order:
                    name, call = calls[index]
                    got = outcome(call)
                    if got != expected[index]:
                        differences.append((seed, name, got, expected[index]))
                    completed[seed] += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            deaths.append((seed, repr(error)))
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(seed,), daemon=True) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)

    assert not [thread for thread in threads if thread.is_alive()], "a thread hung"
    assert deaths == []
    assert completed == [ROUNDS * len(calls)] * THREADS
    assert not differences, f"{len(differences)} differences, first: {differences[:3]}"
    # The threads really ran native calls side by side: a thread entered the
    # module's callbacks while another was suspended inside one.
    assert len(overlaps) > 0
