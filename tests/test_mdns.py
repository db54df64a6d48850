"""mDNS advertisement and browsing.

The network tests run every responder and browser in network namespaces
made for the test (tests/netns.py), joined by a bridge: nothing reaches the
host's own network.
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import re
from types import SimpleNamespace

import pytest

pytest.importorskip("zeroconf")

from quillmere.query.mdns import (  # noqa: E402
    OSC_TCP,
    OSC_UDP,
    OSCJSON_TCP,
    Advertisement,
    Browser,
    Link,
    announcement_links,
    instance_label,
)

import netns  # noqa: E402

# ---------------------------------------------------------------------------
# Where a server is announced, and under which name (no network)


def _adapter(name: str, *ips: tuple[object, int]) -> SimpleNamespace:
    return SimpleNamespace(name=name, ips=[SimpleNamespace(ip=ip, network_prefix=prefix) for ip, prefix in ips])


ADAPTERS = [
    _adapter("lo", ("127.0.0.1", 8), (("::1", 0, 0), 128)),
    _adapter("eth0", ("192.168.1.5", 24), (("fe80::1", 0, 2), 64)),
    _adapter("wlan0", ("10.0.0.7", 16), ("10.0.0.8", 16)),
    _adapter("v6only", (("fd00::9", 0, 0), 64)),
]


@pytest.mark.parametrize(
    "host, interfaces, links",
    [
        # Every address: each interface but loopback, with its own addresses.
        ("0.0.0.0", None, [Link("eth0", ("192.168.1.5",)), Link("wlan0", ("10.0.0.7", "10.0.0.8"))]),
        ("", ["wlan0"], [Link("wlan0", ("10.0.0.7", "10.0.0.8"))]),
        ("0.0.0.0", ["192.168.1.5"], [Link("eth0", ("192.168.1.5",))]),
        # Loopback is announced only when asked for by name.
        ("0.0.0.0", ["lo", "eth0"], [Link("lo", ("127.0.0.1",)), Link("eth0", ("192.168.1.5",))]),
        # A server on loopback: loopback only, with the address it listens on.
        ("127.0.0.1", None, [Link("lo", ("127.0.0.1",))]),
        ("127.0.0.2", None, [Link("lo", ("127.0.0.2",))]),
        ("localhost", ["lo"], [Link("lo", ("127.0.0.1",))]),
        # A server on one address: the interface that has it, that address only.
        ("10.0.0.8", None, [Link("wlan0", ("10.0.0.8",))]),
    ],
)
def test_announced_where_the_server_can_be_reached(host: str, interfaces: list[str] | None, links: list[Link]) -> None:
    assert announcement_links(host, interfaces, ADAPTERS) == links


@pytest.mark.parametrize(
    "host, interfaces, message",
    [
        ("127.0.0.1", ["eth0"], "from this host only"),
        ("10.0.0.8", ["eth0"], "no interface"),
        ("0.0.0.0", ["eth9"], "no such interface: eth9"),
        ("192.168.9.9", None, "not an address of this host"),
        ("synth.local", None, "not an IPv4 address"),
        ("::", None, "only servers on IPv4"),
        ("0.0.0.0", ["v6only"], "no interface"),
    ],
)
def test_announcement_refused_where_the_server_cannot_be_reached(host: str, interfaces: list[str] | None, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        announcement_links(host, interfaces, ADAPTERS)


@pytest.mark.parametrize(
    "name, number, label",
    [
        ("Synth", 1, "Synth"),
        ("Synth", 2, "Synth (2)"),
        ("x" * 70, 1, "x" * 63),
        ("x" * 70, 12, "x" * 58 + " (12)"),
        # Cut at 63 bytes, never inside a character (é is two bytes).
        ("é" * 40, 1, "é" * 31),
        ("é" * 40, 3, "é" * 29 + " (3)"),
    ],
)
def test_instance_label(name: str, number: int, label: str) -> None:
    assert instance_label(name, number) == label
    assert len(label.encode()) <= 63


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": "", "osc_port": 9000}, "needs a name"),
        ({"name": "Synth"}, "nothing to announce"),
        ({"name": "Synth", "osc_port": 9000, "osc_transport": "SCTP"}, "'UDP' or 'TCP'"),
        ({"name": "Synth", "osc_port": 0}, "between 1 and 65535"),
        ({"name": "Synth", "http_port": 70000}, "between 1 and 65535"),
    ],
)
def test_advertisement_arguments(kwargs: dict, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        Advertisement(**kwargs)


def test_host_name_is_new_for_each_advertisement() -> None:
    from quillmere.query.mdns import _host_label

    first, second = _host_label("Synth (2)"), _host_label("Synth (2)")
    assert re.fullmatch(r"Synth--2-[0-9a-f]{6}\.local\.", first)
    assert first != second
    assert re.fullmatch(r"osc-[0-9a-f]{6}\.local\.", _host_label("¿?"))


def test_browser_limit_must_be_positive() -> None:
    with pytest.raises(ValueError, match="at least 1"):
        Browser(limit=0)


# ---------------------------------------------------------------------------
# On a network of namespaces

_skip_reason = netns.unavailable()
needs_netns = pytest.mark.skipif(_skip_reason is not None, reason=f"no network namespaces: {_skip_reason}")

# Announces; prints what it announced; withdraws when its stdin closes.
ADVERTISE = """
import json, sys
from quillmere.query.mdns import Advertisement
with Advertisement(**json.loads(sys.argv[1])) as ad:
    print(json.dumps({"instance": ad.instance, "pinned": ad.pinned,
                      "links": [[l.interface, list(l.addresses)] for l in ad.links]}), flush=True)
    sys.stdin.read()
