"""Network namespaces joined by a bridge, for tests of multicast (mDNS) that
must never reach the host's own network.

``Lan(n)`` makes n namespaces, each with loopback (multicast on) and one veth
interface "eth0" on a bridge in a hub namespace, addresses 10.X.Y.1, .2 ...
/24, multicast on (or several networks: see ``Lan``); ``close()`` deletes them all, and is idempotent.
``Lan.run(i, code)`` starts ``python -c code`` in the i-th namespace.
"""

from __future__ import annotations

import atexit
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
from typing import Any, Optional

_counter = itertools.count()


def unavailable() -> Optional[str]:
    """Why namespaces cannot be made here, or None when they can."""
    if not sys.platform.startswith("linux"):
        return "network namespaces are Linux only"
    if shutil.which("ip") is None:
        return "iproute2's ip command is not installed"
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    probe = f"qmprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"ip netns add failed: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


class Peer:
    """A Python process in a namespace; reads its stdout as JSON lines."""

    def __init__(self, args: list[str]) -> None:
        self.process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PYTHONUNBUFFERED": "1"},
        )
        self._lines: queue.Queue[Any] = queue.Queue()
        self._stderr: list[str] = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.extend(self.process.stderr), daemon=True).start()  # type: ignore[arg-type]

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            try:
                self._lines.put(json.loads(line))
            except ValueError:
                self._lines.put({"text": line})
        self._lines.put(None)

    def expect(self, timeout: float = 10.0) -> Any:
        """The next JSON line; AssertionError when none comes in time or the process ended."""
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout} s; stderr: {''.join(self._stderr)}") from None
        if item is None:
            self.process.wait(5)
            raise AssertionError(f"peer ended ({self.process.returncode}); stderr: {''.join(self._stderr)}")
        return item

    def rest(self, timeout: float = 10.0) -> list[Any]:
        """Every line until the process ends (JSON, or {"text": line})."""
        lines = []
        while True:
            try:
                item = self._lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"peer still running after {timeout} s; stderr: {self.stderr}") from None
            if item is None:
                self.process.wait(5)
                return lines
            lines.append(item)

    def send(self, line: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self, timeout: float = 10.0) -> int:
        """Close its stdin (the peer's cue to end) and wait; killed when late."""
        try:
            if self.process.stdin:
                self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait(5)

    @property
    def stderr(self) -> str:
        return "".join(self._stderr)


class Lan:
    """``networks`` lists, for each network (a bridge), the namespaces on it;
    a namespace's k-th network is its interface "eth{k}", with address
    10.N.M.(i+1), where M differs per network. Default: all on one."""

    def __init__(self, count: int, networks: Optional[list[list[int]]] = None) -> None:
        tag = f"{os.getpid() % 100000}x{next(_counter)}"
        self.hub = f"qmhub{tag}"
        self.names = [f"qm{tag}n{i}" for i in range(count)]
        self.networks = networks if networks is not None else [list(range(count))]
        base = f"10.{100 + os.getpid() % 100}"
        self.subnets = [f"{base}.{(next(_counter) * 8 + k) % 250}" for k in range(len(self.networks))]
        #: (namespace, network) -> (interface, address)
        self.links: dict[tuple[int, int], tuple[str, str]] = {}
        for net, members in enumerate(self.networks):
            for i in members:
                k = sum(1 for (j, _) in self.links if j == i)
                self.links[(i, net)] = (f"eth{k}", f"{self.subnets[net]}.{i + 1}")
        #: Each namespace's first address.
        self.addresses = [min((link for (j, _), link in self.links.items() if j == i), default=("", ""))[1] for i in range(count)]
        self._peers: list[Peer] = []
        self._made: list[str] = []
        atexit.register(self.close)
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self) -> None:
        _ip("netns", "add", self.hub)
        self._made.append(self.hub)
        for name in self.names:
            _ip("netns", "add", name)
            self._made.append(name)
            _ip("-n", name, "link", "set", "lo", "up")
            _ip("-n", name, "link", "set", "lo", "multicast", "on")
        for net in range(len(self.networks)):
            _ip("-n", self.hub, "link", "add", f"br{net}", "type", "bridge")
            _ip("-n", self.hub, "link", "set", f"br{net}", "up")
        for (index, net), (interface, address) in self.links.items():
            name, port = self.names[index], f"p{index}n{net}"
            # Made inside the namespace, so no name is ever taken on the host.
            _ip("-n", name, "link", "add", interface, "type", "veth", "peer", "name", port)
            _ip("-n", name, "link", "set", port, "netns", self.hub)
            _ip("-n", self.hub, "link", "set", port, "master", f"br{net}")
            _ip("-n", self.hub, "link", "set", port, "up")
            _ip("-n", name, "addr", "add", f"{address}/24", "dev", interface)
            _ip("-n", name, "link", "set", interface, "multicast", "on")
            _ip("-n", name, "link", "set", interface, "up")

    def run(self, index: int, code: str, *args: str) -> Peer:
        """Start ``python -c code args...`` in the index-th namespace."""
        peer = Peer(["ip", "netns", "exec", self.names[index], sys.executable, "-c", code, *args])
        self._peers.append(peer)
        return peer

    def close(self) -> None:
        for peer in self._peers:
            if peer.process.poll() is None:
                peer.process.kill()
                peer.process.wait(5)
        self._peers = []
        for name in reversed(self._made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self._made = []

    def __enter__(self) -> "Lan":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def wait_until(predicate: Any, timeout: float, step: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())
