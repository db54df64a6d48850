"""A real browser as the WebSocket peer: headless Chromium loads a page the
server's hooks serve on the same port, opens the WebSocket, sends an OSC
message the handler receives, reads the reply and reports it back in a
second OSC message. Loopback only; the browser is killed at the end."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import threading
from typing import Any

import pytest
from serving import Serving

from quillmere import Dispatcher
from quillmere.ws import OscWsServer

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
BROWSER_WAIT = 60.0  # seconds: a cold start of Chromium on a loaded machine

PAGE = b"""<!doctype html>
<html><body><script>
// OSC strings and int32s, as a page writes them without a library.
function pad(n) { return (n + 4) & ~3; }
function oscString(s) {
  const bytes = new TextEncoder().encode(s);
  const out = new Uint8Array(pad(bytes.length));
  out.set(bytes);
  return out;
}
function message(address, text, number) {
  const parts = [oscString(address), oscString(",si"), oscString(text)];
  const int = new Uint8Array(4);
  new DataView(int.buffer).setInt32(0, number);
  parts.push(int);
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
function readString(bytes, at) {
  let end = at;
  while (bytes[end] !== 0) end++;
  return [new TextDecoder().decode(bytes.subarray(at, end)), pad(end)];
}
const ws = new WebSocket("ws://" + location.host + "/osc");
ws.binaryType = "arraybuffer";
ws.onopen = () => ws.send(message("/from/browser", "hello \\u00e9", 42));
ws.onmessage = (event) => {
  const bytes = new Uint8Array(event.data);
  const [address, at] = readString(bytes, 0);
  const [tags, at2] = readString(bytes, at);
  const [text, at3] = readString(bytes, at2);
  const number = new DataView(event.data).getInt32(at3);
  ws.send(message("/browser/got", address + " " + tags + " " + text, number));
};
</script></body></html>
"""


class PageHooks:
    def __init__(self) -> None:
        self.requests: list[str] = []

    def http(self, method: str, target: str, headers: Any) -> tuple[int, list, bytes]:
        self.requests.append(target)
        if target == "/":
            return 200, [("Content-Type", "text/html; charset=utf-8")], PAGE
        return 404, [], b""

    def opened(self, peer: Any) -> None:
        pass

    def text(self, peer: Any, text: str) -> None:
        pass

    def closed(self, peer: Any) -> None:
        pass


def browser_environment() -> dict[str, str]:
    """This process's environment without what a sanitizer run preloads: a
    browser started with the sanitizer's runtime preloaded does not start."""
    dropped = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"}
    return {name: value for name, value in os.environ.items() if name not in dropped}


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_chromium_page_sends_osc_and_reads_the_reply() -> None:
    got: list[tuple[str, tuple]] = []
    done = threading.Event()
    dispatcher = Dispatcher()

    def from_browser(address: str, text: str, number: int) -> Any:
        got.append((address, (text, number)))
        return ("/reply", text.upper(), number + 1)

    def browser_got(address: str, text: str, number: int) -> None:
        got.append((address, (text, number)))
        done.set()

    dispatcher.map("/from/browser", from_browser)
    dispatcher.map("/browser/got", browser_got)
    hooks = PageHooks()
    server = OscWsServer("127.0.0.1", 0, dispatcher, hooks=hooks)
    with Serving(server, poll_interval=0.05), tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking", f"--user-data-dir={profile}",
             f"http://127.0.0.1:{server.server_address[1]}/"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=browser_environment(),
            start_new_session=True,  # its helper processes too go with the group's kill below
        )
        try:
            assert done.wait(BROWSER_WAIT), f"the page did not report back; got {got}, requests {hooks.requests}"
        finally:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait(BROWSER_WAIT)
    assert got == [
        ("/from/browser", ("hello é", 42)),
        ("/browser/got", ("/reply ,si HELLO É", 43)),
    ]
    assert hooks.requests[0] == "/"
