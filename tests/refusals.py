"""The one way a decoder may refuse a datagram, shared by the robustness tests."""

from quillmere.exceptions import OscError


def decode_or_osc_error(decode, datagram):
    """Returns the result, or None when the datagram was refused as it may be:
    OscError, or RuntimeError for text that is not UTF-8 (no other RuntimeError)."""
    try:
        return decode(datagram)
    except OscError:
        return None
    except RuntimeError as error:
        assert "conversion error" in str(error), repr(error)
        return None
