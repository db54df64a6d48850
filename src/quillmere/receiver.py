"""What a server does with the datagrams it receives, without any I/O.

A Receiver is fed datagrams (with their sender) and the passing of time; it
decodes, holds timed bundles, routes messages through a Dispatcher, reports
what goes wrong and hands replies to the transport's send function. Every
server (threaded or asyncio, UDP or TCP) is a small adapter around one.

Nothing that arrives, and nothing a handler does, escapes from here as an
exception: a datagram that does not decode goes to ``error_handler``, an
exception raised by a handler goes to ``exception_handler`` (by default logged
with its traceback through the ``quillmere`` logger). Only exceptions that are
not ``Exception`` (KeyboardInterrupt, SystemExit) pass through.
"""

from __future__ import annotations

import re
import reprlib
import logging
import math
import struct
import sys
import time
from collections.abc import Awaitable, Callable, Coroutine, Sequence
from types import CoroutineType, GeneratorType
from typing import Any, Optional

from . import _osc
from .dispatch import Dispatcher, MessageContext, Reply, Route
from .exceptions import OscError
from .osc import BUNDLE_HEADER, OscBundle, OscMessage, OscPacket, _decode_message, decode_datagram, message_fields
from .pattern import PatternError
from .reporting import DEFAULT_REPORT_QUEUE, ReportLimiter, Reports
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES, BundleTimingError, DueBundle, HeldBundles

# A generator made awaitable by types.coroutine() (CO_ITERABLE_COROUTINE).
_ITERABLE_COROUTINE = 0x100


def _is_awaitable(value: object) -> bool:
    """inspect.isawaitable(), without importing inspect: it costs more than the whole receiver."""
    return (
        isinstance(value, (CoroutineType, Awaitable))
        or isinstance(value, GeneratorType)
        and bool(value.gi_code.co_flags & _ITERABLE_COROUTINE)
    )


try:
    from ._udp import run_read_datagrams as _run_read_datagrams
except ImportError:  # built without the native UDP reader: the loop in Python
    _run_read_datagrams = None  # type: ignore[assignment]

__all__ = [
    "Receiver",
    "ServesThroughReceiver",
    "PacketHandler",
    "ErrorHandler",
    "ExceptionHandler",
    "SendFunction",
    "format_address",
    "report_bad_datagram",
    "terminal_text",
    "report_refused",
    "ReplyDropped",
    "log_handler_exception",
    "ServerReports",
]

logger = logging.getLogger("quillmere")

Address = Any
"""A socket address as the socket module gives it.

(host, port) for IPv4, (host, port, flowinfo, scope_id) for IPv6.
"""

ReadDatagram = tuple[Optional[str], Any, Address, bytes]
"""A datagram as a native reader gives it: see Receiver.datagrams_read()."""

PacketHandler = Callable[[OscPacket, Address], object]
"""A plain packet handler, called as ``handler(packet, sender)``.

It is called with every OscMessage or OscBundle as it arrives; what it
returns is not sent back.
"""

ErrorHandler = Callable[[bytes, Address, Exception], object]
"""An error handler, called as ``error_handler(data, sender, exc)``.

It is called for a datagram that is refused, ``exc`` saying why.
"""

ExceptionHandler = Callable[[OscPacket, Address, Exception], object]
"""An exception handler, called as ``exception_handler(packet, sender, exc)``.

It is called when a handler raises ``exc`` on ``packet``.
"""

SendFunction = Callable[[bytes, Address], object]
"""A transport's way to send a reply: ``send(data, address)``."""
SpawnFunction = Callable[[Coroutine[Any, Any, None]], object]

# One fire_due() call runs due bundles for about DUE_SLICE_SECONDS (the
# clock is looked at every 16 elements), and never more than
# DUE_SLICE_ELEMENTS elements: the transport reads between two calls, so live
# traffic waits behind one slice, not behind every message that fell due. A
# slice lasts longer than CPython's switch interval (5 ms): a loop that let go
# of the GIL more often would keep the process's other threads from being
# switched to at all while a long run goes on.
DUE_SLICE_ELEMENTS = 65536
DUE_SLICE_SECONDS = 0.006

_element_size = struct.Struct(">I").unpack_from


def format_address(address: Address) -> str:
    """Format a socket address as text: ``host:port``, or ``[host]:port`` for IPv6.

    Anything that is not a (host, port, ...) tuple is given as str() gives it.
    """
    if isinstance(address, tuple) and len(address) >= 2:
        host, port = address[0], address[1]
        if ":" in str(host):
            return f"[{host}]:{port}"
        return f"{host}:{port}"
    return str(address)


