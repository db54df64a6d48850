"""The Recorder: packets from servers, with their arrival time and sender, written to a file.

The serving thread only stamps each packet and queues it; a thread of the
recorder's own writes the file, so a slow disk never holds up reception. At
most ``max_pending`` bytes wait: past that a packet is dropped and counted
(``dropped``), so a flood costs that much memory and no more.

A file ends at ``max_bytes`` (no file grows past it) or ``max_seconds`` after
it was opened; the recording then stops, or, with ``rotate``, goes on in the
next numbered file. A packet that the format cannot hold (one that does not
decode, in oscdump text; one larger than a UDP datagram, in pcapng; one
larger than ``max_bytes`` on its own) is counted in ``unwritable``.
"""

from __future__ import annotations

import os
import socket
import struct
import sys
import threading
import time
from collections import deque
from functools import partial
from typing import IO, Any, Callable, Optional, Sequence

from ..receiver import Address, Receiver
from ..serving import ClosesOnExit
from ..udp import _BATCH, _MAX_DATAGRAM, OscServer
from . import FORMATS, Record

__all__ = ["Recorder", "DEFAULT_MAX_PENDING"]

DEFAULT_MAX_PENDING = 8 << 20
# The address a pcapng recording shows packets sent to when the recorder has no server.
_NO_DESTINATION = ("127.0.0.1", 0)


def _nothing(packet: Any, sender: Address) -> None:
    pass


class _Encoder:
    """One format's file header and record bytes."""

    def __init__(self, format: str, destination: Callable[[], tuple[Any, ...]]) -> None:
        if format not in FORMATS:
            raise ValueError(f"format {format!r} is not one of {', '.join(FORMATS)}")
        self.format = format
        self.destination = destination
        # record(time_ns, sender, packet) -> bytes; ValueError (or OscError)
        # when the format cannot hold the packet.
        self.record: Callable[[int, Optional[Address], bytes], bytes]
        if format == "raw":
            from . import raw

            self.header = raw.header()
            self.record = partial(raw.record_bytes, senders=raw.SenderBytes())
        elif format == "pcapng":
            from . import pcap

            self.header = pcap.section_header() + pcap.interface_header()
            self.record = self._pcapng
        else:
            self.header = b""
            self.record = self._oscdump

    def _pcapng(self, time_ns: int, sender: Optional[Address], packet: bytes) -> bytes:
        from .pcap import encode_record

        return encode_record(Record(0.0, sender, packet), self.destination(), time_ns)

    def _oscdump(self, time_ns: int, sender: Optional[Address], packet: bytes) -> bytes:
        from ..osc import _NTP_TO_UNIX
        from .oscdump import dump_lines

        seconds, nanoseconds = divmod(time_ns, 1_000_000_000)
        arrival = (seconds + _NTP_TO_UNIX) << 32 | (nanoseconds << 32) // 1_000_000_000
        return b"".join(dump_lines(packet, arrival))


def rotated_path(path: str, number: int) -> str:
    """The name of a rotating recording's file ``number``: ``rec.osc`` gives ``rec-0001.osc``."""
    stem, suffix = os.path.splitext(path)
    return f"{stem}-{number:04d}{suffix}"


