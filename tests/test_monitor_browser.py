"""The monitor's page in headless Chromium: it loads, connects its
WebSocket and shows what arrives over UDP: rows with their counts, plots of
a fader and an accelerometer drawn on canvas, addresses from the wire as
text, a malformed datagram in hex; its filter box and Pause button work. Chromium is driven over its DevTools
protocol on loopback; the screenshot it takes is the one in the docs
(written there with QUILLMERE_UPDATE_SCREENSHOT=1)."""

from __future__ import annotations

import base64
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path
from typing import Any

import pytest

from quillmere import OscMessage

pytest.importorskip("h11")
websockets_sync = pytest.importorskip("websockets.sync.client")

from quillmere.monitor.live import Monitor  # noqa: E402
from test_ws_browser import BROWSER_WAIT, CHROMIUM, browser_environment  # noqa: E402

SCREENSHOT = Path(__file__).resolve().parent.parent / "docs" / "img" / "monitor.png"
RATE = 60  # messages per second per stream, as a fader and a sensor send them
MAX_SENDS = RATE * 60
UPDATE = os.environ.get("QUILLMERE_UPDATE_SCREENSHOT") == "1"  # the feeder's bound, whatever happens


def feed(address: Any, stop: threading.Event) -> None:
    """A fader moved by hand and an accelerometer, with a few other addresses around them."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        send = lambda packet: sock.sendto(packet, address)  # noqa: E731
        send(OscMessage("/scene/name", "intro \u00e9").to_datagram())
        send(OscMessage("/label\x1b[31m", "red?").to_datagram())
        send(b"\x00\x01garbage that is not OSC")
        for i in range(MAX_SENDS):
            if stop.is_set():
                return
            t = i / RATE
            fader = min(1.0, max(0.0, 0.5 + 0.45 * math.sin(t * 0.9) + 0.05 * math.sin(t * 7)))
            send(OscMessage("/mixer/1/fader", fader).to_datagram())
            send(OscMessage("/sensor/accel", math.sin(t * 3), math.cos(t * 2.1) * 0.7,
                            0.98 + 0.1 * math.sin(t * 11)).to_datagram())
            if i % RATE == 0:
                send(OscMessage("/mixer/1/mute", i // RATE % 2).to_datagram())
            stop.wait(1 / RATE)


def devtools_page(profile: str, deadline: float) -> str:
    """The DevTools WebSocket URL of the page of a Chromium started with --remote-debugging-port=0."""
    active = Path(profile) / "DevToolsActivePort"
    # The file appears before Chromium has written its port into it.
    while not (active.exists() and "\n" in active.read_text()):
        assert time.monotonic() < deadline, "Chromium did not open its DevTools port"
        time.sleep(0.1)
    port = int(active.read_text().split()[0])
    while True:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=BROWSER_WAIT) as response:
            pages = [t for t in json.load(response) if t["type"] == "page"]
        if pages:
            return str(pages[0]["webSocketDebuggerUrl"])
        assert time.monotonic() < deadline, "Chromium opened no page"
        time.sleep(0.1)


class DevTools:
    """Calls over a page's DevTools WebSocket."""

    def __init__(self, ws: Any) -> None:
        self.ws = ws
        self.next_id = 0

    def call(self, method: str, **params: Any) -> Any:
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.recv(timeout=BROWSER_WAIT))
            if reply.get("id") == self.next_id:
                assert "error" not in reply, reply
                return reply["result"]

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")


