"""What the benchmark scripts share: the timing loop and the machine line."""

from __future__ import annotations

import os
import platform
import re
import timeit
from typing import Any, Callable


def best_ns(call: Callable[[], Any], repeat: int, target: float) -> float:
    """The best time of one call in ns: the best of ``repeat`` loops of at least
    ``target`` seconds each (timeit's autorange, scaled); target 0 (--quick)
    times three calls, only to show that the case runs."""
    timer = timeit.Timer(call)
    if target <= 0:
        return timer.timeit(number=3) / 3 * 1e9
    number, elapsed = timer.autorange()
    # autorange stops at 0.2 s; scale the loop to the target length.
    number = max(1, int(number * target / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def machine_line() -> str:
    """The CPU's model name, the number of CPUs and the system."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as handle:
            found = re.search(r"^model name\s*:\s*(.+)$", handle.read(), re.M)
        if found:
            cpu = found.group(1).strip()
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"
