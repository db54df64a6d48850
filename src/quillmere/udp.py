"""Sending and receiving OSC packets over UDP.

One OSC packet (a message or a bundle) travels as one UDP datagram. The server
is a socket loop around a quillmere.receiver.Receiver, which decodes, routes,
holds timed bundles and reports errors; the loop's only other work is to wake
up when a held bundle is due.
"""

from __future__ import annotations

import os
import selectors
import socket
import time
from typing import Any, Optional

try:
    from ._udp import DatagramReader, DatagramSender
except ImportError:  # built without recvmmsg(): Python's socket module reads and sends
    DatagramReader = DatagramSender = None  # type: ignore[assignment,misc]

from .exceptions import OscError
from .osc import _TYPED_VALUES, OscMessage, OscPacket, check_packet, decode_datagram, message_datagram
from .receiver import (
    Address,
    ReadDatagram,
    ErrorHandler,
    ExceptionHandler,
    PacketHandler,
    Receiver,
    format_address,
    log_handler_exception,
    report_bad_datagram,
    reply_over_budget,
)
from .replies import DEFAULT_MAX_QUEUED, SetAside, reply_in
from .reporting import DEFAULT_MAX_REPLY_RATE, ReplyBudget
from .serving import (
    DEFAULT_MAX_PENDING,
    DEFAULT_MAX_PENDING_BYTES,
    ClosesOnExit,
    DueTimer,
    ThreadedServer,
    check_pool,
)
from .sockets import (
    DEFAULT_RECEIVE_BUFFER,
    native_sockets,
    open_udp_client_socket,
    open_udp_server_socket,
    receive_buffer_size,
)
from .timing import DEFAULT_MAX_AHEAD, DEFAULT_MAX_HELD, DEFAULT_MAX_HELD_BYTES

__all__ = [
    "DEFAULT_MAX_REPLY_RATE",
    "DEFAULT_RECEIVE_BUFFER",
    "OscClient",
    "OscServer",
    "PacketHandler",
    "ErrorHandler",
    "ExceptionHandler",
    "format_address",
    "log_handler_exception",
    "report_bad_datagram",
]

# The largest payload a UDP datagram can carry over IPv4 is 65507 bytes; a
# buffer of 64 KiB never cuts a datagram short.
_MAX_DATAGRAM = 65536
# Datagrams read in one go before the server looks at its stop flag and its
# held bundles again.
_BATCH = 64


