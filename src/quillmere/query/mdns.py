"""Finding OSC and OSCQuery services by multicast DNS (mDNS / DNS-SD).

``Advertisement`` announces a server as ``_oscjson._tcp`` (its OSCQuery HTTP
port) and ``_osc._udp`` or ``_osc._tcp`` (its OSC port); ``Browser`` and
``browse`` find such services. Both use python-zeroconf (the ``query``
extra).

What this module adds to zeroconf:

- A server is announced where it can be reached: one listening on loopback
  on the loopback interface only, one listening on every address (0.0.0.0)
  on each interface with that interface's own addresses, never 127.0.0.1 to
  others. On Linux each interface gets its own responder whose sockets are
  bound to that interface (SO_BINDTODEVICE), so a query that came in on
  another interface, even by unicast, gets no answer from it.
- The instance name is the same for both services and collision-safe: when
  another responder already has it, both are renamed "Name (2)", "Name (3)"...
- The browser keeps at most ``limit`` services and ``browse`` returns by its
  deadline, whatever the network sends.
"""

from __future__ import annotations

import asyncio
import ipaddress
import secrets
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, Optional

import ifaddr
from zeroconf import (
    IPVersion,
    NonUniqueNameException,
    ServiceBrowser,
    ServiceInfo,
    ServiceStateChange,
    Zeroconf,
)

__all__ = [
    "OSCJSON_TCP",
    "OSC_UDP",
    "OSC_TCP",
    "Link",
    "Service",
    "Advertisement",
    "Browser",
    "browse",
    "async_browse",
    "announcement_links",
    "instance_label",
]

OSCJSON_TCP = "_oscjson._tcp.local."
OSC_UDP = "_osc._udp.local."
OSC_TCP = "_osc._tcp.local."
SERVICE_TYPES = (OSCJSON_TCP, OSC_UDP, OSC_TCP)

# A DNS label holds at most 63 bytes; room is kept for a " (NN)" suffix.
_MAX_LABEL = 63
# A peer that claims every name we probe for makes start() give up after
# this many names (each probe takes about 0.75 s).
_MAX_RENAMES = 16
# zeroconf's probe and three announcements take about 1.5 s; this bounds a
# responder thread that does not answer at all.
_REGISTER_TIMEOUT = 10.0
# Linux only: elsewhere the responders rely on zeroconf's choice of interfaces.
_SO_BINDTODEVICE: Optional[int] = getattr(socket, "SO_BINDTODEVICE", None) if sys.platform.startswith("linux") else None


# ---------------------------------------------------------------------------
# Where to announce (no I/O: fed the interface table)


@dataclass(frozen=True)
class Link:
    """One interface an advertisement answers on, and the addresses it gives there."""

    interface: str
    addresses: tuple[str, ...]


def _ipv4_addresses(adapter: Any) -> list[str]:
    return [ip.ip for ip in adapter.ips if isinstance(ip.ip, str)]


def _listen_address(host: str) -> Optional[ipaddress.IPv4Address]:
    """The IPv4 address a server listens on; None for every address."""
    if host in ("", "0.0.0.0", "*"):
        return None
    if host == "localhost":
        return ipaddress.IPv4Address("127.0.0.1")
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"{host!r} is not an IPv4 address that a server listens on") from None
    if address.version != 4:
        raise ValueError(f"{host!r}: only servers on IPv4 addresses can be announced")
    return address


