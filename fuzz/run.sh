#!/usr/bin/env bash
# Runs the fuzz harnesses against a sanitizer build of quillmere.
#
#   PYTHON=.venv-asan/bin/python FUZZ_SECONDS=60 fuzz/run.sh [decode] [encode] [receive] [-- libFuzzer args]
#
# PYTHON must have atheris and quillmere built with QUILLMERE_SANITIZE=ON (gcc),
# or with QUILLMERE_FUZZ_COVERAGE=ON (clang; tools/fuzz-native.sh builds it),
# which the fuzzer then also sees the native edges of.
# Inputs the fuzzer finds go to $FUZZ_WORK/<harness>/ (kept between runs) and
# fuzz/corpus/<harness>/ seeds it; a finding is saved to $FUZZ_WORK/findings/
# and makes the script fail.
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
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# A clang fuzzing build leaves the coverage callbacks to the runtime; gcc's
# links libasan.so instead.
osc="$("$python" -c 'import glob, os, sysconfig; print(glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "quillmere", "_osc*.so"))[0])')"
if nm -D --undefined-only "$osc" | grep -q __sanitizer_cov_8bit_counters_init; then
  # atheris's ASan runtime with libFuzzer linked in, which atheris then uses.
  preload="$("$python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
else
  # The shim hands atheris's Python coverage to its libFuzzer past gcc's
  # sanitizer runtime (see covshim.c).
  core="$("$python" -c 'import atheris, glob, os; print(glob.glob(os.path.join(os.path.dirname(atheris.__file__), "core_with_libfuzzer*.so"))[0])')"
  gcc -shared -fPIC -O2 -DCORE_PATH="\"$core\"" -o "$work/covshim.so" "$here/covshim.c" -ldl
  preload="$work/covshim.so:$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
fi

for harness in "${harnesses[@]}"; do
  mkdir -p "$work/$harness"
  seeds=()
  # fuzz_native reads datagrams as fuzz_decode does, and starts from its corpus.
  corpus="$harness"
  [ "$harness" = native ] && corpus=decode
  [ -d "$here/corpus/$corpus" ] && seeds=("$here/corpus/$corpus")
  extra=()
  # The receive harness splits each input into many parts: libFuzzer's
  # default of growing inputs slowly from a few bytes starves it.
  [ "$harness" = receive ] && extra=(-len_control=0 -max_len=2048)
  echo "== fuzz_$harness for ${seconds}s"
  # -timeout: an input that takes 10 s is a hang, and a finding.
  LD_PRELOAD="$preload" "$python" "$here/fuzz_$harness.py" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "${extra[@]}" "$@" "$work/$harness" "${seeds[@]}"
done
