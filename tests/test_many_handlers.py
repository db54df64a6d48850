"""One message reaching many handlers, and the servers' batch loop (native and in Python).

Calling several handlers goes through a plan made once per routes tuple (the
plain handlers in order); the UDP servers hand a native reader's batch to a
native loop that calls a message's one plain handler itself. Both must do
exactly what the plain walk over the routes does: the same handlers in the same
order, each failure reported on its own, every reply sent, ``stopping`` and
escaping exceptions honoured.
"""

from __future__ import annotations

import gc
import sys
from typing import Any, Callable

import pytest

from quillmere import Dispatcher, OscError, OscMessage, PatternError, _osc, receiver as receiver_module
from quillmere.dispatch import HandlerPlans, MessageContext
from quillmere.receiver import Receiver

SENDER = ("127.0.0.1", 5555)
NATIVE_LOOP = receiver_module._run_read_datagrams


class Log:
    """A Receiver around a Dispatcher, and everything that reaches anyone, in order."""

    def __init__(self, dispatcher: Dispatcher) -> None:
        self.events: list[tuple[Any, ...]] = []
        self.dispatcher = dispatcher
        self.receiver = Receiver(
            dispatcher,
            lambda data, sender, exc: self.events.append(("error", data, sender, type(exc), str(exc))),
            exception_handler=self.exception,
            send=lambda data, address: self.events.append(("sent", _osc.decode_message(data), address)),
        )

    def exception(self, packet: Any, sender: Any, exc: Exception) -> None:
        # Called as from an except clause: the traceback on the exception,
        # and the exception the one being handled (logger.exception() finds it).
        self.events.append(("exception", packet, sender, type(exc),
                            exc.__traceback__ is not None and sys.exc_info()[1] is exc))

    def handler(self, name: str, result: Any = None, raises: Any = None) -> Callable[..., Any]:
        def handle(*call: Any) -> Any:
            if isinstance(call[0], MessageContext):
                call = ("context", call[0].route, *call[1:])
            self.events.append((name, *call))
            if raises is not None:
                raise type(raises)(*raises.args)  # a new one each time, with a traceback of its own
            return result
        return handle


def k_handlers(log: Log, k: int, incoming_pattern: bool) -> str:
    """Map k handlers that one address reaches; the third raises, the second replies."""
    for i in range(k):
        handler = log.handler(f"h{i}", result=("/reply", i) if i == 1 else None,
                              raises=ValueError(f"h{i}") if i == 2 else None)
        log.dispatcher.map(f"/h/{i}" if incoming_pattern else f"/h/{{x,p{i}}}", handler)
    return "/h/*" if incoming_pattern else "/h/x"


@pytest.mark.parametrize("k", [2, 4, 64])
@pytest.mark.parametrize("incoming_pattern", [True, False], ids=["incoming pattern", "k patterns"])
def test_every_handler_runs_in_order_with_its_failure_and_reply_its_own(k: int, incoming_pattern: bool) -> None:
    log = Log(Dispatcher())
    address = k_handlers(log, k, incoming_pattern)
    for _ in range(2):  # the second time through the kept plan
        log.events.clear()
        log.receiver.dispatch_message(address, [0.5, "x"], SENDER)
        expected: list[tuple[Any, ...]] = []
        for i in range(k):
            expected.append((f"h{i}", address, 0.5, "x"))
            if i == 1:
                expected.append(("sent", ("/reply", [1]), SENDER))
            if i == 2:
                expected.append(("exception", OscMessage(address, 0.5, "x"), SENDER, ValueError, True))
        assert log.events == expected


