#!/usr/bin/env bash
# Checks a shared build's widget-free libraries (those below presentation) at
# run time: nothing they load, however indirectly, is Qt Widgets. The link
# check at configure time sees the targets; ldd sees what the loader does.
#   check-layers.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
list="$dir/layers/widget-free-libraries.txt"
if [ ! -s "$list" ]; then
    echo "check-layers: $list is missing or empty (a static build has no shared libraries)" >&2
    exit 1
fi
status=0
while IFS= read -r lib; do
    [ -n "$lib" ] || continue
    if ! deps=$(ldd "$lib"); then
        echo "check-layers: ldd $lib failed" >&2
        status=1
    elif grep -q 'libQt6Widgets' <<<"$deps"; then
        echo "check-layers: $(basename "$lib") loads Qt Widgets:" >&2
        grep 'libQt6Widgets' <<<"$deps" >&2
        status=1
    fi
done <"$list"
[ "$status" = 0 ] && echo "check-layers: no widget-free library loads Qt Widgets"
exit "$status"