ad.close()  # a second close does nothing
print(json.dumps({"closed": True}), flush=True)
"""

# Prints every service that comes and goes, until its stdin closes.
BROWSE = """
import json, sys
from quillmere.query.mdns import Browser
def report(kind, s):
    print(json.dumps({"event": kind, "name": s.name, "type": s.type, "port": s.port,
                      "addresses": list(s.addresses), "txt": s.txt, "url": s.url}), flush=True)
with Browser(**json.loads(sys.argv[1]), on_change=report) as browser:
    print(json.dumps({"ready": True}), flush=True)
    sys.stdin.read()
    print(json.dumps({"count": len(browser.services)}), flush=True)
"""

# A process that has joined the mDNS group on eth0 and answers nothing, as a
# system's own responder (Avahi) would: multicast that arrives on eth0 is
# then delivered to every socket on port 5353 that does not refuse it.
JOIN_GROUP = """
import sys
from zeroconf import Zeroconf, IPVersion
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
print('{"joined": true}', flush=True)
sys.stdin.read()
zc.close()
"""

# One legacy unicast query (from a port other than 5353, which asks for a
# unicast answer) for OSCQuery services, to the group or to one address.
LEGACY_QUERY = """
import json, socket, sys
from zeroconf import DNSIncoming, DNSOutgoing, DNSQuestion
from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_PTR
out = DNSOutgoing(_FLAGS_QR_QUERY, multicast=False, id_=0x1234)
out.add_question(DNSQuestion("_oscjson._tcp.local.", _TYPE_PTR, _CLASS_IN))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[2]))
s.settimeout(0.5)
answers = []
for _ in range(4):
    s.sendto(out.packets()[0], (sys.argv[1], 5353))
    try:
        data, _ = s.recvfrom(9000)
    except socket.timeout:
        continue
    answers = [str(r) for r in DNSIncoming(data).answers()]
    break
print(json.dumps({"answers": answers}), flush=True)
"""


# What python-oscquery does: zeroconf on the loopback address only.
PLAIN_LOOPBACK_RESPONDER = """
import sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
zc.register_service(ServiceInfo("_oscjson._tcp.local.", "Plain._oscjson._tcp.local.", port=9001,
                                server="plain.local.", parsed_addresses=["127.0.0.1"]))
