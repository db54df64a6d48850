"""The life cycle of the threaded servers: serve_forever(), shutdown(), close().

A threaded server runs a selector loop on the thread that calls
serve_forever(). shutdown() sets a flag and writes a byte to a socket pair
the loop also waits on, so a waiting loop wakes at once. The UDP and TCP
servers differ only in what their loop waits on and does.

With ``workers=N`` the loop only reads: each packet is handed to a
HandlerPool, whose N worker threads decode, route and run the handlers, so
that blocking handlers run side by side.
"""

from __future__ import annotations

import logging
import os
import selectors
import socket
import sys
import threading
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import Any, Callable, Optional, TypeVar

from .exceptions import OscError
from .receiver import Address, ReadDatagram, Receiver, ServesThroughReceiver
from .timing import DueBundle, DueWait, HeldBundles

__all__ = [
    "ClosesOnExit",
    "DEFAULT_MAX_PENDING",
    "DEFAULT_MAX_PENDING_BYTES",
    "DueAlarm",
    "DueTimer",
    "HandlerPool",
    "ThreadedServer",
    "due_alarm",
    "fire_due_at",
    "last_stretch",
    "spin_to_due",
]

logger = logging.getLogger("quillmere")

DEFAULT_MAX_PENDING = 1024
"""Packets that may wait for a worker (``workers=``) before more are refused."""
DEFAULT_MAX_PENDING_BYTES = 16 * 1024 * 1024
"""Bytes of packets that may wait for a worker before more are refused."""
# How long close() waits for the workers to finish what they were given.
POOL_CLOSE_WAIT = 5.0

_Closing = TypeVar("_Closing", bound="ClosesOnExit")


class ClosesOnExit:
    """Context manager support: leaving the with block calls close()."""

    def close(self) -> None:
        """Release what the object holds; each subclass says what that is."""
        raise NotImplementedError

    def __enter__(self: _Closing) -> _Closing:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()


class _LockedHeld(HeldBundles):
    """Held bundles shared by worker threads: a nested bundle is held by the
    worker that runs its parent, while another runs the due ones."""

    __slots__ = ("_lock",)

    def __init__(self, max_count: int, max_ahead: float, max_bytes: int) -> None:
        super().__init__(max_count, max_ahead, max_bytes)
        self._lock = threading.RLock()  # one method may call another

    def hold(self, due: float, item: Any, size: int, now: float) -> None:
        with self._lock:
            super().hold(due, item, size, now)

    def next_due(self) -> Optional[float]:
        with self._lock:
            return super().next_due()

    def start_due(self, now: float) -> Optional[DueBundle]:
        with self._lock:
            return super().start_due(now)

    def finish_due(self, bundle: DueBundle) -> None:
        with self._lock:
            super().finish_due(bundle)

    def pop_due(self, now: float) -> list[Any]:
        with self._lock:
            return super().pop_due(now)

    def take_all(self) -> tuple[Optional[Any], list[Any]]:
        with self._lock:
            return super().take_all()

    def clear(self) -> None:
        with self._lock:
            super().clear()

    def __len__(self) -> int:
        with self._lock:
            return super().__len__()


# ---------------------------------------------------------------- waiting for a due time

# A selector's timeout is whole milliseconds on Linux (epoll): a server that
# waited for a held bundle with it alone would fire up to a millisecond late.
# A timerfd set for the wall-clock time itself becomes readable within
# microseconds of it, and a selector or an event loop waits on it as on any
# socket.
_CLOCK_REALTIME = 0
_TFD_TIMER_ABSTIME = 1
_TFD_NONBLOCK = 0o4000
_TFD_CLOEXEC = 0o2000000


