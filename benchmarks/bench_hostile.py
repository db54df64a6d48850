"""Decode cost of hostile datagrams: how much work one small datagram can cause.

Run:  python benchmarks/bench_hostile.py [--repeat N] [--target SECONDS]

The message decoder tries every blob as a nested bundle and/or message, down
to the nesting limits (messages try their blobs at depths 0 to 15, bundles
are decoded at depths up to 16), and falls back to bytes when both attempts
fail. These datagrams aim at that: deep chains, chains that fail at the very
bottom, and blobs that are valid both as a bundle (failing late) and as a
message, so that both attempts are made at every level.

For each datagram the script prints its size, the time of one
`_osc.decode_message` call, the number of OscMessage/OscBundle objects built
on the way (kept or thrown away), and the time relative to a datagram of the
same size that holds one plain blob.

A second table is reflection: a peer that forges its source address makes a
server answer another host. Its rows send 12-byte requests, paced, to a UDP
server whose handler answers each with a 60 KB blob, and count the reply bytes
that reach the requests' source, without a reply budget and with the default
one (`max_reply_rate`, 1 MiB/s per peer): amplification is reply bytes out
over request bytes in.
"""

from __future__ import annotations

import argparse
import socket
import sys
import threading
import time
import timeit

import quillmere.osc as osc_module
from quillmere import _osc

BUNDLE_HEADER = b"#bundle\x00"
IMMEDIATELY = (1).to_bytes(8, "big")
# As a bundle, the 8 bytes after the header are its time tag. As a message
# whose address is "#bundle", they are its type tag string: one blob whose
# size field is the bundle's first element size, so the blob and the element
# are the same bytes. The three N tags only fill the 8 bytes.
DUAL_TAGS = b",bNNN\x00\x00\x00"
STRAY = b"\x01\x01\x01"  # 3 bytes: room for the blob's zero fill, too few for a size field


def be32(n: int) -> bytes:
    return n.to_bytes(4, "big")


def bundle_of(*elements: bytes, timetag: bytes = IMMEDIATELY) -> bytes:
    return BUNDLE_HEADER + timetag + b"".join(be32(len(e)) + e for e in elements)


def message_with_blob(address: str, blob: bytes) -> bytes:
    return _osc.encode_message(address, blob)


def plain_blob_datagram(size: int) -> bytes:
    """A message of about `size` bytes holding one blob that is no OSC packet."""
    return _osc.encode_message("/flat", b"\x01" * max(0, size - 16))


def alternating_chain() -> bytes:
    """message > blob > bundle > message > blob > bundle ... to the limits:
    messages at depths 0, 2, ..., 16 and bundles at 1, 3, ..., 15; all valid."""
    packet = _osc.encode_message("/m16", b"\x01\x02\x03")  # its blob stays bytes
    for _ in range(8):
        packet = message_with_blob("/m", bundle_of(packet))
    return packet


def bundle_tower_over_limit() -> bytes:
    """A blob holding bundles held directly in bundles, one level too deep: the
    innermost is refused, every enclosing bundle fails with it, and then the
    blob is tried again as a message ("#bundle" with no arguments)."""
    packet = bundle_of(_osc.encode_message("/leaf", 1))
    for _ in range(16):
        packet = bundle_of(packet)
    return message_with_blob("/tower", packet)


def dual_direct(levels: int) -> bytes:
    """X(k) = header, DUAL_TAGS, size + X(k-1), stray bytes.
    As a bundle X(k) decodes X(k-1) as a bundle and fails at its stray bytes;
    as a message its blob is X(k-1) again, one level deeper. Quadratic."""
    packet = _osc.encode_message("/leaf", 1)
    for _ in range(levels):
        packet = BUNDLE_HEADER + DUAL_TAGS + be32(len(packet)) + packet + STRAY
    return message_with_blob("/dual", packet)


def _dual_through_message_blob(levels: int) -> bytes:
    packet = _osc.encode_message("/leaf", 1)
    for _ in range(levels):
        element = message_with_blob("/e", packet)
        packet = BUNDLE_HEADER + DUAL_TAGS + be32(len(element)) + element + STRAY
    return packet


def dual_through_message(levels: int) -> bytes:
    """As dual_direct, but the shared element is a message that holds X(k-1)
    in a blob. Both the bundle view and the message view of X(k) then reach
    X(k-1) through a message's blob, where both attempts are made again: the
    work doubles at every level, until the depth limits stop it (8 levels)."""
    return message_with_blob("/dual", _dual_through_message_blob(levels))


def wide(levels: int, max_size: int = 65000) -> bytes:
    """As many copies of the doubling blob as fit in one UDP datagram."""
    blob = _dual_through_message_blob(levels)
    count = (max_size - 64) // (len(blob) + 8)
    return _osc.encode_message("/wide", *([blob] * count))


