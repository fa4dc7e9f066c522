#!/usr/bin/env bash
# Rewrites the image layer's fuzz seed corpora (imaging/fuzz/corpus/) from the test fixtures.
# The output is deterministic; commit what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-corpus -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSN_BENCH=OFF >/dev/null
cmake --build build-corpus --target imaging_make_corpus >/dev/null
rm -rf imaging/fuzz/corpus/decode imaging/fuzz/corpus/exif
build-corpus/imaging/imaging_make_corpus imaging/fuzz/corpus
