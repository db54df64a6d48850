"""Exact time tags: a bundle takes a raw TimeTag and writes it as it is;
seconds and tags convert with one rounding, to the nearest, both ways; a
bundle read back gives the very tag that was written."""

from __future__ import annotations

import math
import random
import struct
from fractions import Fraction
from typing import Any, Callable

import pytest

from quillmere import OscBundle, OscMessage, TimeTag, _osc, decode_datagram, osc
from quillmere.osc import seconds_to_timetag, timetag_to_seconds

HEADER = b"#bundle\0"
NTP_TO_UNIX = 2208988800
UNIX_EPOCH_TAG = NTP_TO_UNIX << 32


def exact_seconds(raw: int) -> float:
    """The float nearest to the tag's time: Fraction to float rounds once."""
    return float(Fraction(raw - UNIX_EPOCH_TAG, 1 << 32))


def exact_tag(seconds: float) -> int:
    """The tag nearest to the time (ties to even), from exact rationals."""
    return round((Fraction(seconds) + NTP_TO_UNIX) * (1 << 32))


class Later(OscBundle):
    __slots__ = ()


# Read back by every path the package has.
READERS: list[Any] = [
    pytest.param(OscBundle.from_datagram, id="OscBundle.from_datagram"),
    pytest.param(decode_datagram, id="decode_datagram"),
    pytest.param(lambda data: osc._python_bundle_from_datagram(OscBundle, data), id="python"),
    pytest.param(lambda data: OscBundle.from_datagram(bytearray(data)), id="bytearray"),
    pytest.param(Later.from_datagram, id="subclass"),
    pytest.param(lambda data: decode_datagram(HEADER + bytes(7) + b"\x01" + len(data).to_bytes(4, "big") + data)
                 .contents[0], id="nested"),
]

AWKWARD_TAGS = [
    pytest.param(0, id="zero"),
    pytest.param(2, id="two"),
    pytest.param(1234, id="1234"),
    pytest.param(2**32 - 1, id="2**32-1"),
    pytest.param(2**32, id="2**32"),
    pytest.param(2**32 + 1, id="2**32+1"),
    pytest.param(UNIX_EPOCH_TAG - 1, id="unix-epoch-minus-one"),
    pytest.param(UNIX_EPOCH_TAG, id="unix-epoch"),
    pytest.param(UNIX_EPOCH_TAG + 1, id="unix-epoch-plus-one"),
    pytest.param(0xEEC0_0000_FFFF_FFFF, id="2027-last-fraction"),
    pytest.param(2**63 - 1, id="2**63-1"),
    pytest.param(2**63, id="2**63"),
    pytest.param(2**64 - 2, id="2**64-2"),
    pytest.param(2**64 - 1, id="2**64-1"),
]


def test_a_raw_tag_is_written_exactly() -> None:
    # Golden bytes: as float seconds, the tag 1234 came out as 2048.
    assert OscBundle(TimeTag(1234)).to_datagram() == HEADER + bytes.fromhex("00 00 00 00 00 00 04 D2")
    message = OscMessage("/a", 1).to_datagram()
    assert OscBundle(TimeTag(1234), [OscMessage("/a", 1)]).to_datagram() == (
        HEADER + bytes.fromhex("00000000000004D2") + len(message).to_bytes(4, "big") + message
    )


@pytest.mark.parametrize("timestamp", [None, TimeTag(1), TimeTag(TimeTag.IMMEDIATELY)])
def test_immediately_is_the_tag_1(timestamp: Any) -> None:
    bundle = OscBundle(timestamp)
    assert bundle.to_datagram() == HEADER + bytes.fromhex("00 00 00 00 00 00 00 01")
    assert bundle.timestamp is None
    assert bundle.time_tag == TimeTag(1)
    assert bundle == OscBundle(None)
    assert OscBundle.from_datagram(bundle.to_datagram()).timestamp is None


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("raw", AWKWARD_TAGS)
def test_tags_read_back_as_written(read: Callable[[bytes], OscBundle], raw: int) -> None:
    written = OscBundle(TimeTag(raw), [OscMessage("/a")])
    data = written.to_datagram()
    assert data[8:16] == struct.pack(">Q", raw)
    bundle = read(data)
    assert bundle.time_tag == TimeTag(raw)
    assert bundle.timestamp == exact_seconds(raw) == written.timestamp == TimeTag(raw).seconds
    assert bundle == written
    assert bundle.to_datagram() == data


