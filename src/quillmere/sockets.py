"""Opening sockets for OSC, with the options OSC traffic wants.

Every transport of the package opens its sockets here, so that they all follow
the same rules:

* **Names and families.** ``resolve`` gives every address getaddrinfo gives,
  in its order. A TCP connection tries each in turn (so ``"localhost"``
  reaches a server on 127.0.0.1 or on ::1). A UDP client has no connection to
  try: when a name resolves to both families it sends to the **first IPv4
  address**, and to an IPv6 address only when the name has no IPv4 one. Most
  OSC software listens on IPv4, and a server on ``"::"`` (dual-stack) gets
  IPv4 datagrams too, so this choice reaches every server that can be
  reached; a server listening on ::1 alone is reached by the client given
  ``"::1"``. Addresses written as numbers resolve to themselves, so the rule
  only ever picks between the answers for a name.
* **Listening.** Host ``""`` (or None) listens on all interfaces, on the first
  passive address getaddrinfo gives (0.0.0.0 on most systems); ``"::"``
  listens on every IPv6 *and* IPv4 address at once (``IPV6_V6ONLY`` is turned
  off where the system allows; IPv4 senders then show up as
  ``::ffff:a.b.c.d``); ``"::1"`` or any other IPv6 address works as given.
* **Receive buffer.** UDP servers ask for ``DEFAULT_RECEIVE_BUFFER`` bytes of
  receive queue (``SO_RCVBUF``), so that a burst is queued rather than
  dropped while a handler runs. The kernel may grant less: Linux doubles the
  value asked (its bookkeeping) and caps it at ``net.core.rmem_max``, which
  is 208 KiB on many systems; raise that sysctl to get more.
  ``receive_buffer_size`` reads what was granted.
* **Address reuse.** A UDP port is free again the moment its socket closes
  (UDP has no TIME_WAIT), so a restarted UDP server binds at once without any
  option; ``SO_REUSEADDR`` on a unicast UDP socket would only let a second
  server bind the same port silently (Linux and the BSDs allow it when both
  set it) and take traffic meant for the first, so it is not set there. It
  is set, with ``SO_REUSEPORT``, on a socket that joins a multicast group,
  where sharing the port is the point: several receivers on one machine get
  every datagram sent to the group. TCP listeners set ``SO_REUSEADDR`` so
  that a restarted server binds while connections of the old one sit in
  TIME_WAIT. Windows, where ``SO_REUSEADDR`` lets anyone take a bound port,
  gets it only for multicast.
* **Broadcast and multicast.** UDP clients set ``SO_BROADCAST`` (IPv4), so
  sending to 255.255.255.255, 127.255.255.255 or a subnet's broadcast
  address just works; when the destination is a multicast address they set
  its TTL (hop limit), whether the machine's own receivers get a copy, and
  the outgoing interface when one is named.

``multicast_interface`` is, for IPv4, the address of the interface
(``"192.0.2.7"``) or, on Linux, its name (``"eth0"``); for IPv6 the
interface's name or index (``"eth0"``, ``"2"``). None leaves the choice to
the routing table.
"""

from __future__ import annotations

import math
import operator
import errno
import os
import select
import socket
import struct
import sys
import time
from _thread import allocate_lock  # threading.Lock itself, without importing threading

# typing.TYPE_CHECKING without importing typing; mypy reads the name the same way.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional

__all__ = [
    "DEFAULT_RECEIVE_BUFFER",
    "check_port",
    "FrameSender",
    "is_multicast",
    "native_sockets",
    "open_tcp_connection",
    "open_tcp_listener",
    "open_udp_client_socket",
    "open_udp_server_socket",
    "receive_buffer_size",
    "resolve",
]

# Bytes asked for SO_RCVBUF on UDP servers. The kernel may grant less (Linux
# doubles the value and caps it at net.core.rmem_max).
DEFAULT_RECEIVE_BUFFER = 4 * 1024 * 1024
"""Bytes of receive queue (SO_RCVBUF) that UDP servers ask for by default."""

_WINDOWS = os.name == "nt"
_LINUX = sys.platform.startswith("linux")
# The smallest receive buffer worth asking for when the system refuses a
# larger one outright (macOS: ENOBUFS above kern.ipc.maxsockbuf).
_SMALLEST_ASK = 64 * 1024


def check_port(port: Any) -> int:
    """Return ``port`` if it is a port number (an int from 0 to 65535).

    getaddrinfo would take 70000 as 4464 (70000 mod 65536) and a float or a
    string of digits as a number: every transport checks here first.

    Raises:
        ValueError: Naming the port, for anything else.
    """
    try:
        number = operator.index(port) if not isinstance(port, bool) else -1
    except TypeError:
        number = -1
    if not 0 <= number <= 65535:
        raise ValueError(f"port {port!r} is not a port number (an int from 0 to 65535)")
    return number