print('{"registered": true}', flush=True)
sys.stdin.read()
zc.close()
"""


def _events(browser: netns.Peer, count: int, timeout: float = 15.0) -> list[dict]:
    return [browser.expect(timeout) for _ in range(count)]


def _start_browser(lan: netns.Lan, index: int, **kwargs: object) -> netns.Peer:
    browser = lan.run(index, BROWSE, json.dumps(kwargs))
    assert browser.expect() == {"ready": True}
    return browser


@pytest.fixture
def lan3():
    with netns.Lan(3) as lan:
        yield lan


@needs_netns
def test_announced_and_found_across_namespaces_then_withdrawn(lan3: netns.Lan) -> None:
    browser = _start_browser(lan3, 1)
    ad = lan3.run(0, ADVERTISE, json.dumps({"name": "Synth", "osc_port": 9000, "http_port": 9001, "txt": {"app": "test"}}))
    announced = ad.expect(15)
    assert announced == {"instance": "Synth", "pinned": True, "links": [["eth0", [lan3.addresses[0]]]]}
    found = {event["type"]: event for event in _events(browser, 2)}
    address = lan3.addresses[0]
    assert found[OSCJSON_TCP] == {
        "event": "added", "name": "Synth", "type": OSCJSON_TCP, "port": 9001, "addresses": [address],
        "txt": {"txtvers": "1", "app": "test"}, "url": f"http://{address}:9001",
    }
    assert found[OSC_UDP]["port"] == 9000
    assert found[OSC_UDP]["url"] == f"osc.udp://{address}:9000"

    # Closed: goodbye packets, and the browser sees both go.
    assert ad.stop() == 0
    assert ad.rest() == [{"closed": True}]
    gone = _events(browser, 2)
    assert sorted((e["event"], e["type"]) for e in gone) == [("removed", OSC_UDP), ("removed", OSCJSON_TCP)]
    browser.stop()


@needs_netns
def test_loopback_server_is_announced_on_loopback_only(lan3: netns.Lan) -> None:
    # The namespace's eth0 has the group joined by another process, as on a
    # desktop with Avahi: the loopback responder must still not answer there.
    joined = lan3.run(0, JOIN_GROUP, lan3.addresses[0])
    assert joined.expect() == {"joined": True}
    here = _start_browser(lan3, 0)
    there = _start_browser(lan3, 1)
    ad = lan3.run(0, ADVERTISE, json.dumps({"name": "Local", "http_port": 9001, "host": "127.0.0.1"}))
    assert ad.expect(15) == {"instance": "Local", "pinned": True, "links": [["lo", ["127.0.0.1"]]]}

    # Found on this host, with the loopback address...
    event = here.expect(15)
    assert (event["event"], event["name"], event["addresses"]) == ("added", "Local", ["127.0.0.1"])
    # ... but not from another host, by multicast or by legacy unicast queries.
    for target in ("224.0.0.251", lan3.addresses[0]):
        query = lan3.run(1, LEGACY_QUERY, target, lan3.addresses[1])
        assert query.expect(15) == {"answers": []}
    there.stop()
    assert there.rest() == [{"count": 0}]

    # The control: zeroconf left on its own, asked for loopback, answers the
    # same unicast query from another host with 127.0.0.1.
    plain = lan3.run(0, PLAIN_LOOPBACK_RESPONDER)
    assert plain.expect(15) == {"registered": True}
    query = lan3.run(1, LEGACY_QUERY, "224.0.0.251", lan3.addresses[1])
    answers = query.expect(15)["answers"]
    assert any("Plain._oscjson._tcp.local." in a for a in answers)
    assert any("data=127.0.0.1" in a for a in answers)


@needs_netns
def test_same_name_on_two_hosts_both_announced_one_renamed(lan3: netns.Lan) -> None:
    browser = _start_browser(lan3, 2, types=[OSCJSON_TCP, OSC_TCP])
    first = lan3.run(0, ADVERTISE, json.dumps({"name": "Synth", "osc_port": 9000, "osc_transport": "TCP", "http_port": 9001}))
    assert first.expect(15)["instance"] == "Synth"
    second = lan3.run(1, ADVERTISE, json.dumps({"name": "Synth", "osc_port": 9000, "osc_transport": "TCP", "http_port": 9001}))
    # Both services of the second take the same new name.
    assert second.expect(15)["instance"] == "Synth (2)"
    found = {(e["type"], e["name"]): e["addresses"] for e in _events(browser, 4)}
    assert found == {
        (OSCJSON_TCP, "Synth"): [lan3.addresses[0]],
        (OSC_TCP, "Synth"): [lan3.addresses[0]],
        (OSCJSON_TCP, "Synth (2)"): [lan3.addresses[1]],
        (OSC_TCP, "Synth (2)"): [lan3.addresses[1]],
    }
    browser.stop()


# python-oscquery's own browser (zeroconf's ServiceBrowser and
# get_service_info), as its users run it.
OSCQUERY_BROWSER = """
import json, sys, time
from pythonoscquery.osc_query_browser import OSCQueryBrowser
browser = OSCQueryBrowser()
deadline = time.monotonic() + 15
found = []
while time.monotonic() < deadline and not found:
    time.sleep(0.1)
    found = [(s.name, s.port, s.parsed_addresses()) for s in browser.get_discovered_oscquery() if s]