class Recorder(ClosesOnExit):
    """Writes packets to a recording file as they arrive.

    Packets come from the servers it taps (tap()), from a server it opens
    itself (listen()), from a Receiver it hands out (receiver()), or from
    add().

    Args:
        path: The file to write; with ``rotate``, each file is numbered
            (``rec.osc`` gives ``rec-0001.osc``, ``rec-0002.osc``, ...).
        format: ``"raw"`` (every byte, the time to the nanosecond),
            ``"pcapng"`` or ``"oscdump"`` (text).
        max_bytes: No file grows past this size; None: no limit.
        max_seconds: A file ends this long after it was opened (the first
            when the recorder is made, each next one with its first
            packet); None: no limit.
        rotate: At a limit, go on in the next file; False: stop recording.
        max_files: With ``rotate``, keep at most this many files: opening
            one more removes the oldest. None: keep them all.
        max_pending: Bytes of packets that may wait for the writing thread;
            past it packets are dropped and counted.
        destination: Where a pcapng recording shows the packets sent to,
            ``(host, port)``; None: the address of the server tapped or
            opened (127.0.0.1 port 0 without one).
        clock: Gives the arrival time, in nanoseconds since 1970.

    Attributes:
        records: Packets written.
        dropped: Packets dropped because ``max_pending`` bytes were waiting,
            or because the recording had stopped.
        unwritable: Packets the format could not hold.
        paths: The files written so far and kept, in order.
        error: The OSError that stopped the writing thread, if one did.

    Raises:
        ValueError: For an unknown format or a limit that is not positive.
        OSError: If the file cannot be opened.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        format: str = "raw",
        *,
        max_bytes: Optional[int] = None,
        max_seconds: Optional[float] = None,
        rotate: bool = False,
        max_files: Optional[int] = None,
        max_pending: int = DEFAULT_MAX_PENDING,
        destination: Optional[tuple[Any, ...]] = None,
        clock: Callable[[], int] = time.time_ns,
    ) -> None:
        if max_bytes is not None and max_bytes <= 0:
            raise ValueError("max_bytes must be positive")
        if max_seconds is not None and max_seconds <= 0:
            raise ValueError("max_seconds must be positive")
        if max_files is not None and max_files < 1:
            raise ValueError("max_files must be at least 1")
        self.max_files = max_files
        self._number = 0
        self.path = os.fspath(path)
        self._destination = destination
        self._encoder = _Encoder(format, lambda: self._destination or _NO_DESTINATION)
        self.format = format
        self.max_bytes = max_bytes
        self.max_seconds = max_seconds
        self.rotate = rotate
        self.max_pending = max_pending
        self.clock = clock
        self.records = 0
        self.dropped = 0
        self.unwritable = 0
        self.paths: list[str] = []
        self.error: Optional[OSError] = None
        self._header = self._encoder.header
        if max_bytes is not None and max_bytes < len(self._header):
            raise ValueError(f"max_bytes {max_bytes} is smaller than the file's header ({len(self._header)} bytes)")
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._queue: deque[tuple[int, Optional[Address], bytes]] = deque()
        self._pending = 0
        self._closing = False
        self._stopped = threading.Event()
        self._servers: list[Any] = []  # the servers listen() opened
        self._accepted = 0  # packets queued, ever
        self._handled = 0  # of those, written, unwritable or dropped by the writing thread
        self._file: Optional[IO[bytes]] = None
        self._size = 0
        self._file_deadline: Optional[float] = None
        self._last_ns = 0
        self._open_file()  # now, so that a path that cannot be written fails here
        self._writer = threading.Thread(target=self._run, name="quillmere recorder", daemon=True)
        self._writer.start()

    # -- from the serving threads ---------------------------------------------------

    def add(self, data: bytes, sender: Optional[Address], time_ns: Optional[int] = None) -> bool:
        """Queue one packet to be written; False if it was dropped (and counted)."""
        if time_ns is None:
            time_ns = self.clock()
        with self._lock:
            if self._stopped.is_set() or self._pending + len(data) > self.max_pending:
                self.dropped += 1
                return False
            self._queue.append((time_ns, sender, data))
            self._pending += len(data)
            self._accepted += 1
            if len(self._queue) == 1:
                self._wake.notify()
        return True

    def _add_batch(self, items: Sequence[tuple[Any, Any, Any, bytes]], time_ns: int) -> None:
        """A native reader's batch, each item's sender and data, stamped at one time."""
        self._add_stamped([(time_ns, sender, data) for _address, _args, sender, data in items])

    def _add_stamped(self, items: list[tuple[int, Address, bytes]]) -> None:
        """``(time_ns, sender, data)`` of datagrams read in one go: queued at once, one wake-up."""
        with self._lock:
            if self._stopped.is_set():
                self.dropped += len(items)
                return
            queue = self._queue
            was_empty = not queue
            for item in items:
                if self._pending + len(item[2]) > self.max_pending:
                    self.dropped += 1
                    continue
                queue.append(item)
                self._pending += len(item[2])
                self._accepted += 1
            if was_empty and queue:
                self._wake.notify()

    def receiver(self) -> Receiver:
        """A Receiver that records every packet and does nothing else: put it
        in a server's place (``server.receiver = recorder.receiver()``)."""
        return _RecordOnly(self)

    def tap(self, server: Any, pass_on: bool = True) -> Any:
        """Record every packet that ``server`` receives from now on.

        Call it before the server serves: a TCP or WebSocket connection made
        earlier keeps the receiver it had. ``server`` is an OscServer,
        OscTcpServer or OscWsServer.

        Args:
            pass_on: Hand each packet on to the server's own receiver
                (its handlers run as before); False: record only.

        Returns:
            The server.
        """
        inner = server.receiver
        server.receiver = _Tap(self, inner) if pass_on else _RecordOnly(self, send=inner.send)
        self._set_destination(server)
        return server

    def listen(self, url: str, *, max_frame: Optional[int] = None) -> Any:
        """Open a server for ``url`` (``udp://HOST:PORT``, ``tcp://HOST:PORT``,
        ``ws://HOST:PORT/PATH``; an empty host: every IPv4 interface) that
        records what it receives, and return it, to be served
        (serve_forever()). It is closed with the recorder. On Linux a UDP
        datagram's time is the kernel's, taken as it arrived
        (``SO_TIMESTAMPNS``); elsewhere, and for TCP and WebSocket, the
        time the server read it.

        Raises:
            ValueError: For a URL that is not one of those.
            OSError: If it cannot listen.
            ImportError: For ws:// without the ws extra.
        """
        from ..endpoints import open_server, parse_endpoint
        from ..framing import DEFAULT_MAX_FRAME

        endpoint = parse_endpoint(url)
        if endpoint.scheme == "udp" and _TIMESTAMPNS is not None:
            server: Any = _StampedUdpServer(self, endpoint.host or "0.0.0.0", endpoint.port)
        else:
            server = open_server(endpoint, _nothing, max_frame=max_frame or DEFAULT_MAX_FRAME)
        server.receiver = _RecordOnly(self, send=server.receiver.send)
        self._servers.append(server)
        self._set_destination(server)
        return server

    def _set_destination(self, server: Any) -> None:
        if self._destination is None:
            address = server.server_address
            host = address[0]
            if host in ("0.0.0.0", ""):
                host = "127.0.0.1"
            elif host == "::":
                host = "::1"
            self._destination = (host, address[1])

    # -- state ----------------------------------------------------------------------

    @property
    def stopped(self) -> bool:
        """Whether the recording has stopped: a limit reached without
        ``rotate``, a write failed, or close() called."""
        return self._stopped.is_set()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait until the recording stops (see ``stopped``); False on timeout."""
        return self._stopped.wait(timeout)

    def flush(self, timeout: Optional[float] = 10.0) -> bool:
        """Wait until every packet queued so far is written; False on timeout."""
        deadline = time.monotonic() + (timeout if timeout is not None else 1e9)
        with self._lock:
            target = self._accepted
            while self._handled < target and not self._stopped.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._wake.wait(min(left, 0.05))
        return True

    def close(self) -> None:
        """Close the servers listen() opened, write what is queued and close the file."""
        for server in self._servers:
            server.close()
        with self._lock:
            self._closing = True
            self._wake.notify()
        self._writer.join()

    # -- the writing thread -----------------------------------------------------------

    def _run(self) -> None:
        try:
            while True:
                with self._lock:
                    while not self._queue and not self._closing:
                        self._wake.wait(self._timeout())
                        self._check_time()
                        if self._stopped.is_set():
                            return
                    batch = list(self._queue)
                    self._queue.clear()
                    self._pending = 0
                    closing = self._closing
                self._write(batch)
                if self._file is not None:
                    self._file.flush()
                with self._lock:
                    self._handled += len(batch)
                    self._wake.notify_all()
                if closing and not self._queue:
                    return
        except OSError as exc:
            self.error = exc
        finally:
            if self._file is not None:
                try:
                    self._file.close()  # flushes: it may fail as the writes did
                except OSError as exc:
                    self.error = self.error or exc
                self._file = None
            with self._lock:
                self._stopped.set()
                self.dropped += len(self._queue)
                self._queue.clear()
                self._pending = 0
                self._wake.notify_all()

    def _timeout(self) -> Optional[float]:
        if self._file_deadline is None:
            return None
        return max(0.0, self._file_deadline - time.monotonic())

    def _check_time(self) -> None:
        """At a file's time limit: end the file (the next opens with the next packet), or stop."""
        if self._file_deadline is not None and time.monotonic() >= self._file_deadline:
            self._end_file()

    def _end_file(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        self._file_deadline = None
        if not self.rotate:
            self._stopped.set()

    def _open_file(self) -> None:
        self._number += 1
        path = rotated_path(self.path, self._number) if self.rotate else self.path
        self._file = open(path, "wb")
        self.paths.append(path)
        if self.max_files is not None and len(self.paths) > self.max_files:
            os.remove(self.paths.pop(0))
        self._file.write(self._header)
        self._size = len(self._header)
        if self.max_seconds is not None:
            self._file_deadline = time.monotonic() + self.max_seconds

    def _write(self, batch: list[tuple[int, Optional[Address], bytes]]) -> None:
        encode = self._encoder.record
        room = None if self.max_bytes is None else self.max_bytes - len(self._header)
        out: list[bytes] = []  # written to the file at once, at the batch's end or the file's
        written = 0
        last_ns = self._last_ns
        try:
            for index, (time_ns, sender, packet) in enumerate(batch):
                if self._file_deadline is not None and time.monotonic() >= self._file_deadline:
                    self._put(out)
                    self._end_file()
                if self._stopped.is_set():
                    with self._lock:
                        self.dropped += len(batch) - index
                    return
                # The clock may step back; a recording's times never do.
                if time_ns < last_ns:
                    time_ns = last_ns
                try:
                    data = encode(time_ns, sender, packet)
                except Exception:  # not held by the format: a packet that does not decode, or too large
                    self.unwritable += 1
                    continue
                if room is not None and len(data) > room:
                    self.unwritable += 1
                    continue
                if self._file is None:
                    self._open_file()
                elif self.max_bytes is not None and self._size + len(data) > self.max_bytes:
                    self._put(out)
                    self._end_file()
                    if self._stopped.is_set():
                        with self._lock:
                            self.dropped += len(batch) - index
                        return
                    self._open_file()
                out.append(data)
                self._size += len(data)
                last_ns = time_ns
                written += 1
        finally:
            self._put(out)
            self._last_ns = last_ns
            self.records += written

    def _put(self, out: list[bytes]) -> None:
        if out:
            assert self._file is not None
            self._file.write(b"".join(out))
            out.clear()


class _RecordOnly(Receiver):
    """A server's receiver that records each packet, undecoded, and does nothing else."""

    def __init__(self, recorder: Recorder, send: Any = None) -> None:
        super().__init__(_nothing, send=send)
        self._recorder = recorder

    def datagram_received(self, data: bytes, sender: Address) -> None:
        self._recorder.add(data, sender)

    def datagrams_read(self, items: Sequence[Any], start: int = 0) -> int:
        self._recorder._add_batch(items[start:] if start else items, self._recorder.clock())
        return len(items)


class _Tap:
    """A server's receiver in front of its own: each packet is recorded, then
    handed on. Everything else the server asks of its receiver goes to the
    one behind."""

    def __init__(self, recorder: Recorder, inner: Receiver) -> None:
        object.__setattr__(self, "_recorder", recorder)
        object.__setattr__(self, "_inner", inner)

    def datagram_received(self, data: bytes, sender: Address) -> None:
        self._recorder.add(data, sender)
        self._inner.datagram_received(data, sender)

    def datagrams_read(self, items: Sequence[Any], start: int = 0) -> int:
        # Recorded once each, when they are handed on: a batch cut short by a
        # stop comes back later from where it was cut.
        time_ns = self._recorder.clock()
        inner = self._inner
        handled = start
        try:
            handled = int(inner.datagrams_read(items, start))
        except BaseException:
            handled = inner.read_position
            raise
        finally:
            self._recorder._add_batch(items[start:handled], time_ns)
        return handled

    def __getattr__(self, name: str) -> Any:
        return getattr(self._inner, name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._inner, name, value)


# The kernel's arrival time of each datagram, where the platform gives it.
_TIMESTAMPNS: Optional[int] = getattr(socket, "SO_TIMESTAMPNS", 35 if sys.platform.startswith("linux") else None)
if not hasattr(socket.socket, "recvmsg"):
    _TIMESTAMPNS = None
_TIMESPEC = {16: struct.Struct("@qq"), 8: struct.Struct("@ii")}


class _StampedUdpServer(OscServer):
    """listen()'s UDP server: each datagram is read with the time the kernel
    took as it arrived. It reads with recvmsg() in Python in place of the
    native batch reader, as a recording wants exact times more than the
    last microsecond per datagram."""

    def __init__(self, recorder: Recorder, host: str, port: int) -> None:
        super().__init__(host, port, _nothing)
        self._recorder = recorder
        self._reader = None
        assert _TIMESTAMPNS is not None
        self._socket.setsockopt(socket.SOL_SOCKET, _TIMESTAMPNS, 1)

    def _receive_batch(self) -> None:
        receive = self._socket.recvmsg
        clock = self._recorder.clock
        receiver = self.receiver
        read: list[tuple[int, Address, bytes]] = []
        try:
            for _ in range(_BATCH):
                if receiver.stopping:
                    return
                try:
                    data, ancillary, _flags, sender = receive(_MAX_DATAGRAM, 64)
                except (BlockingIOError, InterruptedError):
                    return
                except ConnectionResetError:
                    continue
                stamp = None
                for level, kind, value in ancillary:
                    if kind == _TIMESTAMPNS and level == socket.SOL_SOCKET and len(value) in _TIMESPEC:
                        seconds, nanoseconds = _TIMESPEC[len(value)].unpack(value)
                        stamp = seconds * 1_000_000_000 + nanoseconds
                read.append((clock() if stamp is None else stamp, sender, data))
        finally:
            if read:
                self._recorder._add_stamped(read)
