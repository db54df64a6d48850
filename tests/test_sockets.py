"""Socket options for OSC: receive buffer, broadcast, address reuse, IPv6 and
dual-stack, the UDP client's choice of family, TCP on every address, and
multicast inside a network namespace the test makes.

Traffic stays on this machine: 127.0.0.0/8 and ::1, and multicast only
inside a network namespace of our own (its loopback and a veth pair).
"""

from __future__ import annotations

import json
import os
import queue
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest
from serving import WAIT, Serving

from quillmere import Dispatcher, OscMessage
from quillmere import sockets as qsockets
from quillmere.sockets import (
    DEFAULT_RECEIVE_BUFFER,
    open_tcp_connection,
    open_tcp_listener,
    open_udp_client_socket,
    open_udp_server_socket,
    receive_buffer_size,
    resolve,
)
from quillmere.udp import OscClient, OscServer

LINUX = sys.platform.startswith("linux")


class Recorder:
    def __init__(self) -> None:
        self.packets: queue.Queue[tuple[Any, Any]] = queue.Queue()

    def handler(self, packet: Any, sender: Any) -> None:
        self.packets.put((packet, sender))

    def get(self) -> tuple[Any, Any]:
        return self.packets.get(timeout=WAIT)

    def empty_after(self, seconds: float) -> bool:
        try:
            self.packets.get(timeout=seconds)
        except queue.Empty:
            return True
        return False


def _ipv6_loopback() -> str | None:
    """None when ::1 can be bound, else why not."""
    if not socket.has_ipv6:
        return "Python was built without IPv6"
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
    except OSError as exc:
        return f"no IPv6 loopback here: {exc}"
    return None


NO_IPV6 = _ipv6_loopback()
needs_ipv6 = pytest.mark.skipif(NO_IPV6 is not None, reason=NO_IPV6 or "")


def _dual_stack_possible() -> str | None:
    if NO_IPV6:
        return NO_IPV6
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
        try:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", 0))
        except OSError as exc:
            return f"this system keeps IPv6 sockets IPv6-only: {exc}"
    return None


NO_DUAL_STACK = _dual_stack_possible()


def rmem_max() -> int | None:
    try:
        with open("/proc/sys/net/core/rmem_max", encoding="ascii") as handle:
            return int(handle.read())
    except (OSError, ValueError):
        return None


# ---------------------------------------------------------------- resolve

def test_resolve_gives_every_address_once_in_order() -> None:
    found = resolve("127.0.0.1", 9000, socket.SOCK_DGRAM, passive=False)
    assert found == [(socket.AF_INET, ("127.0.0.1", 9000))]
    everywhere = resolve("", 9000, socket.SOCK_DGRAM, passive=True)
    assert all(family in (socket.AF_INET, socket.AF_INET6) for family, _ in everywhere)
    assert len(everywhere) == len(set(everywhere))
    assert everywhere[0][1][0] in ("0.0.0.0", "::")
    assert resolve(None, 9000, socket.SOCK_STREAM, passive=True) == resolve(
        "", 9000, socket.SOCK_STREAM, passive=True
    )


def test_resolve_raises_for_a_name_that_does_not_resolve() -> None:
    with pytest.raises(OSError):
        resolve("no-such-host.invalid", 9000, socket.SOCK_DGRAM, passive=False)


# ---------------------------------------------------------------- receive buffer

def test_server_asks_for_a_large_receive_buffer() -> None:
    with OscServer("127.0.0.1", 0, Recorder().handler) as big, OscServer(
        "127.0.0.1", 0, Recorder().handler, receive_buffer=None
    ) as system, OscServer("127.0.0.1", 0, Recorder().handler, receive_buffer=64 * 1024) as small:
        granted, default, little = big.receive_buffer, system.receive_buffer, small.receive_buffer
        assert granted == receive_buffer_size(big._socket)
    assert granted > 0 and default > 0 and little >= 64 * 1024 // 2
    limit = rmem_max()
    if LINUX and limit is not None:
        # Linux grants twice what was asked, capped at rmem_max; no exact sizes here.
        assert granted >= min(DEFAULT_RECEIVE_BUFFER, limit)
        if limit > 2 * 64 * 1024:
            assert little < granted
        if limit > default:
            assert granted > default


