"""What docs/python-osc.md says about python-osc, checked against python-osc
itself (the version the test extras install), with quillmere's side of each
row where the page compares the two.

The page's code examples run in tests/test_readme.py; this file holds the
statements in its prose and its table.
"""

from __future__ import annotations

import asyncio
import logging
import queue
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest

pytest.importorskip("pythonosc")

import pythonosc.dispatcher  # noqa: E402
from pythonosc.dispatcher import Dispatcher as PyDispatcher  # noqa: E402
from pythonosc.osc_message import OscMessage as PyMessage  # noqa: E402
from pythonosc.osc_message_builder import OscMessageBuilder  # noqa: E402
from pythonosc.osc_server import (  # noqa: E402
    AsyncIOOSCUDPServer,
    BlockingOSCUDPServer,
    ThreadingOSCUDPServer,
)
from pythonosc.tcp_client import SimpleTCPClient  # noqa: E402
from pythonosc.udp_client import SimpleUDPClient  # noqa: E402
from serving import WAIT, Serving  # noqa: E402

from quillmere import Dispatcher, OscBundle, OscMessage  # noqa: E402
from quillmere.udp import OscClient, OscServer  # noqa: E402
from quillmere.values import Char, Impulse, Symbol, TimeTag  # noqa: E402

HOST = "127.0.0.1"


@contextmanager
def py_serving(dispatcher: PyDispatcher, server_class: type = BlockingOSCUDPServer) -> Iterator[Any]:
    """A python-osc UDP server on loopback, serving on its own thread."""
    server = server_class((HOST, 0), dispatcher)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(WAIT)


@contextmanager
def q_serving(dispatcher: Dispatcher, **options: Any) -> Iterator[OscServer]:
    with OscServer(HOST, 0, dispatcher, **options) as server, Serving(server, poll_interval=0.05):
        yield server


