"""A fixture that runs a module's UDP server tests on both readers: the native
one (Linux) and Python's socket module, the only one on macOS and Windows."""

from __future__ import annotations

import pytest

from quillmere import udp


@pytest.fixture(autouse=True, params=["native", "python"])
def udp_reader(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    if request.param == "native":
        if udp.DatagramReader is None:
            pytest.skip("built without the native UDP reader")
        monkeypatch.delenv("QUILLMERE_NATIVE_UDP", raising=False)
    else:
        monkeypatch.setenv("QUILLMERE_NATIVE_UDP", "0")
    return request.param
