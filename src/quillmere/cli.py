"""The ``quillmere`` command line: encode, decode, send and dump OSC messages.

``dump`` prints one line per message in the line format of liblo's oscdump,
so that the output of the two can be compared line by line.
"""

from __future__ import annotations

# Only what every command needs is imported here: a one-shot ``send`` should
# not pay for the servers, the receiver, json or even argparse (whose first
# parser imports locale and shutil). Each command imports the rest.
import math
import struct
import sys
import time
from types import SimpleNamespace

from . import _osc
from .exceptions import OscError
from .osc import (
    _TIMETAG_IMMEDIATELY,
    OscBundle,
    OscMessage,
    OscPacket,
    decode_datagram,
)
from .pattern import AddressPattern, PatternError, is_pattern
from .values import Char, Double, Impulse, Int64, Midi, Rgba, Symbol, TimeTag
from .wire import Arg, read_message

# typing.TYPE_CHECKING without importing typing; mypy reads the name the same way.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import re
    from collections.abc import Callable, Iterator, Sequence
    from typing import Any, Optional, TypeVar, Union

    from .receiver import Address

    _Part = TypeVar("_Part", str, bytes)
    # The parsed command line: the parser's, or _plain_send's for a plain send.
    _Args = Union[argparse.Namespace, SimpleNamespace]

__all__ = ["main", "build_parser", "parse_values", "infer_value"]

PROG = "quillmere"

_INT32_MIN = -(1 << 31)
_INT32_MAX = (1 << 31) - 1

_KEYWORDS: dict[str, Any] = {"true": True, "false": False, "nil": None}
# Type tags that --types accepts, and those of them that take no value.
_TYPE_TAGS = "ihfdsSbctmrTFNI[]"
_NO_VALUE_TAGS: dict[str, Any] = {"T": True, "F": False, "N": None}
# Regular expressions of the commands that need them, compiled (and re
# imported) on first use: a plain send reads its words without them.
_TIMETAG_RE = r"([0-9a-fA-F]{8})\.([0-9a-fA-F]{8})\Z"
# Input to decode that is hex text, such as encode writes, rather than a datagram.
_HEX_TEXT_RE = rb"\s*(?:[0-9a-fA-F]{2}\s*)+\Z"
_FOUR_HEX_BYTES_RE = r"(?:0x)?([0-9a-fA-F]{8})\Z"


class UsageError(Exception):
    """A command line that names values or types that cannot be encoded."""


def terminal_text(text: str, *, json: bool = False) -> str:
    """quillmere.receiver.terminal_text, imported when first needed."""
    from .receiver import terminal_text as safe

    return safe(text, json=json)


# ---------------------------------------------------------------------------
# Values from the command line


def _is_int_text(text: str) -> bool:
    """Whether ``text`` is an integer in ASCII digits, signed or not."""
    digits = text[1:] if text[:1] in ("+", "-") else text
    return digits.isascii() and digits.isdigit()


def _is_decimal_text(text: str) -> bool:
    """Whether ``text`` is a decimal number: a point or an exponent, as in
    "0.5", ".5", "5.", "1e3" or "-2.5E-3"; ASCII digits only."""
    body = text[1:] if text[:1] in ("+", "-") else text
    if not body.isascii():
        return False
    mantissa, e, exponent = body.lower().partition("e")
    if e:
        power = exponent[1:] if exponent[:1] in ("+", "-") else exponent
        if not power.isdigit():
            return False
    whole, point, fraction = mantissa.partition(".")
    if not all(part.isdigit() for part in (whole, fraction) if part):
        return False
    if point:
        return bool(whole or fraction)
    return bool(whole) and bool(e)


def _match(pattern: str, text: str) -> re.Match[str] | None:
    import re

    return re.match(pattern, text)


def _int32(text: str) -> int:
    return _int(text, 32)


def infer_value(text: str) -> Any:
    """Return the value a command-line word stands for when no type is given.

    An integer (i; h beyond 32 bits), a decimal number (f), true/false
    (T/F), nil (N), else a string (s).

    Raises:
        UsageError: For an integer that does not fit in 64 bits.
    """
    if _is_int_text(text):
        return _int(text, 64)
    if _is_decimal_text(text):
        return float(text)
    if text in _KEYWORDS:
        return _KEYWORDS[text]
    return text


def _timetag(text: str) -> TimeTag:
    """A time tag on the command line: ``now``, ``immediately``, the
    ``seconds.fraction`` hex pair that dump prints, or Unix seconds."""
    if text == "now":
        from .record.oscdump import timetag_now

        return TimeTag(timetag_now())
    if text == "immediately":
        return TimeTag(_TIMETAG_IMMEDIATELY)
    pair = _match(_TIMETAG_RE, text)
    if pair:
        return TimeTag(int(pair.group(1), 16) << 32 | int(pair.group(2), 16))
    return TimeTag.from_seconds(float(text))


def _int(text: str, bits: int) -> int:
    if not _is_int_text(text):
        raise ValueError
    value = int(text)
    if not -(1 << (bits - 1)) <= value < 1 << (bits - 1):
        raise UsageError(f"integer {text!r} does not fit in {bits} bits")
    return value


def _hex_four_bytes(text: str) -> bytes:
    match = _match(_FOUR_HEX_BYTES_RE, text)
    if match is None:
        raise ValueError
    return bytes.fromhex(match.group(1))


