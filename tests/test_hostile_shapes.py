"""Hostile datagrams: size fields near 2^32, tens of thousands of array tags,
blobs nested past every depth limit, and 64 KiB of random bytes. Each must
decode or raise, and do so in bounded memory and without hanging."""

import contextlib
import faulthandler
import random
import struct
import tracemalloc

import pytest

from quillmere import OscBundle, OscMessage, _osc
from quillmere.exceptions import OscError
from refusals import decode_or_osc_error

HEADER = b"#bundle\x00"
# Python memory that one call may trace at its peak: a fixed allowance plus
# an amount for each byte of input. Every array tag can make a list and every
# 4 payload bytes an object, so some hundred bytes per input byte is honest
# work; what is refused is memory that grows faster than the input.
MEMORY_BASE = 512 * 1024
MEMORY_PER_INPUT_BYTE = 256
# A call that has not returned after this long is taken for a hang: the
# process dumps every thread's traceback and exits.
HANG_GUARD_SECONDS = 60


def s(text: bytes) -> bytes:
    return text + b"\x00" * (4 - len(text) % 4)


def be32(n: int) -> bytes:
    return n.to_bytes(4, "big")


def blob(data: bytes) -> bytes:
    return be32(len(data)) + data + b"\x00" * (-len(data) % 4)


def bundle(tag: int, *elements: bytes) -> bytes:
    return HEADER + tag.to_bytes(8, "big") + b"".join(be32(len(e)) + e for e in elements)


def msg(address: str, *args) -> bytes:
    return _osc.encode_message(address, *args)


@contextlib.contextmanager
def bounded(input_size: int):
    """Fails if the block's peak of traced memory exceeds the bound for an
    input of input_size bytes; ends the process if the block hangs."""
    faulthandler.dump_traceback_later(HANG_GUARD_SECONDS, exit=True)
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        yield
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        faulthandler.cancel_dump_traceback_later()
    used = peak - start
    limit = MEMORY_BASE + MEMORY_PER_INPUT_BYTE * input_size
    assert used <= limit, f"peak traced memory {used} bytes for {input_size} bytes of input (limit {limit})"


def decode_bounded(decode, datagram):
    """The result of decode(datagram), or the OscError it raised."""
    with bounded(len(datagram)):
        try:
            return decode(datagram)
        except OscError as error:
            error.__traceback__ = None
            return error


def test_memory_bound_catches_growth_faster_than_the_input():
    with pytest.raises(AssertionError, match="peak traced memory"):
        with bounded(1000):
            bytes(MEMORY_PER_INPUT_BYTE * 1000 + MEMORY_BASE)


# -- size fields near 2^32 in short datagrams ----------------------------------------

HUGE_SIZES = [0xFFFFFFFF, 0xFFFFFFFC, 0x7FFFFFFF]
TAILS = [0, 3, 8]  # bytes after the size field: none, less than a fill, some


def _size_cases():
    for size in HUGE_SIZES:
        for tail in TAILS:
            rest = be32(size) + b"\xab" * tail
            yield pytest.param(_osc.decode_message, s(b"/a") + s(b",b") + rest,
                               "truncated blob data", id=f"blob-{size:#x}-tail-{tail}")
            yield pytest.param(_osc.decode_message, s(b"/a") + s(b",ib") + be32(1) + rest,
                               "truncated blob data", id=f"second-blob-{size:#x}-tail-{tail}")
            yield pytest.param(_osc.decode_bundle, bundle(1) + rest,
                               "truncated bundle element", id=f"element-{size:#x}-tail-{tail}")
            yield pytest.param(_osc.decode_bundle, bundle(1, msg("/m", 1)) + rest,
                               "truncated bundle element", id=f"second-element-{size:#x}-tail-{tail}")


@pytest.mark.parametrize(("decode", "datagram", "text"), list(_size_cases()))
def test_huge_size_field_raises(decode, datagram, text):
    result = decode_bounded(decode, datagram)
    assert type(result) is OscError and result.args == (text,)


@pytest.mark.parametrize("size", HUGE_SIZES, ids=hex)
def test_huge_size_field_inside_a_blob_is_absorbed(size):
    # The nested attempt fails on the size field; the enclosing message still
    # decodes. A nested bundle with time tag "immediately" is then read as the
    # message "#bundle" with no arguments; a nested message stays bytes.
    bad_bundle = bundle(1, msg("/m", 1)) + be32(size) + bytes(8)
    bad_message = s(b"/m") + s(b",b") + be32(size) + bytes(8)
    datagram = msg("/outer", bad_bundle, bad_message, 5)
    address, contents = decode_bounded(_osc.decode_message, datagram)
    assert address == "/outer"
    assert contents[0] == OscMessage("#bundle") and contents[1:] == [bad_message, 5]


