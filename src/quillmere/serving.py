"""The life cycle of the threaded servers: serve_forever(), shutdown(), close().

A threaded server runs a selector loop on the thread that calls
serve_forever(). shutdown() sets a flag and writes a byte to a socket pair
the loop also waits on, so a waiting loop wakes at once. The UDP and TCP
servers differ only in what their loop waits on and does.
"""

from __future__ import annotations

import selectors
import socket
import threading
from types import TracebackType
from typing import Optional, TypeVar

from .receiver import ServesThroughReceiver

__all__ = ["ClosesOnExit", "ThreadedServer"]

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
        pending: the next serve_forever() returns at once.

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
        if not self._stopped.wait(timeout):
            raise TimeoutError(f"{type(self).__name__} did not stop in time")

    def close(self, run_held: bool = False) -> None:
        """Stop serving and release every socket; the server cannot be used again.

        Nothing received is lost without a word: datagrams read and not yet
        handled go to the error handler as dropped, and so do the bundles
        still held for later, unless ``run_held`` dispatches them now. Then
        close() waits up to 1 s for the default reports to be written.

        Args:
            run_held: Dispatch the held bundles now, ahead of their time,
                instead of reporting them.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._run_held = run_held
        self.shutdown()
        if self._serving_thread is None:
            self._finish_closing()
        with self._lock:
            if self._serving_thread is None:
                self._close_sockets()
            # Otherwise close() was called from a handler: the loop ends after
            # this packet and closes the sockets on its way out.
        if self._serving_thread is None:
            self.receiver.reports.flush()

    def _finish_closing(self) -> None:
        # Outside the lock: a held bundle's handler may call close() again.
        self._drop_unhandled()
        self.receiver.close_held(self._run_held)

    def _close_sockets(self) -> None:
        self._close_own_sockets()
        self._wake_reader.close()
        self._wake_writer.close()
