"""Reading a recording's bytes with their positions, never more than asked at once."""

from __future__ import annotations

from typing import IO, Optional


class RecordingError(ValueError):
    """A recording that cannot be read: truncated, corrupted or not a recording.

    Attributes:
        position: Where in the file: a byte offset, or a line number for
            oscdump text (see ``unit``).
        unit: ``"byte"`` or ``"line"``.
        name: The file's name, or None.
    """

    def __init__(self, reason: str, position: int, unit: str = "byte", name: Optional[str] = None) -> None:
        where = f"line {position}" if unit == "line" else f"byte {position}"
        super().__init__(f"{name}: {where}: {reason}" if name else f"{where}: {reason}")
        self.reason = reason
        self.position = position
        self.unit = unit
        self.name = name


# Bytes read at once when a record says it is larger: a file that claims a
# 4 GiB record costs only what it really holds before it is found short.
_CHUNK = 1 << 20


class Source:
    """A binary file read forward, with the offset of what comes next.

    ``prefix`` holds bytes already read from the file's start (to find its format).
    """

    def __init__(self, file: IO[bytes], name: Optional[str], prefix: bytes = b"") -> None:
        self.file = file
        self.name = name
        self.prefix = prefix
        self.offset = 0

    def error(self, reason: str, position: Optional[int] = None) -> RecordingError:
        return RecordingError(reason, self.offset if position is None else position, "byte", self.name)

    def read_up_to(self, n: int) -> bytes:
        """At most ``n`` bytes; fewer only at the end of the file."""
        parts = []
        if self.prefix:
            parts.append(self.prefix[:n])
            self.prefix = self.prefix[n:]
            n -= len(parts[0])
        while n > 0:
            chunk = self.file.read(min(n, _CHUNK))
            if not chunk:
                break
            parts.append(chunk)
            n -= len(chunk)
        data = b"".join(parts)
        self.offset += len(data)
        return data

    def read(self, n: int, what: str) -> bytes:
        """Exactly ``n`` bytes of ``what``, or a RecordingError naming where it was cut short."""
        start = self.offset
        data = self.read_up_to(n)
        if len(data) < n:
            raise self.error(f"the file ends inside {what}: {n} bytes needed, {len(data)} left", start)
        return data

    def at_end(self) -> bool:
        if self.prefix:
            return False
        self.prefix = self.file.read(1)
        return not self.prefix


class Prefixed:
    """A binary file's lines, after ``prefix``: bytes already read from its start."""

    def __init__(self, prefix: bytes, file: IO[bytes]) -> None:
        self.prefix = prefix
        self.file = file

    def readline(self, limit: int) -> bytes:
        prefix = self.prefix
        if not prefix:
            return self.file.readline(limit)
        end = prefix.find(b"\n", 0, limit)
        if end >= 0:
            self.prefix = prefix[end + 1:]
            return prefix[:end + 1]
        self.prefix = b""
        if len(prefix) >= limit:
            self.prefix = prefix[limit:]
            return prefix[:limit]
        return prefix + self.file.readline(limit - len(prefix))
