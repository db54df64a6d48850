"""A live monitor of OSC traffic: per address count, rate, last values and
plots, malformed datagrams in hex, on a local web page.

TrafficModel is the part without I/O (fed datagrams, gives snapshots);
MonitorHooks serves the page on a quillmere.ws server; Monitor puts a source
(udp://, tcp:// or ws://) and the page together (the ws extra).
"""

from __future__ import annotations

from .model import DEFAULT_MAX_ADDRESSES, Malformed, TrafficModel, address_text
from .web import MonitorHooks

__all__ = ["DEFAULT_MAX_ADDRESSES", "Malformed", "Monitor", "MonitorHooks", "TrafficModel", "address_text"]


def __getattr__(name: str) -> object:
    if name == "Monitor":  # its page server needs h11, from the ws extra
        from .live import Monitor

        return Monitor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