class OscClient(ClosesOnExit):
    """Sends OSC packets to one host and port over UDP, and reads what comes back.

    UDP has no connection to try, so the client picks one address: when
    ``host`` is a name that resolves to both IPv4 and IPv6 (``"localhost"``
    on many systems), it sends to the name's **IPv4** address, and to an
    IPv6 address only when the name has no IPv4 one. That reaches servers on
    127.0.0.1, on 0.0.0.0 and on ``"::"`` (dual-stack); a server listening on
    ::1 alone is reached with ``host="::1"``. ``remote_address`` tells which
    address was chosen. The socket is opened and bound to a port of its own
    on construction, so replies (from any address) can be read with
    receive() or awaited with request(); close() (or leaving a ``with``
    block) closes it.

    Args:
        host: The destination: a name, an address, a broadcast address or a
            multicast group.
        port: The destination's port.
        broadcast: Set SO_BROADCAST (IPv4), so broadcast addresses such as
            255.255.255.255 or a subnet's work.
        multicast_ttl: When ``host`` is a multicast group, how many hops the
            datagrams may go (1: the local network).
        multicast_loop: When ``host`` is a multicast group, whether receivers
            on this machine get the datagrams too.
        multicast_interface: When ``host`` is a multicast group, where the
            datagrams leave (see quillmere.sockets).
        max_queued: The most packets that request() keeps for receive()
            while it waits (the oldest dropped first, counted in
            ``dropped``).

    Raises:
        OSError: If ``host`` does not resolve or the socket cannot be set up.
        ValueError: If ``max_queued`` is below 1.
    """

    def __init__(
        self,
        host: str,
        port: int,
        *,
        broadcast: bool = True,
        multicast_ttl: int = 1,
        multicast_loop: bool = True,
        multicast_interface: Optional[str] = None,
        max_queued: int = DEFAULT_MAX_QUEUED,
    ) -> None:
        # A UDP datagram is at most 64 KiB: the count bounds the bytes.
        self._set_aside = SetAside(max_queued, max_queued * _MAX_DATAGRAM)
        self._socket, self._address = open_udp_client_socket(
            host,
            port,
            broadcast=broadcast,
            multicast_ttl=multicast_ttl,
            multicast_loop=multicast_loop,
            multicast_interface=multicast_interface,
        )
        try:
            self._socket.bind(("", 0))  # now, so that a reply has somewhere to come before the first send
        except BaseException:
            self._socket.close()
            raise
        self._sender = native_sender(self._socket, self._address)
        # What every send ends in: one call, native where this build allows.
        self._send_bytes = self._sendto if self._sender is None else self._sender.send

    @property
    def remote_address(self) -> Address:
        """The resolved address that packets are sent to."""
        return self._address

    @property
    def local_address(self) -> Address:
        """The address replies come back to."""
        return self._socket.getsockname()

    @property
    def dropped(self) -> int:
        """Packets dropped from a full queue while request() waited."""
        return self._set_aside.dropped

    def send(self, packet: OscPacket) -> None:
        """Send one OscMessage or OscBundle as one datagram.

        Raises:
            TypeError: If ``packet`` is not an OscMessage or OscBundle, or
                holds an argument that cannot be written.
            ValueError: If the packet holds a value that cannot be written.
            OSError: If the socket refuses the datagram.
        """
        self._send_bytes(check_packet(packet).to_datagram())

    def send_message(self, address: str | int, *args: Any) -> None:
        """Send one message, ``address`` with ``args`` as its arguments, as one datagram.

        The same datagram as ``send(OscMessage(address, *args))``, without
        making the message: python-osc's ``send_message(address, [1, "two"])``
        is ``send_message(address, 1, "two")`` here (a list is one OSC array).

        Raises:
            TypeError: If ``address`` is neither a str nor an int, or an
                argument is of a type that OSC cannot carry.
            ValueError: If an argument cannot be written as it is (a str
                holding a zero byte, an int beyond 64 bits); the error
                names it.
            OSError: If the socket refuses the datagram.
        """
        self._send_bytes(message_datagram(address, args))

    def send_datagram(self, data: bytes) -> None:
        """Send bytes as they are, as one datagram."""
        self._send_bytes(data)

    def _sendto(self, data: bytes) -> None:
        self._socket.sendto(data, self._address)

    def receive(self, timeout: Optional[float] = None) -> Optional[tuple[OscPacket, Address]]:
        """Return the next packet received and its sender, oldest first.

        Packets that request() set aside come first, then the socket's.

        Args:
            timeout: Seconds to wait (None: as long as it takes).

        Returns:
            ``(packet, sender)``, or None when nothing has come within
            ``timeout`` seconds.

        Raises:
            OscError: When the datagram does not decode (it is dropped; the
                next call reads on).
        """
        if self._set_aside:
            data, sender = self._set_aside.pop()
        else:
            read = self._read(None if timeout is None else time.monotonic() + timeout)
            if read is None:
                return None
            data, sender = read
        return decode_datagram(data, allow_missing_type_tags=True), sender

    def request(self, message: OscPacket, reply_address: str | int, timeout: float = 5.0) -> OscMessage:
        """Send ``message`` and return the reply: the first message whose
        address is ``reply_address`` among the packets read after the send,
        itself or inside a bundle.

        Every other packet read meanwhile (one that does not decode too) is
        kept for receive(), in order, and so is every packet that had come
        before the send: none of those is taken for the reply. The bundle
        that held the reply is not kept.

        Args:
            message: The OscMessage or OscBundle to send.
            reply_address: The address of the reply awaited.
            timeout: Seconds to wait for it.

        Raises:
            TimeoutError: When no reply came within ``timeout`` seconds.
            TypeError, ValueError, OSError: As for send().
        """
        deadline = time.monotonic() + timeout
        set_aside = self._set_aside
        # What came before the send is no reply to it: aside, unread.
        for _ in range(set_aside.max_packets):
            read = self._read(0.0)
            if read is None:
                break
            set_aside.push(*read)
        self.send(message)
        while True:
            read = self._read(deadline)
            if read is None:
                raise TimeoutError(f"no {reply_address} reply within {timeout} s")
            data, sender = read
            reply = reply_in(data, reply_address)
            if reply is not None:
                return reply
            set_aside.push(data, sender)
            if time.monotonic() >= deadline:  # a peer that never stops sending does not hold it up
                raise TimeoutError(f"no {reply_address} reply within {timeout} s")

    def _read(self, deadline: Optional[float]) -> Optional[tuple[bytes, Address]]:
        """One datagram and its sender, or None once ``deadline`` has passed."""
        sock = self._socket
        try:
            while True:
                # Past the deadline, what is there already still counts.
                sock.settimeout(None if deadline is None else max(0.0, deadline - time.monotonic()))
                try:
                    return sock.recvfrom(_MAX_DATAGRAM)
                except (socket.timeout, BlockingIOError):
                    return None
                except ConnectionResetError:
                    # An ICMP "port unreachable" for an earlier send (Windows):
                    # nothing about the datagrams to come.
                    if deadline is not None and time.monotonic() >= deadline:
                        return None
        finally:
            sock.settimeout(None)  # sends block, as before

    def close(self) -> None:
        """Close the socket."""
        if self._sender is not None:
            self._sender.close()  # before the descriptor can be reused
        self._socket.close()




