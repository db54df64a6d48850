"""The monitor's traffic model: what it counts, what it flags, what it
shows (escaped), and that it stays bounded whatever the senders send."""

from __future__ import annotations

import json
import struct
from typing import Any

import pytest

from quillmere import OscBundle, OscMessage
from quillmere.monitor import TrafficModel
from quillmere.pattern import PatternError

SENDER = ("127.0.0.1", 9000)


def message(address: str, *args: object) -> bytes:
    return OscMessage(address, *args).to_datagram()


def bundle(*elements: bytes) -> bytes:
    return b"#bundle\0" + struct.pack(">Q", 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)


def read_items(*datagrams: bytes) -> list[tuple]:
    return [(None, None, SENDER, data) for data in datagrams]


# (case, datagrams, counts per address, malformed datagrams flagged after a tick, a word of the last reason)
CASES = [
    ("one message", [message("/a", 1)], {"/a": 1}, 0, None),
    ("a bundle counts each message in it", [bundle(message("/a", 1), message("/b", 2.0), message("/a", 3))],
     {"/a": 2, "/b": 1}, 0, None),
    ("nested bundles", [bundle(bundle(message("/deep", 1)), message("/top"))], {"/deep": 1, "/top": 1}, 0, None),
    ("an empty bundle", [bundle()], {}, 0, None),
    ("an address alone, as old senders send", [b"/old\0\0\0\0"], {"/old": 1}, 0, None),
    ("not OSC", [b"hello"], {}, 1, "neither"),
    ("empty", [b""], {}, 1, "neither"),
    ("an address with no end", [b"/abc"], {}, 1, "no end"),
    ("a bundle too short for its time tag", [b"#bundle\0\0\0"], {}, 1, "timestamp"),
    ("a bundle element larger than what is left: nothing of it counted",
     [bundle(message("/a", 1)) + struct.pack(">i", 4096) + b"/b\0\0"], {}, 1, "truncated bundle element"),
    ("a bundle element size cut short", [bundle(message("/a")) + b"\0\0"], {}, 1, "element size"),
    ("a bundle element that is neither", [bundle(b"xyz\0")], {}, 1, "neither"),
    ("a negative element size", [bundle() + b"\xff\xff\xff\xfc"], {}, 1, "truncated bundle element"),
    ("arguments that do not decode: counted, flagged when sampled", [b"/bad\0\0\0\0,x\0\0"], {"/bad": 1}, 1, "'x'"),
    ("a truncated int", [b"/cut\0\0\0\0,i\0\0\0\0"], {"/cut": 1}, 1, "truncated"),
]


@pytest.mark.parametrize("feeding", ["feed", "feed_read"])
@pytest.mark.parametrize("case, datagrams, counts, malformed, reason", CASES, ids=[c[0] for c in CASES])
def test_what_is_counted_and_what_is_flagged(feeding: str, case: str, datagrams: list[bytes],
                                             counts: dict[str, int], malformed: int, reason: str) -> None:
    model = TrafficModel()
    if feeding == "feed":
        for data in datagrams:
            model.feed(10.0, SENDER, data)
    else:
        model.feed_read(10.0, read_items(*datagrams))
    model.sample()
    snapshot = model.snapshot(11.0)
    assert {row["address"]: row["count"] for row in snapshot["rows"]} == counts
    assert snapshot["total"] == sum(counts.values())
    assert snapshot["datagrams"] == len(datagrams)
    assert snapshot["malformed_count"] == malformed
    if reason is not None:
        last = snapshot["malformed"][0]
        assert reason in last["reason"]
        assert last["hex"] == datagrams[-1][:256].hex(" ")
        assert last["size"] == len(datagrams[-1])
        assert last["sender"] == "127.0.0.1:9000"


def test_a_row_shows_count_rate_values_types_and_age() -> None:
    model = TrafficModel()
    for i in range(100):  # 100 messages over the first second
        model.feed(100.0 + i / 100, SENDER, message("/fader", i / 100))
    model.feed(100.995, SENDER, message("/mixed", 1, 2.5, "text", b"\x01\x02", True, None, [1, 2]))
    model.sample()
    rows = {row["address"]: row for row in model.snapshot(101.0)["rows"]}
    fader = rows["/fader"]
    assert fader["count"] == 100
    assert fader["rate"] == pytest.approx(100, abs=1)
    assert fader["types"] == "f"
    assert fader["values"] == [0.99]  # a float32 as the shortest decimal that reads back as it
    assert fader["age"] == pytest.approx(0.01, abs=1e-3)
    assert fader["sender"] == "127.0.0.1:9000"
    mixed = rows["/mixed"]
    assert mixed["types"] == "ifsbTN[ii]"
    assert mixed["values"] == [1, 2.5, "text", "<2 bytes: 0102>", "true", "nil", [1, 2]]
    # Plotted: the first four numbers, T and F as 1 and 0.
    assert model.plot(b"/mixed")[-1][1] == (1.0, 2.5, 1.0)
    model.feed(101.0, SENDER, message("/six", False, 1, 2, 3, 4, 5))
    model.sample()
    assert model.plot(b"/six")[-1][1] == (0.0, 1.0, 2.0, 3.0)
    # Most recently seen first.
    assert [row["address"] for row in model.snapshot(101.0)["rows"]] == ["/six", "/mixed", "/fader"]


