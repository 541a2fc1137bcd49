#!/usr/bin/env bash
# Runs every test: the product build's ctest suite (unit, integration and real-peer tests),
# the unit tests again under AddressSanitizer+UndefinedBehaviorSanitizer and every libFuzzer
# target for a bounded time (both from one clang-14 tree, which builds every library with those
# sanitizers once), and the concurrency tests under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
failed=()

start_all=$(date +%s)
step_start=$start_all
step() {
  local now; now=$(date +%s)
  echo; echo "==== $* (at +$((now - start_all))s, previous step $((now - step_start))s, disk $(df -h --output=avail . | tail -1 | tr -d " ") free)"
  step_start=$now
}

# KX_EXTRA_CMAKE_ARGS is added to every configure step (for instance -DKX_LENIENT_TESTS=ON in a
# shared working copy). Builds keep going past a failing target so every test that can be built
# still runs; a failed build still fails the whole run.
# Debug info is kept to line tables (stack traces keep file and line) so the four build trees
# fit on a small disk.
extra="-DKX_LINE_TABLES=ON ${KX_EXTRA_CMAKE_ARGS:-}"
# mold links the hundred-odd test programs of each tree in a fraction of the default linker's time.
command -v ld.mold >/dev/null && extra="-DKX_LINKER=mold $extra"

# With KX_PRUNE_BUILDS=1 (CI) a build tree is emptied, all but its logs, once its tests have run,
# so the disk holds one tree at a time. ninja's own log stays too: it has every target's build
# time (for instance: awk 'NR>1 {print $2-$1, $4}' build/.ninja_log | sort -rn | head).
prune() {
  [ "${KX_PRUNE_BUILDS:-0}" = 1 ] || return 0
  find "$1" -type f ! -name '*.log' ! -name .ninja_log -delete 2>/dev/null || true
  echo "-- pruned $1; disk: $(df -h --output=avail . | tail -1 | tr -d ' ') free"
}

# CI runs no benchmark, so its product build leaves them out (a developer's tree keeps them).
bench=""
[ "${KX_PRUNE_BUILDS:-0}" = 1 ] && bench="-DKX_BENCH=OFF"
product_args="-DKX_WERROR=ON $bench $extra"

# On a fresh clone (no build folder) the README's run command is checked on the clone itself,
# configured as the product build is: the product build then goes on from the server it built.
# Elsewhere the run-script test checks it on a copy of the tree, with the other real-peer tests.
skip_tests=""
if [ ! -e build ]; then
  step "run command on the fresh clone"
  KX_CMAKE_ARGS="$product_args" scripts/check-run-command.sh || failed+=("run-command")
  skip_tests="^RunScriptBuild\."
fi

step "set-up and product build"
if ! KX_CMAKE_ARGS="$product_args" KX_BUILD_ARGS="-k 0" scripts/setup.sh; then
  failed+=("build")
  [ -f build/build.ninja ] || { echo "configure failed"; exit 1; }
fi

step "ctest (product build)"
# A timing-bound test can miss its bound on a loaded machine (the sanitizers make every test
# several times slower). A test that fails in a parallel run runs once more alone; one that
# fails again fails the run, and every test run again is listed in the log and the summary.
# run_tests NAME LOG JOBS CTEST-ARGS... (with the environment of the caller)
run_tests() {
  local name=$1 log=$2 jobs=$3; shift 3
  local rerun=${log%.log}-rerun.log
  rm -f "$rerun"
  ctest "$@" -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] && return 0
  echo "-- $name: tests that failed side by side, run again alone:"
  sed -n '/The following tests FAILED/,/^$/p' "$log"
  ctest "$@" --rerun-failed -j 1 --output-on-failure --timeout 300 2>&1 | tee "$rerun"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("$name")
}
# Real-peer tests (label e2e) start X servers, RDP clients and servers of their own; each owns its
# HOME, ports and X display, so they run side by side (half as many as there are cores, at least
# three), after the unit tests so their time limits are not met under the load of the parallel
# unit tests.
e2e_jobs=$((jobs / 2 > 3 ? jobs / 2 : 3))
run_tests ctest build/ctest.log "$jobs" --test-dir build -LE e2e

# The real-peer tests spend most of their time waiting on clients, servers and timers, so the
# clang tree of the next step is built meanwhile, at the lowest priority: the tests keep the
# cores they ask for and the build takes what they leave.
# One clang tree serves both the unit tests under ASan+UBSan and the fuzz targets: the fuzz build
# instruments every library with ASan+UBSan (and libFuzzer's coverage, which programs linked
# without libFuzzer ignore), and the unit tests link the same libraries. -O1, as libFuzzer builds
# usually are: it compiles faster than -O2, fuzzes about as fast and runs the tests faster than
# -O0; assertions stay on. Warnings are errors in the gcc trees; this tree does not add clang's
# own to them.
clang_ok=0
if CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DKX_FUZZ=ON \
      -DKX_BENCH=OFF -DKX_PROGRAMS=OFF $extra >/dev/null; then
  clang_ok=1
  nice -n 19 cmake --build build-clang -j "$jobs" --target unit_tests fuzz_targets -- -k 0 \
    >build-clang/build.log 2>&1 &
  clang_build=$!
