"""What importing the package and running a one-shot send bring in.

Each check runs in a new interpreter and looks at sys.modules, since the test
process itself has imported everything long before.
"""

import importlib.metadata
import itertools
import pathlib
import re
import shutil
import socket
import subprocess
import sys
from typing import Any

import pytest

import quillmere
from quillmere import _osc, cli
from quillmere.cli import _is_decimal_text, _is_int_text, _plain_send, build_parser

# Modules that `import quillmere` must leave for the code that uses them: the
# version lookup, the transports and what only they need. (An editable install
# runs a build check at import, which brings subprocess and selectors.)
NOT_AT_IMPORT = [
    "importlib.metadata",
    "quillmere.udp",
    "quillmere.tcp",
    "quillmere.aio",
    "quillmere.receiver",
    "quillmere.serving",
    "quillmere.sockets",
    "quillmere.cli",
    "asyncio",
    "socket",
    "logging",
    "argparse",
]

# A plain one-shot send needs the codec and a socket, nothing of the servers,
# nor argparse, json or the version.
NOT_FOR_SEND = [
    "importlib.metadata",
    "argparse",
    "json",
    "datetime",
    "asyncio",
    "logging",
    "quillmere.udp",
    "quillmere.tcp",
    "quillmere.aio",
    "quillmere.receiver",
    "quillmere.serving",
    "quillmere.reporting",
]

# What neither `import quillmere` nor a plain send loads, in the package's own
# code (the editable install's build check loads some of these itself):
# typing, inspect and dataclasses cost more to import than the package; the
# rest is what they or a module-level regex, lock or address check brought.
NOT_LOADED_BY_THE_PACKAGE = [
    "typing",
    "inspect",
    "dataclasses",
    "threading",
    "re",
    "ipaddress",
    "contextlib",
    "importlib.util",
    "subprocess",
    "ast",
    "dis",
    "tokenize",
]

# Resolving a numeric address needs neither the IDNA codec nor unicodedata.
NOT_FOR_SEND_TO_AN_ADDRESS = ["encodings.idna", "stringprep", "unicodedata", "argparse"]

_SEND_BYTES = b"/foo\x00\x00\x00\x00,isf\x00\x00\x00\x00\x00\x00\x03\xe8hi\x00\x00?\x00\x00\x00"


def _loaded_after(code: str) -> set[str]:
    """The modules loaded once ``code`` has run in a new interpreter."""
    probe = code + "\nimport sys\nprint(' '.join(sorted(sys.modules)))"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True)
    return set(result.stdout.splitlines()[-1].split())


