"""The server core without sockets: decoding, timed bundles, errors, replies.

The clock is a variable the tests move by hand.
"""

from __future__ import annotations

import logging
from typing import Any

import pytest

from quillmere import Dispatcher, OscBundle, OscError, OscMessage, PatternError, _osc
from quillmere.receiver import Receiver
from quillmere.timing import BundleTimingError, HeldBundles

SENDER = ("127.0.0.1", 5555)
T0 = 1_800_000_000.0


class Harness:
    """A Receiver around a Dispatcher, with a hand-moved clock and everything it reports kept."""

    def __init__(self, **options: Any) -> None:
        self.now = T0
        self.dispatcher = Dispatcher()
        self.calls: list[tuple[Any, ...]] = []
        self.errors: list[tuple[bytes, Any, Exception]] = []
        self.exceptions: list[tuple[Any, Any, Exception]] = []
        self.sent: list[tuple[bytes, Any]] = []
        self.receiver = Receiver(
            self.dispatcher,
            lambda data, sender, exc: self.errors.append((data, sender, exc)),
            exception_handler=lambda packet, sender, exc: self.exceptions.append((packet, sender, exc)),
            send=lambda data, address: self.sent.append((data, address)),
            clock=lambda: self.now,
            **options,
        )

    def record(self, address: str, *args: Any) -> None:
        self.calls.append((address, *args))

    def feed(self, packet: Any) -> None:
        data = packet if isinstance(packet, bytes) else packet.to_datagram()
        self.receiver.datagram_received(data, SENDER)

    def advance_to(self, now: float) -> None:
        """Move the clock and fire what is due, a slice at a time, as a server's loop does."""
        self.now = now
        for _ in range(100_000):
            due = self.receiver.next_deadline()
            if due is None or due > now:
                return
            self.receiver.fire_due()
        raise AssertionError("fire_due() makes no progress")


@pytest.fixture
def harness() -> Harness:
    h = Harness()
    h.dispatcher.map("//*", h.record)
    return h


def test_a_message_reaches_its_handler(harness: Harness) -> None:
    harness.feed(OscMessage("/fader", 0.5, "x", [1, 2], b"\x01"))
    assert harness.calls == [("/fader", 0.5, "x", [1, 2], b"\x01")]
    assert not harness.errors and not harness.exceptions


def test_bundles_now_and_in_the_past_run_at_once_in_order(harness: Harness) -> None:
    harness.feed(OscBundle(None, [OscMessage("/a", 1), OscBundle(T0 - 5, [OscMessage("/b", 2)]), OscMessage("/c")]))
    assert harness.calls == [("/a", 1), ("/b", 2), ("/c",)]
    assert harness.receiver.next_deadline() is None


def test_a_future_bundle_is_held_until_its_time(harness: Harness) -> None:
    harness.feed(OscBundle(T0 + 2, [OscMessage("/late", 1), OscMessage("/late", 2)]))
    harness.feed(OscMessage("/now"))
    assert harness.calls == [("/now",)]
    assert harness.receiver.next_deadline() == T0 + 2
    harness.advance_to(T0 + 1.999)
    assert harness.calls == [("/now",)]
    harness.advance_to(T0 + 2)
    assert harness.calls == [("/now",), ("/late", 1), ("/late", 2)]
    assert harness.receiver.next_deadline() is None


def test_nested_bundles_keep_their_own_times() -> None:
    h = Harness()
    seen: list[tuple[str, Any]] = []
    h.dispatcher.map("/*", lambda context, address: seen.append((address, context.timestamp)), needs_context=True)
    h.feed(
        OscBundle(
            T0 + 1,
            [OscMessage("/outer1"), OscBundle(T0 + 3, [OscMessage("/inner")]), OscMessage("/outer2")],
        )
    )
    h.feed(OscBundle(T0 + 2, [OscMessage("/second")]))
    h.advance_to(T0 + 1)
    h.advance_to(T0 + 2)
    assert seen == [("/outer1", T0 + 1), ("/outer2", T0 + 1), ("/second", T0 + 2)]
    h.advance_to(T0 + 10)
    assert seen[-1] == ("/inner", T0 + 3)


def test_bundles_due_together_keep_their_arrival_order(harness: Harness) -> None:
    for index in range(5):
        harness.feed(OscBundle(T0 + 1, [OscMessage("/n", index)]))
    harness.feed(OscBundle(T0 + 0.5, [OscMessage("/first")]))
    harness.advance_to(T0 + 1)
    assert harness.calls == [("/first",)] + [("/n", index) for index in range(5)]


