"""Failed calls release everything they took: memory and references."""

import gc
import os
import re
import sys
import tracemalloc

import pytest

import quillmere.exceptions
import quillmere.osc
import quillmere.values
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


# Measurement windows of RUNS calls each. Growth that happens once (a cache
# or free list filling up, which under the sanitizer build's allocator can
# take several thousand calls) shows in some windows only; a leak grows every
# window, so the smallest growth is the one that counts.
WINDOWS = 4


def traced_growth(call, expected, runs=RUNS):
    tracemalloc.start()
    try:
        # Warm up while tracing: caches and free lists that fill once (some
        # only once tracing has started) are not growth.
        for _ in range(WARM_UP):
            call_and_catch(call, expected)
        smallest = None
        for _ in range(WINDOWS):
            gc.collect()
            before, _ = tracemalloc.get_traced_memory()
            for _ in range(runs):
                call_and_catch(call, expected)
            gc.collect()
            after, _ = tracemalloc.get_traced_memory()
            growth = after - before
            smallest = growth if smallest is None else min(smallest, growth)
            if smallest < GROWTH_BOUND:
                break
    finally:
        tracemalloc.stop()
    return smallest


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


def write_case(values, error):
    """OscMessage.to_datagram() of values the package's own writer takes or refuses."""

    def make():
        message = quillmere.osc.OscMessage("/a", *values)
        return (message.to_datagram, list(values), error)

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


def s(text):
    """An OSC string: the text, its terminator and the zero fill."""
    return text + b"\x00" * (4 - len(text) % 4)


def blob(data):
    return len(data).to_bytes(4, "big") + data + b"\x00" * (-len(data) % 4)


def bundle(tag, *elements):
    return b"#bundle\x00" + tag.to_bytes(8, "big") + b"".join(len(e).to_bytes(4, "big") + e for e in elements)


# 0.5 Unix seconds; read as a message after "#bundle\0" its bytes make a type
# tag string that fails, so a blob holding such a bundle stays bytes when the
# bundle fails.
TIMETAG_HALF = 0x83AA7E80_80000000
INNER_MESSAGE = b"/in\x00,is\x00" + INT_BE_7 + b"abc\x00"
# A nested bundle that fails only after both its elements were built.
FAILS_AFTER_ELEMENTS = bundle(TIMETAG_HALF, INNER_MESSAGE, INNER_MESSAGE) + b"\x00\x00\x00\x40xx"


def bundle_chain(levels, leaf):
    for _ in range(levels):
        leaf = bundle(1, leaf)
    return leaf


def dual_reading_blob(levels):
    """Each level reads both as a bundle (which fails on the stray bytes at its
    end) and as the message "#bundle" whose one blob is the bundle's first
    element, so the two readings share their inner blobs: the decoder meets the
    same nested attempt, failed or built, more than once."""
    packet = _osc.encode_message("/leaf", 1)
    for _ in range(levels):
        element = _osc.encode_message("/e", packet)
        packet = b"#bundle\x00,bNNN\x00\x00\x00" + len(element).to_bytes(4, "big") + element + b"\x01\x01\x01"
    return packet


def decode_checked(decoder, datagram, check):
    """A decode_case whose call also asserts what the decoder must return."""

    def make():
        data = bytes(bytearray(datagram))

        def call():
            check(decoder(data))

        return (call, [data], None)

    return make


def blob_stays_bytes(data):
    def check(result):
        address, contents = result
        assert type(contents[0]) is bytes and contents[0] == data, contents

    return check


def blob_becomes(kind, address):
    def check(result):
        value = result[1][0]
        assert isinstance(value, kind) and value.address == address, value

    return check


class Patched:
    """A case that runs with attributes of the package replaced or removed for
    the whole test, measurements included. make(monkeypatch) applies the
    patches and returns (call, watched objects, expected exception)."""

    def __init__(self, make):
        self.make = make


