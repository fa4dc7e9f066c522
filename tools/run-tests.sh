#!/usr/bin/env bash
# Runs every test of both build trees and ends with one line: "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
status=0
for tree in build build-asan; do
  echo "== $tree"
  log=$(mktemp)
  ctest --test-dir "$tree" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n "$summary" ]]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  elif [[ $rc -ne 0 ]]; then
    failed=$((failed + 1))
  fi
  [[ $rc -eq 0 ]] || status=1
  rm -f "$log"
done

# The interface's unit tests, then its browser tests (the built page in chromium against the
# release tree's stdio test host). Counted from vitest's "Tests" summary line.
run_vitest() {
  local name=$1
  shift
  echo "== $name"
  local log
  log=$(mktemp)
  (cd app/interface && NO_COLOR=1 FORCE_COLOR=0 ./node_modules/.bin/vitest run "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local summary
  # Colour codes, if any slip through, would hide the summary from the pattern.
  summary=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^ *Tests +' | tail -n 1)
  local ok bad
  ok=$(grep -oE '[0-9]+ passed' <<<"$summary" | grep -oE '[0-9]+' || true)
  bad=$(grep -oE '[0-9]+ failed' <<<"$summary" | grep -oE '[0-9]+' || true)
  passed=$((passed + ${ok:-0}))
  failed=$((failed + ${bad:-0}))
  if [[ $rc -ne 0 ]]; then
    status=1
    [[ -z "$bad" ]] && failed=$((failed + 1))
  fi
  rm -f "$log"
}
if [[ -x app/interface/node_modules/.bin/vitest ]]; then
  run_vitest interface
  TSN_BRIDGE_STDIO="$PWD/build/app/tsn-bridge-stdio" run_vitest "interface in the browser" \
    -c vitest.browser.config.ts
else
  echo "== interface: not built (app/interface/node_modules is missing)"
  failed=$((failed + 1))
  status=1
fi

echo "tests: $passed passed, $failed failed"
exit $status
