"""Replay against liblo: traffic from oscsend, recorded as it arrived at our
server, replays to oscdump with the lines oscdump printed for the original.

CI installs liblo-tools; elsewhere these tests are skipped without it."""

from __future__ import annotations

import os
import shutil
import threading
import time
from pathlib import Path
from typing import Any

import pytest
from serving import WAIT, Serving
from test_interop_liblo import _split, oscdump, oscsend  # noqa: F401  (oscdump is a fixture)

from quillmere.cli import main
from quillmere.receiver import Receiver
from quillmere.record import Record, raw
from quillmere.record.player import Player
from quillmere.udp import OscServer

if shutil.which("oscsend") is None and not os.environ.get("CI"):
    pytest.skip("liblo-tools (oscsend, oscdump) is not installed", allow_module_level=True)

TRAFFIC = [
    ("/fader/1", "f", ["0.5"]),
    ("/a", "ihfdsScmTFNI", ["1", "-5000000000", "1.5", "2.25", "hello", "sym", "x", "01020304"]),
    ("/text", "ss", ["with space", "é"]),
    ("/fader/1", "f", ["0.75"]),
    ("/xy", "ff", ["-inf", "nan"]),
    ("/empty", "", []),
]


class Recording(Receiver):
    """Keeps each packet as it arrived: its time, its sender and its bytes."""

    def __init__(self) -> None:
        super().__init__(lambda packet, sender: None)
        self.records: list[Record] = []
        self.arrived = threading.Event()

    def datagram_received(self, data: bytes, sender: Any) -> None:
        self.records.append(Record(time.time(), sender, data))
        if len(self.records) == len(TRAFFIC):
            self.arrived.set()


def test_traffic_from_oscsend_replays_to_oscdump_as_oscdump_printed_it(
    oscdump: Any, tmp_path: Path  # noqa: F811
) -> None:
    original = []
    for address, types, values in TRAFFIC:
        oscsend("127.0.0.1", str(oscdump.port), address, types, *values)
        original.append(_split(oscdump.next_line())[1])

    server = OscServer("127.0.0.1", 0, lambda packet, sender: None)
    recording = server.receiver = Recording()
    with Serving(server, poll_interval=0.05):
        for address, types, values in TRAFFIC:
            oscsend("127.0.0.1", str(server.server_address[1]), address, types, *values)
        assert recording.arrived.wait(WAIT)
    with Player(recording.records, f"udp://127.0.0.1:{oscdump.port}", speed=20) as player:
        report = player.play()
    assert (report.sent, report.failed) == (len(TRAFFIC), 0)
    assert [_split(oscdump.next_line())[1] for _ in TRAFFIC] == original

    # The same, kept in a raw file and replayed from the command line.
    path = tmp_path / "oscsend.osc"
    path.write_bytes(raw.header() + b"".join(raw.encode_record(r) for r in recording.records))
    assert main(["replay", "--speed", "20", str(path), f"udp://127.0.0.1:{oscdump.port}"]) == 0
    assert [_split(oscdump.next_line())[1] for _ in TRAFFIC] == original
