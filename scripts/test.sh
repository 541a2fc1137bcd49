#!/usr/bin/env bash
# Runs every test: the product build's ctest suite (unit, integration and real-peer tests),
# the unit tests again under AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, and every libFuzzer target for a bounded time.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
failed=()

step() { echo; echo "==== $*"; }

step "set-up and product build"
KX_CMAKE_ARGS="-DKX_WERROR=ON" scripts/setup.sh || { echo "build failed"; exit 1; }

step "ctest (product build)"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee build/ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("ctest")

step "unit tests under ASan+UBSan"
if cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_WERROR=ON \
      -DKX_BENCH=OFF >/dev/null && cmake --build build-asan -j "$jobs"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee build-asan/ctest.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("asan-ctest")
else
  failed+=("asan-build")
fi

step "concurrency tests under TSan"
if cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_TSAN=ON -DKX_BENCH=OFF \
      -DKX_PROGRAMS=OFF >/dev/null && cmake --build build-tsan -j "$jobs" --target tsan_tests; then
  while read -r t; do
    [ -n "$t" ] || continue
    echo "-- $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$t" --gtest_brief=1 || failed+=("tsan:$(basename "$t")")
  done < build-tsan/tsan_tests.txt
else
  failed+=("tsan-build")
fi

step "fuzz targets (clang-14, ${fuzz_seconds}s each)"
if CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKX_FUZZ=ON >/dev/null && cmake --build build-fuzz -j "$jobs"; then
  scripts/run-fuzzers.sh build-fuzz/fuzzers "$fuzz_seconds" || failed+=("fuzz")
else
  failed+=("fuzz-build")
fi

step "summary"
grep -E "tests passed|tests failed" build/ctest.log || true
[ -f build-asan/ctest.log ] && grep -E "tests passed|tests failed" build-asan/ctest.log | sed 's/^/asan: /'
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"