def make_case(name, monkeypatch):
    factory = CASES[name]
    if isinstance(factory, Patched):
        return factory.make(monkeypatch)
    return factory()


class Token:
    """Every object that a replacement class makes holds the case's token, so
    a leaked object shows as a reference count of the token that grew."""


def tracked_message_class(token):
    class TrackedMessage(quillmere.osc.OscMessage):
        __slots__ = ("token",)

        def __init__(self, *args):
            super().__init__(*args)
            self.token = token

    return TrackedMessage


class RefusedByClass(Exception):
    pass


def refusing_class(token):
    """A stand-in for OscMessage or OscBundle whose constructor raises after
    the object was made."""

    class Refusing:
        def __new__(cls, *args, **kwargs):
            made = super().__new__(cls)
            made.token = token
            return made

        def __init__(self, *args, **kwargs):
            raise RefusedByClass(args)

    return Refusing


# A message carrying one blob that holds INNER_MESSAGE, and one carrying a
# nested bundle (time tag "immediately") of two such messages.
BLOB_WITH_MESSAGE = MESSAGE_WITH_BLOB + blob(INNER_MESSAGE)
BLOB_WITH_BUNDLE = MESSAGE_WITH_BLOB + blob(bundle(1, INNER_MESSAGE, INNER_MESSAGE))


def nested_class_case(name, replacement, datagram, check):
    """Decode datagram with quillmere.osc.<name> replaced by what
    replacement(token) gives (None: the attribute removed); OscMessage is
    tracked unless it is the one replaced."""

    def make(monkeypatch):
        token = Token()
        watched = [token]
        if name != "OscMessage":
            tracked = tracked_message_class(token)
            monkeypatch.setattr(quillmere.osc, "OscMessage", tracked)
            watched.append(tracked)
        if replacement is None:
            monkeypatch.delattr(quillmere.osc, name)
        else:
            stand_in = replacement(token)
            monkeypatch.setattr(quillmere.osc, name, stand_in)
            watched.append(stand_in)
        call, data, expected = decode_checked(_osc.decode_message, datagram, check)()
        return call, watched + data, expected

    return Patched(make)


def osc_module_missing(monkeypatch):
    # The import in every nested decode fails; the blob stays bytes.
    monkeypatch.setitem(sys.modules, "quillmere.osc", None)
    call, data, expected = decode_checked(
        _osc.decode_message, BLOB_WITH_BUNDLE, blob_stays_bytes(bundle(1, INNER_MESSAGE, INNER_MESSAGE)))()
    return call, data, expected


def replaced_osc_error(decoder, datagram):
    def make(monkeypatch):
        class ReplacedOscError(Exception):
            pass

        monkeypatch.setattr(quillmere.exceptions, "OscError", ReplacedOscError)
        call, data, _ = decode_case(decoder, datagram, None)()
        return call, [ReplacedOscError, quillmere.exceptions, *data], ReplacedOscError

    return Patched(make)


def osc_error_missing(monkeypatch):
    # The translator cannot find the class: RuntimeError, neither OscError nor
    # the lookup's AttributeError.
    monkeypatch.delattr(quillmere.exceptions, "OscError")
    call, data, _ = decode_case(_osc.decode_message, b"/a\x00\x00,h\x00\x00", None)()
    return call, [quillmere.exceptions, *data], RuntimeError


