"""Blobs that hold OSC messages and bundles: how decode_message builds them
through quillmere.osc, how deep it goes, and how it falls back to bytes."""

import sys
from typing import Any

import pytest

import quillmere.osc as osc_module
from quillmere import OscBundle, OscMessage, _osc

HEADER = b"#bundle\x00"
TAG_NOW = 1
TAG_NTP_EPOCH = 0  # -2208988800.0
# 0.5 Unix seconds. Read as a message, the bytes after "#bundle\0" give the
# type tag string "\x83\xaa~\x80\x80", which fails, so a bundle with this tag
# whose bundle attempt fails stays bytes.
TAG_HALF = 0x83AA7E80_80000000


def bundle(tag: int, *elements: bytes) -> bytes:
    return HEADER + tag.to_bytes(8, "big") + b"".join(len(e).to_bytes(4, "big") + e for e in elements)


def msg(address: str, *args) -> bytes:
    return _osc.encode_message(address, *args)


def decode_blob(data: bytes):
    """The value that decode_message makes of a top-level message's one blob."""
    address, contents = _osc.decode_message(msg("/top", data))
    assert address == "/top" and len(contents) == 1
    return contents[0]


def stand_in(kind: str, calls: list):
    """A class that records every call (positional and keyword arguments);
    the instance itself is the marker the decoder gets back."""

    class StandIn:
        def __init__(self, *args, **kwargs):
            self.kind, self.args, self.kwargs = kind, args, kwargs
            calls.append(self)

        def __repr__(self):
            return f"<{kind} {self.args!r} {self.kwargs!r}>"

    StandIn.__name__ = StandIn.__qualname__ = kind
    return StandIn


@pytest.fixture
def calls(monkeypatch):
    made: list = []
    monkeypatch.setattr(osc_module, "OscMessage", stand_in("OscMessage", made))
    monkeypatch.setattr(osc_module, "OscBundle", stand_in("OscBundle", made))
    return made


def walk(value):
    """Follow the first argument of each message and the first element of each
    bundle down a chain of markers: the path taken and the value at its end."""
    path = []
    while hasattr(value, "kind"):
        if value.kind == "OscBundle":
            path.append("bundle")
            contents = value.kwargs["contents"]
            value = contents[0] if contents else None
        else:
            path.append(value.args[0])
            value = value.args[1] if len(value.args) > 1 else None
    return path, value


def kinds(calls):
    return [c.kind for c in calls]


# -- call shapes ---------------------------------------------------------------


def test_message_arguments_are_spread_positionally(calls):
    value = decode_blob(msg("/m", 1, 2.5, "s", [1, [2.0]], True, None, b"\x01\x02\x03"))
    assert calls == [value]
    assert value.kwargs == {}
    assert value.args == ("/m", 1, 2.5, "s", [1, [2.0]], True, None, b"\x01\x02\x03")
    assert [type(a) for a in value.args] == [str, int, float, str, list, bool, type(None), bytes]
    assert type(value.args[4][1]) is list  # an array arrives as one list, arrays inside it too

    assert decode_blob(msg("/bare")).args == ("/bare",)


@pytest.mark.parametrize("count", [0, 1, 3])
@pytest.mark.parametrize(
    "tag, timestamp",
    [(TAG_NOW, None), (TAG_NTP_EPOCH, -2208988800.0), (TAG_HALF, 0.5)],
    ids=["now", "ntp-epoch", "half"],
)
def test_bundle_call_has_positional_timestamp_and_contents_tuple(calls, count, tag, timestamp):
    value = decode_blob(bundle(tag, *(msg(f"/e{k}", k) for k in range(count))))

    assert kinds(calls) == ["OscMessage"] * count + ["OscBundle"]
    assert value is calls[-1]
    assert [c.args for c in calls[:count]] == [(f"/e{k}", k) for k in range(count)]
    assert value.args == (timestamp,) and type(value.args[0]) is type(timestamp)
    assert list(value.kwargs) == ["contents"]
    contents = value.kwargs["contents"]
    assert type(contents) is tuple
    assert len(contents) == count and all(a is b for a, b in zip(contents, calls[:count]))


def test_bundle_in_bundle_is_built_inner_first_in_datagram_order(calls):
    value = decode_blob(bundle(TAG_NOW, msg("/a"), bundle(TAG_HALF, msg("/b", 2)), msg("/c")))

    a, b, inner, c, outer = calls
    assert kinds(calls) == ["OscMessage", "OscMessage", "OscBundle", "OscMessage", "OscBundle"]
    assert (a.args, b.args, c.args) == (("/a",), ("/b", 2), ("/c",))
    assert inner.args == (0.5,) and inner.kwargs["contents"] == (b,)
    assert outer is value and outer.args == (None,)
    assert all(x is y for x, y in zip(outer.kwargs["contents"], (a, inner, c)))