def test_receive_buffer_is_read_only() -> None:
    with OscServer("127.0.0.1", 0, Recorder().handler) as server:
        with pytest.raises(AttributeError):
            server.receive_buffer = 1  # type: ignore[misc]


def test_a_refused_receive_buffer_is_asked_again_smaller(monkeypatch: pytest.MonkeyPatch) -> None:
    """macOS refuses a value above its limit (ENOBUFS) instead of capping it."""
    asked: list[int] = []

    class Picky:
        def setsockopt(self, level: int, option: int, value: int) -> None:
            asked.append(value)
            if value > 1024 * 1024:
                raise OSError(55, "No buffer space available")

    qsockets._ask_receive_buffer(Picky(), 4 * 1024 * 1024)  # type: ignore[arg-type]
    assert asked == [4 * 1024 * 1024, 2 * 1024 * 1024, 1024 * 1024]


# ---------------------------------------------------------------- broadcast

@pytest.mark.skipif(not LINUX, reason="127.255.255.255 is the loopback broadcast address on Linux")
@pytest.mark.parametrize("bound", ["0.0.0.0", "127.255.255.255"])
def test_broadcast_on_the_loopback_network(bound: str) -> None:
    """A client sending to 127.255.255.255:P reaches a server bound on P on
    0.0.0.0 or on the broadcast address itself; SO_BROADCAST is set for it."""
    recorder = Recorder()
    with Serving(OscServer(bound, 0, recorder.handler)) as serving:
        port = serving.server.server_address[1]
        with OscClient("127.255.255.255", port) as client:
            assert client._socket.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 1
            client.send(OscMessage("/everyone", 1))
            packet, sender = recorder.get()
    assert packet == OscMessage("/everyone", 1)
    assert sender[0] == "127.0.0.1"


@pytest.mark.skipif(not LINUX, reason="127.255.255.255 is the loopback broadcast address on Linux")
def test_broadcast_needs_so_broadcast() -> None:
    with OscServer("0.0.0.0", 0, Recorder().handler) as server:
        port = server.server_address[1]
        with OscClient("127.255.255.255", port, broadcast=False) as client:
            assert client._socket.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 0
            with pytest.raises(PermissionError):
                client.send(OscMessage("/everyone"))
    sock, destination = open_udp_client_socket("127.255.255.255", port)
    with sock:
        assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 1
        assert destination == ("127.255.255.255", port)


# ---------------------------------------------------------------- address reuse

def test_a_restarted_server_binds_at_once_while_a_peer_sends() -> None:
    """UDP has no TIME_WAIT: the port of a closed server is free at once,
    even while a peer goes on sending to it."""
    first = Recorder()
    server = OscServer("127.0.0.1", 0, first.handler)
    port = server.server_address[1]
    stop = threading.Event()

    def peer() -> None:
        with OscClient("127.0.0.1", port) as client:
            deadline = time.monotonic() + 2 * WAIT
            for n in range(200_000):  # bounded in count and time
                if stop.is_set() or time.monotonic() > deadline:
                    return
                client.send(OscMessage("/still", n))
                time.sleep(0.001)

    sending = threading.Thread(target=peer, daemon=True)
    sending.start()
    try:
        with Serving(server):
            first.get()
        assert server._socket.fileno() == -1
        second = Recorder()
        with Serving(OscServer("127.0.0.1", port, second.handler)) as again:
            assert again.server.server_address[1] == port
            packet, _ = second.get()
            assert packet.address == "/still"
    finally:
        stop.set()
        sending.join(WAIT)
    assert not sending.is_alive()


