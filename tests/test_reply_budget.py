"""UDP replies held to a byte budget per peer: what bounds reflection towards a forged sender."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import Any, Optional

import pytest

from quillmere import Dispatcher, OscMessage
from quillmere.aio import AsyncOscUdpServer
from quillmere.reporting import ReplyBudget
from quillmere.udp import OscServer

from serving import WAIT, Serving

BLOB = b"\x00" * 60_000  # what the handler answers to every request
REQUEST = OscMessage("/dump").to_datagram()  # 12 bytes


# -- the budget, on a fake clock ----------------------------------------------


def test_a_peer_gets_a_second_of_burst_then_the_rate() -> None:
    budget = ReplyBudget(rate=1000)
    assert [budget.allow("victim", 300, 0.0) for _ in range(4)] == [True, True, True, False]
    assert budget.allow("victim", 100, 0.0)  # what is left of the burst
    assert not budget.allow("victim", 1, 0.0)
    assert not budget.allow("victim", 300, 0.2)  # 200 bytes came back in 0.2 s
    assert budget.allow("victim", 200, 0.2)
    assert budget.allow("victim", 1000, 60.0)  # refilled, never past one second's worth
    assert not budget.allow("victim", 1, 60.0)
    assert not budget.allow("victim", 1001, 1000.0)  # a reply larger than a second's worth never goes
    assert budget.allow("other", 1000, 60.0)  # peers do not share a budget


def test_replying_threads_share_one_budget_without_losing_count() -> None:
    # Worker threads reply at once; the sweep of a full table runs meanwhile.
    budget = ReplyBudget(rate=1000, max_peers=8)
    assert budget.allow(("victim", 0), 1, 5.0)  # in the table, and never full again to be swept
    granted = [0] * 4
    errors: list[BaseException] = []

    def reply_from(index: int) -> None:
        try:
            for n in range(20_000):
                peer = ("victim", 0) if n % 2 else (f"forged {index}", n % 50)
                if budget.allow(peer, 1, 5.0 + n * 1e-7) and peer == ("victim", 0):
                    granted[index] += 1
        except BaseException as exc:  # pragma: no cover - what the test is for
            errors.append(exc)

    threads = [threading.Thread(target=reply_from, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert not errors
    assert len(budget) <= 8
    # The victim's own bucket: what is left of a second's burst plus what
    # 2 ms of clock refill, whatever the interleaving of the four threads.
    assert 999 <= sum(granted) <= 1001


@pytest.mark.parametrize("max_peers", [100, None], ids=["100", "default"])
def test_forged_senders_are_tracked_in_a_bounded_table_and_share_one_budget_past_it(max_peers: Optional[int]) -> None:
    budget = ReplyBudget(rate=1000) if max_peers is None else ReplyBudget(rate=1000, max_peers=max_peers)
    max_peers = max_peers or 4096
    sent = sum(1000 for n in range(10_000) if budget.allow(("10.0.0.1", n), 1000, 0.0))
    assert len(budget) == max_peers
    assert sent == (max_peers + 1) * 1000  # a full burst for each tracked peer, one more for all the others
    # Once their buckets have refilled, tracked peers are swept to make room.
    assert budget.allow(("10.0.0.2", 1), 1000, 1.0)
    assert len(budget) == 1


def test_peers_sending_at_once_keep_their_own_budget_when_the_table_is_full() -> None:
    budget = ReplyBudget(rate=1000, max_peers=2)
    assert budget.allow("a", 1000, 0.0) and budget.allow("b", 1000, 0.0)
    assert budget.allow("c", 1000, 0.5)  # a and b are active: c goes to the shared budget
    assert not budget.allow("d", 1, 0.5)
    assert not budget.allow("a", 600, 0.5)  # a's own budget is what it was
    assert budget.allow("a", 500, 0.5)


# -- the servers -----------------------------------------------------------------


def blob_dispatcher(dropped: list[Exception]) -> tuple[Dispatcher, Any]:
    dispatcher = Dispatcher()
    dispatcher.map("/dump", lambda address: ("/dump", BLOB))

    def exception_handler(packet: Any, sender: Any, exc: Exception) -> None:
        dropped.append(exc)

    return dispatcher, exception_handler


def flood(port: int, count: int) -> tuple[int, int, float]:
    """Send ``count`` requests (bounded in time) and count the replies that come back.

    Returns: replies received, their bytes, and the seconds from the first
    request to the last wait for a reply.
    """
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(0.5)
        sizes: list[int] = []

        def read() -> None:  # read as they come: a default receive queue holds only a few
            while True:
                try:
                    sizes.append(len(sock.recv(1 << 17)))
                except (socket.timeout, OSError):
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        started = time.monotonic()
        for _ in range(count):
            sock.sendto(REQUEST, ("127.0.0.1", port))
            time.sleep(0.002)  # paced, so that the server reads every request
            assert time.monotonic() - started < WAIT
        reader.join(2 * WAIT)
        assert not reader.is_alive()
        return len(sizes), sum(sizes), time.monotonic() - started


RATE = 200_000  # three 60 KB replies a second, and three more in the first burst


@pytest.mark.parametrize("kind", ["threaded", "asyncio"])
@pytest.mark.parametrize("rate", [RATE, "default", None], ids=["200 KB", "default", "unbounded"])
def test_replies_to_one_peer_stay_within_the_budget(kind: str, rate: Any) -> None:
    dropped: list[Exception] = []
    dispatcher, exception_handler = blob_dispatcher(dropped)
    count = 40
    options = {} if rate == "default" else {"max_reply_rate": rate}
    if rate == "default":
        rate = 1 << 20  # 17 replies of 60 KB in the first second's burst
    if kind == "threaded":
        server = OscServer("127.0.0.1", 0, dispatcher, exception_handler=exception_handler, **options)
        with Serving(server):
            replies, size, seconds = flood(server.server_address[1], count)
    else:
        result: list[tuple[int, int, float]] = []

        async def main() -> None:
            async with AsyncOscUdpServer(
                "127.0.0.1", 0, dispatcher, exception_handler=exception_handler, **options
            ) as server:
                loop = asyncio.get_running_loop()
                result.append(await loop.run_in_executor(None, flood, server.server_address[1], count))

        asyncio.run(asyncio.wait_for(main(), 4 * WAIT))
        ((replies, size, seconds),) = result
    reply_size = len(OscMessage("/dump", BLOB).to_datagram())
    if rate is None:
        assert (replies, dropped) == (count, [])
        return
    sent = count - len(dropped)
    assert rate // reply_size <= sent <= rate * (1 + seconds) // reply_size
    assert replies <= sent and size == replies * reply_size
    assert all(str(exc).endswith(f"past {rate} bytes a second to one peer (max_reply_rate)") for exc in dropped)