# -- fallbacks -------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, address",
    [
        (b"", None),  # no address can be read: stays b""
        (b"\x01\x02\x03", None),
        (b"/a\x00\x00,i\x00\x00", None),  # declared int missing
        (bytes(8), ""),  # empty address, empty type tag string
        (b"#bundle", None),  # 7 bytes: not a bundle, and no address terminator
    ],
    ids=["empty", "no-terminator", "short-payload", "eight-zero-bytes", "header-without-zero"],
)
def test_blob_tried_as_message(calls, data, address):
    value = decode_blob(data)
    if address is None:
        assert type(value) is bytes and value == data
        assert calls == []
    else:
        assert calls == [value] and value.args == (address,)


GOOD = msg("/good", 1)


@pytest.mark.parametrize(
    "build",
    [
        lambda tag: bundle(tag, GOOD, b""),  # an empty element can never be a message
        lambda tag: bundle(tag, GOOD) + (100).to_bytes(4, "big") + b"xx",
        lambda tag: bundle(tag, GOOD) + b"\x00\x00",
        lambda tag: bundle(tag, GOOD, b"/x\x00\x00,h\x00\x00"),
        # Bundle-like element (it would decode as the message "#bundle"): it is
        # tried only as a bundle, and its truncated time tag fails the bundle.
        lambda tag: bundle(tag, GOOD, HEADER + bytes(4)),
        lambda tag: bundle(tag, GOOD, bundle(TAG_NOW, b"")),  # failure two levels down
    ],
    ids=["empty-element", "truncated-element", "stray-size-bytes", "bad-element-tag",
         "header-only-element", "inner-bundle-fails"],
)
@pytest.mark.parametrize("tag", [TAG_NOW, TAG_HALF], ids=["now", "half"])
def test_failing_element_after_good_one_fails_whole_bundle(calls, build, tag):
    data = build(tag)
    value = decode_blob(data)

    # The good element was built before the failure; no bundle was made.
    assert calls[0].kind == "OscMessage" and calls[0].args == ("/good", 1)
    assert "OscBundle" not in kinds(calls)
    if tag == TAG_NOW:
        # Tried as a message: address "#bundle", and the type tag string read
        # from the time tag's first byte, zero, is empty.
        assert kinds(calls) == ["OscMessage", "OscMessage"]
        assert value is calls[1] and value.args == ("#bundle",)
    else:
        assert len(calls) == 1
        assert type(value) is bytes and value == data


# -- nesting depth -----------------------------------------------------------------


def message_chain(levels: int) -> bytes:
    """A blob holding /m1, whose blob holds /m2, ... down to /m<levels>, which
    carries eight zero bytes (a valid empty message if it is tried)."""
    data = msg(f"/m{levels}", bytes(8))
    for k in range(levels - 1, 0, -1):
        data = msg(f"/m{k}", data)
    return data


@pytest.mark.parametrize(
    "levels, path, end",
    [
        # /mk is decoded at depth k; blobs are tried only up to depth 15.
        (15, [f"/m{k}" for k in range(1, 16)] + [""], None),
        (16, [f"/m{k}" for k in range(1, 17)], bytes(8)),
        (17, [f"/m{k}" for k in range(1, 17)], msg("/m17", bytes(8))),
    ],
)
def test_message_nesting_depth(calls, levels, path, end):
    assert walk(decode_blob(message_chain(levels))) == (path, end)


def bundle_chain(levels: int, leaf: bytes, outer_tag: int = TAG_NOW) -> bytes:
    data = leaf
    for k in range(levels):
        data = bundle(outer_tag if k == levels - 1 else TAG_NOW, data)
    return data


LEAF = msg("/leaf", bytes(8))


@pytest.mark.parametrize(
    "levels, path, end",
    [
        # The k-th bundle is at depth k, the leaf message at depth levels + 1.
        (14, ["bundle"] * 14 + ["/leaf", ""], None),
        (15, ["bundle"] * 15 + ["/leaf"], bytes(8)),
        (16, ["bundle"] * 16 + ["/leaf"], bytes(8)),  # message at depth 17 still built
    ],
)
def test_bundles_in_bundles_accepted_to_depth_16(calls, levels, path, end):
    assert walk(decode_blob(bundle_chain(levels, LEAF))) == (path, end)


@pytest.mark.parametrize("leaf", [LEAF, bundle(TAG_NOW)], ids=["message-leaf", "empty-bundle-leaf"])
def test_bundle_at_depth_17_fails_every_enclosing_bundle(calls, leaf):
    # Either way the innermost bundle is at depth 17: 17 bundles around a
    # message, or 16 around an empty bundle.
    levels = 17 if leaf is LEAF else 16
    value = decode_blob(bundle_chain(levels, leaf))
    assert kinds(calls) == ["OscMessage"] and value is calls[0] and value.args == ("#bundle",)

    calls.clear()
    data = bundle_chain(levels, leaf, outer_tag=TAG_HALF)
    assert decode_blob(data) == data and calls == []


