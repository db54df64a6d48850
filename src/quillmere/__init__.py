"""quillmere: Open Sound Control with a native core: encoding and decoding,
routing by address pattern (Dispatcher), and transports (quillmere.udp,
quillmere.tcp, quillmere.aio)."""

from importlib.metadata import PackageNotFoundError, version

from .exceptions import OscError
from .dispatch import Dispatcher, MessageContext
from .osc import OscBundle, OscMessage, decode_datagram
from .pattern import PatternError
from .values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag

try:
    __version__ = version("quillmere")
except PackageNotFoundError:  # running from a source tree that is not installed
    __version__ = "0.0.0"

__all__ = [
    "Char",
    "Dispatcher",
    "Double",
    "Impulse",
    "Int64",
    "Midi",
    "Rgba",
    "Symbol",
    "TimeTag",
    "MessageContext",
    "OscBundle",
    "OscError",
    "OscMessage",
    "PatternError",
    "__version__",
    "decode_datagram",
]
