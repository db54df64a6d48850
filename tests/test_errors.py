"""How decode failures reach Python: quillmere.exceptions.OscError, looked up
on every failure."""

import sys

import pytest

import quillmere
import quillmere.exceptions
from quillmere import _osc
from quillmere.exceptions import OscError

BAD_MESSAGE = b"/a\x00\x00,h\x00\x00"


@pytest.mark.parametrize(
    ("decode", "datagram", "message"),
    [
        (_osc.decode_message, b"", "OSC string missing null terminator"),
        (_osc.decode_message, BAD_MESSAGE, "Unable to parse type 'h'"),
        (_osc.decode_bundle, b"", "datagram is not a bundle"),
        (_osc.decode_bundle, b"#bundle\x00", "truncated bundle timestamp"),
    ],
)
def test_decode_failure_raises_osc_error(decode, datagram, message):
    with pytest.raises(OscError) as info:
        decode(datagram)
    # The decoder's error is a C++ runtime_error, yet it must not surface as
    # RuntimeError.
    assert type(info.value) is OscError
    assert not isinstance(info.value, RuntimeError)
    assert info.value.args == (message,)
    assert str(info.value) == message


def test_package_exports_the_same_class():
    assert quillmere.OscError is OscError


class OtherError(Exception):
    pass


def test_osc_error_looked_up_on_every_failure(monkeypatch):
    with pytest.raises(OscError):
        _osc.decode_message(BAD_MESSAGE)
    monkeypatch.setattr(quillmere.exceptions, "OscError", OtherError)
    with pytest.raises(OtherError) as info:
        _osc.decode_bundle(b"")
    assert info.value.args == ("datagram is not a bundle",)
    monkeypatch.undo()
    with pytest.raises(OscError):
        _osc.decode_message(BAD_MESSAGE)


def test_exceptions_module_imported_by_name(monkeypatch):
    # With the module gone from sys.modules, the failing call imports it anew
    # and raises that fresh module's class.
    original = quillmere.exceptions
    # The import sets the package attribute too; put it back afterwards.
    monkeypatch.setattr(quillmere, "exceptions", original)
    monkeypatch.delitem(sys.modules, "quillmere.exceptions")
    with pytest.raises(Exception) as info:
        _osc.decode_message(b"")
    fresh = sys.modules["quillmere.exceptions"]
    assert fresh is not original
    assert type(info.value) is fresh.OscError
    assert type(info.value) is not OscError
    assert info.value.args == ("OSC string missing null terminator",)


def _raises_plain_runtime_error(datagram):
    with pytest.raises(Exception) as info:
        _osc.decode_message(datagram)
    assert type(info.value) is RuntimeError
    # Neither the decoder's message nor the import/lookup error itself.
    assert "OSC string missing null terminator" not in str(info.value)


def test_exceptions_module_cannot_be_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere.exceptions", None)
    _raises_plain_runtime_error(b"")
    monkeypatch.undo()
    with pytest.raises(OscError):
        _osc.decode_message(b"")


def test_osc_error_attribute_missing(monkeypatch):
    monkeypatch.delattr(quillmere.exceptions, "OscError")
    _raises_plain_runtime_error(b"")
    # The pending lookup error must not leak into the next, successful call.
    assert _osc.decode_message(b"/a\x00\x00,\x00\x00\x00") == ("/a", [])