# -- the package classes: failures, lookup -------------------------------------------


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("error", [ValueError, Interrupt])
@pytest.mark.parametrize(
    "failing, data, expected",
    [
        ("OscMessage", msg("/m", 1), "bytes"),
        ("OscMessage", bundle(TAG_NOW, msg("/m", 1)), "bytes"),  # element, then fallback, both raise
        ("OscBundle", bundle(TAG_NOW, msg("/m", 1)), "#bundle"),
        ("OscBundle", bundle(TAG_HALF, msg("/m", 1)), "bytes"),
    ],
)
def test_raising_class_leaves_blob_bytes_and_no_pending_error(calls, monkeypatch, error, failing, data, expected):
    def refuse(*args, **kwargs):
        raise error("refused")

    monkeypatch.setattr(osc_module, failing, refuse)
    value = decode_blob(data)
    if expected == "bytes":
        assert type(value) is bytes and value == data
    else:
        assert value.kind == "OscMessage" and value.args == ("#bundle",)
    assert sys.exc_info() == (None, None, None)
    # A pending error left behind would break the next call.
    assert _osc.decode_message(msg("/next", 2, "x")) == ("/next", [2, "x"])
    assert _osc.decode_bundle(bundle(TAG_NOW, b"ab")) == (None, [b"ab"])


@pytest.mark.parametrize(
    "missing, data, expected",
    [
        ("OscMessage", msg("/m", 1), "bytes"),
        ("OscMessage", bundle(TAG_NOW, msg("/m", 1)), "bytes"),
        ("OscBundle", bundle(TAG_NOW, msg("/m", 1)), "#bundle"),
        ("OscBundle", bundle(TAG_NOW), "#bundle"),
        ("OscBundle", msg("/m", 1), "/m"),
        ("module", msg("/m", 1), "bytes"),
        ("module", bundle(TAG_NOW, msg("/m", 1)), "bytes"),
    ],
)
def test_missing_class_or_module_leaves_blob_bytes(calls, monkeypatch, missing, data, expected):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "quillmere.osc", None)  # the import fails
    else:
        monkeypatch.delattr(osc_module, missing)
    value = decode_blob(data)
    if expected == "bytes":
        assert type(value) is bytes and value == data
    else:
        assert value.kind == "OscMessage" and value.args[0] == expected
    assert sys.exc_info() == (None, None, None)


def test_classes_are_looked_up_on_every_call(calls, monkeypatch):
    data = bundle(TAG_NOW, msg("/a"))
    first = decode_blob(data)

    later: list = []
    monkeypatch.setattr(osc_module, "OscMessage", stand_in("OscMessage", later))
    monkeypatch.setattr(osc_module, "OscBundle", stand_in("OscBundle", later))
    second = decode_blob(data)

    assert kinds(calls) == kinds(later) == ["OscMessage", "OscBundle"]
    assert first is calls[1] and second is later[1]


def test_class_swapped_during_a_decode_is_used_for_the_next_element(calls, monkeypatch):
    swapped: list = []
    replacement = stand_in("OscMessage", swapped)
    recording = osc_module.OscMessage

    class SwapsOnUse(recording):
        def __init__(self, *args):
            super().__init__(*args)
            monkeypatch.setattr(osc_module, "OscMessage", replacement)

    monkeypatch.setattr(osc_module, "OscMessage", SwapsOnUse)
    value = decode_blob(bundle(TAG_NOW, msg("/a"), msg("/b"), msg("/c")))

    a, b, c = value.kwargs["contents"]
    assert type(a) is SwapsOnUse and a.args == ("/a",)
    assert [type(b), type(c)] == [replacement, replacement] and swapped == [b, c]


def test_nested_objects_come_from_the_imported_module_without_an_import(monkeypatch: pytest.MonkeyPatch) -> None:
    # Once quillmere.osc is in sys.modules, nested decoding takes the classes
    # from there: the import machinery is not called for each nested object.
    import builtins

    imports: list[str] = []
    real_import = builtins.__import__

    def counting_import(name: str, *args: Any, **kwargs: Any) -> Any:
        imports.append(name)
        return real_import(name, *args, **kwargs)

    datagram = OscMessage("/a", OscMessage("/b", OscBundle(None, [OscMessage("/c", 1)]))).to_datagram()
    monkeypatch.setattr(builtins, "__import__", counting_import)
    decoded = _osc.decode_message(datagram)
    assert decoded == ("/a", [OscMessage("/b", OscBundle(None, [OscMessage("/c", 1)]))])
    assert imports == []
    # The counter does see the decoder's imports: with the module gone from
    # sys.modules, it is imported again.
    import quillmere

    monkeypatch.setattr(quillmere, "osc", osc_module)  # the import below rebinds it; put it back after
    monkeypatch.delitem(sys.modules, "quillmere.osc")
    _osc.decode_message(datagram)
    assert "quillmere.osc" in imports
