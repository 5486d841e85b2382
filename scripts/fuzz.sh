#!/usr/bin/env bash
# Runs each libFuzzer target of build-fuzz/ for FUZZ_SECONDS (default 60) on
# a copy of its committed seed corpus. A crash, leak, timeout or failed check
# ends the script with a non-zero code, keeping the input under
# build-fuzz/run-<target>/.
set -euo pipefail
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
for target in saved_file settings readers; do
  work="$build/run-$target"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  # inputs that once found a fault run first, every time
  shopt -s nullglob
  regressions=(fuzz/regressions/"$target"-*)
  shopt -u nullglob
  if [ ${#regressions[@]} -gt 0 ]; then
    "$build/fuzz/fuzz_$target" "${regressions[@]}" >"$work/regressions.txt" 2>&1 || {
      tail -n 40 "$work/regressions.txt"; echo "fuzz_$target: a regression input fails again" >&2; exit 1; }
  fi
  echo "fuzz_$target: up to $seconds s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$work/log.txt" 2>&1; then
    tail -n 40 "$work/log.txt"
    echo "fuzz_$target found a fault; its input is in $work" >&2
    exit 1
  fi
  grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log.txt" || true
done