def _timerfd_calls() -> Optional[tuple[Callable[[], int], Callable[[int, int], None]]]:
    """timerfd_create() and an absolute timerfd_settime() in nanoseconds, or None where there are none."""
    if sys.version_info >= (3, 13) and sys.platform == "linux":
        def create() -> int:
            return os.timerfd_create(time.CLOCK_REALTIME, flags=os.TFD_NONBLOCK | os.TFD_CLOEXEC)

        def settime(fd: int, at_ns: int) -> None:
            os.timerfd_settime_ns(fd, flags=os.TFD_TIMER_ABSTIME, initial=at_ns)

        return create, settime
    if not sys.platform.startswith("linux"):
        return None
    import ctypes

    if ctypes.sizeof(ctypes.c_long) != 8:  # a 32-bit time_t, or one the structure below would not match
        return None

    class _Timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

    class _Itimerspec(ctypes.Structure):
        _fields_ = [("it_interval", _Timespec), ("it_value", _Timespec)]

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        timerfd_create, timerfd_settime = libc.timerfd_create, libc.timerfd_settime
    except (OSError, AttributeError):
        return None
    timerfd_create.argtypes = [ctypes.c_int, ctypes.c_int]
    timerfd_settime.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(_Itimerspec), ctypes.c_void_p]

    def _check(result: int) -> int:
        if result < 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
        return result

    def create_ctypes() -> int:
        return _check(timerfd_create(_CLOCK_REALTIME, _TFD_NONBLOCK | _TFD_CLOEXEC))

    def settime_ctypes(fd: int, at_ns: int) -> None:
        value = _Itimerspec(_Timespec(0, 0), _Timespec(*divmod(at_ns, 1_000_000_000)))
        _check(timerfd_settime(fd, _TFD_TIMER_ABSTIME, ctypes.byref(value), None))

    return create_ctypes, settime_ctypes


_TIMERFD: Any = False  # looked up on first use: ctypes is loaded only by a server that holds a bundle


class DueAlarm:
    """A file descriptor that becomes readable at a set Unix time (a Linux
    timerfd), for a selector or an event loop to wait on."""

    __slots__ = ("_fd", "_settime")

    def __init__(self, create: Callable[[], int], settime: Callable[[int, int], None]) -> None:
        self._fd = create()
        self._settime = settime

    def fileno(self) -> int:
        return self._fd

    def set(self, at: float) -> None:
        """Ring at Unix time ``at`` (at once if it is past), instead of any time set before."""
        # Zero would disarm the timer: a time long past is one nanosecond.
        self._settime(self._fd, max(1, int(at * 1e9)))

    def disarm(self) -> None:
        self._settime(self._fd, 0)
        self.clear()

    def clear(self) -> None:
        """Take the ring, so the descriptor is no longer readable."""
        try:
            os.read(self._fd, 8)
        except (BlockingIOError, InterruptedError):
            pass

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def due_alarm() -> Optional[DueAlarm]:
    """A new DueAlarm, or None on a system without timerfd (the server then
    waits with its selector's timeout alone)."""
    global _TIMERFD
    if _TIMERFD is False:
        _TIMERFD = _timerfd_calls()
    if _TIMERFD is None:
        return None
    try:
        return DueAlarm(*_TIMERFD)
    except OSError:  # out of descriptors: the selector's timeout still works
        return None


class DueTimer:
    """A selector loop's wait for its next held bundle: a DueAlarm registered
    with the selector (made when first needed), and a DueWait for the spin.

    Each turn, the loop selects with timeout(), calls rang() when ``alarm``
    is what the selector returned, and spin() before firing what is due.
    """

    __slots__ = ("wait", "alarm", "_selector", "_armed")

    def __init__(self, selector: selectors.BaseSelector) -> None:
        self.wait = DueWait(now=time.time())
        self.alarm: Optional[DueAlarm] = None
        self._selector = selector
        self._armed: Optional[float] = None  # the time the alarm is set for

    def timeout(self, due: Optional[float], longest: float) -> float:
        """The selector's timeout for a bundle due at ``due`` (None: none held), at most ``longest``."""
        if due is None:
            return longest
        now = time.time()
        wake = self.wait.wake_at(due, now)
        if wake <= now:
            return 0.0
        alarm = self.alarm
        if alarm is None:
            alarm = self.alarm = due_alarm()
            if alarm is None:  # no timerfd here: the selector's own timeout
                return min(longest, wake - now)
            self._selector.register(alarm, selectors.EVENT_READ)
        if wake != self._armed:
            alarm.set(wake)
            self._armed = wake
        return longest

    def rang(self) -> None:
        assert self.alarm is not None
        self.alarm.clear()
        self._armed = None

    def fire(self, timer: Any, due: Optional[float]) -> None:
        """Fire what is due on ``timer``, spinning the last stretch to ``due`` as fire_due_at() does."""
        fire_due_at(timer, self.wait, due)

    def close(self) -> None:
        alarm, self.alarm = self.alarm, None
        if alarm is not None:
            self._selector.unregister(alarm)
            alarm.close()


