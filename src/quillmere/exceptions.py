"""Exceptions raised by quillmere."""


class OscError(Exception):
    """A datagram is not a well-formed OSC message or bundle.

    Also the base of the package's other errors: ``PatternError`` (a
    malformed address pattern), ``quillmere.timing.BundleTimingError``,
    ``quillmere.framing.FramingError`` and the connection errors of
    ``quillmere.stream``.
    """