def test_timed_bundles_off_dispatches_everything_at_once() -> None:
    h = Harness(timed_bundles=False)
    h.dispatcher.map("/*", h.record)
    h.feed(OscBundle(T0 + 3600 * 24 * 365, [OscMessage("/a")]))
    assert h.calls == [("/a",)] and h.receiver.next_deadline() is None


@pytest.mark.parametrize(
    "options, bundles, held, refusal",
    [
        # too far ahead: a skewed clock or a hostile sender
        ({}, [OscBundle(T0 + 365 * 86400, [OscMessage("/a")])], 0, "held at most 60 s ahead"),
        ({"max_hold_seconds": 1.0}, [OscBundle(T0 + 1.5, [OscMessage("/a")])], 0, "held at most 1 s ahead"),
        # too many
        ({"max_held_bundles": 3}, [OscBundle(T0 + 1, [OscMessage("/a")])] * 5, 3, "3 OSC bundles are held already"),
        # too many bytes
        ({"max_held_bytes": 100}, [OscBundle(T0 + 1, [OscMessage("/a", b"x" * 40)])] * 3, 1, "the limit is 100"),
    ],
    ids=["years-ahead", "past-max-ahead", "count", "bytes"],
)
def test_held_bundles_are_bounded(options: dict[str, Any], bundles: list[OscBundle], held: int, refusal: str) -> None:
    h = Harness(**options)
    h.dispatcher.map("/*", h.record)
    for bundle in bundles:
        h.feed(bundle)
    assert len(h.receiver.held) == held
    assert len(h.errors) == len(bundles) - held
    data, sender, exc = h.errors[0]
    assert data == bundles[0].to_datagram() and sender == SENDER
    assert isinstance(exc, BundleTimingError) and isinstance(exc, OscError) and refusal in str(exc)
    # what was held still runs, and the server takes new bundles again once it has
    h.advance_to(T0 + 2)
    assert len(h.calls) == held
    h.feed(OscBundle(T0 + 2.5, [OscMessage("/a")]))
    assert len(h.receiver.held) == 1


def test_ten_thousand_held_bundles_cost_bounded_memory() -> None:
    h = Harness()
    h.dispatcher.map("/*", h.record)
    for index in range(10_000):
        h.feed(OscBundle(T0 + 1 + index / 10_000, [OscMessage("/n", index)]))
    assert len(h.receiver.held) == 1024 and len(h.errors) == 10_000 - 1024
    h.feed(OscMessage("/well-formed"))
    assert h.calls == [("/well-formed",)]
    h.advance_to(T0 + 2)
    assert [call[1] for call in h.calls[1:]] == list(range(1024))


def test_held_bundles_alone() -> None:
    held = HeldBundles(max_count=2, max_ahead=10, max_bytes=10)
    held.hold(5.0, "b", 4, now=0.0)
    held.hold(5.0, "c", 4, now=0.0)
    with pytest.raises(BundleTimingError):
        held.hold(1.0, "d", 1, now=0.0)
    assert held.next_due() == 5.0 and held.held_bytes == 8
    assert held.pop_due(4.9) == [] and held.pop_due(5.0) == ["b", "c"]
    assert held.held_bytes == 0 and held.next_due() is None
    with pytest.raises(ValueError):
        HeldBundles(max_count=-1)


@pytest.mark.parametrize(
    "reply, expected",
    [
        (OscMessage("/pong", 1), OscMessage("/pong", 1)),
        ("/pong", OscMessage("/pong")),
        (("/pong", 1, "two"), OscMessage("/pong", 1, "two")),
        (OscBundle(None, [OscMessage("/b")]), OscBundle(None, [OscMessage("/b")])),
    ],
    ids=["message", "address", "tuple", "bundle"],
)
def test_a_handler_result_goes_back_to_the_sender(reply: Any, expected: Any) -> None:
    h = Harness()
    h.dispatcher.map("/ping", lambda address: reply)
    h.feed(OscMessage("/ping"))
    assert h.sent == [(expected.to_datagram(), SENDER)]


def test_replies_through_the_context() -> None:
    h = Harness()

    def info(context: Any, address: str) -> None:
        context.reply("/info", "quillmere", 1)
        context.reply(OscMessage("/done"))

    h.dispatcher.map("/info", info, needs_context=True)
    h.feed(OscMessage("/info"))
    assert h.sent == [
        (OscMessage("/info", "quillmere", 1).to_datagram(), SENDER),
        (OscMessage("/done").to_datagram(), SENDER),
    ]


