"""A server running on its own thread for the duration of a test."""

from __future__ import annotations

import threading

from quillmere.udp import OscServer

WAIT = 5.0  # seconds; every wait in these tests is bounded by this


class Serving:
    """A server running serve_forever() on its own thread; stopped and joined on exit."""

    def __init__(self, server: OscServer, poll_interval: float = 0.5) -> None:
        self.server = server
        self.failure: list[BaseException] = []
        self.thread = threading.Thread(target=self._run, args=(poll_interval,), daemon=True)

    def _run(self, poll_interval: float) -> None:
        try:
            self.server.serve_forever(poll_interval)
        except BaseException as exc:  # kept for the test to look at
            self.failure.append(exc)

    def __enter__(self) -> Serving:
        self.thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            self.server.close()
        finally:
            self.thread.join(WAIT)
        assert not self.thread.is_alive(), "serve_forever() did not return"
