#!/usr/bin/env bash
# Plants edits that break the order of the libraries in a scratch copy of the
# tree, one at a time, and checks that the build refuses each (at configure
# time, in the build, or in scripts/check-layers.sh afterwards) with words that
# say what to do. The scratch build builds only the libraries a plant touches,
# through ccache when there is one.
#   tst_layer_plants.sh <source folder> <scratch folder>
set -euo pipefail
src=$(realpath "$1")
work=$2
jobs=${VM_JOBS:-4}
mkdir -p "$work"
work=$(realpath "$work")
tree=$work/tree
bld=$tree/build

# A copy of what a clone holds, with the changes not yet committed. Its build
# lies inside it as build/ lies in the checkout, so that ccache, given the
# checkout as its base, finds the checkout's own objects.
echo "copying the tree to $tree"
mkdir -p "$tree"
find "$tree" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
(cd "$src" && git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done \
    | xargs -0 cp --parents -t "$tree")
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$src} CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

configure() {
    cmake -S "$tree" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_TESTS=OFF \
        -DVM_BUILD_BENCH=OFF "${launcher[@]}"
}
# build_and_check <library>...: builds them, then checks what the build did.
build_and_check() {
    cmake --build "$bld" -j "$jobs" --target "$@" && bash "$tree/scripts/check-layers.sh" "$bld" "$@"
}

# Files a plant changed, put back after it.
touched=()
edit() { # edit <file> <text>: appends a line
    touched+=("$1")
    printf '%s\n' "$2" >>"$tree/$1"
}
first_line() { # first_line <file> <text>: puts a line first
    touched+=("$1")
    sed -i "1i $2" "$tree/$1"
}
restore() {
    local f
    for f in "${touched[@]+"${touched[@]}"}"; do
        if [ -e "$src/$f" ]; then cp "$src/$f" "$tree/$f"; else rm -f "$tree/$f"; fi
    done
    touched=()
}

echo "== the tree as it is passes"
libs=(vmresources foundation chat backup device kikapp)
if ! { configure && build_and_check "${libs[@]}"; } >"$work/clean.log" 2>&1; then
    cat "$work/clean.log"
    echo "FAIL: the unchanged tree does not pass the layer checks"
    exit 1
fi

failed=0
# plant <name> <when> <expected> <library>...: the plant's edits run as
# plant_<name>, before the configure (when = early) or after it (late); the
# build must then fail with every line of <expected> (extended regular
# expressions) in its output.
plant() {
    local name=$1 when=$2 expected=$3
    shift 3
    local log="$work/$name.log"
    echo "== plant: $name"
    [ "$when" = early ] && "plant_$name"
    if configure >"$log" 2>&1; then
        [ "$when" = late ] && "plant_$name"
        if build_and_check "$@" >>"$log" 2>&1; then
            echo "FAIL: $name was not refused"
            failed=1
            restore
            return
        fi
    fi
    # CMake wraps its messages: the words are matched on the output as one line.
    local flat line missing=0
    flat=$(tr -s ' \n' '  ' <"$log")
    while IFS= read -r line; do
        grep -Eq -- "$line" <<<"$flat" || { echo "FAIL: $name: the output lacks /$line/"; missing=1; }
    done <<<"$expected"
    if [ $missing = 1 ]; then
        grep -E 'Layers|check-layers|error' "$log" | head -20
        failed=1
    else
        grep -Eo -- "$(head -1 <<<"$expected")" <<<"$flat" | head -1 | sed 's/^/  refused: /'
    fi
    restore
}

# The links the order forbids.
plant_chat_links_device() { edit chat/CMakeLists.txt 'target_link_libraries(chat PRIVATE device)'; }
plant chat_links_device early \
    'chat must not link device: chat, backup, device stand side by side; move what they share into a library before them' chat
