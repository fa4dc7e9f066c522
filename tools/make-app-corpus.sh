#!/usr/bin/env bash
# Rewrites the fuzz seed corpora of the scan service (app/scan/fuzz/corpus/: session and
# history files from the service's own writers) and of the privileged reader
# (helper/fuzz/corpus/: both sides of real exchanges). The output is deterministic; commit what
# changed. TSN_CORPUS_BUILD names a build folder already configured to use instead.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSN_CORPUS_BUILD:-}
if [[ -z $build ]]; then
  build=build-corpus
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSN_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target scan_make_corpus helper_make_corpus >/dev/null
rm -rf app/scan/fuzz/corpus/session app/scan/fuzz/corpus/history
rm -rf helper/fuzz/corpus/serve helper/fuzz/corpus/client
"$build"/app/scan/scan_make_corpus app/scan/fuzz/corpus
"$build"/helper/helper_make_corpus helper/fuzz/corpus
