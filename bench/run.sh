#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and their ratio
# against a baseline measured in the same run. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=ON
cmake --build build-bench -j "${VM_JOBS:-$(nproc)}"
shopt -s nullglob
ran=0
for b in build-bench/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    if [ $# -gt 0 ] && [[ ! " $* " == *" $(basename "$b") "* ]]; then continue; fi
    echo "== $(basename "$b")"
    "$b"
    ran=1
done
[ $ran = 1 ] || echo "no benchmark ran"
