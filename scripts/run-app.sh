#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "${VM_JOBS:-$(nproc)}"

app=build/app/vellomarine
if [ ! -x "$app" ]; then
    echo "Built the libraries and tests. The application itself (its main window) is not written yet, so there is nothing to start."
    exit 0
fi
exec "$app" "$@"
