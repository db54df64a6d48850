#!/usr/bin/env python3
"""Coverage-guided fuzzing of the recording readers: files are untrusted input.

Each input is read as a raw recording, as a pcapng capture, as a classic pcap
capture and as oscdump text (its own bytes after each format's first bytes,
so that the fuzzer reaches past them), and as it is, with the format found
from its first bytes. These count as findings (AssertionError):

- any exception other than RecordingError;
- a record whose packet is larger than the input (memory is bounded by the
  largest record, and a record cannot be larger than the file);
- check_recording() and read_recording() disagreeing on the fault or the count;
- for a raw file read whole: writing its records again does not give the
  same bytes (the format keeps every byte);
- for a capture: a record that does not come back the same after being
  written as pcapng and read again (senders but for an IPv6 scope, bytes,
  nanoseconds).

Run it as fuzz/README.md shows, or for a few seconds without atheris:
``python fuzz/fuzz_record.py --plain SECONDS``.
"""

from __future__ import annotations

import io
import random
import struct
import sys
import time
from pathlib import Path

try:
    import atheris
except ImportError:  # --plain runs without it
    atheris = None

from quillmere.record import Record, RecordingError, check_recording, pcap, raw, read_recording

PCAPNG_HEAD = pcap.section_header() + pcap.interface_header()
PCAP_HEAD = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)


def _read(data: bytes, format: object) -> tuple[list[Record], object]:
    records: list[Record] = []
    fault: object = None
    try:
        for record in read_recording(io.BytesIO(data), format):  # type: ignore[arg-type]
            assert len(record.packet) <= len(data), (len(record.packet), len(data))
            records.append(record)
    except RecordingError as exc:
        fault = str(exc)
    try:
        info = check_recording(io.BytesIO(data), format)  # type: ignore[arg-type]
        assert fault is None and info.records == len(records), (fault, info)
    except RecordingError as exc:
        assert str(exc) == fault, (str(exc), fault)
    return records, fault


def check(data: bytes) -> None:
    _read(data, None)
    raw_file = raw.header() + data
    records, fault = _read(raw_file, "raw")
    if fault is None:
        times = [time_ns for time_ns, _, _ in raw.read_records(raw.Source(io.BytesIO(raw_file), None))]
        again = raw.header() + b"".join(raw.encode_record(r, t) for r, t in zip(records, times))
        assert again == raw_file, (again, raw_file)
    for head in (PCAPNG_HEAD, PCAP_HEAD):
        records, _ = _read(head + data, "pcapng")
        for record in records:
            sender = record.sender
            if sender is None or len(record.packet) > pcap.MAX_DATAGRAM[6]:
                continue
            destination = ("::1", 9) if len(sender) == 4 else ("127.0.0.1", 9)
            time_ns = round(record.time * 1e9)
            block = pcap.encode_record(record, destination, time_ns)
            [back] = read_recording(io.BytesIO(PCAPNG_HEAD + block))
            assert back.packet == record.packet and back.sender == sender[:2] + (0, 0)[: len(sender) - 2], (back, record)
            assert back.time == time_ns // 10**9 + time_ns % 10**9 / 1e9
    _read(b"eecb4da6.b130ad46 " + data, "oscdump")


def _plain(seconds: float) -> None:
    """Random mutations of the seeds, for a smoke run where atheris is not installed."""
    seeds = [path.read_bytes() for path in sorted((Path(__file__).parent / "corpus" / "record").glob("*"))]
    rng = random.Random(1)
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(data) + 1)
            kind = rng.randrange(3)
            if kind == 0 and data:
                data[min(at, len(data) - 1)] = rng.randrange(256)
            elif kind == 1:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                del data[at:at + rng.randint(1, 8)]
        check(bytes(data))
        runs += 1
    print(f"fuzz_record --plain: {runs} inputs, no finding")


def TestOneInput(data: bytes) -> None:
    check(data)


def main() -> None:
    if sys.argv[1:2] == ["--plain"]:
        _plain(float(sys.argv[2]) if len(sys.argv) > 2 else 10.0)
        return
    assert atheris is not None, "atheris is not installed (or run with --plain SECONDS)"
    import inspect

    # The readers are plain Python: instrument them, function by function.
    from quillmere.record import _source, oscdump

    for module in (raw, pcap, oscdump, _source, sys.modules["quillmere.record"]):
        for _, member in inspect.getmembers(module):
            if inspect.isfunction(member) and member.__module__ == module.__name__:
                atheris.instrument_func(member)
            elif inspect.isclass(member) and member.__module__ == module.__name__:
                for attribute in vars(member).values():
                    if inspect.isfunction(attribute):
                        atheris.instrument_func(attribute)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