def test_what_the_wire_holds_is_shown_escaped() -> None:
    model = TrafficModel()
    hostile = [
        b"/esc\x1b[2J\0\0\0\0,s\0\0" + b"\x1b]0;title\x07\0\0",
        b"/bidi\xe2\x80\xae\0\0\0\0,s\0\0" + b"a\xe2\x80\xaeb\0\0\0\0",
        b"/bytes\xff\xfe\0\0\0\0,s\0\0" + b"\xc3\x28\0\0",
        message("/<script>alert(1)</script>", "<img src=x onerror=alert(1)>"),
    ]
    for data in hostile:
        model.feed(1.0, SENDER, data)
    model.sample()
    snapshot = model.snapshot(2.0)
    shown = {row["address"]: row["values"] for row in snapshot["rows"]}
    assert shown == {
        "/esc\\x1b[2J": ["\\x1b]0;title\\x07"],
        "/bidi\\u202e": ["a\\u202eb"],
        "/bytes\\xff\\xfe": ["\\xc3("],
        # Markup is text: the page sets it with textContent, so it stays as it is here.
        "/<script>alert(1)</script>": ["<img src=x onerror=alert(1)>"],
    }
    assert snapshot["malformed_count"] == 0
    text = json.dumps(snapshot)
    assert "\x1b" not in text and "\u202e" not in text


def test_filter_by_pattern() -> None:
    model = TrafficModel()
    for address in ("/mixer/1/gain", "/mixer/2/gain", "/mixer/1/pan", "/accel", "/deep/a/b/gain"):
        model.feed(1.0, SENDER, message(address, 0.5))
    shown = lambda pattern: sorted(row["address"] for row in model.snapshot(2.0, pattern)["rows"])  # noqa: E731
    assert shown("/mixer/*/gain") == ["/mixer/1/gain", "/mixer/2/gain"]
    assert shown("/mixer/{1,3}/*") == ["/mixer/1/gain", "/mixer/1/pan"]
    assert shown("//gain") == ["/deep/a/b/gain", "/mixer/1/gain", "/mixer/2/gain"]
    assert shown("/accel") == ["/accel"]
    assert shown("/acc") == []
    assert len(shown(None)) == 5
    with pytest.raises(PatternError):
        model.snapshot(2.0, "/a[")


def test_a_million_distinct_addresses_stay_bounded_and_the_forgotten_are_counted() -> None:
    model = TrafficModel()  # the default bounds
    batch = []
    sent = 1_000_000
    for i in range(sent):
        batch.append((None, None, SENDER, b"/n/%07d\0,i\0\0\0\0\0\1" % i))
        if len(batch) == 64:
            model.feed_read(1.0, batch)
            batch = []
    model.feed_read(1.0, batch)
    assert model.total == sent
    assert len(model) == model.max_addresses
    assert model.forgotten == sent - model.max_addresses
    # The least recently seen went first: the newest are kept.
    rows = model.snapshot(2.0, max_rows=2)["rows"]
    assert [row["address"] for row in rows] == ["/n/0999999", "/n/0999998"]
    assert model.snapshot(2.0, "/n/0000000")["rows"] == []


def test_kept_bytes_stay_within_max_bytes_when_datagrams_are_large() -> None:
    model = TrafficModel(max_bytes=1 << 20)
    big = b"x" * 60000
    for i in range(200):  # 12 MB offered
        model.feed(1.0, SENDER, message(f"/big/{i}", big))
        model.feed_read(1.0, read_items(message(f"/big/{i}", big)))
    assert model.kept_bytes <= 1 << 20
    assert model.forgotten == 200 - len(model)
    # The kept count matches what is held.
    assert model.kept_bytes == sum(len(k) + len(s.last) for k, s in model._streams.items())


def test_feed_and_feed_read_keep_the_same_books() -> None:
    # The batch path skips the byte count when a datagram keeps its length; one that changes must not.
    datagrams = [message("/a", 1), message("/a", "longer text"), message("/a", 2), message("/b", 1.0),
                 bundle(message("/a", "x"), message("/c")), b"junk", message("/a", 3)] * 5
    one, batch = TrafficModel(max_bytes=400), TrafficModel(max_bytes=400)
    for data in datagrams:
        one.feed(1.0, SENDER, data)
    batch.feed_read(1.0, read_items(*datagrams))
    for model in (one, batch):
        model.sample()
    assert one.snapshot(2.0) == batch.snapshot(2.0)
    assert one.kept_bytes == batch.kept_bytes <= 400


