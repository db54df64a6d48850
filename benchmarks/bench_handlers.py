"""Many handlers for one message: ns per handler call, beside a loop of direct calls.

    python benchmarks/bench_handlers.py [--quick] [--json FILE] [--rounds N] [--target S]

One message reaches K handlers (K = 1, 4, 16, 64), in two ways:

* **incoming pattern**: K literal addresses ``/h/0`` ... are mapped, one
  handler each, and the message's address is the pattern ``/h/*``;
* **K patterns**: K patterns ``/h/{x,p0}``, ``/h/{x,p1}``, ... are mapped, one
  handler each, and the message's address is the literal ``/h/x``.

Each is timed through the server's path (``Receiver.dispatch_message``, what
every threaded and asyncio server calls for a decoded message) and through
``Dispatcher.dispatch`` by hand; the incoming pattern also with every handler
mapped with ``needs_context=True``, and with one extra value (python-osc's
``map(address, handler, value)``). The floor is a loop of direct calls,
``for h in handlers: h(address, *args)``, over the same K handler functions
(each returns None); a second row makes the arguments one tuple first and
calls ``handler(*call)``, which CPython passes on without copying (what the
package's loop does). Figures are ns per handler: the call's time over K,
the best of ``--rounds`` interleaved rounds (40 short loops of each: on a
loaded machine the best of many short loops is the one no other process
interrupted); in brackets, over the direct
loop's (1.00x: routing costs nothing beside the calls).

``--quick`` times every case once, briefly, only to show that it works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import platform
import sys
import timeit
from typing import Any, Callable, Optional

import quillmere
from quillmere import Dispatcher, OscMessage
from quillmere.receiver import Receiver
from bench_common import machine_line

KS = (1, 4, 16, 64)
ARGS = (0.5,)
SENDER = ("127.0.0.1", 9000)


def make_handlers(k: int, context: bool = False, extra: bool = False) -> list[Callable[..., None]]:
    """K distinct handler functions, each returning None."""
    handlers = []
    for _ in range(k):
        if context:
            def handler(ctx: Any, address: Any, *args: Any) -> None:
                return None
        else:
            def handler(address: Any, *args: Any) -> None:
                return None
        handlers.append(handler)
    return handlers


def incoming_pattern(k: int, context: bool = False, extra: bool = False) -> tuple[Dispatcher, str, list[Any]]:
    dispatcher = Dispatcher()
    handlers = make_handlers(k, context)
    more = ("value",) if extra else ()
    for i, handler in enumerate(handlers):
        dispatcher.map(f"/h/{i}", handler, *more, needs_context=context)
    return dispatcher, "/h/*", handlers


def k_patterns(k: int) -> tuple[Dispatcher, str, list[Any]]:
    dispatcher = Dispatcher()
    handlers = make_handlers(k)
    for i, handler in enumerate(handlers):
        dispatcher.map(f"/h/{{x,p{i}}}", handler)
    return dispatcher, "/h/x", handlers


def one_tuple_loop(address: str, handlers: list[Any]) -> Callable[[], Any]:
    """The direct loop with the arguments made into one tuple first: what the
    package's loop does."""
    call = (address, *ARGS)

    def loop() -> None:
        for handler in handlers:
            handler(*call)

    return loop


def cases() -> list[tuple[str, int, Callable[[], Any], Callable[[], Any]]]:
    """(name, K, call through quillmere, direct loop over the same handlers)."""
    out = []
    for k in KS:
        setups = [("incoming pattern, dispatch_message", incoming_pattern(k), "receiver"),
                  ("K patterns, dispatch_message", k_patterns(k), "receiver"),
                  ("incoming pattern, Dispatcher.dispatch", incoming_pattern(k), "dispatch"),
                  ("K patterns, Dispatcher.dispatch", k_patterns(k), "dispatch"),
                  ("incoming pattern, needs_context", incoming_pattern(k, context=True), "receiver"),
                  ("incoming pattern, one extra value", incoming_pattern(k, extra=True), "receiver")]
        _dispatcher, address, handlers = setups[0][1]
        out.append(("direct loop, handler(*call), one tuple", k, one_tuple_loop(address, handlers),
                    direct(address, handlers, "")))
        for name, (dispatcher, address, handlers), path in setups:
            got = dispatcher.routes_for(address)
            if [route.handler for route in got] != handlers:
                raise SystemExit(f"{name}, K={k}: the message reaches {len(got)} handlers, not the {k} mapped")
            out.append((name, k, through(path, dispatcher, address, handlers), direct(address, handlers,
                                                                                       name)))
    return out