# What must not reach a terminal as it is: C0 and C1 controls and DEL (they
# move the cursor, rewrite lines, split a line of dump), the bidi controls
# (they reorder what is shown, so text can pass for other text), the line and
# paragraph separators, and bytes that are not UTF-8 (kept by surrogateescape).
_UNSAFE = re.compile(
    "[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\udc80-\udcff]"
)


def _escape_character(match: re.Match[str]) -> str:
    code = ord(match.group())
    if code >= 0xDC80:
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _escape_in_json(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def terminal_text(text: str, *, json: bool = False) -> str:
    """Return ``text`` safe to write on a terminal.

    Every C0 or C1 control character, DEL, bidi control (U+061C, U+200E,
    U+200F, U+202A to U+202E, U+2066 to U+2069) and line or paragraph
    separator (U+2028, U+2029) is written as ``\\xNN`` (below U+0100) or
    ``\\uNNNN``; text that came from bytes with ``surrogateescape`` shows
    its stray bytes as ``\\xNN``. A backslash itself is left as it is.

    Args:
        text: The text, as it came.
        json: The text is JSON (such as what json.dumps() writes, which
            escapes only C0): escape each of those characters as ``\\uNNNN``,
            which JSON reads back.
    """
    return _UNSAFE.sub(_escape_in_json if json else _escape_character, text)


def report_bad_datagram(data: bytes, sender: Address, exc: Exception) -> None:
    """Write one line on stderr about a refused datagram: the default error handler.

    The line names the sender, the datagram's size and why it was refused.

    Args:
        data: The datagram refused.
        sender: The address it came from.
        exc: Why it was refused.
    """
    print(bad_datagram_line(data, sender, exc), file=sys.stderr, flush=True)


def bad_datagram_line(data: bytes, sender: Address, exc: Exception) -> str:
    """The default report's line about a refused datagram, safe for a terminal."""
    if isinstance(exc, ReplyDropped):
        return terminal_text(f"quillmere: {exc} ({len(data)} bytes)")
    return terminal_text(f"quillmere: bad OSC datagram from {format_address(sender)} ({len(data)} bytes): {exc}")


def report_refused(error_handler: ErrorHandler, data: bytes, sender: Address, exc: Exception) -> None:
    """Hand a refused datagram to ``error_handler``, logging what that raises.

    An exception from ``error_handler`` is logged through the ``quillmere``
    logger, so that nothing from the network escapes a receiving loop.

    Args:
        error_handler: Called as ``error_handler(data, sender, exc)``.
        data: The datagram refused.
        sender: The address it came from.
        exc: Why it was refused.
    """
    try:
        error_handler(data, sender, exc)
    except Exception:
        logger.exception("error handler failed on a datagram from %s", format_address(sender))


def log_handler_exception(packet: OscPacket, sender: Address, exc: Exception) -> None:
    """Log a handler's exception and its traceback: the default exception handler.

    The record goes through the ``quillmere`` logger, at level ERROR.

    Args:
        packet: The packet the handler was called for.
        sender: The address the packet came from.
        exc: What the handler raised.
    """
    logger.error("handler failed on %r from %s", packet, format_address(sender), exc_info=exc)


class ServerReports(Reports):
    """A server's default reports: each rate-limited per sender and written from a thread of its own.

    bad_datagram() and handler_failed() have the signatures of an
    ``error_handler`` and an ``exception_handler``: the Receiver uses them
    when it is given none. A refused datagram becomes the line
    report_bad_datagram() writes, a handler's exception the log record
    log_handler_exception() logs; neither is written by the calling thread.

    Args:
        limiter: Decides what goes out (None: at most 5 reports per sender
            and 100 in all every 10 s).
        limit: Lines and records that may wait to be written; past it they
            are dropped and counted.
        clock: Monotonic seconds.
    """

    def __init__(
        self,
        limiter: Optional[ReportLimiter] = None,
        limit: int = DEFAULT_REPORT_QUEUE,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        super().__init__(limiter, limit, clock, format_address)

    def bad_datagram(self, data: bytes, sender: Address, exc: Exception) -> None:
        """Report a refused datagram: the default error handler."""
        self.line(sender, lambda: bad_datagram_line(data, sender, exc))

    def handler_failed(self, packet: OscPacket, sender: Address, exc: Exception) -> None:
        """Log a handler's exception with its traceback: the default exception handler."""
        if logger.isEnabledFor(logging.ERROR):
            exc_info = (type(exc), exc, exc.__traceback__)
            self.line(sender, lambda: _record("handler failed on %r from %s", (packet, format_address(sender)), exc_info))

    def failed(self, what: str, packet: Optional[OscPacket], sender: Address) -> None:
        """Log that the user's error or exception handler raised; called where that exception is handled."""
        if logger.isEnabledFor(logging.ERROR):
            exc_info = sys.exc_info()
            address = format_address(sender)
            if packet is None:
                self.line(sender, lambda: _record("%s failed on a datagram from %s", (what, address), exc_info))
            else:
                self.line(sender, lambda: _record("%s failed on %r from %s", (what, packet, address), exc_info))


def _record(message: str, args: tuple[Any, ...], exc_info: Any) -> logging.LogRecord:
    return logger.makeRecord(logger.name, logging.ERROR, __file__, 0, message, args, exc_info)


def reply_over_budget(address: Address, rate: int) -> OSError:
    """The error for a reply dropped because its peer's reply budget is spent."""
    return OSError(f"reply to {format_address(address)} dropped: past {rate} bytes a second to one peer (max_reply_rate)")


def reply_datagram(reply: Reply) -> bytes:
    """Return the datagram for what a handler returned.

    What it returned is an OscMessage or OscBundle, an address alone, or a
    tuple (address, *args); anything else is a TypeError.
    """
    if isinstance(reply, (OscMessage, OscBundle)):
        return reply.to_datagram()
    if isinstance(reply, str):
        return OscMessage(reply).to_datagram()
    if isinstance(reply, tuple) and reply and isinstance(reply[0], (str, OscMessage, OscBundle)):
        if isinstance(reply[0], str):
            return OscMessage(*reply).to_datagram()
        if len(reply) == 1:
            return reply[0].to_datagram()
    raise TypeError(
        "a reply must be an OscMessage, an OscBundle, an address or a tuple (address, *args), "
        f"not {type(reply).__name__} {terminal_text(_reply_repr.repr(reply))}"
    )


# A handler may return anything: its repr in a report is cut short.
_reply_repr = reprlib.Repr()
_reply_repr.maxstring = 60
_reply_repr.maxother = 60


class ReplyDropped(ConnectionError):
    """A reply not sent because its peer has gone (a TCP peer that closed first).

    It goes to the error handler, with the reply's bytes, as a line of its
    own: the handler that made the reply did not fail.

    Attributes:
        data: The reply that was not sent.
    """

    def __init__(self, data: bytes, reason: BaseException) -> None:
        super().__init__(str(reason))
        self.data = data


class Receiver:
    """The core of a server: what it does with the datagrams it receives.

    With a Dispatcher as the handler, bundles are taken apart and their
    messages dispatched in order; a bundle timed for the future is held until
    its time, within the bounds on held bundles; past them it goes to the
    error handler. A handler's return value that is not None is sent back to
    the sender as a reply.

    A handler that returns an awaitable (a coroutine function) is awaited in
    a coroutine handed to ``spawn``, which runs it as a task, so a slow
    handler does not hold up reception; what it returns is the reply and what
    it raises goes to the exception handler. ``spawn`` refuses a coroutine by
    raising: it is then closed unrun and the exception reported as the
    handler's. Without ``spawn``, an awaitable result is reported as an
    error.

    Args:
        handler: A Dispatcher, or a plain packet handler called as
            ``handler(packet, sender)`` with every OscMessage or OscBundle as
            it arrives.
        error_handler: Called as ``error_handler(data, sender, exc)`` for
            every datagram refused (None: ``reports.bad_datagram``, a line
            on stderr).
        exception_handler: Called as ``exception_handler(packet, sender,
            exc)`` when a handler raises (None: ``reports.handler_failed``,
            logged with its traceback through the ``quillmere`` logger).
        send: The transport's way to send a reply, ``send(data, address)``
            (None: replies cannot be sent, and trying is reported).
        timed_bundles: Hold bundles timed for the future; False dispatches
            everything at once.
        max_held_bundles: The most bundles held at once.
        max_hold_seconds: How far ahead, in seconds, a bundle may be timed:
            from the arrival of its datagram, however deep it is nested.
        max_held_bytes: The most bytes of datagrams held at once.
        clock: Gives Unix time in seconds.
        spawn: Given by asyncio transports: ``spawn(coroutine)`` runs the
            coroutine as a task.
        reports: What the default handlers report through (None: a
            ServerReports of its own). It lets a few reports
            per sender out and counts the rest, and writes them from a
            thread of its own, so that no report holds up the server. The
            handlers given in place of the defaults see every event, and a
            report that they raise goes through ``reports`` too.

    Attributes:
        held: The bundles held for later, a HeldBundles.
        stopping: Set by the transport to stop serving; a batch of datagrams
            being handled stops before its next one.

    Raises:
        TypeError: If ``handler`` is not callable.
    """

    def __init__(
        self,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        exception_handler: Optional[ExceptionHandler] = None,
        send: Optional[SendFunction] = None,
        timed_bundles: bool = True,
        max_held_bundles: int = DEFAULT_MAX_HELD,
        max_hold_seconds: float = DEFAULT_MAX_AHEAD,
        max_held_bytes: int = DEFAULT_MAX_HELD_BYTES,
        clock: Callable[[], float] = time.time,
        spawn: Optional[SpawnFunction] = None,
        reports: Optional[ServerReports] = None,
    ) -> None:
        self.handler = handler
        self.reports = reports if reports is not None else ServerReports()
        self.error_handler: ErrorHandler = error_handler or self.reports.bad_datagram
        self.exception_handler: ExceptionHandler = exception_handler or self.reports.handler_failed
        self.send = send
        self.timed_bundles = timed_bundles
        self.held = HeldBundles(max_held_bundles, max_hold_seconds, max_held_bytes)
        self.clock = clock
        self.spawn = spawn
        # Set by the transport to stop serving; a batch of datagrams being
        # handled stops before its next one.
        self.stopping = False
        self.read_position = 0

    @property
    def handler(self) -> Any:
        """The Dispatcher or plain packet handler; it may be replaced by any callable."""
        return self._handler

    @handler.setter
    def handler(self, handler: Any) -> None:
        if not callable(handler):
            raise TypeError(f"OSC packet handler must be callable, not {type(handler).__name__}")
        self._handler = handler
        self._dispatcher = handler if isinstance(handler, Dispatcher) else None

    # -- what the transport calls -----------------------------------------

    def datagram_received(self, data: bytes, sender: Address) -> None:
        """Handle one datagram (one OSC packet) from ``sender``."""
        dispatcher = self._dispatcher
        if dispatcher is None:
            self._packet_received(data, sender)
        elif data and data[0] == 0x23 and data.startswith(BUNDLE_HEADER):  # 0x23: "#", looked at first as it is cheaper
            self._bundle_received(data, sender)
        else:
            try:
                address, args = message_fields(data)
            except Exception as exc:  # OscError, or RuntimeError for text that is not UTF-8
                self._message_refused(data, sender)
                return
            self.dispatch_message(address, args, sender, None, data)

    def datagrams_read(self, items: Sequence[ReadDatagram], start: int = 0) -> int:
        """Handle a batch of datagrams as a native reader gives them.

        Args:
            items: Each item is ``(address, contents, sender, data)``, the
                message already decoded; ``(None, False, sender, data)`` for
                a message the native decoder refused (read here if the
                package can); ``(None, None, sender, data)`` for any other
                datagram (a bundle, or when nothing was decoded); or
                ``(None, reason, sender, data)`` for one to refuse for that
                reason.
            start: The index of the first item to handle.

        Returns:
            The index after the last item handled, which is less than
            ``len(items)`` only when ``stopping`` was set meanwhile. When an
            exception escapes (one that is not an ``Exception``, as
            KeyboardInterrupt), ``read_position`` is that index, the item
            that raised counted as handled, so that none is handled twice.
        """
        if _run_read_datagrams is not None and type(items) is list:
            # The same loop in native code: a message with one plain route
            # goes to its handler from there, every other item to
            # _datagram_read().
            return _run_read_datagrams(self, items, start)
        try:
            for item in items[start:] if start else items:
                start += 1
                self._datagram_read(item)
                if self.stopping:
                    break
        except BaseException:
            self.read_position = start
            raise
        return start

    def _datagram_read(self, item: ReadDatagram) -> None:
        """One item of a native reader's batch (see datagrams_read())."""
        address, args, sender, data = item
        dispatcher = self._dispatcher
        if address is None:
            if args is None:
                self.datagram_received(data, sender)
            elif args is False:
                self._refused_message_read(data, sender)
            else:
                self._report_bad(data, sender, OscError(args))
        elif dispatcher is None:
            self._packet_received(data, sender)
        else:
            routes = dispatcher._routes.get(address)
            if routes is not None and len(routes) == 1 and routes[0].plain:
                # The case of most messages, written out as in dispatch_message().
                try:
                    result = routes[0].handler(address, *args)
                except Exception as exc:
                    self._handler_failed(address, args, sender, exc)
                else:
                    if result is not None:
                        self._send_result(result, address, args, sender)
            else:
                self._call_routes(dispatcher, routes, address, args, sender, None, data)

    def _handler_failed(self, address: Any, args: Any, sender: Address, exc: Exception) -> None:
        """Report what a handler raised on a message."""
        self._report_exception(OscMessage(address, *args), sender, exc)

    def next_deadline(self) -> Optional[float]:
        """Return when (Unix time) the next held bundle is due, or None.

        While a due bundle is under way (fire_due() ran a slice of it), 0.0,
        a time long past: the transport reads what is waiting and calls
        fire_due() again without waiting.
        """
        return self.held.next_due()

    def fire_due(self, now: Optional[float] = None, ready: Optional[Callable[[], None]] = None) -> None:
        """Dispatch held bundles whose time has come, one slice of them.

        One call runs at most DUE_SLICE_ELEMENTS elements (or what fits in
        about DUE_SLICE_SECONDS) and returns, so that the transport can read
        in between; the bundle cut short goes on at the next call from where
        it stopped, before any other. Bundles run in the order of their
        times (of their arrival for the same time), and each element once.

        Args:
            now: The Unix time to go by (None: the clock's).
            ready: Called once, when the first message is decoded and routed
                and only its handlers are left to call: a transport that
                fires a little ahead of ``now`` waits out the rest in it, so
                that little but the handler runs after the time has come.
        """
        held = self.held
        if not held:
            return
        if now is None:
            now = self.clock()
        budget = DUE_SLICE_ELEMENTS
        ends = time.perf_counter() + DUE_SLICE_SECONDS
        while budget > 0 and not self.stopping:
            bundle = held.start_due(now)
            if bundle is None:
                return
            # ready goes to every bundle of the slice: one may run no handler
            # (empty, or all of it held for later); a second call returns at once.
            budget = self._run_due_slice(bundle, budget, ends, now, ready)
            if not bundle.cursor:
                held.finish_due(bundle)

    def _run_due_slice(
        self, bundle: DueBundle, budget: int, ends: float, now: float, ready: Optional[Callable[[], None]] = None
    ) -> int:
        """Run up to ``budget`` elements of a due bundle from where its cursor
        stands; return the budget left (0: the slice is over).

        The held datagram is read in place (it was decoded whole when it
        arrived): the cursor is a stack of [offset, end, timestamp], one for
        each bundle entered, so one with a million messages costs no more to
        resume than one with a few.
        """
        data, sender = bundle.item
        frames = bundle.cursor
        if frames is None:
            frames = bundle.cursor = [[16, len(data), bundle.due]]
        decode = _osc.decode_message
        while frames:
            frame = frames[-1]
            offset, end, timestamp = frame
            while offset < end:
                if budget <= 0 or self.stopping:
                    return 0
                budget -= 1
                if not budget & 15 and time.perf_counter() >= ends:
                    budget = 0
                start = offset + 4
                offset = frame[0] = start + _element_size(data, offset)[0]  # moved on first: never run twice
                if data.startswith(BUNDLE_HEADER, start, offset):
                    self._enter_due_bundle(frames, data, start, offset, timestamp, bundle, now)
                    break  # on with the top of the stack, which may be that bundle
                element = data[start:offset]
                dispatcher = self._dispatcher
                try:
                    address, args = decode(element)
                except Exception:  # extended type tags, which the package reads itself
                    if ready is not None:
                        ready()
                        ready = None
                    self._run_held_message(element, sender, timestamp, data)
                    continue
                if dispatcher is None:
                    if ready is not None:
                        ready()
                        ready = None
                    self._hand_held_message(address, args, sender)
                    continue
                routes = dispatcher._routes.get(address)
                if ready is not None:
                    ready()
                    ready = None
                if routes is not None and len(routes) == 1 and routes[0].plain:
                    # Most messages, written out as in dispatch_message(): a due
                    # run costs no more per message than live traffic.
                    try:
                        result = routes[0].handler(address, *args)
                    except Exception as exc:
                        self._report_exception(OscMessage(address, *args), sender, exc)
                    else:
                        if result is not None:
                            self._send_result(result, address, args, sender)
                else:
                    self._call_routes(dispatcher, routes, address, args, sender, timestamp, data)
            else:
                frames.pop()
        return budget

    def _enter_due_bundle(
        self, frames: list[Any], data: bytes, start: int, end: int, parent: Optional[float], bundle: DueBundle,
        now: float,
    ) -> None:
        """The bundle at ``data[start:end]``, nested in a due one: run it in
        place, or hold it if it is due later (within the horizon from the
        arrival of the datagram it came in)."""
        timestamp = _nested_time(_osc.decode_bundle(data[start:start + 16])[0], parent)
        # Held only if timed after its parent, whose time has come (even if
        # the wall clock stepped back since).
        if timestamp is not None and timestamp > now and timestamp != parent and self.timed_bundles:
            self._hold(timestamp, data[start:end], bundle.item[1], bundle.arrival)
        else:
            frames.append([start + 16, end, timestamp])

    def _run_held_message(self, element: bytes, sender: Address, timestamp: Optional[float], data: bytes) -> None:
        """A held message the native decoder refused: one of the extended
        types, read by the package."""
        try:
            message = _decode_message(OscMessage, element, False)
        except Exception as exc:  # only if the classes were changed since it arrived
            self._report_bad(element, sender, exc)
            return
        if self._dispatcher is None:
            self._hand_held_message(message.address, message.args, sender)
        else:
            self.dispatch_message(message.address, message.args, sender, timestamp, data)

    def _hand_held_message(self, address: Any, args: Any, sender: Address) -> None:
        """A held message when the handler was replaced by a plain one while
        its bundle was held: handed over as a packet of its own."""
        packet = OscMessage(address, *args)
        try:
            result = self._handler(packet, sender)
        except Exception as exc:
            self._report_exception(packet, sender, exc)
            return
        if result is not None and _is_awaitable(result):
            self._await_result(result, packet, sender, reply=False)

    def _queued_behind_held(self, timestamp: float, data: bytes, sender: Address, arrival: float) -> bool:
        """A bundle that arrives after its time, while held bundles due no later
        have yet to fire (the wake-up comes a little after their time), joins
        them so that bundles still run in the order of their times, and of
        their arrival for the same time. Bounds full: it runs at once instead,
        late rather than lost."""
        due = self.held.next_due()  # 0.0 while one is under way: after that one too
        if due is None or due > timestamp:
            return False
        try:
            self.held.hold(timestamp, (data, sender), len(data), arrival)
        except BundleTimingError:
            return False
        return True

    def _hold(self, timestamp: float, data: bytes, sender: Address, arrival: float) -> None:
        try:
            self.held.hold(timestamp, (data, sender), len(data), arrival)
        except BundleTimingError as exc:
            self._report_bad(data, sender, exc)

    # -- plain packet handlers ----------------------------------------------

    def _packet_received(self, data: bytes, sender: Address) -> None:
        try:
            packet = decode_datagram(data, allow_missing_type_tags=True)
        except Exception as exc:  # any failure to decode, OscError or a text that is not UTF-8
            self._report_bad(data, sender, exc)
            return
        try:
            result = self._handler(packet, sender)
        except Exception as exc:
            self._report_exception(packet, sender, exc)
            return
        if result is not None and _is_awaitable(result):
            self._await_result(result, packet, sender, reply=False)

    # -- dispatching ----------------------------------------------------------

    def _refused_message_read(self, data: bytes, sender: Address) -> None:
        # The native UDP reader leaves the typed values (h t c S m r I) to the
        # package; the field reader in datagram_received() reads them natively.
        self.datagram_received(data, sender)

    def _message_refused(self, data: bytes, sender: Address) -> None:
        """A message the native decoder refused: it may still be one the
        package reads (extended type tags, or an address without type tags)."""
        try:
            message = _decode_message(OscMessage, data, True)
        except Exception as error:  # OscError: the datagram is malformed after all
            self._report_bad(data, sender, error)
            return
        self.dispatch_message(message.address, message.args, sender, None, data)

    def _bundle_received(self, data: bytes, sender: Address) -> None:
        try:
            bundle = OscBundle.from_datagram(data)
        except Exception as exc:
            self._report_bad(data, sender, exc)
            return
        self._run_bundle(bundle, data, sender, None, top=True)

    def _run_bundle(
        self,
        bundle: OscBundle,
        data: bytes,
        sender: Address,
        now: Optional[float],
        parent: Optional[float] = None,
        top: bool = False,
    ) -> None:
        """Dispatch a bundle's elements in order, or hold it if it is due later.

        ``now`` is the datagram's arrival (None: not yet read from the clock),
        ``parent`` the time of the bundle it is nested in. Held bundles keep
        their bytes, not their decoded objects: a datagram's objects can take
        far more memory than the datagram. ``top`` is true for a bundle that
        came as a datagram of its own.
        """
        timestamp = _nested_time(bundle.timestamp, parent)
        if timestamp is not None and self.timed_bundles:
            if now is None:
                now = self.clock()
            if timestamp > now:
                self._hold(timestamp, data, sender, now)
                return
            if top and self.held and self._queued_behind_held(timestamp, data, sender, now):
                return
        elements: Optional[list[bytes]] = None
        for index, element in enumerate(bundle.contents):
            if isinstance(element, OscBundle):
                if elements is None:
                    elements = _osc.decode_bundle(data)[1]
                self._run_bundle(element, elements[index], sender, now, timestamp)
            else:
                self.dispatch_message(element.address, element.args, sender, timestamp, data)

    def dispatch_message(
        self, address: Any, args: Any, sender: Address, timestamp: Optional[float] = None, data: bytes = b""
    ) -> None:
        """Route one decoded message as if it had arrived from ``sender``.

        Args:
            address: The message's address.
            args: The message's arguments.
            sender: The address it is taken to come from.
            timestamp: The Unix time of the bundle it is taken to be in, or
                None.
            data: The datagram it is taken to be in (what the error handler
                is given).

        Raises:
            TypeError: If the handler is not a Dispatcher.
        """
        dispatcher = self._dispatcher
        if dispatcher is None:
            raise TypeError("dispatch_message() needs a Dispatcher as the handler")
        routes = dispatcher._routes.get(address)
        if routes is not None and len(routes) == 1 and routes[0].plain:
            # Most messages: one handler, called as handler(address, *args).
            # Every message comes this way, so this case is written out.
            try:
                result = routes[0].handler(address, *args)
            except Exception as exc:
                self._report_exception(OscMessage(address, *args), sender, exc)
                return
            if result is not None:
                self._send_result(result, address, args, sender)
            return
        self._call_routes(dispatcher, routes, address, args, sender, timestamp, data)

    def _call_routes(
        self,
        dispatcher: Dispatcher,
        routes: Optional[tuple[Route, ...]],
        address: Any,
        args: Any,
        sender: Address,
        timestamp: Optional[float],
        data: bytes,
    ) -> None:
        """Every handler of a message, in order; ``routes`` as far as the
        dispatcher's table already knows them (None: not yet resolved)."""
        if routes is None:
            try:
                routes = dispatcher.routes_for(address)
            except PatternError as exc:
                self._report_bad(data, sender, exc)
                return
        if not routes:
            routes = dispatcher._default
        handlers = None
        if len(routes) > 1:  # one route alone gains nothing from a plan
            plans = dispatcher._plans
            entry = plans.plans.get(id(routes))
            handlers = entry[1] if entry is not None and entry[0] is routes else plans.make(routes)
        if handlers is not None:
            # Every route plain: the loop is the calls, and each handler's
            # failure is its own, as below. One tuple of arguments for all:
            # spread from a tuple, it is passed on as it is.
            call = (address, *args)
            for handler in handlers:
                try:
                    result = handler(*call)
                except ReplyDropped as exc:
                    self._report_bad(exc.data, sender, exc)
                    continue
                except Exception as exc:
                    self._report_exception(OscMessage(address, *args), sender, exc)
                    continue
                if result is not None:
                    self._send_result(result, address, args, sender)
            return
        context: Optional[MessageContext] = None
        for route in routes:
            try:
                if route.plain:
                    result = route.handler(address, *args)
                else:
                    if route.needs_context and context is None:
                        context = MessageContext(sender, timestamp, self._reply)
                    result = route.call(address, args, context)
            except ReplyDropped as exc:  # context.reply() to a peer that has gone
                self._report_bad(exc.data, sender, exc)
                continue
            except Exception as exc:
                self._report_exception(OscMessage(address, *args), sender, exc)
                continue
            if result is not None:
                self._send_result(result, address, args, sender)

    def _send_result(self, result: Any, address: Any, args: Any, sender: Address) -> None:
        """Send what a handler returned back to the sender as its reply."""
        if _is_awaitable(result):
            self._await_result(result, OscMessage(address, *args), sender, reply=True)
            return
        try:
            self._reply(result, sender)
        except ReplyDropped as exc:
            self._report_bad(exc.data, sender, exc)
        except Exception as exc:
            self._report_exception(OscMessage(address, *args), sender, exc)

    def _await_result(self, awaitable: Awaitable[Any], packet: OscPacket, sender: Address, reply: bool) -> None:
        if self.spawn is None:
            if isinstance(awaitable, CoroutineType):
                awaitable.close()  # never to run: no "never awaited" warning on top of the report
            error = TypeError("a coroutine handler needs an asyncio server (quillmere.aio)")
            self._report_exception(packet, sender, error)
            return
        coroutine = self._finish(awaitable, packet, sender, reply)
        try:
            self.spawn(coroutine)
        except Exception as exc:  # the transport refuses to run it (a bound, or stopping)
            coroutine.close()
            if isinstance(awaitable, CoroutineType):
                awaitable.close()
            self._report_exception(packet, sender, exc)

    async def _finish(self, awaitable: Awaitable[Any], packet: OscPacket, sender: Address, reply: bool) -> None:
        try:
            result = await awaitable
        except Exception as exc:
            self._report_exception(packet, sender, exc)
            return
        if reply and result is not None:
            try:
                self._reply(result, sender)
            except ReplyDropped as exc:
                self._report_bad(exc.data, sender, exc)
            except Exception as exc:
                self._report_exception(packet, sender, exc)

    def _reply(self, reply: Reply, address: Address) -> None:
        if self.send is None:
            raise RuntimeError("this server cannot send replies")
        data = reply_datagram(reply)
        try:
            self.send(data, address)
        except ConnectionError as exc:  # the peer has gone: the handler did not fail
            raise ReplyDropped(data, exc) from exc

    # -- reporting ------------------------------------------------------------

    def close_held(self, run: bool = False) -> None:
        """What a closing server does with the bundles still held: run them now, or report each.

        Args:
            run: Dispatch them at once, early (until a handler stops the
                server); what is left goes to the error handler as dropped.
        """
        if not self.held:
            return
        if run:
            stopping, self.stopping = self.stopping, False
            try:
                while self.held and not self.stopping:
                    self.fire_due(math.inf)
            finally:
                self.stopping = self.stopping or stopping
        underway, items = self.held.take_all()
        if underway is not None:
            data, sender = underway
            self._report_bad(data, sender, BundleTimingError("timed bundle cut short: the server closed while it ran"))
        for data, sender in items:
            self._report_bad(data, sender, BundleTimingError("timed bundle dropped: the server closed before its time"))

    def _report_bad(self, data: bytes, sender: Address, exc: Exception) -> None:
        try:
            self.error_handler(data, sender, exc)
        except Exception:
            self.reports.failed("error handler", None, sender)

    def _report_exception(self, packet: OscPacket, sender: Address, exc: Exception) -> None:
        try:
            self.exception_handler(packet, sender, exc)
        except Exception:
            self.reports.failed("exception handler", packet, sender)


def _nested_time(timestamp: Optional[float], parent: Optional[float]) -> Optional[float]:
    """The time a nested bundle runs at: its own, but never before its parent's
    (OSC 1.0 wants no nested time tag earlier than its parent's; "immediately"
    is the earliest of all)."""
    if parent is not None and (timestamp is None or timestamp < parent):
        return parent
    return timestamp


class ServesThroughReceiver:
    """The handlers of a server built around a Receiver, on the server itself.

    The Receiver is held in ``self.receiver``; its handlers are readable and
    replaceable on the server, even while it serves.
    """

    receiver: Receiver

    @property
    def handler(self) -> Any:
        """The Dispatcher or packet handler."""
        return self.receiver.handler

    @handler.setter
    def handler(self, handler: Any) -> None:
        self.receiver.handler = handler

    @property
    def error_handler(self) -> ErrorHandler:
        """The error handler, called as ``error_handler(data, sender, exc)`` for what is refused."""
        return self.receiver.error_handler

    @error_handler.setter
    def error_handler(self, error_handler: ErrorHandler) -> None:
        self.receiver.error_handler = error_handler

    @property
    def exception_handler(self) -> ExceptionHandler:
        """The exception handler, called as ``exception_handler(packet, sender, exc)`` when a handler raises."""
        return self.receiver.exception_handler

    @exception_handler.setter
    def exception_handler(self, exception_handler: ExceptionHandler) -> None:
        self.receiver.exception_handler = exception_handler
