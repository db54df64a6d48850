"""The player: its schedule (speed, loop, start, records out of order, timed
bundles), replays to our UDP, TCP and WebSocket servers, stopping, failed
sends, recordings that must send nothing, and the command line; on loopback."""

from __future__ import annotations

import itertools
import math
import threading
import time
from typing import Any, Optional

import pytest
from serving import WAIT, Serving

from quillmere import OscBundle, OscMessage, decode_datagram
from quillmere.cli import main
from quillmere.exceptions import OscError
from quillmere.receiver import Receiver
from quillmere.record import Record
from quillmere.record.player import Player, ReplayReport
from quillmere.record.schedule import Schedule, timed_bundle
from quillmere.tcp import OscTcpServer
from quillmere.udp import OscServer
from quillmere.ws import OscWsServer

HOST = "127.0.0.1"


def records(*times: float) -> list[Record]:
    return [Record(t, None, OscMessage("/r", i).to_datagram()) for i, t in enumerate(times)]


# ---------------------------------------------------------------------------
# The schedule


@pytest.mark.parametrize(
    "times, settings, expected",
    [
        # (due, index, lap) for each send, begun at 0
        ([10, 10.5, 11], {}, [(0, 0, 0), (0.5, 1, 0), (1, 2, 0)]),
        ([10, 10.5, 11], {"speed": 2}, [(0, 0, 0), (0.25, 1, 0), (0.5, 2, 0)]),
        ([10, 10.5, 11], {"speed": 0.5}, [(0, 0, 0), (1, 1, 0), (2, 2, 0)]),
        # a clock set back while recording: the file's order, no wait, the gaps after it kept
        ([10, 12, 11, 11.5], {}, [(0, 0, 0), (2, 1, 0), (2, 2, 0), (2.5, 3, 0)]),
        # a long gap is kept whole
        ([0, 3600], {}, [(0, 0, 0), (3600, 1, 0)]),
        # the same instant twice: both at once, in the file's order
        ([5, 5, 6], {}, [(0, 0, 0), (0, 1, 0), (1, 2, 0)]),
        # begin 0.6 s in: the wait from there to the next record is kept
        ([10, 10.5, 11, 11.5], {"start": 0.6}, [(0.4, 2, 0), (0.9, 3, 0)]),
        ([10, 10.5, 11], {"start": 5}, []),
        # a lap lasts the recording plus its mean gap: a steady stream stays steady
        ([0, 1, 2], {"loop": 2}, [(0, 0, 0), (1, 1, 0), (2, 2, 0), (3, 0, 1), (4, 1, 1), (5, 2, 1)]),
        # each lap begins at the start offset, at the speed asked
        ([0, 1, 2], {"loop": 2, "start": 0.5, "speed": 2},
         [(0.25, 1, 0), (0.75, 2, 0), (1.5, 1, 1), (2.0, 2, 1)]),
        # one record looped a few times: all at once
        ([7], {"loop": 3}, [(0, 0, 0), (0, 0, 1), (0, 0, 2)]),
        ([], {"loop": True}, []),
    ],
)
def test_schedule(times: list[float], settings: dict, expected: list[tuple]) -> None:
    schedule = Schedule(records(*times), **settings)
    got = [(round(due.at, 9), due.index, due.lap) for due in schedule.due(0.0)]
    assert got == expected
    recording = records(*times)
    for due in Schedule(recording, **settings).due(100.0):
        assert due.packet == recording[due.index].packet


def test_an_endless_loop_goes_on_and_keeps_its_period() -> None:
    schedule = Schedule(records(0, 0.25, 0.5, 0.75), loop=True)
    sends = list(itertools.islice(schedule.due(50.0), 1000))
    assert [due.at for due in sends] == pytest.approx([50.0 + 0.25 * i for i in range(1000)])
    assert sends[-1].lap == 249
    assert schedule.duration is None


@pytest.mark.parametrize(
    "times, settings, message",
    [
        ([0, 1], {"speed": 0}, "speed"),
        ([0, 1], {"speed": -1}, "speed"),
        ([0, 1], {"speed": math.nan}, "speed"),
        ([0, 1], {"speed": math.inf}, "speed"),
        ([0, 1], {"start": -1}, "start"),
        ([0, 1], {"lead": -0.5}, "lead"),
        ([0, 1], {"loop": 0}, "loop"),
        ([5], {"loop": True}, "lasts no time"),
        ([3, 3, 3], {"loop": True}, "lasts no time"),
        ([0, math.nan, 2], {}, "record 1"),
        ([0, 1, math.inf], {}, "record 2"),
    ],
)
def test_schedule_refuses(times: list[float], settings: dict, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        Schedule(records(*times), **settings)


def test_timed_bundle_golden_bytes_and_a_bundle_nested_whole() -> None:
    packet = OscMessage("/a", 1).to_datagram()
    schedule = Schedule([Record(3.0, None, packet)], lead=0.25)
    (due,) = schedule.due(10.0, wall=1_000_000.0)
    assert due.at == 10.0
    # Unix time 1000010.25 is 2209988810.25 s after 1900: 83b9c0ca.40000000
    assert due.packet == bytes.fromhex(
        "2362756e646c6500"  # #bundle
        "83b9c0ca40000000"  # the time tag: the due time plus the lead, in Unix time
        "0000000c"  # one element of 12 bytes
        "2f610000" "2c690000" "00000001"  # /a ,i 1, as it was
    )
    inner = OscBundle(5.5, [OscMessage("/b", "x")]).to_datagram()
    wrapped = timed_bundle(inner, 1_000_000.0)
    assert wrapped[20:] == inner
    outer = decode_datagram(wrapped)
    assert outer.timestamp == 1_000_000.0 and outer.contents == (OscBundle(5.5, [OscMessage("/b", "x")]),)


def test_report_quantiles() -> None:
    report = ReplayReport()
    for micros in [*range(99), 5000]:
        report.add((micros + 0.5) * 1e-6)
    assert (report.sent, report.late) == (100, 1)
    # each to the microsecond above
    assert report.quantile(0.5) == pytest.approx(50e-6)
    assert report.quantile(0.99) == pytest.approx(99e-6)
    assert report.quantile(0.9) == pytest.approx(90e-6)
    assert report.quantile(1.0) == report.max == pytest.approx(5000.5e-6)
    report.add(120.0)  # past the histogram's last bin: still counted, the max exact
    assert (report.sent, report.max, report.quantile(1.0)) == (101, 120.0, 120.0)
    assert "sent 101" in report.summary() and "2 later than 1 ms" in report.summary()
