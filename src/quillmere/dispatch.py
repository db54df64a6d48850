"""Routing OSC messages to handlers by address.

A Dispatcher maps addresses to handlers. Both sides may hold OSC address
patterns: a handler mapped under a pattern receives every literal address the
pattern matches, and an incoming address that is a pattern reaches every
handler mapped under a literal address it matches (OSC 1.0's own direction).
Two patterns match only when they are the same text.

Routing is a dictionary lookup for an address seen before: every mapped
literal address has its routes ready, and every other address (an unmapped
literal, or an incoming pattern) is resolved once and kept in a cache of
bounded size, so a sender that floods distinct addresses costs time, never
unbounded memory. Mapping and unmapping keep both correct.

Mapping does not try every mapping of the other kind, whatever the order: a
new literal address finds the mapped patterns that could match it through a
PatternIndex, and a new pattern finds the mapped addresses it matches
through an AddressTree; each matched address gets the new route at the end
of its routes, which keeps them in mapping order. The tree is built only
once a pattern needs it: the first mapped pattern (counted in that map()),
or the first incoming pattern (counted in its matching time); addresses
mapped after that wait in a list until a pattern needs the tree again.

No I/O here: the servers decide when a message is dispatched and what becomes
of handler results and errors (see quillmere.receiver).
"""

from __future__ import annotations

import itertools
import math
import time
from _thread import RLock  # threading.RLock itself, without importing threading
from collections import OrderedDict
# typing.TYPE_CHECKING without importing typing, which costs more than this
# module; mypy reads the name the same way.
TYPE_CHECKING = False

from .osc import OscBundle, OscMessage
from .pattern import MAX_PATTERN_LENGTH, AddressPattern, AddressTree, PatternError, PatternIndex, is_pattern

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from typing import Any, Optional, Union

    from .osc import OscPacket

__all__ = ["Dispatcher", "MessageContext", "Route", "Reply"]

if TYPE_CHECKING:
    Address = Any
    """A socket address as the socket module gives it."""

    Reply = Union[OscMessage, OscBundle, str, tuple[Any, ...]]
    """What a handler may return to answer the sender.

    A packet, an address alone, or a tuple (address, *args), as python-osc
    handlers do.
    """

    Handler = Callable[..., Any]
else:
    # The same union without importing typing, for isinstance() and get_args().
    Reply = OscMessage | OscBundle | str | tuple

# Distinct unmapped addresses and incoming patterns whose routes are kept.
DEFAULT_CACHE_SIZE = 4096

# Seconds per second that matching new incoming patterns may take: a tenth of
# a CPU, whatever patterns a sender makes up.
DEFAULT_MAX_PATTERN_TIME = 0.1


class _MatchingTime:
    """A bucket of seconds of matching: ``rate`` seconds come back every
    second, and at most that many are kept; matching starts only while some
    are left, so one pattern overdraws it at most by its own cost."""

    __slots__ = ("rate", "left", "counted")

    def __init__(self, rate: float) -> None:
        self.rate = rate
        self.left = rate
        self.counted = -math.inf  # full until first asked

    def available(self, now: float) -> bool:
        if now > self.counted:
            self.left = min(self.rate, self.left + (now - self.counted) * self.rate)
            self.counted = now
        return self.left > 0

    def spend(self, seconds: float) -> None:
        self.left -= seconds

_order = itertools.count()


class _MatchingTimeSpent(PatternError):
    """A new incoming pattern refused while the matching time is spent."""


