"""decode_message: OSC message datagrams to (address, contents)."""

import struct

import pytest

from quillmere import _osc
from quillmere.exceptions import OscError


def s(text: bytes) -> bytes:
    """An OSC string: the text, then 1 to 4 zero bytes up to a multiple of 4."""
    return text + b"\x00" * (4 - len(text) % 4)


def blob(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)


def i32(value: int) -> bytes:
    return struct.pack(">i", value)


def typed(value):
    """A comparison key that tells True from 1, 1 from 1.0, -0.0 from 0.0 and
    lists from tuples, so a decoded value must match in type as well."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(item) for item in value])
    if isinstance(value, float):
        return ("float", value.hex())
    return (type(value).__name__, value)


ADDR = s(b"/a")
FIVE = bytes([1, 2, 3, 4, 5])

GOLDEN = [
    pytest.param(
        bytes.fromhex("2F666F6F00000000 2C697300 000003E8 68690000"),
        "/foo", [1000, "hi"], id="address-int-string",
    ),
    pytest.param(
        ADDR + s(b",ifdsbTFN") + i32(7) + bytes.fromhex("3FC00000")
        + bytes.fromhex("3FB999999999999A") + s(b"hey") + blob(FIVE),
        "/a", [7, 1.5, 0.1, "hey", FIVE, True, False, None], id="every-scalar-tag",
    ),
    pytest.param(ADDR + s(b","), "/a", [], id="comma-only"),
    pytest.param(ADDR + b"\x00\x00\x00\x00", "/a", [], id="empty-type-tag-string"),
    pytest.param(ADDR + s(b"i") + i32(5), "/a", [], id="first-tag-skipped-no-comma"),
    pytest.param(ADDR + s(b"xi") + i32(5), "/a", [5], id="first-tag-skipped-any-char"),
    pytest.param(ADDR + s(b",i") + b"\xff\xff\xff\xff", "/a", [-1], id="int-minus-one"),
    pytest.param(ADDR + s(b",ii") + bytes.fromhex("7FFFFFFF 80000000"),
                 "/a", [2147483647, -2147483648], id="int-limits"),
    pytest.param(ADDR + s(b",f") + bytes.fromhex("3F800000"), "/a", [1.0], id="float-one"),
    # The single is widened exactly, not rounded to a nearby short decimal.
    pytest.param(ADDR + s(b",f") + bytes.fromhex("3F8CCCCD"),
                 "/a", [struct.unpack(">f", bytes.fromhex("3F8CCCCD"))[0]], id="float-widened-exactly"),
    pytest.param(ADDR + s(b",ff") + bytes.fromhex("80000000 00000001"),
                 "/a", [-0.0, 2.0 ** -149], id="float-negative-zero-and-subnormal"),
    pytest.param(ADDR + s(b",ff") + bytes.fromhex("7F800000 FF800000"),
                 "/a", [float("inf"), float("-inf")], id="float-infinities"),
    pytest.param(ADDR + s(b",d") + bytes.fromhex("400921FB54442D18"),
                 "/a", [3.141592653589793], id="double"),
    pytest.param(ADDR + s(b",dd") + bytes.fromhex("8000000000000000 0000000000000001"),
                 "/a", [-0.0, 5e-324], id="double-negative-zero-and-subnormal"),
    pytest.param(ADDR + s(b",sss") + s(b"") + s(b"abcd") + s("é♪".encode()),
                 "/a", ["", "abcd", "é♪"], id="strings-empty-word-multibyte"),
    # Fill bytes after a string's terminator are ignored.
    pytest.param(b"/a\x00X" + b",s\x00Y" + b"hi\x00Z", "/a", ["hi"], id="fill-bytes-ignored"),
    pytest.param(b"\x00\x00\x00\x00" + s(b",i") + i32(3), "", [3], id="empty-address"),
    pytest.param(s(b"no/slash") + s(b",T"), "no/slash", [True], id="address-without-slash"),
    pytest.param(ADDR + s(b",[i]") + i32(1), "/a", [[1]], id="array"),
    pytest.param(ADDR + s(b",[i") + i32(1), "/a", [[1]], id="array-never-closed"),
    pytest.param(ADDR + s(b",]i") + i32(1), "/a", [1], id="stray-close-ignored"),
    pytest.param(ADDR + s(b",[[]]"), "/a", [[[]]], id="nested-empty-arrays"),
    pytest.param(ADDR + s(b",[]]"), "/a", [[]], id="extra-close-ignored"),
    pytest.param(ADDR + s(b",i[s[TN]f]F") + i32(1) + s(b"x") + bytes.fromhex("3F000000"),
                 "/a", [1, ["x", [True, None], 0.5], False], id="arrays-mixed"),
    pytest.param(ADDR + s(b",[[i") + i32(4), "/a", [[[4]]], id="two-arrays-never-closed"),
    pytest.param(ADDR + s(b",i") + i32(1) + b"trailing junk", "/a", [1], id="trailing-bytes-ignored"),
    # 4-byte address, 4-byte tags, 8-byte string, then a string whose zero
    # byte is the datagram's last byte and whose fill is missing: 19 bytes.
    pytest.param(s(b"/ab") + s(b",ss") + s(b"abcdefg") + b"hi\x00",
                 "/ab", ["abcdefg", "hi"], id="last-string-fill-missing"),
    pytest.param(ADDR + s(b",b") + blob(FIVE), "/a", [FIVE], id="blob-with-fill"),
    pytest.param(ADDR + s(b",b") + blob(b"abc"), "/a", [b"abc"], id="blob-3-bytes"),
    pytest.param(ADDR + s(b",b") + blob(b"\x01\x02\x03\x04"), "/a", [b"\x01\x02\x03\x04"],
                 id="blob-no-fill"),
    pytest.param(ADDR + s(b",b") + blob(b""), "/a", [b""], id="blob-empty"),
    # The offset after a blob skips its fill: the int that follows is read right.
    pytest.param(ADDR + s(b",bibi") + blob(FIVE) + i32(9) + blob(b"abc") + i32(-9),
                 "/a", [FIVE, 9, b"abc", -9], id="blobs-then-ints"),
    pytest.param(ADDR + s(b",[b]") + blob(b"abc"), "/a", [[b"abc"]], id="blob-in-array"),
    # A blob that looks like a message but is not valid UTF-8 stays bytes: the
    # nested failure is never reported.
    pytest.param(ADDR + s(b",b") + blob(b"\xff\x00\x00\x00,\x00\x00\x00"),
                 "/a", [b"\xff\x00\x00\x00,\x00\x00\x00"], id="blob-nested-utf8-failure-swallowed"),
]


@pytest.mark.parametrize(("datagram", "address", "contents"), GOLDEN)
def test_golden_decodes(datagram, address, contents):
    result = _osc.decode_message(datagram)
    assert type(result) is tuple and len(result) == 2
    assert typed(result) == typed((address, contents))


def test_nan_payloads():
    _, (f, d) = _osc.decode_message(ADDR + s(b",fd") + bytes.fromhex("7FC00000 7FF8000000000000"))
    assert f != f and d != d


class Datagram(bytes):
    pass


def test_bytes_subclass_accepted():
    datagram = Datagram(ADDR + s(b",is") + i32(2) + s(b"ok"))
    assert _osc.decode_message(datagram) == ("/a", [2, "ok"])
    assert _osc.decode_message(datagram=datagram) == ("/a", [2, "ok"])


MISSING_NUL = "OSC string missing null terminator"
TOO_SMALL = "payload too small for type tags"

FAILURES = [
    pytest.param(b"", MISSING_NUL, id="empty"),
    pytest.param(b"/abc", MISSING_NUL, id="address-without-terminator"),
    pytest.param(ADDR, MISSING_NUL, id="address-only"),
    pytest.param(ADDR + b",i", MISSING_NUL, id="tags-without-terminator"),
    pytest.param(ADDR + s(b",s") + b"abcd", MISSING_NUL, id="string-without-terminator"),
    pytest.param(ADDR + s(b",ss") + s(b"abcdefg"), MISSING_NUL, id="string-at-end"),
    # The first string's fill runs 3 bytes past the end; the second starts there.
    pytest.param(ADDR + s(b",ss") + b"abcdefgh\x00", MISSING_NUL, id="string-past-end"),
    # The type tag string's zero fill runs past the end of the datagram.
    pytest.param(ADDR + b",\x00", TOO_SMALL, id="tags-fill-past-end"),
    pytest.param(ADDR + b"\x00", TOO_SMALL, id="empty-tags-fill-past-end"),
    pytest.param(ADDR + s(b",ii") + i32(1), TOO_SMALL, id="ii-one-int"),
    pytest.param(ADDR + s(b",i") + b"\x00\x00\x01", TOO_SMALL, id="i-3-bytes"),
    pytest.param(ADDR + s(b",f") + b"\x00\x00\x01", TOO_SMALL, id="f-3-bytes"),
    pytest.param(ADDR + s(b",s") + b"ab\x00", TOO_SMALL, id="s-3-bytes"),
    pytest.param(ADDR + s(b",b") + b"\x00\x00\x00", TOO_SMALL, id="b-3-bytes"),
    pytest.param(ADDR + s(b",d") + b"\x00" * 7, TOO_SMALL, id="d-7-bytes"),
    pytest.param(ADDR + s(b",ifdsb") + b"\x00" * 23, TOO_SMALL, id="sum-of-minimums"),
    # The minimum payload check runs before any tag is looked at.
    pytest.param(ADDR + s(b",xi"), TOO_SMALL, id="too-small-before-bad-tag"),
    pytest.param(ADDR + s(b",si") + s(b"abcdefg") + b"\x00\x00", "truncated int", id="si-truncated-int"),
    pytest.param(ADDR + s(b",sf") + s(b"abcdefg") + b"\x00\x00", "truncated float", id="sf-truncated-float"),
    pytest.param(ADDR + s(b",sd") + s(b"abcdefg") + b"\x00" * 4, "truncated double", id="sd-truncated-double"),
    pytest.param(ADDR + s(b",sb") + s(b"abcdefg") + b"\x00\x00", "truncated blob size", id="sb-truncated-size"),
    pytest.param(ADDR + s(b",b") + b"\x00\x00\x00\x05" + FIVE, "truncated blob data", id="blob-fill-missing"),
    pytest.param(ADDR + s(b",b") + b"\x00\x00\x00\x05" + FIVE + b"\x00\x00", "truncated blob data",
                 id="blob-fill-short"),
    pytest.param(ADDR + s(b",b") + b"\x00\x00\x00\x08abcd", "truncated blob data", id="blob-data-short"),
    pytest.param(ADDR + s(b",b") + b"\xff\xff\xff\xff" + b"\x00" * 8, "truncated blob data", id="blob-size-max"),
    pytest.param(ADDR + s(b",b") + b"\xff\xff\xff\xfd" + b"\x00" * 8, "truncated blob data", id="blob-size-wrap"),
    pytest.param(ADDR + s(b",h") + b"\x00" * 8, "Unable to parse type 'h'", id="int64-tag"),
    pytest.param(ADDR + s(b",i,") + i32(1), "Unable to parse type ','", id="second-comma"),
    # Tags are decoded in order: a good argument before a bad tag, a bad tag
    # before a truncated argument.
    pytest.param(ADDR + s(b",iX") + i32(1), "Unable to parse type 'X'", id="bad-tag-after-int"),
    pytest.param(ADDR + s(b",Xsi") + s(b"abcdefg"), "Unable to parse type 'X'", id="bad-tag-before-truncated"),
    pytest.param(ADDR + s(b",[h]"), "Unable to parse type 'h'", id="bad-tag-in-array"),
    pytest.param(ADDR + s(b",\x01"), "Unable to parse type '\x01'", id="control-char-tag"),
    pytest.param(ADDR + s(b",\x7f"), "Unable to parse type '\x7f'", id="del-tag"),
    pytest.param(ADDR + s(b",\x80"), "Unable to parse type '\\x80'", id="tag-0x80-escaped"),
    pytest.param(ADDR + s(b",\xff"), "Unable to parse type '\\xff'", id="tag-0xff-escaped"),
    pytest.param(ADDR + s(b",i\xc3\xa9") + i32(1), "Unable to parse type '\\xc3'", id="utf8-tag-escaped"),
]


@pytest.mark.parametrize(("datagram", "message"), FAILURES)
def test_malformed(datagram, message):
    with pytest.raises(OscError) as info:
        _osc.decode_message(datagram)
    assert info.value.args == (message,)


@pytest.mark.parametrize("tag", "htcSrmI")
def test_other_osc_tags_rejected(tag):
    with pytest.raises(OscError) as info:
        _osc.decode_message(ADDR + s(b"," + tag.encode()) + b"\x00" * 16)
    assert info.value.args == (f"Unable to parse type '{tag}'",)


BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"ok\xfe", b"\x80", b"abc\x80"]


@pytest.mark.parametrize(
    "text",
    [bytes(range(1, 128)), b"\x7f", b"/a", "caf\u00e9".encode(), "\u00e9ab".encode(), "ok\U0001f3b9".encode()],
    ids=["all-ascii", "del", "short", "ascii-then-not", "not-then-ascii", "astral"],
)
def test_text_reads_back_as_written(text):
    # Every ASCII byte on the short path, and UTF-8 around it, as address and argument.
    address, contents = _osc.decode_message(s(text) + s(b",s") + s(text))
    assert address == text.decode("utf-8") == contents[0]
    assert type(address) is str and address.isascii() == text.isascii()


def _conversion_error(info):
    assert type(info.value) is RuntimeError
    assert "conversion error" in str(info.value)


@pytest.mark.parametrize("text", BAD_UTF8)
def test_invalid_utf8_address_after_good_arguments(text):
    with pytest.raises(RuntimeError) as info:
        _osc.decode_message(s(text) + s(b",is[b]") + i32(1) + s(b"ok") + blob(b"abc"))
    _conversion_error(info)


@pytest.mark.parametrize("text", BAD_UTF8)
def test_invalid_utf8_string_argument(text):
    with pytest.raises(RuntimeError) as info:
        _osc.decode_message(ADDR + s(b",is") + i32(1) + s(text))
    _conversion_error(info)


@pytest.mark.parametrize(
    ("tail", "message"),
    [
        (s(b",si") + s(b"abcdefg") + b"\x00\x00", "truncated int"),
        (s(b",ih") + i32(1), "Unable to parse type 'h'"),
        (s(b",b") + b"\x00\x00\x00\x09abcd", "truncated blob data"),
        (s(b",i"), TOO_SMALL),
    ],
)
def test_bad_argument_reported_before_invalid_utf8_address(tail, message):
    with pytest.raises(OscError) as info:
        _osc.decode_message(s(b"\xff\xfe") + tail)
    assert info.value.args == (message,)


def test_invalid_utf8_string_fails_before_a_later_bad_tag():
    with pytest.raises(RuntimeError) as info:
        _osc.decode_message(ADDR + s(b",sh") + s(b"\xff"))
    _conversion_error(info)