def osc_exceptions_module_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere.exceptions", None)
    call, data, _ = decode_case(_osc.decode_bundle, b"", None)()
    return call, data, RuntimeError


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
    # Every text that decode_message and decode_bundle raise (see DECODE_TEXTS).
    "decode truncated int": decode_case(
        _osc.decode_message, s(b"/a") + s(b",si") + s(b"abcdefg") + bytes(2), OscError),
    "decode truncated float": decode_case(
        _osc.decode_message, s(b"/a") + s(b",sf") + s(b"abcdefg") + bytes(2), OscError),
    "decode truncated double": decode_case(
        _osc.decode_message, s(b"/a") + s(b",sd") + s(b"abcdefg") + bytes(4), OscError),
    "decode truncated blob size": decode_case(
        _osc.decode_message, s(b"/a") + s(b",sb") + s(b"abcdefg") + bytes(2), OscError),
    "decode truncated blob data": decode_case(
        _osc.decode_message, MESSAGE_WITH_BLOB + b"\xff\xff\xff\xff" + bytes(8), OscError),
    "decode blob fill missing": decode_case(
        _osc.decode_message, MESSAGE_WITH_BLOB + b"\x00\x00\x00\x05abcde", OscError),
    "decode non-ASCII tag": decode_case(_osc.decode_message, b"/a\x00\x00,i\xff\x00" + INT_BE_7, OscError),
    "decode no type tags": decode_case(_osc.decode_message, s(b"/address"), OscError),
    "decode bundle truncated timestamp": decode_case(_osc.decode_bundle, b"#bundle\x00" + bytes(7), OscError),
    "decode bundle truncated element size": decode_case(
        _osc.decode_bundle, bundle(1, INNER_MESSAGE) + bytes(3), OscError),
    "decode bundle not a bundle": decode_case(_osc.decode_bundle, INNER_MESSAGE, OscError),
    # The class layer's native readers: objects built and returned, or built
    # and dropped when a later part fails and the Python path takes over.
    "read message": decode_case(quillmere.osc.OscMessage.from_datagram, INNER_MESSAGE, None),
    "read message cut short": decode_case(quillmere.osc.OscMessage.from_datagram, INNER_MESSAGE[:-4], OscError),
    "read message bad UTF-8 string": decode_case(
        quillmere.osc.decode_datagram, b"/a\x00\x00,is\x00" + INT_BE_7 + b"\xff\x00\x00\x00", OscError),
    "read bundle": decode_case(
        quillmere.osc.decode_datagram, bundle(TIMETAG_HALF, INNER_MESSAGE, bundle(1, INNER_MESSAGE)), None),
    "read bundle failing after its elements": decode_case(
        quillmere.osc.OscBundle.from_datagram, FAILS_AFTER_ELEMENTS, OscError),
    "read bundle with a bad last element": decode_case(
        quillmere.osc.decode_datagram, bundle(1, INNER_MESSAGE, b"\xff\x00\x00\x00,\x00\x00\x00"), OscError),
    # Types beyond the native decoder's, read and refused by the package.
    "write int64 and MIDI": write_case([2**40, quillmere.values.Midi(1, 2, 3, 4)], None),
    "write an int beyond 64 bits": write_case([1, 2**70], ValueError),
    "write an object": write_case([quillmere.values.Symbol("s"), object()], TypeError),
    "read int64 and MIDI": decode_case(
        quillmere.osc.decode_datagram, b"/a\x00\x00,hm\x00" + bytes(7) + b"\x05\x01\x90\x3c\x7f", None),
    "read int64 cut short": decode_case(quillmere.osc.decode_datagram, b"/a\x00\x00,ih\x00" + INT_BE_7 + bytes(4), OscError),
    "read extended bundle element": decode_case(
        quillmere.osc.decode_datagram, bundle(1, INNER_MESSAGE, b"/a\x00\x00,S\x00\x00sym\x00"), None),
    # Nested failures, absorbed: objects already built for a failing bundle's
    # elements, the depth limit, and attempts met twice through shared blobs.
    "decode nested bundle fails after its elements": decode_checked(
        _osc.decode_message, MESSAGE_WITH_BLOB + blob(FAILS_AFTER_ELEMENTS),
        blob_stays_bytes(FAILS_AFTER_ELEMENTS)),
    "decode nested bundle too deep": decode_checked(
        _osc.decode_message, MESSAGE_WITH_BLOB + blob(bundle_chain(17, INNER_MESSAGE)),
        blob_becomes(quillmere.osc.OscMessage, "#bundle")),
    "decode nested attempts met twice": decode_checked(
        _osc.decode_message, MESSAGE_WITH_BLOB + blob(dual_reading_blob(4)),
        blob_becomes(quillmere.osc.OscMessage, "#bundle")),
    # The package's classes raise or are missing during nested decoding: the
    # failure is absorbed, and the blob is read the next way or stays bytes.
    "nested OscMessage raises": nested_class_case(
        "OscMessage", refusing_class, BLOB_WITH_MESSAGE, blob_stays_bytes(INNER_MESSAGE)),
    "nested OscMessage raises in a bundle": nested_class_case(
        "OscMessage", refusing_class, BLOB_WITH_BUNDLE,
        blob_stays_bytes(bundle(1, INNER_MESSAGE, INNER_MESSAGE))),
    "nested OscBundle raises": nested_class_case(
        # The elements were built, then dropped; read as a message the blob is
        # "#bundle" with no arguments.
        "OscBundle", refusing_class, BLOB_WITH_BUNDLE, blob_becomes(quillmere.osc.OscMessage, "#bundle")),
    "nested OscMessage missing": nested_class_case(
        "OscMessage", None, BLOB_WITH_MESSAGE, blob_stays_bytes(INNER_MESSAGE)),
    "nested OscBundle missing": nested_class_case(
        "OscBundle", None, BLOB_WITH_BUNDLE, blob_becomes(quillmere.osc.OscMessage, "#bundle")),
    "nested quillmere.osc missing": Patched(osc_module_missing),
    # OscError is looked up on every failure.
    "OscError replaced, decode_message": replaced_osc_error(_osc.decode_message, b""),
    "OscError replaced, decode_bundle": replaced_osc_error(_osc.decode_bundle, bundle(1) + bytes(2)),
    "OscError missing": Patched(osc_error_missing),
    "quillmere.exceptions missing": Patched(osc_exceptions_module_missing),
}