plant_chat_links_backup() { edit chat/CMakeLists.txt 'target_link_libraries(chat PRIVATE backup)'; }
plant chat_links_backup early 'chat must not link backup: chat, backup, device stand side by side; move' chat
plant_device_links_kikapp() { edit device/CMakeLists.txt 'target_link_libraries(device PRIVATE kikapp)'; }
plant device_links_kikapp early \
    'device must not link kikapp, which comes after it in the order; move what device needs down into device' device
plant_kikapp_links_widgets() { edit kikapp/CMakeLists.txt 'target_link_libraries(kikapp PRIVATE foundation_widgets)'; }
plant kikapp_links_widgets early \
    'kikapp must not link foundation_widgets: the libraries below presentation load no widgets; move the code' kikapp

# A link through a generator expression, with a call into what it links.
plant_chat_links_device_by_expression() {
    edit chat/CMakeLists.txt 'target_link_libraries(chat PRIVATE $<BUILD_INTERFACE:device>)'
    edit chat/KikOrdering.cpp '#include "device/IOSVersion.h"'
    edit chat/KikOrdering.cpp \
        'int g_planted() { return _IOSVersion(QStringLiteral("1")).compare(_IOSVersion(QStringLiteral("2"))); }'
}
plant chat_links_device_by_expression early \
    'libchat.so needs libdevice.so \(NEEDED\), so chat links device, through a generator expression or not: chat, backup, device stand side by side; move what chat needs from device into a library before them
chat/KikOrdering.cpp \(chat\) reads device/IOSVersion.h, a file of device: chat, backup, device stand side by side' chat

# Includes that leave the library's own view.
plant_include_climbs() { first_line chat/KikOrdering.cpp '#include "../device/IOSVersion.h"'; }
plant include_climbs early 'includes "../device/IOSVersion.h", which climbs out of its folder; name the header with its folder' chat
plant_source_root_by_hand() {
    edit chat/CMakeLists.txt 'target_include_directories(chat PRIVATE ${PROJECT_SOURCE_DIR})'
    edit chat/KikOrdering.cpp '#include "kikapp/IOSKikDb.h"'
}
plant source_root_by_hand early \
    'chat/KikOrdering.cpp \(chat\) reads kikapp/IOSKikDb.h, a file of kikapp: kikapp comes after chat in the order; move what chat needs down into chat or a library before it' chat

# Widget headers below presentation.
plant_widget_header() { first_line chat/KikOrdering.cpp '#include <QtWidgets/QApplication>'; }
plant widget_header early \
    'includes the widget header <QtWidgets/QApplication>: chat is below presentation and loads no widgets; move the code that needs it into presentation' chat
plant_widget_header_after_configure() { edit device/IOSVersion.h '#include <QDialog>'; }
plant widget_header_after_configure late \
    'IOSVersion.h includes the widget header <QDialog>: device is below presentation and loads no widgets; move' device
plant_widget_header_through_unlisted_header() {
    touched+=(device/DevicePlanted.h)
    printf '#pragma once\n#include <QtWidgets/QDialog>\n' >"$tree/device/DevicePlanted.h"
    first_line device/IOSVersion.cpp '#include "device/DevicePlanted.h"'
}
plant widget_header_through_unlisted_header early \
    'device/IOSVersion.cpp \(device\) reads <QtWidgets/QDialog>, a header of the widget module QtWidgets: device is below presentation and loads no widgets; move the code that needs it into presentation or a \*_widgets library
reads device/DevicePlanted.h: no library lists it; add it to the sources in device/CMakeLists.txt' device
plant_unnamed_widget_module() { first_line chat/KikOrdering.cpp '#include <QtOpenGLWidgets/QOpenGLWidget>'; }
plant unnamed_widget_module early \
    'chat/KikOrdering.cpp \(chat\) reads <QtOpenGLWidgets/QOpenGLWidget>, a header of the widget module QtOpenGLWidgets: chat is below presentation and loads no widgets; move' chat

# The copy is left as it was; the next run reuses its build.
configure >/dev/null 2>&1 || true
if [ $failed = 1 ]; then
    echo "FAIL: the layer checks let a plant through or did not say what to do (logs in $work)"
    exit 1
fi
echo "every plant was refused"
