"""Replay against liblo: traffic from oscsend, recorded by the Recorder,
replays to oscdump with the lines oscdump printed for the original, from code
and from the command line.

CI installs liblo-tools; elsewhere these tests are skipped without it."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path
from typing import Any

import pytest
from serving import WAIT, Serving
from test_interop_liblo import _split, oscdump, oscsend  # noqa: F401  (oscdump is a fixture)

from quillmere.cli import main
from quillmere.record import Recorder, read_recording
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


@pytest.mark.parametrize("format", ["raw", "pcapng"])
def test_traffic_from_oscsend_replays_to_oscdump_as_oscdump_printed_it(
    format: str, oscdump: Any, tmp_path: Path  # noqa: F811
) -> None:
    original = []
    for address, types, values in TRAFFIC:
        oscsend("127.0.0.1", str(oscdump.port), address, types, *values)
        original.append(_split(oscdump.next_line())[1])

    path = tmp_path / f"oscsend.{format}"
    recorder = Recorder(path, format)
    server = OscServer("127.0.0.1", 0, lambda packet, sender: None)
    recorder.tap(server)
    with Serving(server, poll_interval=0.05):
        for address, types, values in TRAFFIC:
            oscsend("127.0.0.1", str(server.server_address[1]), address, types, *values)
        deadline = time.monotonic() + WAIT
        while recorder.records < len(TRAFFIC) and time.monotonic() < deadline:
            recorder.flush()
            time.sleep(0.01)
    recorder.close()
    assert len(list(read_recording(path))) == len(TRAFFIC)

    with Player(path, f"udp://127.0.0.1:{oscdump.port}", speed=20) as player:
        report = player.play()
    assert (report.sent, report.failed) == (len(TRAFFIC), 0)
    assert [_split(oscdump.next_line())[1] for _ in TRAFFIC] == original

    assert main(["replay", "--speed", "20", str(path), f"udp://127.0.0.1:{oscdump.port}"]) == 0
    assert [_split(oscdump.next_line())[1] for _ in TRAFFIC] == original