def last_stretch(wait: DueWait, due: float) -> Optional[Callable[[], None]]:
    """The spin from now until ``due``, as a call to make when all else is
    ready, or None if ``wait`` allows none now (the time has come, or is too
    far off for a spin: wait again).

    The spin is charged to ``wait`` in full at once. It ends at ``due`` on
    the wall clock or once the time allowed has passed on the monotonic one,
    whichever comes first: a wall clock set back meanwhile does not stretch
    it. A second call returns at once.
    """
    clock = time.time
    now = clock()
    allowed = wait.spin_for(due, now)
    if not allowed:
        return None
    wait.spent(allowed, now)
    counter = time.perf_counter
    limit = counter() + allowed + _SPIN_MARGIN

    def spin() -> None:
        while clock() < due and counter() < limit:
            pass

    return spin


# What the spin's monotonic limit allows past the wall-clock time it was
# worked out from: the two clocks may run at rates a few parts per million apart.
_SPIN_MARGIN = 20e-6


def spin_to_due(wait: DueWait, due: float) -> None:
    """Spin on the clock until ``due``, for as long as ``wait`` allows (often not at all)."""
    spin = last_stretch(wait, due)
    if spin is not None:
        spin()


def fire_due_at(timer: Any, wait: DueWait, due: Optional[float]) -> None:
    """Fire what is due on ``timer`` (a Receiver, or a HandlerPool), for a
    bundle due at ``due`` (None: whatever the clock says is due).

    Within a spin of ``due``, the bundle is begun first, its first message
    read and routed, and the spin comes just before the handler is called.
    After a sleep that path runs on cold caches, tens of microseconds that
    would otherwise all come after the bundle's time.
    """
    spin = None if due is None else last_stretch(wait, due)
    if spin is None:
        timer.fire_due()
    else:
        timer.fire_due(due, spin)


def check_pool(workers: Optional[int], max_pending: int, max_pending_bytes: int) -> None:
    """Refuse a pool that could not run (a server checks before it opens anything).

    Raises:
        ValueError: If ``workers`` (unless None) or a bound is below 1.
    """
    if (workers is not None and workers < 1) or max_pending < 1 or max_pending_bytes < 1:
        raise ValueError(
            f"workers ({workers}), max_pending ({max_pending}) and max_pending_bytes ({max_pending_bytes}) "
            "must be at least 1"
        )