@pytest.mark.parametrize("reply", [3.5, ["/pong"], (), (1, 2), ("/a", object())])
def test_a_result_that_cannot_be_sent_is_reported(reply: Any) -> None:
    h = Harness()
    h.dispatcher.map("/ping", lambda address: reply)
    h.dispatcher.map("/ping", h.record)
    h.feed(OscMessage("/ping"))
    assert h.sent == [] and h.calls == [("/ping",)]
    (packet, sender, exc), = h.exceptions
    assert packet == OscMessage("/ping") and sender == SENDER
    assert isinstance(exc, (TypeError, OscError))


def test_a_raising_handler_is_reported_and_the_others_still_run(harness: Harness) -> None:
    harness.dispatcher.map("/1/fader1", lambda address, value: None)  # a fader with no value raises
    harness.feed(OscMessage("/1/fader1"))
    harness.feed(OscMessage("/1/fader1", 0.5))
    assert harness.calls == [("/1/fader1",), ("/1/fader1", 0.5)]
    (packet, sender, exc), = harness.exceptions
    assert packet == OscMessage("/1/fader1") and sender == SENDER and isinstance(exc, TypeError)


def test_by_default_handler_exceptions_are_logged_with_their_traceback(caplog: pytest.LogCaptureFixture) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/boom", lambda address, value: {}["missing"])
    receiver = Receiver(dispatcher)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        receiver.datagram_received(OscMessage("/boom", 1).to_datagram(), SENDER)
        assert receiver.reports.flush(5.0)  # written from the reports' own thread
    (record,) = caplog.records
    assert record.name == "quillmere" and record.levelno == logging.ERROR
    assert "OscMessage('/boom', 1)" in record.getMessage() and "127.0.0.1:5555" in record.getMessage()
    assert record.exc_info is not None and record.exc_info[0] is KeyError


def test_failing_error_and_exception_handlers_are_logged_not_raised(caplog: pytest.LogCaptureFixture) -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/boom", lambda address: 1 / 0)

    def fails(*args: Any) -> None:
        raise RuntimeError("reporting failed")

    receiver = Receiver(dispatcher, fails, exception_handler=fails)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        receiver.datagram_received(b"garbage", SENDER)
        receiver.datagram_received(OscMessage("/boom").to_datagram(), SENDER)
        assert receiver.reports.flush(5.0)
    assert [r.exc_info[0] for r in caplog.records if r.exc_info] == [RuntimeError, RuntimeError]


@pytest.mark.parametrize(
    "data, text",
    [
        (b"garbage", "OSC string missing null terminator"),
        (b"/a\x00\x00,i\x00\x00\x00\x00", "payload too small for type tags"),
        (b"/a\x00\x00,s\x00\x00\xff\xfe\x00\x00", "OSC string is not valid UTF-8"),
        (b"#bundle\x00\x00\x00", "truncated bundle timestamp"),
        (b"#bundle\x00" + bytes(7) + b"\x01\x00\x00\x00\x09/a\x00\x00", "truncated bundle element"),
        (OscMessage("/[ab").to_datagram(), "never closed"),
        (OscMessage("/a}").to_datagram(), "unpaired"),
        (OscBundle(None, [OscMessage("/ok"), OscMessage("/{a,b")]).to_datagram(), "never closed"),
    ],
)
def test_refused_datagrams_go_to_the_error_handler(harness: Harness, data: bytes, text: str) -> None:
    harness.feed(data)
    (bad, sender, exc), = harness.errors
    assert bad == data and sender == SENDER and text in str(exc)
    assert isinstance(exc, OscError)
    assert harness.calls in ([], [("/ok",)])
    harness.feed(OscMessage("/after"))
    assert harness.calls[-1] == ("/after",)


def test_a_malformed_incoming_pattern_is_a_pattern_error(harness: Harness) -> None:
    harness.feed(OscMessage("/[ab"))
    assert isinstance(harness.errors[0][2], PatternError)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"/info\x00\x00\x00", [("/info",)]),
        (b"/abc\x00\x00\x00\x00", [("/abc",)]),
        (b"/info\x00\x00", None),  # not padded to 4 bytes
        (b"/info\x00\x00\x01", None),  # padding that is not zero
        (b"\x00\x00\x00\x00", None),  # no address
    ],
)
def test_a_datagram_without_type_tags_is_a_message_without_arguments(
    harness: Harness, data: bytes, expected: Any
) -> None:
    harness.feed(data)
    if expected is None:
        assert harness.calls == [] and len(harness.errors) == 1
    else:
        assert harness.calls == expected and harness.errors == []
        assert OscMessage.from_datagram(data, allow_missing_type_tags=True) == OscMessage(expected[0][0])
        with pytest.raises(OscError, match="missing null terminator"):
            OscMessage.from_datagram(data)


