#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The same build folder and settings as the tests' (so that neither command
# reconfigures what the other built), but only the program and what it links
# are built: the tests, the fake phone and the benchmarks are left for
# run-tests.sh.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_BENCH=OFF
cmake --build build -j "${VM_JOBS:-$(nproc)}" --target vellomarine

app=build/app/vellomarine
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: run it under a virtual X server, for instance: xvfb-run -a $0" >&2
    exit 1
fi
# The web view's engine refuses to start as root with its sandbox on.
if [ "$(id -u)" = 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$app" "$@"