def test_two_unicast_servers_cannot_share_a_port() -> None:
    """No SO_REUSEADDR on a unicast UDP socket: a second server on a port in
    use fails rather than take the first one's traffic."""
    with OscServer("127.0.0.1", 0, Recorder().handler) as server:
        assert server._socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 0
        with pytest.raises(OSError):
            OscServer("127.0.0.1", server.server_address[1], Recorder().handler)


def test_tcp_listener_rebinds_at_once_after_connections() -> None:
    listener = open_tcp_listener("127.0.0.1", 0)
    port = listener.getsockname()[1]
    try:
        assert listener.getblocking() is False
        if os.name != "nt":
            assert listener.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
        connection = open_tcp_connection("127.0.0.1", port)
        listener.setblocking(True)
        listener.settimeout(WAIT)
        accepted, _ = listener.accept()
        accepted.close()  # the server side closes first: its end goes to TIME_WAIT
        connection.close()
    finally:
        listener.close()
    again = open_tcp_listener("127.0.0.1", port)
    again.close()


# ---------------------------------------------------------------- IPv6 and dual-stack

@needs_ipv6
def test_server_on_ipv6_loopback_reached_by_a_client_given_ipv6_loopback() -> None:
    recorder = Recorder()
    with Serving(OscServer("::1", 0, recorder.handler)) as serving:
        host, port = serving.server.server_address[:2]
        assert host == "::1"
        with OscClient("::1", port) as client:
            assert client.remote_address[0] == "::1"
            client.send(OscMessage("/six", 6))
            packet, sender = recorder.get()
    assert packet == OscMessage("/six", 6)
    assert sender[0] == "::1"


@pytest.mark.skipif(NO_DUAL_STACK is not None, reason=NO_DUAL_STACK or "")
def test_dual_stack_server_reached_on_both_families() -> None:
    recorder = Recorder()
    with Serving(OscServer("::", 0, recorder.handler)) as serving:
        sock = serving.server._socket
        assert sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY) == 0
        port = serving.server.server_address[1]
        senders = {}
        for host in ("127.0.0.1", "::1", "localhost"):
            with OscClient(host, port) as client:
                client.send(OscMessage("/from", host))
                packet, sender = recorder.get()
                senders[packet.args[0]] = sender[0]
    assert senders["127.0.0.1"] == "::ffff:127.0.0.1"
    assert senders["::1"] == "::1"
    assert senders["localhost"] in ("::ffff:127.0.0.1", "::1")


@pytest.mark.skipif(NO_DUAL_STACK is not None, reason=NO_DUAL_STACK or "")
def test_dual_stack_tcp_listener_accepts_both_families() -> None:
    listener = open_tcp_listener("::", 0)
    port = listener.getsockname()[1]
    listener.setblocking(True)
    listener.settimeout(WAIT)
    try:
        for host, peer in (("127.0.0.1", "::ffff:127.0.0.1"), ("::1", "::1")):
            with open_tcp_connection(host, port) as connection:
                accepted, address = listener.accept()
                accepted.close()
                assert address[0] == peer
                assert connection.gettimeout() is None
                assert connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    finally:
        listener.close()


# ---------------------------------------------------------------- "localhost"

def _both_families(first: int) -> Any:
    """A getaddrinfo for "localhost" that answers both loopback addresses,
    ``first`` family first, as systems with "::1 localhost" in /etc/hosts do."""
    real = socket.getaddrinfo

    def fake(host: Any, port: Any, family: int = 0, type: int = 0, proto: int = 0, flags: int = 0) -> Any:
        if host != "localhost":
            return real(host, port, family, type, proto, flags)
        six = (socket.AF_INET6, socket.SOCK_DGRAM, 17, "", ("::1", port, 0, 0))
        four = (socket.AF_INET, socket.SOCK_DGRAM, 17, "", ("127.0.0.1", port))
        return [six, four] if first == socket.AF_INET6 else [four, six]

    return fake


