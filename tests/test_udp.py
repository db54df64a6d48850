"""OscClient and OscServer over UDP on 127.0.0.1."""

from __future__ import annotations

import logging
import queue
import socket
import threading
from collections.abc import Iterator
from typing import Any

import pytest
from serving import WAIT, Serving
from udp_readers import udp_reader  # noqa: F401  (every test on both readers)

from quillmere import OscBundle, OscError, OscMessage
from quillmere.udp import OscClient, OscServer


class Recorder:
    """Collects what a server hands to its handlers, for the test thread to wait on."""

    def __init__(self) -> None:
        self.packets: queue.Queue[tuple[Any, Any]] = queue.Queue()
        self.errors: queue.Queue[tuple[bytes, Any, Exception]] = queue.Queue()

    def handler(self, packet: Any, sender: Any) -> None:
        self.packets.put((packet, sender))

    def error_handler(self, data: bytes, sender: Any, exc: Exception) -> None:
        self.errors.put((data, sender, exc))


@pytest.fixture
def recorder() -> Recorder:
    return Recorder()


@pytest.fixture
def served(recorder: Recorder) -> Iterator[Serving]:
    server = OscServer("127.0.0.1", 0, recorder.handler, recorder.error_handler)
    with Serving(server) as serving:
        yield serving


@pytest.fixture
def client(served: Serving) -> Iterator[OscClient]:
    host, port = served.server.server_address[:2]
    with OscClient(host, port) as client:
        yield client


def test_port_zero_binds_a_free_port(served: Serving) -> None:
    host, port = served.server.server_address[:2]
    assert host == "127.0.0.1"
    assert 0 < port < 65536


@pytest.mark.parametrize(
    "packet",
    [
        OscMessage("/synth/freq", 440, 0.5, "sine", b"\x01\x02", True, False, None, [1, ["x"]]),
        OscMessage("/empty"),
        OscBundle(None, [OscMessage("/a", 1), OscMessage("/b", "two")]),
        OscBundle(1.5, [OscBundle(2.0, [OscMessage("/deep", -1)]), OscMessage("/flat")]),
    ],
    ids=["message", "message-no-args", "bundle", "nested-bundle"],
)
def test_client_to_server(client: OscClient, recorder: Recorder, packet: Any) -> None:
    client.send(packet)
    received, sender = recorder.packets.get(timeout=WAIT)
    assert received == packet
    assert type(received) is type(packet)
    # The sender is the client's own socket: an answer could go back to it.
    assert sender[0] == "127.0.0.1" and sender[1] > 0


def test_packets_arrive_in_order_and_each_once(client: OscClient, recorder: Recorder) -> None:
    for index in range(50):
        client.send(OscMessage("/n", index))
    received = [recorder.packets.get(timeout=WAIT)[0].args[0] for _ in range(50)]
    assert received == list(range(50))
    assert recorder.packets.empty()


@pytest.mark.parametrize(
    "data, text",
    [
        (b"garbage", "OSC string missing null terminator"),
        (b"", "OSC string missing null terminator"),
        (b"/a\x00\x00,i\x00\x00\x00\x00", "payload too small for type tags"),
        (b"/a\x00\x00,q\x00\x00" + bytes(8), "Unable to parse type 'q'"),
        (b"#bundle\x00\x00\x00", "truncated bundle timestamp"),
        (b"#bundle\x00" + bytes(7) + b"\x01\x00\x00\x00\x09/a\x00\x00", "truncated bundle element"),
    ],
    ids=["text", "empty", "truncated-int", "unknown-tag", "short-bundle", "short-element"],
)
def test_bad_datagram_goes_to_error_handler_and_serving_goes_on(
    client: OscClient, recorder: Recorder, served: Serving, data: bytes, text: str
) -> None:
    client.send_datagram(data)
    bad, sender, exc = recorder.errors.get(timeout=WAIT)
    assert bad == data
    assert sender[0] == "127.0.0.1"
    assert isinstance(exc, OscError) and str(exc) == text
    client.send(OscMessage("/after", 1))
    assert recorder.packets.get(timeout=WAIT)[0] == OscMessage("/after", 1)
    assert served.thread.is_alive() and not served.failure


def test_text_that_is_not_utf8_goes_to_error_handler(client: OscClient, recorder: Recorder) -> None:
    client.send_datagram(b"/a\x00\x00,s\x00\x00\xff\xfe\x00\x00")
    assert recorder.errors.get(timeout=WAIT)[0] == b"/a\x00\x00,s\x00\x00\xff\xfe\x00\x00"
    client.send(OscMessage("/after"))
    assert recorder.packets.get(timeout=WAIT)[0] == OscMessage("/after")


