#!/usr/bin/env bash
# Runs every benchmark program of the Release build in build/ (make bench builds it first).
# Builds nothing itself; data the benchmarks generate is cached under build/bench-data.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=build/bench
if [[ ! -d "$bench_dir" ]]; then
  echo "run-bench.sh: $bench_dir is missing; build first (make bench)" >&2
  exit 1
fi

status=0
ran=0
for program in "$bench_dir"/*_bench; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program" build/bench-data || status=1
  ran=$((ran + 1))
done
# The interface's benchmarks, in chromium against a mock backend, when its packages are there.
if [[ -x app/interface/node_modules/.bin/vitest && -x "${TSN_CHROMIUM:-/usr/bin/chromium}" ]]; then
  echo "== interface"
  (cd app/interface && ./node_modules/.bin/vitest run -c vitest.bench.config.ts) || status=1
  ran=$((ran + 1))
fi
if [[ $ran -eq 0 ]]; then
  echo "run-bench.sh: no benchmark programs in $bench_dir" >&2
  exit 1
fi
exit $status
