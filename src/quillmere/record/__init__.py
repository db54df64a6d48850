"""Recording OSC traffic, reading recordings back and replaying them.

A recording is a sequence of :class:`Record`: each packet as it arrived,
with its arrival time and its sender.

Three file formats are read and written: ``"raw"`` (every byte and the
arrival time to the nanosecond), ``"pcapng"`` (a packet capture that
Wireshark reads; classic pcap is read too) and ``"oscdump"`` (the text lines
of liblo's oscdump). :func:`read_recording` yields a file's Records and
finds the format from its first bytes; :func:`check_recording` reads a whole
file first, so that nothing of a damaged one is used.
"""

from __future__ import annotations

import os
from typing import IO, Any, Iterator, NamedTuple, Optional, Union

from ._source import RecordingError, Source

__all__ = ["Record", "RecordingError", "RecordingInfo", "FORMATS", "read_recording", "check_recording",
           "detect_format", "Recorder"]

FORMATS = ("raw", "pcapng", "oscdump")


class Record(NamedTuple):
    """One packet of a recording.

    Attributes:
        time: Arrival time in POSIX seconds.
        sender: The sender's socket address, or None where the file does
            not say (oscdump text lines).
        packet: The packet's bytes as they arrived: a message, a bundle
            kept whole, or whatever a hostile sender sent.
    """

    time: float
    sender: Optional[tuple]
    packet: bytes


class RecordingInfo(NamedTuple):
    """What check_recording() found in a whole file."""

    format: str
    records: int
    first: Optional[float]  # the first record's time, None for an empty recording
    last: Optional[float]  # the last record's time
    largest: int  # the largest packet's size in bytes


PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]


def detect_format(first_bytes: bytes) -> str:
    """The format of a recording that starts with ``first_bytes`` (9 are enough).

    Raises:
        RecordingError: For bytes that start none of them.
    """
    from . import pcap, raw

    if first_bytes.startswith(raw.MAGIC[: len(first_bytes)]) and first_bytes:
        return "raw"
    if first_bytes[:4] == pcap.PCAPNG_MAGIC or first_bytes[:4] in pcap.PCAP_MAGICS:
        return "pcapng"
    head = first_bytes[:9]
    if len(head) == 9 and head[8:9] == b"." and all(c in b"0123456789abcdefABCDEF" for c in head[:8]):
        return "oscdump"
    raise RecordingError("not a recording: neither raw, pcapng, pcap nor oscdump text", 0)


def _open(file: IO[bytes], name: Optional[str], format: Optional[str], skip_other: bool) -> tuple[str, Iterator[Record]]:
    """The format of a file open for reading, and its Records."""
    first = file.read(9)
    if format is None:
        try:
            format = detect_format(first)
        except RecordingError as exc:
            raise RecordingError(exc.reason, 0, "byte", name) from None
    if format == "raw":
        from . import raw

        return format, raw.records(Source(file, name, first))
    if format in ("pcapng", "pcap"):
        from . import pcap

        return "pcapng", pcap.records(Source(file, name, first), skip_other)
    if format == "oscdump":
        from . import oscdump
        from ._source import Prefixed

        return format, oscdump.records(Prefixed(first, file), name)
    raise ValueError(f"format {format!r} is not one of {', '.join(FORMATS)}")


def read_recording(path_or_file: PathOrFile, format: Optional[str] = None, *, skip_other: bool = False) -> Iterator[Record]:
    """Yield the Records of a recording, one at a time.

    Memory is bounded by the largest record, never by the file. An error
    stops the iteration where it is met, after the records before it: to
    use nothing of a damaged file, call check_recording() first.

    Args:
        path_or_file: A path, or a binary file open for reading.
        format: ``"raw"``, ``"pcapng"`` (pcap too) or ``"oscdump"``; None:
            from the file's first bytes.
        skip_other: In a capture, skip the frames that hold no OSC over UDP
            instead of raising (a capture quillmere wrote keeps every UDP
            datagram either way: each is a packet a server received).

    Raises:
        RecordingError: For a truncated, corrupted or hostile file; it
            names the byte offset (or the line, for oscdump text).
        ValueError: For an unknown format.
    """
    if hasattr(path_or_file, "read"):
        yield from _open(path_or_file, _name(path_or_file), format, skip_other)[1]  # type: ignore[arg-type]
        return
    name = os.fspath(path_or_file)  # type: ignore[arg-type]
    with open(name, "rb") as file:
        yield from _open(file, name, format, skip_other)[1]


def _name(file: Any) -> Optional[str]:
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else None


def check_recording(path_or_file: PathOrFile, format: Optional[str] = None, *, skip_other: bool = False) -> RecordingInfo:
    """Read a whole recording and say what is in it, or raise where it is damaged.

    Replay a file only after this returns, and nothing of a damaged one
    goes out. A file object is read to its end (seek it back to read again).

    Raises:
        RecordingError: As read_recording() does, for the first fault.
    """
    if hasattr(path_or_file, "read"):
        return _summary(*_open(path_or_file, _name(path_or_file), format, skip_other))  # type: ignore[arg-type]
    name = os.fspath(path_or_file)  # type: ignore[arg-type]
    with open(name, "rb") as file:
        return _summary(*_open(file, name, format, skip_other))


def _summary(format: str, records: Iterator[Record]) -> RecordingInfo:
    count = largest = 0
    first = last = None
    for record in records:
        count += 1
        if first is None:
            first = record.time
        last = record.time
        largest = max(largest, len(record.packet))
    return RecordingInfo(format, count, first, last, largest)


def __getattr__(name: str) -> Any:
    if name == "Recorder":
        from .recorder import Recorder

        return Recorder
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
