"""Replaying recording files: each format from the file to our server,
byte for byte, from code and from the command line; and damaged or hostile
files, which send nothing at all and say where they fail."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import Any

import pytest
from serving import Serving
from test_replay import PACKETS, tapped

from quillmere import OscMessage
from quillmere.cli import main
from quillmere.record import Record, RecordingError, pcap, raw
from quillmere.record.oscdump import dump_lines
from quillmere.record.player import Player

SENDER = ("127.0.0.1", 40000)
RECORDS = [Record(1_700_000_000.0 + i * 0.003, SENDER, PACKETS[i % len(PACKETS)]) for i in range(12)]
MARKER = OscMessage("/marker").to_datagram()


def raw_file(records: list[Record]) -> bytes:
    return raw.header() + b"".join(raw.encode_record(record) for record in records)


def pcapng_file(records: list[Record]) -> bytes:
    return pcap.section_header() + pcap.interface_header() + b"".join(
        pcap.encode_record(record, ("127.0.0.1", 9000)) for record in records
    )


def oscdump_file(records: list[Record]) -> bytes:
    return b"".join(line for r in records for line in dump_lines(r.packet, _timetag(r.time)))


def _timetag(seconds: float) -> int:
    return int((seconds + 2208988800) * 2**32)


def _arp_block(seconds: float) -> bytes:
    """An enhanced packet block holding an ARP frame: no UDP, no OSC."""
    frame = b"\xff" * 6 + b"\x02" * 6 + b"\x08\x06" + b"\x00" * 28
    nanos = round(seconds * 1e9)
    head = struct.pack("<IIIII", 0, nanos >> 32, nanos & 0xFFFFFFFF, len(frame), len(frame))
    return pcap._block(6, head + frame + b"\0" * (-len(frame) % 4))


def test_each_format_replays_what_it_holds(tmp_path: Path) -> None:
    messages = [r for r in RECORDS if r.packet[:1] == b"/" and len(r.packet) < 100]  # what oscdump text keeps
    cases = [("raw", raw_file(RECORDS), RECORDS), ("pcapng", pcapng_file(RECORDS), RECORDS),
             ("oscdump", oscdump_file(messages), messages)]
    for name, content, expected in cases:
        path = tmp_path / f"take.{name}"
        path.write_bytes(content)
        server, tap, url = tapped("udp")
        with Serving(server, poll_interval=0.05), Player(path, url, speed=4) as player:
            report = player.play()
            assert tap.wait_for(len(expected)) == [r.packet for r in expected], name
        assert (report.sent, report.failed) == (len(expected), 0)


def test_command_line_replays_a_file_and_prints_the_error_distribution(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "take.osc"
    path.write_bytes(raw_file(RECORDS))
    server, tap, url = tapped("tcp")
    with Serving(server, poll_interval=0.05):
        assert main(["replay", "--speed", "3", "--loop", "2", str(path), url]) == 0
        assert tap.wait_for(24) == [r.packet for r in RECORDS] * 2
    out = capsys.readouterr().out
    assert out.startswith("sent 24; error after the due time: median ") and "p99" in out

    # --bundles without its value, after FILE and TO: each packet in a bundle of its own.
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05):
        assert main(["replay", "--speed", "3", str(path), url, "--bundles"]) == 0
        arrived = tap.wait_for(12)
    assert [packet[:8] for packet in arrived] == [b"#bundle\0"] * 12
    assert [packet[20:] for packet in arrived] == [r.packet for r in RECORDS]


def _damaged() -> list[tuple[str, bytes, str]]:
    good = raw_file(RECORDS[:3])
    record = raw.encode_record(RECORDS[3])
    late = raw.encode_record(Record(RECORDS[2].time - 1, None, MARKER))
    text = oscdump_file(RECORDS[:1]) * 2
    return [
        ("raw cut short", good + record[:-3], rf"byte {len(good) + 19}: the file ends"),
        ("raw, a size of 4 GiB", good + struct.pack(">QIB", 1_700_000_010 * 10**9, 0xFFFFFFFF, 0) + b"\0" * 64,
         rf"byte {len(good) + 13}"),
        ("raw, time back", good + late, rf"byte {len(good)}.*earlier"),
        ("raw, time past 2262", good + struct.pack(">QIB", 1 << 63, 0, 0), rf"byte {len(good)}.*2262"),
        ("raw, sender kind 9", good + struct.pack(">QIB", 1_700_000_010 * 10**9, 0, 9), "sender kind 9"),
        ("pcapng cut short", pcapng_file(RECORDS[:4])[:-10], "byte"),
        ("pcapng, not OSC", pcapng_file(RECORDS[:3]) + _arp_block(RECORDS[2].time), "byte"),
        ("oscdump, a bad line", text + b"83aa7e80.00000000 not-an-address\n", f"line {len(text.splitlines()) + 1}"),
        ("oscdump, no time", b"00000000.00000001 /a i 1\n", "line 1"),
        ("not a recording", b"GET / HTTP/1.1\r\n\r\n", "byte 0"),
    ]


@pytest.mark.parametrize("name, content, where", _damaged(), ids=[case[0] for case in _damaged()])
def test_a_damaged_file_sends_nothing_and_says_where(
    name: str, content: bytes, where: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "damaged"
    path.write_bytes(content)
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05):
        with pytest.raises(RecordingError, match=where):
            Player(path, url)
        assert main(["replay", str(path), url]) == 1
        # Only then the marker: it is the first thing the server got.
        with Player([Record(0.0, None, MARKER)], url) as player:
            player.play()
        assert tap.wait_for(1) == [MARKER]
    err = capsys.readouterr().err
    assert err.startswith(f"quillmere replay: error: {path}: ") and err.count("\n") == 1


def test_skip_other_replays_the_osc_of_a_capture_with_other_frames(tmp_path: Path) -> None:
    path = tmp_path / "mixed.pcapng"
    path.write_bytes(pcapng_file(RECORDS[:2]) + _arp_block(RECORDS[2].time) + pcap.encode_record(RECORDS[2], ("127.0.0.1", 9)))
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05), Player(path, url, skip_other=True, speed=4) as player:
        player.play()
        assert tap.wait_for(3) == [r.packet for r in RECORDS[:3]]


def test_a_missing_file_is_an_error_not_a_usage_error(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["replay", str(tmp_path / "none"), "udp://127.0.0.1:9"]) == 1
    assert "No such file" in capsys.readouterr().err


def test_command_line_reports_a_failed_send_and_exits_1(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    too_big = Record(RECORDS[1].time, SENDER, b"/big\x00\x00\x00\x00,b\x00\x00" + b"\x00" * 70000)
    path = tmp_path / "take.osc"
    path.write_bytes(raw_file([RECORDS[0], too_big, RECORDS[2]]))
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05):
        assert main(["replay", str(path), url]) == 1
        assert tap.wait_for(2) == [RECORDS[0].packet, RECORDS[2].packet]
    captured = capsys.readouterr()
    assert captured.out.startswith("sent 2; ") and "; 1 failed" in captured.out
    assert captured.err.startswith("quillmere replay: record 1: ")


def test_a_file_damaged_after_its_check_ends_the_play_with_a_failure(tmp_path: Path) -> None:
    path = tmp_path / "take.osc"
    content = raw_file(RECORDS)
    path.write_bytes(content)
    server, tap, url = tapped("udp")
    with Serving(server, poll_interval=0.05), Player(path, url, speed=4) as player:
        kept = len(raw_file(RECORDS[:3]))
        path.write_bytes(content[: kept + 5])  # cut inside the fourth record
        report = player.play()
        assert tap.wait_for(3) == [r.packet for r in RECORDS[:3]]
    assert (report.sent, report.failed) == (3, 1)
    assert f"byte {kept}" in report.failures[0]