def announcement_links(host: str, interfaces: Optional[Iterable[str]], adapters: Sequence[Any]) -> list[Link]:
    """The interfaces on which a server listening on ``host`` is announced,
    each with the addresses given there.

    Args:
        host: The address the server listens on: "0.0.0.0" (or "") for every
            IPv4 address, "127.0.0.1" (or another loopback address, or
            "localhost"), or one address of this host.
        interfaces: Names (such as "eth0") or IPv4 addresses of the
            interfaces to announce on; None for all that can reach the server.
        adapters: The interface table, as ``ifaddr.get_adapters()`` gives it.

    Raises:
        ValueError: For a host that is not an IPv4 address of this host, an
            interface that does not exist, or a choice of interfaces from
            which the server cannot be reached (a loopback server announced
            on a LAN interface).
    """
    listen = _listen_address(host)
    wanted = None if interfaces is None else set(interfaces)
    if wanted is not None:
        known = {adapter.name for adapter in adapters} | {a for adapter in adapters for a in _ipv4_addresses(adapter)}
        unknown = sorted(wanted - known)
        if unknown:
            raise ValueError(f"no such interface: {', '.join(unknown)}")

    def chosen(adapter: Any) -> bool:
        return wanted is None or adapter.name in wanted or any(a in wanted for a in _ipv4_addresses(adapter))

    links = []
    for adapter in adapters:
        addresses = _ipv4_addresses(adapter)
        if not addresses:
            continue
        loopback = all(ipaddress.IPv4Address(a).is_loopback for a in addresses)
        if listen is None:
            # Every address: every interface but loopback, unless loopback
            # is asked for by name.
            if loopback and (wanted is None or not chosen(adapter)):
                continue
            if chosen(adapter):
                links.append(Link(adapter.name, tuple(addresses)))
        elif listen.is_loopback:
            if loopback and chosen(adapter):
                links.append(Link(adapter.name, (str(listen),)))
        elif str(listen) in addresses and chosen(adapter):
            links.append(Link(adapter.name, (str(listen),)))
    if links:
        return links
    if listen is not None and listen.is_loopback and wanted is not None:
        raise ValueError(f"a server on {listen} can be reached from this host only: it is announced on loopback only")
    if listen is not None and not any(str(listen) in _ipv4_addresses(a) for a in adapters):
        raise ValueError(f"{listen} is not an address of this host")
    raise ValueError(f"no interface to announce a server on {host or '0.0.0.0'!r} on")


def instance_label(name: str, number: int = 1) -> str:
    """The instance name of the ``number``-th choice: "Name", then "Name (2)"...

    Cut to what one DNS label holds (63 bytes of UTF-8, never inside a
    character) with the suffix kept.
    """
    suffix = "" if number == 1 else f" ({number})"
    room = _MAX_LABEL - len(suffix)
    base = name.encode("utf-8")[:room].decode("utf-8", "ignore")
    return base + suffix


def _host_label(name: str) -> str:
    """A host name of letters, digits and hyphens, unique to this advertisement:
    two programs with one name on one machine must not claim each other's
    address records."""
    letters = "".join(c if c.isascii() and c.isalnum() else "-" for c in name).strip("-")[:40] or "osc"
    return f"{letters}-{secrets.token_hex(3)}.local."


# ---------------------------------------------------------------------------
# Advertising


def _refuse_in_event_loop(call: str, instead: str) -> None:
    # zeroconf would run on this thread's loop, which the blocking call
    # then starves until its timeout.
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    raise RuntimeError(f"{call} blocks; in a coroutine use {instead}")


def _bind_to_interface(zc: Zeroconf, interface: str) -> bool:
    """Bind a responder's sockets to its one interface, so that it neither
    hears nor answers queries from others (Linux). False where not possible."""
    if _SO_BINDTODEVICE is None:
        return False
    engine = zc.engine
    transports = list(getattr(engine, "readers", [])) + list(getattr(engine, "senders", []))
    if not transports:
        return False
    try:
        for wrapped in transports:
            sock = wrapped.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, _SO_BINDTODEVICE, interface.encode())
    except (OSError, AttributeError):
        return False
    return True