@pytest.mark.parametrize("first", [socket.AF_INET6, socket.AF_INET], ids=["ipv6-first", "ipv4-first"])
def test_udp_client_given_localhost_reaches_a_server_on_127_0_0_1(
    monkeypatch: pytest.MonkeyPatch, first: int
) -> None:
    """The lost-datagram case: "localhost" resolving to ::1 first while the
    server listens on 127.0.0.1. The client takes the IPv4 address."""
    recorder = Recorder()
    with Serving(OscServer("127.0.0.1", 0, recorder.handler)) as serving:
        port = serving.server.server_address[1]
        monkeypatch.setattr(socket, "getaddrinfo", _both_families(first))
        with OscClient("localhost", port) as client:
            monkeypatch.undo()
            assert client.remote_address == ("127.0.0.1", port)
            client.send(OscMessage("/here"))
            packet, _ = recorder.get()
    assert packet == OscMessage("/here")


def test_udp_client_given_localhost_for_real_reaches_a_server_on_127_0_0_1() -> None:
    recorder = Recorder()
    with Serving(OscServer("127.0.0.1", 0, recorder.handler)) as serving:
        with OscClient("localhost", serving.server.server_address[1]) as client:
            client.send(OscMessage("/here"))
            packet, _ = recorder.get()
    assert packet == OscMessage("/here")


@needs_ipv6
def test_udp_client_takes_ipv6_when_a_name_has_no_ipv4(monkeypatch: pytest.MonkeyPatch) -> None:
    real = socket.getaddrinfo

    def only_six(host: Any, port: Any, *rest: Any) -> Any:
        if host == "six-only.test":
            return [(socket.AF_INET6, socket.SOCK_DGRAM, 17, "", ("::1", port, 0, 0))]
        return real(host, port, *rest)

    recorder = Recorder()
    with Serving(OscServer("::1", 0, recorder.handler)) as serving:
        port = serving.server.server_address[1]
        monkeypatch.setattr(socket, "getaddrinfo", only_six)
        with OscClient("six-only.test", port) as client:
            monkeypatch.undo()
            assert client.remote_address[:2] == ("::1", port)
            client.send(OscMessage("/six"))
            packet, _ = recorder.get()
    assert packet == OscMessage("/six")


@needs_ipv6
def test_tcp_connection_given_localhost_tries_every_address(monkeypatch: pytest.MonkeyPatch) -> None:
    """TCP can try: a server on ::1 alone is reached through "localhost" even
    when the IPv4 address comes first and is refused."""
    listener = open_tcp_listener("::1", 0)
    port = listener.getsockname()[1]
    listener.setblocking(True)
    listener.settimeout(WAIT)
    real = socket.getaddrinfo

    def both(host: Any, port: Any, family: int = 0, type: int = 0, proto: int = 0, flags: int = 0) -> Any:
        if host == "localhost":
            return [
                (socket.AF_INET, socket.SOCK_STREAM, 6, "", ("127.0.0.1", port)),
                (socket.AF_INET6, socket.SOCK_STREAM, 6, "", ("::1", port, 0, 0)),
            ]
        return real(host, port, family, type, proto, flags)

    monkeypatch.setattr(socket, "getaddrinfo", both)
    try:
        with open_tcp_connection("localhost", port) as connection:
            assert connection.getpeername()[0] == "::1"
            accepted, _ = listener.accept()
            accepted.close()
    finally:
        listener.close()


def test_tcp_connection_refused_everywhere_raises() -> None:
    with socket.socket() as taken:  # a port nobody listens on
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        with pytest.raises(ConnectionRefusedError):
            open_tcp_connection("127.0.0.1", port, timeout=WAIT)


# ---------------------------------------------------------------- argument checks

def test_multicast_group_must_be_a_multicast_address() -> None:
    with pytest.raises(ValueError, match="not a multicast address"):
        open_udp_server_socket("", 0, multicast_group="127.0.0.1")


def test_multicast_interface_without_a_group_is_refused() -> None:
    with pytest.raises(ValueError, match="give the group too"):
        OscServer("127.0.0.1", 0, Recorder().handler, multicast_interface="lo")


