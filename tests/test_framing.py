"""The two stream framings, the choice between them, and the array depth check."""

from __future__ import annotations

import os
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import _osc
from quillmere.framing import (
    AutoDecoder,
    FramingError,
    SizePrefixDecoder,
    SlipDecoder,
    arrays_too_deep,
    frame_encoder,
    make_decoder,
    size_frame,
    slip_frame,
)

MESSAGE = _osc.encode_message("/foo", 1000, "hi")  # 20 bytes


# ---------------------------------------------------------------- golden bytes


def test_size_frame_golden() -> None:
    assert size_frame(MESSAGE) == b"\x00\x00\x00\x14" + MESSAGE
    assert size_frame(b"") == b"\x00\x00\x00\x00"


@pytest.mark.parametrize(
    "packet, framed",
    [
        (b"/a\x00\x00", b"\xc0/a\x00\x00\xc0"),
        (b"\xc0", b"\xc0\xdb\xdc\xc0"),  # END inside: ESC ESC_END
        (b"\xdb", b"\xc0\xdb\xdd\xc0"),  # ESC inside: ESC ESC_ESC
        (b"\xdb\xdc", b"\xc0\xdb\xdd\xdc\xc0"),  # an ESC before what looks like ESC_END
        (b"\xc0\xdb\xc0", b"\xc0\xdb\xdc\xdb\xdd\xdb\xdc\xc0"),
    ],
)
def test_slip_frame_golden(packet: bytes, framed: bytes) -> None:
    assert slip_frame(packet) == framed
    assert SlipDecoder().feed(framed) == [packet]


def test_frame_encoder_names(monkeypatch: pytest.MonkeyPatch) -> None:
    for packet in (MESSAGE, b"\xc0\xdb\xdc"):  # the native encoders, where built, frame alike
        assert frame_encoder("size")(packet) == size_frame(packet)
        assert frame_encoder("slip")(packet) == slip_frame(packet)
    monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "0")
    assert frame_encoder("size") is size_frame
    assert frame_encoder("slip") is slip_frame
    with pytest.raises(ValueError, match="auto"):
        frame_encoder("auto")  # a sender must pick one
    with pytest.raises(ValueError, match="unknown OSC framing"):
        make_decoder("lines")


# ---------------------------------------------------------------- decoding in pieces

packets_strategy = st.lists(st.binary(min_size=1, max_size=40), max_size=8)


def split_at(data: bytes, cuts: list[int]) -> list[bytes]:
    points = sorted({c % (len(data) + 1) for c in cuts})
    return [data[a:b] for a, b in zip([0, *points], [*points, len(data)])]


@pytest.mark.parametrize("framing", ["size", "slip", "auto"])
@settings(max_examples=150, deadline=None)
@given(packets=packets_strategy, cuts=st.lists(st.integers(min_value=0), max_size=12))
def test_round_trip_in_any_chunks(framing: str, packets: list[bytes], cuts: list[int]) -> None:
    # "auto" must find either sender's framing, wherever the stream is cut.
    sender = "slip" if framing == "auto" and len(packets) % 2 else ("size" if framing == "auto" else framing)
    stream = b"".join(frame_encoder(sender)(p) for p in packets)
    decoder = make_decoder(framing)
    out: list[bytes] = []
    for chunk in split_at(stream, cuts):
        out += decoder.feed(chunk)
    assert out == packets
    assert decoder.pending == 0


@pytest.mark.parametrize("framing", ["size", "slip"])
def test_byte_by_byte(framing: str) -> None:
    packets = [MESSAGE, b"\xc0\xdb" * 5, _osc.encode_message("/b", b"\xc0\xdb\xdc")]
    stream = b"".join(frame_encoder(framing)(p) for p in packets)
    decoder = make_decoder(framing)
    out = []
    pending = []
    for byte in stream:
        out += decoder.feed(bytes([byte]))
        pending.append(decoder.pending)
    assert out == packets
    assert max(pending) > 0 and pending[-1] == 0


