"""Recordings read by other tools: tshark decodes our pcapng, liblo's
oscsendfile replays our oscdump text, and a recording of oscsend's traffic
replayed by oscsendfile prints at liblo's oscdump the lines it holds.

CI installs liblo-tools and tshark (.ci/apt-packages); elsewhere the tests
of a missing tool are skipped. Everything runs on loopback.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from pipe_lines import WAIT, LineReader
from serving import Serving

from quillmere import Dispatcher
from quillmere.record import read_recording
from quillmere.record.recorder import Recorder
from quillmere.tcp import OscTcpClient
from quillmere.udp import OscClient, OscServer
from quillmere.values import Double, Impulse, Int64, Symbol
from quillmere.wire import encode_message

HOST = "127.0.0.1"
QUILLMERE = [sys.executable, "-m", "quillmere"]


def _need(tool: str) -> None:
    if shutil.which(tool) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{tool} not found: see .ci/apt-packages")
        pytest.skip(f"{tool} is not installed")


def _until(condition: Any) -> None:
    import time

    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"not within {WAIT} s"
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# tshark reads our pcapng

MESSAGES = [
    ("/1/fader1", [0.75]),
    ("/accxyz", [0.25, -0.5, 9.8125]),
    ("/note", [60, 127, "on"]),
    ("/text", ["hello world", 1, 2]),
]


# Wireshark's tools run without the sanitizer runtime that a sanitized test
# run preloads: under it editcap never finished.
_WIRESHARK_ENV = {name: value for name, value in os.environ.items()
                  if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}


def _tshark(path: Path, *fields: str) -> list[list[str]]:
    result = subprocess.run(
        ["tshark", "-r", str(path), "--enable-heuristic", "osc_udp", "-o", "ip.check_checksum:TRUE",
         "-o", "udp.check_checksum:TRUE", "-T", "fields", "-E", "separator=|", "-E", "aggregator=,",
         *(arg for field in fields for arg in ("-e", field))],
        capture_output=True, timeout=60, env=_WIRESHARK_ENV,
    )
    assert result.returncode == 0, result.stderr
    return [line.split("|") for line in result.stdout.decode().splitlines()]


@pytest.mark.parametrize("kind", ["udp", "tcp", "ipv6"])
def test_tshark_reads_the_addresses_and_values_of_our_pcapng(kind: str, tmp_path: Path) -> None:
    _need("tshark")
    host = "::1" if kind == "ipv6" else HOST
    path = tmp_path / f"{kind}.pcapng"
    with Recorder(path, "pcapng") as recorder:
        try:
            server = recorder.listen(f"{'tcp' if kind == 'tcp' else 'udp'}://{'[::1]' if kind == 'ipv6' else HOST}:0")
        except OSError:
            pytest.skip("no IPv6 loopback here")
        with Serving(server):
            port = server.server_address[1]
            client = OscTcpClient(host, port) if kind == "tcp" else OscClient(host, port)
            with client:
                for address, args in MESSAGES:
                    client.send_message(address, *args)
                _until(lambda: recorder._accepted == len(MESSAGES))
            assert recorder.flush(WAIT)
    rows = _tshark(path, "osc.message.header.path", "osc.message.float", "osc.message.int32", "osc.message.string",
                   "ipv6.src" if kind == "ipv6" else "ip.src", "udp.dstport",
                   "udp.checksum.status" if kind == "ipv6" else "ip.checksum.status", "frame.time_epoch")
    expected = [
        [address, ",".join(repr(v) for v in args if isinstance(v, float)),
         ",".join(str(v) for v in args if isinstance(v, int)), ",".join(v for v in args if isinstance(v, str)),
         host, str(port), "1"]  # checksum status 1: good
        for address, args in MESSAGES
    ]
    assert [row[:7] for row in rows] == expected
    times = [r.time for r in read_recording(path)]
    assert [abs(float(row[7]) - t) < 1e-6 for row, t in zip(rows, times)] == [True] * len(MESSAGES)


def test_pcapng_after_editcap_is_read_back_as_classic_pcap(tmp_path: Path) -> None:
    _need("editcap")
    path = tmp_path / "ours.pcapng"
    with Recorder(path, "pcapng", destination=(HOST, 9000), clock=iter(range(10**18, 2 * 10**18, 1000)).__next__) as recorder:
        for address, args in MESSAGES:
            recorder.add(encode_message(address, args), (HOST, 5000))
    classic = tmp_path / "theirs.pcap"
    subprocess.run(["editcap", "-F", "pcap", str(path), str(classic)], check=True, capture_output=True, timeout=60,
                   env=_WIRESHARK_ENV)
    assert classic.read_bytes()[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1")
    assert list(read_recording(classic)) == list(read_recording(path))


# ---------------------------------------------------------------------------
# liblo's oscsendfile replays our oscdump text

# What oscsendfile reads of oscdump's line format: numbers, strings without
# spaces, and the types without values. It takes no blob, MIDI, time tag,
# RGBA, array or char, nor a message without arguments; a string with a
# space is cut at it, a symbol arrives as a string with its quote. A float
# has six decimals in the text: these values have no more.
REPLAYED = [
    ("/a", [1, -2147483648, 2147483647]),
    ("/b/c", [0.5, -0.25, 1024.125, 0.0]),
    ("/d", ["word", "", "utf8-é"]),
    ("/e", [Int64(5_000_000_000), Double(0.1), True, False, None, Impulse()]),
]


def test_oscsendfile_replays_our_oscdump_text_unchanged(tmp_path: Path) -> None:
    _need("oscsendfile")
    seen: list[tuple[str, tuple[Any, ...]]] = []
    dispatcher = Dispatcher()
    dispatcher.map("/*", lambda address, *args: seen.append((address, args)))
    dispatcher.map("/b/c", lambda address, *args: seen.append((address, args)))
    path = tmp_path / "replay.txt"
    with Recorder(path, "oscdump", clock=iter(range(1_700_000_000 * 10**9, 2 * 10**18, 10**7)).__next__) as recorder:
        for address, args in REPLAYED:
            recorder.add(encode_message(address, args), (HOST, 1))
    server = OscServer(HOST, 0, dispatcher)
    with Serving(server):
        result = subprocess.run(["oscsendfile", HOST, str(server.server_address[1]), str(path)],
                                capture_output=True, timeout=60)
        assert result.returncode == 0 and not result.stderr, result.stderr
        _until(lambda: len(seen) == len(REPLAYED))
    decoded = {encode_message(address, args): (address, tuple(args)) for address, args in REPLAYED}
    expected = []
    for record in read_recording(path):
        expected.append(decoded[record.packet])
    assert seen == [(address, tuple(_plain(v) for v in args)) for address, args in expected]


def _plain(value: Any) -> Any:
    """A typed value as a Dispatcher hands it over."""
    if isinstance(value, (Int64, Double)):
        return value.value
    if isinstance(value, Symbol):
        return value.value
    return value


def test_a_recording_of_oscsend_replays_to_oscdump_with_the_same_lines(tmp_path: Path) -> None:
    for tool in ("oscsend", "oscsendfile", "oscdump"):
        _need(tool)
    from test_interop_liblo import Receiver, _free_port, _stop, _wait_until_listening

    path = tmp_path / "oscsend.txt"
    sent = [("/x", "ifs", ["1", "0.5", "abc"]), ("/y/z", "hdTFNI", ["-5000000000", "2.25"]), ("/w", "N", [])]
    process = subprocess.Popen([*QUILLMERE, "record", f"udp://{HOST}:0", "-o", str(path)],
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert process.stderr is not None
        err = LineReader(process.stderr)
        first = err.get()
        port = first.split(b"listening on ")[1].split(b",")[0].rpartition(b":")[2].decode()
        for address, types, values in sent:
            subprocess.run(["oscsend", HOST, port, address, types, *values], check=True, timeout=WAIT)
        _until(lambda: path.read_bytes().count(b"\n") == len(sent))
    finally:
        process.terminate()
        process.wait(WAIT)
    recorded = path.read_bytes().splitlines()
    dump_port = _free_port()
    dump = subprocess.Popen(["oscdump", "-L", str(dump_port)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert dump.stdout is not None
        receiver = Receiver(dump, LineReader(dump.stdout), dump_port)
        assert _wait_until_listening(receiver), "oscdump did not start listening"
        subprocess.run(["oscsendfile", HOST, str(dump_port), str(path)], check=True, capture_output=True, timeout=60)
        printed = [receiver.next_line().rstrip(b"\n") for _ in sent]
    finally:
        _stop(dump)
    # Each line as recorded; the time tag is the one oscsendfile stamps on its replay.
    assert [line.split(b" ", 1)[1] for line in printed] == [line.split(b" ", 1)[1] for line in recorded]