def named_error(exc: OSError, host: Optional[str], port: int) -> OSError:
    """The same error as ``exc`` (its type and errno kept), its text naming ``host`` and ``port``.

    The new error's cause is ``exc``; an error whose type cannot be made
    again this way is given back as it is.
    """
    where = f"[{host}]:{port}" if host and ":" in host else f"{host or '*'}:{port}"
    text = exc.strerror if exc.strerror is not None else str(exc)
    try:
        if exc.errno is None:
            named = type(exc)(f"{text} ({where})")
        else:
            named = type(exc)(exc.errno, f"{text} ({where})")
    except Exception:  # a subclass with a constructor of its own
        return exc
    named.__cause__ = exc
    return named


def _plain_host(host: Optional[str]) -> str | bytes | None:
    """``host`` as getaddrinfo is given it: a numeric address as ASCII bytes,
    which getaddrinfo takes as they are, where a str would be run through the
    IDNA codec (importing unicodedata) first; a name, "localhost" included,
    as it is, so that what it resolves to and its errors stay as they were."""
    if not host or not isinstance(host, str):
        return host or None
    if "%" not in host and _packed_address(host) is not None:
        return host.encode("ascii")
    return host


def resolve(host: Optional[str], port: int, socktype: int, passive: bool) -> list[tuple[int, Any]]:
    """Return every (family, sockaddr) that ``host`` and ``port`` resolve to.

    Only IPv4 and IPv6 addresses are given, in getaddrinfo's order, without
    repeats.

    Args:
        host: A name or an address; "" or None means all interfaces when
            ``passive`` and the loopback addresses otherwise.
        port: The port.
        socktype: ``socket.SOCK_DGRAM`` or ``socket.SOCK_STREAM``.
        passive: Whether this is a server's address, to bind to.

    Returns:
        The (family, sockaddr) pairs, at least one.

    Raises:
        socket.gaierror: When the name does not resolve.
        OSError: When it resolves to no IPv4 or IPv6 address.
    """
    check_port(port)
    flags = socket.AI_PASSIVE if passive else 0
    try:
        infos = socket.getaddrinfo(_plain_host(host), port, 0, socktype, 0, flags)
    except OSError as exc:  # socket.gaierror mostly
        raise named_error(exc, host, port) from exc
    found: list[tuple[int, Any]] = []
    for family, _type, _proto, _canonname, sockaddr in infos:
        if family not in (socket.AF_INET, socket.AF_INET6):
            continue
        entry = (int(family), sockaddr)
        if entry not in found:
            found.append(entry)
    if not found:
        raise OSError(f"{host!r} resolves to no IPv4 or IPv6 address (port {port})")
    return found


def _packed_address(text: str) -> bytes | None:
    """The 4 or 16 bytes of a numeric IPv4 or IPv6 address (an IPv6 zone
    after "%" left out), or None where inet_pton takes neither."""
    for family, address in ((socket.AF_INET, text), (socket.AF_INET6, text.split("%", 1)[0])):
        try:
            return socket.inet_pton(family, address)
        except (OSError, ValueError):  # ValueError: a zero byte in it
            continue
    return None


def _ip_address(text: str) -> Any:
    """ipaddress's reading of ``text``, for what inet_pton did not take
    (ipaddress is imported only then); raises ValueError as it does."""
    from ipaddress import ip_address

    return ip_address(text.split("%", 1)[0])


def is_multicast(host: str) -> bool:
    """Tell whether ``host`` is an IPv4 or IPv6 multicast address written as numbers."""
    packed = _packed_address(host) if isinstance(host, str) else None
    if packed is not None:
        return 224 <= packed[0] <= 239 if len(packed) == 4 else packed[0] == 0xFF
    try:
        return bool(_ip_address(host).is_multicast)
    except ValueError:
        return False


def receive_buffer_size(sock: socket.socket) -> int:
    """Return the receive buffer the kernel granted the socket, in bytes.

    This is SO_RCVBUF read back; Linux reports double the value asked, its
    bookkeeping included.
    """
    return int(sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))


def _ask_receive_buffer(sock: socket.socket, size: int) -> None:
    """Ask for ``size`` bytes; where the system refuses a value outright
    rather than capping it, ask for half as much until it is taken."""
    ask = size
    while True:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, ask)
            return
        except OSError:
            if ask <= _SMALLEST_ASK:
                return  # keep the system's default
            ask //= 2