@contextmanager
def peer() -> Iterator[socket.socket]:
    """A plain UDP socket on loopback: what the server sends back lands here."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((HOST, 0))
        sock.settimeout(WAIT)
        yield sock


def py_datagram(address: str, *args: Any, types: tuple[str, ...] | None = None) -> bytes:
    builder = OscMessageBuilder(address)
    for index, value in enumerate(args):
        builder.add_arg(value, None if types is None else types[index])
    return builder.build().dgram


# -- the prose --------------------------------------------------------------


def test_values_mapped_beside_a_handler_come_as_one_list_after_the_address() -> None:
    py_calls: list[tuple[Any, ...]] = []
    py = PyDispatcher()
    py.map("/a", lambda *call: py_calls.append(call), "x", "y")
    for handler in py.handlers_for_address("/a"):
        handler.invoke((HOST, 9000), PyMessage(py_datagram("/a", 1)))

    q_calls: list[tuple[Any, ...]] = []
    q = Dispatcher()
    q.map("/a", lambda *call: q_calls.append(call), "x", "y")
    q.dispatch(OscMessage("/a", 1), (HOST, 9000))

    assert py_calls == q_calls == [("/a", ["x", "y"], 1)]


def test_both_write_440_and_0_5_as_the_same_i_and_f_bytes() -> None:
    data = py_datagram("/synth/freq", 440, 0.5)
    assert data == OscMessage("/synth/freq", 440, 0.5).to_datagram()
    assert data[12:16] == b",if\x00"


# -- the table --------------------------------------------------------------


def test_needs_reply_address_hands_the_senders_address_first() -> None:
    got: queue.Queue[tuple[Any, ...]] = queue.Queue()
    dispatcher = PyDispatcher()
    dispatcher.map("/a", lambda *call: got.put(call), needs_reply_address=True)
    with py_serving(dispatcher) as server, peer() as sock:
        sock.sendto(py_datagram("/a", 1), server.server_address)
        assert got.get(timeout=WAIT) == (sock.getsockname(), "/a", 1)


SERVERS = {
    "python-osc blocking": lambda d: py_serving(d, BlockingOSCUDPServer),
    "python-osc threading": lambda d: py_serving(d, ThreadingOSCUDPServer),
    "quillmere": lambda d: q_serving(d),
}


def ping_dispatcher(kind: str) -> Any:
    dispatcher = PyDispatcher() if kind.startswith("python-osc") else Dispatcher()
    dispatcher.map("/ping", lambda address, n: ("/pong", n + 1))
    return dispatcher


@pytest.mark.parametrize("kind", SERVERS)
def test_a_handlers_return_value_goes_back_to_the_sender(kind: str) -> None:
    with SERVERS[kind](ping_dispatcher(kind)) as server, peer() as sock:
        sock.sendto(py_datagram("/ping", 41), server.server_address)
        data, source = sock.recvfrom(65536)
        assert source == server.server_address
    assert PyMessage(data).address == "/pong" and PyMessage(data).params == [42]


def test_python_osc_asyncio_server_sends_the_return_value_back() -> None:
    async def main() -> tuple[bytes, Any, Any]:
        server = AsyncIOOSCUDPServer((HOST, 0), ping_dispatcher("python-osc"), asyncio.get_running_loop())
        transport, _protocol = await server.create_serve_endpoint()
        try:
            address = transport.get_extra_info("sockname")
            with peer() as sock:
                sock.sendto(py_datagram("/ping", 41), address)
                data, source = await asyncio.to_thread(sock.recvfrom, 65536)
            return data, source, address
        finally:
            transport.close()

    data, source, address = asyncio.run(asyncio.wait_for(main(), WAIT))
    assert PyMessage(data).params == [42] and source == address


# (server, seconds ahead the bundle is timed, the order handlers ran in,
# whether the bundle's handler waited for its time)
TIMED_BUNDLES = [
    # python-osc's server thread sleeps until the time: what came after waits too.
    ("python-osc strict_timing (the default)", True, 0.3, ["timed", "now"], True),
    ("python-osc strict_timing=False", False, 60.0, ["timed", "now"], False),
    ("quillmere", None, 0.3, ["now", "timed"], True),
]


@pytest.mark.parametrize(
    "strict, ahead, order, waited", [case[1:] for case in TIMED_BUNDLES], ids=[case[0] for case in TIMED_BUNDLES]
)
def test_a_bundle_timed_for_later(strict: bool | None, ahead: float, order: list[str], waited: bool) -> None:
    ran: queue.Queue[tuple[str, float]] = queue.Queue()
    dispatcher: Any = Dispatcher() if strict is None else PyDispatcher(strict_timing=strict)
    dispatcher.map("/timed", lambda address: ran.put(("timed", time.time())))
    dispatcher.map("/now", lambda address: ran.put(("now", time.time())))
    serving = q_serving(dispatcher) if strict is None else py_serving(dispatcher)
    with serving as server, peer() as sock:
        due = time.time() + ahead
        sock.sendto(OscBundle(due, [OscMessage("/timed")]).to_datagram(), server.server_address)
        sock.sendto(OscMessage("/now").to_datagram(), server.server_address)
        calls = dict(ran.get(timeout=WAIT + ahead if waited else WAIT) for _ in range(2))
    assert sorted(calls, key=calls.__getitem__) == order
    # A time tag keeps the time to within 2**-32 s; 1 ms covers the rounding.
    assert (calls["timed"] >= due - 0.001) is waited


class CountingMap(dict):
    """python-osc's address map, counting the mappings a lookup looks at."""

    visited = 0

    def items(self) -> Iterator[tuple[str, Any]]:  # type: ignore[override]
        for item in super().items():
            self.visited += 1
            yield item


