"""Recording OSC traffic, reading recordings back and replaying them.

A recording is a sequence of :class:`Record`: each packet as it arrived,
with its arrival time and its sender.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

__all__ = ["Record"]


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
    sender: Optional[tuple[Any, ...]]
    packet: bytes
