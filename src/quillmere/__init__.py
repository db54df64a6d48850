"""quillmere: Open Sound Control (OSC 1.0) encoding and decoding."""

from .exceptions import OscError
from .osc import OscMessage

__all__ = ["OscError", "OscMessage"]