# What each tag that takes a value makes of its word, and what the word must be.
_TYPED_WORDS: dict[str, tuple[Callable[[str], Any], str]] = {
    "i": (lambda text: _int(text, 32), "an integer"),
    "h": (lambda text: Int64(_int(text, 64)), "an integer"),
    "f": (float, "a number"),
    "d": (lambda text: Double(float(text)), "a number"),
    "s": (str, "text"),
    "S": (Symbol, "text"),
    "b": (bytes.fromhex, "hexadecimal bytes"),
    "c": (Char, "one character"),
    "t": (_timetag, "a time tag (now, immediately, hex seconds.fraction, or Unix seconds)"),
    "m": (lambda text: Midi(*_hex_four_bytes(text)), "a MIDI message (8 hex digits: port, status, data1, data2)"),
    "r": (lambda text: Rgba(*_hex_four_bytes(text)), "a colour (8 hex digits: red, green, blue, alpha)"),
}


def _typed_value(tag: str, text: str, position: int) -> Any:
    convert, kind = _TYPED_WORDS[tag]
    try:
        return convert(text)
    except (ValueError, TypeError):
        raise UsageError(f"value #{position} {text!r} for type {tag!r} is not {kind}") from None


def parse_values(texts: Sequence[str], types: Optional[str] = None) -> list[Any]:
    """Turn command-line words into OSC argument values.

    Without ``types`` each word's type is inferred (see infer_value). With
    ``types``, as in liblo's oscsend, each tag takes the next word, except T,
    F, N and I, which stand for their value and take none: ``--types iTs 1 x``
    gives 1, True, "x". ``[`` and ``]`` take no word either; they hold the
    values of the tags between them in an array: ``--types i[ff] 1 0.5 0.25``
    gives 1, [0.5, 0.25]. Every word must be taken by a tag.

    Args:
        texts: The words.
        types: The type tags given with ``--types``, or None.

    Returns:
        The values, ready to be a message's arguments.

    Raises:
        UsageError: For an unknown tag, unbalanced brackets, a word that is
            not a value of its tag, or words and tags that do not pair up.
    """
    if types is None:
        return [infer_value(text) for text in texts]
    values: list[Any] = []
    arrays = [values]
    remaining = iter(enumerate(texts, 1))
    for tag in types:
        if tag not in _TYPE_TAGS:
            raise UsageError(f"unknown type tag {tag!r} in --types (known: {' '.join(_TYPE_TAGS)})")
        if tag == "[":
            array: list[Any] = []
            arrays[-1].append(array)
            arrays.append(array)
        elif tag == "]":
            if len(arrays) == 1:
                raise UsageError("']' in --types closes no array")
            arrays.pop()
        elif tag == "I":
            arrays[-1].append(Impulse())
        elif tag in _NO_VALUE_TAGS:
            arrays[-1].append(_NO_VALUE_TAGS[tag])
        else:
            try:
                position, text = next(remaining)
            except StopIteration:
                raise UsageError(f"type {tag!r} in --types has no value") from None
            arrays[-1].append(_typed_value(tag, text, position))
    if len(arrays) > 1:
        raise UsageError("'[' in --types is never closed")
    extra = [text for _, text in remaining]
    if extra:
        raise UsageError(f"more values than --types takes: {' '.join(extra)}")
    return values


def _encode(address_text: str, values: list[Any], int_address: bool) -> bytes:
    address: Union[str, int]
    if int_address:
        if not _is_int_text(address_text):
            raise UsageError(f"--int-address needs an integer address, not {address_text!r}")
        address = _int32(address_text)
    else:
        address = address_text
    # A word that is not valid in the locale's encoding reaches Python as text
    # with lone surrogates, which has no UTF-8 form for an OSC string.
    for text in [address, *values]:
        if isinstance(text, str):
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:
                raise UsageError(f"{text!r} is not valid UTF-8 text") from None
    try:
        return OscMessage(address, *values).to_datagram()
    except ValueError as error:  # a value that OSC cannot carry as given, as a str holding a zero byte
        raise UsageError(str(error)) from None


# ---------------------------------------------------------------------------
# Reading a datagram as it is on the wire
#
# Type tags and exact numbers are not kept by the decoded objects (a double
# reads as a float, like a single; a blob may come back as a nested message),
# so the printers walk the datagram's bytes themselves (quillmere.wire's
# reader), after decode_datagram() has accepted it.


# ---------------------------------------------------------------------------
# dump: oscdump's line format



# The line writer lives with the recording formats (quillmere.record.oscdump);
# its names are read from there on first use, so that a plain send does not
# load it.
_FROM_OSCDUMP = {"dump_lines", "terminal_bytes"}


