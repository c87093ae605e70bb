#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and their ratio
# against a baseline measured in the same run. Not part of the tests.
# Ends with one line per ratio: its benchmark and name, the median of its
# per-round ratios, its aim, and whether the median meets it.
# Each benchmark runs pinned to one core (VM_BENCH_CORE, else the last of the
# cores this script was given, as in "taskset -c 10-11 bench/run.sh"), with
# the commands it runs as baselines, so that a job with threads gets the core
# its baseline gets; the load average is printed before each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=ON
cmake --build build-bench -j "${VM_JOBS:-$(nproc)}"
shopt -s nullglob
summary=$(mktemp)
one=$(mktemp)
trap 'rm -f "$summary" "$one"' EXIT
ran=0
failed=()
allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
last=${allowed##*,}
core=${VM_BENCH_CORE:-${last##*-}}
for b in build-bench/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    name=$(basename "$b")
    if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
    echo "== $name (core $core; load average $(cut -d' ' -f1-3 /proc/loadavg))"
    : >"$one"
    # From a folder of its own: a benchmark's cleaning up can never reach the checkout.
    if ! (cd "$(mktemp -d)" && VM_BENCH_SUMMARY="$one" taskset -c "$core" "$OLDPWD/$b"); then
        failed+=("$name")
    fi
    sed "s/^/$name\t/" "$one" >>"$summary"
    ran=1
done
[ $ran = 1 ] || { echo "no benchmark ran"; exit 0; }
echo "== summary: benchmark, ratio, median, aim, met or missed"
awk -F'\t' '{ printf "%-22s %-56s %6s  aim %-7s %s\n", $1, $2, $3, $4, $5 }' "$summary"
for f in "${failed[@]+"${failed[@]}"}"; do echo "$f: FAILED, no figures"; done