class Advertisement:
    """Announce an OSC server and its OSCQuery HTTP port by mDNS.

    ``start()`` (or ``with``) probes for the name, renames on a collision,
    and announces; ``close()`` withdraws both services with goodbye packets.
    Both may be called from any thread, and ``close()`` more than once.

    Args:
        name: The instance name, such as "Synth" (at most 63 bytes are used).
        osc_port: The OSC server's port, announced as ``_osc._udp`` (or
            ``_osc._tcp`` with ``osc_transport="TCP"``); None: not announced.
        osc_transport: "UDP" or "TCP".
        http_port: The OSCQuery HTTP port, announced as ``_oscjson._tcp``;
            None: not announced.
        host: The address the servers listen on (see ``announcement_links``).
        interfaces: Interface names or addresses to announce on; None: all
            from which the server can be reached.
        txt: More TXT entries for both services (``txtvers=1`` is always there).
    """

    def __init__(
        self,
        name: str,
        *,
        osc_port: Optional[int] = None,
        osc_transport: str = "UDP",
        http_port: Optional[int] = None,
        host: str = "0.0.0.0",
        interfaces: Optional[Iterable[str]] = None,
        txt: Optional[dict[str, str]] = None,
    ) -> None:
        if not name:
            raise ValueError("an advertisement needs a name")
        if osc_port is None and http_port is None:
            raise ValueError("nothing to announce: give osc_port, http_port or both")
        transport = osc_transport.upper()
        if transport not in ("UDP", "TCP"):
            raise ValueError(f"osc_transport must be 'UDP' or 'TCP', not {osc_transport!r}")
        for port in (osc_port, http_port):
            if port is not None and not 0 < port <= 65535:
                raise ValueError(f"port {port} is not between 1 and 65535")
        self.name = name
        self.osc_port = osc_port
        self.osc_type = OSC_UDP if transport == "UDP" else OSC_TCP
        self.http_port = http_port
        self.host = host
        self.interfaces = None if interfaces is None else list(interfaces)
        self.txt = {"txtvers": "1", **(txt or {})}
        self.links: list[Link] = []
        #: The instance name announced: ``name``, or "name (2)"... after a collision.
        self.instance: Optional[str] = None
        #: Whether every responder's sockets are bound to their interface.
        self.pinned = False
        self._host = _host_label(name)
        self._responders: list[tuple[Zeroconf, list[ServiceInfo]]] = []
        self._lock = threading.Lock()

    def _infos(self, label: str, link: Link) -> list[ServiceInfo]:
        services = []
        if self.http_port is not None:
            services.append((OSCJSON_TCP, self.http_port))
        if self.osc_port is not None:
            services.append((self.osc_type, self.osc_port))
        return [
            ServiceInfo(
                kind, f"{label}.{kind}", port=port, properties=self.txt, server=self._host,
                parsed_addresses=list(link.addresses),
            )
            for kind, port in services
        ]

    def start(self) -> "Advertisement":
        """Probe, take a unique name and announce; returns self. Blocks while it probes."""
        _refuse_in_event_loop("Advertisement.start()", "await advertisement.astart() or async with")
        with self._lock:
            if self._responders:
                return self
            self.links = announcement_links(self.host, self.interfaces, list(ifaddr.get_adapters()))
            zeroconfs = []
            try:
                for link in self.links:
                    zeroconfs.append(Zeroconf(interfaces=[link.addresses[0]], ip_version=IPVersion.V4Only))
                self.pinned = all(self._call(zc, self._pin(zc, link.interface)) for zc, link in zip(zeroconfs, self.links))
                self._register(zeroconfs)
            except BaseException:
                for zc in zeroconfs:
                    zc.close()
                self._responders = []
                raise
            return self

    @staticmethod
    async def _pin(zc: Zeroconf, interface: str) -> bool:
        await zc.async_wait_for_start()
        return _bind_to_interface(zc, interface)

    @staticmethod
    def _call(zc: Zeroconf, coro: Any) -> Any:
        assert zc.loop is not None
        return asyncio.run_coroutine_threadsafe(coro, zc.loop).result(_REGISTER_TIMEOUT)

    def _register(self, zeroconfs: list[Zeroconf]) -> None:
        for number in range(1, _MAX_RENAMES + 1):
            label = instance_label(self.name, number)
            responders = [(zc, self._infos(label, link)) for zc, link in zip(zeroconfs, self.links)]
            # Every responder probes at once; the name is taken only when no
            # one answered for it on any interface.
            futures = [asyncio.run_coroutine_threadsafe(_register_all(zc, infos), zc.loop) for zc, infos in responders]  # type: ignore[arg-type]
            results = [f.result(_REGISTER_TIMEOUT) for f in futures]
            if all(results):
                self._responders = responders
                self.instance = label
                return
            for zc, _ in responders:
                self._call(zc, zc.async_unregister_all_services())
        raise RuntimeError(f"no free instance name for {self.name!r} after {_MAX_RENAMES} tries")

    def close(self) -> None:
        """Withdraw the services (goodbye packets) and stop answering."""
        with self._lock:
            responders, self._responders = self._responders, []
        for zc, _ in responders:
            try:
                self._call(zc, zc.async_unregister_all_services())
            finally:
                zc.close()

    def __enter__(self) -> "Advertisement":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # asyncio: the blocking calls run on a worker thread, so that probing
    # and goodbyes never stall the event loop.
    async def astart(self) -> "Advertisement":
        """``start()`` for asyncio code: awaits the probe without blocking the loop."""
        return await asyncio.to_thread(self.start)

    async def aclose(self) -> None:
        """``close()`` for asyncio code."""
        await asyncio.to_thread(self.close)

    async def __aenter__(self) -> "Advertisement":
        return await self.astart()

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return f"<Advertisement {self.instance or self.name!r} on {[link.interface for link in self.links]}>"


