#!/usr/bin/env bash
# Runs every libFuzzer binary in a folder for a bounded time, several at once, each with its
# seed corpus from fuzz/corpus/<name> when there is one. Exits non-zero on any finding.
set -uo pipefail
dir=$1
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
out=$(mktemp -d)
shopt -s nullglob
targets=("$dir"/*)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
# The whole run is bounded too: FUZZ_TOTAL_SECONDS (default 100) of wall time shared by all
# targets, so adding targets shortens each one's run (never below 5 s) instead of the run growing.
total=${FUZZ_TOTAL_SECONDS:-100}
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
share=$(( total / rounds ))
(( share < 5 )) && share=5
(( seconds > share )) && seconds=$share
echo "fuzz: ${#targets[@]} targets, $jobs at a time, ${seconds}s each"
run_one() {
  local bin=$1 seconds=$2 root=$3 out=$4
  local name; name=$(basename "$bin")
  local corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
     "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       -artifact_prefix="$out/$name-" "$corpus" >"$out/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo '#[0-9]+' "$out/$name.log" | tail -1) runs)"
  else
    echo "fuzz $name: FAILED"; tail -40 "$out/$name.log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$root" "$out"
