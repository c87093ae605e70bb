#!/usr/bin/env bash
# Checks what a build did against the order of the libraries (VM_LAYERS in
# CMakeLists.txt, which the build writes to <build>/layers/build.txt):
#  - the compiler's dependency records (ninja -t deps): every file of the source
#    tree that an object of a library read is listed in the sources of that
#    library or of one before it; an object of a library below presentation
#    read no header of a Qt module that brings widgets;
#  - each shared library's NEEDED entries name only libraries before it, and
#    nothing a widget-free one loads (ldd) is Qt Widgets.
# cmake/Layers.cmake checks what CMake was told; this checks what the compiler
# and the linker did, so a link through a generator expression, an include
# folder added by hand, a header no CMakeLists.txt lists or a widget module
# nobody named cannot pass.
#   check-layers.sh [build folder] [library...]   (default: build, every library)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
exec python3 - "$dir" "$@" <<'EOF'
import os
import re
import subprocess
import sys

build = os.path.realpath(sys.argv[1])
only = sys.argv[2:]
problems = []


def stop(text):
    print("check-layers: " + text, file=sys.stderr)
    sys.exit(1)


info = os.path.join(build, "layers", "build.txt")
if not os.path.isfile(info):
    stop(f"{info} is missing: configure the build first")
if not os.path.isfile(os.path.join(build, "build.ninja")):
    stop(f"{build} is not a Ninja build: the check reads Ninja's dependency records (configure with -G Ninja)")

libs = {}  # name -> (rank, widget free, shared, file), in the order
owner = {}  # real path of a listed source -> its library
root = qtHeaders = qtLibs = None
with open(info) as f:
    for line in f:
        row = line.rstrip("\n").split("\t")
        if row[0] == "root":
            root = os.path.realpath(row[1])
        elif row[0] == "qt":
            qtHeaders, qtLibs = os.path.realpath(row[1]), row[2]
        elif row[0] == "library":
            libs[row[1]] = (int(row[2]), row[3] == "1", row[4] == "SHARED_LIBRARY", row[5])
        elif row[0] == "source":
            owner.setdefault(os.path.realpath(row[2]), row[1])
for name in only:
    if name not in libs:
        stop(f"{name} is not a library of the order ({', '.join(libs)})")
checked = [n for n in libs if not only or n in only]
sourceDirs = {os.path.dirname(p) for p in owner}


def plain(lib):
    """The library a *_widgets one stands beside, if any."""
    if lib.endswith("_widgets") and lib[: -len("_widgets")] in libs:
        return lib[: -len("_widgets")]
    return None


def refusal(lib, other):
    """Why <lib> may not use <other>, or None when the order allows it."""
    rank, widgetFree = libs[lib][0], libs[lib][1]
    if other == lib:
        return None
    if widgetFree and other.endswith("_widgets"):
        return (f"{lib} is below presentation and loads no widgets; "
                f"move the code that needs {other} into presentation or a *_widgets library")
    if other == plain(lib):
        return None
    if libs[other][0] == rank:
        side = ", ".join(n for n in libs if libs[n][0] == rank and not plain(n))
        return f"{side} stand side by side; move what {lib} needs from {other} into a library before them"
    if libs[other][0] > rank:
        return (f"{other} comes after {lib} in the order; "
                f"move what {lib} needs down into {lib} or a library before it")
    return None


def rel(path):
    return os.path.relpath(path, root)


widgetModules = {}


def isWidgetModule(module):
    """Whether a Qt module's library is Qt Widgets or loads it."""
    if module not in widgetModules:
        lib = os.path.join(qtLibs, f"libQt6{module[2:]}.so.6")
        loads = module == "QtWidgets"
        if not loads and os.path.exists(lib):
            ldd = subprocess.run(["ldd", lib], capture_output=True, text=True).stdout
            loads = "libQt6Widgets" in ldd
        widgetModules[module] = loads
    return widgetModules[module]


resolved = {}


def real(path):
    if path not in resolved:
        resolved[path] = os.path.realpath(os.path.join(build, path))
    return resolved[path]