osc = [(s.name, s.port) for s in browser.get_discovered_osc() if s]
print(json.dumps({"oscquery": found, "osc": osc}), flush=True)
browser.zc.close()
"""


@needs_netns
def test_python_oscquery_browser_finds_ours(lan3: netns.Lan) -> None:
    pytest.importorskip("pythonoscquery")
    ad = lan3.run(0, ADVERTISE, json.dumps({"name": "Avatar App", "osc_port": 9000, "http_port": 9001}))
    ad.expect(15)
    peer = lan3.run(1, OSCQUERY_BROWSER)
    result = peer.expect(25)
    assert result["oscquery"] == [["Avatar App._oscjson._tcp.local.", 9001, [lan3.addresses[0]]]]
    assert result["osc"] in ([], [["Avatar App._osc._udp.local.", 9000]])


# A responder written by hand: it answers every query for OSCQuery services
# with three instances whose SRV, TXT and A records stand in the answer, the
# authority and the additional section; and, asked for a flood, announces
# that many names in as few messages as fit.
RAW_RESPONDER = """
import json, socket, struct, sys
from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSService, DNSText
from zeroconf.const import _CLASS_IN, _CLASS_UNIQUE, _FLAGS_AA, _FLAGS_QR_RESPONSE, _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT
TYPE = "_oscjson._tcp.local."
address, flood = sys.argv[1], int(sys.argv[2])
def records(name, port):
    instance, host = f"{name}.{TYPE}", f"{name.lower()}-raw.local."
    return (DNSPointer(TYPE, _TYPE_PTR, _CLASS_IN, 4500, instance),
            [DNSService(instance, _TYPE_SRV, _CLASS_IN | _CLASS_UNIQUE, 120, 0, 0, port, host),
             DNSText(instance, _TYPE_TXT, _CLASS_IN | _CLASS_UNIQUE, 4500, b"\\x09txtvers=1"),
             DNSAddress(host, _TYPE_A, _CLASS_IN | _CLASS_UNIQUE, 120, socket.inet_aton(address))])
def answers():
    messages = []
    for name, port, section in (("InAnswers", 9101, "answers"), ("InAuthority", 9102, "authority"), ("InAdditional", 9103, "additional")):
        out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
        pointer, rest = records(name, port)
        out.add_answer_at_time(pointer, 0)
        for record in rest:
            if section == "answers":
                out.add_answer_at_time(record, 0)
            else:
                out.add_additional_answer(record)
        (packet,) = out.packets()
        if section == "authority":
            # The same records, counted as the authority section (which
            # comes just before the additional one, empty here).
            counts = struct.unpack("!6H", packet[:12])
            packet = struct.pack("!6H", *counts[:4], counts[5], 0) + packet[12:]
        messages.append(packet)
    return messages
def flood_messages():
    out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
    for i in range(flood):
        pointer, rest = records(f"Flood{i}", 10000 + i)
        out.add_answer_at_time(pointer, 0)
        for record in rest:
            out.add_answer_at_time(record, 0)
    return out.packets()
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(address))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
sock.settimeout(0.2)
print(json.dumps({"ready": True}), flush=True)
sent = 0
for _ in range(150):  # at most 30 s
    try:
        data, source = sock.recvfrom(9000)
    except socket.timeout:
        continue
    incoming = DNSIncoming(data)
    if incoming.is_query() and any(q.name == TYPE for q in incoming.questions):
        for message in (flood_messages() if flood else answers()):
            sock.sendto(message, ("224.0.0.251", 5353))
            sent += 1
        if sent > 200:
            break
"""


@needs_netns
def test_records_found_whatever_section_they_come_in(lan3: netns.Lan) -> None:
    responder = lan3.run(0, RAW_RESPONDER, lan3.addresses[0], "0")
    assert responder.expect() == {"ready": True}
    browser = _start_browser(lan3, 1, types=[OSCJSON_TCP])
    found = {e["name"]: (e["event"], e["port"], e["addresses"], e["txt"]) for e in _events(browser, 3)}
    address = [lan3.addresses[0]]
    assert found == {
        "InAnswers": ("added", 9101, address, {"txtvers": "1"}),
        "InAuthority": ("added", 9102, address, {"txtvers": "1"}),
        "InAdditional": ("added", 9103, address, {"txtvers": "1"}),
    }
    browser.stop()


@needs_netns
def test_browser_keeps_at_most_limit_services_under_a_flood(lan3: netns.Lan) -> None:
    # 2,000 names from one peer: the browser keeps its limit and browse()
    # still returns.
    responder = lan3.run(0, RAW_RESPONDER, lan3.addresses[0], "2000")
    assert responder.expect() == {"ready": True}
    code = """
