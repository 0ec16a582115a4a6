#!/usr/bin/env bash
# The checking run: builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs every test there, then
# builds the fuzz targets with clang's libFuzzer in build-fuzz/ and runs each
# for a bounded time (TARNEL_FUZZ_SECONDS, 60 by default) from the seeds in
# tests/fuzz/corpus. Fails on any failing test or finding. scripts/test.sh
# runs it after the ordinary tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"

# Any finding ends the process with an error; leaks count as findings.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_SANITIZE=ON
cmake --build "$root/build-asan" -j "$jobs"
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNEL_FUZZ_SECONDS="${TARNEL_FUZZ_SECONDS:-60}"
cmake --build "$root/build-fuzz" -j "$jobs"
ctest --test-dir "$root/build-fuzz" --output-on-failure -j 2