def test_python_osc_matches_by_regular_expression_against_every_mapping(monkeypatch: pytest.MonkeyPatch) -> None:
    dispatcher = PyDispatcher()
    for index in range(200):
        dispatcher.map(f"/mixer/{index}", lambda address: None)
    dispatcher._map = CountingMap(dispatcher._map)
    compiled: list[str] = []
    real_re = pythonosc.dispatcher.re

    class RecordingRe:
        error = real_re.error
        match = staticmethod(real_re.match)

        @staticmethod
        def compile(pattern: str) -> Any:
            compiled.append(pattern)
            return real_re.compile(pattern)

    monkeypatch.setattr(pythonosc.dispatcher, "re", RecordingRe)
    assert len(list(dispatcher.handlers_for_address("/mixer/7"))) == 1
    assert compiled == ["^/mixer/7$"]
    assert dispatcher._map.visited == 200


def test_double_slash_matches_in_quillmere_only() -> None:
    py = PyDispatcher()
    py.map("/a/b/c", lambda address: None)
    q = Dispatcher()
    q.map("/a/b/c", lambda address: None)
    assert list(py.handlers_for_address("//c")) == []
    assert len(q.routes_for("//c")) == 1


# (value, python-osc's type tag, quillmere's)
INTEGERS = [
    (2**31 - 1, "i", "i"),
    (2**31, "h", "h"),
    (-(2**40), "h", "h"),
    (-(2**31), "h", "i"),
]


@pytest.mark.parametrize("value, py_tag, q_tag", INTEGERS, ids=[str(case[0]) for case in INTEGERS])
def test_integer_types(value: int, py_tag: str, q_tag: str) -> None:
    py_data = py_datagram("/a", value)
    q_data = OscMessage("/a", value).to_datagram()
    assert (chr(py_data[5]), chr(q_data[5])) == (py_tag, q_tag)
    assert PyMessage(py_data).params == [value]
    assert PyMessage(q_data).params == [value]
    assert OscMessage.from_datagram(py_data).args == (value,)


@pytest.mark.parametrize("tag, value", [("d", 0.1), ("m", (1, 2, 3, 4)), ("r", 0x11223344)])
def test_python_osc_writes_and_reads_d_m_r_when_told_the_type(tag: str, value: Any) -> None:
    data = py_datagram("/a", value, 7, types=(tag, "i"))
    assert data[4:8] == b"," + tag.encode() + b"i\x00"
    assert PyMessage(data).params == [value, 7]


def test_a_4_tuple_is_midi_in_python_osc_and_an_array_in_quillmere() -> None:
    assert py_datagram("/a", (1, 2, 3, 4))[4:8] == b",m\x00\x00"
    assert OscMessage("/a", (1, 2, 3, 4)).to_datagram()[4:12] == b",[iiii]\x00"


@pytest.mark.parametrize("tag", ["t", "S", "c", "I"])
def test_python_osc_does_not_write_t_s_c_i(tag: str) -> None:
    with pytest.raises(ValueError):
        py_datagram("/a", None, types=(tag,))


def test_python_osc_reads_t() -> None:
    params = PyMessage(OscMessage("/a", TimeTag(3 << 32), 7).to_datagram()).params
    assert params[1] == 7 and params[0][0].second == 3


# (value, what python-osc reads for OscMessage("/a", value, 7)): it skips the
# tag it does not know but not the tag's bytes, so what follows goes wrong.
UNREAD = [
    (Symbol("sym"), [int.from_bytes(b"sym\x00", "big")]),
    (Char("x"), [ord("x")]),
    (Impulse(), [7]),
]


@pytest.mark.parametrize("value, params", UNREAD, ids=["S", "c", "I"])
def test_python_osc_skips_s_c_i_with_a_warning(
    value: Any, params: list[Any], caplog: pytest.LogCaptureFixture
) -> None:
    with caplog.at_level(logging.WARNING):
        assert PyMessage(OscMessage("/a", value, 7).to_datagram()).params == params
    assert "Unhandled parameter type" in caplog.text


def test_a_raising_handler_does_not_end_python_osc_serve_forever(capsys: pytest.CaptureFixture[str]) -> None:
    got: queue.Queue[int] = queue.Queue()
    dispatcher = PyDispatcher()
    dispatcher.map("/boom", lambda address: 1 / 0)
    dispatcher.map("/ok", lambda address, n: got.put(n))
    with py_serving(dispatcher) as server, peer() as sock:
        sock.sendto(py_datagram("/boom"), server.server_address)
        sock.sendto(py_datagram("/ok", 1), server.server_address)
        assert got.get(timeout=WAIT) == 1
    assert "ZeroDivisionError" in capsys.readouterr().err


class Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.queue: queue.Queue[logging.LogRecord] = queue.Queue()

    def emit(self, record: logging.LogRecord) -> None:
        self.queue.put(record)


def test_a_raising_handler_is_logged_and_quillmere_serves_on() -> None:
    got: queue.Queue[int] = queue.Queue()
    dispatcher = Dispatcher()
    dispatcher.map("/boom", lambda address: 1 / 0)
    dispatcher.map("/ok", lambda address, n: got.put(n))
    records = Records()
    logger = logging.getLogger("quillmere")
    logger.addHandler(records)
    try:
        with q_serving(dispatcher) as server, OscClient(*server.server_address[:2]) as client:
            client.send(OscMessage("/boom"))
            client.send(OscMessage("/ok", 1))
            assert got.get(timeout=WAIT) == 1
            # The record may be written by a thread of the server's own.
            record = records.queue.get(timeout=WAIT)
    finally:
        logger.removeHandler(records)
    assert record.levelno == logging.ERROR
    assert record.exc_info is not None and record.exc_info[0] is ZeroDivisionError


# (a malformed datagram, whether python-osc logs a warning for it)
MALFORMED = [
    (b"garbage", False),  # neither a message nor a bundle
    (b"/a\x00\x00,i\x00\x00", False),  # a message whose int is missing
    (b"#bundle\x00" + bytes(8) + b"\x00\x00\x00\x40", True),  # an element past the end
]


