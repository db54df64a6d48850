"""Write the seed datagrams for the decode harness into fuzz/corpus/decode/.

The seeds are small, valid datagrams that between them hold every type tag the
decoder reads, bundles, and blobs that carry messages and bundles down past the
nesting limits, so that mutation starts from every path of the decoders.
They are built here byte by byte, without quillmere, so that the corpus does
not depend on the encoder under test. Run: python fuzz/make_corpus.py
"""

from __future__ import annotations

import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus" / "decode"
BUNDLE_HEADER = b"#bundle\x00"
IMMEDIATELY = 1
# 0.5 Unix seconds as an NTP time tag.
HALF_SECOND = (2208988800 << 32) | 0x80000000


def osc_string(text: bytes) -> bytes:
    return text + b"\x00" * (4 - len(text) % 4)


def osc_blob(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)


def message(address: bytes, tags: str, *payload: bytes) -> bytes:
    return osc_string(address) + osc_string(("," + tags).encode()) + b"".join(payload)


def int_address_message(address: int, tags: str, *payload: bytes) -> bytes:
    return struct.pack(">i", address) + osc_string(("," + tags).encode()) + b"".join(payload)


def bundle(timetag: int, *elements: bytes) -> bytes:
    parts = [BUNDLE_HEADER, struct.pack(">Q", timetag)]
    for element in elements:
        parts += [struct.pack(">I", len(element)), element]
    return b"".join(parts)


def seeds() -> dict[str, bytes]:
    i = lambda n: struct.pack(">i", n)  # noqa: E731
    f = lambda x: struct.pack(">f", x)  # noqa: E731
    d = lambda x: struct.pack(">d", x)  # noqa: E731
    s = lambda t: osc_string(t.encode())  # noqa: E731

    inner = message(b"/inner", "is", i(7), s("in"))
    nested_bundle = bundle(IMMEDIATELY, inner, bundle(HALF_SECOND, message(b"/deep", "")))

    # A blob inside a blob inside a message, one level more than the decoder
    # opens: the innermost blob has to stay bytes.
    blob_chain = message(b"/leaf", "T")
    for level in range(17):
        blob_chain = message(b"/b%d" % level, "b", osc_blob(blob_chain))

    bundle_chain = bundle(IMMEDIATELY, message(b"/x", ""))
    for _ in range(17):
        bundle_chain = bundle(IMMEDIATELY, bundle_chain)

    return {
        "msg_every_tag": message(
            b"/all", "ifdsbTFN[is]",
            i(-1), f(0.5), d(1e300), s("text"), osc_blob(b"\x01\x02\x03\x04\x05"),
            i(2147483647), s("in array"),
        ),
        "msg_empty": message(b"/", ""),
        "msg_int_address": int_address_message(7, "fbTN[is]", f(0.5), osc_blob(b"\x01\x02\x03\x04\x05"),
                                               i(-1), s("x")),
        "msg_arrays": message(b"/arr", "[[[i]]][]i]", i(1), i(2)),
        "msg_unicode": message("/é".encode(), "ss", s("ü€"), s("")),
        "msg_blob_message": message(b"/nest", "bi", osc_blob(inner), i(3)),
        "msg_blob_bundle": message(b"/nest", "b", osc_blob(nested_bundle)),
        # Begins with the bundle header but has a cut element: read as a
        # message with the address "#bundle" instead.
        "msg_blob_bundle_fallback": message(
            b"/fb", "b", osc_blob(BUNDLE_HEADER + struct.pack(">Q", IMMEDIATELY) + b"\x00\x00\x00\x10")),
        "msg_blob_chain": blob_chain,
        "bundle_messages": bundle(IMMEDIATELY, inner, message(b"/two", "fd", f(1.5), d(-2.25))),
        "bundle_nested": bundle(HALF_SECOND, nested_bundle, message(b"/blob", "b", osc_blob(nested_bundle))),
        "bundle_empty_elements": bundle(0, b"", b"\x2f\x00\x00\x00\x2c\x00\x00\x00", b"abcde"),
        "bundle_chain": bundle_chain,
        # The ',' lost (here zeroed), and arrays left unbalanced: the native
        # decoder reads them, the package's readers refuse them.
        "msg_comma_zeroed": osc_string(b"/tmp") + b"\x00\x00\x00\x00" + i(5),
        "msg_no_comma": osc_string(b"/a") + osc_string(b"xi") + i(5),
        "msg_unbalanced_arrays": bundle(IMMEDIATELY, message(b"/a", "[]]"), message(b"/b", "[[i]", i(1))),
        "bundle_raw_time_tag": bundle(1234, message(b"/t", "")),
        # The typed values, read natively by the class readers and the
        # servers' field reader: every tag, in arrays, beside a blob, in a
        # bundle, and a char that is not a character.
        "msg_typed_values": message(
            b"/typed", "htcSmrI[hI[S]]db",
            struct.pack(">q", -(2**40)), struct.pack(">Q", HALF_SECOND), struct.pack(">I", 0x1F600), s("sym"),
            bytes([1, 0x90, 60, 127]), bytes([255, 128, 0, 255]), struct.pack(">q", 2**40), s("in"), d(0.25),
            osc_blob(inner),
        ),
        "msg_typed_bad_char": message(b"/c", "hc", struct.pack(">q", 1), struct.pack(">I", 0xD800)),
        "bundle_typed_values": bundle(IMMEDIATELY, message(b"/m", "m", b"\x00\x90\x40\x7f"), inner,
                                      message(b"/i", "Ih", struct.pack(">q", 5))),
    }


def main() -> None:
    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (CORPUS / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
