"""The Recorder: taps on UDP, TCP and WebSocket servers, its own listener,
size and time limits, rotation, a flood, and quillmere record; all on loopback."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest
from pipe_lines import LineReader
from serving import WAIT, Serving

from quillmere import Dispatcher
from quillmere.record import Record, check_recording, read_recording
from quillmere.record.recorder import Recorder, rotated_path
from quillmere.tcp import OscTcpClient, OscTcpServer
from quillmere.udp import OscClient, OscServer
from quillmere.wire import encode_message

HOST = "127.0.0.1"
QUILLMERE = [sys.executable, "-m", "quillmere"]
HOSTILE = b"\x00\xff#bundle\x00 and then nothing OSC"


def _ws() -> Any:
    return pytest.importorskip("quillmere.ws")


def _client(kind: str, port: int) -> Any:
    if kind == "udp":
        return OscClient(HOST, port)
    if kind == "tcp":
        return OscTcpClient(HOST, port)
    return _ws().OscWsClient(f"ws://{HOST}:{port}/")


def _server(kind: str, handler: Any) -> Any:
    if kind == "udp":
        return OscServer(HOST, 0, handler)
    if kind == "tcp":
        return OscTcpServer(HOST, 0, handler)
    return _ws().OscWsServer(HOST, 0, handler)


def _until(condition: Any, what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {WAIT} s"
        time.sleep(0.01)


@pytest.mark.parametrize("kind", ["udp", "tcp", "ws"])
def test_a_tap_records_every_packet_and_the_handlers_still_run(kind: str, tmp_path: Path) -> None:
    seen: list[tuple[str, tuple[Any, ...]]] = []
    dispatcher = Dispatcher()
    dispatcher.map("/*", lambda address, *args: seen.append((address, args)))
    path = tmp_path / "tap.oscrec"
    server = _server(kind, dispatcher)
    with Recorder(path) as recorder, Serving(server):
        recorder.tap(server)
        port = server.server_address[1]
        client = _client(kind, port)
        with client:
            for i in range(20):
                client.send_message("/fader", i, 0.5)
            client.send_datagram(HOSTILE)
            _until(lambda: len(seen) == 20 and recorder._accepted == 21, "20 messages handled and 21 packets recorded")
            local = client.local_address[1] if kind == "udp" else None
        assert recorder.flush(WAIT)
    assert seen == [("/fader", (i, 0.5)) for i in range(20)]
    records = list(read_recording(path))
    assert [r.packet for r in records] == [encode_message("/fader", [i, 0.5]) for i in range(20)] + [HOSTILE]
    assert all(r.sender is not None and r.sender[0] == HOST for r in records)
    if local is not None:
        assert {r.sender for r in records} == {(HOST, local)}
    times = [r.time for r in records]
    assert times == sorted(times) and abs(times[-1] - time.time()) < 60


def test_a_udp_tap_sees_both_ways_the_server_reads() -> None:
    # With the native batch reader (datagrams_read) and without it
    # (datagram_received, one recvfrom each), every datagram is recorded once.
    for native in (True, False):
        got: list[bytes] = []

        class Collect(Recorder):
            def add(self, data: bytes, sender: Any, time_ns: Any = None) -> bool:
                got.append(data)
                return True

            def _add_batch(self, items: Any, time_ns: int) -> None:
                got.extend(item[3] for item in items)

        server = OscServer(HOST, 0, lambda packet, sender: None)
        if not native:
            server._reader = None
        with Collect(os.devnull, "oscdump") as recorder, Serving(server), OscClient(HOST, server.server_address[1]) as client:
            recorder.tap(server)
            for i in range(50):
                client.send_message("/n", i)
            _until(lambda: len(got) >= 50, "50 datagrams")
            time.sleep(0.05)
        assert got == [encode_message("/n", [i]) for i in range(50)], native


@pytest.mark.parametrize("scheme", ["udp", "tcp", "ws"])
def test_listen_records_only(scheme: str, tmp_path: Path) -> None:
    if scheme == "ws":
        _ws()
    path = tmp_path / "listen.pcapng"
    with Recorder(path, "pcapng") as recorder:
        server = recorder.listen(f"{scheme}://{HOST}:0" + ("/osc" if scheme == "ws" else ""))
        with Serving(server):
            port = server.server_address[1]
            with _client(scheme, port) as client:
                for i in range(5):
                    client.send_message("/x", i)
                _until(lambda: recorder._accepted == 5, "5 packets")
            assert recorder.flush(WAIT)
    records = list(read_recording(path))
    assert [r.packet for r in records] == [encode_message("/x", [i]) for i in range(5)]
    assert recorder.records == 5 and recorder.paths == [str(path)]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="kernel receive times (SO_TIMESTAMPNS) are Linux's")
def test_listen_over_udp_records_the_kernels_arrival_time(tmp_path: Path) -> None:
    # A datagram that waits in the socket's queue before the server reads it
    # is recorded at its arrival, not at its reading. Linux turns receive
    # timestamps on for the whole stack a moment after the first socket asks
    # (until then it stamps at the reading): the datagram is sent after that.
    path = tmp_path / "kernel.oscrec"
    with Recorder(path) as recorder:
        server = recorder.listen(f"udp://{HOST}:0")
        time.sleep(0.2)
        with OscClient(HOST, server.server_address[1]) as client:
            sent = time.time()
            client.send_message("/early")
            time.sleep(0.5)
            read_from = time.time()
            with Serving(server):
                _until(lambda: recorder._accepted == 1, "the datagram")
    [record] = read_recording(path)
    assert sent - 0.05 <= record.time < read_from - 0.3


def test_a_hostile_senders_bytes_come_back_the_same(tmp_path: Path) -> None:
    path = tmp_path / "hostile.oscrec"
    datagrams = [HOSTILE, b"", b"/not\0padded", bytes(range(256)) * 4, b"#bundle\0" + b"\xff" * 8 + b"\xff\xff\xff\xff"]
    with Recorder(path) as recorder:
        server = recorder.listen(f"udp://{HOST}:0")
        with Serving(server), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((HOST, 0))
            for data in datagrams:
                sock.sendto(data, server.server_address)
            _until(lambda: recorder._accepted == len(datagrams), "every datagram")
            sender = sock.getsockname()
    assert list(read_recording(path)) == [Record(r.time, sender, d) for r, d in zip(read_recording(path), datagrams)]


def test_each_format_counts_what_it_cannot_hold(tmp_path: Path) -> None:
    message = encode_message("/ok", [1])
    too_big = b"/" + b"x" * 70000
    expected = {"raw": (4, 0), "pcapng": (3, 1), "oscdump": (1, 3)}
    for format, (written, unwritable) in expected.items():
        path = tmp_path / f"f.{format}"
        with Recorder(path, format, clock=lambda: 1_700_000_000_000_000_000) as recorder:
            for data, sender in [(message, (HOST, 1)), (HOSTILE, (HOST, 2)), (too_big, None), (b"", ("::1", 3, 0, 0))]:
                recorder.add(data, sender)
        assert (recorder.records, recorder.unwritable) == (written, unwritable), format
        assert check_recording(path).records == written


def test_max_bytes_stops_or_rotates_and_no_file_grows_past_it(tmp_path: Path) -> None:
    message = encode_message("/a", [1])  # 12 bytes: 31 as a raw record
    for rotate in (False, True):
        path = tmp_path / f"limit-{rotate}.oscrec"
        with Recorder(path, max_bytes=12 + 3 * 31, rotate=rotate) as recorder:
            for _ in range(10):
                recorder.add(message, (HOST, 9))
            recorder.add(b"x" * 200, (HOST, 9))  # larger than any file may be
            assert recorder.flush(WAIT)
        sizes = [os.path.getsize(p) for p in recorder.paths]
        assert all(size <= 12 + 3 * 31 for size in sizes)
        if rotate:
            assert recorder.paths == [rotated_path(str(path), n) for n in (1, 2, 3, 4)]
            assert [check_recording(p).records for p in recorder.paths] == [3, 3, 3, 1]
            assert (recorder.records, recorder.dropped, recorder.unwritable, recorder.stopped) == (10, 0, 1, True)
        else:
            assert recorder.paths == [str(path)] and check_recording(path).records == 3
            assert recorder.stopped and recorder.records == 3 and recorder.dropped == 8
    assert rotated_path("/x/rec.osc", 12) == "/x/rec-0012.osc"
    # Rotation with max_files bounds the disk too: the oldest files go.
    path = tmp_path / "kept.oscrec"
    with Recorder(path, max_bytes=12 + 3 * 31, rotate=True, max_files=2) as recorder:
        for index in range(10):
            recorder.add(encode_message("/a", [index]), None)
    assert recorder.paths == [rotated_path(str(path), n) for n in (3, 4)]
    assert sorted(p.name for p in tmp_path.glob("kept*")) == ["kept-0003.oscrec", "kept-0004.oscrec"]
    assert [r.packet for p in recorder.paths for r in read_recording(p)] == [encode_message("/a", [i]) for i in (6, 7, 8, 9)]


def test_max_seconds_ends_a_file_even_with_nothing_coming(tmp_path: Path) -> None:
    path = tmp_path / "timed.oscrec"
    with Recorder(path, max_seconds=0.2) as recorder:
        assert recorder.wait(WAIT)
        assert not recorder.add(b"/late", None)
    assert recorder.dropped == 1 and check_recording(path).records == 0
    # Rotating: the next file opens with the next packet, not on an empty timer.
    path = tmp_path / "rotating.oscrec"
    with Recorder(path, max_seconds=0.2, rotate=True) as recorder:
        recorder.add(b"/one", None)
        assert recorder.flush(WAIT)
        _until(lambda: recorder._file is None, "the first file ended")
        time.sleep(0.3)
        assert len(recorder.paths) == 1
        recorder.add(b"/two", None)
        assert recorder.flush(WAIT)
    assert [[r.packet for r in read_recording(p)] for p in recorder.paths] == [[b"/one"], [b"/two"]]


def test_a_flood_past_max_pending_is_dropped_and_counted(tmp_path: Path) -> None:
    release = threading.Event()
    with Recorder(tmp_path / "flood.oscrec", max_pending=100) as recorder:
        write = recorder._write

        def stalled(batch: Any) -> None:  # a disk that does not keep up
            release.wait(WAIT)
            write(batch)

        recorder._write = stalled  # type: ignore[method-assign]
        taken = [recorder.add(b"/" + b"x" * 19, None) for _ in range(1000)]
        # At most 100 bytes wait, and one batch may be in the writer's hands.
        assert 5 <= sum(taken) <= 10
        release.set()
        assert recorder.flush(WAIT)
    assert recorder.records == sum(taken) and recorder.dropped == 1000 - sum(taken)


def test_a_clock_that_steps_back_leaves_the_file_readable(tmp_path: Path) -> None:
    times = iter([5_000_000_000, 3_000_000_000, 6_000_000_000])
    path = tmp_path / "clock.oscrec"
    with Recorder(path, clock=lambda: next(times)) as recorder:
        for _ in range(3):
            recorder.add(b"/t", None)
    assert [r.time for r in read_recording(path)] == [5.0, 5.0, 6.0]


def test_limits_are_checked() -> None:
    for kwargs in ({"max_bytes": 0}, {"max_seconds": -1}, {"max_bytes": 5}, {"format": "wav"}, {"max_files": 0}):
        with pytest.raises(ValueError):
            Recorder(os.devnull, **kwargs)


def test_command_line_records_until_its_size_limit(tmp_path: Path) -> None:
    path = tmp_path / "cli.txt"
    process = subprocess.Popen([*QUILLMERE, "record", f"udp://{HOST}:0", "-o", str(path), "--max-bytes", "300"],
                               stderr=subprocess.PIPE)
    try:
        assert process.stderr is not None
        lines = LineReader(process.stderr)
        first = lines.get()
        assert b"writing oscdump to" in first
        port = int(first.split(b"listening on ")[1].split(b",")[0].rpartition(b":")[2])
        with OscClient(HOST, port) as client:
            for i in range(200):  # each line is about 40 bytes: the file is full long before
                client.send_message("/cli", i)
                if process.poll() is not None:
                    break
                time.sleep(0.005)
        assert process.wait(WAIT) == 0
        assert b"packets written to" in lines.get()
    finally:
        process.kill()
        process.wait(WAIT)
    records = list(read_recording(path))
    assert 0 < len(records) and path.stat().st_size <= 300
    assert [r.packet for r in records] == [encode_message("/cli", [i]) for i in range(len(records))]


def test_command_line_usage_errors(capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    from quillmere.cli import main

    assert main(["record", "http://x:1"]) == 2
    assert "is not an endpoint" in capsys.readouterr().err
    assert main(["record", "9000", "--max-bytes", "12q"]) == 2
    assert "invalid size" in capsys.readouterr().err
    assert main(["record", f"udp://{HOST}:0", "-o", str(tmp_path / "no" / "dir.oscrec")]) == 1
    assert "cannot write" in capsys.readouterr().err


def test_the_servers_load_no_recording_code() -> None:
    # A server without a recorder runs none of its code: the transports do
    # not even import it.
    probe = "import sys, quillmere.udp, quillmere.tcp; print([m for m in sys.modules if m.startswith('quillmere.record')])"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout.strip() == "[]"