def test_dispatch_by_hand_calls_every_handler_and_a_failure_propagates() -> None:
    log = Log(Dispatcher())
    for i in range(4):
        log.dispatcher.map(f"/h/{i}", log.handler(f"h{i}", result=i if i % 2 else None))
    assert log.dispatcher.dispatch(OscMessage("/h/*", 1)) == [1, 3]
    assert log.events == [(f"h{i}", "/h/*", 1) for i in range(4)]
    log.dispatcher.map("/h/9", log.handler("h9", raises=KeyError("h9")))
    log.events.clear()
    with pytest.raises(KeyError):
        log.dispatcher.dispatch(OscMessage("/h/*", 2))
    assert log.events == [*((f"h{i}", "/h/*", 2) for i in range(4)), ("h9", "/h/*", 2)]


def test_plain_routes_among_context_and_extra_ones_keep_their_order() -> None:
    log = Log(Dispatcher())
    log.dispatcher.map("/m/a", log.handler("plain"))
    log.dispatcher.map("/m/*", log.handler("context"), needs_context=True)
    log.dispatcher.map("/m/{a,b}", log.handler("extra"), "value")
    log.receiver.dispatch_message("/m/a", [7], SENDER)
    assert log.events == [("plain", "/m/a", 7), ("context", "context", "/m/*", "/m/a", 7),
                          ("extra", "/m/a", ["value"], 7)]
    log.events.clear()
    assert log.dispatcher.dispatch(OscMessage("/m/a", 8)) == []
    assert log.events == [("plain", "/m/a", 8), ("context", "context", "/m/*", "/m/a", 8),
                          ("extra", "/m/a", ["value"], 8)]


def test_mapping_and_unmapping_between_messages_change_who_is_called() -> None:
    log = Log(Dispatcher())
    first, second, third = log.handler("first"), log.handler("second"), log.handler("third")
    log.dispatcher.map("/a/1", first)
    log.dispatcher.map("/a/2", second)
    for step, change, called in [
        ("both", None, ["first", "second"]),
        ("a third under a pattern", lambda: log.dispatcher.map("/a/*", third), ["first", "second", "third"]),
        ("the first unmapped", lambda: log.dispatcher.unmap("/a/1", first), ["second", "third"]),
        ("the third unmapped", lambda: log.dispatcher.unmap("/a/*", third), ["second"]),
    ]:
        if change is not None:
            change()
        for _ in range(2):
            log.events.clear()
            log.receiver.dispatch_message("/a/*", [], SENDER)
            log.receiver.dispatch_message("/a/2", [], SENDER)
            by_pattern = [event[0] for event in log.events if event[1] == "/a/*"]
            assert by_pattern == called, step
            assert [event[0] for event in log.events if event[1] == "/a/2"] == \
                [name for name in called if name in ("second", "third")], step


def test_kept_plans_are_bounded_and_never_confuse_two_tuples() -> None:
    plans = HandlerPlans(limit=3)
    dispatcher = Dispatcher()
    routes = []
    for i in range(10):
        dispatcher.map(f"/p/{i}", print)
        dispatcher.map(f"/p/{i}", len)
        routes.append(dispatcher.routes_for(f"/p/{i}"))
    for tuple_ in routes * 2:
        assert plans.plain_handlers(tuple_) == (print, len)
        assert len(plans.plans) <= 3
    dispatcher.map("/q", print, needs_context=True)
    assert plans.plain_handlers(dispatcher.routes_for("/q")) is None
    # A tuple equal to a kept one but another object gets a plan of its own;
    # a list, which may change in place, gets none.
    copy = tuple(list(routes[-1]))
    assert copy is not routes[-1] and plans.plain_handlers(copy) == (print, len)
    kept = dict(plans.plans)
    assert plans.plain_handlers(list(copy)) is None and plans.plans == kept


def test_an_unmapped_handler_is_not_kept_alive_by_a_plan() -> None:
    import weakref

    class Handler:
        def __call__(self, address: Any, *args: Any) -> None:
            pass

    dispatcher = Dispatcher()
    handler = Handler()
    gone = weakref.ref(handler)
    dispatcher.map("/a/*", handler)
    dispatcher.map("/a/x", print)
    assert dispatcher.dispatch(OscMessage("/a/x")) == [] and dispatcher._plans.plans
    dispatcher.unmap("/a/*", handler)
    del handler
    gc.collect()
    assert gone() is None