def test_plots_are_sampled_once_per_tick_and_bounded() -> None:
    model = TrafficModel(plot_points=5, max_plots=3, max_decodes=10)
    t = 0.0
    for tick in range(8):
        for i in range(1000):  # many messages between ticks: one point
            t += 0.0001
            model.feed(t, SENDER, message("/accel", float(tick), float(i), -1.0))
        model.sample()
    points = model.plot(b"/accel")
    assert len(points) == 5  # the ring's length
    assert [values for _, values in points] == [(float(tick), 999.0, -1.0) for tick in range(3, 8)]
    # A tick with nothing new adds nothing.
    model.sample()
    assert len(model.plot(b"/accel")) == 5 and model.plot(b"/accel")[-1][1][0] == 7.0
    # Plots for at most max_plots addresses; decodes per tick at most max_decodes.
    for i in range(50):
        model.feed(t, SENDER, message(f"/x/{i}", i))
    assert model.sample() == 10
    assert len(model._plots) == 3
    assert all(len(model.plot(f"/x/{i}".encode())) == (1 if i >= 47 else 0) for i in range(50))
    # Rows a snapshot shows are decoded though the tick skipped them.
    rows = {row["address"]: row for row in model.snapshot(t + 1)["rows"]}
    assert rows["/x/0"]["values"] == [0]


def test_malformed_datagrams_kept_are_the_last_ones_and_cut_short() -> None:
    model = TrafficModel(max_malformed=4, hex_bytes=8)
    for i in range(10):
        model.feed(float(i), SENDER, bytes([i]) * 100)
    snapshot = model.snapshot(20.0)
    assert snapshot["malformed_count"] == 10
    assert [m["hex"] for m in snapshot["malformed"]] == [" ".join([f"{i:02x}"] * 8) for i in (9, 8, 7, 6)]
    assert all(m["size"] == 100 for m in snapshot["malformed"])


def test_a_snapshot_is_bounded_in_rows_and_in_addresses_looked_at() -> None:
    model = TrafficModel()
    for i in range(5000):
        model.feed(1.0, SENDER, message(f"/many/{i}", i))
    model.feed(1.0, SENDER, message("/rare", 1))
    for i in range(5000):
        model.feed(1.0, SENDER, message(f"/later/{i}", i))
    assert len(model.snapshot(2.0, max_rows=50)["rows"]) == 50
    found = model.snapshot(2.0, "/rare", max_scan=1000)
    assert found["rows"] == [] and not found["complete"]
    assert [row["address"] for row in model.snapshot(2.0, "/rare")["rows"]] == ["/rare"]


def test_bounds_must_be_positive() -> None:
    with pytest.raises(ValueError):
        TrafficModel(max_addresses=0)


def datagram_like() -> Any:
    from hypothesis import strategies as st

    message_part = st.sampled_from([b"/a\0\0", b"/b/c\0\0\0\0", b",f\0\0", b",s\0\0", b"?\0\0\0", b"x\0\0\0", b"",
                                    b"#bundle\0", b"\0\0\0\x08", b"\xff\xff\xff\xff", b"\0\0\0\x01"])
    return st.lists(st.one_of(message_part, st.binary(max_size=12)), max_size=12).map(b"".join)


def test_no_datagram_makes_the_model_raise() -> None:
    hypothesis = pytest.importorskip("hypothesis")
    from hypothesis import strategies as st

    @hypothesis.settings(max_examples=300, deadline=None)
    @hypothesis.given(st.lists(datagram_like(), min_size=1, max_size=8))
    def check(datagrams: list[bytes]) -> None:
        model = TrafficModel(max_addresses=4, max_bytes=64)
        for data in datagrams:
            model.feed(1.0, SENDER, data)
        model.feed_read(1.5, read_items(*datagrams))
        model.sample()
        snapshot = model.snapshot(2.0, "//*")
        json.dumps(snapshot, allow_nan=False)
        assert snapshot["datagrams"] == 2 * len(datagrams)
        assert len(model) <= 4
        assert model.kept_bytes == sum(len(k) + len(s.last) for k, s in model._streams.items())

    check()


def test_memory_stops_growing_once_the_bounds_are_reached() -> None:
    import gc
    import tracemalloc

    model = TrafficModel(max_addresses=20_000, max_plots=500)

    def feed(start: int, count: int) -> None:
        for first in range(start, start + count, 64):
            model.feed_read(1.0, [(None, None, SENDER, b"/n/%08d\0\0\0\0,f\0\0?\0\0\0" % i)
                                  for i in range(first, first + 64)])
            model.feed(1.0, SENDER, b"junk %d" % first)
            if first % 1024 == 0:
                model.sample()

    feed(0, 40_000)  # past every bound
    gc.collect()
    tracemalloc.start()
    try:
        feed(40_000, 40_000)
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        feed(80_000, 80_000)
        gc.collect()
        second = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert len(model) == 20_000 and model.forgotten == 140_000
    assert second <= first * 1.05 + 64 * 1024, (first, second)
