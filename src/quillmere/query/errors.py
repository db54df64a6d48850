"""The error OSCQuery's parts raise."""

from __future__ import annotations

from ..exceptions import OscError

__all__ = ["OscQueryError"]


class OscQueryError(OscError, ValueError):
    """A peer's OSCQuery request or reply cannot be used (bad JSON, an
    unknown path, a bound passed, an HTTP error)."""