class HandlerPool:
    """Runs a Receiver's work on worker threads, within a bound on what waits.

    Each packet (a datagram, or a TCP frame) is one piece of work: a
    worker decodes it and runs its handlers, so a bundle's messages run in
    order, one after another, on one worker. Packets run side by side and
    in no set order. Past ``max_pending`` packets (or ``max_pending_bytes``)
    waiting or running, a packet is refused and reported through the
    receiver's error handler, so a flood cannot grow the queue. Bundles held
    for later run on a worker too, when due, one slice at a time.

    Args:
        receiver: What the workers run the packets through.
        workers: Worker threads.
        max_pending: Packets that may wait or run at once.
        max_pending_bytes: Their bytes.
        wake: Wakes the serving loop (after a due slice has run).

    Raises:
        ValueError: If ``workers`` or a bound is below 1.
    """

    def __init__(
        self,
        receiver: Receiver,
        workers: int,
        max_pending: int = DEFAULT_MAX_PENDING,
        max_pending_bytes: int = DEFAULT_MAX_PENDING_BYTES,
        wake: Callable[[], None] = lambda: None,
    ) -> None:
        check_pool(workers, max_pending, max_pending_bytes)
        self.receiver = receiver
        self.workers = workers
        self.max_pending = max_pending
        self.max_pending_bytes = max_pending_bytes
        self._wake = wake
        held = receiver.held
        receiver.held = _LockedHeld(held.max_count, held.max_ahead, held.max_bytes)
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._pending = 0
        self._pending_bytes = 0
        self._due_running = False
        self._closed = False
        self._shut = False
        self._abandoned = False
        self._local = threading.local()
        self._executor = ThreadPoolExecutor(workers, "quillmere-worker", initializer=self._mark_worker)

    def _mark_worker(self) -> None:
        self._local.worker = True

    def on_worker(self) -> bool:
        """Whether the calling thread is one of this pool's workers."""
        return getattr(self._local, "worker", False)

    @property
    def pending(self) -> int:
        """Packets waiting for a worker or running on one."""
        return self._pending

    # -- what the serving loop hands over ----------------------------------

    def datagram_received(self, data: bytes, sender: Address) -> None:
        """Run one packet on a worker, or refuse it when too much waits."""
        if self._admit(data, sender):
            self._submit(self.receiver.datagram_received, (data, sender), data, sender)

    def datagrams_read(self, items: Sequence[ReadDatagram], start: int = 0) -> int:
        """Run each datagram of a native reader's batch on a worker; returns how many were taken."""
        run = self.receiver.datagrams_read
        for item in items[start:] if start else items:
            data, sender = item[3], item[2]
            if self._admit(data, sender):
                self._submit(run, ((item,),), data, sender)
        return len(items)

    def _submit(self, call: Callable[..., Any], args: tuple[Any, ...], data: bytes, sender: Address) -> None:
        try:
            self._executor.submit(self._run, call, args, data, sender)
        except RuntimeError:  # shut down meanwhile: close() gave up waiting
            self._done(len(data))
            self.receiver._report_bad(data, sender, OscError("datagram dropped: the server is closing"))

    def _report_bad(self, data: bytes, sender: Address, exc: Exception) -> None:
        """Report a refused packet, on the calling thread (a TCP connection's trouble)."""
        self.receiver._report_bad(data, sender, exc)

    def _admit(self, data: bytes, sender: Address) -> bool:
        size = len(data)
        with self._lock:
            closed = self._closed
            full = self._pending >= self.max_pending or self._pending_bytes + size > self.max_pending_bytes
            if not closed and not full:
                self._pending += 1
                self._pending_bytes += size
                return True
            waiting = self._pending
        if closed:
            reason = OscError("datagram dropped: the server is closing")
        else:
            reason = OscError(
                f"datagram refused: {waiting} packets wait for the server's {self.workers} workers "
                f"(max_pending {self.max_pending}, max_pending_bytes {self.max_pending_bytes})"
            )
        self.receiver._report_bad(data, sender, reason)
        return False

    def _run(self, call: Callable[..., Any], args: tuple[Any, ...], data: bytes, sender: Address) -> None:
        try:
            if self._abandoned:
                self.receiver._report_bad(data, sender, OscError("datagram dropped: the server closed before handling it"))
            else:
                call(*args)
        except BaseException:  # KeyboardInterrupt or SystemExit from a handler: no one here to stop
            logger.exception("a worker's packet from %s ended with an exception", sender)
        finally:
            self._done(len(data))

    def _done(self, size: int) -> None:
        with self._lock:
            self._pending -= 1
            self._pending_bytes -= size
            if not self._pending:
                self._idle.notify_all()

    # -- bundles held for later ----------------------------------------------

    def next_deadline(self) -> Optional[float]:
        """When the serving loop should look again at the held bundles (None: a
        due slice is running, and wakes the loop when it ends)."""
        if self._due_running:
            return None
        return self.receiver.next_deadline()

    def fire_due(self, now: Optional[float] = None, ready: Optional[Callable[[], None]] = None) -> None:
        """Run the next slice of due bundles on a worker, unless one runs already.

        ``ready``, the last stretch of a wait, is waited out here first (the
        worker goes by its own clock); ``now`` is then the clock's.
        """
        if ready is not None:
            ready()
        if self._due_running:
            return
        due = self.receiver.next_deadline()
        if due is None or due > self.receiver.clock():
            return
        with self._lock:
            if self._closed:
                return
            self._pending += 1
        self._due_running = True
        try:
            self._executor.submit(self._run_due)
        except RuntimeError:  # shut down meanwhile: close() reports what is held
            self._due_running = False
            self._done(0)

    def _run_due(self) -> None:
        try:
            self.receiver.fire_due()
        except BaseException:
            logger.exception("a worker's due bundle ended with an exception")
        finally:
            self._due_running = False
            self._done(0)
            self._wake()

    # -- closing ------------------------------------------------------------

    def close(self, timeout: Optional[float] = None) -> bool:
        """Take no more packets and wait up to ``timeout`` seconds (None: POOL_CLOSE_WAIT) for those given.

        Past it, packets not yet started are reported as dropped as they come
        up, and the handlers still running are left to finish on their own.
        Called from a worker, it does not wait for that worker's own packet.

        Returns:
            True if every packet was handled in time.
        """
        own = 1 if self.on_worker() else 0
        if timeout is None:
            timeout = POOL_CLOSE_WAIT
        deadline = time.monotonic() + timeout
        with self._lock:
            if self._shut:
                return not self._abandoned
            self._shut = self._closed = True
            while self._pending > own:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._idle.wait(left)
            finished = self._pending <= own
            if not finished:
                self._abandoned = True
                running = self._pending
        if not finished:
            logger.error("%d packets were still waiting or running on workers %.1f s after close()", running, timeout)
        self._executor.shutdown(wait=False)
        return finished


