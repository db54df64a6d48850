"""Reports that a peer cannot use to stall a server, and replies it cannot use to flood another host.

ReportLimiter and ReplyBudget are plain objects fed the current time: one
decides which reports go out, the other which replies. ReportWriter is the
only I/O here: it writes the lines and log records that were let through
from a daemon thread, behind a bounded queue, so that a stderr nobody reads
or a slow log handler blocks that thread alone, never a server's.
"""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
from collections import deque
from typing import Any, Callable, Optional, Union

__all__ = [
    "DEFAULT_MAX_REPLY_RATE",
    "ReplyBudget",
    "ReportLimiter",
    "ReportWriter",
    "Reports",
]

DEFAULT_REPORTS_PER_SENDER = 5
"""Reports about one sender written per interval, by default."""
DEFAULT_REPORTS_PER_INTERVAL = 100
"""Reports written per interval over all senders, by default."""
DEFAULT_REPORT_INTERVAL = 10.0
"""Seconds over which reports are counted, by default."""
DEFAULT_REPORT_QUEUE = 1024
"""Lines and records that may wait for the writer, by default."""
DEFAULT_MAX_REPLY_RATE = 1 << 20
"""Bytes of UDP replies per second to one peer, by default."""
DEFAULT_MAX_REPLY_PEERS = 4096
"""Peers whose reply budget a server tracks one by one, by default."""
# Seconds close() waits for the reports written before it to be written out.
CLOSE_FLUSH = 1.0

logger = logging.getLogger("quillmere")

Line = Union[str, logging.LogRecord]
Summary = tuple[Any, int, float]
"""What a window held back: (sender, or None for senders that got no report; reports; seconds)."""


def _seconds(value: float) -> str:
    return f"{value:.3g} s"


class ReportLimiter:
    """Decides which reports go out: a few per sender, a bounded number in all.

    Time runs in windows of ``interval`` seconds. In a window, at most
    ``per_sender`` reports about one sender and ``per_interval`` in all go
    out; the others are counted, and when the window ends one summary line
    per sender that had more (and one for all senders that got no report at
    all) says how many. The table of senders holds only those that got a
    report in the window, so it never has more than ``per_interval``
    entries, however many addresses a peer spoofs.

    Args:
        per_sender: Reports about one sender per window.
        per_interval: Reports per window over all senders.
        interval: The window's length in seconds.

    Raises:
        ValueError: If a bound is negative or the interval is not positive.
    """

    __slots__ = ("per_sender", "per_interval", "interval", "_start", "_senders", "_admitted", "_held", "_others")

    def __init__(
        self,
        per_sender: int = DEFAULT_REPORTS_PER_SENDER,
        per_interval: int = DEFAULT_REPORTS_PER_INTERVAL,
        interval: float = DEFAULT_REPORT_INTERVAL,
    ) -> None:
        if per_sender < 0 or per_interval < 0 or not interval > 0:
            raise ValueError("report bounds must not be negative and the interval must be positive")
        self.per_sender = per_sender
        self.per_interval = per_interval
        self.interval = interval
        self._start: Optional[float] = None
        # sender -> [reports let through, reports held back] in this window
        self._senders: dict[Any, list[int]] = {}
        self._admitted = 0
        self._held = 0  # reports held back in this window
        self._others = 0  # of those, reports about senders that got none

    def admit(self, sender: Any, now: float) -> tuple[bool, list[Summary]]:
        """Decide about one report on ``sender`` (a socket address) at time ``now``.

        Returns:
            Whether the report goes out, and the summaries of a window that
            ended before ``now`` (to go out first).
        """
        summaries = self.roll(now)
        entry = self._senders.get(sender)
        if self._admitted >= self.per_interval or (entry is not None and entry[0] >= self.per_sender):
            if entry is None:
                self._others += 1
            else:
                entry[1] += 1
            self._held += 1
            return False, summaries
        if entry is None:
            self._senders[sender] = [1, 0]
        else:
            entry[0] += 1
        self._admitted += 1
        return True, summaries

    def roll(self, now: float) -> list[Summary]:
        """End the window if its time is up (or the clock went back), returning what it held back."""
        start = self._start
        if start is not None and start <= now < start + self.interval:
            return []
        return self._end(now, start, self.interval)

    def end(self, now: float) -> list[Summary]:
        """End the window now, whatever its time, returning what it held back (a server closing)."""
        return self._end(now, self._start, 0.0)

    def _end(self, now: float, start: Optional[float], least_span: float) -> list[Summary]:
        self._start = now
        if start is None or not self._held:
            self._senders.clear()
            self._admitted = 0
            return []
        span = max(now - start, least_span)
        summaries: list[Summary] = [(sender, held, span) for sender, (_n, held) in self._senders.items() if held]
        if self._others:
            summaries.append((None, self._others, span))
        self._senders.clear()
        self._admitted = 0
        self._held = 0
        self._others = 0
        return summaries

    def next_summary(self) -> Optional[float]:
        """When the current window ends, if it has summary lines to give; else None."""
        if self._start is None or not self._held:
            return None
        return self._start + self.interval

    def __len__(self) -> int:
        """The senders in the table."""
        return len(self._senders)