# -- the servers' batch loop ---------------------------------------------------

def batch_fixture(log: Log) -> list[Any]:
    """Items as the native reader makes them, one of every kind, and the handlers they reach."""
    dispatcher = log.dispatcher
    dispatcher.map("/one", log.handler("one"))
    dispatcher.map("/reply", log.handler("reply", result=("/pong", 1)))
    dispatcher.map("/boom", log.handler("boom", raises=ZeroDivisionError("boom")))
    dispatcher.map("/two/a", log.handler("two-a"))
    dispatcher.map("/two/*", log.handler("two-star"))
    dispatcher.map("/context", log.handler("context"), needs_context=True)
    dispatcher.set_default_handler(log.handler("default"))
    many = list(range(40))  # past what the native loop passes without a buffer of its own
    bundle = b"#bundle\x00" + b"\x00" * 7 + b"\x01" + len(_osc.encode_message("/one", 9)).to_bytes(4, "big") \
        + _osc.encode_message("/one", 9)
    int64 = OscMessage("/one", 2**40).to_datagram()
    return [
        ("/one", [1], SENDER, _osc.encode_message("/one", 1)),
        ("/one", [], SENDER, _osc.encode_message("/one")),
        ("/one", many, SENDER, _osc.encode_message("/one", *many)),
        ("/reply", [2.5], SENDER, _osc.encode_message("/reply", 2.5)),
        ("/boom", ["x"], SENDER, _osc.encode_message("/boom", "x")),
        ("/two/a", [3], SENDER, _osc.encode_message("/two/a", 3)),
        ("/context", [4], SENDER, _osc.encode_message("/context", 4)),
        ("/nobody", [5], SENDER, _osc.encode_message("/nobody", 5)),
        ("/two/{a", [6], SENDER, _osc.encode_message("/two/{a", 6)),
        (None, None, SENDER, bundle),
        (None, False, SENDER, int64),
        (None, "cut short", SENDER, b"/one\x00"),
        ("/one", [7], ("::1", 9, 0, 0), _osc.encode_message("/one", 7)),
    ]


EXPECTED_BATCH = [
    ("one", "/one", 1),
    ("one", "/one"),
    ("one", "/one", *range(40)),
    ("reply", "/reply", 2.5),
    ("sent", ("/pong", [1]), SENDER),
    ("boom", "/boom", "x"),
    ("exception", OscMessage("/boom", "x"), SENDER, ZeroDivisionError, True),
    ("two-a", "/two/a", 3),
    ("two-star", "/two/a", 3),
    ("context", "context", "/context", "/context", 4),
    ("default", "/nobody", 5),
    ("error", _osc.encode_message("/two/{a", 6), SENDER, PatternError, None),
    ("one", "/one", 9),
    ("one", "/one", 2**40),
    ("error", b"/one\x00", SENDER, OscError, "cut short"),
    ("one", "/one", 7),
]


