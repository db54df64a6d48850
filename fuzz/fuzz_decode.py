#!/usr/bin/env python3
"""Coverage-guided fuzzing of the native OSC decoders.

Every input is handed to _osc.decode_message, _osc.decode_bundle,
quillmere.decode_datagram and the from_datagram of the class that the header
does not pick (OscMessage for a bundle header, OscBundle otherwise). Besides crashes and sanitizer reports, these count
as findings (the harness raises AssertionError for them):

- an exception other than OscError, or, from decode_message and decode_bundle
  only, RuntimeError whose text holds "conversion error" (a string that is not
  UTF-8);
- a result that differs from the one the reference reader below predicts: the
  same address, values, nested OscMessage/OscBundle objects, element bytes and
  timestamps, or the same error text;
- a decoded message whose plain values (int, finite single-precision float,
  str, bytes, bool, None, lists) do not survive encode_message and a second
  decode_message;
- a bundle whose elements are not the input's bytes, back to back, after the
  16-byte header and time tag;
- a message that the classes read although its type tag string does not begin
  with ',' or leaves its arrays unbalanced (the native decoder reads those; the
  classes refuse them with the reason), or a bundle whose timestamp is not the
  float nearest to its time tag;
- where the classes read a message that the native decoder refuses (its type
  tag string holds a type only the package reads, such as h or t): an
  exception other than OscError, or a packet that is not written back the
  same after a second reading (to_datagram, decode, to_datagram; arrays nested
  deeper than the writer's 16 levels excepted), or a packet or error other
  than the package's Python readers give (the native class readers build the
  typed values themselves).

The reference reader is plain Python and is instrumented by atheris, so its
branches, which follow the native decoder's, guide the fuzzer through the
native paths as well. The checks themselves are not instrumented: their
branches add nothing the reader's do not, and cost time on every input. Run it as fuzz/README.md shows.
"""

from __future__ import annotations

import functools
import math
from fractions import Fraction
import struct
import sys

import atheris

# Only quillmere is instrumented: coverage of the stdlib modules it pulls in
# (importlib.metadata, email, ...) would only slow the fuzzer down.
with atheris.instrument_imports(include=["quillmere"]):
    import quillmere
    from quillmere import OscBundle, OscError, OscMessage
    from quillmere import _osc, osc, wire
    from quillmere.values import Impulse, OscValue
    from quillmere.wire import has_extended_tags

BUNDLE_HEADER = b"#bundle\x00"
BUNDLE_AS_MESSAGE = (
    "datagram is an OSC bundle, not a message: read it with decode_datagram() or OscBundle.from_datagram()"
)
# The native decoder tries blobs as nested datagrams in messages at this depth
# or less, and refuses bundles deeper than the bundle limit.
MAX_BLOB_DECODE_DEPTH = 15
MAX_BUNDLE_DEPTH = 16
# quillmere.osc's own limit for bundles decoded element by element.
MAX_PY_BUNDLE_DEPTH = 16
# The encoder writes a value inside at most this many nested arrays.
MAX_ARRAY_DEPTH = 16
NTP_TO_UNIX = -2208988800.0


class RefOscError(Exception):
    """The reference reader's OscError: the datagram is malformed."""


class RefExtended(Exception):
    """The native reference refuses a message that the package may read: its
    type tag string holds a tag only the package reads. Checked by what must
    hold of any reading instead (see check_packet)."""


class RefConversionError(Exception):
    """The reference reader met a string that is not UTF-8."""


# ---------------------------------------------------------------- keys
# Results are compared as keys: nested tuples that tell apart every value the
# decoder can make (True from 1, 1 from 1.0, lists from tuples of arguments),
# with floats compared by their bits and every NaN alike.


def float_key(value: float) -> tuple:
    if math.isnan(value):
        return ("f", "nan")
    return ("f", struct.pack(">d", value))


def timestamp_key(value: float | None) -> tuple:
    return ("N",) if value is None else float_key(value)


