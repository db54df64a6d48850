#!/usr/bin/env bash
# Every benchmark, one after the other, in one run on one machine: the run the
# README's tables come from. Each one's printout and JSON go to OUT
# (default build/benchmarks-<date>); extra arguments (--quick) go to each.
#
#   bash benchmarks/all.sh [OUT] [-- args...]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/benchmarks-$(date +%F)}"
shift || true
[ "${1:-}" = "--" ] && shift
mkdir -p "$out"

python - <<'PY' | tee "$out/versions.txt"
import datetime, importlib.metadata as md, platform, subprocess, sys
sys.path.insert(0, "benchmarks")
from bench_common import machine_line
print(datetime.date.today().isoformat(), machine_line(), f"Python {platform.python_version()}")
versions = []
for name in ("quillmere", "python-osc", "aiosc", "oscpy", "osc4py3"):
    try:
        versions.append(f"{name} {md.version(name)}")
    except md.PackageNotFoundError:
        versions.append(f"{name} not installed")
try:
    versions.append("liblo " + subprocess.run(["pkg-config", "--modversion", "liblo"], capture_output=True,
                                               text=True, check=True).stdout.strip())
except (OSError, subprocess.CalledProcessError):
    versions.append("liblo not found")
print(", ".join(versions))
PY

for bench in run bench_startup bench_dispatch bench_handlers bench_patterns bench_udp bench_drain bench_aio bench_tcp bench_ws bench_send bench_rcvbuf bench_due bench_replay bench_types bench_query bench_monitor bench_record; do
  echo "== $bench" | tee "$out/$bench.txt"
  python "benchmarks/$bench.py" --json "$out/$bench.json" "$@" | tee -a "$out/$bench.txt"
done
echo "== bench_hostile" | tee "$out/bench_hostile.txt"
if [ "$*" = "--quick" ]; then
  python benchmarks/bench_hostile.py --repeat 1 --target 0.001 --reflection-seconds 0.3 | tee -a "$out/bench_hostile.txt"
else
  python benchmarks/bench_hostile.py | tee -a "$out/bench_hostile.txt"
fi