class MessageContext:
    """What a handler mapped with ``needs_context=True`` learns about its message.

    ``reply(...)`` sends a packet back to the sender from the socket that
    received the message. The servers make one context per message, with
    ``send``, their way to send a reply; a context made without it cannot
    reply.

    Attributes:
        sender: The socket address the message came from (None when
            dispatched by hand).
        timestamp: The time tag of the bundle that held the message, in Unix
            seconds, or None for a message outside a bundle or in a bundle to
            run immediately.
        route: The address or pattern under which the handler was mapped.
    """

    __slots__ = ("sender", "timestamp", "route", "_send")

    def __init__(
        self,
        sender: Address,
        timestamp: Optional[float],
        send: Optional[Callable[[Reply, Address], None]] = None,
        route: Optional[str] = None,
    ) -> None:
        self.sender = sender
        self.timestamp = timestamp
        self.route = route
        self._send = send

    def reply(self, packet: Union[OscMessage, OscBundle, str], *args: Any) -> None:
        """Send a packet, or a message made of an address and ``args``, back to the sender.

        Args:
            packet: An OscMessage or OscBundle, or the address of the message
                to send.
            *args: The arguments of that message, when ``packet`` is an
                address.

        Raises:
            RuntimeError: If the message did not come from a server: there is
                no one to reply to.
        """
        if self._send is None:
            raise RuntimeError("this message did not come from a server; there is no one to reply to")
        if args or isinstance(packet, str):
            self._send((packet, *args), self.sender)
        else:
            self._send(packet, self.sender)

    def __repr__(self) -> str:
        return f"MessageContext(sender={self.sender!r}, timestamp={self.timestamp!r}, route={self.route!r})"


class Route:
    """One handler mapped under one address or pattern, with its calling convention.

    Called as ``handler(address, *args)``; with extra values given to map(),
    ``handler(address, [extra...], *args)`` (as python-osc passes them); with
    ``needs_context``, the MessageContext comes first. Dispatcher.map() makes
    them.

    Attributes:
        address: The address or pattern the handler is mapped under.
        handler: The handler.
        extra: The extra values given to map(), a tuple.
        needs_context: Whether the handler takes a MessageContext first.

    Raises:
        TypeError: If ``handler`` is not callable.
    """

    __slots__ = ("address", "handler", "extra", "needs_context", "order", "plain")

    def __init__(self, address: str, handler: Handler, extra: tuple[Any, ...], needs_context: bool) -> None:
        if not callable(handler):
            raise TypeError(f"OSC handler must be callable, not {type(handler).__name__}")
        self.address = address
        self.handler = handler
        self.extra = extra
        self.needs_context = needs_context
        self.order = next(_order)
        # Called as handler(address, *args): the server calls such a handler directly.
        self.plain = not extra and not needs_context

    def call(self, address: Any, args: Iterable[Any], context: Optional[MessageContext]) -> Any:
        """Call the handler for one message.

        Args:
            address: The message's address.
            args: The message's arguments.
            context: The message's MessageContext, for a handler that needs
                one (None: an empty one is made); its ``route`` is set to
                this route's address.

        Returns:
            What the handler returns.
        """
        if self.needs_context:
            if context is None:
                context = MessageContext(None, None)
            context.route = self.address
            if self.extra:
                return self.handler(context, address, list(self.extra), *args)
            return self.handler(context, address, *args)
        if self.extra:
            return self.handler(address, list(self.extra), *args)
        return self.handler(address, *args)

    def __repr__(self) -> str:
        extra = "".join(f", {value!r}" for value in self.extra)
        context = ", needs_context=True" if self.needs_context else ""
        return f"Route({self.address!r}, {self.handler!r}{extra}{context})"


class HandlerPlans:
    """The plain handlers of a routes tuple, kept by the tuple's identity.

    When every route of a message is plain, calling its handlers is a loop
    of ``handler(address, *args)`` over a tuple made once per routes tuple,
    not a walk through each Route's calling convention. A plan is looked up
    by ``id(routes)`` and kept with its tuple, so that an id reused by a
    later tuple never finds another tuple's plan. At most ``limit`` plans
    are kept; past it they are all dropped and made again as they come, so
    a sender that makes up addresses costs time, never memory. (A kept plan
    holds its tuple; unmap() drops every plan of its Dispatcher,
    so that an unmapped handler is not kept alive by one.)
    """

    __slots__ = ("plans", "limit")

    def __init__(self, limit: int = DEFAULT_CACHE_SIZE) -> None:
        # id(routes) -> (routes, handlers, or None when some route is not plain)
        self.plans: dict[int, tuple[tuple[Route, ...], Optional[tuple[Handler, ...]]]] = {}
        self.limit = limit

    def plain_handlers(self, routes: tuple[Route, ...]) -> Optional[tuple[Handler, ...]]:
        """The handlers of ``routes`` in order if all are plain, else None."""
        entry = self.plans.get(id(routes))
        if entry is not None and entry[0] is routes:
            return entry[1]
        return self.make(routes)

    def make(self, routes: tuple[Route, ...]) -> Optional[tuple[Handler, ...]]:
        """Make and keep the plan of ``routes`` (what plain_handlers() gives)."""
        if type(routes) is not tuple:
            return None  # a sequence that may change: no plan can be kept for it
        handlers = tuple(route.handler for route in routes) if all(route.plain for route in routes) else None
        plans = self.plans
        if len(plans) >= self.limit:
            plans.clear()
        plans[id(routes)] = (routes, handlers)
        return handlers