def key_of(value: object) -> tuple:
    """The key of a value that the native decoder or quillmere returned."""
    if value is True or value is False or value is None:
        return ("TFN", value)
    kind = type(value)
    if kind is int:
        return ("i", value)
    if kind is float:
        return float_key(value)
    if kind is str:
        return ("s", value)
    if kind is bytes:
        return ("b", value)
    if kind is list:
        return ("[", tuple(key_of(item) for item in value))
    if kind is OscMessage:
        assert type(value.args) is tuple, f"OscMessage args is {type(value.args).__name__}"
        return ("M", key_of(value.address), tuple(key_of(item) for item in value.args))
    if kind is OscBundle:
        assert type(value.contents) is tuple, "OscBundle contents is not a tuple"
        return ("B", timestamp_key(value.timestamp), tuple(key_of(item) for item in value.contents))
    raise AssertionError(f"decoder returned an unexpected type {kind.__name__}: {value!r}")


# ---------------------------------------------------------------- reference
# A plain reading of the OSC 1.0 layouts as quillmere decodes them. Offsets
# index the whole input; a nested element is the range [start, end).


@atheris.instrument_func
def ref_string(data: bytes, start: int, end: int) -> tuple[bytes, int]:
    if start >= end:
        raise RefOscError("OSC string missing null terminator")
    zero = data.find(b"\x00", start, end)
    if zero < 0:
        raise RefOscError("OSC string missing null terminator")
    n = zero - start
    return data[start:zero], start + (n & ~3) + 4


def ref_text(raw: bytes) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise RefConversionError(raw) from None


def ref_timestamp(tag: int) -> float | None:
    if tag == 1:
        return None
    return float(tag) * 2.0**-32 + NTP_TO_UNIX


def ref_exact_timestamp(tag: int) -> float | None:
    """The classes' timestamp: the float nearest to the tag's time."""
    if tag == 1:
        return None
    return float(Fraction(tag - (2208988800 << 32), 1 << 32))


@atheris.instrument_func
def ref_tag_string_fault(data: bytes) -> str | None:
    """Why the classes refuse a message's type tag string, or None (also when
    there is none: the decoder says why)."""
    zero = data.find(b"\x00")
    if zero < 0:
        return None
    start = (zero & ~3) + 4
    stop = data.find(b"\x00", start)
    if stop < 0:
        return None
    tags = data[start:stop]
    if not tags.startswith(b","):
        return "OSC type tag string does not begin with ','"
    depth = 0
    for tag in tags:
        if tag == ord("["):
            depth += 1
        elif tag == ord("]"):
            if depth == 0:
                return "OSC type tag string closes an array it did not open (']' without '[')"
            depth -= 1
    if depth:
        return "OSC type tag string leaves an array open ('[' without ']')"
    return None


MIN_PAYLOAD = {ord("i"): 4, ord("f"): 4, ord("s"): 4, ord("b"): 4, ord("d"): 8}


