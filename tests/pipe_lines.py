"""Reading a child process's output line by line, with every wait bounded."""

from __future__ import annotations

import queue
import threading
from typing import IO, Optional

WAIT = 5.0  # seconds; every wait on a process or a socket is bounded by this


class LineReader:
    """Reads a pipe's lines on a thread, so that a test can wait for each with a timeout."""

    def __init__(self, stream: IO[bytes]) -> None:
        self._lines: queue.Queue[bytes] = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream: IO[bytes]) -> None:
        for line in iter(stream.readline, b""):
            self._lines.put(line)
        self._lines.put(b"")  # end of stream

    def get(self, timeout: float = WAIT) -> bytes:
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output within {timeout} s") from None

    def poll(self, timeout: float) -> Optional[bytes]:
        """The next line, or None if none came within the timeout."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def rest(self) -> bytes:
        """Everything up to the end of the stream (call once the process has ended)."""
        self._thread.join(WAIT)
        chunks = []
        while not self._lines.empty():
            chunks.append(self._lines.get_nowait())
        return b"".join(chunks)
