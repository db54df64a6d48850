"""quillmere against liblo's command-line tools, oscsend and oscdump.

oscsend writes the datagram it would send to stdout when its destination is
"-"; oscdump prints every message it receives, one line each. CI installs the
tools (Debian package liblo-tools): there these tests must run, so a missing
tool fails them. Elsewhere they are skipped when oscsend is not installed.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass

import pytest
from pipe_lines import WAIT, LineReader

from quillmere import _osc
from quillmere.cli import main

if shutil.which("oscsend") is None and not os.environ.get("CI"):
    pytest.skip("liblo-tools (oscsend, oscdump) is not installed", allow_module_level=True)

QUILLMERE = [sys.executable, "-m", "quillmere"]
TIMETAG = re.compile(rb"[0-9a-f]{8}\.[0-9a-f]{8}")


@pytest.fixture(scope="module", autouse=True)
def liblo_tools() -> None:
    missing = [tool for tool in ("oscsend", "oscdump") if shutil.which(tool) is None]
    if missing:
        pytest.fail(f"{' and '.join(missing)} not found: install liblo-tools (see .ci/apt-packages)")


def oscsend(*argv: str) -> bytes:
    result = subprocess.run(["oscsend", *argv], capture_output=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---------------------------------------------------------------------------
# The same message, byte for byte


def test_oscsend_dash_writes_the_raw_datagram() -> None:
    # /foo 1000 "hi", the worked example of the wire format
    assert oscsend("-", "/foo", "is", "1000", "hi") == bytes.fromhex("2f666f6f000000002c697300000003e868690000")


@pytest.mark.parametrize(
    "address, types, values",
    [
        ("/a", "i", ["0"]),
        ("/a", "i", ["-1"]),
        ("/a", "i", ["+7"]),
        ("/a", "ii", ["2147483647", "-2147483648"]),
        ("/a", "f", ["0.5"]),
        ("/a", "ffff", ["-0.25", "3.14", "0.1", "-0"]),
        ("/a", "fff", ["1e20", "1e-7", "1e-50"]),
        ("/a", "f", ["1e40"]),  # beyond single precision: infinity
        ("/a", "fffff", ["inf", "-inf", "nan", "-nan", "1E3"]),
        ("/a", "s", [""]),
        ("/a", "sssss", ["a", "ab", "abc", "abcd", "abcde"]),  # every length of zero fill
        ("/a", "ss", ["with space", "é ünïcode"]),
        ("/a", "s", ["-x"]),
        ("/a", "T", []),
        ("/a", "F", []),
        ("/a", "N", []),
        ("/a", "TFN", []),
        ("/a", "", []),
        ("/", "iTfFsN", ["1", "0.5", "x"]),
        ("/abc", "s", ["x"]),
        ("/abcd", "NiT", ["5"]),
        ("/a/b/c/d", "sf", ["path", "2"]),
        # The types beyond the native module's, written by the package.
        ("/a", "h", ["5000000000"]),
        ("/a", "hh", ["-9223372036854775808", "9223372036854775807"]),
        ("/a", "h", ["1"]),  # an int64 even when small
        ("/a", "d", ["0.1"]),
        ("/a", "S", ["symbol"]),
        ("/a", "c", ["x"]),
        ("/a", "m", ["01903c7f"]),
        ("/a", "I", []),
        ("/a", "ihfdsScmTFNI", ["1", "-5000000000", "1.5", "2.25", "hello", "sym", "x", "01020304"]),
    ],
)
def test_encode_matches_oscsend(
    address: str, types: str, values: list[str], capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    expected = oscsend("-", address, types, *values)
    assert main(["encode", "--raw", "--types", types, "--", address, *values]) == 0
    assert capsysbinary.readouterr().out == expected


@pytest.mark.parametrize(
    "types, values",
    [
        ("ifsTFN", ["1000", "0.5", "hi", "true", "false", "nil"]),
        ("ifs", ["-1", "-0.5", "-x"]),
    ],
)
def test_inferred_types_match_oscsend(
    types: str, values: list[str], capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    expected = oscsend("-", "/a", types, *(v for v in values if v not in ("true", "false", "nil")))
    assert main(["encode", "--raw", "/a", "--", *values]) == 0
    assert capsysbinary.readouterr().out == expected


# ---------------------------------------------------------------------------
# Processes that print what they receive


@dataclass
class Receiver:
    process: subprocess.Popen[bytes]
    out: LineReader
    port: int

    def next_line(self) -> bytes:
        line = self.out.get()
        assert line, f"the receiver ended (status {self.process.poll()})"
        return line


def _stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(WAIT)
    for stream in (process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def _send(port: int, datagram: bytes) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.sendto(datagram, ("127.0.0.1", port))


def _wait_until_listening(receiver: Receiver) -> bool:
    """Probe until oscdump prints, then drain the probes; False if it never does."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if receiver.process.poll() is not None:
            return False
        _send(receiver.port, _osc.encode_message("/probe"))
        line = receiver.out.poll(0.1)
        if line:
            break
    else:
        return False
    # Every probe went out before this marker, so once it is printed no probe is left.
    _send(receiver.port, _osc.encode_message("/synced"))
    while b" /synced " not in receiver.next_line():
        pass
    return True