class Reference:
    """Predicts the keys that decode_message returns for one datagram.

    Nested attempts are remembered by range, depth and kind as the native
    decoder remembers them, which keeps hostile inputs (blobs that read both as
    a bundle and a message and share their inner blobs) linear here too.
    """

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.memo: dict[tuple, object] = {}

    @atheris.instrument_func
    def message(self, start: int, end: int, depth: int) -> tuple:
        """(address key, argument keys) of the message in [start, end)."""
        data = self.data
        address, offset = ref_string(data, start, end)
        tags, offset = ref_string(data, offset, end)
        needed = sum(MIN_PAYLOAD.get(tag, 0) for tag in tags[1:])
        if offset + needed > end:
            raise RefOscError("payload too small for type tags")
        contents: list = []
        stack = [contents]
        for tag in tags[1:]:
            top = stack[-1]
            if tag == ord("["):
                array: list = []
                top.append(array)
                stack.append(array)
            elif tag == ord("]"):
                if len(stack) > 1:
                    stack.pop()
            elif tag == ord("i"):
                if offset + 4 > end:
                    raise RefOscError("truncated int")
                top.append(("i", struct.unpack_from(">i", data, offset)[0]))
                offset += 4
            elif tag == ord("f"):
                if offset + 4 > end:
                    raise RefOscError("truncated float")
                top.append(float_key(struct.unpack_from(">f", data, offset)[0]))
                offset += 4
            elif tag == ord("d"):
                if offset + 8 > end:
                    raise RefOscError("truncated double")
                top.append(float_key(struct.unpack_from(">d", data, offset)[0]))
                offset += 8
            elif tag == ord("s"):
                raw, offset = ref_string(data, offset, end)
                top.append(("s", ref_text(raw)))
            elif tag == ord("b"):
                if offset + 4 > end:
                    raise RefOscError("truncated blob size")
                size = struct.unpack_from(">I", data, offset)[0]
                remaining = end - (offset + 4)
                padded = (size + 3) & ~3
                if size > remaining or padded > remaining:
                    raise RefOscError("truncated blob data")
                top.append(self.blob(offset + 4, offset + 4 + size, depth))
                offset += 4 + padded
            elif tag in b"TFN":
                top.append(("TFN", {ord("T"): True, ord("F"): False, ord("N"): None}[tag]))
            else:
                raise RefOscError(unknown_tag_message(tag))
        return ("s", ref_text(address)), freeze(contents)

    @atheris.instrument_func
    def blob(self, start: int, end: int, depth: int) -> tuple:
        if depth <= MAX_BLOB_DECODE_DEPTH:
            if end - start >= 8 and self.data[start:start + 8] == BUNDLE_HEADER:
                try:
                    return self.remember("B", start, end, depth + 1)
                except (RefOscError, RefConversionError):
                    pass
            try:
                return self.remember("M", start, end, depth + 1)
            except (RefOscError, RefConversionError):
                pass
        return ("b", self.data[start:end])

    def remember(self, kind: str, start: int, end: int, depth: int) -> tuple:
        memo_key = (kind, start, end, depth)
        if memo_key not in self.memo:
            try:
                if kind == "B":
                    self.memo[memo_key] = self.nested_bundle(start, end, depth)
                else:
                    address, contents = self.message(start, end, depth)
                    self.memo[memo_key] = ("M", address, contents)
            except (RefOscError, RefConversionError) as error:
                self.memo[memo_key] = error
        result = self.memo[memo_key]
        if isinstance(result, Exception):
            raise result
        return result

    @atheris.instrument_func
    def nested_bundle(self, start: int, end: int, depth: int) -> tuple:
        if depth > MAX_BUNDLE_DEPTH:
            raise RefOscError("OSC bundle nesting exceeds maximum depth")
        timestamp, elements = ref_bundle_frame(self.data, start, end)
        contents = []
        for element_start, element_end in elements:
            is_bundle = (element_end - element_start >= 8
                         and self.data[element_start:element_start + 8] == BUNDLE_HEADER)
            contents.append(self.remember("B" if is_bundle else "M", element_start, element_end, depth + 1))
        return ("B", timestamp_key(timestamp), tuple(contents))


def unknown_tag_message(tag: int) -> str:
    # A byte from 0x80 up is no character by itself; it is shown as \xNN.
    shown = chr(tag) if tag < 0x80 else f"\\x{tag:02x}"
    return f"Unable to parse type '{shown}'"


def freeze(contents: list) -> tuple:
    return tuple(("[", freeze(item)) if isinstance(item, list) else item for item in contents)


@atheris.instrument_func
def ref_bundle_frame(data: bytes, start: int, end: int) -> tuple[float | None, list[tuple[int, int]]]:
    """Timestamp and element ranges of the bundle in [start, end)."""
    if end - start < 8 or data[start:start + 8] != BUNDLE_HEADER:
        raise RefOscError("datagram is not a bundle")
    if end - start < 16:
        raise RefOscError("truncated bundle timestamp")
    timestamp = ref_timestamp(struct.unpack_from(">Q", data, start + 8)[0])
    elements = []
    offset = start + 16
    while offset < end:
        if end - offset < 4:
            raise RefOscError("truncated bundle element size")
        size = struct.unpack_from(">I", data, offset)[0]
        if end - offset - 4 < size:
            raise RefOscError("truncated bundle element")
        elements.append((offset + 4, offset + 4 + size))
        offset += 4 + size
    return timestamp, elements


@functools.lru_cache(maxsize=1)
def ref_message(data: bytes) -> tuple:
    """The reference reading of data as one message: ("ok", (address key,
    argument keys)) or ("error", the exception). Every check of one input
    asks for it, so the last answer is kept."""
    try:
        return ("ok", Reference(data).message(0, len(data), 0))
    except (RefOscError, RefConversionError) as error:
        return ("error", error)


