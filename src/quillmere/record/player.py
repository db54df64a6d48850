"""Replaying a recording to a target, with its original timing.

``Player("take.osc", "udp://127.0.0.1:9000").play()`` sends every packet of
the recording as it came, each at its time, and returns how close to that
time each went out. The whole recording is read (and so checked) before the
first packet is sent: a file that is truncated or corrupted anywhere sends
nothing.

The wait before each send is the one the servers use for held bundles: a
sleep until a little before the due time, then a spin on the clock for the
last stretch. Due times are on the monotonic clock, so a wall clock set
while a long replay runs does not move them.
"""

from __future__ import annotations

import os
import select
import socket
import threading
import time
from collections.abc import Iterable
from typing import Any, Callable, Optional, Union

from ..endpoints import parse_endpoint
from ..exceptions import OscError
from ..serving import ClosesOnExit, DueAlarm, due_alarm, last_stretch
from ..timing import DueWait
from . import Record
from .schedule import Due, Schedule, check_settings

__all__ = ["Player", "ReplayReport", "DEFAULT_SPIN"]

DEFAULT_SPIN = 0.0001
"""Seconds before each due time that the player stops sleeping and spins on the clock.

Shorter than the servers' 0.5 ms: the alarm wakes within tens of
microseconds on an idle machine, and on a busy one a longer spin costs the
player its place with the scheduler more than it gains (bench_replay)."""

# What the player waits before the first send, so the first is timed like the rest.
_HEAD_START = 0.002
# Send failures whose text a report keeps; the rest are only counted.
_KEPT_FAILURES = 10
# The error histogram: 1 us steps up to 10 ms, then 1 ms steps up to 10 s, then one bin for the rest.
_FINE_BINS = 10_000
_COARSE_BINS = 10_000


