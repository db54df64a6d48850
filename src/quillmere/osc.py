"""OSC messages as Python objects."""

from __future__ import annotations

from typing import Any

from . import _osc


class OscMessage:
    """One OSC message: an address and its arguments."""

    __slots__ = ("address", "args")

    def __init__(self, address: str | int, *args: Any) -> None:
        self.address = address
        self.args = args

    def to_datagram(self) -> bytes:
        if isinstance(self.address, str):
            return _osc.encode_message(self.address, *self.args)
        return _osc.encode_message_int(self.address, *self.args)
