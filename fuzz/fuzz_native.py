#!/usr/bin/env python3
"""Fast fuzzing of the native readers and writer alone, for long campaigns.

fuzz_decode.py checks every result against a reference reader written in
Python, which costs well over a millisecond per input. This harness leaves the
results to the sanitizers and to a few cheap checks: it is meant for the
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
- bundle elements that do not add up to the input;
- a message that the package's readers (the classes, decode_datagram and the
  servers' native field reader) take although its type tag string does not
  begin with ',' or leaves its arrays unbalanced, or one that the field reader
  reads otherwise than the package's reader in Python (decode_message, or for
  the typed values h t c S m r I, quillmere.wire);
- a message read by the field reader, typed values included, that the
  classes' native writer does not write back so that it reads the same;
- a bundle read by the classes whose time tag is not the input's.
"""

from __future__ import annotations

import sys

import atheris

# fuzz_decode's checks, shared; importing it imports quillmere under atheris's
# instrumentation, as that harness does.
from fuzz_decode import MAX_ARRAY_DEPTH, key_of, outcome, plain, ref_tag_string_fault, typed_key

import quillmere
from quillmere import OscBundle, OscMessage
from quillmere import _osc, osc
from quillmere.osc import message_datagram, message_fields
from quillmere.values import OscValue


def message_key(message: tuple) -> tuple:
    address, values = message
    return key_of(address), tuple(key_of(value) for value in values)


def fields_key(fields: object) -> tuple:
    """The key of (address, values), or of the error instead."""
    return typed_key(fields if isinstance(fields, BaseException) else list(fields))


def writable(value: object, depth: int = 0) -> bool:
    """True for values that the writer writes back under the same key: the
    plain ones, the typed values, arrays as deep as it takes."""
    if type(value) is list:
        return depth < MAX_ARRAY_DEPTH and all(writable(item, depth + 1) for item in value)
    return isinstance(value, OscValue) or plain(value, depth)


def test_one_input(data: bytes) -> None:
    message = outcome(_osc.decode_message, data, allow_conversion=True)
    if not isinstance(message, BaseException) and all(plain(value) for value in message[1]):
        again = _osc.decode_message(_osc.encode_message(message[0], *message[1]))
        assert message_key(again) == message_key(message), f"{message!r} read back as {again!r}"

    bundle = outcome(_osc.decode_bundle, data, allow_conversion=True)
    if not isinstance(bundle, BaseException):
        assert sum(len(element) + 4 for element in bundle[1]) + 16 == len(data), f"bundle {bundle!r}"

    fields = outcome(message_fields, data, allow_conversion=True)
    if not isinstance(fields, BaseException):
        assert ref_tag_string_fault(data) is None, f"field reader took {data!r}"
        package = outcome(osc._python_message_fields, data, allow_conversion=True)
        assert fields_key(fields) == fields_key(package), (
            f"field reader gave {fields!r}, the package's reader {package!r}")
        address, values = fields
        if all(writable(value) for value in values):
            again = message_fields(message_datagram(address, tuple(values)))
            assert fields_key(again) == fields_key(fields), f"{fields!r} read back as {again!r}"

    for call in (quillmere.decode_datagram, OscMessage.from_datagram, OscBundle.from_datagram):
        packet = outcome(call, data, allow_conversion=False)
        if isinstance(packet, OscMessage):
            assert ref_tag_string_fault(data) is None, f"{call.__name__} took {data!r}"
        elif isinstance(packet, OscBundle):
            assert packet.time_tag.raw == int.from_bytes(data[8:16], "big"), f"{call.__name__}: {packet!r}"


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