def __getattr__(name: str) -> Any:
    if name in _FROM_OSCDUMP:
        from .record import oscdump

        return getattr(oscdump, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# ---------------------------------------------------------------------------
# decode: a readable form, nested packets indented


_FLOAT32 = struct.Struct(">f")


def _float32_text(value: float) -> str:
    """The shortest decimal that reads back as the same single-precision float."""
    if not math.isfinite(value):
        return repr(value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        try:
            if _FLOAT32.unpack(_FLOAT32.pack(float(text)))[0] == value:
                return repr(float(text))
        except OverflowError:
            continue
    return repr(value)


def _timetag_text(tag: int) -> str:
    if tag == _TIMETAG_IMMEDIATELY:
        return "immediately"
    import datetime

    micro = (tag * 1_000_000 + (1 << 31)) >> 32
    moment = datetime.datetime(1900, 1, 1) + datetime.timedelta(microseconds=micro)
    return f"{tag >> 32:08x}.{tag & 0xFFFFFFFF:08x} {moment:%Y-%m-%dT%H:%M:%S.%f}Z"


def _decoded_value(arg: Arg, nested: list[tuple[bytes, OscPacket]], decoded: Any) -> str:
    """One argument that is not an array, as decode prints it; ``decoded`` is
    its decoded value, and a blob read as a nested packet is noted in
    ``nested`` to be printed after the message."""
    tag, value = arg.tag, arg.value
    if tag in "ih":
        return str(value)
    if tag == "f":
        return _float32_text(value)
    if tag == "d":
        return repr(value)
    if tag == "s":
        import json

        # A JSON string: what json.dumps leaves as it is of the characters
        # a terminal must not see (DEL, C1, bidi controls) is escaped too.
        return terminal_text(json.dumps(value.decode("utf-8"), ensure_ascii=False), json=True)
    if tag == "b":
        if isinstance(decoded, (OscMessage, OscBundle)):
            nested.append((value, decoded))
        return f"<{value.hex()}>"
    if tag in "TFN":
        return {"T": "true", "F": "false", "N": "nil"}[tag]
    # As dump shows them; a char as the character itself.
    if tag == "c":
        return "'" + terminal_text(chr(value)) + "'"
    if tag == "S":
        return "'" + terminal_text(bytes(value).decode("utf-8"))
    from .record.oscdump import _dump_value

    return _dump_value(arg).decode("ascii")


def decode_lines(data: bytes, packet: Optional[OscPacket] = None, indent: int = 0) -> list[str]:
    """Return the lines that ``quillmere decode`` prints for one datagram.

    A message is one line: its address, its type tag string and its values
    (numbers, strings in double quotes, true/false/nil, blobs as ``<hex>``, arrays
    in brackets). A blob that the decoder reads as a nested message or bundle
    is followed by that packet's lines, indented. A bundle is a line with its
    time tag, followed by its elements, indented.
    """
    from .record.oscdump import _dump_value, _read_bundle, _render, terminal_bytes

    if packet is None:
        packet = decode_datagram(data)
    pad = "  " * indent
    if isinstance(packet, OscBundle):
        tag, elements = _read_bundle(data)
        lines = [f"{pad}#bundle {_timetag_text(tag)}"]
        for element, inner in zip(elements, packet.contents):
            lines.extend(decode_lines(element, inner, indent + 1))
        return lines
    message = read_message(data)
    nested: list[tuple[bytes, OscPacket]] = []
    values = _render(
        message.args, lambda arg, decoded: _decoded_value(arg, nested, decoded), packet.args, " ", "[", "]"
    )
    head = [terminal_bytes(message.address).decode("utf-8"), terminal_bytes(message.type_tags).decode("utf-8")]
    lines = [pad + " ".join(head + values)]
    for blob, inner in nested:
        lines.extend(decode_lines(blob, inner, indent + 1))
    return lines


# ---------------------------------------------------------------------------
# Commands




def _error(args: _Args, message: str) -> int:
    print(terminal_text(f"{PROG} {args.command}: error: {message}"), file=sys.stderr)
    return 1


def _message_from_args(args: _Args) -> bytes:
    values = parse_values(args.values, args.types)
    return _encode(args.address, values, args.int_address)


def _write_bytes(data: bytes) -> None:
    stream = sys.stdout
    buffer = getattr(stream, "buffer", None)
    if buffer is None:  # a text-only stream, such as a StringIO put in place of stdout
        stream.write(data.decode("utf-8", "replace"))
        stream.flush()
        return
    stream.flush()
    buffer.write(data)
    buffer.flush()


def _cmd_encode(args: argparse.Namespace) -> int:
    datagram = _message_from_args(args)
    _write_bytes(datagram if args.raw else datagram.hex().encode("ascii") + b"\n")
    return 0


def _hex_text(data: bytes) -> bool:
    import re

    return re.match(_HEX_TEXT_RE, data) is not None


def _cmd_decode(args: argparse.Namespace) -> int:
    try:
        if args.file in (None, "-"):
            data = sys.stdin.buffer.read()
        else:
            with open(args.file, "rb") as stream:
                data = stream.read()
    except OSError as exc:
        return _error(args, f"cannot read {args.file}: {exc.strerror or exc}")
    if args.hex:
        try:
            data = bytes.fromhex("".join(data.decode("ascii").split()))
        except ValueError:
            return _error(args, "input is not hexadecimal")
    try:
        lines = decode_lines(data)
    except (OscError, RuntimeError) as exc:
        hint = "; it looks like hex text: add --hex" if not args.hex and _hex_text(data) else ""
        return _error(args, f"not an OSC datagram ({len(data)} bytes): {exc}{hint}")
    _write_bytes("".join(line + "\n" for line in lines).encode("utf-8"))
    return 0


def _cmd_send(args: _Args) -> int:
    datagram = _message_from_args(args)
    try:
        if getattr(args, "ws", None) is not None:
            OscWsClient = _ws_module(args).OscWsClient
            host = f"[{args.host}]" if ":" in args.host else args.host
            with OscWsClient(f"ws://{host}:{args.port}{args.ws}") as ws_client:
                ws_client.send_datagram(datagram)
        elif args.tcp:
            from .tcp import OscTcpClient

            with OscTcpClient(args.host, args.port, framing=args.framing or "size") as tcp_client:
                tcp_client.send_datagram(datagram)
        elif not _sent_to_ipv4_address(datagram, args.host, args.port):
            # One datagram, no reply awaited: the client socket alone, as
            # OscClient opens it, without the server machinery udp brings.
            from .sockets import open_udp_client_socket

            sock, address = open_udp_client_socket(args.host, args.port)
            with sock:
                sock.sendto(datagram, address)
    except OSError as exc:
        return _error(args, f"cannot send to {args.host} port {args.port}: {exc}")
    return 0


def _ws_module(args: Any) -> Any:
    """quillmere.ws, or a UsageError that names the extra it needs."""
    try:
        from . import ws
    except ImportError as exc:
        raise UsageError(f"OSC over WebSocket needs the ws extra (pip install 'quillmere[ws]'): {exc}") from None
    return ws


def _sent_to_ipv4_address(datagram: bytes, host: str, port: int) -> bool:
    """Send ``datagram`` as open_udp_client_socket() would, when ``host`` is a
    dotted IPv4 address that is not multicast (the one-shot send's usual
    case), through _socket alone: the socket module and its imports cost
    more than the rest of the send. False, sending nothing, for any other host."""
    import _socket

    try:
        _socket.inet_pton(_socket.AF_INET, host)
    except (OSError, ValueError):  # not an IPv4 address in dotted form, or a zero byte
        return False
    if int(host.split(".", 1)[0]) >= 224:
        return False  # multicast and reserved: the sockets module sets their options
    sock = _socket.socket(_socket.AF_INET, _socket.SOCK_DGRAM)
    try:
        sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_BROADCAST, 1)
        sock.sendto(datagram, (host, port))
    finally:
        sock.close()
    return True


def _ignore(packet: OscPacket, sender: Address) -> None:
    pass


def _dump_receiver(write: Callable[[bytes], None], match: Optional[str]) -> Any:
    """A Receiver that prints each message as it arrives; it works on the raw
    datagram to show type tags, time tags and blobs exactly as they are on
    the wire."""
    from .receiver import Receiver
    from .record.oscdump import dump_lines, timetag_now

    class _DumpReceiver(Receiver):
        def datagram_received(self, data: bytes, sender: Address) -> None:
            arrival = timetag_now()
            try:
                lines = dump_lines(data, arrival, match)
            except Exception as exc:  # any failure to decode; the dump goes on
                self.error_handler(data, sender, exc)
                return
            for line in lines:
                write(line)

    return _DumpReceiver(_ignore)


def _cmd_dump(args: argparse.Namespace) -> int:
    if args.match is not None and is_pattern(args.match):
        try:
            AddressPattern(args.match)
        except PatternError as exc:
            raise UsageError(f"--match {args.match!r} is not a valid OSC address pattern: {exc}") from None
    from .udp import OscServer, format_address

    server: Any
    try:
        if args.ws is not None:
            server = _ws_module(args).OscWsServer(args.host, args.port, _ignore)
        elif args.tcp:
            from .tcp import OscTcpServer

            server = OscTcpServer(args.host, args.port, _ignore, framing=args.framing or "auto")
        else:
            server = OscServer(args.host, args.port, _ignore)
    except OSError as exc:
        return _error(args, f"cannot listen on {args.host} port {args.port}: {exc}")
    server.receiver = _dump_receiver(_write_bytes, args.match)
    with server:
        try:
            print(f"{PROG} dump: listening on {format_address(server.server_address)}", file=sys.stderr, flush=True)
            server.serve_forever()
        except KeyboardInterrupt:  # Ctrl-C is the way to end a dump: a normal exit
            pass
        except BrokenPipeError:
            # The reader of our output has gone (`quillmere dump 9000 | head`):
            # nothing more to do. Point stdout at devnull so that the flush at
            # exit does not fail again.
            import os

            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
    return 0


def browse_lines(services: Sequence[Any]) -> list[str]:
    """One line per service found by mDNS: its type, instance name and URL,
    with what the network sent made safe for a terminal."""
    lines = []
    for service in services:
        kind = service.type.removesuffix(".local.")
        lines.append(f"{terminal_text(kind):<13}  {terminal_text(service.name)}  {terminal_text(service.url)}")
    return lines


def _cmd_browse(args: argparse.Namespace) -> int:
    try:
        from .query.mdns import browse
    except ImportError as exc:
        return _error(args, f"browse needs python-zeroconf (pip install 'quillmere[query]'): {exc}")
    try:
        services = browse(args.timeout, interfaces=args.interface or None, limit=args.limit)
    except (OSError, ValueError) as exc:
        return _error(args, str(exc))
    for line in browse_lines(services):
        print(line)
    return 0


def _cmd_bridge(args: argparse.Namespace) -> int:
    from .bridge import Bridge

    try:
        bridge = Bridge(args.source, args.destination, framing=args.framing, max_peers=args.max_peers)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    except ImportError as exc:
        raise UsageError(f"OSC over WebSocket needs the ws extra (pip install 'quillmere[ws]'): {exc}") from None
    except OSError as exc:
        return _error(args, f"cannot listen on {args.source}: {exc}")
    from .receiver import format_address

    with bridge:
        print(f"{PROG} bridge: listening on {format_address(bridge.server_address)}, "
              f"sending to {bridge.destination.url()}", file=sys.stderr, flush=True)
        try:
            bridge.serve_forever()
        except KeyboardInterrupt:  # Ctrl-C ends a bridge: a normal exit
            pass
    return 0


def _http_address(text: str) -> tuple[str, int]:
    """``HOST:PORT`` (``[v6]:PORT``) for --http; a bare PORT is on loopback."""
    host, colon, port_text = text.rpartition(":")
    if not colon:
        host, port_text = "127.0.0.1", text
    if not port_text.isdigit() or int(port_text) > 65535:
        raise UsageError(f"--http {text!r} is not HOST:PORT, such as 127.0.0.1:8080")
    return host.strip("[]") or "127.0.0.1", int(port_text)


def _cmd_monitor(args: argparse.Namespace) -> int:
    source = f"udp://:{args.source}" if args.source.isdigit() else args.source
    http_host, http_port = _http_address(args.http)
    try:
        from .monitor.live import Monitor

        monitor = Monitor(source, http_host, http_port, filter=args.filter or None)
    except ImportError as exc:
        raise UsageError(f"the monitor's page needs the ws extra (pip install 'quillmere[ws]'): {exc}") from None
    except ValueError as exc:  # a source that cannot be read, or a malformed filter
        raise UsageError(str(exc)) from None
    except OSError as exc:
        return _error(args, f"cannot listen: {exc}")
    from .receiver import format_address

    with monitor:
        print(f"{PROG} monitor: OSC on {monitor.source.scheme}://{format_address(monitor.source_address)}, "
              f"the page on {monitor.url}", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:  # Ctrl-C ends a monitor: a normal exit
            pass
    return 0
def _loop_count(text: str) -> int:
    import argparse

    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid count {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a count of 1 or more")
    return count


def _cmd_replay(args: argparse.Namespace) -> int:
    from .record import RecordingError
    from .record.player import Player

    if args.target.startswith("ws"):
        try:
            from .ws import client as _ws_client  # noqa: F401
        except ImportError as exc:
            raise UsageError(f"OSC over WebSocket needs the ws extra (pip install 'quillmere[ws]'): {exc}") from None
    try:
        player = Player(args.file, args.target, speed=args.speed, loop=args.loop, start=args.start,
                        bundles=False if args.bundles is None else args.bundles, framing=args.framing,
                        format=args.format, skip_other=args.skip_other)
    except RecordingError as exc:  # nothing was sent
        return _error(args, str(exc))
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    except OSError as exc:
        return _error(args, str(exc))
    with player:
        try:
            report = player.play()
        except KeyboardInterrupt:  # Ctrl-C ends a replay; what was sent is still reported
            report = player.last_report
            report.stopped = True
    print(report.summary())
    for failure in report.failures:
        print(terminal_text(f"{PROG} replay: {failure}"), file=sys.stderr)
    return 1 if report.failed else 0


def _record_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    if args.output is not None:
        suffix = args.output.lower().rpartition(".")[2]
        if suffix in ("pcapng", "pcap"):
            return "pcapng"
        if suffix in ("txt", "log", "dump"):
            return "oscdump"
    return "raw"


_RECORD_SUFFIX = {"raw": ".oscrec", "pcapng": ".pcapng", "oscdump": ".txt"}


def _cmd_record(args: argparse.Namespace) -> int:
    from .endpoints import parse_endpoint
    from .record.recorder import Recorder

    url = f"udp://:{args.source}" if args.source.isdigit() else args.source
    try:
        parse_endpoint(url)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    format = _record_format(args)
    output = args.output or time.strftime("recording-%Y%m%d-%H%M%S") + _RECORD_SUFFIX[format]
    try:
        recorder = Recorder(output, format, max_bytes=args.max_bytes, max_seconds=args.max_seconds, rotate=args.rotate,
                            max_files=args.max_files)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    except OSError as exc:
        return _error(args, f"cannot write {output}: {exc}")
    with recorder:
        try:
            server = recorder.listen(url)
        except ImportError as exc:
            raise UsageError(f"OSC over WebSocket needs the ws extra (pip install 'quillmere[ws]'): {exc}") from None
        except OSError as exc:
            return _error(args, f"cannot listen on {url}: {exc}")
        import threading

        from .receiver import format_address

        # A limit reached without --rotate ends the command.
        threading.Thread(target=lambda: (recorder.wait(), server.shutdown()), daemon=True).start()
        print(f"{PROG} record: listening on {format_address(server.server_address)}, writing {format} to "
              f"{terminal_text(output)}" + (" (numbered files)" if args.rotate else ""), file=sys.stderr, flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:  # Ctrl-C ends a recording: a normal exit
            pass
    if recorder.error is not None:
        return _error(args, f"cannot write {terminal_text(output)}: {recorder.error}")
    print(f"{PROG} record: {recorder.records} packets written to {', '.join(map(terminal_text, recorder.paths)) or 'no file'}"
          f"; {recorder.dropped} dropped, {recorder.unwritable} not held by the {format} format",
          file=sys.stderr, flush=True)
    return 0


def _byte_size(text: str) -> int:
    import argparse

    units = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    number, unit = (text[:-1], text[-1:].lower()) if text[-1:].isalpha() else (text, "")
    if unit not in units or not number.isdigit() or int(number) <= 0:
        raise argparse.ArgumentTypeError(f"invalid size {text!r} (a positive number of bytes, or with k, M or G)")
    return int(number) * units[unit]


def _positive_seconds(text: str) -> float:
    import argparse

    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid time {text!r}") from None
    if not 0 < seconds < 1e9:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return seconds


# ---------------------------------------------------------------------------
# Parser


def _port(text: str) -> int:
    import argparse

    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port {text} is not between 0 and 65535")
    return port


def _seconds(text: str) -> float:
    import argparse

    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid time {text!r}") from None
    if not 0 < seconds <= 3600:
        raise argparse.ArgumentTypeError(f"{text} is not a time between 0 and 3600 seconds")
    return seconds


def _add_message_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--types",
        metavar="TAGS",
        help="type tags, one per value as in oscsend: i (int32), h (int64), f (float32), "
        "d (float64), s (string), S (symbol), b (blob, in hex), c (char), t (time tag: now, "
        "immediately, hex seconds.fraction or Unix seconds), m (MIDI, 8 hex digits), r (RGBA, 8 hex "
        "digits); T, F, N, I (true, false, nil, impulse) take no value, nor do [ and ], which "
        "make an array of the values between them",
    )
    parser.add_argument("--int-address", action="store_true", help="encode ADDRESS as a 32-bit integer")
    parser.add_argument("address", metavar="ADDRESS", help="the OSC address, such as /synth/freq")
    parser.add_argument(
        "values",
        metavar="VALUE",
        nargs="*",
        default=[],
        help="argument values; without --types: integers are i (h beyond 32 bits), decimal numbers f, "
        "true/false T/F, nil N, anything else s (put -- before values that begin with '-' "
        "and are not numbers)",
    )


def _add_tcp_arguments(parser: argparse.ArgumentParser, default_framing: str) -> None:
    parser.add_argument("--tcp", action="store_true", help="OSC over TCP instead of UDP")
    parser.add_argument(
        "--ws",
        metavar="PATH",
        help="OSC over WebSocket instead of UDP, one binary message per packet"
        + (", requesting PATH (a ws://host:port/path URL sets it)" if default_framing == "size"
           else " (any request path; a ws://host:port URL sets it)"),
    )
    choices = ["size", "slip"] + (["auto"] if default_framing == "auto" else [])
    parser.add_argument(
        "--framing",
        choices=choices,
        help=f"with --tcp: size (OSC 1.0, a 32-bit size before each packet) or slip (OSC 1.1)"
        + (", or auto: from each connection's first byte" if default_framing == "auto" else "")
        + f"; default {default_framing}",
    )


def build_parser() -> argparse.ArgumentParser:
    """Build the parser of the command line and its commands: encode, decode, send, dump, browse, bridge, monitor,
    record and replay."""
    import argparse

    class _Version(argparse._VersionAction):
        # The installed version is read only when it is asked for.
        def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
            from . import __version__

            self.version = f"{PROG} {__version__}"
            super().__call__(parser, *args, **kwargs)

    parser = argparse.ArgumentParser(prog=PROG, description="Encode, decode, send and receive Open Sound Control (OSC 1.0) messages.")
    parser.add_argument("--version", action=_Version, version=PROG)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    encode = commands.add_parser(
        "encode",
        help="write an OSC message datagram (hex, or raw bytes with --raw)",
        description="Write the datagram of one OSC message: hex on one line, or raw bytes with --raw.",
    )
    encode.add_argument("--raw", action="store_true", help="write raw bytes instead of hex")
    _add_message_arguments(encode)
    encode.set_defaults(run=_cmd_encode, parser=encode)

    decode = commands.add_parser(
        "decode",
        help="print the message or bundle in one datagram",
        description="Read one datagram from FILE (default: standard input) and print its message or bundle.",
    )
    decode.add_argument("--hex", action="store_true", help="the input is hex text (whitespace ignored), not raw bytes")
    decode.add_argument("file", metavar="FILE", nargs="?", help="file to read; - or none: standard input")
    decode.set_defaults(run=_cmd_decode, parser=decode)

    send = commands.add_parser(
        "send",
        help="send an OSC message over UDP",
        description="Send one OSC message as a UDP datagram; values as for encode.",
    )
    send.add_argument("host", metavar="HOST", help="a name or an IPv4 or IPv6 address; or, for HOST PORT, "
                      "a URL such as osc.udp://host:9000, osc.tcp://[::1]:9000 or ws://host:9000/osc")
    send.add_argument("port", metavar="PORT", type=_port)
    _add_tcp_arguments(send, "size")
    _add_message_arguments(send)
    send.set_defaults(run=_cmd_send, parser=send)

    dump = commands.add_parser(
        "dump",
        help="print every OSC message received on a UDP port (oscdump's line format)",
        description="Print every OSC message received on a UDP port, one line each, as oscdump does. "
        "Ctrl-C ends it.",
    )
    dump.add_argument("--host", default="0.0.0.0", help="address to listen on (default: 0.0.0.0, all IPv4)")
    dump.add_argument(
        "--match",
        metavar="PATTERN",
        help="print only the messages that this OSC address or address pattern matches, "
        "as a Dispatcher mapping would (quote it for the shell: '/1/fader*')",
    )
    dump.add_argument("port", metavar="PORT", type=_port, help="port; 0 picks a free one; or, for "
                      "[--host HOST] PORT, a URL such as osc.udp://:9000, osc.tcp://:9000 or ws://:9000")
    _add_tcp_arguments(dump, "auto")
    dump.set_defaults(run=_cmd_dump, parser=dump)

    browse = commands.add_parser(
        "browse",
        help="list the OSC and OSCQuery services found by mDNS",
        description="List the OSC (_osc._udp, _osc._tcp) and OSCQuery (_oscjson._tcp) services that "
        "answer on the local network within the timeout. Needs the query extra (python-zeroconf).",
    )
    browse.add_argument("--timeout", type=_seconds, default=3.0, metavar="SECONDS", help="how long to look (default: 3)")
    browse.add_argument("--interface", action="append", metavar="NAME",
                        help="browse on this interface (a name such as eth0, or an address); repeatable; default: all")
    browse.add_argument("--limit", type=int, default=256, metavar="N", help="list at most N services (default: 256)")
    browse.set_defaults(run=_cmd_browse, parser=browse)
    bridge = commands.add_parser(
        "bridge",
        help="forward OSC packets from one transport to another, and the replies back",
        description="Serve FROM and send every packet its clients send, as it is, to TO; what TO sends "
        "back goes to the client it answers. FROM and TO are udp://HOST:PORT, tcp://HOST:PORT or "
        "ws://HOST:PORT/PATH (an empty FROM host: every IPv4 interface). Ctrl-C ends it.",
    )
    bridge.add_argument("source", metavar="FROM", help="where to listen, such as ws://:8080")
    bridge.add_argument("destination", metavar="TO", help="where to send, such as udp://127.0.0.1:57120")
    bridge.add_argument("--framing", choices=["size", "slip"], default="size",
                        help="framing of a tcp:// TO: size (OSC 1.0) or slip (OSC 1.1); default size")
    bridge.add_argument("--max-peers", type=int, default=64, metavar="N",
                        help="connections to TO at once, one per client of FROM (default 64)")
    bridge.set_defaults(run=_cmd_bridge, parser=bridge)
    monitor = commands.add_parser(
        "monitor",
        help="watch OSC traffic live on a local web page",
        description="Listen at URL (udp://HOST:PORT, tcp://HOST:PORT, ws://HOST:PORT, or a bare UDP PORT on every "
        "interface) and serve a page that shows, per address, the count, rate, last values and a plot of "
        "numeric values, and malformed datagrams in hex. Prints the page's URL; Ctrl-C ends it.",
    )
    monitor.add_argument("source", metavar="URL", help="where to listen, such as udp://:9000")
    monitor.add_argument("--http", default="127.0.0.1:0", metavar="HOST:PORT",
                         help="where to serve the page (default 127.0.0.1 on a free port)")
    monitor.add_argument("--filter", metavar="PATTERN", help="show only the addresses this OSC address pattern matches")
    monitor.set_defaults(run=_cmd_monitor, parser=monitor)
    replay = commands.add_parser(
        "replay",
        help="send a recording to a target with its original timing",
        description="Send every packet of the recording FILE to TO (udp://HOST:PORT, tcp://HOST:PORT or "
        "ws://HOST:PORT/PATH), each at its time; the file is read whole before the first is sent. At "
        "the end, print how long after its due time each packet went out. Ctrl-C ends it.",
    )
    replay.add_argument("file", metavar="FILE", help="the recording")
    replay.add_argument("target", metavar="TO", help="where to send, such as udp://127.0.0.1:9000")
    replay.add_argument("--speed", type=float, default=1.0, metavar="X",
                        help="play X times as fast as recorded (default 1)")
    replay.add_argument("--loop", type=_loop_count, nargs="?", const=True, default=False, metavar="N",
                        help="play N times, or without end when N is left out (then put it after FILE and TO)")
    replay.add_argument("--start", type=float, default=0.0, metavar="SECONDS",
                        help="begin this far into the recording (each loop too)")
    replay.add_argument("--bundles", type=float, nargs="?", const=0.01, default=None, metavar="LEAD",
                        help="wrap each packet in a bundle timed LEAD seconds after it is due "
                        "(default 0.01), for a receiver that holds timed bundles; without LEAD, put it "
                        "after FILE and TO")
    replay.add_argument("--framing", choices=["size", "slip"], default="size",
                        help="framing of a tcp:// TO: size (OSC 1.0) or slip (OSC 1.1); default size")
    replay.add_argument("--format", choices=["raw", "pcapng", "oscdump"],
                        help="the file's format (default: from its first bytes)")
    replay.add_argument("--skip-other", action="store_true",
                        help="in a capture, skip what is not OSC over UDP instead of refusing the file")
    replay.set_defaults(run=_cmd_replay, parser=replay)
    record = commands.add_parser(
        "record",
        help="write every OSC packet received to a recording file",
        description="Listen on SOURCE and write every packet received, with its arrival time and sender, "
        "to FILE: raw (every byte, the time to the nanosecond), pcapng (Wireshark and tshark read it) or "
        "oscdump (liblo's text lines, which oscsendfile replays). SOURCE is a port (UDP), or "
        "udp://HOST:PORT, tcp://HOST:PORT or ws://HOST:PORT/PATH. Ctrl-C ends it.",
    )
    record.add_argument("source", metavar="SOURCE", help="where to listen, such as 9000, udp://:9000 or tcp://127.0.0.1:9000")
    record.add_argument("-o", "--output", metavar="FILE",
                        help="the file to write (default: recording-DATE-TIME with the format's suffix)")
    record.add_argument("--format", choices=["raw", "pcapng", "oscdump"],
                        help="default: from FILE's suffix (.pcapng or .pcap: pcapng; .txt, .log or .dump: oscdump), else raw")
    record.add_argument("--max-bytes", type=_byte_size, metavar="N",
                        help="no file grows past N bytes (k, M, G: KiB, MiB, GiB)")
    record.add_argument("--max-seconds", type=_positive_seconds, metavar="S", help="a file ends S seconds after it opened")
    record.add_argument("--rotate", action="store_true",
                        help="at a limit, go on in the next numbered file (FILE-0001, FILE-0002, ...) instead of stopping")
    record.add_argument("--max-files", type=int, metavar="N",
                        help="with --rotate, keep only the last N files (the oldest is removed)")
    record.set_defaults(run=_cmd_record, parser=record)
    return parser


_URL_RE = r"osc\.(udp|tcp)://(\[[^\]/]*\]|[^:/\[\]]*):([0-9]+)/?\Z"


def parse_osc_url(text: str) -> tuple[str, str, int]:
    """Read an OSC URL, ``osc.udp://host:port`` or ``osc.tcp://host:port`` (liblo's form).

    An IPv6 host stands in brackets, an empty host means every interface.

    Returns:
        ``(protocol, host, port)``.

    Raises:
        UsageError: For anything else.
    """
    match = _match(_URL_RE, text)
    if match is None:
        raise UsageError(f"{text!r} is not an OSC URL such as osc.udp://host:9000 or osc.tcp://[::1]:9000")
    protocol, host, port_text = match.groups()
    port = int(port_text)
    if port > 65535:
        raise UsageError(f"port {port} in {text!r} is not between 0 and 65535")
    return protocol, host.strip("[]"), port


_WS_URL_RE = r"ws://(\[[^\]/]*\]|[^:/\[\]?#]*)(?::([0-9]+))?(/[^#\s]*)?\Z"


def parse_ws_url(text: str, need_host: bool = True) -> tuple[str, int, str]:
    """Read a WebSocket URL, ``ws://host:port/path`` (port 80 when left out).

    An IPv6 host stands in brackets; for dump an empty host means every
    interface.

    Returns:
        ``(host, port, path)``, path at least ``/``.

    Raises:
        UsageError: For anything else.
    """
    match = _match(_WS_URL_RE, text)
    if match is None or (need_host and not match.group(1)):
        raise UsageError(f"{text!r} is not a WebSocket URL such as ws://host:9000/osc")
    host, port_text, path = match.groups()
    port = int(port_text) if port_text else 80
    if port > 65535:
        raise UsageError(f"port {port} in {text!r} is not between 0 and 65535")
    return host.strip("[]"), port, path or "/"


# Options of send and dump that take the next word as their value.
_OPTIONS_WITH_VALUES = {"--types", "--framing", "--host", "--match", "--ws"}


def _expand_url(argv: list[str]) -> list[str]:
    """``send URL ...`` and ``dump URL`` as the plain options they stand for."""
    if len(argv) < 2 or argv[0] not in ("send", "dump"):
        return argv
    index = 1
    while index < len(argv):
        word = argv[index]
        if word in _OPTIONS_WITH_VALUES:
            index += 2
            continue
        if word == "--" or not word.startswith(("-", "osc.", "ws://")):
            break  # the first positional word is not a URL
        if word.startswith("osc."):
            protocol, host, port = parse_osc_url(word)
            if argv[0] == "send":
                words = [host, str(port)]
            else:
                words = (["--host", host] if host else []) + [str(port)]
            if protocol == "tcp":
                words.insert(0, "--tcp")
            return argv[:index] + words + argv[index + 1:]
        if word.startswith("ws://"):
            host, port, path = parse_ws_url(word, argv[0] == "send")
            if argv[0] == "send":
                words = ["--ws", path, host, str(port)]
            else:
                words = ["--ws", path] + (["--host", host] if host else []) + [str(port)]
            return argv[:index] + words + argv[index + 1:]
        index += 1
    return argv


def _plain_send(words: list[str]) -> Optional[SimpleNamespace]:
    """The arguments of ``send HOST PORT ADDRESS [VALUE...]``, as the parser
    would give them, when the words hold no option, no URL and no word that
    the parser could read otherwise; None for any other command line."""
    if len(words) < 4 or words[0] != "send" or words[1].startswith(("osc.", "ws:")):
        return None
    if any(word.startswith("-") for word in words[1:]):
        return None
    try:
        port = int(words[2])
    except ValueError:
        return None
    if not 0 <= port <= 65535:
        return None
    return SimpleNamespace(
        command="send", host=words[1], port=port, tcp=False, ws=None, framing=None, types=None, int_address=False,
        address=words[3], values=words[4:],
    )


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line.

    Args:
        argv: The words after the program's name (None: those of sys.argv).

    Returns:
        The exit status: 0 on success, 1 when a command fails, 2 for a wrong
        command line.
    """
    words = list(sys.argv[1:] if argv is None else argv)
    # The one-shot send, the command run most often from scripts, skips the
    # parser; anything it does not take plainly, or a usage error, goes to
    # the parser, which says it in its own words.
    plain = _plain_send(words)
    if plain is not None:
        try:
            return _cmd_send(plain)
        except UsageError:
            pass
        except MemoryError:
            return _error(plain, "out of memory")
    parser = build_parser()
    try:
        try:
            words = _expand_url(words)
        except UsageError as exc:
            parser.error(terminal_text(str(exc)))
        args = parser.parse_args(words)
        try:
            status: int = args.run(args)
        except UsageError as exc:
            args.parser.error(terminal_text(str(exc)))
        except MemoryError:
            # A datagram whose values take more memory than there is: the
            # objects made so far are gone by now, so this can be printed.
            return _error(args, "out of memory")
        return status
    except SystemExit as exc:  # argparse: --help, --version and usage errors
        if exc.code is None:
            return 0
        return exc.code if isinstance(exc.code, int) else 1
