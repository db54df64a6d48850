"""Memory running out raises MemoryError, on the first call on a thread too, and
the command line reports it as an error, in a child process under a memory limit."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

if os.environ.get("QUILLMERE_SANITIZED"):
    pytest.skip("AddressSanitizer reserves more address space than any limit allows", allow_module_level=True)
resource = pytest.importorskip("resource")

LIMIT = 512 << 20  # address space, bytes
TAGS = 12 * 1024 * 1024  # each "[" makes a list: far more memory than LIMIT


def write_input(path: Path, tag: bytes) -> Path:
    # Arrays are closed again: the package's readers refuse one left open
    # before reading anything.
    tags = tag * TAGS + (b"]" * TAGS if tag == b"[" else b"")
    path.write_bytes(b"/d\x00\x00," + tags + b"\x00" * (4 - (len(tags) + 1) % 4))
    return path


def run_limited(code: str, *argv: str) -> subprocess.CompletedProcess[str]:
    prelude = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *argv],
        capture_output=True, text=True, timeout=120,
    )


@pytest.mark.parametrize(
    "code",
    [
        # The first C++ exception of the process, on the main thread.
        """
        import sys
        from quillmere import _osc
        data = open(sys.argv[1], "rb").read()
        try:
            _osc.decode_message(data)
        except MemoryError:
            print("MemoryError")
        """,
        # The first call on a new thread, through the classes' native reader.
        """
        import sys, threading
        from quillmere import OscMessage
        data = open(sys.argv[1], "rb").read()
        def read():
            try:
                OscMessage.from_datagram(data)
            except MemoryError:
                print("MemoryError")
        thread = threading.Thread(target=read)
        thread.start()
        thread.join()
        """,
    ],
    ids=["decode_message", "from_datagram-on-a-new-thread"],
)
def test_memory_exhaustion_raises_memory_error(code: str, tmp_path: Path) -> None:
    result = run_limited(code, str(write_input(tmp_path / "deep.osc", b"[")))
    assert (result.returncode, result.stdout) == (0, "MemoryError\n"), result.stderr[-2000:]


@pytest.mark.parametrize("tag", [b"[", b"T"], ids=["arrays", "true-values"])
def test_the_command_line_reports_memory_exhaustion(tag: bytes, tmp_path: Path) -> None:
    code = "import sys\nfrom quillmere.cli import main\nsys.exit(main(sys.argv[1:]))"
    result = run_limited(code, "decode", str(write_input(tmp_path / "big.osc", tag)))
    assert result.returncode == 1, result.stderr[-2000:]
    assert result.stderr == "quillmere decode: error: out of memory\n"
    assert result.stdout == ""