class ReportWriter:
    """Writes lines on stderr and hands log records to their logger, from a daemon thread.

    put() never blocks: past ``limit`` items waiting, an item is dropped and
    counted, and a line saying how many were dropped goes out once there is
    room again. The thread starts when there is something to write and ends
    when there is nothing left and ``due`` gives None.

    Lines go to the file descriptor of ``sys.stderr`` as it is at the time of
    writing (or through its write() if it has none), so a blocked pipe holds
    up the writer's thread alone and no lock of Python's own stream.

    Args:
        limit: Items that may wait.
        due: Called under the writer's lock: when (on ``clock``) the writer
            should call ``tick`` next, or None.
        tick: Called under the writer's lock with the time; returns the
            lines to write.
        clock: Monotonic seconds.
    """

    def __init__(
        self,
        limit: int = DEFAULT_REPORT_QUEUE,
        due: Callable[[], Optional[float]] = lambda: None,
        tick: Callable[[float], list[str]] = lambda now: [],
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.limit = limit
        self._clock = clock
        self.dropped = 0  # every item dropped so far
        self._unsaid = 0  # dropped and not yet told
        self._queue: deque[Line] = deque()
        self._busy = 0  # items taken off the queue and not yet written
        self._due = due
        self._tick = tick
        self.lock = threading.Condition(threading.Lock())
        self._thread: Optional[threading.Thread] = None

    def put(self, item: Line) -> bool:
        """Queue a line (without its newline) or a log record; False if it was dropped."""
        with self.lock:
            return self.put_locked(item)

    def put_locked(self, item: Line) -> bool:
        if len(self._queue) >= self.limit:
            self.dropped += 1
            self._unsaid += 1
            return False
        self._queue.append(item)
        self.wake_locked()
        return True

    def idle(self) -> bool:
        """Whether the writer's thread has ended (call with ``lock`` held)."""
        return self._thread is None

    def wake_locked(self) -> None:
        """Start the thread if need be, or wake it; call with ``lock`` held."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="quillmere reports", daemon=True)
            self._thread.start()
        else:
            self.lock.notify()

    def flush(self, timeout: float) -> bool:
        """Wait up to ``timeout`` seconds for what was queued to be written; True if it was."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self._queue or self._busy:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def _run(self) -> None:
        lock = self.lock
        while True:
            with lock:
                while not self._queue and not self._unsaid:
                    due = self._due()
                    if due is None:
                        self._thread = None
                        lock.notify_all()
                        return
                    now = self._clock()
                    if now < due:
                        lock.wait(due - now)
                        continue
                    self._queue.extend(self._tick(now))
                if self._unsaid and len(self._queue) < self.limit:
                    self._queue.append(f"quillmere: {self._unsaid} reports dropped: the output was not keeping up")
                    self._unsaid = 0
                item = self._queue.popleft()
                self._busy += 1
            try:
                _emit(item)
            except Exception:  # a closed stderr or a failing log handler: nothing to tell it to
                pass
            finally:
                with lock:
                    self._busy -= 1
                    lock.notify_all()


def _emit(item: Line) -> None:
    if isinstance(item, logging.LogRecord):
        logging.getLogger(item.name).handle(item)
        return
    stream: Any = sys.stderr
    if stream is None:
        return
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):  # a stream without a descriptor (captured, or io.StringIO)
        stream.write(item + "\n")
        stream.flush()
        return
    data = (item + "\n").encode("utf-8", "backslashreplace")
    while data:
        data = data[os.write(fd, data) :]