def test_empty_frames_are_skipped() -> None:
    assert SizePrefixDecoder().feed(b"\x00\x00\x00\x00" + size_frame(MESSAGE) + b"\x00" * 8) == [MESSAGE]
    # Repeated END, and a packet sent without its leading END.
    assert SlipDecoder().feed(b"\xc0\xc0\xc0" + MESSAGE + b"\xc0\xc0" + slip_frame(MESSAGE)) == [MESSAGE, MESSAGE]


# ---------------------------------------------------------------- streams that break


@pytest.mark.parametrize("framing", ["size", "auto"])
def test_size_above_the_limit(framing: str) -> None:
    decoder = make_decoder(framing, max_frame=100)
    assert decoder.feed(size_frame(b"x" * 100)) == [b"x" * 100]
    with pytest.raises(FramingError, match="OSC frame of 4294967295 bytes; the limit is 100"):
        decoder.feed(b"\xff\xff\xff\xff")  # 4 GB announced: refused before anything is kept
    assert decoder.pending == 0
    with pytest.raises(FramingError, match="broke its framing earlier"):
        decoder.feed(size_frame(b"ok"))


def test_slip_frame_above_the_limit_is_refused_before_its_end() -> None:
    decoder = SlipDecoder(max_frame=100)
    assert decoder.feed(slip_frame(b"\xc0" * 100)) == [b"\xc0" * 100]  # escaped, 200 bytes raw: fits
    decoder.feed(b"\xc0" + b"y" * 100)
    with pytest.raises(FramingError, match="longer than the limit of 100"):
        decoder.feed(b"y")  # no END yet: refused as soon as it is too long
    assert decoder.pending == 0


@pytest.mark.parametrize(
    "raw, following",
    [
        (b"/a\x00\x00\xdb", "the end of the frame"),
        (b"/a\xdb\x41\x00\x00", "0x41"),
        (b"\xdb\xdb\xdd", "0xDB"),  # ESC ESC
        (b"\xdb\xdc\xdb", "the end of the frame"),  # a good escape, then a bad one
    ],
)
def test_bad_slip_escape(raw: bytes, following: str) -> None:
    decoder = SlipDecoder()
    with pytest.raises(FramingError, match=f"bad SLIP escape: ESC followed by {following}"):
        decoder.feed(b"\xc0" + raw + b"\xc0")
    with pytest.raises(FramingError):
        decoder.feed(slip_frame(MESSAGE))


@pytest.mark.parametrize(
    "framing, stream",
    [
        ("size", size_frame(MESSAGE) * 2 + b"\x7f\xff\xff\xff"),
        ("slip", slip_frame(MESSAGE) * 2 + b"\xc0\xdb\x00\xc0"),
    ],
)
def test_packets_before_a_break_are_kept(framing: str, stream: bytes) -> None:
    with pytest.raises(FramingError) as caught:
        make_decoder(framing).feed(stream)
    assert caught.value.packets == [MESSAGE, MESSAGE]


# ---------------------------------------------------------------- the auto rule


@pytest.mark.parametrize(
    "first, framing",
    [
        (slip_frame(MESSAGE), "slip"),  # END first
        (MESSAGE + b"\xc0", "slip"),  # a message sent without a leading END
        (b"#bundle\x00" + b"\x00" * 7 + b"\x01\xc0", "slip"),
        (size_frame(MESSAGE), "size"),
        (b"\x00", "size"),
    ],
)
def test_auto_picks_from_the_first_byte(first: bytes, framing: str) -> None:
    decoder = AutoDecoder()
    assert decoder.framing is None
    assert decoder.feed(b"") == [] and decoder.framing is None
    decoder.feed(first)
    assert decoder.framing == framing


def test_auto_stays_with_its_first_choice() -> None:
    decoder = AutoDecoder()
    assert decoder.feed(size_frame(MESSAGE)) == [MESSAGE]
    with pytest.raises(FramingError):
        decoder.feed(slip_frame(MESSAGE))  # END after a size prefix: a size of 3 GB


# ---------------------------------------------------------------- array depth


def tags_message(tags: bytes, payload: bytes = b"") -> bytes:
    field = b"," + tags + b"\x00"
    return b"/a\x00\x00" + field + b"\x00" * (-len(field) % 4) + payload