def test_unknown_multicast_interface_name_is_reported() -> None:
    with pytest.raises(OSError, match="no network interface"):
        qsockets._interface_index("qm-no-such-interface")


# ---------------------------------------------------------------- multicast, in namespaces of our own

# Two hosts of our own: network namespaces A and B joined by a veth pair
# (qma in A, 169.254.42.1 and an IPv6 link-local address; qmb in B,
# 169.254.42.2), plus A's loopback with a route for IPv4 multicast. Group
# traffic is only ever sent inside them.
GROUP4, GROUP6 = "239.255.42.7", "ff15::42:7"
ADDRESS_A, ADDRESS_B = "169.254.42.1", "169.254.42.2"
COUNT = 20
# (name, group, where A's client sends from, multicast_ttl, multicast_loop,
#  where A's receiver joins, where B's receiver joins)
VETH_CASES = [
    ("ipv4, loop on", GROUP4, ADDRESS_A, 1, True, "qma", "qmb"),
    ("ipv4, loop off", GROUP4, "qma", 1, False, ADDRESS_A, ADDRESS_B),
    ("ipv4, ttl 0", GROUP4, ADDRESS_A, 0, True, "qma", "qmb"),
    ("ipv6, loop on", GROUP6, "qma", 1, True, "qma", "qmb"),
    ("ipv6, loop off", GROUP6, "qma", 1, False, "qma", "qmb"),
    ("ipv6, hop limit 0", GROUP6, "qma", 0, True, "qma", "qmb"),
]
# What each case should give: (datagrams A's receiver gets, B's receiver gets).
# The copy for A's own receivers comes only with multicast_loop; B, one hop
# away, gets nothing at TTL 0.
VETH_EXPECTED = {
    "ipv4, loop on": [COUNT, COUNT],
    "ipv4, loop off": [0, COUNT],
    "ipv4, ttl 0": [COUNT, 0],
    "ipv6, loop on": [COUNT, COUNT],
    "ipv6, loop off": [0, COUNT],
    "ipv6, hop limit 0": [COUNT, 0],
}

