"""Failed calls release everything they took: memory and references."""

import gc
import os
import sys
import tracemalloc

import pytest

from quillmere import _osc
from quillmere.exceptions import OscError

RUNS = 2000
WARM_UP = 2000
# Growth allowed over RUNS calls; one leaked small object per call would
# already exceed it several times over (2000 x at least 32 bytes).
GROWTH_BOUND = 16 * 1024


def call_and_catch(call, expected):
    """Run call once and swallow exactly the expected outcome."""
    try:
        call()
    except BaseException as error:
        if expected is None or not isinstance(error, expected):
            raise
        # Break the traceback links so that a reused exception object does
        # not pile up tracebacks from call to call.
        error.__traceback__ = None
        error.__context__ = None
    else:
        if expected is not None:
            raise AssertionError(f"expected {expected.__name__}")


def traced_growth(call, expected, runs=RUNS):
    tracemalloc.start()
    try:
        # Warm up while tracing: caches and free lists that fill once (some
        # only once tracing has started) are not growth.
        for _ in range(WARM_UP):
            call_and_catch(call, expected)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(runs):
            call_and_catch(call, expected)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return after - before


class Datagram:
    def __init__(self, data):
        self.data = data

    def to_datagram(self):
        return self.data


class RaisingDatagram:
    def __init__(self, error):
        self.error = error

    def to_datagram(self):
        raise self.error


class FailingMidway(list):
    """Yields two items that encode, then fails."""

    def __init__(self, first, second, error):
        super().__init__()
        self.items = (first, second)
        self.error = error

    def __iter__(self):
        yield from self.items
        raise self.error


def nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


def fresh_text(text):
    # A str object of our own, not an interned constant, so that its
    # reference count is ours to watch.
    return "".join(list(text))


def fresh_int():
    return int("123456")  # beyond the cache of small ints


INT_BE_7 = b"\x00\x00\x00\x07"
TIMETAG_NOW = b"\x00" * 7 + b"\x01"


# Each factory gives (call, objects whose reference counts must not change,
# expected exception class or None for a call that succeeds).
def encode_case(*contents, error):
    return lambda: (lambda: _osc.encode_message("/a", 1, *contents), list(contents), error)


def encode_object_case(factory, error):
    def make():
        value, watched = factory()
        return (lambda: _osc.encode_message("/a", 1, "x", value), [value, *watched], error)

    return make


def decode_case(decoder, datagram, error):
    def make():
        data = bytes(bytearray(datagram))  # a fresh object, never shared
        return (lambda: decoder(data), [data], error)

    return make


def _to_datagram_returning_str():
    result = fresh_text("/not bytes")
    return Datagram(result), [result]


def _to_datagram_raising():
    error = LookupError("to_datagram failed")
    return RaisingDatagram(error), [error]


def _iteration_failing_midway():
    first, second, error = fresh_int(), fresh_text("second"), KeyError("iteration failed")
    return FailingMidway(first, second, error), [first, second, error]


def _too_deep():
    scalar = fresh_int()
    return [scalar, nest(scalar, 17)], [scalar]


def _too_deep_empty():
    inner = []
    return nest(inner, 17), [inner]


def _object_after_items():
    text, bad = fresh_text("encoded"), object()
    return [fresh_int(), text, [text], bad], [text, bad]


def _embedded_ok():
    blob = bytes(bytearray(b"/x\x00\x00,i\x00\x00" + INT_BE_7))
    return [Datagram(blob), blob], [blob]


MESSAGE_WITH_BLOB = b"/a\x00\x00,b\x00\x00"