class Reports:
    """Reports rate-limited by a ReportLimiter and written by a ReportWriter.

    line() costs the calling thread a lock and a table lookup, and for a
    report let through a line or log record built and queued: never a
    write. quillmere.receiver.ServerReports builds a server's default
    reports on it.

    Args:
        limiter: Decides what goes out (None: ReportLimiter()).
        limit: Items that may wait for the writer.
        clock: Monotonic seconds.
        describe: Gives a sender as text, for the summary lines.
    """

    def __init__(
        self,
        limiter: Optional[ReportLimiter] = None,
        limit: int = DEFAULT_REPORT_QUEUE,
        clock: Callable[[], float] = time.monotonic,
        describe: Callable[[Any], str] = str,
    ) -> None:
        self.limiter = limiter if limiter is not None else ReportLimiter()
        self.clock = clock
        self.describe = describe
        self.writer = ReportWriter(limit, self.limiter.next_summary, self._summaries_due, clock)

    def line(self, sender: Any, make: Callable[[], Line]) -> bool:
        """Let one report on ``sender`` out if the limiter admits it; ``make`` builds it only then."""
        writer = self.writer
        with writer.lock:
            try:
                admitted, summaries = self.limiter.admit(sender, self.clock())
            except TypeError:  # a sender given by hand that cannot be a key
                admitted, summaries = self.limiter.admit(self.describe(sender), self.clock())
            for summary in self.summary_lines(summaries):
                writer.put_locked(summary)
            if admitted:
                writer.put_locked(make())
            elif writer.idle() and self.limiter.next_summary() is not None:
                writer.wake_locked()  # so that the summary goes out when the window ends
        return admitted

    def error(self, key: Any, message: str, *args: Any) -> None:
        """Log ``message % args`` at level ERROR through the ``quillmere`` logger, within the limits on ``key``."""
        if logger.isEnabledFor(logging.ERROR):
            self.line(key, lambda: logger.makeRecord(logger.name, logging.ERROR, __file__, 0, message, args, None))

    def summary_lines(self, summaries: list[Summary]) -> list[str]:
        """The lines that say what was held back."""
        return [
            f"quillmere: ... and {count} more reports on "
            f"{'other senders' if sender is None else self.describe(sender)} in the last {_seconds(span)}"
            for sender, count, span in summaries
        ]

    def end_window(self) -> None:
        """Queue the summaries of the current window now rather than when it ends.

        A server calls this as it closes, so that what it held back is told
        with it, not by a thread a whole window later (or never, if the
        process ends first).
        """
        writer = self.writer
        with writer.lock:
            for summary in self.summary_lines(self.limiter.end(self.clock())):
                writer.put_locked(summary)

    def _summaries_due(self, now: float) -> list[str]:
        return self.summary_lines(self.limiter.roll(now))

    def flush(self, timeout: float = CLOSE_FLUSH) -> bool:
        """Wait up to ``timeout`` seconds for the reports made so far to be written; True if they were."""
        return self.writer.flush(timeout)


class ReplyBudget:
    """How many bytes of replies each peer may be sent: a token bucket per peer.

    A peer may be sent ``rate`` bytes per second, in bursts of up to one
    second's worth. A UDP sender's address can be forged, so this is what
    bounds how much a server can be made to send to a host that asked for
    nothing.

    The table keeps at most ``max_peers`` peers. A peer whose bucket has
    refilled is the same as one never seen, so such entries are swept out
    when the table is full (at most once a second); peers that find it full
    of active ones share one more bucket. A peer's own bucket gives it at
    most ``rate`` per second plus a one-second burst, and the shared one as
    much again to all such peers together, so no host gets more than twice
    that; the table's memory is bounded whatever the number of forged
    senders. It may be asked from any thread (a handler's worker may reply).

    Args:
        rate: Bytes per second per peer.
        max_peers: Peers tracked one by one.

    Raises:
        ValueError: If ``rate`` is not positive or ``max_peers`` negative.
    """

    __slots__ = ("rate", "max_peers", "_peers", "_shared", "_swept", "_lock")

    def __init__(self, rate: int = DEFAULT_MAX_REPLY_RATE, max_peers: int = DEFAULT_MAX_REPLY_PEERS) -> None:
        if not rate > 0 or max_peers < 0:
            raise ValueError("a reply budget needs a positive rate and a table size that is not negative")
        self.rate = rate
        self.max_peers = max_peers
        self._peers: dict[Any, list[float]] = {}  # peer -> [bytes it may still be sent, when that was counted]
        self._shared: Optional[list[float]] = None
        self._swept = float("-inf")
        self._lock = threading.Lock()

    def allow(self, peer: Any, size: int, now: float) -> bool:
        """Take ``size`` bytes from ``peer``'s budget at time ``now`` (monotonic seconds); False if it has not that many."""
        with self._lock:
            return self._take(peer, size, now)

    def _take(self, peer: Any, size: int, now: float) -> bool:
        bucket = self._peers.get(peer)
        if bucket is None:
            bucket = self._new_bucket(peer, now)
        rate = self.rate
        left = min(rate, bucket[0] + (now - bucket[1]) * rate) if now > bucket[1] else bucket[0]
        bucket[1] = max(now, bucket[1])
        if size > left:
            bucket[0] = left
            return False
        bucket[0] = left - size
        return True

    def _new_bucket(self, peer: Any, now: float) -> list[float]:
        peers = self._peers
        if len(peers) >= self.max_peers and now - self._swept >= 1.0:
            self._swept = now
            full = [p for p, (left, then) in peers.items() if left + (now - then) * self.rate >= self.rate]
            for p in full:
                del peers[p]
        if len(peers) < self.max_peers:
            bucket = peers[peer] = [float(self.rate), now]
            return bucket
        if self._shared is None:
            self._shared = [float(self.rate), now]
        return self._shared

    def __len__(self) -> int:
        """The peers tracked one by one."""
        return len(self._peers)
