#!/bin/sh
# Builds the fuzz targets from the library sources, the literal evaluation and
# the harness, with the library's floating-point flags:
#   OUTDIR/quenfold-fuzz        libFuzzer with AddressSanitizer and
#                               UndefinedBehaviorSanitizer
#   OUTDIR/quenfold-fuzz-msan   libFuzzer with MemorySanitizer (reads of
#                               uninitialised memory, e.g. in per-call tables)
# Usage: fuzz/build.sh [OUTDIR]   (default build-fuzz)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-fuzz}
mkdir -p "$out"
cxx=${QF_FUZZ_CXX:-clang++}
# the library as CMake builds it (src/engine.cpp is R's .Call bridge, built by R only)
lib="$top/src/blocks.cpp $top/src/poisson.cpp $top/src/zip.cpp $top/src/negbin.cpp $top/src/zinb.cpp"
sources="$lib $top/tests/literal/*.cpp $top/fuzz/fuzz_quenfold.cpp"
flags="-std=c++17 -g -ffp-contract=off -fno-omit-frame-pointer -I$top/src -I$top/tests/literal -I$top/tests/native"
# shellcheck disable=SC2086
$cxx $flags -O2 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all $sources \
  -o "$out/quenfold-fuzz"
# shellcheck disable=SC2086
$cxx $flags -O1 -fsanitize=fuzzer,memory -fsanitize-memory-track-origins $sources \
  -o "$out/quenfold-fuzz-msan"