@pytest.fixture(params=["native", "python"])
def loop(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    if request.param == "native":
        if NATIVE_LOOP is None:
            pytest.skip("built without the native UDP reader")
    else:
        monkeypatch.setattr(receiver_module, "_run_read_datagrams", None)
    return request.param


def without_pattern_text(events: list[tuple[Any, ...]]) -> list[tuple[Any, ...]]:
    """The PatternError's text is the pattern module's: only its kind is compared."""
    return [(*event[:4], None) if event[0] == "error" and event[3].__name__ == "PatternError" else event
            for event in events]


def test_a_batch_of_every_kind_is_handled_in_order(loop: str) -> None:
    log = Log(Dispatcher())
    items = batch_fixture(log)
    assert log.receiver.datagrams_read(items) == len(items)
    assert without_pattern_text(log.events) == EXPECTED_BATCH
    log.events.clear()
    assert log.receiver.datagrams_read(items, 12) == len(items)  # from an index on
    assert log.events == [("one", "/one", 7)]


def test_a_handler_that_sets_stopping_ends_the_batch_after_its_item(loop: str) -> None:
    log = Log(Dispatcher())
    items = batch_fixture(log)

    def stop(address: str, *args: Any) -> None:
        log.events.append(("stop", address))
        log.receiver.stopping = True

    log.dispatcher.unmap("/two/a", log.dispatcher.routes_for("/two/a")[0])
    log.dispatcher.map("/two/a", stop)
    log.dispatcher.unmap("/one", log.dispatcher.routes_for("/one")[0])
    log.dispatcher.map("/one", stop)
    assert log.receiver.datagrams_read(items) == 1
    assert log.events == [("stop", "/one")]
    log.receiver.stopping = False
    log.events.clear()
    assert log.receiver.datagrams_read(items, 3) == 6  # /two/a: two routes, the first stops
    assert log.events[-2:] == [("two-star", "/two/a", 3), ("stop", "/two/a")]  # in mapping order


@pytest.mark.parametrize("address", ["/one", "/two/a"], ids=["one plain route", "two routes"])
def test_an_exception_that_is_not_an_exception_escapes_with_the_position(loop: str, address: str) -> None:
    log = Log(Dispatcher())
    items = batch_fixture(log)
    index = next(i for i, item in enumerate(items) if item[0] == address)

    def interrupt(address: str, *args: Any) -> None:
        raise KeyboardInterrupt

    if address == "/one":
        log.dispatcher.unmap(address, log.dispatcher.routes_for(address)[0])
    log.dispatcher.map(address, interrupt)
    log.receiver.read_position = -1
    with pytest.raises(KeyboardInterrupt):
        log.receiver.datagrams_read(items)
    assert log.receiver.read_position == index + 1  # the item that raised counts as handled


def test_a_handler_swapped_for_a_packet_handler_mid_batch_gets_the_rest(loop: str) -> None:
    log = Log(Dispatcher())
    items = batch_fixture(log)
    packets: list[Any] = []

    def swap(address: str, *args: Any) -> None:
        log.receiver.handler = lambda packet, sender: packets.append(packet)

    log.dispatcher.map("/reply", swap)  # a second route: /reply now has two
    log.receiver.datagrams_read(items[:6])
    assert [event[0] for event in log.events] == ["one", "one", "one", "reply", "sent"]
    assert packets == [OscMessage("/boom", "x"), OscMessage("/two/a", 3)]


def test_a_handler_result_that_cannot_be_sent_is_reported(loop: str) -> None:
    log = Log(Dispatcher())
    log.dispatcher.map("/r", lambda address, *args: object())
    assert log.receiver.datagrams_read([("/r", [1], SENDER, _osc.encode_message("/r", 1))]) == 1
    [(kind, packet, sender, error, _traceback)] = log.events
    assert (kind, packet, sender, error) == ("exception", OscMessage("/r", 1), SENDER, TypeError)


def test_the_batch_loop_keeps_no_reference_and_no_memory(loop: str) -> None:
    from test_leaks import GROWTH_BOUND, traced_growth

    log = Log(Dispatcher())
    items = batch_fixture(log)
    watched = [items[0][0], items[0][1], *items[2][1][-3:], items[4][1], items[0][2]]

    def run() -> None:
        log.events.clear()
        log.receiver.datagrams_read(items)

    run()
    log.events.clear()
    gc.collect()
    before = [sys.getrefcount(value) for value in watched]
    growth = traced_growth(run, None, runs=500)
    assert growth < GROWTH_BOUND, f"traced memory grew by {growth} bytes over 500 batches"
    log.events.clear()
    gc.collect()
    assert [sys.getrefcount(value) for value in watched] == before