@pytest.fixture(scope="module")
def oscdump() -> Iterator[Receiver]:
    # oscdump cannot report a port it picked itself: take a free one, and try
    # again in the rare case that someone else took it in between.
    for _attempt in range(3):
        port = _free_port()
        process = subprocess.Popen(
            ["oscdump", "-L", str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        try:
            assert process.stdout is not None
            receiver = Receiver(process, LineReader(process.stdout), port)
            if _wait_until_listening(receiver):
                yield receiver
                return
        finally:
            _stop(process)
    pytest.fail("oscdump did not start listening")


@pytest.fixture(scope="module")
def quillmere_dump() -> Iterator[Receiver]:
    process = subprocess.Popen(
        [*QUILLMERE, "dump", "--host", "127.0.0.1", "0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        assert process.stdout is not None and process.stderr is not None
        err = LineReader(process.stderr)
        first = err.get()
        match = re.fullmatch(rb"quillmere dump: listening on 127\.0\.0\.1:(\d+)\n", first)
        assert match is not None, first
        yield Receiver(process, LineReader(process.stdout), int(match.group(1)))
    finally:
        _stop(process)


def _split(line: bytes) -> tuple[bytes, bytes]:
    """The time tag field and the rest of a dump line."""
    timetag, rest = line.split(b" ", 1)
    assert TIMETAG.fullmatch(timetag), line
    # A message outside a bundle shows its time of arrival: now, as an NTP time.
    assert abs(int(timetag[:8], 16) - 2208988800 - time.time()) < 60, line
    return timetag, rest


@pytest.mark.parametrize(
    "address, types, values",
    [
        ("/a", "i", ["1000"]),
        ("/a", "iii", ["0", "-1", "2147483647"]),
        ("/a", "f", ["0.5"]),
        ("/a", "ffff", ["3.14", "-0.25", "1e20", "1e-7"]),
        ("/a", "ffff", ["inf", "-inf", "nan", "-nan"]),
        ("/a", "dd", ["0.1", "-2.5"]),
        ("/a", "dd", ["1e300", "-nan"]),
        ("/a", "s", ["hi"]),
        ("/a", "sss", ["", "with space", "é"]),
        ("/a", "s", ['"quoted"']),
        ("/a", "TFN", []),
        ("/a", "", []),
        ("/a/b/c", "iTfFsNd", ["1", "0.5", "x", "2.5"]),
        ("/a", "hh", ["-9223372036854775808", "9223372036854775807"]),
        ("/a", "S", ["symbol"]),
        ("/a", "cc", ["x", "~"]),
        ("/a", "m", ["01903c7f"]),
        ("/a", "I", []),
        ("/a", "ihfdsScmTFNI", ["1", "-5000000000", "1.5", "2.25", "hello", "sym", "x", "01020304"]),
    ],
)
def test_dump_prints_what_oscdump_prints(
    oscdump: Receiver, quillmere_dump: Receiver, address: str, types: str, values: list[str]
) -> None:
    oscsend("127.0.0.1", str(oscdump.port), address, types, *values)
    oscsend("127.0.0.1", str(quillmere_dump.port), address, types, *values)
    _, theirs = _split(oscdump.next_line())
    _, ours = _split(quillmere_dump.next_line())
    assert theirs.startswith(address.encode() + b" " + types.encode())
    assert ours == theirs


@pytest.mark.parametrize(
    "argv, line",
    [
        (["/a", "1000", "-0.5", "hi", "true", "false", "nil"], b'/a ifsTFN 1000 -0.500000 "hi" #T #F Nil\n'),
        (["--types", "bsi", "/blob", "0102ff", "two words", "-5"], b'/blob bsi [3b 0x1 0x2 0xff] "two words" -5\n'),
        (["--types", "b", "/big", "00" * 13], b"/big b [13 byte blob]\n"),
        (["/", "--", "-x", "2147483647"], b'/ si "-x" 2147483647\n'),
        (["/e"], b"/e \n"),
        (["/big", "5000000000", "-2147483649"], b"/big hh 5000000000 -2147483649\n"),
        (["--types", "hdScmI", "/x", "7", "0.1", "sym", "z", "b0407f00"],
         b"/x hdScmI 7 0.100000 'sym 'z' MIDI [0xb0 0x40 0x7f 0x00] Infinitum\n"),
        (["--types", "t", "/t", "83aa7e80.80000000"], b"/t t 83aa7e80.80000000\n"),
    ],
)
def test_send_arrives_intact_at_oscdump(oscdump: Receiver, argv: list[str], line: bytes) -> None:
    result = subprocess.run(
        [*QUILLMERE, "send", "127.0.0.1", str(oscdump.port), *argv], capture_output=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    _, rest = _split(oscdump.next_line())
    assert rest == line


@pytest.mark.skipif(sys.platform == "win32", reason="no SIGINT")
def test_dump_ends_cleanly_on_ctrl_c_after_oscsend() -> None:
    inherit_ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    process = subprocess.Popen(
        [*QUILLMERE, "dump", "--host", "127.0.0.1", "0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) if inherit_ignored else None,
    )
    try:
        assert process.stdout is not None and process.stderr is not None
        err = LineReader(process.stderr)
        match = re.search(rb":(\d+)\n", err.get())
        assert match is not None
        out = LineReader(process.stdout)
        oscsend("127.0.0.1", match.group(1).decode(), "/hello", "s", "world")
        assert out.get().endswith(b' /hello s "world"\n')
        process.send_signal(signal.SIGINT)
        assert process.wait(WAIT) == 0
        assert err.get() == b""  # nothing more on stderr: no traceback
    finally:
        _stop(process)