class OscServer(ThreadedServer):
    """Receives OSC packets on a UDP port.

    With a Dispatcher as the handler, bundles are taken apart, a bundle timed
    for the future is held until its time without holding up reception, and
    what a handler returns is sent back to the sender from this server's
    socket, within ``max_reply_rate``. Whatever goes wrong goes to
    ``error_handler`` or ``exception_handler``, and the server goes on
    serving. Handlers run on the thread of serve_forever(), or with
    ``workers`` on a pool of worker threads.

    The socket is bound on construction, so ``server_address`` is known (and
    datagrams are queued) before serve_forever() runs. A unicast server needs
    no reuse option: a closed UDP port can be bound again at once.

    Args:
        host: The address to listen on: "" listens on all interfaces of the
            first family getaddrinfo gives (IPv4, 0.0.0.0, on most systems),
            ``"::"`` on every IPv6 and IPv4 address at once (dual-stack,
            where the system allows; IPv4 senders then appear as
            ``::ffff:a.b.c.d``), ``"::1"`` or any address as given.
        port: The port; 0 picks a free port.
        handler: A quillmere.Dispatcher, or a plain packet handler called as
            ``handler(packet, sender)`` with every OscMessage or OscBundle as
            it arrives.
        error_handler: Called as ``error_handler(data, sender, exc)`` for
            every datagram that is refused (it does not decode, holds a
            malformed address pattern, or is a bundle that cannot be held);
            by default it writes one line on stderr, at most 5 per sender
            in 10 s and 100 in all, then a line that counts the rest
            (quillmere.receiver.ServerReports).
        exception_handler: Called as ``exception_handler(packet, sender,
            exc)`` when a handler raises or its reply is refused (not a
            reply, or past ``max_reply_rate``); by default
            the exception is logged with its traceback through the
            ``quillmere`` logger, within the same bounds as the lines.
        timed_bundles: Hold bundles timed for the future until their time;
            False dispatches everything at once.
        max_held_bundles: The most bundles held at once.
        max_hold_seconds: How far ahead, in seconds, a held bundle may be
            timed: from the arrival of its datagram, however deep it is
            nested.
        max_held_bytes: The most bytes of held bundles.
        receive_buffer: The receive queue asked of the kernel (SO_RCVBUF),
            room for bursts that arrive while a handler runs; None keeps the
            system's default. The kernel may grant less (Linux caps it at
            ``net.core.rmem_max``); the ``receive_buffer`` property reads
            what was granted.
        reuse_address: With ``multicast_group``, share the port, so several
            receivers on one machine all get the group's datagrams.
        multicast_group: Join that group (IPv4 or IPv6) and bind ``port`` on
            every address of the group's family (or on ``host`` when given).
        multicast_interface: Where the group is joined (None: as the routing
            table says).
        max_reply_rate: Bytes of replies per second to one peer, in bursts
            of up to one second's worth (None: no bound). A UDP sender's
            address can be forged; this bounds what the server sends to a
            host that asked for nothing. A reply past it is dropped and
            goes to ``exception_handler``.
        workers: Run the handlers on this many worker threads, so that
            handlers that block (sleep, wait for I/O) run side by side, as
            python-osc's ThreadingOSCUDPServer does (None: on the thread of
            serve_forever(), one after another). Each datagram is decoded
            and handled on one worker: a bundle's messages run in order, one
            after another; different datagrams run in no set order, even
            from one sender. Replies go out as without workers.
        max_pending: With ``workers``, the datagrams that may wait for a
            worker or run on one; past it (or past ``max_pending_bytes``) a
            datagram is refused and goes to ``error_handler``.
        max_pending_bytes: With ``workers``, the bytes of those datagrams.

    Raises:
        OSError: If the socket cannot be opened or bound.
        ValueError: For a ``multicast_group`` that is not a multicast
            address, or a ``multicast_interface`` without one.
        TypeError: If ``handler`` is not callable.
    """

    def __init__(
        self,
        host: str,
        port: int,
        handler: Any,
        error_handler: Optional[ErrorHandler] = None,
        *,
        exception_handler: Optional[ExceptionHandler] = None,
        timed_bundles: bool = True,
        max_held_bundles: int = DEFAULT_MAX_HELD,
        max_hold_seconds: float = DEFAULT_MAX_AHEAD,
        max_held_bytes: int = DEFAULT_MAX_HELD_BYTES,
        receive_buffer: Optional[int] = DEFAULT_RECEIVE_BUFFER,
        reuse_address: bool = True,
        multicast_group: Optional[str] = None,
        multicast_interface: Optional[str] = None,
        max_reply_rate: Optional[int] = DEFAULT_MAX_REPLY_RATE,
        workers: Optional[int] = None,
        max_pending: int = DEFAULT_MAX_PENDING,
        max_pending_bytes: int = DEFAULT_MAX_PENDING_BYTES,
    ) -> None:
        check_pool(workers, max_pending, max_pending_bytes)
        self._reply_budget = None if max_reply_rate is None else ReplyBudget(max_reply_rate)
        self._socket = open_udp_server_socket(
            host,
            port,
            receive_buffer=receive_buffer,
            reuse_address=reuse_address,
            multicast_group=multicast_group,
            multicast_interface=multicast_interface,
        )
        try:
            self.receiver = Receiver(
                handler,
                error_handler,
                exception_handler=exception_handler,
                send=self._socket.sendto if self._reply_budget is None else self._send_reply,
                timed_bundles=timed_bundles,
                max_held_bundles=max_held_bundles,
                max_hold_seconds=max_hold_seconds,
                max_held_bytes=max_held_bytes,
            )
            self._start_serving()
            self._start_pool(workers, max_pending, max_pending_bytes)
        except BaseException:
            self._socket.close()
            raise
        self._reader = native_reader(self._socket)
        # Datagrams read but not yet handled when serving stopped: the next
        # serve_forever() starts with them.
        self._unhandled: list[ReadDatagram] = []

    @property
    def receive_buffer(self) -> int:
        """The receive buffer the kernel granted the socket, in bytes.

        Linux reports double the value asked, its bookkeeping included.
        """
        return receive_buffer_size(self._socket)

    @property
    def server_address(self) -> Address:
        """The address the socket is bound to, with the real port when port 0 was asked."""
        return self._socket.getsockname()

    def handle_datagram(self, data: bytes, sender: Address) -> None:
        """Handle one datagram as if it had been received from ``sender`` (on a worker, with ``workers``)."""
        (self.receiver if self._pool is None else self._pool).datagram_received(data, sender)

    def _send_reply(self, data: bytes, address: Address) -> None:
        budget = self._reply_budget
        if budget is not None and not budget.allow(address, len(data), time.monotonic()):
            raise reply_over_budget(address, budget.rate)
        self._socket.sendto(data, address)

    def _serve(self, selector: selectors.BaseSelector, poll_interval: float) -> None:
        selector.register(self._socket, selectors.EVENT_READ)
        receiver = self.receiver
        timer = receiver if self._pool is None else self._pool  # who runs the due bundles
        # The wait for a held bundle: an alarm a little before its time, then
        # a short spin on the clock (see DueWait for what that may cost).
        waiter = DueTimer(selector)
        try:
            if self._unhandled:
                self._handle_read(self._unhandled)
            while not receiver.stopping:
                due = timer.next_deadline()  # past while a due bundle is under way: read, then its next slice
                for key, _events in selector.select(waiter.timeout(due, poll_interval)):
                    if key.fileobj is self._wake_reader:
                        self._drain_wake()
                    elif key.fileobj is waiter.alarm:
                        waiter.rang()
                    elif not receiver.stopping:
                        if self._reader is None:
                            self._receive_batch()
                        else:
                            self._handle_read(self._reader.read(_BATCH, receiver._dispatcher is not None))
                if due is not None or receiver.held:
                    waiter.fire(timer, due)
        finally:
            waiter.close()

    def _handle_read(self, items: list[ReadDatagram]) -> None:
        receiver = self.receiver
        try:
            handled = (receiver if self._pool is None else self._pool).datagrams_read(items)
        except BaseException:
            # KeyboardInterrupt from a handler: what it left is kept, and what
            # ran (the item that raised too) is never run again.
            self._unhandled = items[receiver.read_position :]
            raise
        self._unhandled = items[handled:] if handled < len(items) else []

    def _receive_batch(self) -> None:
        receiver = self.receiver
        receive = self._socket.recvfrom
        handle = (receiver if self._pool is None else self._pool).datagram_received
        for _ in range(_BATCH):
            if receiver.stopping:
                return
            try:
                data, sender = receive(_MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionResetError:
                # Windows reports an ICMP "port unreachable" for an earlier send
                # this way; it says nothing about the datagrams to come.
                continue
            handle(data, sender)

    def _drop_unhandled(self) -> None:
        unhandled, self._unhandled = self._unhandled, []
        if unhandled:
            dropped = OscError("datagram dropped: the server was closed before handling it")
            for _address, _args, sender, data in unhandled:
                self.receiver._report_bad(data, sender, dropped)

    def _close_own_sockets(self) -> None:
        self._unhandled = []
        self._socket.close()


def native_reader(sock: socket.socket) -> Optional[DatagramReader]:
    """Return a native reader for a UDP socket, where this build has one (else None).

    ``QUILLMERE_NATIVE_UDP=0`` in the environment, read as each server is
    made, turns it off: the server then reads the way it does on systems
    without the native reader (macOS, Windows).
    """
    if DatagramReader is None or sock.family not in (socket.AF_INET, socket.AF_INET6):
        return None
    if os.environ.get("QUILLMERE_NATIVE_UDP") == "0":
        return None
    # With the typed value classes it reads int64 and the other typed values too.
    return DatagramReader(sock.fileno(), _BATCH, _MAX_DATAGRAM, _TYPED_VALUES)


def native_sender(sock: socket.socket, address: Address) -> Optional[DatagramSender]:
    """Return a native sender of datagrams to ``address``, where this build has
    one (else None); ``QUILLMERE_NATIVE_UDP=0`` turns it off, as for native_reader."""
    if DatagramSender is None or sock.family not in (socket.AF_INET, socket.AF_INET6) or not native_sockets():
        return None
    try:
        return DatagramSender(sock.fileno(), address)
    except ValueError:  # not a numeric address tuple: Python's socket module sends
        return None
