"""What the asyncio servers and clients share: starting and stopping, the
coroutine handlers' tasks, the loop's timer for held bundles, the defaults."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Coroutine
from types import TracebackType
from typing import Any, Optional, TypeVar

from ..receiver import Address, ErrorHandler, ExceptionHandler, Receiver, ServesThroughReceiver, logger
from ..reporting import CLOSE_FLUSH, Reports
from ..serving import DueAlarm, due_alarm, fire_due_at
from ..timing import DueWait

DEFAULT_MAX_PENDING_HANDLERS = 1024
"""Coroutine handlers a server runs at once, by default."""
# Seconds stop() lets running coroutine handlers finish before cancelling them.
DEFAULT_STOP_GRACE = 5.0
"""Seconds stop() lets running coroutine handlers finish, by default."""
# Packets a client keeps until receive() takes them.
DEFAULT_MAX_QUEUED = 1024
"""Packets a UDP client keeps until receive() takes them, by default."""
# Bytes of replies waiting to leave, per TCP connection (per UDP server), as
# in the threaded servers.
DEFAULT_MAX_UNSENT = 1 << 20
"""Bytes of replies that may wait to leave, by default.

The bound is per TCP connection, and per UDP server.
"""

_Self = TypeVar("_Self", bound="_Started")


class _Started:
    """``async with``: start() on the way in, stop() on the way out."""

    async def start(self) -> None:
        raise NotImplementedError

    async def stop(self) -> None:
        raise NotImplementedError

    async def __aenter__(self: _Self) -> _Self:
        await self.start()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.stop()


# ---------------------------------------------------------------- what every server shares


class _HandlerTasks:
    """The coroutine handlers running for one server.

    The loop keeps only weak references to tasks, so the set holds them until
    they are done. At most ``limit`` run at once: past it a coroutine is closed
    unrun and reported as the handler's exception, so a flood of messages
    cannot grow the set without end.
    """

    __slots__ = ("limit", "receiver", "loop", "_tasks", "_closed")

    def __init__(self, receiver: Receiver, limit: int) -> None:
        self.receiver = receiver
        self.limit = limit
        self.loop: Optional[asyncio.AbstractEventLoop] = None  # set by the server's start()
        self._tasks: set[asyncio.Task[None]] = set()
        self._closed = False

    def __len__(self) -> int:
        return len(self._tasks)

    def spawn(self, coroutine: Coroutine[Any, Any, None]) -> None:
        """Run a handler's coroutine as a task; raises RuntimeError to refuse it
        (the Receiver then closes it unrun and reports the refusal)."""
        if self.loop is None:
            raise RuntimeError("coroutine handler not run: the server is not started")
        if self._closed:
            raise RuntimeError("coroutine handler not run: the server is stopping")
        if len(self._tasks) >= self.limit:
            raise RuntimeError(f"coroutine handler not run: {len(self._tasks)} coroutine handlers are running, the limit")
        task = self.loop.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def finish(self, grace: float) -> None:
        """No new tasks; wait up to ``grace`` seconds for the running ones,
        then cancel those left (and wait as long again for them to end)."""
        self._closed = True
        current = asyncio.current_task()
        running = [task for task in self._tasks if task is not current]
        if not running:
            return
        _done, pending = await asyncio.wait(running, timeout=grace)
        if not pending:
            return
        for task in pending:
            task.cancel()
        _done, pending = await asyncio.wait(pending, timeout=max(grace, 0.1))
        if pending:
            logger.error("%d coroutine handlers did not end when cancelled", len(pending))


class _BundleTimer:
    """Fires the Receiver's held bundles on the loop.

    Held bundles are due in Unix time. Where the system has one, a DueAlarm
    read by the loop wakes it a little before the earliest (the loop's own
    timer waits whole milliseconds on Linux), and the rest is spun on the
    clock as DueWait allows; elsewhere the loop's timer does it all, the
    delay converted to the loop's clock. A wake-up that finds nothing due
    arms again for the rest (fire_due() looks at the wall clock itself), so
    nothing fires early. fire_due() runs one slice; while a bundle is under
    way the deadline is long past, so the timer is armed for the next turn
    of the loop, after the loop has read what came meanwhile.
    """

    __slots__ = ("_receiver", "_loop", "_handle", "_due", "_wait", "_alarm", "_alarm_set", "_closed")

    def __init__(self, receiver: Receiver, loop: asyncio.AbstractEventLoop) -> None:
        self._receiver = receiver
        self._loop = loop
        self._handle: Optional[asyncio.Handle] = None
        self._due: Optional[float] = None  # the Unix time the armed timer is for
        self._wait = DueWait(now=time.time())
        self._alarm: Optional[DueAlarm] = None  # made when the first bundle is held
        self._alarm_set = False
        self._closed = False

    def arm(self) -> None:
        """Arm (or bring forward) the timer for the earliest held bundle."""
        deadline = self._receiver.next_deadline()
        if deadline is None or (self._due is not None and self._due <= deadline):
            return
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None
        self._due = deadline
        now = time.time()
        wake = self._wait.wake_at(deadline, now)
        alarm = self._alarm if self._alarm is not None else self._open_alarm()
        loop = self._loop
        if alarm is not None and wake > now:
            alarm.set(wake)  # in place of any time set before
            self._alarm_set = True
            return
        if self._alarm_set:
            self._disarm()
            self._due = deadline
        if wake <= now:
            self._handle = loop.call_soon(self._fire)
        else:
            self._handle = loop.call_at(loop.time() + (wake - now), self._fire)

    def _open_alarm(self) -> Optional[DueAlarm]:
        if self._closed:
            return None
        alarm = due_alarm()
        if alarm is None:
            self._closed = True  # none to be had: the loop's timer from now on
            return None
        try:
            self._loop.add_reader(alarm.fileno(), self._rang)
        except NotImplementedError:  # a proactor loop reads no descriptor
            alarm.close()
            self._closed = True
            return None
        self._alarm = alarm
        return alarm

    def _rang(self) -> None:
        assert self._alarm is not None
        self._alarm.clear()
        if self._alarm_set:
            self._alarm_set = False
            self._fire()

    def _fire(self) -> None:
        due = self._due
        self._handle = None
        self._due = None
        fire_due_at(self._receiver, self._wait, due)
        self.arm()

    def _disarm(self) -> None:
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None
        if self._alarm_set:
            assert self._alarm is not None
            self._alarm.disarm()
            self._alarm_set = False
        self._due = None

    def cancel(self) -> None:
        """Disarm for good: the alarm's descriptor is closed; arm() then uses the loop's timer."""
        self._disarm()
        self._closed = True
        alarm, self._alarm = self._alarm, None
        if alarm is not None:
            if not self._loop.is_closed():
                self._loop.remove_reader(alarm.fileno())
            alarm.close()


class _AsyncServer(ServesThroughReceiver, _Started):
    """start(), stop(), serve_forever() and the handler properties, around
    one Receiver; the transports fill in _open(), _stop_receiving(), _close()."""

    def __init__(
        self,
        handler: Any,
        error_handler: Optional[ErrorHandler],
        exception_handler: Optional[ExceptionHandler],
        timed_bundles: bool,
        max_held_bundles: int,
        max_hold_seconds: float,
        max_held_bytes: int,
        max_pending_handlers: int,
    ) -> None:
        if max_pending_handlers < 0:
            raise ValueError("max_pending_handlers must not be negative")
        self.receiver = Receiver(
            handler,
            error_handler,
            exception_handler=exception_handler,
            send=self._send_reply,
            timed_bundles=timed_bundles,
            max_held_bundles=max_held_bundles,
            max_hold_seconds=max_hold_seconds,
            max_held_bytes=max_held_bytes,
        )
        self._tasks = _HandlerTasks(self.receiver, max_pending_handlers)
        self.receiver.spawn = self._tasks.spawn
        self._timer: Optional[_BundleTimer] = None
        self._state = "new"  # new, starting, serving, stopping, stopped
        self._stopped: Optional[asyncio.Event] = None

    # -- the handlers ---------------------------------------------------------

    @property
    def max_pending_handlers(self) -> int:
        """Coroutine handlers that may run at once."""
        return self._tasks.limit

    @max_pending_handlers.setter
    def max_pending_handlers(self, limit: int) -> None:
        self._tasks.limit = limit

    @property
    def pending_handlers(self) -> int:
        """Coroutine handlers running now."""
        return len(self._tasks)

    # -- starting and stopping -------------------------------------------------

    async def start(self) -> None:
        """Open the socket and start serving; nothing to do when serving already.

        A stopped server cannot start again: make a new one.

        Raises:
            RuntimeError: If the server has been stopped.
            OSError: If the socket cannot be opened or bound.
        """
        if self._state in ("starting", "serving"):
            return
        if self._state != "new":
            raise RuntimeError(f"{type(self).__name__} is stopped; it cannot start again")
        self._state = "starting"
        loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        self._tasks.loop = loop
        self._timer = _BundleTimer(self.receiver, loop)
        try:
            await self._open(loop)
        except BaseException:
            self._state = "stopped"
            self._stopped.set()
            raise
        self._state = "serving"

    async def serve_forever(self) -> None:
        """Start if need be, and return when stop() has been called and is done.

        Cancelling serve_forever() stops the server.
        """
        await self.start()
        assert self._stopped is not None
        try:
            await self._stopped.wait()
        except asyncio.CancelledError:
            await self.stop()
            raise

    async def stop(self, grace: float = DEFAULT_STOP_GRACE, run_held: bool = False) -> None:
        """Stop serving and release the socket(s).

        In order: nothing more is received, the bundles still held go to the
        error handler as dropped (or, with ``run_held``, are dispatched now,
        ahead of their time), running coroutine handlers get ``grace``
        seconds to finish (their replies still go out) and are cancelled
        past it, then the sockets close, and stop() waits up to 1 s for the
        default reports to be written. A second call waits for the first to
        be done.

        Args:
            grace: Seconds the running coroutine handlers get to finish.
            run_held: Dispatch the held bundles instead of reporting them.
        """
        if self._state == "new":
            self._state = "stopped"
            return
        assert self._stopped is not None and self._timer is not None
        if self._state in ("stopping", "stopped"):
            if asyncio.current_task() is not None:
                await self._stopped.wait()
            return
        self._state = "stopping"
        try:
            await self._stop_receiving()
            self._timer.cancel()
            self.receiver.close_held(run_held)
            await self._tasks.finish(grace)
        finally:
            try:
                await self._close()
            finally:
                self._state = "stopped"
                self._stopped.set()
        await _flush_reports(self.receiver.reports)

    @property
    def _receiving(self) -> bool:
        # "starting" too: the transport may hand over a datagram before start() resumes.
        return self._state in ("starting", "serving")

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        raise NotImplementedError

    async def _stop_receiving(self) -> None:
        raise NotImplementedError

    async def _close(self) -> None:
        raise NotImplementedError

    def _send_reply(self, data: bytes, address: Address) -> None:
        raise NotImplementedError

    def handle_datagram(self, data: bytes, sender: Address) -> None:
        """Handle one datagram as if it had been received from ``sender``."""
        self.receiver.datagram_received(data, sender)
        if self._timer is not None and self.receiver.held:
            self._timer.arm()


async def _flush_reports(reports: Reports) -> None:
    # The writer's thread may be blocked on a pipe: wait for it off the loop.
    reports.end_window()
    if not reports.flush(0):
        await asyncio.get_running_loop().run_in_executor(None, reports.flush, CLOSE_FLUSH)


# ---------------------------------------------------------------- UDP
