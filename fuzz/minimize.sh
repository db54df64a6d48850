#!/usr/bin/env bash
# Folds what fuzz runs found into fuzz/corpus/<harness>/, keeping only inputs
# that add coverage (libFuzzer's -merge=1) on top of the named seeds (*.bin).
#
#   fuzz/minimize.sh [decode] [encode] [receive] [-- libFuzzer args]
#
# PYTHON defaults to .venv-fuzz's (tools/fuzz-native.sh), so that native edges
# count; FUZZ_WORK as for run.sh. Inputs longer than 4096 bytes are cut.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python="${PYTHON:-$here/../.venv-fuzz/bin/python}"
# Absolute, and not through the venv's symlink, which would lose the venv.
python="$(realpath -s "$(command -v "$python")")"
work="${FUZZ_WORK:-$here/../build/fuzz-work}"

harnesses=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do harnesses+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#harnesses[@]} -gt 0 ] || harnesses=(decode encode receive)

osc="$("$python" -c 'import glob, os, sysconfig; print(glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "quillmere", "_osc*.so"))[0])')"
preload=""
if nm -D --undefined-only "$osc" | grep -q __sanitizer_cov_8bit_counters_init; then
  preload="$("$python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
fi
export ASAN_OPTIONS="detect_leaks=0"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for harness in "${harnesses[@]}"; do
  corpus="$here/corpus/$harness"
  new="$(mktemp -d)"
  mkdir -p "$corpus"
  # The named seeds stay whatever they cover; the rest must add to them.
  find "$corpus" -maxdepth 1 -name '*.bin' -exec cp {} "$new/" \;
  inputs=("$corpus")
  [ -d "$work/$harness" ] && inputs+=("$work/$harness")
  # fuzz_native's inputs are datagrams too: they join the decode corpus,
  # which fuzz_native starts from.
  [ "$harness" = decode ] && [ -d "$work/native" ] && inputs+=("$work/native")
  echo "== fuzz_$harness: merging ${inputs[*]}"
  # libFuzzer runs the merge in child processes started as argv[0], the
  # harness itself: its "#!/usr/bin/env python3" must find this python.
  if ! PATH="$(dirname "$python"):$PATH" LD_PRELOAD="$preload" "$here/fuzz_$harness.py" \
      -merge=1 -max_len=4096 -timeout=10 "$@" "$new" "${inputs[@]}" >"$tmp/$harness.log" 2>&1 \
     || ! grep -qE '^MERGE-OUTER: [0-9]+ new files' "$tmp/$harness.log" \
     || grep -qE '^MERGE-OUTER: attempt 2$' "$tmp/$harness.log"; then
    cp "$tmp/$harness.log" "$work/merge-$harness.log"
    echo "merge failed, $corpus left as it was; see $work/merge-$harness.log"
    rm -rf "$new"
    exit 1
  fi
  grep -E '^MERGE-OUTER: [0-9]+ new files' "$tmp/$harness.log"
  rm -rf "$corpus"
  mv "$new" "$corpus"
  chmod 755 "$corpus"
  echo "   $(ls "$corpus" | wc -l) files, $(du -sb "$corpus" | cut -f1) bytes"
done