@pytest.fixture(scope="module")
def installed_copy(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The package's sources and built modules in one directory, as a regular
    install lays them out, for an interpreter started without site: the
    modules loaded are the package's doing alone."""
    root = tmp_path_factory.mktemp("copy")
    shutil.copytree(pathlib.Path(quillmere.__file__).parent, root / "quillmere",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for built in pathlib.Path(_osc.__file__).parent.glob("_*"):
        if built.is_file():
            shutil.copy(built, root / "quillmere" / built.name)
    return root


def _loaded_in_copy(root: pathlib.Path, code: str) -> set[str]:
    probe = f"import sys\nsys.path.insert(0, {str(root)!r})\n{code}\nprint(' '.join(sorted(sys.modules)))"
    result = subprocess.run([sys.executable, "-S", "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return set(result.stdout.splitlines()[-1].split())


def test_the_package_alone_loads_none_of_the_costly_modules(installed_copy: pathlib.Path) -> None:
    loaded = _loaded_in_copy(installed_copy, "import quillmere, quillmere.osc, quillmere.values, quillmere.wire")
    assert "quillmere.pattern" in loaded and "quillmere._packets" in loaded
    assert sorted(loaded & set(NOT_LOADED_BY_THE_PACKAGE + NOT_AT_IMPORT)) == []
    # What was left for first use still works there.
    loaded = _loaded_in_copy(installed_copy, (
        "from quillmere import Int64\n"
        "try:\n    Int64(1).value = 2\nexcept AttributeError as e:\n    assert type(e).__name__ == 'FrozenInstanceError'\n"
    ))
    assert "dataclasses" in loaded


def test_the_threaded_udp_transport_leaves_inspect_and_the_asyncio_modules_unloaded(
    installed_copy: pathlib.Path,
) -> None:
    # inspect (with ast, dis and tokenize) would cost more than the receiver that asked about awaitables.
    loaded = _loaded_in_copy(installed_copy, "import quillmere.udp")
    assert "quillmere.receiver" in loaded
    assert sorted(loaded & {"inspect", "ast", "dis", "asyncio", "quillmere.aio"}) == []


@pytest.mark.parametrize("kind", ["coroutine", "types.coroutine generator", "plain generator", "__await__", "future", "int"])
def test_the_receiver_tells_awaitables_as_inspect_does(kind: str) -> None:
    import asyncio
    import inspect
    import types

    from quillmere.receiver import _is_awaitable

    async def coroutine() -> None:
        pass

    def generator() -> Any:
        yield

    def marked() -> Any:  # types.coroutine() marks this function's own code
        yield

    class Awaits:
        def __await__(self) -> Any:
            yield

    loop = asyncio.new_event_loop()
    make = {
        "coroutine": coroutine,
        "types.coroutine generator": types.coroutine(marked),
        "plain generator": generator,
        "__await__": Awaits,
        "future": loop.create_future,
        "int": lambda: 1,
    }[kind]
    value = make()
    try:
        assert _is_awaitable(value) == inspect.isawaitable(value) == (kind not in ("plain generator", "int"))
    finally:
        if hasattr(value, "close"):
            value.close()
        loop.close()


def test_a_plain_send_to_an_address_loads_no_name_machinery(installed_copy: pathlib.Path) -> None:
    for host in ("127.0.0.1", "::1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        try:
            receiver = socket.socket(family, socket.SOCK_DGRAM)
            receiver.bind((host, 0))
        except OSError:
            continue  # no IPv6 here
        with receiver:
            receiver.settimeout(10)
            port = receiver.getsockname()[1]
            loaded = _loaded_in_copy(installed_copy, (
                "from quillmere.cli import main\n"
                f"assert main(['send', '{host}', '{port}', '/foo', '1000', 'hi', '0.5']) == 0"
            ))
            assert receiver.recv(1024) == _SEND_BYTES
        assert sorted(loaded & set(NOT_LOADED_BY_THE_PACKAGE + NOT_FOR_SEND + NOT_FOR_SEND_TO_AN_ADDRESS)) == []
        if family == socket.AF_INET:
            # A dotted IPv4 address is sent to through _socket alone.
            assert "socket" not in loaded and "quillmere.sockets" not in loaded
        else:
            assert "quillmere.sockets" in loaded


def test_a_plain_send_to_an_ipv4_address_sets_what_the_client_socket_sets(monkeypatch: pytest.MonkeyPatch) -> None:
    # Broadcast allowed, as open_udp_client_socket() sets it, and the socket
    # closed; a multicast or unusual address goes through the sockets module.
    import _socket

    made: list[Any] = []

    real = _socket.socket

    class Recording:
        def __init__(self, *args: Any) -> None:
            self.sock = real(*args)
            self.options: list[tuple[int, ...]] = []
            made.append(self)

        def setsockopt(self, *option: Any) -> None:
            self.options.append(option)
            self.sock.setsockopt(*option)

        def sendto(self, *args: Any) -> int:
            return self.sock.sendto(*args)

        def close(self) -> None:
            self.sock.close()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(10)
        with monkeypatch.context() as patched:
            patched.setattr(_socket, "socket", Recording)
            assert cli._sent_to_ipv4_address(b"/x\0\0,\0\0\0", "127.0.0.1", receiver.getsockname()[1])
            for host in ("239.1.2.3", "localhost", "::1", "127.1", "1.2.3.4\0"):
                assert not cli._sent_to_ipv4_address(b"", host, 9)
        assert receiver.recv(64) == b"/x\0\0,\0\0\0"
    [sock] = made
    assert sock.options == [(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)] and sock.sock.fileno() == -1


def test_words_are_read_as_numbers_as_the_regular_expressions_read_them() -> None:
    # The words a plain send infers types from are read without re; these
    # are the expressions they replace, tried on every word of up to four
    # characters from an alphabet that covers each rule's edges.
    integer = re.compile(r"[+-]?[0-9]+\Z")
    decimal = re.compile(r"[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+(?=[eE]))(?:[eE][+-]?[0-9]+)?\Z")
    alphabet = ["0", "7", "+", "-", ".", "e", "E", "x", " ", "\n", "\u0663", "\u00b2"]
    words = ["".join(chars) for length in range(5) for chars in itertools.product(alphabet, repeat=length)]
    words += ["1.5e+10", "-.5E-3", "12.e7", "١٢", "1e3.5", "+.e1"]
    for word in words:
        assert (_is_int_text(word), _is_decimal_text(word)) == (
            integer.match(word) is not None, decimal.match(word) is not None), repr(word)


def test_import_leaves_the_version_and_the_transports_unloaded():
    loaded = _loaded_after("import quillmere")
    assert "quillmere.osc" in loaded and "quillmere.dispatch" in loaded
    assert sorted(loaded & set(NOT_AT_IMPORT)) == []


def test_version_is_the_installed_one():
    # Looked up on first use; the same through the attribute, a star import
    # and the command line.
    expected = importlib.metadata.version("quillmere")
    assert quillmere.__version__ == expected
    namespace: dict[str, object] = {}
    exec("from quillmere import *", namespace)
    assert namespace["__version__"] == expected
    result = subprocess.run([sys.executable, "-m", "quillmere", "--version"], capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout) == (0, f"quillmere {expected}\n")
    with pytest.raises(AttributeError, match="no attribute 'nonesuch'"):
        quillmere.nonesuch  # noqa: B018


def test_one_shot_send_loads_neither_parser_nor_servers():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(10)
        port = receiver.getsockname()[1]
        loaded = _loaded_after(
            "from quillmere.cli import main\n"
            f"assert main(['send', '127.0.0.1', '{port}', '/foo', '1000', 'hi', '0.5']) == 0"
        )
        assert receiver.recv(1024) == _SEND_BYTES
    assert "socket" not in loaded and "quillmere.sockets" not in loaded
    assert sorted(loaded & set(NOT_FOR_SEND)) == []


@pytest.mark.parametrize("words", [
    ["send", "127.0.0.1", "9000", "/foo"],
    ["send", "127.0.0.1", "9000", "/foo", "1000", "hi", "0.5", "true", "nil"],
    ["send", "localhost", "0", "/a", ""],
    ["send", "::1", "65535", "/a/b", "x y", "1e3"],
    ["send", "127.0.0.1", "+9000", "/foo", "1"],
    ["send", "127.0.0.1", "9_000", "/foo"],
])
def test_plain_send_reads_as_the_parser_does(words):
    # The fast path must give exactly the arguments the parser gives.
    plain = _plain_send(words)
    assert plain is not None
    parsed = vars(build_parser().parse_args(words))
    del parsed["run"], parsed["parser"]
    assert vars(plain) == parsed


@pytest.mark.parametrize("words", [
    ["send", "127.0.0.1", "9000"],  # no address: the parser's usage error
    ["send", "127.0.0.1", "port", "/foo"],  # not a port: the parser's text
    ["send", "127.0.0.1", "65536", "/foo"],
    ["send", "127.0.0.1", "-1", "/foo"],
    ["send", "127.0.0.1", "9000", "/foo", "-1"],  # a word the parser reads as it chooses
    ["send", "127.0.0.1", "9000", "/foo", "--types", "i", "1"],
    ["send", "--tcp", "127.0.0.1", "9000", "/foo"],
    ["send", "osc.udp://127.0.0.1:9000", "/foo"],
    ["send", "-h"],
    ["encode", "/foo", "1", "2"],
    ["dump", "9000", "/foo", "x"],
])
def test_plain_send_leaves_everything_else_to_the_parser(words):
    assert _plain_send(words) is None


def test_plain_send_usage_error_is_the_parsers(capsys):
    # An address that cannot be encoded: refused in the parser's words, as
    # before the fast path existed.
    from quillmere.cli import main

    assert main(["send", "127.0.0.1", "9", "/a\x00b"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: quillmere send ")
    assert "quillmere send: error: " in err