# What the test reads off the page: each row's cells as text, and how many
# pixels of its plot differ from the background.
READ_PAGE = """(() => Array.from(document.querySelectorAll('#rows tr')).map((tr) => {
  const canvas = tr.querySelector('canvas');
  let drawn = 0;
  if (canvas) {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 0; i < data.length; i += 4) if (data[i] !== 0xfa || data[i + 1] !== 0xfb) drawn++;
  }
  return {cells: Array.from(tr.cells).map((td) => td.textContent), drawn: drawn};
}))()"""


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_chromium_shows_counts_plots_and_escaped_text() -> None:
    stop = threading.Event()
    with Monitor("udp://127.0.0.1:0") as monitor, \
            tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        feeder = threading.Thread(target=feed, args=(monitor.source_address, stop), daemon=True)
        feeder.start()
        browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking", "--hide-scrollbars",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--window-size=1280,560",
             f"--user-data-dir={profile}", monitor.url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=browser_environment(), start_new_session=True,
        )
        try:
            deadline = time.monotonic() + BROWSER_WAIT
            with websockets_sync.connect(devtools_page(profile, deadline), open_timeout=BROWSER_WAIT,
                                         max_size=64 << 20) as ws:
                page = DevTools(ws)
                rows: dict[str, Any] = {}
                seconds = 11 if UPDATE else 4  # the docs' picture shows the plots' whole window
                # Wait until the plots hold some seconds of movement.
                while time.monotonic() < deadline:
                    rows = {row["cells"][0]: row for row in page.evaluate(READ_PAGE) or []}
                    fader = rows.get("/mixer/1/fader")
                    if fader is not None and int(fader["cells"][1]) >= RATE * seconds and "/sensor/accel" in rows:
                        break
                    time.sleep(0.2)
                else:
                    pytest.fail(f"the page did not show the streams; it shows {rows}")
                shot = base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"])
                bad = page.evaluate("document.getElementById('bad').textContent")
                # The page's own controls: a filter typed in, then Pause and Resume.
                page.evaluate("const box = document.getElementById('filter'); box.value = '/sensor/*';"
                              "box.dispatchEvent(new Event('change'))")
                while time.monotonic() < deadline:
                    filtered = [row["cells"][0] for row in page.evaluate(READ_PAGE)]
                    if filtered == ["/sensor/accel"]:
                        break
                    time.sleep(0.1)
                else:
                    pytest.fail(f"the filter did not take: {filtered}")
                page.evaluate("document.getElementById('pause').click()")
                time.sleep(0.5)  # snapshots on their way when it was pressed
                frozen = page.evaluate("[document.body.dataset.snapshots, document.querySelector('#rows td.count')"
                                       ".textContent]")
                time.sleep(1.0)
                assert page.evaluate("[document.body.dataset.snapshots, document.querySelector('#rows td.count')"
                                     ".textContent]") == frozen
                assert [p.paused for p in monitor.hooks._pages.values()] == [True]
                page.evaluate("document.getElementById('pause').click()")
                while time.monotonic() < deadline:
                    if page.evaluate("document.body.dataset.snapshots") != frozen[0]:
                        break
                    time.sleep(0.1)
                else:
                    pytest.fail("the page did not resume")
        finally:
            stop.set()
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait(BROWSER_WAIT)
            feeder.join(BROWSER_WAIT)
    # address, count, rate, last, types, values, plot, sender
    fader, accel = rows["/mixer/1/fader"], rows["/sensor/accel"]
    assert fader["cells"][4] == "f" and accel["cells"][4] == "fff"
    assert 0.8 * RATE <= float(fader["cells"][2]) <= 1.2 * RATE
    assert len(accel["cells"][5].split()) == 3
    assert fader["drawn"] > 200 and accel["drawn"] > 200  # the plots are drawn
    assert rows["/scene/name"]["cells"][5] == '"intro \u00e9"'
    assert "/label\\x1b[31m" in rows  # the escape shown, not obeyed
    assert rows["/mixer/1/mute"]["drawn"] > 0
    assert "25 bytes: neither a message nor a bundle" in bad and "00 01 67 61 72 62 61 67 65" in bad
    assert shot[:8] == b"\x89PNG\r\n\x1a\n" and len(shot) > 10_000
    if UPDATE:
        SCREENSHOT.parent.mkdir(exist_ok=True)
        SCREENSHOT.write_bytes(shot)
