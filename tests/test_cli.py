"""The quillmere command line: encode, decode, send and dump."""

from __future__ import annotations

import io
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from pipe_lines import WAIT, LineReader

from quillmere import OscError, OscMessage, _osc
from quillmere.cli import decode_lines, dump_lines, infer_value, main, parse_values
from quillmere.udp import OscServer

QUILLMERE = [sys.executable, "-m", "quillmere"]
ARRIVAL = 0xEECB4DA6_B130AD46  # an NTP time tag that stands for "now" in dump_lines


def bundle(timetag: int, *elements: bytes) -> bytes:
    return b"#bundle\x00" + timetag.to_bytes(8, "big") + b"".join(
        len(element).to_bytes(4, "big") + element for element in elements
    )


def run_main(argv: list[str], capsysbinary: pytest.CaptureFixture[bytes]) -> tuple[int, bytes, str]:
    status = main(argv)
    out, err = capsysbinary.readouterr()
    return status, out, err.decode()


# ---------------------------------------------------------------------------
# encode


@pytest.mark.parametrize(
    "argv, hex_datagram",
    [
        # the worked example of the wire format: /foo 1000 "hi"
        (["/foo", "1000", "hi"], "2f666f6f00000000" "2c697300" "000003e8" "68690000"),
        # inferred types, negative numbers without "--"
        (
            ["/a", "-1", "-0.5", "true", "false", "nil", "x", "1e3"],
            "2f610000" "2c696654464e736600000000" "ffffffff" "bf000000" "78000000" "447a0000",
        ),
        (["/a"], "2f6100002c000000"),
        (["/a", "--", "-x", "-inf"], "2f610000" "2c737300" "2d780000" "2d696e6600000000"),
        # --types: T F N take no value, as in oscsend
        (
            ["--types", "iTfsbFN", "/a", "1", "2.5", "hello", "0102ff"],
            "2f610000" "2c6954667362464e00000000" "00000001" "40200000" "68656c6c6f000000" "000000030102ff00",
        ),
        (["--types", "s", "/a", "12"], "2f610000" "2c730000" "31320000"),
        (["--types", "f", "/a", "3"], "2f610000" "2c660000" "40400000"),
        (["--types", "i", "/a", "-2147483648"], "2f610000" "2c690000" "80000000"),
        (["--types", "b", "/a", ""], "2f610000" "2c620000" "00000000"),
        (["--types", "", "/a"], "2f6100002c000000"),
        # the integer address form
        (["--int-address", "7", "0.5"], "00000007" "2c660000" "3f000000"),
        (["--int-address", "-1"], "ffffffff2c000000"),
    ],
)
def test_encode_writes_hex(argv: list[str], hex_datagram: str, capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    status, out, err = run_main(["encode", *argv], capsysbinary)
    assert (status, err) == (0, "")
    assert out == hex_datagram.encode() + b"\n"


def test_encode_raw_writes_the_bytes(capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    status, out, _ = run_main(["encode", "--raw", "/foo", "1000", "hi"], capsysbinary)
    assert status == 0
    assert out == bytes.fromhex("2f666f6f000000002c697300000003e868690000")


@pytest.mark.parametrize(
    "word, value",
    [
        ("0", 0), ("+5", 5), ("-17", -17), ("2147483647", 2147483647),
        ("0.5", 0.5), ("5.", 5.0), (".5", 0.5), ("-2.5e-3", -0.0025), ("1E3", 1000.0),
        ("true", True), ("false", False), ("nil", None),
        # anything else stays text
        ("True", "True"), ("NIL", "NIL"), ("nan", "nan"), ("inf", "inf"), ("0x10", "0x10"),
        ("1_000", "1_000"), ("1e", "1e"), ("", ""), ("-", "-"), ("/x", "/x"), ("٣", "٣"),
    ],
)
def test_value_inference(word: str, value: Any) -> None:
    inferred = infer_value(word)
    assert inferred == value and type(inferred) is type(value)


def test_types_take_values_in_order_skipping_TFN() -> None:
    assert parse_values(["1", "x", "0.5", "ff00"], "TiNsFfb") == [True, 1, None, "x", False, 0.5, b"\xff\x00"]
    assert parse_values([], "TFN") == [True, False, None]


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "the following arguments are required: COMMAND"),
        (["frob"], "invalid choice: 'frob'"),
        (["encode"], "the following arguments are required: ADDRESS"),
        (["encode", "/a", "99999999999999999999"], "integer '99999999999999999999' does not fit in 64 bits"),
        (["encode", "/a", "-9223372036854775809"], "does not fit in 64 bits"),
        (["encode", "--types", "i", "/a", "1.5"], "value #1 '1.5' for type 'i' is not an integer"),
        (["encode", "--types", "if", "/a", "1", "x"], "value #2 'x' for type 'f' is not a number"),
        (["encode", "--types", "b", "/a", "0g"], "for type 'b' is not hexadecimal bytes"),
        (["encode", "--types", "ii", "/a", "1"], "type 'i' in --types has no value"),
        (["encode", "--types", "T", "/a", "1"], "more values than --types takes: 1"),
        (["encode", "--types", "q", "/a", "1"], "unknown type tag 'q'"),
        (["encode", "--types", "h", "/a", "9223372036854775808"], "integer '9223372036854775808' does not fit in 64 bits"),
        (["encode", "--types", "m", "/a", "0102"], "for type 'm' is not a MIDI message"),
        (["encode", "--types", "c", "/a", "ab"], "for type 'c' is not one character"),
        (["encode", "--types", "t", "/a", "soon"], "for type 't' is not a time tag"),
        (["encode", "--types", "[i", "/a", "1"], "'[' in --types is never closed"),
        (["encode", "--types", "i]", "/a", "1"], "']' in --types closes no array"),
        (["encode", "--int-address", "/a"], "--int-address needs an integer address"),
        (["encode", "--int-address", "4294967295"], "does not fit in 32 bits"),
        (["encode", "/a", "-x"], "unrecognized arguments: -x"),
        # a word that is not valid in the locale's encoding (os.fsdecode of b"\xff")
        (["encode", "/a", "\udcff"], "'\\udcff' is not valid UTF-8 text"),
        (["decode", "--bogus"], "unrecognized arguments: --bogus"),
        (["send", "127.0.0.1", "70000", "/a"], "port 70000 is not between 0 and 65535"),
        (["send", "127.0.0.1", "/a"], "invalid port '/a'"),
        (["send", "127.0.0.1", "9", "/a", "1.5.5", "--types", "i"], "value #1 '1.5.5' for type 'i'"),
        (["dump"], "the following arguments are required: PORT"),
        (["dump", "-1"], "port -1 is not between 0 and 65535"),
    ],
)
def test_wrong_command_line_gives_usage_and_status_2(
    argv: list[str], message: str, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    status, out, err = run_main(argv, capsysbinary)
    assert status == 2
    assert out == b""
    assert err.startswith("usage: quillmere")
    assert message in err


# ---------------------------------------------------------------------------
# decode


NESTED_BUNDLE = bundle(
    0x83AA7E80_80000000,
    _osc.encode_message("/in", 7, b"\x01\x02", [1, [2.5, "x"], []], _osc.encode_message("/x", 1, "é")),
    bundle(1, _osc.encode_message("/deep", True)),
    b"/d\x00\x00,d\x00\x00" + struct.pack(">d", 0.1),
)


@pytest.mark.parametrize(
    "datagram, text",
    [
        (bytes.fromhex("2f666f6f000000002c697300000003e868690000"), '/foo ,is 1000 "hi"\n'),
        (_osc.encode_message("/t", True, False, None), "/t ,TFN true false nil\n"),
        (_osc.encode_message("/e"), "/e ,\n"),
        # single-precision floats in their shortest form
        (
            _osc.encode_message("/f", 3.14, 0.1, 1e20, float("nan"), -0.0, float("-inf"), 16777217.0),
            "/f ,fffffff 3.14 0.1 1e+20 nan -0.0 -inf 16777216.0\n",
        ),
        (b"/d\x00\x00,dd\x00" + struct.pack(">dd", 0.1, -1e300), "/d ,dd 0.1 -1e+300\n"),
        (_osc.encode_message("/s", 'say "hi"\n', "é", ""), '/s ,sss "say \\"hi\\"\\n" "é" ""\n'),
        (_osc.encode_message("/b", b"\x00\xff", b""), "/b ,bb <00ff> <>\n"),
        (_osc.encode_message("/arr", [1, ["x", []]], 2), '/arr ,[i[s[]]]i [1 ["x" []]] 2\n'),
        (
            NESTED_BUNDLE,
            "#bundle 83aa7e80.80000000 1970-01-01T00:00:00.500000Z\n"
            '  /in ,ib[i[fs][]]b 7 <0102> [1 [2.5 "x"] []] <2f7800002c69730000000001c3a90000>\n'
            '    /x ,is 1 "é"\n'
            "  #bundle immediately\n"
            "    /deep ,T true\n"
            "  /d ,d 0.1\n",
        ),
        (bundle(1), "#bundle immediately\n"),
        (bundle(0), "#bundle 00000000.00000000 1900-01-01T00:00:00.000000Z\n"),
    ],
    ids=["ints-strings", "TFN", "no-args", "floats", "doubles", "strings", "blobs", "arrays", "bundle",
         "empty-bundle", "timetag-0"],
)
def test_decode_prints(datagram: bytes, text: str, tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    path = tmp_path / "datagram.osc"
    path.write_bytes(datagram)
    status, out, err = run_main(["decode", str(path)], capsysbinary)
    assert (status, err) == (0, "")
    assert out.decode("utf-8") == text


def test_decode_reads_hex_from_stdin(monkeypatch: pytest.MonkeyPatch, capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    hex_text = b"2f666f6f 00000000\n2c697300 000003e8\n  68690000\n"
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(hex_text)))
    status, out, _ = run_main(["decode", "--hex"], capsysbinary)
    assert (status, out) == (0, b'/foo ,is 1000 "hi"\n')


@pytest.mark.parametrize(
    "data, hex_input, message",
    [
        (b"garbage", False, "not an OSC datagram (7 bytes): OSC string missing null terminator"),
        (b"", False, "not an OSC datagram (0 bytes): OSC string missing null terminator"),
        (b"/a\x00\x00,i\x00\x00\x00\x00", False, "payload too small for type tags"),
        (b"/a\x00\x00,q\x00\x00" + bytes(8), False, "Unable to parse type 'q'"),
        (b"/a\x00\x00,h\x00\x00" + bytes(4), False, "truncated int64"),
        (b"/a\x00\x00,c\x00\x00\x00\x00\xd8\x00", False, "OSC char 0xd800 is not a character"),
        (b"2f6100002c000000", False, "OSC string missing null terminator; it looks like hex text: add --hex"),
        (b"#bundle\x00\x00", False, "truncated bundle timestamp"),
        (bundle(1, b"/a\x00\x00,i\x00\x00")[:-1], False, "truncated bundle element"),
        (b"2f61 zz", True, "input is not hexadecimal"),
        (b"2f6", True, "input is not hexadecimal"),
    ],
)
def test_decode_of_a_malformed_datagram_fails_with_a_message(
    data: bytes, hex_input: bool, message: str, tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    path = tmp_path / "bad"
    path.write_bytes(data)
    status, out, err = run_main(["decode", *(["--hex"] if hex_input else []), str(path)], capsysbinary)
    assert status == 1
    assert out == b""
    assert err.startswith("quillmere decode: error: ") and err.endswith(f"{message}\n")
    assert err.count("\n") == 1


def test_decode_of_a_missing_file(tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    status, _, err = run_main(["decode", str(tmp_path / "absent")], capsysbinary)
    assert status == 1
    assert "cannot read" in err and "No such file" in err


def test_decode_lines_follow_the_decoder_on_blobs() -> None:
    # The decoder reads a blob that holds a message as a nested message, and
    # keeps a blob that holds none as bytes; only the first gets nested lines.
    inner = _osc.encode_message("/x", 1)
    datagram = _osc.encode_message("/m", inner, b"\x01\x02\x03")
    assert decode_lines(datagram) == [
        f"/m ,bb <{inner.hex()}> <010203>",
        "  /x ,i 1",
    ]


# ---------------------------------------------------------------------------
# Through a real process: python -m quillmere


def test_encode_raw_piped_into_decode() -> None:
    encode = subprocess.run(
        [*QUILLMERE, "encode", "--raw", "/synth/freq", "440", "0.5", "sine", "true", "nil", "-3"],
        capture_output=True, timeout=30, check=True,
    )
    decode = subprocess.run([*QUILLMERE, "decode"], input=encode.stdout, capture_output=True, timeout=30)
    assert decode.returncode == 0, decode.stderr
    assert decode.stdout.decode() == '/synth/freq ,ifsTNi 440 0.5 "sine" true nil -3\n'


def test_decode_of_garbage_in_a_process() -> None:
    result = subprocess.run([*QUILLMERE, "decode"], input=b"\x01\x02", capture_output=True, timeout=30)
    assert result.returncode == 1
    assert result.stdout == b""
    assert b"OSC string missing null terminator" in result.stderr
    assert b"Traceback" not in result.stderr


def test_usage_error_in_a_process() -> None:
    result = subprocess.run([*QUILLMERE, "encode", "--types", "q", "/a"], capture_output=True, timeout=30)
    assert result.returncode == 2
    assert result.stderr.startswith(b"usage: quillmere encode")


def test_send_reaches_a_server() -> None:
    received: queue.Queue[Any] = queue.Queue()
    with OscServer("127.0.0.1", 0, lambda packet, sender: received.put(packet)) as server:
        thread = threading.Thread(target=server.serve_forever, args=(0.2,), daemon=True)
        thread.start()
        try:
            port = server.server_address[1]
            result = subprocess.run(
                [*QUILLMERE, "send", "127.0.0.1", str(port), "/a", "1000", "-0.5", "hi", "true", "nil"],
                capture_output=True, timeout=30,
            )
            assert result.returncode == 0, result.stderr
            assert received.get(timeout=WAIT) == OscMessage("/a", 1000, -0.5, "hi", True, None)
        finally:
            server.shutdown(timeout=WAIT)
            thread.join(WAIT)


# ---------------------------------------------------------------------------
# dump: lines in oscdump's format


@pytest.mark.parametrize(
    "datagram, line",
    [
        (
            _osc.encode_message("/a", 1000, 0.5, "hi", True, False, None, b"\x00\x01\xff"),
            b'eecb4da6.b130ad46 /a ifsTFNb 1000 0.500000 "hi" #T #F Nil [3b 00 0x1 0xff]',
        ),
        # no arguments: oscdump still writes the space before the (empty) type tags
        (_osc.encode_message("/a"), b"eecb4da6.b130ad46 /a "),
        (_osc.encode_message("/i", -1, 2147483647, -2147483648), b"eecb4da6.b130ad46 /i iii -1 2147483647 -2147483648"),
        (
            _osc.encode_message("/f", 1e20, -1e-7, 0.0000015, -0.0, float("inf"), float("-inf"), float("nan")),
            b"eecb4da6.b130ad46 /f fffffff 100000002004087734272.000000 -0.000000 0.000002 -0.000000 inf -inf nan",
        ),
        # NaN's sign shows as C's printf shows it
        (
            b"/n\x00\x00,fd\x00" + bytes.fromhex("ffc00000") + struct.pack(">d", 0.1),
            b"eecb4da6.b130ad46 /n fd -nan 0.100000",
        ),
        (
            _osc.encode_message("/b", b"", bytes(range(12)), bytes(13)),
            b"eecb4da6.b130ad46 /b bbb [0b ] [12b 00 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb] [13 byte blob]",
        ),
        # a blob is shown as bytes, even one that holds a message
        (
            _osc.encode_message("/nested", _osc.encode_message("/x", 1)),
            b"eecb4da6.b130ad46 /nested b [12b 0x2f 0x78 00 00 0x2c 0x69 00 00 00 00 00 0x1]",
        ),
        # strings are written as they are, UTF-8 and quotes included
        (_osc.encode_message("/s", 'a "q"', "é", ""), b'eecb4da6.b130ad46 /s sss "a "q"" "\xc3\xa9" ""'),
        (_osc.encode_message("/arr", [1, ["x"], []], 2), b'eecb4da6.b130ad46 /arr [i[s][]]i [1 ["x"] []] 2'),
    ],
    ids=["all-types", "no-args", "ints", "floats", "nan-sign-double", "blobs", "nested-blob", "strings", "arrays"],
)
def test_dump_line(datagram: bytes, line: bytes) -> None:
    assert dump_lines(datagram, ARRIVAL) == [line + b"\n"]


def test_dump_prints_the_messages_of_bundles_flat_with_their_time_tags() -> None:
    a = _osc.encode_message("/a", 1)
    b = _osc.encode_message("/b", "x")
    datagram = bundle(0x83AA7E81_80000000, a, bundle(1, b), bundle(0x83AA7E82_00000000, a, b), bundle(5), b)
    assert dump_lines(datagram, ARRIVAL) == [
        b"83aa7e81.80000000 /a i 1\n",
        b'eecb4da6.b130ad46 /b s "x"\n',  # a bundle to run immediately shows the time of arrival
        b"83aa7e82.00000000 /a i 1\n",
        b'83aa7e82.00000000 /b s "x"\n',
        b'83aa7e81.80000000 /b s "x"\n',
    ]
    assert dump_lines(bundle(1, a), ARRIVAL) == [b"eecb4da6.b130ad46 /a i 1\n"]
    assert dump_lines(bundle(1), ARRIVAL) == []


@pytest.mark.parametrize("datagram", [b"garbage", b"/a\x00\x00,i\x00\x00\x00", bundle(1, b"/a\x00\x00")[:-2]])
def test_dump_lines_refuses_what_does_not_decode(datagram: bytes) -> None:
    with pytest.raises(OscError):
        dump_lines(datagram, ARRIVAL)


@pytest.mark.parametrize(
    "match, printed",
    [
        ("/1/fader*", ["/1/fader1", "/1/fader22"]),  # two different patterns never match
        ("/1/fader1", ["/1/fader1", "/1/*"]),  # an incoming pattern matches the literal --match
        ("/1/{fader1,toggle1}", ["/1/fader1", "/1/toggle1"]),
        ("//toggle1", ["/1/toggle1", "/2/toggle1"]),
        ("/1/*", ["/1/fader1", "/1/fader22", "/1/toggle1", "/1/*"]),  # and the same pattern
        ("/1", []),
    ],
)
def test_dump_lines_match(match: str, printed: list[str]) -> None:
    addresses = ["/1/fader1", "/1/fader22", "/1/toggle1", "/2/toggle1", "/1/*"]
    datagram = bundle(1, *(_osc.encode_message(address) for address in addresses))
    lines = dump_lines(datagram, ARRIVAL, match)
    assert [line.split(b" ")[1].decode() for line in lines] == printed


def test_dump_lines_without_arrival_uses_the_clock() -> None:
    line = dump_lines(_osc.encode_message("/a"))[0]
    match = re.fullmatch(rb"([0-9a-f]{8})\.([0-9a-f]{8}) /a \n", line)
    assert match is not None
    assert abs(int(match.group(1), 16) - 2208988800 - time.time()) < 60


# ---------------------------------------------------------------------------
# dump as a process


def _sigint_default() -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@dataclass
class DumpProcess:
    process: subprocess.Popen[bytes]
    out: LineReader
    err: LineReader
    port: int


@contextmanager
def quillmere_dump(*options: str) -> Iterator[DumpProcess]:
    # A process started with SIGINT ignored keeps ignoring it (Python installs
    # its Ctrl-C handler only where SIGINT is not ignored); give it the default.
    inherit_ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    process = subprocess.Popen(
        [*QUILLMERE, "dump", "--host", "127.0.0.1", *options, "0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=_sigint_default if inherit_ignored else None,
    )
    try:
        assert process.stdout is not None and process.stderr is not None
        out, err = LineReader(process.stdout), LineReader(process.stderr)
        first = err.get()
        match = re.fullmatch(rb"quillmere dump: listening on 127\.0\.0\.1:(\d+)\n", first)
        assert match is not None, first
        yield DumpProcess(process, out, err, int(match.group(1)))
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(WAIT)
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()


def _send(port: int, datagram: bytes) -> int:
    """Send one datagram to 127.0.0.1:port; returns the sending port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.sendto(datagram, ("127.0.0.1", port))
        return int(sock.getsockname()[1])


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is a POSIX signal")
def test_dump_process_reports_bad_datagrams_goes_on_and_ends_on_ctrl_c() -> None:
    with quillmere_dump() as dump:
        _send(dump.port, _osc.encode_message("/first", 1))
        assert re.fullmatch(rb"[0-9a-f]{8}\.[0-9a-f]{8} /first i 1\n", dump.out.get())

        sender = _send(dump.port, b"garbage")
        assert dump.err.get() == (
            f"quillmere: bad OSC datagram from 127.0.0.1:{sender} (7 bytes): "
            "OSC string missing null terminator\n"
        ).encode()

        _send(dump.port, bundle(0x83AA7E81_80000000, _osc.encode_message("/b", "x"), _osc.encode_message("/c")))
        assert dump.out.get() == b'83aa7e81.80000000 /b s "x"\n'
        assert dump.out.get() == b"83aa7e81.80000000 /c \n"

        dump.process.send_signal(signal.SIGINT)
        assert dump.process.wait(WAIT) == 0
        assert dump.err.rest() == b""  # no traceback, no "KeyboardInterrupt"
        assert dump.out.rest() == b""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is a POSIX signal")
def test_dump_process_prints_only_what_matches() -> None:
    with quillmere_dump("--match", "/1/fader*") as dump:
        for address in ["/1/toggle1", "/1/fader1", "/2/fader1", "/1/fader2"]:
            _send(dump.port, _osc.encode_message(address, 1))
        assert dump.out.get().endswith(b" /1/fader1 i 1\n")
        assert dump.out.get().endswith(b" /1/fader2 i 1\n")
        dump.process.send_signal(signal.SIGINT)
        assert dump.process.wait(WAIT) == 0
        assert dump.out.rest() == b""


def test_dump_refuses_a_malformed_match_pattern(capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    status, _out, err = run_main(["dump", "--match", "/1/[fader", "0"], capsysbinary)
    assert status == 2
    assert "--match '/1/[fader' is not a valid OSC address pattern" in err


def test_dump_on_a_port_in_use_fails_with_a_message() -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        result = subprocess.run(
            [*QUILLMERE, "dump", "--host", "127.0.0.1", str(port)], capture_output=True, timeout=30,
            stdin=subprocess.DEVNULL,
        )
    assert result.returncode == 1
    assert result.stderr.startswith(b"quillmere dump: error: cannot listen on 127.0.0.1 port")
    assert b"Traceback" not in result.stderr


def test_python_dash_m_and_main_agree(capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    result = subprocess.run([*QUILLMERE, "encode", "/foo", "1000", "hi"], capture_output=True, timeout=30)
    status, out, _ = run_main(["encode", "/foo", "1000", "hi"], capsysbinary)
    assert (result.returncode, result.stdout) == (status, out)


# ---------------------------------------------------------------------------
# OSC URLs


@pytest.mark.parametrize(
    "argv, expanded",
    [
        (["send", "osc.udp://127.0.0.1:9000", "/a", "1"], ["send", "127.0.0.1", "9000", "/a", "1"]),
        (["send", "osc.tcp://[::1]:9000/", "/a"], ["send", "--tcp", "::1", "9000", "/a"]),
        (["send", "--types", "i", "osc.udp://h:1", "/a", "1"], ["send", "--types", "i", "h", "1", "/a", "1"]),
        (["dump", "osc.udp://:9000"], ["dump", "9000"]),
        (["dump", "--match", "/a", "osc.tcp://[::]:9000"], ["dump", "--match", "/a", "--tcp", "--host", "::", "9000"]),
        # only the first positional word may be a URL
        (["send", "h", "1", "/a", "osc.udp://x:1"], ["send", "h", "1", "/a", "osc.udp://x:1"]),
        (["encode", "osc.udp://x:1"], ["encode", "osc.udp://x:1"]),
    ],
)
def test_urls_stand_for_host_port_and_tcp(argv: list[str], expanded: list[str]) -> None:
    from quillmere.cli import _expand_url

    assert _expand_url(argv) == expanded


@pytest.mark.parametrize(
    "url, reason",
    [
        ("osc.udp://host", "is not an OSC URL"),
        ("osc.sctp://host:1", "is not an OSC URL"),
        ("osc.udp://::1:9000", "is not an OSC URL"),  # an IPv6 host needs brackets
        ("osc.udp://h:70000", "is not between 0 and 65535"),
    ],
)
def test_bad_urls_are_a_wrong_command_line(
    url: str, reason: str, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    status, _out, err = run_main(["send", url, "/a"], capsysbinary)
    assert status == 2 and reason in err


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is a POSIX signal")
@pytest.mark.parametrize("framing", ["size", "slip"])
def test_send_and_dump_over_tcp(framing: str) -> None:
    with quillmere_dump("--tcp") as dump:
        url = f"osc.tcp://127.0.0.1:{dump.port}"
        result = subprocess.run(
            [*QUILLMERE, "send", "--framing", framing, url, "/tcp", "1", "two"],
            capture_output=True, timeout=30, stdin=subprocess.DEVNULL,
        )
        assert result.returncode == 0, result.stderr
        assert re.fullmatch(rb'[0-9a-f]{8}\.[0-9a-f]{8} /tcp is 1 "two"\n', dump.out.get())
        dump.process.send_signal(signal.SIGINT)
        assert dump.process.wait(WAIT) == 0


def test_send_over_tcp_to_a_closed_port_fails_with_a_message(capsysbinary: pytest.CaptureFixture[bytes]) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]  # bound, not listening: connections are refused
        status, _out, err = run_main(["send", "--tcp", "127.0.0.1", str(port), "/a"], capsysbinary)
    assert status == 1 and f"cannot send to 127.0.0.1 port {port}" in err


# -- what reaches the terminal -------------------------------------------------------


ESC = "\x1b[2J"  # clears the screen


@pytest.mark.parametrize(
    "datagram, dumped, decoded",
    [
        (
            _osc.encode_message(f"/a{ESC}\n/b", f"x{ESC}\r", "é ok"),
            b'eecb4da6.b130ad46 /a\\x1b[2J\\x0a/b ss "x\\x1b[2J\\x0d" "\xc3\xa9 ok"',
            '/a\\x1b[2J\\x0a/b ,ss "x\\u001b[2J\\r" "é ok"',
        ),
        (  # a C1 control (CSI) and a byte that is not UTF-8, in a symbol and a char
            b"/c\x00\x00,Sc\x00" + "\u009b1m".encode() + b"\x00\x00\x00\x00" + struct.pack(">I", 0x07),
            b"eecb4da6.b130ad46 /c Sc '\\x9b1m '\\x07'",
            "/c ,Sc '\\x9b1m '\\x07'",
        ),
    ],
    ids=["escape-and-newline", "c1-and-char"],
)
def test_control_characters_from_the_network_are_escaped(datagram: bytes, dumped: bytes, decoded: str) -> None:
    assert dump_lines(datagram, ARRIVAL) == [dumped + b"\n"]
    assert decode_lines(datagram) == [decoded]


def test_an_error_that_quotes_a_control_character_is_escaped(
    tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    path = tmp_path / "bad"
    path.write_bytes(b"/a\x00\x00,\x1b\x00\x00")
    status, _, err = run_main(["decode", str(path)], capsysbinary)
    assert status == 1 and "\x1b" not in err
    assert err.endswith("Unable to parse type '\\x1b'\n")


@pytest.mark.parametrize("depth", [1000, 60_000])
def test_arrays_of_any_depth_are_printed(depth: int) -> None:
    tags = "," + "[" * depth + "i" + "]" * depth
    datagram = b"/d\x00\x00" + tags.encode() + b"\x00" * (4 - len(tags) % 4) + struct.pack(">i", 7)
    [line] = dump_lines(datagram, ARRIVAL)
    assert line.endswith(b" " + b"[" * depth + b"7" + b"]" * depth + b"\n")
    [text] = decode_lines(datagram)
    assert text.endswith(" " + "[" * depth + "7" + "]" * depth)
    message = OscMessage.from_datagram(datagram)
    assert message == OscMessage.from_datagram(datagram)
    assert repr(message).endswith("[" * depth + "7" + "]" * depth + ")")