def test_python_osc_drops_malformed_datagrams_mostly_without_a_word(
    capsys: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    got: queue.Queue[int] = queue.Queue()
    dispatcher = PyDispatcher()
    dispatcher.map("/ok", lambda address, n: got.put(n))
    with py_serving(dispatcher) as server, peer() as sock:
        for n, (data, warns) in enumerate(MALFORMED):
            with caplog.at_level(logging.DEBUG):
                caplog.clear()
                sock.sendto(data, server.server_address)
                sock.sendto(py_datagram("/ok", n), server.server_address)
                assert got.get(timeout=WAIT) == n  # the server goes on
            warnings = [r for r in caplog.records if r.levelno >= logging.WARNING]
            assert bool(warnings) is warns, data
    assert capsys.readouterr().err == ""


def test_quillmere_hands_malformed_datagrams_to_error_handler() -> None:
    got: queue.Queue[int] = queue.Queue()
    refused: list[bytes] = []
    dispatcher = Dispatcher()
    dispatcher.map("/ok", lambda address, n: got.put(n))
    errors = lambda data, sender, exc: refused.append(data)  # noqa: E731
    with q_serving(dispatcher, error_handler=errors) as server, peer() as sock:
        for data, _warns in MALFORMED:
            sock.sendto(data, server.server_address)
        sock.sendto(py_datagram("/ok", 1), server.server_address)
        assert got.get(timeout=WAIT) == 1
    assert refused == [data for data, _warns in MALFORMED]


@pytest.mark.parametrize(
    "mode, frame",
    [
        ("1.0", b"\x00\x00\x00\x0c/a\x00\x00,i\x00\x00\x00\x00\x00\x07"),
        ("1.1", b"\xc0/a\x00\x00,i\x00\x00\x00\x00\x00\x07\xc0"),
    ],
)
def test_python_osc_tcp_client_writes_either_framing(mode: str, frame: bytes) -> None:
    with socket.create_server((HOST, 0)) as listener:
        listener.settimeout(WAIT)
        client = SimpleTCPClient(HOST, listener.getsockname()[1], mode=mode)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(WAIT)
            client.send_message("/a", 7)
            received = b""
            while len(received) < len(frame):
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
        client.close()
    assert received == frame


# -- rows for coming from python-osc's threads and argument lists -----------



def test_python_osc_threading_server_runs_handlers_concurrently() -> None:
    # /first waits for /second: they can only both finish when run at once.
    second_ran = threading.Event()
    done: queue.Queue[str] = queue.Queue()
    dispatcher = PyDispatcher()
    dispatcher.map("/first", lambda address: done.put("first" if second_ran.wait(WAIT) else "first alone"))
    dispatcher.map("/second", lambda address: (second_ran.set(), done.put("second")))
    with py_serving(dispatcher, ThreadingOSCUDPServer) as server, peer() as sock:
        sock.sendto(py_datagram("/first"), server.server_address)
        sock.sendto(py_datagram("/second"), server.server_address)
        assert sorted(done.get(timeout=2 * WAIT) for _ in range(2)) == ["first", "second"]


def test_quillmere_runs_handlers_one_at_a_time_on_the_serving_thread() -> None:
    threads: queue.Queue[int] = queue.Queue()
    dispatcher = Dispatcher()
    dispatcher.map("/*", lambda address: threads.put(threading.get_ident()))
    with OscServer(HOST, 0, dispatcher) as server:
        with Serving(server, poll_interval=0.05) as serving, OscClient(*server.server_address[:2]) as client:
            for name in ("/first", "/second", "/third"):
                client.send(OscMessage(name))
            ran_on = {threads.get(timeout=WAIT) for _ in range(3)}
            assert ran_on == {serving.thread.ident}


def capture_one(send: Callable[[int], None]) -> bytes:
    with peer() as sock:
        send(sock.getsockname()[1])
        return sock.recv(65536)


def test_a_list_is_two_arguments_in_send_message_and_one_array_in_osc_message() -> None:
    def py_send(port: int) -> None:
        SimpleUDPClient(HOST, port).send_message("/a", [1, "two"])

    def q_send(port: int) -> None:
        with OscClient(HOST, port) as client:
            client.send(OscMessage("/a", [1, "two"]))

    py_data = capture_one(py_send)
    q_data = capture_one(q_send)
    assert py_data == bytes.fromhex("2f610000 2c697300 00000001 74776f00")
    assert q_data == bytes.fromhex("2f610000 2c5b6973 5d000000 00000001 74776f00")
    assert PyMessage(py_data).params == [1, "two"]
    assert PyMessage(q_data).params == [[1, "two"]]
    # The python-osc call's meaning, in quillmere: the list's items as arguments.
    assert OscMessage("/a", *[1, "two"]).to_datagram() == py_data


def test_send_message_takes_the_arguments_one_by_one_and_a_list_as_an_array() -> None:
    def q_send_message(*args: Any) -> Callable[[int], None]:
        def send(port: int) -> None:
            with OscClient(HOST, port) as client:
                client.send_message("/a", *args)

        return send

    py_data = capture_one(lambda port: SimpleUDPClient(HOST, port).send_message("/a", [1, "two"]))
    assert capture_one(q_send_message(1, "two")) == py_data
    assert PyMessage(capture_one(q_send_message([1, "two"]))).params == [[1, "two"]]


def test_python_osc_udp_client_receive_gives_bytes_and_ours_packet_and_sender() -> None:
    with peer() as sock:
        py_client = SimpleUDPClient(HOST, sock.getsockname()[1])
        try:
            py_client.send_message("/ping", 1)
            _data, py_address = sock.recvfrom(65536)
            sock.sendto(OscMessage("/pong", 1).to_datagram(), py_address)
            assert py_client.receive(timeout=WAIT) == OscMessage("/pong", 1).to_datagram()
        finally:
            py_client.close() if hasattr(py_client, "close") else py_client._sock.close()
        with OscClient(HOST, sock.getsockname()[1]) as client:
            client.send_message("/ping", 2)
            _data, address = sock.recvfrom(65536)
            sock.sendto(OscMessage("/pong", 2).to_datagram(), address)
            assert client.receive(timeout=WAIT) == (OscMessage("/pong", 2), sock.getsockname())