import asyncio
import json
import pathlib
import re
from quillmere.query.mdns import browse
import time
start = time.monotonic()
found = browse(3.0, limit=25)
elapsed = time.monotonic() - start
print(json.dumps({"found": len(found), "names": sorted({s.name[:5] for s in found}),
                  "returned": 3.0 <= elapsed < 13.0}), flush=True)
"""
    result = lan3.run(1, code).expect(30)
    assert result == {"found": 25, "names": ["Flood"], "returned": True}


@needs_netns
def test_command_line_browse_lists_services(lan3: netns.Lan) -> None:
    ad = lan3.run(0, ADVERTISE, json.dumps({"name": "Synth", "osc_port": 9000, "http_port": 9001}))
    ad.expect(15)
    cli = lan3.run(1, "import sys; from quillmere.cli import main; sys.exit(main(sys.argv[1:]))", "browse", "--timeout", "3", "--interface", "eth0")
    out = "".join(line["text"] for line in cli.rest(30))
    assert cli.process.returncode == 0, cli.stderr
    address = lan3.addresses[0]
    assert f"_oscjson._tcp  Synth  http://{address}:9001" in out
    assert f"_osc._udp      Synth  osc.udp://{address}:9000" in out


def test_blocking_calls_refused_inside_a_coroutine() -> None:
    # Run on this thread's loop, they would starve the zeroconf they started.
    from quillmere.query.mdns import browse

    async def main() -> None:
        with pytest.raises(RuntimeError, match="astart"):
            Advertisement("Synth", osc_port=9000).start()
        with pytest.raises(RuntimeError, match="async_browse"):
            browse(0.1)

    asyncio.run(main())


def test_command_line_lines_are_safe_for_a_terminal() -> None:
    # Names come from anyone on the network.
    from quillmere.cli import browse_lines
    from quillmere.query.mdns import Service

    services = [
        Service("Synth", OSCJSON_TCP, "synth.local.", 9001, ("10.0.0.1",)),
        Service("Evil\x1b[2J\x07", OSC_UDP, "evil.local.", 9000, ("10.0.0.2",)),
    ]
    assert browse_lines(services) == [
        "_oscjson._tcp  Synth  http://10.0.0.1:9001",
        "_osc._udp      Evil\\x1b[2J\\x07  osc.udp://10.0.0.2:9000",
    ]


# The asyncio flavour, with a task that must keep running while it probes.
ADVERTISE_ASYNC = """
import asyncio, json, sys
from quillmere.query.mdns import Advertisement, async_browse
async def main():
    ticks = 0
    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.02)
            ticks += 1
    ticker = asyncio.create_task(tick())
    async with Advertisement(**json.loads(sys.argv[1])) as ad:
        print(json.dumps({"instance": ad.instance, "ticked": ticks > 0}), flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    ticker.cancel()
asyncio.run(main())
"""

ASYNC_BROWSE = """
import asyncio, json
from quillmere.query.mdns import async_browse
found = asyncio.run(async_browse(3.0))
print(json.dumps([[s.type, s.name, s.port, list(s.addresses)] for s in found]), flush=True)
"""


@needs_netns
def test_asyncio_advertisement_and_browse(lan3: netns.Lan) -> None:
    ad = lan3.run(0, ADVERTISE_ASYNC, json.dumps({"name": "Synth", "osc_port": 9000, "http_port": 9001}))
    assert ad.expect(15) == {"instance": "Synth", "ticked": True}
    found = lan3.run(1, ASYNC_BROWSE).expect(30)
    address = [lan3.addresses[0]]
    assert found == [[OSC_UDP, "Synth", 9000, address], [OSCJSON_TCP, "Synth", 9001, address]]
    assert ad.stop() == 0


# A peer that claims every OSCQuery name anyone probes for.
SQUATTER = """
import json, socket, sys
from zeroconf import DNSIncoming, DNSOutgoing, DNSPointer
from zeroconf.const import _FLAGS_AA, _FLAGS_QR_RESPONSE
TYPE = "_oscjson._tcp.local."
address = sys.argv[1]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(address))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
sock.settimeout(0.2)
print(json.dumps({"ready": True}), flush=True)
claimed = set()
for _ in range(300):  # at most 60 s
    try:
        data, source = sock.recvfrom(9000)
    except socket.timeout:
        continue
    incoming = DNSIncoming(data)
    if not incoming.is_query():
        continue
    out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
    for record in incoming.answers():  # a probe's proposed records
        if isinstance(record, DNSPointer) and record.name == TYPE:
            out.add_answer_at_time(DNSPointer(TYPE, record.type, record.class_, 4500, record.alias), 0)
            claimed.add(record.alias)
    if out.answers:
        for packet in out.packets():
            sock.sendto(packet, source)
            sock.sendto(packet, ("224.0.0.251", 5353))
        print(json.dumps({"claimed": len(claimed)}), flush=True)