def through(path: str, dispatcher: Dispatcher, address: str, handlers: list[Any]) -> Callable[[], Any]:
    args = ARGS
    if path == "receiver":
        receiver = Receiver(dispatcher, send=lambda data, to: None)
        run = receiver.dispatch_message
        return lambda: run(address, args, SENDER)
    message = OscMessage(address, *args)
    dispatch = dispatcher.dispatch
    return lambda: dispatch(message, SENDER)


def direct(address: str, handlers: list[Any], name: str) -> Callable[[], Any]:
    args = ARGS
    if "needs_context" in name:
        context = object()

        def loop_context() -> None:
            for handler in handlers:
                handler(context, address, *args)

        return loop_context

    def loop() -> None:
        for handler in handlers:
            handler(address, *args)

    return loop


def time_once(call: Callable[[], Any], number: int) -> float:
    return timeit.Timer(call).timeit(number=number) / number * 1e9


def numbers(call: Callable[[], Any], target: float) -> int:
    if target <= 0:
        return 3
    number, elapsed = timeit.Timer(call).autorange()
    return max(1, int(number * target / max(elapsed, 1e-9)))


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="every case once, briefly, to check that it works")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--rounds", type=int, default=40, help="interleaved rounds; the best is kept")
    parser.add_argument("--target", type=float, default=0.003, help="seconds per timed loop")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.target = 1, 0.0

    table = cases()
    loops = [(numbers(ours, args.target), numbers(floor, args.target)) for _name, _k, ours, floor in table]
    best: list[list[float]] = [[float("inf"), float("inf")] for _ in table]
    for _round in range(args.rounds):
        for row, ((_name, _k, ours, floor), (n_ours, n_floor)) in enumerate(zip(table, loops)):
            best[row][0] = min(best[row][0], time_once(ours, n_ours))
            best[row][1] = min(best[row][1], time_once(floor, n_floor))

    machine, today = machine_line(), datetime.date.today().isoformat()
    print(f"{today}, Python {platform.python_version()} on {machine}; quillmere {quillmere.__version__}")
    print(f"best of {args.rounds} interleaved rounds; ns per handler (in brackets: over the direct loop's)")
    print(f"  {'case':44} " + " ".join(f"{'K=' + str(k):>16}" for k in KS))
    rows: dict[str, dict[str, Any]] = {}
    for (name, k, _ours, _floor), (ours_ns, floor_ns) in zip(table, best):
        entry = rows.setdefault(name, {})
        entry[str(k)] = {"ns_per_handler": ours_ns / k, "direct_ns_per_handler": floor_ns / k,
                         "ratio": ours_ns / floor_ns}
    for name, entry in rows.items():
        cells = [f"{entry[str(k)]['ns_per_handler']:7.0f} ({entry[str(k)]['ratio']:4.2f}x)" for k in KS]
        print(f"  {name:44} " + " ".join(f"{cell:>16}" for cell in cells))
    plain = rows["incoming pattern, dispatch_message"]
    cells = [f"{plain[str(k)]['direct_ns_per_handler']:7.0f}" for k in KS]
    print(f"  {'direct loop, handler(address, *args)':44} " + " ".join(f"{cell:>16}" for cell in cells))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"date": today, "python": platform.python_version(), "machine": machine,
                       "quillmere": quillmere.__version__, "rounds": args.rounds, "quick": args.quick,
                       "cases": rows}, handle, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