# What each object read, from the compiler's own records; only the objects the
# build still makes count (the records keep those of removed sources a while).
ninja = ["ninja", "-C", build, "-t"]
graph = subprocess.run(ninja + ["targets", "all"], capture_output=True, text=True, check=True).stdout
compiled = {m.group(1) for m in re.finditer(r"^(.*): C(?:XX)?_COMPILER__\S*$", graph, re.M)}
deps = subprocess.run(ninja + ["deps"], capture_output=True, text=True, check=True).stdout
objects = {n: [] for n in checked}  # library -> [(object, [real paths read])]
current = None
head = re.compile(r"^(\S.*): #deps \d+, deps mtime \d+ \((VALID|STALE)\)$")
for line in deps.splitlines():
    m = head.match(line)
    if m:
        t = re.search(r"(?:^|/)CMakeFiles/([^/]+)\.dir/", m.group(1))
        current = None
        if t and t.group(1) in objects and m.group(1) in compiled:
            current = []
            objects[t.group(1)].append((m.group(1), current))
    elif current is not None and line.startswith("    "):
        current.append(real(line.strip()))

for lib in checked:
    read = {p for _, paths in objects[lib] for p in paths}
    notBuilt = [p for p, o in owner.items() if o == lib and p.endswith((".c", ".cpp")) and p not in read]
    if notBuilt or not objects[lib]:
        stop(f"{lib} has no dependency records for {rel(notBuilt[0]) if notBuilt else 'its objects'} "
             f"in {build}: build it first (cmake --build {sys.argv[1]} --target {lib})")
    seen = set()
    for obj, paths in objects[lib]:
        source = rel(paths[0]) if paths else obj
        for p in paths:
            what = reason = None
            if p.startswith(build + os.sep):
                continue  # generated (moc, forms, resources); what they include is recorded too
            if qtHeaders and p.startswith(qtHeaders + os.sep):
                module = p[len(qtHeaders) + 1:].split(os.sep)[0]
                if libs[lib][1] and isWidgetModule(module):
                    what = f"<{module}/{os.path.basename(p)}>, a header of the widget module {module}"
                    reason = (f"{lib} is below presentation and loads no widgets; "
                              f"move the code that needs it into presentation or a *_widgets library")
                    key = module
                else:
                    continue
            elif p.startswith(root + os.sep):
                key = p
                other = owner.get(p)
                if other is None:
                    what = rel(p)
                    if os.path.dirname(p) in sourceDirs:
                        reason = (f"no library lists it; add it to the sources in "
                                  f"{rel(os.path.join(os.path.dirname(p), 'CMakeLists.txt'))}")
                    else:
                        reason = ("it belongs to no library; a library reads only the files of its own library "
                                  "and of the libraries before it")
                else:
                    reason = refusal(lib, other)
                    what = f"{rel(p)}, a file of {other}"
            else:
                continue
            if reason and (lib, key) not in seen:
                seen.add((lib, key))
                problems.append(f"{source} ({lib}) reads {what}: {reason}")

# What each shared library was linked with, from its ELF NEEDED entries.
byFile = {os.path.basename(v[3]): n for n, v in libs.items() if v[2]}
for lib in checked:
    if not libs[lib][2]:
        continue
    file = libs[lib][3]
    if not os.path.exists(file):
        stop(f"{file} is not built: build it first (cmake --build {sys.argv[1]} --target {lib})")
    dyn = subprocess.run(["readelf", "-d", file], capture_output=True, text=True, check=True).stdout
    for needed in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn):
        other = byFile.get(needed)
        reason = refusal(lib, other) if other else None
        if reason:
            problems.append(f"{os.path.basename(file)} needs {needed} (NEEDED), so {lib} links {other}, "
                            f"through a generator expression or not: {reason}")
    if libs[lib][1]:
        ldd = subprocess.run(["ldd", file], capture_output=True, text=True)
        if ldd.returncode != 0:
            problems.append(f"ldd {file} failed: {ldd.stderr.strip()}")
        for line in ldd.stdout.splitlines():
            if "libQt6Widgets" in line:
                problems.append(f"{os.path.basename(file)} loads Qt Widgets ({line.strip()}): {lib} is below "
                                f"presentation; move the code that needs widgets into presentation "
                                f"or a *_widgets library")

for p in problems:
    print("check-layers: " + p, file=sys.stderr)
if problems:
    sys.exit(1)
print(f"check-layers: {len(checked)} libraries keep the order: what their objects read and what they link "
      f"belong to themselves or to libraries before them, and none below presentation reads or loads widgets")
EOF
