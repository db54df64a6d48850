"""The monitor's page and its WebSocket, through a quillmere.ws server's hooks.

MonitorHooks serves the page (HTML, script and style in one file, no
external resource) on ``/`` and takes each page's WebSocket: a page sends
JSON commands (``{"filter": "/mixer/*"}``, ``{"pause": true}``), and
publish() sends each page a JSON snapshot of the traffic. A page that does
not keep up loses snapshots (the server's ``max_unsent`` bounds what waits
for it); it never makes the monitor keep more.
"""

from __future__ import annotations

import json
import threading
from contextlib import nullcontext
from importlib import resources
from typing import Any, Optional

from ..pattern import AddressPattern, PatternError, is_pattern
from .model import TrafficModel

__all__ = ["MonitorHooks", "MAX_COMMAND"]

MAX_COMMAND = 1024
"""The longest command a page may send, in characters."""

_HTML = [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store"),
         ("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; "
                                     "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'")]


class _Page:
    __slots__ = ("peer", "filter", "paused")

    def __init__(self, peer: Any, filter: Optional[str]) -> None:
        self.peer = peer
        self.filter = filter
        self.paused = False


def page_html() -> bytes:
    """The monitor's page."""
    return resources.files(__package__).joinpath("page.html").read_bytes()


class MonitorHooks:
    """Serves the monitor's page and pushes snapshots to each open one.

    Args:
        filter: The filter a page starts with (an OSC address pattern).
        max_pages: Pages served snapshots at once; a page past it is
            closed as it opens.

    The hooks run on the HTTP server's thread; publish() on any other.
    """

    def __init__(self, *, filter: Optional[str] = None, max_pages: int = 8) -> None:
        if filter:
            _check_filter(filter)
        self.filter = filter
        self.max_pages = max_pages
        self._pages: dict[Any, _Page] = {}
        self._lock = threading.Lock()
        self._html = page_html()
        self.snapshots_sent = 0
        self.snapshots_dropped = 0

    # -- the server's hooks ---------------------------------------------------------

    def http(self, method: str, target: str, headers: Any) -> tuple[int, list[tuple[str, str]], bytes]:
        path = target.split("?", 1)[0]
        if path not in ("/", "/index.html"):
            return 404, [("Content-Type", "text/plain; charset=utf-8")], b"not found\n"
        if method not in ("GET", "HEAD"):
            return 405, [("Allow", "GET, HEAD"), ("Content-Type", "text/plain; charset=utf-8")], b"GET only\n"
        return 200, list(_HTML), self._html

    def opened(self, peer: Any) -> None:
        with self._lock:
            full = len(self._pages) >= self.max_pages
            if not full:
                self._pages[peer] = _Page(peer, self.filter)
        if full:
            peer.close()

    def text(self, peer: Any, text: str) -> None:
        """A command from a page: ``{"filter": PATTERN or ""}``, ``{"pause": BOOL}``.

        Raises:
            ValueError: For anything else (reported; the page stays open).
        """
        if len(text) > MAX_COMMAND:
            raise ValueError(f"a monitor command of {len(text)} characters; the limit is {MAX_COMMAND}")
        try:
            command = json.loads(text)
        except ValueError:
            raise ValueError("a monitor command is a JSON object") from None
        if not isinstance(command, dict):
            raise ValueError("a monitor command is a JSON object")
        with self._lock:
            page = self._pages.get(peer)
        if page is None:
            return
        if "filter" in command:
            pattern = command["filter"]
            if not isinstance(pattern, str):
                raise ValueError("the filter is a string")
            if pattern:
                _check_filter(pattern)
            page.filter = pattern or None
        if "pause" in command:
            page.paused = bool(command["pause"])

    def closed(self, peer: Any) -> None:
        with self._lock:
            self._pages.pop(peer, None)

    # -- snapshots ---------------------------------------------------------------------

    @property
    def pages(self) -> int:
        """Pages open now."""
        return len(self._pages)

    def publish(self, model: TrafficModel, now: float, lock: Any = None) -> int:
        """Send each page that is not paused a snapshot; returns how many were sent.

        Pages with the same filter share one snapshot, built once; with
        ``lock`` (the model's), each is built holding it, and the lock is
        let go between them and while the text is sent.
        """
        with self._lock:
            pages = [(page.peer, page.filter) for page in self._pages.values() if not page.paused]
        texts: dict[Optional[str], str] = {}
        sent = 0
        for peer, pattern in pages:
            text = texts.get(pattern)
            if text is None:
                with lock if lock is not None else nullcontext():
                    snapshot = model.snapshot(now, pattern)
                text = texts[pattern] = _json(snapshot)
            if peer.send_text(text):
                sent += 1
            else:
                self.snapshots_dropped += 1
        self.snapshots_sent += sent
        return sent


def _json(snapshot: dict[str, Any]) -> str:
    # ensure_ascii: whatever the wire held travels as \\u escapes, and the page shows it with textContent.
    return json.dumps(snapshot, separators=(",", ":"), allow_nan=False)


def _check_filter(pattern: str) -> None:
    if not pattern.startswith("/"):
        raise PatternError(f"the filter {pattern!r} does not begin with '/'")
    if is_pattern(pattern):
        try:
            AddressPattern(pattern)
        except PatternError as exc:
            raise PatternError(f"the filter {pattern!r} is not a valid OSC address pattern: {exc}") from None
