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

from quillmere import Dispatcher, OscBundle, OscMessage, decode_datagram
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
        # (due, position, lap) for each send, begun at 0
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
    got = [(round(due.at, 9), due.position, due.lap) for due in schedule.due(0.0)]
    assert got == expected
    recording = records(*times)
    for due in Schedule(recording, **settings).due(100.0):
        assert due.packet == recording[due.position].packet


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


# ---------------------------------------------------------------------------
# Replays to our servers


class Tap(Receiver):
    """A server's receiver that keeps every packet as it arrived, undecoded."""

    def __init__(self) -> None:
        super().__init__(lambda packet, sender: None)
        self.arrived: list[tuple[float, bytes]] = []
        self.condition = threading.Condition()

    def datagram_received(self, data: bytes, sender: Any) -> None:
        with self.condition:
            self.arrived.append((time.monotonic(), data))
            self.condition.notify_all()

    def wait_for(self, count: int) -> list[bytes]:
        with self.condition:
            assert self.condition.wait_for(lambda: len(self.arrived) >= count, WAIT), len(self.arrived)
            return [data for _, data in self.arrived]


def tapped(kind: str) -> tuple[Any, Tap, str]:
    make = {"udp": OscServer, "tcp": OscTcpServer, "slip": OscTcpServer, "ws": OscWsServer}[kind]
    server = make(HOST, 0, lambda packet, sender: None)
    tap = Tap()
    server.receiver = tap
    scheme = {"slip": "tcp"}.get(kind, kind)
    return server, tap, f"{scheme}://{HOST}:{server.server_address[1]}"


# A message, a bundle kept whole, one with a blob, and bytes that are no OSC at all.
PACKETS = [
    OscMessage("/fader/1", 0.25).to_datagram(),
    OscBundle(None, [OscMessage("/a", 1), OscBundle(2.5, [OscMessage("/b", "x")])]).to_datagram(),
    OscMessage("/blob", b"\x00\xff" * 300).to_datagram(),
    b"\x00\x01not OSC\xc0\xdb\xdd",  # SLIP's escape bytes too
]


@pytest.mark.parametrize("kind", ["udp", "tcp", "slip", "ws"])
def test_replay_arrives_byte_for_byte_in_order_never_early(kind: str) -> None:
    recording = [Record(100 + i * 0.002, (HOST, 9), PACKETS[i % len(PACKETS)]) for i in range(40)]
    server, tap, url = tapped(kind)
    with Serving(server, poll_interval=0.05):
        with Player(recording, url, framing="slip" if kind == "slip" else "size") as player:
            report = player.play()
        arrived = tap.wait_for(len(recording))
        assert arrived == [record.packet for record in recording]
        assert (report.sent, report.failed, report.stopped) == (40, 0, False)
        # Each arrived after its due time: the player sends at it, never before.
        assert player.began is not None
        for (when, _), index in zip(tap.arrived, range(len(recording))):
            assert when >= player.began + index * 0.002


def test_replay_as_timed_bundles_runs_each_at_its_time_in_a_server_that_holds_them() -> None:
    ran: list[tuple[float, Any]] = []
    dispatcher = Dispatcher()
    dispatcher.map("/*", lambda address, *args: ran.append((time.time(), OscMessage(address, *args))))
    server = OscServer(HOST, 0, dispatcher)
    recording = [Record(50 + i * 0.01, None, OscMessage("/n", i).to_datagram()) for i in range(5)]
    recording.append(Record(50.05, None, OscBundle(None, [OscMessage("/inner", 9)]).to_datagram()))
    with Serving(server, poll_interval=0.05):
        with Player(recording, f"udp://{HOST}:{server.server_address[1]}", bundles=0.2) as player:
            sent_at = time.time()
            report = player.play()
        deadline = time.monotonic() + WAIT
        while len(ran) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert report.sent == 6
    assert [packet for _, packet in ran] == [*(OscMessage("/n", i) for i in range(5)), OscMessage("/inner", 9)]
    # Held until their time tag: none ran before the lead had passed since it was due.
    assert all(when >= sent_at + 0.2 + 0.01 * min(i, 5) - 0.001 for i, (when, _) in enumerate(ran))


def test_a_loop_stops_from_another_thread() -> None:
    recording = [Record(i * 0.001, None, OscMessage("/loop", i).to_datagram()) for i in range(10)]
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05), Player(recording, url, loop=True) as player:
        result: list[ReplayReport] = []
        thread = threading.Thread(target=lambda: result.append(player.play()), daemon=True)
        thread.start()
        tap.wait_for(25)  # past the first lap's seam
        player.stop()
        thread.join(WAIT)
        assert not thread.is_alive()
        (report,) = result
        assert report.stopped and report.failed == 0
        arrived = tap.wait_for(report.sent)
        assert arrived == [recording[i % 10].packet for i in range(report.sent)]


