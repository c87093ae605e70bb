#!/usr/bin/env bash
# Runs one test executable in an environment of its own (see tests/CMakeLists.txt).
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/vmtest.XXXXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/tmp" "$root/runtime"
chmod 700 "$root/runtime"

export HOME="$root/home"
export XDG_DATA_HOME="$root/data"
export XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp"
export TZ=UTC
export LC_ALL=C.UTF-8
export LANG=C.UTF-8
# Offscreen unless the test asked for a real X server (see below). The
# offscreen screen is as large as the virtual X server's (the platform's own
# is smaller than the main window); a test names another in VM_SCREEN
# (WIDTHxHEIGHT).
export QT_QPA_PLATFORM="${VM_QPA_PLATFORM:-offscreen}"
if [ "$QT_QPA_PLATFORM" = offscreen ]; then
    screen="${VM_SCREEN:-1280x1024}"
    printf '{ "screens": [ { "name": "screen", "x": 0, "y": 0, "width": %d, "height": %d } ] }\n' \
        "${screen%x*}" "${screen#*x}" >"$root/screen.json"
    export QT_QPA_PLATFORM="offscreen:configfile=$root/screen.json"
fi
# No test talks to the maker's real web service or image servers, and no
# setting of the developer's shell changes a result: every setting of the
# program is unset unless the test itself sets one.
for v in $(compgen -e); do
    case "$v" in VELLOMARINE_*) unset "$v" ;; esac
done
# Nor with the desktop session's bus (the display-sleep inhibit), unless the
# test starts a bus of its own. The address names a socket that is not there:
# without any address libdbus "autolaunches" a bus, and on a real X server Qt's
# accessibility bridge asks for one with the first window. That forks this
# many-threaded process to run dbus-launch, and a child that stalls before its
# exec keeps the pipe open: the window's first resize then waits for ever.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/runtime/no-session-bus"
# Nor with a real usbmuxd.
export USBMUXD_SOCKET_ADDRESS="UNIX:$root/runtime/no-usbmuxd"

if [ "${VM_SANITIZE:-0}" = "1" ]; then
    supp="$(dirname "$0")/lsan.supp"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
    export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # Qt WebEngine itself deletes some of its objects through the wrong type
    # when a page goes away; that report is about their code, not ours.
    if [ -n "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
        ASAN_OPTIONS="$ASAN_OPTIONS:new_delete_type_mismatch=0"
    fi
    # On a real X server the GL driver that xcb loads keeps allocations in
    # code mapped without a file name, which no suppression can name; leaks of
    # ours there are caught by the same code's offscreen tests.
    # Tests that subscribe to device events can end while libusbmuxd's own
    # listener thread is half-way through a request; what it had built then is
    # never freed. Full stacks let the suppression name that library.
    # They slow every allocation down, so only where leaks are looked for.
    if [ "${VM_LSAN_FULL_STACKS:-0}" = "1" ] && [ "${VM_QPA_PLATFORM:-offscreen}" != "xcb" ]; then
        ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
    fi
    if [ "${VM_QPA_PLATFORM:-offscreen}" = "xcb" ]; then
        ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
    fi
fi

# A test that asked for a real X server gets a virtual one of its own. The
# server picks a free display number itself and writes it when it accepts
# connections (-displayfd): xvfb-run's guess from the lock files races with
# other tests starting at the same moment, and its wait for the ready signal
# can miss one that comes early and then hang until the test's time limit.
if [ "${VM_XVFB:-0}" = "1" ]; then
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$root/display" 2>"$root/xvfb.log" &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$root"' EXIT
    for _ in $(seq 1 300); do
        if grep -q '^[0-9][0-9]*$' "$root/display" 2>/dev/null; then break; fi
        if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    if ! grep -q '^[0-9][0-9]*$' "$root/display" 2>/dev/null; then
        echo "run-test: the virtual X server did not start" >&2
        cat "$root/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n 1 "$root/display")"
    unset XAUTHORITY
fi

# A test that is still running shortly before its time limit is hung: its
# threads' stacks are printed (where gdb is there) and it is stopped, so that
# the log tells where it stood instead of only that CTest killed it.
run_watched() {
    "$@" &
    local pid=$! limit=$(( ${VM_TEST_TIMEOUT:-300} - 45 ))
    (
        # Its sleep outlives the watch by up to a second; on the test's
        # output it would hold CTest's pipe, and so the test, that long.
        for _ in $(seq 1 "$limit"); do
            sleep 1 </dev/null >/dev/null 2>&1
            kill -0 "$pid" 2>/dev/null || exit 0
        done
        echo "run-test: $(basename "$1") still running after ${limit} s; stopping it" >&2
        if command -v gdb >/dev/null; then
            timeout 30 gdb -p "$pid" -batch -nx -ex "set pagination off" -ex "thread 1" -ex "bt 60" \
                -ex "thread apply all bt 25" 2>&1 | grep -v '^\[New LWP\|^warning:' >&2
        fi
        echo "run-test: $(basename "$1") was hung; stacks above" >&2
        kill -ABRT "$pid" 2>/dev/null
    ) &
    local watch=$!
    wait "$pid"
    local rc=$?
    kill "$watch" 2>/dev/null
    wait "$watch" 2>/dev/null
    return $rc
}

cd "$root/tmp" || exit 1
if [ "${VM_SANITIZE:-0}" != "1" ]; then
    run_watched "$@"
    exit $?
fi

# LeakSanitizer's own tracer now and then crashes while it stops the threads
# at exit ("LeakSanitizer has encountered a fatal error"): that is the tool
# failing, not a leak found. Such a run is tried again (up to four runs in
# all, since under load it can crash twice in a row); a real leak report
# or any other failure counts at once.
for attempt in 1 2 3 4; do
    log="$root/run-$attempt.log"
    # Shown as it comes (a test killed at its time limit still shows how far
    # it got) and kept for the check below.
    run_watched "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    if [ $rc -eq 0 ] || ! grep -q 'LeakSanitizer has encountered a fatal error' "$log" \
        || grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$log"; then
        exit $rc
    fi
    echo "run-test: LeakSanitizer itself crashed at exit; running the test once more" >&2
done
exit $rc
