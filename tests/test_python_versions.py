"""What differs between the CPython versions the package supports."""

from __future__ import annotations

import sys
from typing import Any

import pytest

from quillmere import Dispatcher, _osc, udp


class RaisingGetattr:
    def __getattr__(self, name: str) -> Any:
        raise RuntimeError(f"no {name} here")


class ListWithRaisingGetattr(list):
    def __getattr__(self, name: str) -> Any:
        raise RuntimeError(f"no {name} here")


def test_an_attribute_lookup_that_raises_is_not_printed_as_ignored(monkeypatch: pytest.MonkeyPatch) -> None:
    # Python 3.13's PyObject_HasAttr() reports such an exception through
    # sys.unraisablehook ("Exception ignored in PyObject_HasAttr()").
    unraisable: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(TypeError, match="Cannot encode OSC value"):
        _osc.encode_message("/a", RaisingGetattr())
    assert _osc.encode_message("/a", ListWithRaisingGetattr([1])) == _osc.encode_message("/a", [1])
    assert unraisable == []


@pytest.mark.parametrize("setting, native", [(None, True), ("1", True), ("0", False)])
def test_quillmere_native_udp_switches_the_servers_reader(
    setting: str | None, native: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    # macOS and Windows have no _udp; QUILLMERE_NATIVE_UDP=0 gives Linux their path.
    if udp.DatagramReader is None:
        pytest.skip("built without the native UDP reader")
    if setting is None:
        monkeypatch.delenv("QUILLMERE_NATIVE_UDP", raising=False)
    else:
        monkeypatch.setenv("QUILLMERE_NATIVE_UDP", setting)
    with udp.OscServer("127.0.0.1", 0, Dispatcher()) as server:
        assert isinstance(server._reader, udp.DatagramReader) is native