class ThreadedServer(ServesThroughReceiver, ClosesOnExit):
    """The base of the threaded servers: serve_forever(), shutdown() and close() around a loop.

    The loop is the subclass's: a subclass calls _start_serving() once its
    own sockets are open and its receiver made, and provides
    _serve(selector, poll_interval) (run until ``self.receiver.stopping``)
    and _close_own_sockets(), and may provide _drop_unhandled().
    """

    def _start_serving(self) -> None:
        # shutdown() writes a byte here to wake a serve_forever() that waits.
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._lock = threading.Lock()
        # The stop flag is the receiver's, a plain attribute looked at before
        # every packet: cheaper than an Event.
        self.receiver.stopping = False
        self._stopped = threading.Event()
        self._stopped.set()
        self._serving_thread: Optional[threading.Thread] = None
        self._closed = False
        self._run_held = False
        self._pool: Optional[HandlerPool] = None

    def _start_pool(self, workers: Optional[int], max_pending: int, max_pending_bytes: int) -> None:
        """Hand the packets to ``workers`` worker threads (None: the serving
        thread hands them to the receiver, which runs them itself)."""
        if workers is not None:
            self._pool = HandlerPool(self.receiver, workers, max_pending, max_pending_bytes, self._wake)

    def _wake(self) -> None:
        try:
            self._wake_writer.send(b"\0")
        except OSError:  # closed, or its buffer full of wake-ups already
            pass

    @property
    def workers(self) -> Optional[int]:
        """The worker threads that run the handlers (None: the serving thread runs them)."""
        return None if self._pool is None else self._pool.workers

    def _serve(self, selector: selectors.BaseSelector, poll_interval: float) -> None:
        raise NotImplementedError

    def _close_own_sockets(self) -> None:
        raise NotImplementedError

    def _drop_unhandled(self) -> None:
        """Report what was received and not handled, as the server closes."""

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Receive and handle packets until shutdown() or close() is called.

        A shutdown() that comes before this method starts (from a thread that
        has yet to run it) makes it return at once, so that starting and
        stopping a serving thread cannot race.

        Args:
            poll_interval: The longest wait, in seconds; shutdown() also wakes
                a waiting loop at once.

        Raises:
            OSError: If the server is closed.
            RuntimeError: If the server is serving already.
        """
        name = type(self).__name__
        with self._lock:
            if self._closed:
                raise OSError(f"{name} is closed")
            if not self._stopped.is_set():
                raise RuntimeError(f"{name} is already serving")
            self._stopped.clear()
            self._serving_thread = threading.current_thread()
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_reader, selectors.EVENT_READ)
                self._serve(selector, poll_interval)
        finally:
            closed = self._closed
            try:
                if closed:
                    # close() came from a handler, or is waiting for this loop
                    self._finish_closing()
            finally:
                self._end_serving()
            if closed:
                self.receiver.reports.end_window()
                self.receiver.reports.flush()

    def _end_serving(self) -> None:
        with self._lock:
            self.receiver.stopping = False
            self._serving_thread = None
            if self._closed:
                # close() came from a handler, while the selector still held the sockets.
                self._close_sockets()
            self._stopped.set()

    def _drain_wake(self) -> None:
        try:
            while self._wake_reader.recv(64):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def shutdown(self, timeout: Optional[float] = 5.0) -> None:
        """Stop serve_forever() and, unless called from a handler, wait for it to return.

        When the server is not serving, returns at once and the request stays
        pending: the next serve_forever() returns at once. Called from a
        handler on a worker (``workers``), it does not wait either.

        Args:
            timeout: How many seconds to wait for the loop to end (None: no
                limit).

        Raises:
            TimeoutError: If the loop has not ended within ``timeout`` seconds.
        """
        self.receiver.stopping = True
        try:
            self._wake_writer.send(b"\0")
        except OSError:  # closed, or its buffer full of wake-ups already
            pass
        if self._serving_thread is threading.current_thread():
            return
        if self._pool is not None and self._pool.on_worker():
            return  # a handler on a worker: the loop stops, and close() waits for the workers
        if not self._stopped.wait(timeout):
            raise TimeoutError(f"{type(self).__name__} did not stop in time")

    def close(self, run_held: bool = False) -> None:
        """Stop serving and release every socket; the server cannot be used again.

        Nothing received is lost without a word: datagrams read and not yet
        handled go to the error handler as dropped, and so do the bundles
        still held for later, unless ``run_held`` dispatches them now. Then
        close() waits up to 1 s for the default reports to be written.

        With ``workers``, close() first waits up to 5 s for the packets
        given to the workers (the loop goes on sending their replies, and
        reports what arrives meanwhile as dropped); past that, those not
        started are reported as dropped as they come up, and handlers still
        running are left to end on their own.

        Args:
            run_held: Dispatch the held bundles now, ahead of their time,
                instead of reporting them.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._run_held = run_held
        pool = self._pool
        if pool is not None and not pool.on_worker() and self._serving_thread is not threading.current_thread():
            # While the loop still runs: it sends the replies the workers hand it (TCP).
            pool.close()
        self.shutdown()
        if self._serving_thread is None:
            self._finish_closing()
        with self._lock:
            if self._serving_thread is None:
                self._close_sockets()
            # Otherwise close() was called from a handler: the loop ends after
            # this packet and closes the sockets on its way out.
        if self._serving_thread is None:
            self.receiver.reports.end_window()
            self.receiver.reports.flush()

    def _finish_closing(self) -> None:
        # Outside the lock: a held bundle's handler may call close() again.
        if self._pool is not None:
            self._pool.close()
        self._drop_unhandled()
        self.receiver.close_held(self._run_held)

    def _close_sockets(self) -> None:
        self._close_own_sockets()
        self._wake_reader.close()
        self._wake_writer.close()