def nested(depth: int) -> object:
    value: object = 1
    for _ in range(depth):
        value = [value]
    return value


def test_depth_limit_is_what_the_encoder_writes() -> None:
    deepest = _osc.encode_message("/a", nested(16))
    assert not arrays_too_deep(deepest)
    with pytest.raises(ValueError):
        _osc.encode_message("/a", nested(17))
    assert arrays_too_deep(deepest.replace(b",[", b",[["))


@pytest.mark.parametrize(
    "tags, deep",
    [
        (b"[" * 17, True),  # never closed: still counts
        (b"[" * 16, False),
        (b"[" * 16 + b"]" * 16 + b"[" * 16, False),
        (b"[" * 8 + b"i]" * 4 + b"[" * 13, True),  # 4 + 13 = 17 open at the end
        (b"]" * 50 + b"[" * 16, False),  # ']' with none open are ignored, not counted below 0
        (b"[" * 16 + b"]" * 50 + b"[" * 16, False),
        (b"[]" * 1000, False),
        (b"[N" * 9 + b"]" + b"[N" * 8, False),
        (b"[N" * 9 + b"]" + b"[N" * 9, True),
        (b"[ifdsbTFN" * 17, True),  # tags between brackets do not close them
        ((b"[" * 15 + b"]" * 14) * 3, True),  # climbs one level a round
    ],
)
def test_depth_as_the_decoder_counts_it(tags: bytes, deep: bool) -> None:
    packet = tags_message(tags)
    assert arrays_too_deep(packet) is deep
    # The decoder agrees where it can: its lists nest exactly that deep.
    try:
        _address, args = _osc.decode_message(packet)
    except Exception:
        return
    depth, level = 0, args
    while any(isinstance(item, list) for item in level):
        level = next(item for item in level if isinstance(item, list))
        depth += 1
    if not deep:
        assert depth <= 16


def test_depth_in_bundles_and_blobs() -> None:
    deep = tags_message(b"[" * 20)
    bundle = b"#bundle\x00" + b"\x00" * 7 + b"\x01" + size_frame(MESSAGE) + size_frame(deep)
    assert arrays_too_deep(bundle)
    # The decoder reads a blob that holds a message as that message.
    assert arrays_too_deep(_osc.encode_message("/outer", deep))
    # A type tag string after an address padded with junk instead of zeros.
    assert arrays_too_deep(b"/a\x00X,[" + b"[" * 20 + b"\x00")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_ordinary_large_frames_pass(seed: int) -> None:
    rng = random.Random(seed)
    blob = rng.randbytes(1 << 20)
    assert not arrays_too_deep(_osc.encode_message("/blob", blob))
    assert not arrays_too_deep(bytes(1 << 20))
    text = "[" * 3 + "the quick brown fox, [1, 2, [3]] " * 30000
    assert not arrays_too_deep(_osc.encode_message("/text", text))


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=120).map(lambda b: bytes(b"[]iN\x00,/"[x % 7] for x in b)), st.integers(1, 20))
def test_depth_check_matches_a_plain_walk(data: bytes, limit: int) -> None:
    # The plain walk over the reduced bytes the check stands for: '[' opens,
    # tag characters are neutral, any other byte closes one array.
    depth = deepest = 0
    for byte in data:
        if byte == ord("["):
            depth += 1
            deepest = max(deepest, depth)
        elif byte not in b"ifdsbTFN":
            depth = max(0, depth - 1)
    assert arrays_too_deep(data, limit) is (deepest > limit)


def test_depth_check_dense_and_sparse_paths_agree() -> None:
    # Above 16384 '[' the check takes whole passes instead of a walk.
    rng = random.Random(7)
    for _ in range(20):
        depth = rng.choice([15, 16, 17])
        unit = b"[" * depth + b"i" + b"]" * depth
        packet = tags_message(unit * (20000 // depth + 1) + os.urandom(4).replace(b"\x00", b"x"))
        assert arrays_too_deep(packet) is (depth > 16)