def test_plain_packet_handlers_get_packets_as_they_arrive() -> None:
    received: list[Any] = []
    exceptions: list[Any] = []

    def handler(packet: Any, sender: Any) -> None:
        received.append(packet)
        if isinstance(packet, OscMessage) and packet.address == "/boom":
            raise ValueError("boom")

    receiver = Receiver(handler, exception_handler=lambda *args: exceptions.append(args))
    future = OscBundle(T0 + 10**6, [OscMessage("/later")])
    for packet in [future, OscMessage("/boom"), OscMessage("/after")]:
        receiver.datagram_received(packet.to_datagram(), SENDER)
    receiver.datagram_received(b"/info\x00\x00\x00", SENDER)
    assert received == [future, OscMessage("/boom"), OscMessage("/after"), OscMessage("/info")]
    assert [(p, type(e)) for p, _s, e in exceptions] == [(OscMessage("/boom"), ValueError)]


def test_a_receiver_without_send_reports_replies_it_cannot_send() -> None:
    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address: "/pong")
    exceptions: list[Any] = []
    receiver = Receiver(dispatcher, exception_handler=lambda *args: exceptions.append(args))
    receiver.datagram_received(OscMessage("/ping").to_datagram(), SENDER)
    assert isinstance(exceptions[0][2], RuntimeError)


def test_the_handler_may_be_swapped_between_kinds() -> None:
    received: list[Any] = []
    receiver = Receiver(lambda packet, sender: received.append(packet))
    dispatcher = Dispatcher()
    dispatcher.map("/a", lambda address: received.append(address))
    receiver.handler = dispatcher
    receiver.datagram_received(_osc.encode_message("/a"), SENDER)
    assert received == ["/a"]
    with pytest.raises(TypeError):
        receiver.handler = 5


def test_a_reply_the_socket_refuses_is_reported() -> None:
    exceptions: list[Any] = []

    def send(data: bytes, address: Any) -> None:
        raise BlockingIOError("send buffer full")

    dispatcher = Dispatcher()
    dispatcher.map("/ping", lambda address: "/pong")
    receiver = Receiver(dispatcher, send=send, exception_handler=lambda *args: exceptions.append(args))
    receiver.datagram_received(OscMessage("/ping").to_datagram(), SENDER)
    receiver.datagram_received(OscMessage("/ping").to_datagram(), SENDER)  # and the server goes on
    assert [type(exc) for _packet, _sender, exc in exceptions] == [BlockingIOError, BlockingIOError]


def test_a_held_bundle_that_no_longer_decodes_goes_to_the_error_handler(
    harness: Harness, monkeypatch: pytest.MonkeyPatch
) -> None:
    harness.feed(OscBundle(T0 + 1, [OscMessage("/a"), OscMessage("/b")]))
    native = _osc.decode_message

    def refuse_a(data: bytes) -> Any:
        if data.startswith(b"/a\0"):
            raise OscError("refused")
        return native(data)

    # Only changed classes can make a held message fail: it decoded when it
    # arrived. It is reported, and the rest of its bundle runs.
    monkeypatch.setattr(_osc, "decode_message", refuse_a)
    monkeypatch.setattr("quillmere.receiver._decode_message", lambda cls, data, allow: refuse_a(data))
    harness.advance_to(T0 + 1)
    assert harness.calls == [("/b",)]
    assert [(data, str(exc)) for data, _sender, exc in harness.errors] == [(OscMessage("/a").to_datagram(), "refused")]


def test_the_default_error_report_escapes_control_characters(capsys: pytest.CaptureFixture[str]) -> None:
    from quillmere.receiver import report_bad_datagram

    report_bad_datagram(b"/a\x00\x00,\x1b\x00\x00", ("127.0.0.1", 9000), OscError("Unable to parse type '\x1b'"))
    err = capsys.readouterr().err
    assert err == "quillmere: bad OSC datagram from 127.0.0.1:9000 (8 bytes): Unable to parse type '\\x1b'\n"
