#!/usr/bin/env python3
"""Coverage-guided fuzzing of what a server does with bytes from the network.

Each input is split (with atheris's FuzzedDataProvider) into:

- an address pattern, compiled by AddressPattern and matched against a few
  addresses of its own: only PatternError may come out of compiling, nothing
  out of matching, and AddressTree.matching must agree with match();
- a byte stream cut into chunks and fed to the size-prefix, SLIP and auto
  decoders: only FramingError may come out, and packets must come out whole;
- the same stream, cut the same way, fed to the WebSocket frame reader with
  and without its native batch path, as a server's and as a client's: only
  WsProtocolError may come out, both must read the same messages, texts,
  pings, closes and errors, and neither may hold more than one message;
- datagrams handed to a Receiver around a Dispatcher that maps literal
  addresses and patterns, with its clock moved forward in between, and to a
  StreamConnection over it: nothing may ever escape, and every refusal must
  reach the error handler as an OscError;
- the same datagrams sent over 127.0.0.1 and read by the native UDP reader
  (where built): each comes whole, decoded as decode_message decodes it, and a
  Receiver fed the reader's batch makes the same handler calls and reports as
  one fed the datagrams one by one.

Any other exception, or a disagreement, is a finding (AssertionError).
Run it as fuzz/README.md shows.
"""

from __future__ import annotations

import socket
import sys

import atheris

from quillmere import Dispatcher, OscError, osc
from quillmere.framing import FramingError, make_decoder, size_frame, slip_frame
from quillmere.pattern import AddressPattern, AddressTree, PatternError
from quillmere.receiver import Receiver
from quillmere.stream import StreamConnection

try:
    from quillmere.ws.frames import OP_BINARY, FrameReader, WsProtocolError, masked_frame
except ImportError:  # without the ws extra
    FrameReader = None


def instrument_package() -> None:
    """Instrument quillmere's Python modules, function by function: atheris's
    import hook does not see a package that an editable install loads
    through its own finder."""
    import inspect

    for name, module in list(sys.modules.items()):
        if not name.startswith("quillmere.") or module is None:
            continue
        for _, member in inspect.getmembers(module):
            if inspect.isfunction(member) and member.__module__ == name:
                atheris.instrument_func(member)
            elif inspect.isclass(member) and member.__module__ == name:
                for attribute in vars(member).values():
                    function = getattr(attribute, "__func__", attribute)
                    if inspect.isfunction(function):
                        atheris.instrument_func(function)
                    elif isinstance(attribute, property):
                        for accessor in (attribute.fget, attribute.fset):
                            if accessor is not None:
                                atheris.instrument_func(accessor)

T0 = 1_800_000_000.0
ADDRESSES = ["/a", "/a/b", "/a/b/c", "/mixer/1/mute", "/1/fader1", "", "/", "//", "/é/ü"]


def check_pattern(text: str, addresses: list[str]) -> None:
    try:
        pattern = AddressPattern(text)
    except PatternError:
        return
    matched = {address for address in addresses if pattern.match(address)}
    tree = AddressTree()
    for address in addresses:
        tree.add(address)
    assert set(tree.matching(pattern)) == matched, (text, addresses)


def check_framing(stream: bytes, cuts: list[int]) -> None:
    for framing in ("size", "slip", "auto"):
        decoder = make_decoder(framing, max_frame=4096)
        start = 0
        try:
            for cut in [*cuts, len(stream)]:
                for packet in decoder.feed(stream[start:cut]):
                    assert packet and len(packet) <= 4096
                # What is held of a frame under way: one frame, whatever its bytes.
                assert decoder.pending <= 4096 + 4
                start = cut
        except FramingError:
            pass


def websocket_reading(stream: bytes, cuts: list[int], masked: bool, native: bool) -> list[object]:
    """What a frame reader makes of ``stream`` fed in pieces: every event, in order of feeding."""
    events: list[object] = []
    reader = FrameReader(
        4096,
        masked=masked,
        native=native,
        on_text=lambda text: events.append(("text", text)),
        on_ping=lambda payload: events.append(("ping", payload)),
        on_pong=lambda payload: events.append(("pong", payload)),
        on_close=lambda code, reason: events.append(("close", code, reason)),
    )
    for start, stop in zip([0, *cuts], [*cuts, len(stream)]):
        try:
            packets = reader.feed(stream[start:stop])
        except WsProtocolError as exc:
            events.append(("error", exc.code, tuple(exc.packets)))
            break
        events.append(("binary", tuple(packets)))
        assert reader.pending <= 4096 + 14 + 1, reader.pending
    return events


def check_websocket(stream: bytes, cuts: list[int], packets: list[bytes]) -> None:
    if FrameReader is None:
        return
    for masked in (True, False):
        python = websocket_reading(stream, cuts, masked, native=False)
        assert websocket_reading(stream, cuts, masked, native=True) == python, (stream, cuts, masked)
    framed = b"".join(masked_frame(OP_BINARY, packet) for packet in packets)
    read = [p for event in websocket_reading(framed, cuts, True, native=True) for p in event[1]]
    assert read == packets, (packets, read)


def check_round_trip(packets: list[bytes]) -> None:
    for frame, framing in ((size_frame, "size"), (slip_frame, "slip")):
        decoder = make_decoder(framing)
        out = decoder.feed(b"".join(frame(packet) for packet in packets))
        assert out == [packet for packet in packets if packet], (framing, packets)


class Reports:
    def __init__(self) -> None:
        self.count = 0

    def error(self, data: bytes, sender: object, exc: Exception) -> None:
        assert isinstance(exc, OscError), repr(exc)
        self.count += 1

    def exception(self, packet: object, sender: object, exc: Exception) -> None:
        self.count += 1