# The text each decode failure in CASES raises (a regular expression), so
# that every case is known to take the path it is named for.
DECODE_TEXTS = {
    "decode empty": "OSC string missing null terminator",
    "decode no type tags": "OSC string missing null terminator",
    # Four bytes short of its two ints: refused before the first is read.
    "decode int cut short": "payload too small for type tags",
    "decode truncated int": "truncated int",
    "decode truncated float": "truncated float",
    "decode truncated double": "truncated double",
    "decode truncated blob size": "truncated blob size",
    "decode truncated blob data": "truncated blob data",
    "decode blob fill missing": "truncated blob data",
    "decode bad tag": re.escape("Unable to parse type 'z'"),
    "decode bad tag in array": re.escape("Unable to parse type 'q'"),
    # How a byte that is not ASCII is shown is the decoder's choice.
    "decode non-ASCII tag": "Unable to parse type '.+'",
    "decode bad UTF-8 address": "nanobind::.*conversion error!",
    "decode bad UTF-8 string": "nanobind::.*conversion error!",
    "decode bundle empty": "datagram is not a bundle",
    "decode bundle not a bundle": "datagram is not a bundle",
    "decode bundle truncated timestamp": "truncated bundle timestamp",
    "decode bundle truncated element size": "truncated bundle element size",
    "decode bundle truncated element": "truncated bundle element",
    "OscError replaced, decode_message": "OSC string missing null terminator",
    "OscError replaced, decode_bundle": "truncated bundle element size",
}


@pytest.fixture(params=sorted(CASES), ids=str)
def case(request, monkeypatch):
    return make_case(request.param, monkeypatch)


@pytest.mark.parametrize("name", sorted(DECODE_TEXTS))
def test_decode_case_raises_its_text(name, monkeypatch):
    call, _, expected = make_case(name, monkeypatch)
    with pytest.raises(expected) as info:
        call()
    assert type(info.value) is expected
    assert re.fullmatch(DECODE_TEXTS[name], str(info.value)), str(info.value)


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