def _by_order(routes: Iterable[Route]) -> tuple[Route, ...]:
    return tuple(sorted(routes, key=lambda route: route.order))


class Dispatcher:
    """Maps OSC addresses and address patterns to handlers.

    A Dispatcher is a packet handler: give it to a server, or call it with a
    packet and a sender to dispatch that packet's messages at once.

    Args:
        default_handler: Receives the messages that match no mapping (see
            set_default_handler).
        cache_size: How many unmapped addresses and incoming patterns keep
            their resolved routes (0: none).
        max_pattern_length: The longest incoming pattern, in characters; a
            longer one is a PatternError.
        incoming_patterns: False refuses every incoming address that is a
            pattern (holds ``? * [ ] { }`` or ``//``): it is a PatternError
            that says so, which servers hand to their error handler, and no
            handler is called. Mappings under patterns still receive the
            literal addresses they match.
        max_pattern_time: Seconds of matching that new incoming patterns
            (those not cached) may take per second, in bursts of as much;
            while it is spent, a new pattern is a PatternError saying so,
            and literal addresses and cached patterns route as ever (None:
            no limit).

    Raises:
        ValueError: If ``cache_size`` is negative.
    """

    def __init__(
        self,
        default_handler: Optional[Handler] = None,
        *,
        cache_size: int = DEFAULT_CACHE_SIZE,
        max_pattern_length: int = MAX_PATTERN_LENGTH,
        incoming_patterns: bool = True,
        max_pattern_time: Optional[float] = DEFAULT_MAX_PATTERN_TIME,
    ) -> None:
        if cache_size < 0:
            raise ValueError("cache_size must not be negative")
        if max_pattern_time is not None and not max_pattern_time > 0:
            raise ValueError("max_pattern_time must be positive (or None)")
        self._clock: Callable[[], float] = time.perf_counter
        self._matching_time = None if max_pattern_time is None else _MatchingTime(max_pattern_time)
        self._cache_size = cache_size
        self._max_pattern_length = max_pattern_length
        self._incoming_patterns = incoming_patterns
        self._lock = RLock()
        # Mapped patterns with their routes, and indexed by their parts.
        self._patterns: dict[str, tuple[AddressPattern, list[Route]]] = {}
        self._index = PatternIndex()
        # Everything routing reads: every mapped literal address with its full
        # routes (its own and those of the patterns that match it), plus the
        # cached keys below. A mapped address's own routes are those whose
        # address is that address: no second dict of them.
        self._routes: dict[Any, tuple[Route, ...]] = {}
        # The mapped literal addresses as a tree, for patterns to match: made
        # when first needed, then brought up to date when next needed with
        # the addresses mapped since (see _address_tree).
        self._tree: Optional[AddressTree] = None
        self._pending: list[str] = []
        # Likewise the addresses unmapped since, dropped from it then.
        self._dropped: list[str] = []
        # Keys of _routes that are cache entries, oldest first. An OrderedDict
        # drops its oldest entry in constant time; a dict would have to skip the
        # holes left at its front by earlier evictions.
        self._cached: OrderedDict[Any, None] = OrderedDict()
        # Incoming patterns that did not compile, with their error (bounded likewise).
        self._bad: OrderedDict[str, PatternError] = OrderedDict()
        self._default: tuple[Route, ...] = ()
        self._plans = HandlerPlans()
        if default_handler is not None:
            self.set_default_handler(default_handler)

    # -- mapping -----------------------------------------------------------

    def map(self, address: str, handler: Handler, *extra: Any, needs_context: bool = False) -> Route:
        """Call ``handler`` for every message whose address matches ``address``.

        Args:
            address: A literal address or a pattern.
            handler: Called as ``handler(address, *args)``, or as Route
                describes with ``extra`` or ``needs_context``.
            *extra: Values handed to the handler in a list after the address,
                as python-osc does.
            needs_context: Hand the handler the message's MessageContext
                first.

        Returns:
            The new Route.

        Raises:
            PatternError: If ``address`` is a malformed pattern.
            TypeError: If ``address`` is not a str or ``handler`` is not
                callable.
        """
        if not isinstance(address, str):
            raise TypeError(f"OSC address must be a str, not {type(address).__name__}")
        with self._lock:
            # Made under the lock: the newest route goes last everywhere it is added.
            route = Route(address, handler, extra, needs_context)
            # First, so that no cache entry shadows the routes updated below
            # (and every key left in _routes is a mapped address).
            if self._cached or self._bad:
                self._clear_cache()
            if is_pattern(address):
                self._map_pattern(address, route)
            else:
                routes = self._routes.get(address)
                if routes is None:
                    routes = self._pattern_routes(address) if self._patterns else ()
                    if self._tree is not None:
                        self._pending.append(address)
                        if len(self._pending) > 64 + 2 * len(self._routes):
                            self._address_tree()  # mapped and unmapped over and over: keep it bounded
                self._routes[address] = (*routes, route)
        return route

    def _map_pattern(self, address: str, route: Route) -> None:
        entry = self._patterns.get(address)
        if entry is None:
            # The length limit is for patterns that arrive from the network.
            pattern = AddressPattern(address, max_length=len(address))
            entry = self._patterns[address] = (pattern, [])
            self._index.add(pattern)
        entry[1].append(route)
        routes = self._routes
        for literal in self._address_tree().matching(entry[0]):
            routes[literal] = (*routes[literal], route)

    def route(self, address: str, *extra: Any, needs_context: bool = False) -> Callable[[Handler], Handler]:
        """Decorator form of map(): ``@dispatcher.route("/1/fader*")``.

        Args:
            address: A literal address or a pattern, as for map().
            *extra: As for map().
            needs_context: As for map().

        Returns:
            A decorator that maps the function it is given and returns that
            function unchanged.
        """

        def register(handler: Handler) -> Handler:
            self.map(address, handler, *extra, needs_context=needs_context)
            return handler

        return register

    def unmap(self, address: str, handler: Union[Handler, Route]) -> None:
        """Remove a mapping made by map().

        Args:
            address: The address or pattern given to map().
            handler: The Route map() returned, or the handler itself (every
                mapping of it under ``address``).

        Raises:
            ValueError: If there is no such mapping.
        """
        with self._lock:
            pattern_entry = self._patterns.get(address) if is_pattern(address) else None
            if pattern_entry is not None:
                routes = pattern_entry[1]
            else:
                mapped = None if address in self._cached else self._routes.get(address)
                routes = [r for r in mapped if r.address == address] if mapped else []
            # A bound method is a new object each time it is looked up: compare handlers with ==.
            removed = {r for r in routes if r is handler or r.handler == handler}
            if not removed:
                raise ValueError(f"no handler {handler!r} is mapped under {address!r}")
            if self._cached or self._bad:
                self._clear_cache()
            # A plan holds its routes tuple: dropped, it keeps no unmapped handler alive.
            self._plans.plans.clear()
            if pattern_entry is not None:
                pattern = pattern_entry[0]
                routes[:] = [r for r in routes if r not in removed]
                if not routes:
                    del self._patterns[address]
                    self._index.discard(pattern)
                for literal in self._address_tree().matching(pattern):
                    self._routes[literal] = tuple(r for r in self._routes[literal] if r not in removed)
            elif len(removed) < len(routes):
                self._routes[address] = tuple(r for r in self._routes[address] if r not in removed)
            else:
                del self._routes[address]
                if self._tree is not None:
                    self._dropped.append(address)
                    if len(self._dropped) > 64 + len(self._routes):
                        # Most of the tree unmapped: built again, smaller, when next needed.
                        self._tree, self._pending, self._dropped = None, [], []

    def set_default_handler(self, handler: Optional[Handler], *, needs_context: bool = False) -> None:
        """Call ``handler`` for the messages that match no mapping.

        Args:
            handler: Called with the same conventions as for map(); None
                removes the default handler.
            needs_context: As for map().
        """
        self._default = () if handler is None else (Route("", handler, (), needs_context),)

    @property
    def default_routes(self) -> tuple[Route, ...]:
        """The default handler's route, or an empty tuple."""
        return self._default

    def mappings(self) -> list[Route]:
        """Return every Route made by map() and not unmapped, in the order they were made."""
        with self._lock:
            cached = self._cached
            routes = [r for address, rs in self._routes.items() if address not in cached
                      for r in rs if r.address == address]
            routes += [r for _pattern, rs in self._patterns.values() for r in rs]
        return list(_by_order(routes))

    # -- routing -----------------------------------------------------------

    def routes_for(self, address: Any) -> tuple[Route, ...]:
        """Return the routes a message with this address goes to, in mapping order.

        Args:
            address: The message's address, a literal address or a pattern.

        Returns:
            The routes; empty when none matches (the default handler is not
            included).

        Raises:
            PatternError: If the address is a malformed pattern, or any
                pattern when ``incoming_patterns`` is False.
        """
        routes = self._routes.get(address)
        if routes is None:
            routes = self._resolve(address)
        return routes

    def _resolve(self, address: Any) -> tuple[Route, ...]:
        with self._lock:
            routes = self._routes.get(address)
            if routes is not None:
                return routes
            bad = self._bad.get(address)
            if bad is not None:
                raise PatternError(str(bad))
            if not isinstance(address, str):
                routes = ()
            elif is_pattern(address):
                try:
                    routes = self._routes_of_incoming_pattern(address)
                except _MatchingTimeSpent:
                    raise  # for now only: not remembered
                except PatternError as error:
                    self._remember(self._bad, address, error)
                    raise
            else:
                routes = self._pattern_routes(address)
            if self._cache_size:
                if len(self._cached) >= self._cache_size:
                    oldest, _ = self._cached.popitem(last=False)
                    del self._routes[oldest]
                self._cached[address] = None
                self._routes[address] = routes
            return routes

    def _remember(self, store: OrderedDict[str, PatternError], address: str, error: PatternError) -> None:
        if not self._cache_size:
            return
        if len(store) >= self._cache_size:
            store.popitem(last=False)
        store[address] = error

    @property
    def incoming_patterns(self) -> bool:
        """Whether incoming addresses may be patterns (see the constructor)."""
        return self._incoming_patterns

    def _routes_of_incoming_pattern(self, address: str) -> tuple[Route, ...]:
        if not self._incoming_patterns:
            raise PatternError(f"incoming address patterns are refused here: {address[:64]!r} is one")
        mapped = self._routes
        routes = [r for literal in self._matching(address) for r in mapped[literal] if r.address == literal]
        same = self._patterns.get(address)
        if same is not None:
            routes += same[1]
        return _by_order(routes)

    def _matching(self, address: str) -> list[str]:
        """The mapped literal addresses an incoming pattern matches, compiled
        and matched within the matching time."""
        budget = self._matching_time
        if budget is None:
            pattern = AddressPattern(address, max_length=self._max_pattern_length)
            return self._address_tree().matching(pattern)
        started = self._clock()
        if not budget.available(started):
            raise _MatchingTimeSpent(
                f"incoming address pattern refused for now: new patterns took {budget.rate:g} s of matching "
                f"in the last second (max_pattern_time): {address[:64]!r}"
            )
        try:
            # Building the tree, when this is the first pattern to need it, counts too.
            pattern = AddressPattern(address, max_length=self._max_pattern_length)
            return self._address_tree().matching(pattern)
        finally:
            budget.spend(self._clock() - started)

    def _pattern_routes(self, address: str) -> tuple[Route, ...]:
        """The routes of the mapped patterns that match a literal address, in mapping order."""
        patterns = self._patterns
        if not patterns:
            return ()
        matched = self._index.matching(address)
        if not matched:
            return ()
        if len(matched) == 1:
            return tuple(patterns[matched[0].pattern][1])  # kept in mapping order
        return _by_order(r for pattern in matched for r in patterns[pattern.pattern][1])

    def _address_tree(self) -> AddressTree:
        """The tree of the mapped literal addresses, made from _routes the
        first time: a dispatcher that never meets a pattern never pays for
        it, and mapping or unmapping literal addresses after a pattern costs
        the tree nothing until a pattern needs it again."""
        tree, pending, routes, cached = self._tree, self._pending, self._routes, self._cached
        if tree is not None and self._dropped:
            dropped, self._dropped = self._dropped, []
            for address in dropped:
                tree.discard(address)  # those mapped again since are pending: added back below
        if tree is not None and pending:
            self._pending = []
            # Those unmapped since are not added (a discard found nothing to drop).
            mapped = [address for address in pending if address in routes and address not in cached]
            if len(mapped) <= len(tree):
                for address in mapped:
                    tree.add(address)
                return tree
            tree = None  # mostly new: built again at once
        if tree is None:
            tree = self._tree = AddressTree()
            tree.add_all(address for address in routes if address not in cached)
        return tree

    def _clear_cache(self) -> None:
        for address in self._cached:
            del self._routes[address]
        self._cached.clear()
        self._bad.clear()

    # -- dispatching by hand -------------------------------------------------

    def dispatch(self, packet: OscPacket, sender: Address = None) -> list[Any]:
        """Call the handlers of every message in ``packet`` at once.

        A bundle's messages go in order, whatever its time tag. Servers do not
        use this: they hold timed bundles, report errors and send replies
        (see quillmere.receiver).

        Args:
            packet: An OscMessage or OscBundle.
            sender: The address handed to handlers that need a context.

        Returns:
            The handlers' results that are not None.

        Raises:
            PatternError: If a message's address is a malformed pattern, or
                any pattern when ``incoming_patterns`` is False.
            Exception: Whatever a handler raises propagates.
        """
        results: list[Any] = []
        self._dispatch_packet(packet, sender, None, results)
        return results

    def _dispatch_packet(
        self, packet: OscPacket, sender: Address, timestamp: Optional[float], results: list[Any]
    ) -> None:
        if isinstance(packet, OscBundle):
            for element in packet.contents:
                self._dispatch_packet(element, sender, packet.timestamp, results)
            return
        address, args = packet.address, packet.args
        routes = self._routes.get(address)  # routes_for(), written out: it runs for every message
        if routes is None:
            routes = self._resolve(address)
        if not routes:
            routes = self._default
        if len(routes) == 1 and routes[0].plain:
            result = routes[0].handler(address, *args)
            if result is not None:
                results.append(result)
            return
        handlers = self._plans.plain_handlers(routes)
        if handlers is not None:
            call = (address, *args)  # one tuple for every handler, passed on as it is
            for handler in handlers:
                result = handler(*call)
                if result is not None:
                    results.append(result)
            return
        for route in routes:
            context = MessageContext(sender, timestamp) if route.needs_context else None
            result = route.call(address, args, context)
            if result is not None:
                results.append(result)

    def __call__(self, packet: OscPacket, sender: Address = None) -> None:
        """Dispatch ``packet`` as dispatch() does, without the results."""
        self.dispatch(packet, sender)

    def __repr__(self) -> str:
        return f"<Dispatcher: {len(self._routes) - len(self._cached)} addresses, {len(self._patterns)} patterns>"
