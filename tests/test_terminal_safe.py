"""What reaches a terminal from the network or a failed command: every
character that moves the cursor, rewrites a line, reorders what is shown
(bidi controls) or breaks a line is escaped, the same way in `dump`,
`decode`, the default error report and the command line's errors."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from quillmere import _osc
from quillmere.cli import decode_lines, dump_lines, main
from quillmere.exceptions import OscError
from quillmere.receiver import report_bad_datagram, terminal_text

# Each row: a character, as dump, decode (outside strings), the reports and
# terminal_text write it, and as decode writes it inside a string (JSON).
CHARACTERS = [
    ("\x1b", "\\x1b", "\\u001b"),  # ESC: C0
    ("\n", "\\x0a", "\\n"),
    ("\x7f", "\\x7f", "\\u007f"),  # DEL
    ("\x85", "\\x85", "\\u0085"),  # NEL: C1
    ("\x9b", "\\x9b", "\\u009b"),  # CSI: C1
    ("\u061c", "\\u061c", "\\u061c"),  # Arabic letter mark
    ("\u200e", "\\u200e", "\\u200e"),  # left-to-right mark
    ("\u200f", "\\u200f", "\\u200f"),  # right-to-left mark
    ("\u202a", "\\u202a", "\\u202a"),  # left-to-right embedding
    ("\u202d", "\\u202d", "\\u202d"),  # left-to-right override
    ("\u202e", "\\u202e", "\\u202e"),  # right-to-left override
    ("\u2066", "\\u2066", "\\u2066"),  # left-to-right isolate
    ("\u2069", "\\u2069", "\\u2069"),  # pop directional isolate
    ("\u2028", "\\u2028", "\\u2028"),  # line separator
    ("\u2029", "\\u2029", "\\u2029"),  # paragraph separator
    # Printable text stays as it is.
    ("é", "é", "é"),
    ("\u00a0", "\u00a0", "\u00a0"),  # no-break space: shown, moves nothing
    ("\u2030", "\u2030", "\u2030"),  # per mille, just past the separators and overrides
    ("\u202f", "\u202f", "\u202f"),  # narrow no-break space, between the overrides and the isolates
    ("🎛", "🎛", "🎛"),
]
IDS = [f"U+{ord(c[0]):04X}" for c in CHARACTERS]
ARRIVAL = 0xEECB4DA6_B130AD46


@pytest.mark.parametrize("char, shown, in_json", CHARACTERS, ids=IDS)
def test_dump_and_decode_golden(char: str, shown: str, in_json: str) -> None:
    datagram = _osc.encode_message(f"/a{char}", f"x{char}y")
    symbol = b"/s\x00\x00,S\x00\x00" + f"q{char}".encode() + b"\x00" * (4 - len(f"q{char}".encode()) % 4)
    assert dump_lines(datagram, ARRIVAL) == [f'eecb4da6.b130ad46 /a{shown} s "x{shown}y"\n'.encode()]
    assert dump_lines(symbol, ARRIVAL) == [f"eecb4da6.b130ad46 /s S 'q{shown}\n".encode()]
    [line] = decode_lines(datagram)
    assert line == f'/a{shown} ,s "x{in_json}y"'
    # decode's strings stay JSON: they read back as the string sent.
    assert json.loads(line.split(" ", 2)[2]) == f"x{char}y"
    assert decode_lines(symbol) == [f"/s ,S 'q{shown}"]


@pytest.mark.parametrize("char, shown, in_json", CHARACTERS, ids=IDS)
def test_default_error_report_golden(char: str, shown: str, in_json: str, capsys: pytest.CaptureFixture[str]) -> None:
    report_bad_datagram(b"12345", ("127.0.0.1", 9000), OscError(f"no handler for /a{char}"))
    _, err = capsys.readouterr()
    assert err == f"quillmere: bad OSC datagram from 127.0.0.1:9000 (5 bytes): no handler for /a{shown}\n"


@pytest.mark.parametrize("char, shown, in_json", CHARACTERS, ids=IDS)
def test_command_line_error_golden(
    char: str, shown: str, in_json: str, tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    missing = tmp_path / f"in{char}put"
    assert main(["decode", str(missing)]) == 1
    out, err = capsysbinary.readouterr()
    assert out == b""
    assert err.decode() == f"quillmere decode: error: cannot read {tmp_path}/in{shown}put: No such file or directory\n"


@pytest.mark.parametrize(
    "datagram, reason",
    [
        (b"/a\x00\x00,\x7f\x00\x00", "Unable to parse type '\\x7f'"),  # DEL in the type tags
        (b"/a\x00\x00,\x9b\x00\x00", "Unable to parse type '\\x9b'"),
    ],
)
def test_decode_error_from_the_datagram_golden(
    datagram: bytes, reason: str, tmp_path: Path, capsysbinary: pytest.CaptureFixture[bytes]
) -> None:
    path = tmp_path / "bad"
    path.write_bytes(datagram)
    assert main(["decode", str(path)]) == 1
    _, err = capsysbinary.readouterr()
    assert err.decode() == f"quillmere decode: error: not an OSC datagram ({len(datagram)} bytes): {reason}\n"


def test_stray_bytes_and_backslashes() -> None:
    # Bytes that are not UTF-8 (text decoded with surrogateescape) show as
    # \xNN; a backslash is left alone, so escaping twice changes nothing.
    text = b"\\x\xfe\x1b\xe2\x80\xae".decode("utf-8", "surrogateescape")
    assert terminal_text(text) == "\\x\\xfe\\x1b\\u202e"
    assert terminal_text(terminal_text(text)) == terminal_text(text)
    # In JSON, every one becomes \uNNNN, which JSON reads back.
    assert terminal_text('"\u202e\x7f\x85"', json=True) == '"\\u202e\\u007f\\u0085"'
    assert json.loads(terminal_text('"\u202e\x7f\x85"', json=True)) == "\u202e\x7f\x85"