class ReplayReport:
    """How far after its due time each packet of a replay went out.

    The distribution is kept as a histogram of 1 us steps up to 10 ms (1 ms
    steps beyond), so an endless loop costs a fixed amount of memory; the
    largest error is kept exactly.

    Attributes:
        sent: Packets sent.
        failed: Sends that failed (counted, not timed).
        failures: The first few failures, as text.
        late: Packets sent more than 1 ms after their due time.
        max: The largest error, in seconds.
        stopped: Whether stop() ended the replay before its end.
    """

    def __init__(self) -> None:
        self.sent = 0
        self.failed = 0
        self.failures: list[str] = []
        self.late = 0
        self.max = 0.0
        self.stopped = False
        self._fine = [0] * _FINE_BINS
        self._coarse = [0] * (_COARSE_BINS + 1)

    def add(self, error: float) -> None:
        """Count one packet sent ``error`` seconds after its due time."""
        self.sent += 1
        if error > self.max:
            self.max = error
        if error > 0.001:
            self.late += 1
        micros = int(error * 1e6) if error > 0 else 0
        if micros < _FINE_BINS:
            self._fine[micros] += 1
        else:
            self._coarse[min(micros // 1000, _COARSE_BINS)] += 1

    def fail(self, text: str) -> None:
        self.failed += 1
        if len(self.failures) < _KEPT_FAILURES:
            self.failures.append(text)

    def quantile(self, q: float) -> float:
        """The error that a share ``q`` (0 to 1) of the sends came within, in
        seconds, to the microsecond above (0.0 before any send)."""
        if not self.sent:
            return 0.0
        rank = max(1, min(self.sent, int(-(-q * self.sent // 1))))
        seen = 0
        for micros, count in enumerate(self._fine):
            seen += count
            if seen >= rank:
                return min(self.max, (micros + 1) * 1e-6)
        for millis, count in enumerate(self._coarse):
            seen += count
            if seen >= rank:
                return self.max if millis == _COARSE_BINS else min(self.max, (millis + 1) * 1e-3)
        return self.max

    def summary(self) -> str:
        """One line: the count, the median, p90, p99 and largest errors, and how many were late."""
        def ms(seconds: float) -> str:
            return f"{seconds * 1e3:.3f} ms"

        line = (f"sent {self.sent}; error after the due time: median {ms(self.quantile(0.5))}, "
                f"p90 {ms(self.quantile(0.9))}, p99 {ms(self.quantile(0.99))}, max {ms(self.max)}; "
                f"{self.late} later than 1 ms")
        if self.failed:
            line += f"; {self.failed} failed"
        if self.stopped:
            line += "; stopped"
        return line


def _open_target(url: str, framing: str, timeout: float) -> tuple[Callable[[bytes], None], Any, bool]:
    """The send call for ``url``, the client that owns it, and whether a failed send ends the stream."""
    target = parse_endpoint(url)
    if not target.host:
        raise ValueError(f"{url!r} names no host to send to")
    if target.scheme == "udp":
        from ..udp import OscClient

        client: Any = OscClient(target.host, target.port)
        return client.send_datagram, client, False
    if target.scheme == "tcp":
        from ..tcp import OscTcpClient

        client = OscTcpClient(target.host, target.port, framing=framing, timeout=timeout)
        return client.send_datagram, client, True
    from ..ws.client import OscWsClient

    client = OscWsClient(target.url(), timeout=timeout)
    return client.send_datagram, client, True


def _records(recording: Union[str, "os.PathLike[str]", Iterable[Record]], format: Optional[str],
             skip_other: bool) -> Union[list[Record], Callable[[], Iterable[Record]]]:
    """A file as a call that reads it afresh (the schedule reads it whole
    once, before anything is sent, then once a lap); anything else as a list."""
    if isinstance(recording, (str, os.PathLike)):
        from . import read_recording

        return lambda: read_recording(recording, format, skip_other=skip_other)
    return list(recording)


class Player(ClosesOnExit):
    """Sends a recording to a target with its original timing.

    The target is connected on construction; play() sends (from the calling
    thread) and returns a ReplayReport; stop() ends a play() under way, from
    any thread; close() (or leaving a ``with`` block) closes the connection.

    Args:
        recording: A file name (read whole with read_recording() before
            anything is sent), or Records.
        target: ``udp://HOST:PORT``, ``tcp://HOST:PORT`` or
            ``ws://HOST:PORT/PATH``.
        speed: How many times faster than recorded; above 0.
        loop: False: once; True: until stop(); N: N times.
        start: Seconds into the recording where play begins (each lap too).
        bundles: False: send the packets as they are. True or a number of
            seconds (True: 0.01): wrap each in a bundle timed that long
            after its due time, for a receiver that holds timed bundles.
        framing: Of a tcp:// target: "size" or "slip".
        format: The file's format, for read_recording() (None: from the file).
        skip_other: In a capture, skip what is not OSC over UDP rather than
            refuse the file.
        timeout: Seconds a connection, a handshake or a send may take.
        spin: Seconds before each due time to stop sleeping and spin on the
            clock (up to that share of a CPU while packets are due back to
            back); 0: sleep only.
        on_failure: Called with each failed send's exception and the Due it
            was for, on the playing thread. A failed send to UDP is counted
            and play goes on; to TCP or WebSocket it ends the play (the
            connection is gone).

    A file is read whole on construction, to check it and reckon the
    timing, then again for each lap, a record at a time: it is never held
    whole in memory, and must stay in place until the play ends (one
    changed meanwhile so that it no longer reads ends the play, reported as
    a failure). Records given as such are held in a list.

    Raises:
        RecordingError: For a recording file that is truncated, corrupted or
            hostile, naming the position (nothing has been sent, and the
            target not yet connected). It is a ValueError.
        ValueError: For a target that cannot be read, or a setting the
            Schedule refuses.
        OSError: If the file cannot be opened or the target connected.
    """

    def __init__(
        self,
        recording: Union[str, "os.PathLike[str]", Iterable[Record]],
        target: str,
        *,
        speed: float = 1.0,
        loop: Union[bool, int] = False,
        start: float = 0.0,
        bundles: Union[bool, float] = False,
        framing: str = "size",
        format: Optional[str] = None,
        skip_other: bool = False,
        timeout: float = 10.0,
        spin: float = DEFAULT_SPIN,
        on_failure: Optional[Callable[[Exception, Due], None]] = None,
    ) -> None:
        if bundles is True:
            lead: Optional[float] = 0.01
        elif bundles is False:
            lead = None
        else:
            lead = float(bundles)
        if not spin >= 0:
            raise ValueError(f"spin must be 0 or more seconds, not {spin!r}")
        check_settings(speed, loop, start, lead)  # before a file is read
        self.schedule = Schedule(_records(recording, format, skip_other), speed=speed, loop=loop, start=start, lead=lead)
        self.target = target
        self.timeout = timeout
        self.spin = spin
        self.on_failure = on_failure
        self.began: Optional[float] = None
        self.last_report = ReplayReport()  # the report of the play() under way, or of the last
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._closed = False
        self._playing: Optional[int] = None  # the thread in play(), if any
        self._played = threading.Event()
        self._played.set()
        self._send, self._client, self._fatal = _open_target(target, framing, timeout)
        # The alarm (a timerfd, where there is one) wakes within microseconds
        # of its time; a wait on it ends early when stop() writes to the pair.
        self._alarm: Optional[DueAlarm] = None
        self._woken, self._waker = socket.socketpair()
        self._woken.setblocking(False)
        self._waker.setblocking(False)

    def play(self) -> ReplayReport:
        """Send the recording, each packet at its time; return the report once done or stopped."""
        report = self.last_report = ReplayReport()
        with self._lock:
            if self._closed:
                raise ValueError("the player is closed")
            self._playing = threading.get_ident()
            self._played.clear()
        try:
            self._play(report)
        finally:
            with self._lock:
                self._playing = None
            self._played.set()
        return report

    def _play(self, report: ReplayReport) -> None:
        # The player spins as its settings ask: the budget refills as fast as time passes.
        wait = DueWait(spin=self.spin, share=1.0, burst=1.0, now=time.time())
        send = self._send
        clock = time.monotonic
        begin = self.began = clock() + _HEAD_START
        dues = self.schedule.due(begin, time.time() - clock())
        while True:
            try:
                due = next(dues, None)
            except (OSError, ValueError) as exc:  # the file changed since it was checked
                report.fail(str(exc))
                return
            if due is None:
                return
            if not self._wait(wait, due.at):
                report.stopped = True
                return
            try:
                send(due.packet)
            except (OSError, OscError) as exc:
                report.fail(f"record {due.position}: {exc}")
                if self.on_failure is not None:
                    self.on_failure(exc, due)
                if self._fatal:
                    return
                continue
            report.add(clock() - due.at)

    def _wait(self, wait: DueWait, due: float) -> bool:
        """Wait until ``due`` (monotonic); False if stop() came first."""
        stop = self._stop
        clock = time.monotonic
        while True:
            if stop.is_set():  # close() may have closed the alarm meanwhile
                return False
            now = clock()
            if now >= due:
                return True
            # The servers' wait is on the wall clock: the same instant there.
            wall_now = time.time()
            wall_due = due - now + wall_now
            wake = wait.wake_at(wall_due, wall_now)
            if wake > wall_now:
                if not self._sleep(wake, wake - wall_now):
                    return False
                continue
            spin = last_stretch(wait, wall_due)
            if spin is not None:
                spin()
            elif not self._sleep(wall_due, due - now):
                return False

    def _sleep(self, wall: float, seconds: float) -> bool:
        """Sleep until Unix time ``wall``, ``seconds`` from now; False if stop() came first."""
        alarm = self._alarm
        if alarm is None:
            alarm = self._alarm = due_alarm()
            if alarm is None:  # no timerfd here
                return not self._stop.wait(seconds)
        alarm.set(wall)
        # The timeout only backs the alarm up, should the wall clock be set meanwhile.
        waiting: list[Any] = [alarm, self._woken]
        ready, _, _ = select.select(waiting, [], [], seconds + 0.01)
        alarm.clear()
        return self._woken not in ready and not self._stop.is_set()

    def stop(self) -> None:
        """End a play() under way (or the next one) before its next send."""
        self._stop.set()
        try:
            self._waker.send(b"\1")
        except OSError:  # closed, or full of wake-ups already
            pass

    def close(self) -> None:
        """Stop, and close the connection to the target, once a play() under way on another thread has ended."""
        self.stop()
        with self._lock:
            if self._closed:
                return
            self._closed = True
            playing = self._playing
        if playing is not None and playing != threading.get_ident():
            # It ends before its next send; one blocked in a send has the timeout to finish it.
            self._played.wait(self.timeout + 1.0)
        self._client.close()
        if self._alarm is not None:
            self._alarm.close()
        self._woken.close()
        self._waker.close()