# The Python run inside a namespace: "b" receives until told to stop, "a"
# runs the loopback cases and sends. Each prints JSON lines.
CHILD = r"""
import json, select, socket, sys, threading, time
from quillmere import OscMessage
from quillmere.udp import OscClient, OscServer

role, config = sys.argv[1], json.loads(sys.argv[2])
COUNT = config["count"]


class Counter:
    def __init__(self):
        self.count = 0
        self.senders = set()

    def __call__(self, packet, sender):
        self.count += 1
        self.senders.add(sender[0])


class Receivers:
    def __init__(self):
        self.servers, self.threads = [], []

    def add(self, counter, port, group, interface, **options):
        server = OscServer("", port, counter, multicast_group=group, multicast_interface=interface, **options)
        self.servers.append(server)
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        self.threads.append(thread)
        return server.server_address[1]

    def close(self):
        for server in self.servers:
            server.close()
        for thread in self.threads:
            thread.join(5)


def options_of(sock):
    if sock.family == socket.AF_INET:
        return [sock.getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL),
                sock.getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP)]
    return [sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS),
            sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP)]


def send(group, port, counters, expected, **options):
    with OscClient(group, port, **options) as client:
        for n in range(COUNT):
            client.send(OscMessage("/group", n))
            time.sleep(0.002)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and sum(c.count for c in counters) < expected:
            time.sleep(0.01)
        time.sleep(0.2)  # anything more that was to come
        return options_of(client._socket)


def report(value):
    print(json.dumps(value), flush=True)


if role == "b":
    receivers, counters, ports = Receivers(), {}, {}
    try:
        for name, group, _send_if, _ttl, _loop, _a_if, b_if in config["cases"]:
            counters[name] = Counter()
            ports[name] = receivers.add(counters[name], 0, group, b_if)
        report({"ports": ports})
        select.select([sys.stdin], [], [], 60)  # until A is done (bounded)
    finally:
        receivers.close()
    report({name: {"count": c.count, "senders": sorted(c.senders)} for name, c in counters.items()})
else:
    result = {}
    # On A's loopback: two receivers share the group's port (one joined where
    # the route says, one on 127.0.0.1 by address) and both get everything.
    receivers, shared = Receivers(), [Counter(), Counter()]
    try:
        port = receivers.add(shared[0], 0, config["group4"], None)
        receivers.add(shared[1], port, config["group4"], "127.0.0.1")
        options = send(config["group4"], port, shared, 2 * COUNT, multicast_ttl=3, multicast_loop=True)
    finally:
        receivers.close()
    result["loopback"] = {"counts": [c.count for c in shared], "ttl_loop": options,
                          "senders": sorted(set().union(*(c.senders for c in shared)))}
    # Without reuse_address a second receiver cannot bind the group's port.
    first = OscServer("", 0, Counter(), multicast_group=config["group4"])
    try:
        OscServer("", first.server_address[1], Counter(), multicast_group=config["group4"], reuse_address=False)
        result["no_reuse"] = "bound"
    except OSError as exc:
        result["no_reuse"] = f"{type(exc).__name__}: {exc}"
    finally:
        first.close()
    # Across the veth pair to B, on the ports B's receivers listen on.
    for name, group, send_if, ttl, loop, a_if, _b_if in config["cases"]:
        port, counter, receivers = config["ports"][name], Counter(), Receivers()
        try:
            receivers.add(counter, port, group, a_if)
            options = send(group, port, [counter], COUNT if loop else 0,
                           multicast_interface=send_if, multicast_ttl=ttl, multicast_loop=loop)
            result[name] = {"count": counter.count, "ttl_loop": options}
        except OSError as exc:
            result[name] = {"error": f"{type(exc).__name__}: {exc}"}
        finally:
            receivers.close()
    report(result)
"""


def _run(command: list[str], timeout: float = 30) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def _ip() -> str | None:
    return shutil.which("ip") or next((p for p in ("/usr/sbin/ip", "/sbin/ip") if os.path.exists(p)), None)


@pytest.fixture
def hosts() -> Iterator[tuple[str, str, bool]]:
    """(namespace A, namespace B, whether the veth pair between them is up).
    Both have their loopback up and A a route for IPv4 multicast on it; both
    are deleted afterwards. Skips, saying why, where A cannot be made."""
    if not LINUX:
        pytest.skip("network namespaces are Linux's")
    ip = _ip()
    if ip is None:
        pytest.skip("iproute2's ip is not installed (apt-get install iproute2)")
    a, b = f"qm-test-{os.getpid()}-a", f"qm-test-{os.getpid()}-b"
    made: list[str] = []
    try:
        for name in (a, b):
            done = _run([ip, "netns", "add", name])
            if done.returncode != 0:
                pytest.skip(f"cannot make a network namespace: {done.stderr.strip() or done.stdout.strip()}")
            made.append(name)
            for step in (["sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"],
                         [ip, "link", "set", "lo", "up"]):
                _run([ip, "netns", "exec", name, *step])
        done = _run([ip, "-n", a, "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"])
        if done.returncode != 0:
            pytest.skip(f"cannot route multicast on the namespace's loopback: {done.stderr.strip()}")
        yield a, b, _add_veth(ip, a, b)
    finally:
        for name in made:
            _run([ip, "netns", "del", name])