# -- tens of thousands of array tags ----------------------------------------------------

BRACKETS = 60_000


def descend(value, levels):
    """Follows the last item of nested lists down levels steps, without
    recursion (a 60,000-deep list is beyond what repr or == can walk)."""
    for level in range(levels):
        assert type(value) is list and value, f"no list at level {level}"
        value = value[-1]
    return value


def array_tags(tags: bytes, payload: bytes = b"") -> bytes:
    return s(b"/deep") + s(b"," + tags) + payload


def test_opened_arrays_nest_as_deep_as_the_tags():
    for tags in (b"[" * BRACKETS, b"[" * BRACKETS + b"]" * BRACKETS, b"[" * BRACKETS + b"]" * (BRACKETS + 5)):
        address, contents = decode_bounded(_osc.decode_message, array_tags(tags))
        assert address == "/deep"
        assert len(contents) == 1
        assert descend(contents, BRACKETS) == []
        del contents


def test_arrays_with_values_at_every_level():
    payload = b"".join(struct.pack(">i", k) for k in range(BRACKETS))
    address, contents = decode_bounded(_osc.decode_message, array_tags(b"[i" * BRACKETS, payload))
    value = contents
    for k in range(BRACKETS):
        value = value[-1]
        assert type(value) is list and value[0] == k and len(value) == (2 if k < BRACKETS - 1 else 1)


def test_values_after_closing_every_array():
    payload = struct.pack(">ii", 1, 2)
    tags = b"[" * BRACKETS + b"i" + b"]" * BRACKETS + b"i"
    _, contents = decode_bounded(_osc.decode_message, array_tags(tags, payload))
    assert len(contents) == 2 and contents[1] == 2
    assert descend(contents[0], BRACKETS - 1) == [1]


def test_only_closing_tags_give_no_arguments():
    assert decode_bounded(_osc.decode_message, array_tags(b"]" * BRACKETS)) == ("/deep", [])


@pytest.mark.parametrize(
    ("tags", "payload", "text"),
    [
        # Every array is opened and built before the bad tag is met; all of
        # it must be released.
        (b"[" * BRACKETS + b"h", b"", "Unable to parse type 'h'"),
        (b"[" * BRACKETS + b"s", b"abcd", "OSC string missing null terminator"),
        (b"[" * BRACKETS + b"i", b"", "payload too small for type tags"),
        (b"[i" * BRACKETS, bytes(4 * BRACKETS - 1), "payload too small for type tags"),
    ],
    ids=["bad-tag", "string-without-terminator", "int-missing", "last-int-short"],
)
def test_deep_arrays_then_failure(tags, payload, text):
    result = decode_bounded(_osc.decode_message, array_tags(tags, payload))
    assert type(result) is OscError and result.args == (text,)


def test_deep_arrays_in_a_blob_and_back():
    inner = array_tags(b"[" * BRACKETS)
    address, contents = decode_bounded(_osc.decode_message, msg("/outer", inner))
    nested = contents[0]
    assert type(nested) is OscMessage and nested.address == "/deep"
    assert descend(list(nested.args), BRACKETS) == []
    # Encoding it again stops at the encoder's depth limit, far above the bottom.
    with bounded(len(inner)), pytest.raises(ValueError, match="^OSC array nesting too deep$"):
        nested.to_datagram()


# -- nesting depth: where objects stop and bytes begin ----------------------------------

# Eight zero bytes: a valid message (empty address, no arguments) wherever it is
# tried, so it shows exactly which levels were tried.
SENTINEL = bytes(8)
DEPTHS = range(0, 21)


def follow(value):
    """The chain of objects from value down each first argument / element,
    named as "M<address>" and "B<timestamp>", and the value where it ends."""
    path = []
    while True:
        if type(value) is OscMessage:
            path.append(f"M{value.address}")
            if not value.args:
                return path, None
            value = value.args[0]
        elif type(value) is OscBundle:
            path.append(f"B{value.timestamp:g}")
            value = value.contents[0]
        else:
            return path, value


def decode_top_blob(data):
    datagram = msg("/top", data)
    address, contents = decode_bounded(_osc.decode_message, datagram)
    assert address == "/top"
    return contents[0]


