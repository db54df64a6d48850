"""Bundles held until their time tag comes.

A plain object fed the current time: hold() takes a bundle that is due later,
pop_due() gives back those whose time has come, next_due() tells a server how
long it may wait. Everything is bounded, so a skewed clock or a hostile sender
cannot fill memory with bundles for the far future.
"""

from __future__ import annotations

import heapq
import itertools
from typing import Any, Optional

from .exceptions import OscError

__all__ = ["HeldBundles", "BundleTimingError"]

DEFAULT_MAX_HELD = 1024
DEFAULT_MAX_AHEAD = 60.0  # seconds
DEFAULT_MAX_HELD_BYTES = 16 * 1024 * 1024


class BundleTimingError(OscError):
    """A bundle timed for the future that cannot be held."""


class HeldBundles:
    """Future bundles in order of their time, within bounds.

    Bundles due at the same time come out in the order they went in.
    ``len()`` gives how many are held.

    Args:
        max_count: The most bundles held at once.
        max_ahead: How many seconds after it arrives a bundle may be due.
        max_bytes: The most bytes of datagrams held at once.

    Raises:
        ValueError: If a bound is negative (or ``max_ahead`` is NaN).
    """

    __slots__ = ("max_count", "max_ahead", "max_bytes", "_heap", "_bytes", "_sequence")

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
        self._heap: list[tuple[float, int, int, Any]] = []
        self._bytes = 0
        self._sequence = itertools.count()

    def hold(self, due: float, item: Any, size: int, now: float) -> None:
        """Keep ``item`` (``size`` bytes of datagram) until ``due``.

        Args:
            due: When the item is due, on the same clock as ``now``.
            item: What pop_due() gives back.
            size: The bytes it counts for.
            now: The time it arrives.

        Raises:
            BundleTimingError: When a bound would be passed; nothing is held.
        """
        ahead = due - now
        if ahead > self.max_ahead:
            raise BundleTimingError(
                f"OSC bundle is timed {_seconds(ahead)} ahead; bundles are held at most {_seconds(self.max_ahead)} ahead"
            )
        if len(self._heap) >= self.max_count:
            raise BundleTimingError(f"{len(self._heap)} OSC bundles are held already, the limit")
        if self._bytes + size > self.max_bytes:
            raise BundleTimingError(
                f"held OSC bundles would take {self._bytes + size} bytes; the limit is {self.max_bytes}"
            )
        heapq.heappush(self._heap, (due, next(self._sequence), size, item))
        self._bytes += size

    def next_due(self) -> Optional[float]:
        """Return the time of the earliest held bundle, or None when none is held."""
        return self._heap[0][0] if self._heap else None

    def pop_due(self, now: float) -> list[Any]:
        """Take out and return every item due at or before ``now``, earliest first.

        Args:
            now: The current time, on the clock of hold()'s times.

        Returns:
            The items, earliest first.
        """
        due: list[Any] = []
        heap = self._heap
        while heap and heap[0][0] <= now:
            _time, _sequence, size, item = heapq.heappop(heap)
            self._bytes -= size
            due.append(item)
        return due

    def clear(self) -> None:
        """Drop every held bundle."""
        self._heap.clear()
        self._bytes = 0

    def __len__(self) -> int:
        return len(self._heap)

    @property
    def held_bytes(self) -> int:
        """The total size of the held datagrams."""
        return self._bytes


def _seconds(value: float) -> str:
    return f"{value:.6g} s"
