#!/usr/bin/env bash
# Line and branch coverage of the C++ code in src/ by the fuzz corpora: builds
# quillmere with clang's source-based coverage in a virtualenv of its own, runs
# every input of each harness's corpora through the harness once, and prints
# llvm-cov's report.
#
#   tools/coverage-native.sh [decode] [encode] [receive] [native] [tests]
#
# "tests" runs the test suite on the same build, so the report shows what the
# tests and the fuzz corpora reach together (the UDP reader is reached by the
# tests; the harnesses feed it little).
# Corpora: fuzz/corpus/<harness>/ and $FUZZ_WORK/<harness>/ (what fuzz runs
# have kept; default build/fuzz-work). COV_VENV picks the virtualenv (default
# .venv-cov); COV_NO_BUILD=1 reuses its build. The merged profile and an HTML
# report are left in build/coverage/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
venv="${COV_VENV:-.venv-cov}"
work="${FUZZ_WORK:-$root/build/fuzz-work}"
out="$root/build/coverage"
# llvm-cov must read what this clang writes: take the tools of its version.
llvm_bin="$(dirname "$(readlink -f "$(command -v "${CXX_CLANG:-clang++}")")")"

harnesses=()
tests=""
for arg in "$@"; do
  if [ "$arg" = tests ]; then tests=1; else harnesses+=("$arg"); fi
done
[ $# -gt 0 ] || harnesses=(decode encode receive)

if [ -z "${COV_NO_BUILD:-}" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # Stubs off: generating them imports the module and would write a profile.
  CXX="${CXX_CLANG:-clang++}" SKBUILD_BUILD_DIR=build/coverage-native \
  SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo \
  SKBUILD_CMAKE_DEFINE="QUILLMERE_COVERAGE=ON;QUILLMERE_STUBS=OFF${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}" \
    "$venv/bin/python" -m pip install -q ".[test]" atheris
fi

rm -rf "$out/profiles"
mkdir -p "$out/profiles"
# One profile per module (%m) and process (%p): each extension module carries
# its own copy of the profile runtime.
export LLVM_PROFILE_FILE="$out/profiles/%m-%p.profraw"
for harness in "${harnesses[@]}"; do
  corpora=()
  corpus="$harness"
  [ "$harness" = native ] && corpus=decode
  for dir in "fuzz/corpus/$corpus" "$work/$harness"; do
    [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && corpora+=("$dir")
  done
  [ ${#corpora[@]} -gt 0 ] || { echo "== fuzz_$harness: no corpus, skipped"; continue; }
  echo "== fuzz_$harness over ${corpora[*]}"
  # -runs=0: every input once, nothing mutated or written.
  if ! "$venv/bin/python" "fuzz/fuzz_$harness.py" -runs=0 -timeout=60 "${corpora[@]}" >"$out/$harness.log" 2>&1; then
    echo "fuzz_$harness failed on an input (see $out/$harness.log); its coverage up to there counts"
  fi
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$out/$harness.log" || true
done

if [ -n "$tests" ]; then
  echo "== the test suite"
  # From the repository's root the tests import the installed quillmere. This
  # build has no stubs, which the typing test looks for.
  "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    --deselect tests/test_typing.py::test_package_passes_mypy_strict >"$out/tests.log" 2>&1 \
    || echo "the test suite failed (see $out/tests.log); its coverage up to there counts"
  tail -1 "$out/tests.log"
fi

"$llvm_bin/llvm-profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/merged.profdata"
objects=()
for so in "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"/quillmere/*.so; do
  objects+=(-object "$so")
done
"$llvm_bin/llvm-cov" show "${objects[@]:1}" -instr-profile="$out/merged.profdata" \
  -format=html -show-branches=count -output-dir="$out/html" "$root/src" >/dev/null
"$llvm_bin/llvm-cov" report "${objects[@]:1}" -instr-profile="$out/merged.profdata" "$root/src"
echo "(line by line: $out/html/index.html)"
