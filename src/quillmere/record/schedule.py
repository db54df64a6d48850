"""When each packet of a recording is due in a replay: a plain object, without I/O.

A Schedule is given the records and how to play them (speed, loop, start
offset, timed bundles or not) and yields each packet with the time it is
due, on whatever clock the caller begins it on. The player waits and sends;
the schedule only reckons.

Time in a recording runs from one record to the next. A record stamped
earlier than the one before it (a wall clock set back while recording, or
files joined out of order) keeps its place in the file and follows the one
before it with no wait: records go out in the order they were written, and a
step back of the clock costs no more than that one gap. A gap forward is kept
whole, however long.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import NamedTuple, Optional, Union

from ..osc import BUNDLE_HEADER, seconds_to_timetag
from . import Record

__all__ = ["Due", "Schedule", "check_settings", "timed_bundle"]

_SIZE = struct.Struct(">I")
_TAG = struct.Struct(">Q")


class Due(NamedTuple):
    """One send of a replay.

    Attributes:
        at: When it is due, on the clock the iteration began on.
        packet: The bytes to send: the record's packet, or a timed bundle
            holding it whole.
        position: The record's place in the recording (0 for the first).
        lap: Which pass over the recording it belongs to (0 for the first).
    """

    at: float
    packet: bytes
    position: int
    lap: int


def timed_bundle(packet: bytes, seconds: float) -> bytes:
    """A bundle timed for ``seconds`` (Unix time) that holds ``packet`` whole, as its one element.

    The packet goes in as it is: a bundle stays a bundle nested in this one,
    with its own time tag.

    Raises:
        ValueError: For a time an OSC time tag cannot hold, or a packet too
            long for a bundle element's 32-bit size.
    """
    if len(packet) > 0x7FFFFFFF:
        raise ValueError(f"a packet of {len(packet)} bytes does not fit in a bundle element")
    return b"".join((BUNDLE_HEADER, _TAG.pack(seconds_to_timetag(seconds)), _SIZE.pack(len(packet)), packet))


def check_settings(speed: float, loop: Union[bool, int], start: float, lead: Optional[float]) -> Optional[int]:
    """Check a replay's settings as Schedule does, before any recording is read.

    Returns:
        The number of laps (None: endless).

    Raises:
        ValueError: For a speed of 0 or below, a negative start or lead, or
            a loop count below 1.
    """
    if not (isinstance(speed, (int, float)) and math.isfinite(speed) and speed > 0):
        raise ValueError(f"speed must be a number above 0, not {speed!r}")
    if not (isinstance(start, (int, float)) and math.isfinite(start) and start >= 0):
        raise ValueError(f"start must be a number of seconds, 0 or more, not {start!r}")
    if lead is not None and not (isinstance(lead, (int, float)) and math.isfinite(lead) and lead >= 0):
        raise ValueError(f"lead must be a number of seconds, 0 or more, not {lead!r}")
    if loop is True:
        return None
    if loop is False:
        return 1
    if isinstance(loop, int) and loop >= 1:
        return loop
    raise ValueError(f"loop must be True, False or a count of 1 or more, not {loop!r}")


class Schedule:
    """The timing of a replay.

    Args:
        records: The recording, in the order it was written: a sequence, or
            a callable that gives its records afresh each time it is called
            (read once here, then once a lap: a file is never held whole).
        speed: How many times faster than it was recorded (0.5: half as
            fast); above 0.
        loop: False: play once; True: over and over until stopped; an int
            N: N times.
        start: Seconds into the recording where play begins; each lap of a
            loop begins there too. The wait from ``start`` to the first
            record after it is kept.
        lead: None: send each packet as it is. A number of seconds: wrap
            each in a bundle timed that long after it is due, so that a
            receiver that holds timed bundles runs it at a steady time
            whatever the network's delay was.

    A lap lasts from ``start`` to the last record, plus the mean gap between
    the records it plays, so that a steady stream looped stays steady across
    the seam.

    Raises:
        ValueError: For a speed of 0 or below, a negative start or lead, a
            loop count below 1, a record whose time is not a finite number
            (the error names its place), or an endless loop of a recording
            that lasts no time (it would send as fast as it could, forever).
    """

    def __init__(
        self,
        records: Union[Sequence[Record], Callable[[], Iterable[Record]]],
        speed: float = 1.0,
        loop: Union[bool, int] = False,
        start: float = 0.0,
        lead: Optional[float] = None,
    ) -> None:
        laps = check_settings(speed, loop, start, lead)
        self.speed = float(speed)
        self.start = float(start)
        self.lead = lead
        self.laps = laps
        self.records = records
        # One pass now, to know the lap before the first send; each lap reads
        # the records again, so a recording read from a file is never held whole.
        first: Optional[float] = None  # the recording time of the first record played
        last = 0.0
        played = 0
        for _position, elapsed, _record in self._elapsed():
            if elapsed >= self.start:
                if first is None:
                    first = elapsed
                played += 1
            last = elapsed
        self.played = played
        """How many records one lap sends."""
        self._last_offset = (last - self.start) / self.speed
        if played and first is not None:
            mean_gap = (last - first) / (played - 1) if played > 1 else 0.0
            self.period = (last - self.start + mean_gap) / self.speed
        else:
            self.period = 0.0
        if laps is None and played and self.period <= 0:
            raise ValueError("a recording that lasts no time cannot loop without end")

    def _elapsed(self) -> Iterator[tuple[int, float, Record]]:
        """Each record with its place in recording time: the sum of the gaps before it, none negative."""
        records = self.records
        total = 0.0
        previous: Optional[float] = None
        for position, record in enumerate(records() if callable(records) else records):
            stamp = record.time
            if not isinstance(stamp, (int, float)) or not math.isfinite(stamp):
                raise ValueError(f"record {position}: its time {stamp!r} is not a finite number")
            if previous is not None and stamp > previous:
                total += stamp - previous
            previous = stamp
            yield position, total, record

    @property
    def duration(self) -> Optional[float]:
        """Seconds from the beginning to the last send (None: endless)."""
        if self.laps is None:
            return None
        if not self.played:
            return 0.0
        return (self.laps - 1) * self.period + self._last_offset

    def due(self, begin: float, wall: float = 0.0) -> Iterator[Due]:
        """Yield every send, in order, each due ``begin`` plus its offset.

        Args:
            begin: When the replay begins, on the clock the caller waits on.
            wall: What to add to a due time to make it Unix time (the wall
                clock minus the caller's clock), for the time tags of the
                bundles that ``lead`` asks for.
        """
        lead = self.lead
        start = self.start
        speed = self.speed
        lap = 0
        while self.played and (self.laps is None or lap < self.laps):
            lap_begin = begin + lap * self.period
            for position, elapsed, record in self._elapsed():
                if elapsed < start:
                    continue
                at = lap_begin + (elapsed - start) / speed
                packet = record.packet
                if lead is not None:
                    packet = timed_bundle(packet, at + wall + lead)
                yield Due(at, packet, position, lap)
            lap += 1
