#!/usr/bin/env bash
# Runs the fuzz harnesses against a sanitizer build of quillmere.
#
#   PYTHON=.venv-asan/bin/python FUZZ_SECONDS=60 fuzz/run.sh [decode] [encode] [receive] [-- libFuzzer args]
#
# PYTHON must have atheris and quillmere built with QUILLMERE_SANITIZE=ON.
# Inputs the fuzzer finds go to $FUZZ_WORK/<harness>/ (kept between runs);
# a finding is saved to $FUZZ_WORK/findings/ and makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python="${PYTHON:-python}"
seconds="${FUZZ_SECONDS:-60}"
work="${FUZZ_WORK:-$here/../build/fuzz-work}"

harnesses=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do harnesses+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#harnesses[@]} -gt 0 ] || harnesses=(decode encode receive)

mkdir -p "$work/findings"
# The shim hands atheris's Python coverage to its libFuzzer past gcc's
# sanitizer runtime (see covshim.c).
core="$("$python" -c 'import atheris, glob, os; print(glob.glob(os.path.join(os.path.dirname(atheris.__file__), "core_with_libfuzzer*.so"))[0])')"
gcc -shared -fPIC -O2 -DCORE_PATH="\"$core\"" -o "$work/covshim.so" "$here/covshim.c" -ldl

export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
preload="$work/covshim.so:$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"

for harness in "${harnesses[@]}"; do
  mkdir -p "$work/$harness"
  seeds=()
  [ "$harness" = decode ] && seeds=("$here/corpus")
  echo "== fuzz_$harness for ${seconds}s"
  # -timeout: an input that takes 10 s is a hang, and a finding.
  LD_PRELOAD="$preload" "$python" "$here/fuzz_$harness.py" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$@" "$work/$harness" "${seeds[@]}"
done