async def _register_all(zc: Zeroconf, infos: list[ServiceInfo]) -> bool:
    """Register the services of one instance name on one responder: False
    (and none registered) when another responder has the name."""
    results = await asyncio.gather(
        *(zc.async_register_service(info, allow_name_change=False) for info in infos), return_exceptions=True
    )
    failed = [r for r in results if isinstance(r, BaseException)]
    if failed:
        if not all(isinstance(r, NonUniqueNameException) for r in failed):
            raise next(r for r in failed if not isinstance(r, NonUniqueNameException))
        return False
    await asyncio.gather(*(r for r in results if not isinstance(r, BaseException)))  # the announcements
    return True


# ---------------------------------------------------------------------------
# Browsing


@dataclass(frozen=True)
class Service:
    """A service found by mDNS."""

    name: str  #: The instance name, such as "Synth".
    type: str  #: "_oscjson._tcp.local.", "_osc._udp.local." or "_osc._tcp.local.".
    host: str  #: The target host name, such as "synth-1a2b3c.local.".
    port: int
    addresses: tuple[str, ...]
    txt: dict[str, Optional[str]] = field(default_factory=dict, compare=False)

    @property
    def url(self) -> str:
        """``http://address:port`` for an OSCQuery service, ``osc.udp://`` or ``osc.tcp://`` for OSC."""
        address = self.addresses[0] if self.addresses else self.host.rstrip(".")
        if ":" in address:
            address = f"[{address}]"
        scheme = {OSCJSON_TCP: "http", OSC_UDP: "osc.udp", OSC_TCP: "osc.tcp"}.get(self.type, "osc.udp")
        return f"{scheme}://{address}:{self.port}"

    @classmethod
    def from_info(cls, info: ServiceInfo) -> "Service":
        name = info.name[: -len(info.type) - 1] if info.name.endswith("." + info.type) else info.name
        txt = {
            key.decode("utf-8", "replace"): None if value is None else value.decode("utf-8", "replace")
            for key, value in info.properties.items()
        }
        return cls(name, info.type, info.server or "", info.port or 0, tuple(info.parsed_addresses()), txt)


def _zeroconf_for(interfaces: Optional[Iterable[str]]) -> Zeroconf:
    if interfaces is None:
        return Zeroconf(ip_version=IPVersion.V4Only)
    adapters = list(ifaddr.get_adapters())
    addresses: list[str] = []
    for wanted in interfaces:
        match = [a for a in adapters if a.name == wanted or wanted in _ipv4_addresses(a)]
        if not match:
            raise ValueError(f"no such interface: {wanted}")
        addresses.extend(wanted if wanted in _ipv4_addresses(a) else _ipv4_addresses(a)[0] for a in match if _ipv4_addresses(a))
    if not addresses:
        raise ValueError("none of these interfaces has an IPv4 address")
    return Zeroconf(interfaces=addresses, ip_version=IPVersion.V4Only)


