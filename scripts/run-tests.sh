#!/usr/bin/env bash
# Installs what is missing, checks that the sources are formatted as
# .clang-format says, configures the static build (its layer checks), builds,
# and runs every test headless: once in the normal build, whose widget-free
# libraries must load no Qt Widgets (check-layers.sh), and once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   VM_SKIP_SANITIZE=1   only the normal build
#   VM_JOBS=N            parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

jobs=${VM_JOBS:-$(nproc)}

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_BENCH=OFF "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== static configure (the layer checks of the static build)"
cmake -S . -B build-static -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_BENCH=OFF -DBUILD_SHARED_LIBS=OFF

echo "== normal build"
run_suite build
bash scripts/check-layers.sh build
if [ "${VM_SKIP_SANITIZE:-0}" != "1" ]; then
    echo "== sanitizer build"
    run_suite build-asan -DSANITIZE=ON
fi