def _add_veth(ip: str, a: str, b: str) -> bool:
    """qma in A and qmb in B, up, with their IPv4 and IPv6 link-local
    addresses usable (no duplicate address detection); False where it cannot
    be made."""
    steps = [
        [ip, "-n", a, "link", "add", "qma", "type", "veth", "peer", "name", "qmb", "netns", b],
        [ip, "-n", a, "addr", "add", f"{ADDRESS_A}/24", "dev", "qma"],
        [ip, "-n", b, "addr", "add", f"{ADDRESS_B}/24", "dev", "qmb"],
        [ip, "-n", a, "link", "set", "qma", "up"],
        [ip, "-n", b, "link", "set", "qmb", "up"],
    ]
    if any(_run(step).returncode != 0 for step in steps):
        return False
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:  # link-local IPv6 addresses, not tentative
        shown = [_run([ip, "-n", ns, "-6", "addr", "show", "scope", "link"]).stdout for ns in (a, b)]
        if all("inet6 fe80" in text and "tentative" not in text for text in shown):
            return True
        time.sleep(0.05)
    return False


def test_multicast_between_network_namespaces(hosts: tuple[str, str, bool]) -> None:
    a, b, veth = hosts
    ip = _ip() or "ip"
    cases = VETH_CASES if veth else []
    config: dict[str, Any] = {"count": COUNT, "group4": GROUP4, "cases": cases}
    receiver = subprocess.Popen(
        [ip, "netns", "exec", b, sys.executable, "-c", CHILD, "b", json.dumps(config)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert receiver.stdout is not None and receiver.stdin is not None
        ready, _, _ = select.select([receiver.stdout], [], [], 30)
        assert ready, "B's receivers did not start in time"
        config["ports"] = json.loads(receiver.stdout.readline())["ports"]
        sender = _run([ip, "netns", "exec", a, sys.executable, "-c", CHILD, "a", json.dumps(config)], timeout=120)
        assert sender.returncode == 0, sender.stderr
        in_a = json.loads(sender.stdout.strip().splitlines()[-1])
        receiver.stdin.write("done\n")
        receiver.stdin.flush()
        out, err = receiver.communicate(timeout=30)
        assert receiver.returncode == 0, err
        in_b = json.loads(out.strip().splitlines()[-1])
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait(WAIT)
    print(json.dumps({"a": in_a, "b": in_b}, indent=1))

    # Both receivers sharing a port got every datagram, sent with TTL 3 and loop on.
    assert in_a["loopback"]["counts"] == [COUNT, COUNT], in_a["loopback"]
    assert in_a["loopback"]["ttl_loop"] == [3, 1]
    assert in_a["loopback"]["senders"] == ["127.0.0.1"]
    assert "in use" in in_a["no_reuse"], in_a["no_reuse"]

    if not veth:
        pytest.skip("IPv4 multicast checked on loopback only: no veth pair could be made for two hosts")
    for name, _group, _send_if, ttl, loop, _a_if, _b_if in VETH_CASES:
        assert "error" not in in_a[name], (name, in_a[name])
        assert [in_a[name]["count"], in_b[name]["count"]] == VETH_EXPECTED[name], (name, in_a[name], in_b[name])
        assert in_a[name]["ttl_loop"] == [ttl, int(loop)]
    assert in_b["ipv4, loop on"]["senders"] == [ADDRESS_A]
    assert all(s.startswith("fe80::") for s in in_b["ipv6, loop on"]["senders"])


def test_multicast_options_set_on_the_client_without_sending() -> None:
    """Setting a group's options sends nothing; no datagram leaves here."""
    sock, destination = open_udp_client_socket("239.255.42.7", 9000, multicast_ttl=4, multicast_loop=False)
    with sock:
        assert destination == ("239.255.42.7", 9000)
        assert sock.getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL) == 4
        assert sock.getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP) == 0
    if NO_IPV6 is None:
        sock, destination = open_udp_client_socket("ff15::42:7", 9000, multicast_ttl=2, multicast_interface="1")
        with sock:
            assert sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS) == 2
            assert sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF) == 1
            assert destination[:2] == ("ff15::42:7", 9000) and destination[3] == 1


def test_dispatcher_server_takes_the_new_options() -> None:
    with OscServer("127.0.0.1", 0, Dispatcher(), receive_buffer=None, reuse_address=False) as server:
        assert server.receive_buffer > 0