def check_receiver(datagrams: list[bytes], steps: list[float]) -> None:
    reports = Reports()
    now = [T0]
    dispatcher = Dispatcher(cache_size=8, max_pattern_length=256, max_pattern_time=None)
    for address in ADDRESSES:
        dispatcher.map(address, lambda address, *args: None)
    dispatcher.map("/a/*", lambda address, *args: ("/reply", *args))
    dispatcher.map("//c", lambda address, first=None, *args: 1 / 0 if first == 0 else None)
    receiver = Receiver(
        dispatcher,
        reports.error,
        exception_handler=reports.exception,
        send=lambda data, address: None,
        clock=lambda: now[0],
        max_held_bundles=4,
    )
    for data, step in zip(datagrams, steps):
        receiver.datagram_received(data, ("127.0.0.1", 9))
        now[0] += step
        receiver.fire_due()
    connection = StreamConnection(receiver, ("127.0.0.1", 10), "auto", max_frame=4096, clock=lambda: now[0])
    for data in datagrams:
        if not connection.data_received(data):
            break


class Loopback:
    """A UDP socket on 127.0.0.1 read by the native reader, and one to send to it."""

    def __init__(self) -> None:
        from quillmere._udp import DatagramReader

        self.receiving = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receiving.bind(("127.0.0.1", 0))
        self.sending = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sending.connect(self.receiving.getsockname())
        # As the servers make it: reading the typed values too.
        self.reader = DatagramReader(self.receiving.fileno(), values=osc._TYPED_VALUES)

    def carry(self, datagrams: list[bytes]) -> list[tuple[object, ...]]:
        for data in datagrams:
            self.sending.send(data)
        items: list[tuple[object, ...]] = []
        for _ in range(10_000):  # loopback delivers at once; bounded all the same
            if len(items) == len(datagrams):
                break
            items += self.reader.read(64)
        assert len(items) == len(datagrams), (len(items), datagrams)
        return items


def takes_tag_string(data: bytes) -> bool:
    """Whether the package's readers take the datagram's type tag string (or
    it has none, which the decoder refuses itself): a ',' first and every
    array it opens closed."""
    zero = data.find(b"\x00")
    start = (zero & ~3) + 4
    stop = data.find(b"\x00", start)
    if zero < 0 or stop < 0:
        return True
    depth = 0
    for tag in data[start + 1:stop]:
        depth += (tag == ord("[")) - (tag == ord("]"))
        if depth < 0:
            return False
    return data[start:start + 1] == b"," and depth == 0


def expected_item(data: bytes) -> tuple[object, object]:
    if data.startswith(b"#bundle\x00"):
        return None, None
    if not takes_tag_string(data):
        return None, False
    try:
        return tuple(osc.message_fields(data))  # the servers' field reader, typed values included
    except (OscError, RuntimeError):
        return None, False


def recorded_calls(feed: object) -> list[tuple[object, ...]]:
    """What a Receiver, fed through ``feed(receiver)``, calls and reports."""
    calls: list[tuple[object, ...]] = []
    dispatcher = Dispatcher(
        lambda address, *args: calls.append(("default", address, args)), cache_size=8, max_pattern_time=None
    )
    for address in ADDRESSES:
        dispatcher.map(address, lambda address, *args: calls.append(("handler", address, args)))
    dispatcher.map("/a/*", lambda address, *args: calls.append(("pattern", address, args)))
    receiver = Receiver(
        dispatcher,
        lambda data, sender, exc: calls.append(("refused", data, str(exc))),
        exception_handler=lambda packet, sender, exc: calls.append(("raised", repr(exc))),
        timed_bundles=False,
    )
    feed(receiver)  # type: ignore[operator]
    return calls


def check_native_reader(loopback: Loopback, datagrams: list[bytes]) -> None:
    items = loopback.carry(datagrams)
    for data, item in zip(datagrams, items):
        assert item[3] == data, (item, data)
        assert item[:2] == expected_item(data), (item, data)
    sender = items[0][2] if items else None
    one_by_one = recorded_calls(lambda receiver: [receiver.datagram_received(data, sender) for data in datagrams])
    batched = recorded_calls(lambda receiver: receiver.datagrams_read(items))
    assert batched == one_by_one, (batched, one_by_one)


LOOPBACK: list[Loopback] = []


def TestOneInput(data: bytes) -> None:
    provider = atheris.FuzzedDataProvider(data)
    pattern = provider.ConsumeUnicodeNoSurrogates(provider.ConsumeIntInRange(0, 64))
    extra = [provider.ConsumeUnicodeNoSurrogates(provider.ConsumeIntInRange(0, 16)) for _ in range(3)]
    check_pattern(pattern, ADDRESSES + extra)
    stream = provider.ConsumeBytes(provider.ConsumeIntInRange(0, 512))
    cuts = sorted(provider.ConsumeIntInRange(0, len(stream)) for _ in range(provider.ConsumeIntInRange(0, 8)))
    check_framing(stream, cuts)
    packets = [provider.ConsumeBytes(provider.ConsumeIntInRange(0, 64)) for _ in range(provider.ConsumeIntInRange(0, 4))]
    check_round_trip(packets)
    check_websocket(stream, cuts, packets)
    datagrams = [provider.ConsumeBytes(provider.ConsumeIntInRange(0, 256)) for _ in range(provider.ConsumeIntInRange(0, 6))]
    steps = [provider.ConsumeFloatInRange(0.0, 2.0) for _ in datagrams]
    check_receiver(datagrams, steps)
    if LOOPBACK:
        check_native_reader(LOOPBACK[0], datagrams)


def main() -> None:
    instrument_package()
    try:
        LOOPBACK.append(Loopback())
    except ImportError:  # built without the native reader
        pass
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