CASES = {
    "object": encode_case(object(), error=TypeError),
    "dict": encode_case({1: 2}, error=TypeError),
    "set": encode_case({1}, error=TypeError),
    "bytearray": encode_case(bytearray(b"xyz"), error=TypeError),
    "memoryview": encode_case(memoryview(b"xyz"), error=TypeError),
    "object after items": encode_object_case(_object_after_items, TypeError),
    "int out of range": encode_case(2**40, error=RuntimeError),
    "lone surrogate": encode_case(fresh_text("ab\ud800"), error=RuntimeError),
    "to_datagram gives str": encode_object_case(_to_datagram_returning_str, RuntimeError),
    "to_datagram raises": encode_object_case(_to_datagram_raising, LookupError),
    "iteration fails midway": encode_object_case(_iteration_failing_midway, KeyError),
    "scalar nested too deep": encode_object_case(_too_deep, ValueError),
    "empty list nested too deep": encode_object_case(_too_deep_empty, ValueError),
    "refused int address": lambda: (lambda: _osc.encode_message_int(2**31, "x"), [], TypeError),
    "encode succeeds": encode_object_case(_embedded_ok, None),
    "decode empty": decode_case(_osc.decode_message, b"", OscError),
    "decode int cut short": decode_case(_osc.decode_message, b"/a\x00\x00,ii\x00" + INT_BE_7 + b"\x00\x00", OscError),
    "decode bad tag": decode_case(_osc.decode_message, b"/a\x00\x00,iz\x00" + INT_BE_7, OscError),
    "decode bad tag in array": decode_case(
        _osc.decode_message, b"/a\x00\x00,[i[sq]]\x00\x00\x00\x00" + INT_BE_7 + b"abc\x00", OscError),
    "decode bad UTF-8 address": decode_case(_osc.decode_message, b"\xff\x00\x00\x00,i\x00\x00" + INT_BE_7, RuntimeError),
    "decode bad UTF-8 string": decode_case(
        _osc.decode_message, b"/a\x00\x00,is\x00" + INT_BE_7 + b"a\xffb\x00", RuntimeError),
    "decode refused str": lambda: (lambda: _osc.decode_message(fresh_text("/a")), [], TypeError),
    # A blob holding a malformed message stays bytes: the failure is absorbed.
    "decode absorbed nested failure": decode_case(
        _osc.decode_message, MESSAGE_WITH_BLOB + b"\x00\x00\x00\x08/x\x00\x00,z\x00\x00", None),
    "decode nested message": decode_case(
        _osc.decode_message, MESSAGE_WITH_BLOB + b"\x00\x00\x00\x0c/x\x00\x00,i\x00\x00" + INT_BE_7, None),
    "decode bundle empty": decode_case(_osc.decode_bundle, b"", OscError),
    "decode bundle truncated element": decode_case(
        _osc.decode_bundle,
        b"#bundle\x00" + TIMETAG_NOW + b"\x00\x00\x00\x04abcd" + b"\x00\x00\x00\x08abcd", OscError),
}


@pytest.fixture(params=sorted(CASES), ids=str)
def case(request):
    return CASES[request.param]()


def test_memory_does_not_grow(case):
    call, _, expected = case
    growth = traced_growth(call, expected)
    assert growth < GROWTH_BOUND, f"traced memory grew by {growth} bytes over {RUNS} calls"


def test_reference_counts_are_kept(case):
    call, watched, expected = case
    call_and_catch(call, expected)  # warm up: first-call caches and interning
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(100):
        call_and_catch(call, expected)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_growth_bound_catches_a_leak():
    # The measurement itself must see a leak of one small object per call.
    hoard = []
    growth = traced_growth(lambda: hoard.append(object()), None)
    assert growth >= GROWTH_BOUND


# tracemalloc sees only Python's allocator; the encoder's byte buffers and the
# decoder's table of nested attempts live in C++ memory. Each case below makes
# a call that builds several kilobytes of native state and then fails or is
# absorbed, so a leak would add tens of megabytes to the peak resident size.
resource = pytest.importorskip("resource")
# Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB
# before reuse, so peak resident size grows whatever the code does.
sanitized = pytest.mark.skipif(
    bool(os.environ.get("QUILLMERE_SANITIZED")),
    reason="peak resident size is meaningless under AddressSanitizer's quarantine")
BIG_BLOB = b"x" * 4096
NATIVE_GROWTH_BOUND_KB = 4 * 1024


def _nested_attempts_datagram():
    # Many blobs whose bundle reading fails late, each remembered in the
    # nested-attempt table before the call ends.
    bad_bundle = b"#bundle\x00" + (1).to_bytes(8, "big") + b"\x00\x00\x00\x05xx"
    return _osc.encode_message("/many", *([bad_bundle + bytes(4)] * 64))


@pytest.mark.parametrize(
    ("call", "expected", "runs"),
    [
        # 10,000 leaked 4 KB buffers would be 40 MB.
        (lambda: _osc.encode_message("/a", BIG_BLOB, object()), TypeError, 10_000),
        (lambda: _osc.encode_message("/a", "s" * 4096, [1, 2, [3, 2**40]]), RuntimeError, 10_000),
        # 128 remembered attempts per call: 1,500 leaked tables would be over 10 MB.
        (lambda: _osc.decode_message(_nested_attempts_datagram()), None, 1_500),
    ],
    ids=["encode-type-error", "encode-conversion-error", "decode-nested-attempts"],
)
@sanitized
def test_native_memory_released(call, expected, runs):
    for _ in range(WARM_UP // 10):
        call_and_catch(call, expected)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(runs):
        call_and_catch(call, expected)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < NATIVE_GROWTH_BOUND_KB