def ref_message_packet(data: bytes) -> tuple:
    """The key of what OscMessage.from_datagram returns for data."""
    if data.startswith(BUNDLE_HEADER):
        raise RefOscError(BUNDLE_AS_MESSAGE)
    fault = ref_tag_string_fault(data)
    if fault is not None:
        raise RefOscError(fault)
    status, result = ref_message(data)
    if status == "error":
        if has_extended_tags(data):
            raise RefExtended()
        if isinstance(result, RefConversionError):
            raise RefOscError("OSC string is not valid UTF-8")
        raise result
    address, contents = result
    return ("M", address, contents)


@atheris.instrument_func
def ref_bundle_packet(data: bytes, depth: int = 0) -> tuple:
    """The key of what OscBundle.from_datagram returns for data."""
    if depth > MAX_PY_BUNDLE_DEPTH:
        raise RefOscError("OSC bundle nesting exceeds maximum depth")
    _, elements = ref_bundle_frame(data, 0, len(data))
    timestamp = ref_exact_timestamp(struct.unpack_from(">Q", data, 8)[0])
    # Each element is a datagram of its own: a bundle one level deeper, or a
    # message decoded afresh from depth 0.
    contents = tuple(ref_datagram(data[element_start:element_end], depth + 1)
                     for element_start, element_end in elements)
    return ("B", timestamp_key(timestamp), contents)


@atheris.instrument_func
def ref_datagram(data: bytes, depth: int = 0) -> tuple:
    """The key of what quillmere.decode_datagram returns for data."""
    if data.startswith(BUNDLE_HEADER):
        return ref_bundle_packet(data, depth)
    return ref_message_packet(data)


# ---------------------------------------------------------------- checks


def is_conversion_error(error: BaseException) -> bool:
    return type(error) is RuntimeError and "conversion error" in str(error)


def expect(actual, reference, what: str) -> None:
    """Compares an outcome (a key or an exception) with the reference's."""
    if isinstance(reference, RefOscError):
        assert isinstance(actual, OscError), f"{what}: expected OscError {reference.args[0]!r}, got {actual!r}"
        assert actual.args == reference.args, f"{what}: OscError {actual.args!r}, expected {reference.args!r}"
    elif isinstance(reference, RefConversionError):
        assert isinstance(actual, BaseException) and is_conversion_error(actual), (
            f"{what}: expected RuntimeError conversion error, got {actual!r}")
    else:
        assert not isinstance(actual, BaseException), f"{what}: raised {actual!r}, expected {reference!r}"
        assert actual == reference, f"{what}: returned\n  {actual!r}\nexpected\n  {reference!r}"


def outcome(call, data: bytes, allow_conversion: bool):
    """What a decode call gave: its result, or the allowed exception."""
    try:
        return call(data)
    except OscError as error:
        return error
    except RuntimeError as error:
        if allow_conversion and is_conversion_error(error):
            return error
        raise