def test_seconds_of_a_tag_are_the_nearest_float() -> None:
    # Tags near now, and across the whole range, against exact rationals; a
    # float multiply-add chain is off by up to 0.24 microseconds here.
    rng = random.Random(20261215)
    now = 0xEEC0_0000_0000_0000
    raws = [now + rng.getrandbits(40) for _ in range(2000)] + [rng.getrandbits(64) for _ in range(2000)]
    raws = [raw for raw in raws if raw != 1]
    data = b"".join(struct.pack(">Q", raw) for raw in raws)
    assert [TimeTag(raw).seconds for raw in raws] == [exact_seconds(raw) for raw in raws]
    assert [timetag_to_seconds(raw) for raw in raws] == [exact_seconds(raw) for raw in raws]
    native = [OscBundle.from_datagram(HEADER + data[i:i + 8]).timestamp for i in range(0, len(data), 8)]
    assert native == [exact_seconds(raw) for raw in raws]


SECONDS = [
    pytest.param(0.0, id="unix-epoch"),
    pytest.param(1_700_000_000.25, id="quarter"),
    pytest.param(0.1, id="tenth"),
    pytest.param(-0.5, id="before-unix-epoch"),
    pytest.param(1e-300, id="tiny"),
    pytest.param(2.0**-33, id="half-a-step-ties-to-even"),
    pytest.param(3 * 2.0**-33, id="one-and-a-half-steps-ties-to-even"),
    pytest.param(math.nextafter(1_700_000_000.0, math.inf), id="next-float-after-now"),
    pytest.param(math.nextafter(1_700_000_000.0, 0), id="float-before-now"),
    pytest.param(-float(NTP_TO_UNIX), id="ntp-epoch"),
    pytest.param(float(2**32 - NTP_TO_UNIX), id="last-second"),
    pytest.param(2**32 - NTP_TO_UNIX - 2.0**-20, id="just-before-the-last-second"),
]


@pytest.mark.parametrize("seconds", SECONDS)
def test_seconds_become_the_nearest_tag(seconds: float) -> None:
    expected = min(exact_tag(seconds), 2**64 - 1)
    assert seconds_to_timetag(seconds) == expected
    assert TimeTag.from_seconds(seconds) == TimeTag(expected)
    bundle = OscBundle(seconds)
    assert bundle.time_tag == TimeTag(expected)
    assert bundle.to_datagram()[8:16] == struct.pack(">Q", expected)
    assert bundle == OscBundle(TimeTag(expected))


def test_seconds_now_and_later_survive_a_round_trip() -> None:
    # Where a float's step is no finer than a tag's (2**-32 s), 2**20 s (12
    # days) and more from the Unix epoch, seconds -> tag -> seconds gives the
    # very float back.
    rng = random.Random(7)
    values = [rng.uniform(2.0**20, 2**32 - NTP_TO_UNIX) for _ in range(3000)]
    values += [-rng.uniform(2.0**20, NTP_TO_UNIX) for _ in range(1000)]
    values += [math.nextafter(x, math.inf) for x in values[:500]]
    for seconds in values:
        assert timetag_to_seconds(seconds_to_timetag(seconds)) == seconds, seconds.hex()
    for seconds in values[:200]:
        assert OscBundle.from_datagram(OscBundle(seconds).to_datagram()).timestamp == seconds


def test_bundles_compare_by_their_tags() -> None:
    # Two tags one step apart have the same nearest float: the bundles differ
    # all the same, and repr shows the tag where the seconds would lose it.
    raw = 0xEEC0_0000_0000_0001
    a, b = OscBundle(TimeTag(raw)), OscBundle(TimeTag(raw + 1))
    assert a.timestamp == b.timestamp
    assert a != b
    assert repr(a) == f"OscBundle(TimeTag(raw={raw}), ())"
    assert repr(OscBundle(1.5)) == "OscBundle(1.5, ())"
    assert OscBundle(1.5) == OscBundle(TimeTag(seconds_to_timetag(1.5)))


def test_a_read_bundle_keeps_the_senders_tag_through_a_subclass() -> None:
    data = HEADER + struct.pack(">Q", 1234)
    bundle = Later.from_datagram(data)
    assert type(bundle) is Later and bundle.time_tag.raw == 1234
    assert bundle.to_datagram() == data


@pytest.mark.parametrize(("timestamp", "error"), [("1", TypeError), (True, TypeError), (float("nan"), ValueError),
                                                   (-3e9, ValueError), (5e9, ValueError)])
def test_times_a_tag_cannot_hold_are_refused(timestamp: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        OscBundle(timestamp)


def test_the_native_module_keeps_its_own_timestamp() -> None:
    # _osc.decode_bundle gives what it always gave; the classes read the tag.
    data = HEADER + struct.pack(">Q", 1234)
    assert _osc.decode_bundle(data)[0] == 1234 * 2.0**-32 - NTP_TO_UNIX