def _dual_stack(sock: socket.socket) -> None:
    """Let an IPv6 socket bound to "::" take IPv4 too, where the system allows."""
    try:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    except (OSError, AttributeError):
        pass


def _is_unspecified(sockaddr: Any) -> bool:
    packed = _packed_address(str(sockaddr[0]))
    if packed is not None:
        return not any(packed)
    try:
        return bool(_ip_address(str(sockaddr[0])).is_unspecified)
    except ValueError:
        return False


def _interface_index(interface: Optional[str]) -> int:
    """An interface's index from its name or its index written as digits; 0 for None."""
    if interface is None or interface == "":
        return 0
    if interface.isdigit():
        return int(interface)
    try:
        return socket.if_nametoindex(interface)
    except OSError as exc:
        raise OSError(f"no network interface named {interface!r}") from exc


def _ipv4_interface(interface: Optional[str]) -> tuple[bytes, int]:
    """(the interface's address as 4 bytes, its index) for IPv4 multicast
    options: an address is used as it is; a name (Linux) gives an index."""
    if interface is None or interface == "":
        return socket.inet_aton("0.0.0.0"), 0
    try:
        from ipaddress import IPv4Address

        return socket.inet_aton(str(IPv4Address(interface))), 0
    except ValueError:
        pass
    if not _LINUX:
        raise ValueError(
            f"multicast_interface {interface!r}: give the IPv4 address of the interface "
            "(interface names work for IPv4 on Linux only)"
        )
    return socket.inet_aton("0.0.0.0"), _interface_index(interface)


def _join_group(sock: socket.socket, family: int, group: str, interface: Optional[str]) -> None:
    if family == socket.AF_INET:
        address, index = _ipv4_interface(interface)
        group_bytes = socket.inet_aton(group)
        if index:  # Linux: struct ip_mreqn, the interface given by index
            request = struct.pack("4s4si", group_bytes, address, index)
        else:  # struct ip_mreq, the interface given by address (0.0.0.0: the kernel picks)
            request = struct.pack("4s4s", group_bytes, address)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
    else:
        name, _, scope = group.partition("%")
        index = _interface_index(interface if interface is not None else (scope or None))
        request = struct.pack("16sI", socket.inet_pton(socket.AF_INET6, name), index)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, request)


def _set_small_int(sock: socket.socket, level: int, option: int, value: int) -> None:
    """IP_MULTICAST_TTL / IP_MULTICAST_LOOP take an int on Linux and Windows,
    one byte on some BSDs."""
    try:
        sock.setsockopt(level, option, value)
    except OSError:
        sock.setsockopt(level, option, struct.pack("B", value))


def open_udp_server_socket(
    host: Optional[str],
    port: int,
    *,
    receive_buffer: Optional[int] = DEFAULT_RECEIVE_BUFFER,
    reuse_address: bool = True,
    multicast_group: Optional[str] = None,
    multicast_interface: Optional[str] = None,
) -> socket.socket:
    """Open a UDP socket bound to ``host`` and ``port``, non-blocking.

    A unicast server sets no reuse option: a closed UDP port is free at once,
    and sharing it would let a second server take the first one's traffic.

    Args:
        host: The address to bind to: "" or None for all interfaces,
            ``"::"`` to listen dual-stack; ``"::1"`` or any IPv6 address
            works.
        port: The port; 0 picks a free one.
        receive_buffer: Bytes asked for SO_RCVBUF (None keeps the system's
            default).
        reuse_address: With ``multicast_group``, share the port
            (SO_REUSEADDR, SO_REUSEPORT) so that several receivers on one
            machine all get the group's datagrams.
        multicast_group: Join that IPv4 or IPv6 group and bind to ``port``
            on ``host``, or on every address of the group's family when
            ``host`` is "" or None, so the group's datagrams arrive.
        multicast_interface: Where the group is joined (None: the interface
            the routing table gives); see the module's docstring.

    Returns:
        The bound socket.

    Raises:
        ValueError: If ``multicast_group`` is not a multicast address, or
            ``multicast_interface`` is given without it.
        OSError: If the socket cannot be opened or bound, or ``host`` has no
            address of the group's family.
    """
    if multicast_group is None and multicast_interface is not None:
        raise ValueError("multicast_interface is where a multicast_group is joined: give the group too")
    if multicast_group is not None:
        if not is_multicast(multicast_group):
            raise ValueError(f"multicast_group {multicast_group!r} is not a multicast address")
        group_family = socket.AF_INET6 if ":" in multicast_group else socket.AF_INET
        bind_host = host or ("::" if group_family == socket.AF_INET6 else "0.0.0.0")
        candidates = [
            entry for entry in resolve(bind_host, port, socket.SOCK_DGRAM, passive=True)
            if entry[0] == group_family
        ]
        if not candidates:
            raise OSError(f"{host!r} has no address of the family of group {multicast_group!r}")
        family, sockaddr = candidates[0]
    else:
        family, sockaddr = resolve(host, port, socket.SOCK_DGRAM, passive=True)[0]

    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        if multicast_group is not None and reuse_address:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if hasattr(socket, "SO_REUSEPORT"):
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                except OSError:  # pragma: no cover - defined but refused (old kernels)
                    pass
        if family == socket.AF_INET6 and _is_unspecified(sockaddr):
            _dual_stack(sock)
        if receive_buffer is not None:
            _ask_receive_buffer(sock, receive_buffer)
        _bind(sock, sockaddr, host, port)
        if multicast_group is not None:
            _join_group(sock, family, multicast_group, multicast_interface)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _bind(sock: socket.socket, sockaddr: Any, host: Optional[str], port: int) -> None:
    try:
        sock.bind(sockaddr)
    except OSError as exc:
        raise named_error(exc, str(sockaddr[0]), port) from exc