"""


@needs_netns
def test_start_gives_up_when_a_peer_claims_every_name(lan3: netns.Lan) -> None:
    squatter = lan3.run(1, SQUATTER, lan3.addresses[1])
    assert squatter.expect() == {"ready": True}
    code = """
import json
import pathlib
from quillmere.query.mdns import Advertisement
ad = Advertisement("Synth", http_port=9001)
try:
    ad.start()
except RuntimeError as exc:
    print(json.dumps({"error": str(exc), "links": len(ad.links)}), flush=True)
"""
    advertiser = lan3.run(0, code)
    result = advertiser.expect(60)
    assert result == {"error": "no free instance name for 'Synth' after 16 tries", "links": 1}
    # Its responders are closed: the process ends by itself.
    assert advertiser.process.wait(15) == 0
    squatter.process.kill()
    claims = [line["claimed"] for line in squatter.rest(10) if "claimed" in line]
    assert claims[-1] == 16


@needs_netns
def test_documented_examples_run_across_namespaces(lan3: netns.Lan) -> None:
    # The page's examples touch the network, so they run here rather than
    # with the others in test_readme.py.
    page = pathlib.Path(__file__).resolve().parents[1] / "docs" / "oscquery.md"
    advertise, find = re.findall(r"```py\n(.*?)```", page.read_text(encoding="utf-8"), re.S)
    ad = lan3.run(0, advertise)
    assert ad.expect(15) == {"text": "announced as Synth on ['eth0']\n"}
    lines = [line["text"] for line in lan3.run(1, find).rest(30)]
    address = lan3.addresses[0]
    assert lines == [
        f"{OSC_UDP} Synth osc.udp://{address}:9000 {{'txtvers': '1'}}\n",
        f"{OSCJSON_TCP} Synth http://{address}:9001 {{'txtvers': '1'}}\n",
    ]
    assert ad.rest(15) == []
    assert ad.process.returncode == 0


@needs_netns
def test_each_network_is_told_its_own_address() -> None:
    # Namespace 0 is on two networks; a server on 0.0.0.0 there is found from
    # each with the address it has on that network, and only that one.
    with netns.Lan(3, networks=[[0, 1], [0, 2]]) as lan:
        on_first, on_second = _start_browser(lan, 1), _start_browser(lan, 2)
        ad = lan.run(0, ADVERTISE, json.dumps({"name": "Synth", "http_port": 9001}))
        (eth0, first), (eth1, second) = lan.links[(0, 0)], lan.links[(0, 1)]
        assert ad.expect(15) == {"instance": "Synth", "pinned": True, "links": [[eth0, [first]], [eth1, [second]]]}
        assert on_first.expect(15)["addresses"] == [first]
        assert on_second.expect(15)["addresses"] == [second]
        on_first.stop()
        on_second.stop()
        # Nothing more was reported: no other address, no rename.
        assert on_first.rest() == [{"count": 1}]
        assert on_second.rest() == [{"count": 1}]


@needs_netns
def test_start_and_close_from_many_threads(lan3: netns.Lan) -> None:
    browser = _start_browser(lan3, 1, types=[OSCJSON_TCP])
    code = """
import json, sys, threading
from quillmere.query.mdns import Advertisement
ad = Advertisement("Synth", http_port=9001)
threads = [threading.Thread(target=ad.start) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join(30)
print(json.dumps({"instance": ad.instance}), flush=True)
sys.stdin.read()
threads = [threading.Thread(target=ad.close) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join(30)
print(json.dumps({"closed": True}), flush=True)
"""
    ad = lan3.run(0, code)
    # Announced once: no second responder took "Synth (2)".
    assert ad.expect(30) == {"instance": "Synth"}
    assert browser.expect(15)["name"] == "Synth"
    assert ad.stop() == 0
    assert ad.rest() == [{"closed": True}]
    assert browser.expect(15)["event"] == "removed"
    browser.stop()
    assert browser.rest() == [{"count": 0}]
