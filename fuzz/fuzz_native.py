#!/usr/bin/env python3
"""Fast fuzzing of the native readers and writer alone, for long campaigns.

fuzz_decode.py checks every result against a reference reader written in
Python, which costs well over a millisecond per input. This harness leaves the
results to the sanitizers and to a few checks made in C: it is meant for the
clang build with native coverage (tools/fuzz-native.sh), where libFuzzer is
steered by the C++ code's own edges and needs no Python reader to find them.

Every input goes to _osc.decode_message, _osc.decode_bundle,
quillmere.decode_datagram and both classes' from_datagram. Findings, besides
crashes and sanitizer reports:

- an exception other than OscError, or, from decode_message and
  decode_bundle, RuntimeError "conversion error" (a string that is not UTF-8);
  the package's readers must turn that into OscError;
- a decoded message that encode_message refuses where it should not, or that
  does not read back the same once written (both checked when all its values
  are of the kinds the writer takes as they are);
- bundle elements that do not add up to the input.
"""

from __future__ import annotations

import math
import struct
import sys

import atheris

with atheris.instrument_imports(include=["quillmere"]):
    import quillmere
    from quillmere import OscBundle, OscError, OscMessage
    from quillmere import _osc

WRITABLE_DEPTH = 16
FLOAT_MAX = struct.unpack(">f", b"\x7f\x7f\xff\xff")[0]


def to_single(value: float) -> float:
    return struct.unpack(">f", struct.pack(">f", value))[0]


def writable(values: list, depth: int = 0) -> bool:
    """True when encode_message writes every value back as it was read.

    Floats must survive single precision; the writer refuses a value inside
    more than 16 arrays. Nested packets (OscMessage, OscBundle) are left out.
    """
    if depth > WRITABLE_DEPTH:
        return False
    for value in values:
        kind = type(value)
        if kind is float:
            if not math.isfinite(value) or abs(value) > FLOAT_MAX or to_single(value) != value:
                return False
        elif kind is list:
            if not writable(value, depth + 1):
                return False
        elif not (value is None or kind in (bool, int, str, bytes)):
            return False
    return True


def same(a: object, b: object) -> bool:
    """Equality that tells True from 1 and 1 from 1.0 (NaN is left out above)."""
    if type(a) is not type(b):
        return False
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def native(call, data: bytes):
    try:
        return call(data)
    except OscError:
        return None
    except RuntimeError as error:
        if "conversion error" not in str(error):
            raise
        return None


def package(call, data: bytes) -> None:
    try:
        call(data)
    except OscError:
        pass


def test_one_input(data: bytes) -> None:
    message = native(_osc.decode_message, data)
    if message is not None:
        address, values = message
        if writable(values):
            again = _osc.decode_message(_osc.encode_message(address, *values))
            assert again[0] == address and same(again[1], values), f"{message!r} read back as {again!r}"

    bundle = native(_osc.decode_bundle, data)
    if bundle is not None:
        assert sum(len(element) + 4 for element in bundle[1]) + 16 == len(data), f"bundle {bundle!r}"

    package(quillmere.decode_datagram, data)
    package(OscMessage.from_datagram, data)
    package(OscBundle.from_datagram, data)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