class Browser:
    """Find OSC and OSCQuery services by mDNS, as they come and go.

    Args:
        types: The service types to look for (default: ``_oscjson._tcp``,
            ``_osc._udp`` and ``_osc._tcp``).
        interfaces: Interface names or addresses to browse on; None: all.
        limit: At most this many services are kept (and resolved); names
            announced beyond it are left out until one of those kept goes.
        on_change: Called with ``("added" | "updated" | "removed", service)``
            on the browser's thread; it must not block.
        resolve_timeout: How long one service's records are asked for when
            they did not come with its announcement.
    """

    def __init__(
        self,
        types: Sequence[str] = SERVICE_TYPES,
        *,
        interfaces: Optional[Iterable[str]] = None,
        limit: int = 256,
        on_change: Optional[Callable[[str, Service], None]] = None,
        resolve_timeout: float = 1.0,
    ) -> None:
        if limit < 1:
            raise ValueError("limit must be at least 1")
        self.limit = limit
        self._on_change = on_change
        self._resolve_ms = max(1, int(resolve_timeout * 1000))
        self._services: dict[tuple[str, str], Service] = {}
        self._changed = threading.Condition()
        self._closed = False
        self._zc = _zeroconf_for(interfaces)
        self._browser = ServiceBrowser(self._zc, list(types), handlers=[self._state_change])

    def _state_change(self, zeroconf: Zeroconf, service_type: str, name: str, state_change: ServiceStateChange) -> None:
        key = (service_type, name)
        if state_change is ServiceStateChange.Removed:
            with self._changed:
                service = self._services.pop(key, None)
                self._changed.notify_all()
            if service is not None:
                self._report("removed", service)
            return
        with self._changed:
            if key not in self._services and len(self._services) >= self.limit:
                return
        info = ServiceInfo(service_type, name)
        # Records that came with the announcement are in the cache, whatever
        # section of the message they were in; ask only for what is missing.
        if not info.load_from_cache(zeroconf) and not info.request(zeroconf, self._resolve_ms):
            return
        service = Service.from_info(info)
        with self._changed:
            if self._closed or (key not in self._services and len(self._services) >= self.limit):
                return
            kind = "updated" if key in self._services else "added"
            self._services[key] = service
            self._changed.notify_all()
        self._report(kind, service)

    def _report(self, kind: str, service: Service) -> None:
        if self._on_change is not None:
            self._on_change(kind, service)

    @property
    def services(self) -> list[Service]:
        """The services known now."""
        with self._changed:
            return list(self._services.values())

    def wait_for(self, predicate: Callable[[list[Service]], bool], timeout: float) -> bool:
        """Wait until ``predicate(services)`` is true, at most ``timeout`` seconds; its last value."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if predicate(list(self._services.values())):
                    return True
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    return False
                self._changed.wait(remaining)

    def close(self) -> None:
        with self._changed:
            if self._closed:
                return
            self._closed = True
            self._changed.notify_all()
        self._browser.cancel()
        self._zc.close()

    def __enter__(self) -> "Browser":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


async def async_browse(
    timeout: float = 2.0,
    types: Sequence[str] = SERVICE_TYPES,
    *,
    interfaces: Optional[Iterable[str]] = None,
    limit: int = 256,
) -> list[Service]:
    """``browse()`` for asyncio code: the loop goes on while it looks."""
    return await asyncio.to_thread(browse, timeout, types, interfaces=interfaces, limit=limit)


def browse(
    timeout: float = 2.0,
    types: Sequence[str] = SERVICE_TYPES,
    *,
    interfaces: Optional[Iterable[str]] = None,
    limit: int = 256,
) -> list[Service]:
    """The services found within ``timeout`` seconds (at most ``limit``), sorted by type and name."""
    _refuse_in_event_loop("browse()", "await async_browse()")
    with Browser(types, interfaces=interfaces, limit=limit, resolve_timeout=min(1.0, timeout)) as browser:
        browser.wait_for(lambda services: False, timeout)
        found = browser.services
    return sorted(found, key=lambda s: (s.type, s.name, s.addresses))
