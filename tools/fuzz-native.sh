#!/usr/bin/env bash
# Builds quillmere with clang, libFuzzer's coverage counters, ASan and UBSan in
# a virtualenv of its own (with atheris), then runs fuzz/run.sh on it: libFuzzer
# is then guided by the C++ code's edges as well as by the Python code's.
#
#   tools/fuzz-native.sh [decode] [encode] [receive] [-- libFuzzer args]
#
# FUZZ_VENV picks the virtualenv (default .venv-fuzz); FUZZ_SECONDS and
# FUZZ_WORK as for fuzz/run.sh; FUZZ_NO_BUILD=1 runs the existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${FUZZ_VENV:-.venv-fuzz}"

if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # A build directory of its own: CMake will not switch compilers in place.
  # RelWithDebInfo: no LTO, no stripping, line numbers in sanitizer reports.
  CXX="${CXX_CLANG:-clang++}" SKBUILD_BUILD_DIR=build/fuzz-native \
  SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo \
  SKBUILD_CMAKE_DEFINE="QUILLMERE_FUZZ_COVERAGE=ON${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}" \
    "$venv/bin/python" -m pip install -q . atheris
fi

# fuzz/run.sh sees the instrumented build and preloads atheris's runtime.
PYTHON="$venv/bin/python" exec fuzz/run.sh "$@"
