"""Exceptions raised by quillmere."""


class OscError(Exception):
    """A datagram is not a well-formed OSC message or bundle."""