def _client_destination(host: Optional[str], port: int) -> tuple[int, Any]:
    """The UDP destination for ``host``: its first IPv4 address, else its
    first IPv6 one (see the module's docstring)."""
    found = resolve(host, port, socket.SOCK_DGRAM, passive=False)
    for entry in found:
        if entry[0] == socket.AF_INET:
            return entry
    return found[0]


def open_udp_client_socket(
    host: Optional[str],
    port: int,
    *,
    broadcast: bool = True,
    multicast_ttl: int = 1,
    multicast_loop: bool = True,
    multicast_interface: Optional[str] = None,
) -> tuple[socket.socket, Any]:
    """Open a UDP socket to send to ``host`` and ``port``.

    The socket is not connected (so replies from any address and a
    broadcast's answers arrive) and blocking. A name that resolves to both
    families gives its IPv4 address (see the module's docstring).

    Args:
        host: The destination: a name or an address.
        port: The destination's port.
        broadcast: Set SO_BROADCAST (IPv4), so broadcast addresses work.
        multicast_ttl: For a multicast destination: hops the datagrams may
            go (1 stays on the local network).
        multicast_loop: For a multicast destination: whether receivers on
            this machine get a copy.
        multicast_interface: For a multicast destination: where the
            datagrams leave (None: as the routing table says).

    Returns:
        The socket and the destination's sockaddr.

    Raises:
        OSError: If the name does not resolve or the socket cannot be set up.
        ValueError: For an IPv4 ``multicast_interface`` given by name where
            only addresses work (off Linux).
    """
    family, sockaddr = _client_destination(host, port)
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        if family == socket.AF_INET:
            if broadcast:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            if is_multicast(sockaddr[0]):
                _set_small_int(sock, socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, multicast_ttl)
                _set_small_int(sock, socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, int(multicast_loop))
                if multicast_interface:
                    address, index = _ipv4_interface(multicast_interface)
                    if index:  # Linux: struct ip_mreqn
                        value = struct.pack("4s4si", socket.inet_aton("0.0.0.0"), address, index)
                    else:
                        value = address
                    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, value)
        elif is_multicast(sockaddr[0]):
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, multicast_ttl)
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, int(multicast_loop))
            index = _interface_index(multicast_interface)
            if index:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
                if len(sockaddr) == 4 and not sockaddr[3]:
                    sockaddr = (sockaddr[0], sockaddr[1], sockaddr[2], index)
    except BaseException:
        sock.close()
        raise
    return sock, sockaddr