def to_single(value: float) -> float:
    """value narrowed to single precision (beyond its range: an infinity)."""
    try:
        return struct.unpack(">f", struct.pack(">f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def plain(value: object, depth: int = 0) -> bool:
    """True for values that encode_message writes back under the same key.

    The decoder opens arrays to any depth; the encoder refuses a value inside
    more than 16 of them.
    """
    if depth > MAX_ARRAY_DEPTH:
        return False
    kind = type(value)
    if value is None or kind in (bool, int, str, bytes):
        return True
    if kind is float:
        return math.isfinite(value) and to_single(value) == value
    if kind is list:
        return all(plain(item, depth + 1) for item in value)
    return False


def check_message(data: bytes) -> None:
    actual = outcome(_osc.decode_message, data, allow_conversion=True)
    reference = ref_message(data)[1]
    if isinstance(actual, BaseException):
        expect(actual, reference, "decode_message")
        return
    assert type(actual) is tuple and len(actual) == 2, f"decode_message returned {actual!r}"
    address, contents = actual
    assert type(address) is str and type(contents) is list, f"decode_message returned {actual!r}"
    expect((key_of(address), tuple(key_of(item) for item in contents)), reference, "decode_message")

    if all(plain(item) for item in contents):
        encoded = _osc.encode_message(address, *contents)
        again = _osc.decode_message(encoded)
        assert (key_of(again[0]), tuple(key_of(item) for item in again[1])) == (
            key_of(address), tuple(key_of(item) for item in contents)), (
            f"re-encoded message decodes differently: {again!r} from {actual!r}")


def check_bundle(data: bytes) -> None:
    actual = outcome(_osc.decode_bundle, data, allow_conversion=True)
    try:
        timestamp, ranges = ref_bundle_frame(data, 0, len(data))
        reference = (timestamp_key(timestamp), tuple(("b", data[s:e]) for s, e in ranges))
    except RefOscError as error:
        reference = error
    if isinstance(actual, BaseException):
        expect(actual, reference, "decode_bundle")
        return
    assert type(actual) is tuple and len(actual) == 2 and type(actual[1]) is list, (
        f"decode_bundle returned {actual!r}")
    stamp, elements = actual
    assert stamp is None or type(stamp) is float, f"decode_bundle timestamp {stamp!r}"
    assert all(type(element) is bytes for element in elements), "decode_bundle element is not bytes"
    # Elements follow each other directly after the header and time tag.
    assert sum(len(element) + 4 for element in elements) + 16 == len(data), "bundle element sizes do not add up"
    offset = 16
    for element in elements:
        assert data[offset:offset + 4] == len(element).to_bytes(4, "big"), "element size field differs"
        assert data[offset + 4:offset + 4 + len(element)] == element, "element is not the input's bytes"
        offset += 4 + len(element)
    expect((timestamp_key(stamp), tuple(key_of(element) for element in elements)), reference,
           "decode_bundle")


def check_rereading(packet, what: str) -> None:
    """A packet read from a message the native decoder refuses is written back
    the same after a second reading."""
    if isinstance(packet, BaseException):
        assert isinstance(packet, OscError), f"{what}: raised {packet!r}"
        return
    try:
        written = packet.to_datagram()
    except ValueError as error:
        # Arrays read as deep as the tags go; only 16 levels are written.
        assert str(error) == "OSC array nesting too deep", f"{what}: {error!r}"
        return
    again = quillmere.decode_datagram(written).to_datagram()
    assert again == written, f"{what}: {packet!r} written as {written!r}, then {again!r}"


def typed_key(value: object) -> tuple:
    """key_of, for the typed values of quillmere.values too (what a message
    with the package's own tags reads as), and for errors: class and text."""
    if isinstance(value, BaseException):
        return ("error", type(value).__name__, value.args)
    if type(value) is list:
        return ("[", tuple(typed_key(item) for item in value))
    if type(value) is OscMessage:
        return ("M", value.address, tuple(typed_key(item) for item in value.args))
    if type(value) is OscBundle:
        return ("B", value.time_tag.raw, tuple(typed_key(item) for item in value.contents))
    if type(value) is Impulse:
        return ("I", value is wire.IMPULSE)
    if isinstance(value, OscValue):
        return (type(value).__name__, repr(value))
    return key_of(value)


# The package's readers in Python, which the native class readers stand in for.
PACKAGE_READERS = {
    "decode_datagram": lambda data: osc._python_decode_datagram(data),
    "OscMessage.from_datagram": lambda data: osc._python_message_from_datagram(OscMessage, data),
    "OscBundle.from_datagram": lambda data: osc._python_bundle_from_datagram(OscBundle, data),
}


def check_packet(call, reference_call, data: bytes, what: str) -> None:
    actual = outcome(call, data, allow_conversion=False)
    try:
        reference = reference_call(data)
    except RefOscError as error:
        reference = error
    except RefExtended:
        check_rereading(actual, what)
        package = outcome(PACKAGE_READERS[what], data, allow_conversion=False)
        assert typed_key(actual) == typed_key(package), f"{what}: {actual!r}, the package's reader {package!r}"
        return
    if not isinstance(actual, BaseException):
        actual = key_of(actual)
    expect(actual, reference, what)


def check_datagram(data: bytes) -> None:
    check_packet(quillmere.decode_datagram, ref_datagram, data, "decode_datagram")
    # Each class decodes its own kind whatever the header says: a message
    # whose address is "#bundle", or a bundle refused as "not a bundle".
    if data.startswith(BUNDLE_HEADER):
        check_packet(OscMessage.from_datagram, ref_message_packet, data, "OscMessage.from_datagram")
    else:
        check_packet(OscBundle.from_datagram, ref_bundle_packet, data, "OscBundle.from_datagram")


def test_one_input(data: bytes) -> None:
    check_message(data)
    check_bundle(data)
    check_datagram(data)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