fi
run_tests ctest-e2e build/ctest-e2e.log "$e2e_jobs" --test-dir build -L e2e ${skip_tests:+-E "$skip_tests"}
prune build

# The TSan tree builds at the lowest priority while the sanitizer tests and the fuzzers run
# (the fuzzers keep their cores and their time; the build takes what the tests leave idle).
tsan_ok=0
start_tsan_build() {
  ((tsan_ok)) && return 0
  if cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_TSAN=ON -DKX_BENCH=OFF \
        -DKX_PROGRAMS=OFF $extra >/dev/null; then
    tsan_ok=1
    nice -n 19 cmake --build build-tsan -j "$jobs" --target tsan_tests -- -k 0 \
      >build-tsan/build.log 2>&1 &
    tsan_build=$!
  else
    tsan_ok=2
  fi
}

step "unit tests under ASan+UBSan and fuzz targets (clang-14)"
if ((clang_ok)); then
  # The rest of the build, now with every core; its output is shown once it has finished.
  wait "$clang_build" || failed+=("clang-build")
  grep -E "^FAILED|error:|^ninja: build stopped" build-clang/build.log | head -40
  tail -2 build-clang/build.log
  start_tsan_build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
    run_tests asan-ctest build-clang/ctest.log "$jobs" --test-dir build-clang -L unit
  step "fuzz targets (clang-14 tree, ${fuzz_seconds}s each at most)"
  # Every target the tree defines must have been built: a missing one is a failure, not a skip.
  while read -r t; do
    [ -z "$t" ] || [ -x "$t" ] || { echo "-- fuzz target $t: not built"; failed+=("fuzz-build:$(basename "$t")"); }
  done < build-clang/fuzz_targets.txt
  scripts/run-fuzzers.sh build-clang/fuzzers "$fuzz_seconds" || failed+=("fuzz")
  prune build-clang
else
  failed+=("clang-configure")
fi

step "concurrency tests under TSan"
start_tsan_build
if ((tsan_ok == 1)); then
  # The rest of the build, now with every core.
  wait "$tsan_build" || failed+=("tsan-build")
  grep -E "^FAILED|error:|^ninja: build stopped" build-tsan/build.log | head -40
  tail -2 build-tsan/build.log
  while read -r t; do
    [ -z "$t" ] || [ -x "$t" ] || { echo "-- $t: not built"; failed+=("tsan-build:$(basename "$t")"); }
  done < build-tsan/tsan_tests.txt
  # Side by side like the other steps (half as many as cores: each test runs threads of its own).
  # A data race reported in the parallel run fails the run even when the lone run misses it.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests tsan-ctest build-tsan/ctest.log "$e2e_jobs" --test-dir build-tsan -L tsan
  if grep -q "WARNING: ThreadSanitizer" build-tsan/ctest.log; then
    echo "-- ThreadSanitizer reported in the parallel run:"
    grep -B2 -A12 "WARNING: ThreadSanitizer" build-tsan/ctest.log | head -80
    failed+=("tsan-report")
  fi
  prune build-tsan
else
  failed+=("tsan-configure")
fi

step "summary"
grep -E "tests passed|tests failed" build/ctest.log | sed 's/^/unit and integration: /' || true
grep -E "tests passed|tests failed" build/ctest-e2e.log | sed 's/^/real peers: /' || true
cat build/ctest.log build/ctest-e2e.log 2>/dev/null | sed -n '/The following tests FAILED/,/^$/p' | grep -E '^\s+[0-9]+ - ' | head -50
[ -f build-clang/ctest.log ] && grep -E "tests passed|tests failed" build-clang/ctest.log | sed 's/^/asan: /'
[ -f build-tsan/ctest.log ] && grep -E "tests passed|tests failed" build-tsan/ctest.log | sed 's/^/tsan: /'
for log in build/ctest.log build/ctest-e2e.log build-clang/ctest.log build-tsan/ctest.log; do
  rerun=${log%.log}-rerun.log
  [ -f "$rerun" ] || continue
  echo "run again alone after failing side by side ($log):"
  sed -n '/The following tests FAILED/,/^$/p' "$log" | grep -E '^\s+[0-9]+ - ' | head -50
  echo "  second run: $(grep -E 'tests passed, [0-9]+ tests failed' "$rerun" | tail -1)"
done
# One plain total of the product build's tests (unit, integration and real peers); a test that
# failed side by side counts by its second, lone run.
total=0
bad=0
count() { grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$1" 2>/dev/null | tail -1; }
for log in build/ctest.log build/ctest-e2e.log; do
  line=$(count "$log")
  [ -n "$line" ] || continue
  total=$((total + $(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")))
  [ -f "${log%.log}-rerun.log" ] && line=$(count "${log%.log}-rerun.log")
  bad=$((bad + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")))
done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  echo "ctest: $((total - bad)) passed, $bad failed"
  exit 1
fi
echo "all test steps passed in $(( $(date +%s) - start_all ))s"
echo "ctest: $((total - bad)) passed, $bad failed"
