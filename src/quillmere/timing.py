"""Bundles held until their time tag comes.

A plain object fed the current time: hold() takes a bundle that is due later,
start_due() hands out the one to run next once its time has come, next_due()
tells a server how long it may wait. Everything is bounded, so a skewed clock
or a hostile sender cannot fill memory with bundles for the far future, and
the horizon is measured from the arrival of the datagram a bundle came in, so
nesting bundles does not push it further.
"""

from __future__ import annotations

import heapq
import itertools
import math
from typing import Any, Optional

from .exceptions import OscError

__all__ = ["HeldBundles", "DueBundle", "BundleTimingError", "DueWait"]

DEFAULT_MAX_HELD = 1024
DEFAULT_MAX_AHEAD = 60.0  # seconds
DEFAULT_MAX_HELD_BYTES = 16 * 1024 * 1024

# The last stretch before a due time that a server may spin through, in
# seconds: a wake-up from the kernel comes some tens of microseconds late, a
# spin on the clock a microsecond or so.
SPIN_SECONDS = 0.0005
# Spinning is paid from a budget that refills at SPIN_SHARE seconds per
# second, up to SPIN_BURST seconds: bundles due at many distinct times make
# the server spin at most that share of one CPU, and past it they are woken
# for at their time, without a spin.
SPIN_SHARE = 0.05
SPIN_BURST = 0.05
_SLACK = 2e-6


class BundleTimingError(OscError):
    """A bundle timed for the future that cannot be held."""


class DueBundle:
    """A held bundle whose time has come, taken out to be run.

    It is run a slice at a time: ``cursor`` is where the runner keeps its
    place (None before it starts). Until finish_due(), it still counts
    against the bounds of the HeldBundles it came from.

    Attributes:
        due: When it was due.
        arrival: When the datagram it came in arrived.
        item: What hold() was given.
        size: The bytes it counts for.
        cursor: The runner's place in it: None before it starts, then a list
            that is empty once every element has run (HeldBundles.clear()
            empties it, to stop a run under way).
    """

    __slots__ = ("due", "arrival", "item", "size", "cursor")

    def __init__(self, due: float, arrival: float, item: Any, size: int) -> None:
        self.due = due
        self.arrival = arrival
        self.item = item
        self.size = size
        self.cursor: Optional[list[Any]] = None


class HeldBundles:
    """Future bundles in order of their time, within bounds.

    Bundles due at the same time come out in the order they went in. The
    bundle under way (see start_due()) still counts: ``len()`` gives how many
    are held, that one included.

    Args:
        max_count: The most bundles held at once.
        max_ahead: How many seconds after its datagram arrived a bundle may
            be due.
        max_bytes: The most bytes of datagrams held at once.

    Raises:
        ValueError: If a bound is negative (or ``max_ahead`` is NaN).
    """

    __slots__ = ("max_count", "max_ahead", "max_bytes", "_heap", "_bytes", "_sequence", "_underway")

    def __init__(
        self,
        max_count: int = DEFAULT_MAX_HELD,
        max_ahead: float = DEFAULT_MAX_AHEAD,
        max_bytes: int = DEFAULT_MAX_HELD_BYTES,
    ) -> None:
        if max_count < 0 or max_bytes < 0 or not max_ahead >= 0:
            raise ValueError("bounds on held bundles must not be negative")
        self.max_count = max_count
        self.max_ahead = max_ahead
        self.max_bytes = max_bytes
        self._heap: list[tuple[float, int, int, float, Any]] = []
        self._bytes = 0
        self._sequence = itertools.count()
        self._underway: Optional[DueBundle] = None

    def hold(self, due: float, item: Any, size: int, now: float) -> None:
        """Keep ``item`` (``size`` bytes of datagram) until ``due``.

        Args:
            due: When the item is due, on the same clock as ``now``.
            item: What pop_due() gives back.
            size: The bytes it counts for.
            now: The time its datagram arrived: for a bundle nested in
                another, the arrival of the datagram they both came in, so
                that no nesting holds anything longer than ``max_ahead``.

        Raises:
            BundleTimingError: When a bound would be passed; nothing is held.
        """
        ahead = due - now
        if ahead > self.max_ahead:
            raise BundleTimingError(
                f"OSC bundle is timed {_seconds(ahead)} after its datagram arrived; "
                f"bundles are held at most {_seconds(self.max_ahead)} ahead"
            )
        if len(self) >= self.max_count:
            raise BundleTimingError(f"{len(self)} OSC bundles are held already, the limit")
        if self._bytes + size > self.max_bytes:
            raise BundleTimingError(
                f"held OSC bundles would take {self._bytes + size} bytes; the limit is {self.max_bytes}"
            )
        heapq.heappush(self._heap, (due, next(self._sequence), size, now, item))
        self._bytes += size

    def next_due(self) -> Optional[float]:
        """Return the time of the earliest held bundle, or None when none is held.

        While a bundle is under way, 0.0, a time long past whatever the clock
        did since it started (a wall clock may step back): a server that
        waits until then does not wait.
        """
        if self._underway is not None:
            return 0.0
        return self._heap[0][0] if self._heap else None

    def start_due(self, now: float) -> Optional[DueBundle]:
        """Return the bundle to run now: the one under way, or else the
        earliest due at or before ``now``, which is then under way.

        Args:
            now: The current time, on the clock of hold()'s times.

        Returns:
            The DueBundle, or None when nothing is due.
        """
        underway = self._underway
        if underway is None:
            heap = self._heap
            if not heap or heap[0][0] > now:
                return None
            due, _sequence, size, arrival, item = heapq.heappop(heap)
            underway = self._underway = DueBundle(due, arrival, item, size)
        return underway

    def finish_due(self, bundle: DueBundle) -> None:
        """Release ``bundle``, which start_due() gave and which has run."""
        if bundle is self._underway:
            self._underway = None
            self._bytes -= bundle.size

    def pop_due(self, now: float) -> list[Any]:
        """Take out and return every item due at or before ``now``, earliest first.

        The bundle under way, if any, is not among them: it stays to finish.

        Args:
            now: The current time, on the clock of hold()'s times.

        Returns:
            The items, earliest first.
        """
        due: list[Any] = []
        heap = self._heap
        while heap and heap[0][0] <= now:
            _time, _sequence, size, _arrival, item = heapq.heappop(heap)
            self._bytes -= size
            due.append(item)
        return due

    def take_all(self) -> tuple[Optional[Any], list[Any]]:
        """Empty the store, stopping the bundle under way.

        Returns:
            The item of the bundle under way (None when none is), and every
            other item, earliest first.
        """
        underway = self._underway
        items = self.pop_due(math.inf)
        self.clear()
        return (None if underway is None else underway.item), items

    def clear(self) -> None:
        """Drop every held bundle, and stop the one under way."""
        self._heap.clear()
        self._bytes = 0
        underway, self._underway = self._underway, None
        if underway is not None and underway.cursor:
            underway.cursor.clear()

    def __len__(self) -> int:
        return len(self._heap) + (self._underway is not None)

    @property
    def held_bytes(self) -> int:
        """The total size of the held datagrams, the one under way included."""
        return self._bytes