def test_close_from_another_thread_ends_a_play_before_it_closes() -> None:
    recording = [Record(i * 0.001, None, OscMessage("/loop", i).to_datagram()) for i in range(10)]
    server, tap, url = tapped("tcp")
    with Serving(server, poll_interval=0.05):
        player = Player(recording, url, loop=True)
        result: list[ReplayReport] = []
        failure: list[BaseException] = []

        def play() -> None:
            try:
                result.append(player.play())
            except BaseException as exc:  # kept for the test to look at
                failure.append(exc)

        thread = threading.Thread(target=play, daemon=True)
        thread.start()
        tap.wait_for(5)
        player.close()
        thread.join(WAIT)
        assert not failure and result and result[0].stopped and result[0].failed == 0
        with pytest.raises(ValueError, match="closed"):
            player.play()


def test_a_failed_send_is_reported_and_ends_a_stream() -> None:
    server = OscTcpServer(HOST, 0, lambda packet, sender: None)
    url = f"tcp://{HOST}:{server.server_address[1]}"
    failures: list[tuple[Exception, Any]] = []
    recording = [Record(i * 0.002, None, OscMessage("/x", b"\x00" * 60000).to_datagram()) for i in range(100)]
    with Serving(server, poll_interval=0.05):
        player = Player(recording, url, on_failure=lambda exc, due: failures.append((exc, due)), timeout=1.0)
    # The server is gone: the connection breaks within a few sends.
    with player:
        report = player.play()
    assert report.failed == 1 and len(failures) == 1 and report.sent < 100
    exc, due = failures[0]
    assert isinstance(exc, OSError) and due.position == report.sent
    assert report.failures == [f"record {due.position}: {exc}"]


def test_a_send_to_udp_that_fails_is_counted_and_play_goes_on() -> None:
    # A datagram longer than UDP carries fails on its own; the next goes.
    recording = records(0, 0.001, 0.002)
    recording[1] = Record(0.001, None, b"/big\x00\x00\x00\x00,b\x00\x00" + b"\x00" * 70000)
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05), Player(recording, url) as player:
        report = player.play()
        assert tap.wait_for(2) == [recording[0].packet, recording[2].packet]
    assert (report.sent, report.failed) == (2, 1)
    assert report.failures[0].startswith("record 1: ")


# ---------------------------------------------------------------------------
# Recordings that send nothing


def test_a_recording_that_fails_part_way_sends_nothing() -> None:
    def broken() -> Any:
        yield from records(0, 0.001)
        raise OscError("recording.osc: truncated record at byte 4096")

    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05):
        with pytest.raises(OscError, match="byte 4096"):
            Player(broken(), url)
        with pytest.raises(ValueError, match="record 2"):
            Player([*records(0, 1), Record(math.nan, None, b"/x\x00\x00,\x00\x00\x00")], url)
        # A marker sent after them is the first thing the server got.
        with Player(records(0), url) as player:
            player.play()
        assert tap.wait_for(1) == [records(0)[0].packet]


# ---------------------------------------------------------------------------
# The command line


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--speed", "0"], "speed must be a number above 0"),
        (["--speed", "-2"], "speed must be a number above 0"),
        (["--loop", "0"], "is not a count of 1 or more"),
        (["--start", "-1"], "start must be"),
        (["--bundles", "-1"], "lead must be"),
    ],
)
def test_command_line_refuses_bad_settings(argv: list[str], message: str, capsys: pytest.CaptureFixture[str],
                                           tmp_path: Any) -> None:
    assert main(["replay", *argv, str(tmp_path / "none.osc"), "udp://127.0.0.1:9"]) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("step", [3600.0, -3600.0])
def test_a_wall_clock_set_mid_play_moves_no_due_time(step: float, monkeypatch: pytest.MonkeyPatch) -> None:
    recording = records(*(i * 0.01 for i in range(6)))
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05), Player(recording, url) as player:
        wall = time.time
        monotonic = time.monotonic
        set_at = monotonic() + 0.025
        monkeypatch.setattr(time, "time", lambda: wall() + (step if monotonic() > set_at else 0.0))
        result: list[ReplayReport] = []
        thread = threading.Thread(target=lambda: result.append(player.play()), daemon=True)
        thread.start()
        thread.join(WAIT)
        player.stop()
        monkeypatch.undo()
        assert result and result[0].sent == 6, "the play waited on the wall clock"
        assert tap.wait_for(6) == [r.packet for r in recording]
        assert player.began is not None
        assert all(when >= player.began + i * 0.01 for i, (when, _) in enumerate(tap.arrived))