def tag_for(seconds: int) -> int:
    # Not "immediately": read as a message, "#bundle" and these bytes make a
    # type tag string that fails, so a bundle that fails stays bytes.
    return (2208988800 + seconds) << 32


@pytest.mark.parametrize("levels", DEPTHS)
def test_messages_in_blobs(levels):
    # levels[k] is /m<k> holding levels[k + 1]; the top message is at depth 0
    # and /m<k> at depth k. Messages at depth 15 or less try their blobs.
    pieces = [SENTINEL]
    for k in range(levels, 0, -1):
        pieces.insert(0, msg(f"/m{k}", pieces[0]))
    path, end = follow(decode_top_blob(pieces[0]))

    built = min(levels, 16)
    assert path[:built] == [f"M/m{k}" for k in range(1, built + 1)]
    if levels <= 15:
        assert path[built:] == ["M"] and end is None  # the sentinel was tried
    else:
        assert path[built:] == [] and end == pieces[16]


@pytest.mark.parametrize("levels", DEPTHS)
def test_bundles_in_blobs(levels):
    # A bundle in the top message's blob (depth 1) holds /e1 (depth 2), whose
    # blob holds the next bundle (depth 3): bundle k is at depth 2k - 1 and
    # message /e<k> at depth 2k, so /e7 is the last to try its blob.
    pieces = [SENTINEL]
    for k in range(levels, 0, -1):
        pieces.insert(0, bundle(tag_for(k), msg(f"/e{k}", pieces[0])))
    path, end = follow(decode_top_blob(pieces[0]))

    built = min(levels, 8)
    assert path[:2 * built] == [step for k in range(1, built + 1) for step in (f"B{k}", f"M/e{k}")]
    if levels == 0:
        assert path == ["M"] and end is None
    elif levels <= 7:
        assert path[2 * built:] == ["M"] and end is None
    else:
        assert path[2 * built:] == [] and end == pieces[8]


@pytest.mark.parametrize("levels", DEPTHS)
def test_bundles_as_bundle_elements(levels):
    # Bundle k is at depth k and the leaf message at depth levels + 1. Bundles
    # are built to depth 16; one at depth 17 fails every bundle around it, and
    # the outermost, not being a message either, stays bytes.
    data = msg("/leaf", SENTINEL)
    for k in range(levels, 0, -1):
        data = bundle(tag_for(k), data)
    path, end = follow(decode_top_blob(data))

    if levels >= 17:
        assert path == [] and end == data
        return
    assert path[:levels + 1] == [f"B{k}" for k in range(1, levels + 1)] + ["M/leaf"]
    if levels <= 14:
        assert path[levels + 1:] == ["M"] and end is None
    else:
        assert path[levels + 1:] == [] and end == SENTINEL


# -- 64 KiB of random bytes ---------------------------------------------------------------

RANDOM = random.Random(0x05C).randbytes(64 * 1024)
RANDOM_TAGS = bytes(random.Random(0x7A6).choice(b"ifdsbTFN[]") for _ in range(256))


def decode_or_refuse(decode, datagram):
    """Decodes, or refuses as the decoders may: OscError, or RuntimeError for
    text that is not UTF-8."""
    with bounded(len(datagram)):
        return decode_or_osc_error(decode, datagram)


@pytest.mark.parametrize(
    "datagram",
    [
        RANDOM,
        s(b"/random") + s(b",b") + RANDOM,
        s(b"/random") + s(b"," + RANDOM_TAGS) + RANDOM,
        s(b"/random") + s(b"," + b"b" * 256) + RANDOM,
        HEADER + (1).to_bytes(8, "big") + RANDOM,
    ],
    ids=["bare", "blob-tag", "random-tags", "many-blob-tags", "bundle-header"],
)
@pytest.mark.parametrize("decode", [_osc.decode_message, _osc.decode_bundle])
def test_random_bytes(decode, datagram):
    decode_or_refuse(decode, datagram)


@pytest.mark.parametrize(
    "data",
    [RANDOM, HEADER + (1).to_bytes(8, "big") + RANDOM, s(b"/r") + s(b"," + RANDOM_TAGS) + RANDOM],
    ids=["bare", "bundle-header", "message-header"],
)
def test_random_bytes_in_a_blob_never_fail_the_message(data):
    address, contents = decode_bounded(_osc.decode_message, msg("/outer", data, 9))
    assert address == "/outer" and contents[1] == 9
    assert type(contents[0]) in (bytes, OscMessage, OscBundle)
    if type(contents[0]) is bytes:
        assert contents[0] == data