class DueWait:
    """When a server wakes up for its next held bundle, and how long it may spin.

    A plain object fed the current time. A server sets its alarm for
    wake_at(), which is ``spin`` seconds before the bundle is due while the
    spin budget lasts, and the due time itself once it is spent; when it
    wakes, spin_for() says how long it may spin on the clock before firing,
    and it tells spent() what it spun. A server never fires before the due
    time: when the spin allowed does not reach it, the server waits again.

    What a peer can make a server spend on it, whatever it sends: at most
    ``spin`` seconds of spinning for one due time and, over any span, at most
    ``burst`` plus ``share`` of the span (bundles due at many distinct times
    find the budget spent and are woken for at their time); besides, one
    alarm per server and one setting of it per turn of the loop.

    Args:
        spin: The most spun for one due time, in seconds.
        share: Seconds of spinning the budget regains per second.
        burst: The most the budget holds, in seconds.
        now: The time the budget starts full, on the clock of the times given.
    """

    __slots__ = ("spin", "share", "burst", "_budget", "_at")

    def __init__(
        self, spin: float = SPIN_SECONDS, share: float = SPIN_SHARE, burst: float = SPIN_BURST, now: float = 0.0
    ) -> None:
        self.spin = spin
        self.share = share
        self.burst = burst
        self._budget = burst
        self._at = now

    def budget(self, now: float) -> float:
        """The seconds of spinning left at ``now``."""
        if now > self._at:
            self._budget = min(self.burst, self._budget + (now - self._at) * self.share)
            self._at = now
        return self._budget

    def wake_at(self, due: float, now: float) -> float:
        """When to wake up for a bundle due at ``due``: early enough to spin
        the last stretch while the budget allows a whole one, else at ``due``."""
        if self.budget(now) >= self.spin:
            return due - self.spin
        return due

    def spin_for(self, due: float, now: float) -> float:
        """How long to spin now for a bundle due at ``due``: what is left
        until then, if that is within one spin and the budget; else 0.0
        (fire now if due, else wait again)."""
        left = due - now
        # The slack: a wake-up at wake_at() may read the clock a hair before
        # it (float rounding of times near 1.7e9 s is a quarter microsecond).
        if left <= 0.0 or left > self.spin + _SLACK or left > self.budget(now) + _SLACK:
            return 0.0
        return left

    def spent(self, seconds: float, now: float) -> None:
        """Charge ``seconds`` of spinning, which ended at ``now``, to the budget."""
        self.budget(now)
        self._budget -= seconds


def _seconds(value: float) -> str:
    return f"{value:.6g} s"