class _Counter:
    """Counts the package objects built while decoding: the native decoder
    looks OscMessage and OscBundle up in quillmere.osc on every nested decode."""

    def __init__(self) -> None:
        self.count = 0

    def __enter__(self) -> "_Counter":
        counter = self
        original_message, original_bundle = osc_module.OscMessage, osc_module.OscBundle

        class CountingMessage(original_message):
            __slots__ = ()

            def __init__(self, *args, **kwargs):
                counter.count += 1
                super().__init__(*args, **kwargs)

        class CountingBundle(original_bundle):
            __slots__ = ()

            def __init__(self, *args, **kwargs):
                counter.count += 1
                super().__init__(*args, **kwargs)

        self._saved = original_message, original_bundle
        osc_module.OscMessage, osc_module.OscBundle = CountingMessage, CountingBundle
        return self

    def __exit__(self, *exc) -> None:
        osc_module.OscMessage, osc_module.OscBundle = self._saved


def decode_time(datagram: bytes, repeat: int, target: float) -> float:
    timer = timeit.Timer(lambda: _osc.decode_message(datagram))
    number = 1
    while (elapsed := timer.timeit(number)) < target:
        number = max(number * 2, int(number * target / max(elapsed, 1e-9) * 1.1))
    return min(timer.repeat(repeat=repeat, number=number)) / number


REFLECTION_BLOB = b"\x00" * 60_000
REFLECTION_RATE = 2000  # requests per second


def reflection(max_reply_rate: int | None, seconds: float) -> tuple[int, int, int]:
    """Requests sent, their bytes, and the reply bytes that came back, over ``seconds``."""
    from quillmere import Dispatcher, OscMessage
    from quillmere.udp import OscServer

    dispatcher = Dispatcher()
    dispatcher.map("/dump", lambda address: ("/dump", REFLECTION_BLOB))
    request = OscMessage("/dump").to_datagram()
    server = OscServer("127.0.0.1", 0, dispatcher, exception_handler=lambda *args: None, max_reply_rate=max_reply_rate)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    received = [0]
    with server, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as victim:
        victim.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        victim.bind(("127.0.0.1", 0))
        victim.settimeout(0.5)

        def read() -> None:
            while True:
                try:
                    received[0] += len(victim.recv(1 << 17))
                except (socket.timeout, OSError):
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        sent = 0
        started = time.monotonic()
        while (elapsed := time.monotonic() - started) < seconds:
            if sent < elapsed * REFLECTION_RATE:
                victim.sendto(request, server.server_address)
                sent += 1
            else:
                time.sleep(0.0005)
        reader.join(5.0)
    return sent, sent * len(request), received[0]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--target", type=float, default=0.05)
    parser.add_argument("--reflection-seconds", type=float, default=3.0)
    options = parser.parse_args(argv)

    cases = [
        ("flat: one 1 KB plain blob", plain_blob_datagram(1024)),
        ("valid chain msg/bundle to the limits", alternating_chain()),
        ("bundle tower, 17 deep (refused)", bundle_tower_over_limit()),
        ("dual blob, direct, 8 levels", dual_direct(8)),
        ("dual blob, direct, 16 levels", dual_direct(16)),
        ("dual blob via message, 4 levels", dual_through_message(4)),
        ("dual blob via message, 8 levels", dual_through_message(8)),
        ("dual blob via message, 12 levels", dual_through_message(12)),
        ("wide: 8-level doubling blobs, < 64 KB", wide(8)),
    ]
    header = (f"{'datagram':<38} {'bytes':>6} {'µs/decode':>10} {'objects':>8} "
              f"{'× flat same size':>17}")
    print(header)
    print("-" * len(header))
    for name, datagram in cases:
        _osc.decode_message(datagram)  # must not raise: every case is a valid message
        with _Counter() as counter:
            _osc.decode_message(datagram)
        seconds = decode_time(datagram, options.repeat, options.target)
        flat = decode_time(plain_blob_datagram(len(datagram)), options.repeat, options.target)
        print(f"{name:<38} {len(datagram):>6} {seconds * 1e6:>10,.1f} {counter.count:>8} "
              f"{seconds / flat:>16.1f}×")
    print()
    print("objects: OscMessage/OscBundle objects built during one decode, including "
          "those thrown away when an enclosing attempt failed.")
    print()
    seconds = options.reflection_seconds
    header = f"{'reflection, 60 KB reply per request':<38} {'requests':>8} {'bytes in':>9} {'bytes out':>11} {'out/s':>10} {'amplif.':>8}"
    print(header)
    print("-" * len(header))
    from quillmere.reporting import DEFAULT_MAX_REPLY_RATE

    for name, rate in (("no reply budget", None), ("default budget (1 MiB/s per peer)", DEFAULT_MAX_REPLY_RATE)):
        sent, size_in, size_out = reflection(rate, seconds)
        print(f"{name:<38} {sent:>8} {size_in:>9,} {size_out:>11,} {size_out / seconds:>10,.0f} {size_out / size_in:>7,.0f}×")
    print()
    print(f"{REFLECTION_RATE} requests/s for {seconds:g} s from one socket; bytes out: what reached it.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