def test_default_error_handler_writes_one_line_on_stderr(
    recorder: Recorder, capsys: pytest.CaptureFixture[str]
) -> None:
    server = OscServer("127.0.0.1", 0, recorder.handler)
    with Serving(server), OscClient(*server.server_address[:2]) as client:
        client.send_datagram(b"garbage")
        client.send(OscMessage("/after"))
        assert recorder.packets.get(timeout=WAIT)[0] == OscMessage("/after")
        sender_port = client._socket.getsockname()[1]
    err = capsys.readouterr().err
    assert err == (
        f"quillmere: bad OSC datagram from 127.0.0.1:{sender_port} (7 bytes): "
        "OSC string missing null terminator\n"
    )


def test_shutdown_wakes_a_waiting_server(recorder: Recorder) -> None:
    # With a poll interval far beyond the wait below, only the wake-up makes
    # serve_forever() return in time.
    server = OscServer("127.0.0.1", 0, recorder.handler)
    with Serving(server, poll_interval=3600) as serving:
        with OscClient(*server.server_address[:2]) as client:
            client.send(OscMessage("/x"))
            recorder.packets.get(timeout=WAIT)  # the loop is running
        server.shutdown(timeout=WAIT)
        serving.thread.join(WAIT)
        assert not serving.thread.is_alive()
        assert not serving.failure


def test_shutdown_before_serve_forever_starts_is_not_lost(recorder: Recorder) -> None:
    with OscServer("127.0.0.1", 0, recorder.handler) as server:
        server.shutdown()
        done = threading.Event()

        def serve() -> None:
            server.serve_forever(3600)
            done.set()

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        try:
            assert done.wait(WAIT)
        finally:
            if not done.is_set():
                server.shutdown(timeout=WAIT)
            thread.join(WAIT)
        # The request was used up: the server can serve again afterwards.
        with Serving(server), OscClient(*server.server_address[:2]) as client:
            client.send(OscMessage("/again"))
            assert recorder.packets.get(timeout=WAIT)[0] == OscMessage("/again")


def test_close_from_a_handler_ends_serving(recorder: Recorder) -> None:
    holder: list[OscServer] = []

    def handler(packet: Any, sender: Any) -> None:
        recorder.handler(packet, sender)
        holder[0].close()

    server = OscServer("127.0.0.1", 0, handler)
    holder.append(server)
    serving = Serving(server, poll_interval=3600)
    with serving, OscClient(*server.server_address[:2]) as client:
        client.send(OscMessage("/stop"))
        recorder.packets.get(timeout=WAIT)
        serving.thread.join(WAIT)
        assert not serving.thread.is_alive() and not serving.failure
    assert server._socket.fileno() == -1  # the socket was released


def test_a_raising_handler_is_logged_and_serving_goes_on(
    recorder: Recorder, caplog: pytest.LogCaptureFixture
) -> None:
    def handler(packet: Any, sender: Any) -> None:
        if packet.address == "/boom":
            raise LookupError("handler failed")
        recorder.handler(packet, sender)

    server = OscServer("127.0.0.1", 0, handler)
    serving = Serving(server, poll_interval=3600)
    with caplog.at_level(logging.ERROR, logger="quillmere"):
        with serving, OscClient(*server.server_address[:2]) as client:
            client.send(OscMessage("/boom"))
            client.send(OscMessage("/after"))
            assert recorder.packets.get(timeout=WAIT)[0] == OscMessage("/after")
            assert serving.thread.is_alive() and not serving.failure
    (record,) = caplog.records
    assert record.exc_info is not None and record.exc_info[0] is LookupError


def test_serve_forever_refuses_a_second_loop_and_a_closed_server(
    served: Serving, client: OscClient, recorder: Recorder
) -> None:
    client.send(OscMessage("/x"))
    recorder.packets.get(timeout=WAIT)  # the serving thread is in its loop
    with pytest.raises(RuntimeError, match="already serving"):
        served.server.serve_forever()
    served.server.close()
    with pytest.raises(OSError, match="closed"):
        served.server.serve_forever()


def test_context_managers_release_their_sockets(recorder: Recorder) -> None:
    with OscServer("127.0.0.1", 0, recorder.handler) as server, OscClient("127.0.0.1", 9) as client:
        pass
    assert server._socket.fileno() == -1
    assert client._socket.fileno() == -1
    server.close()  # a second close does nothing


def test_binding_a_port_in_use_fails_and_leaks_nothing(recorder: Recorder) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        with pytest.raises(OSError):
            OscServer("127.0.0.1", taken.getsockname()[1], recorder.handler)


def test_client_send_refuses_what_is_not_a_packet() -> None:
    with OscClient("127.0.0.1", 9) as client:
        with pytest.raises(TypeError, match="OscMessage or OscBundle"):
            client.send(b"/a\x00\x00,\x00\x00\x00")  # type: ignore[arg-type]