def open_tcp_listener(
    host: Optional[str], port: int, *, reuse_address: bool = True, backlog: int = 128
) -> socket.socket:
    """Open a TCP socket bound to ``host`` and ``port``, listening, non-blocking.

    Args:
        host: The address to listen on: ``"::"`` listens dual-stack; "" or
            None on the first passive address (0.0.0.0 on most systems).
        port: The port; 0 picks a free one.
        reuse_address: Set SO_REUSEADDR (not on Windows, where it would let
            another program take the port), so that a restarted server binds
            while its old connections sit in TIME_WAIT.
        backlog: Connections the kernel may queue before they are accepted.

    Returns:
        The listening socket.

    Raises:
        OSError: If the name does not resolve or the port cannot be bound.
    """
    family, sockaddr = resolve(host, port, socket.SOCK_STREAM, passive=True)[0]
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if reuse_address and not _WINDOWS:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6 and _is_unspecified(sockaddr):
            _dual_stack(sock)
        _bind(sock, sockaddr, host, port)
        sock.listen(backlog)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def open_tcp_connection(host: Optional[str], port: int, timeout: Optional[float] = 10.0) -> socket.socket:
    """Open a TCP socket connected to ``host`` and ``port``, blocking, TCP_NODELAY set.

    Tries every address getaddrinfo gives, in its order, until one accepts
    (so ``"localhost"`` reaches a server on 127.0.0.1 or on ::1).

    Args:
        host: The server: a name or an address.
        port: The server's port.
        timeout: Seconds each attempt may take (None: the system's own
            limit); the socket returned has no timeout.

    Returns:
        The connected socket.

    Raises:
        OSError: When every attempt fails: the last attempt's error, each
            earlier one chained as its cause.
    """
    last: Optional[OSError] = None
    for family, sockaddr in resolve(host, port, socket.SOCK_STREAM, passive=False):
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(sockaddr)
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as exc:
            sock.close()
            named = named_error(exc, str(sockaddr[0]), port)
            if last is not None:
                # the earlier attempt's error is the cause of this one's
                exc.__cause__ = exc.__cause__ or last
            last = named
            continue
        except BaseException:
            sock.close()
            raise
        return sock
    assert last is not None  # resolve() returns at least one address
    raise last


def native_sockets() -> bool:
    """Whether the native socket paths may be used: ``QUILLMERE_NATIVE_UDP=0``
    in the environment turns them all off (read as each server or client is
    made), so Linux can run the path of systems without them."""
    return os.environ.get("QUILLMERE_NATIVE_UDP") != "0"


class FrameSender:
    """Frames packets and sends each whole on a stream socket kept
    non-blocking: the Python twin of the native ``_udp.StreamSender``.

    A send tries the socket first and waits (select) only when it has no
    room, at most ``timeout`` seconds for the whole frame, as a socket
    timeout bounds sendall(). A send that fails after part of its frame went
    out keeps the rest, which goes out before the next frame, so the peer
    never reads a torn frame followed by another; a frame none of which
    went out is not sent at all.

    Args:
        sock: A connected stream socket, non-blocking.
        frame: The framing function (quillmere.framing.frame_encoder).
    """

    def __init__(self, sock: socket.socket, frame: Callable[[bytes], bytes]) -> None:
        self._socket = sock
        self._frame = frame
        self._unsent = b""  # the rest of a frame cut short
        self._lock = allocate_lock()  # one send at a time: frames never interleave

    def send(self, data: bytes, timeout: Optional[float]) -> None:
        """Frame ``data`` and send it.

        Raises:
            TimeoutError: When ``timeout`` passed first.
            BlockingIOError: When ``timeout`` is 0 and the socket had no room.
            OSError: As socket.send() raises it.
        """
        frame = self._frame(data)
        with self._lock:
            start = len(self._unsent)
            out = memoryview(self._unsent + frame if start else frame)
            sent = 0
            try:
                sent = self._send_now(out, 0)
                if sent < len(out):
                    sent = self._send_waiting(out, sent, timeout)
            except BaseException:
                # A new frame none of which went out is dropped; a started one is finished later.
                self._unsent = bytes(out[sent:start] if sent <= start else out[sent:])
                raise
            self._unsent = b""

    def close(self) -> None:
        """Nothing to forget: the socket's own close() ends its sends."""

    def _send_now(self, out: memoryview, sent: int) -> int:
        try:
            return sent + self._socket.send(out[sent:])
        except BlockingIOError:
            return sent

    def _send_waiting(self, out: memoryview, sent: int, timeout: Optional[float]) -> int:
        if timeout is not None and timeout <= 0:
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        deadline = None if timeout is None else time.monotonic() + timeout
        while sent < len(out):
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                raise TimeoutError("timed out")
            if _wait_writable(self._socket, wait):
                sent = self._send_now(out, sent)
        return sent


def _wait_writable(sock: socket.socket, wait: Optional[float]) -> bool:
    """Whether ``sock`` has room (or an error to report) within ``wait`` seconds (None: no bound)."""
    if hasattr(select, "poll"):  # select() cannot watch a descriptor above FD_SETSIZE
        poller = select.poll()
        poller.register(sock, select.POLLOUT)
        return bool(poller.poll(None if wait is None else max(1, math.ceil(wait * 1000))))
    _readable, writable, broken = select.select([], [sock], [sock], wait)
    return bool(writable or broken)
