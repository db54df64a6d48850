#!/usr/bin/env bash
# Builds quillmere with AddressSanitizer and UndefinedBehaviorSanitizer in a
# virtualenv of its own and runs the whole test suite under it.
#
#   tools/test-sanitized.sh [pytest args...]
#
# ASAN_VENV picks the virtualenv (default .venv-asan); extra packages to put in
# it (for example atheris, for fuzz/run.sh) go in ASAN_EXTRA_PACKAGES.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${ASAN_VENV:-.venv-asan}"

python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
SKBUILD_CMAKE_DEFINE="QUILLMERE_SANITIZE=ON${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}" \
  "$venv/bin/python" -m pip install -q -Cbuild-dir=build/asan ".[test]" ${ASAN_EXTRA_PACKAGES:-}

# The sanitizer runtime must be loaded before anything else; PYTHONMALLOC=malloc
# sends every Python allocation through it too, so that a Python object read
# past its end is caught as well. CPython is not leak-clean at exit, so leak
# checking stays off; any out-of-bounds access or undefined behaviour aborts.
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QUILLMERE_SANITIZED=1
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
