"""Open Sound Control (OSC 1.0 and 1.1) for Python, with a native core.

quillmere encodes and decodes OSC messages and bundles, routes messages to
handlers by address pattern, and sends and receives them over UDP and TCP,
on threads or on asyncio.

Where to start:

* ``OscMessage`` and ``OscBundle`` are the packets: ``to_datagram()`` writes
  one, ``from_datagram()`` reads one, and ``decode_datagram()`` reads a
  datagram that may hold either.
* ``Dispatcher`` maps addresses and address patterns to handlers; give it to
  a server, or call it with a packet to dispatch by hand.
* ``quillmere.udp`` (``OscServer``, ``OscClient``) and ``quillmere.tcp``
  (``OscTcpServer``, ``OscTcpClient``) are the threaded servers and clients;
  ``quillmere.aio`` has the same on the running asyncio loop.
* ``quillmere.values`` holds the typed values (``Int64``, ``Double``,
  ``TimeTag``, ``Char``, ``Symbol``, ``Midi``, ``Rgba``, ``Impulse``) for the
  OSC types that a plain Python value cannot say.

A short example, receiving on a UDP port:

    from quillmere import Dispatcher
    from quillmere.udp import OscServer

    dispatcher = Dispatcher()
    dispatcher.map("/1/fader*", print)
    with OscServer("127.0.0.1", 9000, dispatcher) as server:
        server.serve_forever()
"""

from .exceptions import OscError
from .dispatch import Dispatcher, MessageContext
from .osc import OscBundle, OscMessage, decode_datagram
from .pattern import PatternError
from .values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag


# Set on first use by __getattr__ below.
__version__: str


def __getattr__(name: str) -> str:
    # The version is read from the installed metadata only when asked for:
    # importlib.metadata costs more than the rest of the package to import.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    global __version__
    try:
        __version__ = version("quillmere")
    except PackageNotFoundError:  # running from a source tree that is not installed
        __version__ = "0.0.0"
    return __version__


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
