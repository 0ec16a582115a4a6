#!/usr/bin/python3
"""Checks the engine's layers and the project's includes.

    check-layers.py --source <tree> [--library <libtarnelengine.a>] [--nm <nm>]

With a library: the object files of the engine depend on each other as
their symbols say (what one leaves undefined another defines); that graph
must have no cycle, and no object may call one of a layer above its own.
Always: each file of the engine includes only headers of its own layer or
of the layers below, and no two modules (a header and its source) of the
engine, the plug-in or the program include each other, directly or round
a longer loop. Prints what it finds; exit status 1 when anything is wrong.
"""

import argparse
import os
import re
import subprocess
import sys

# The engine's layers, lowest first: a folder of engine/src each, and the
# interface above them.
LAYERS = ["platform", "base", "format", "vfs", "sql", "fileops", "api"]

# The interface's headers, each in the layer that implements what it
# declares; tarnel.h gathers them all. text.h is the text type that every
# layer returns, the platform too (which calls none of its functions: the
# check of the objects would show it).
PUBLIC_LAYERS = {
    "text.h": "platform",
    "texts.h": "base",
    "error.h": "base",
    "secret.h": "format",
    "settings.h": "format",
    "connection.h": "sql",
    "keyops.h": "fileops",
    "tarnel.h": "api",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE_SUFFIXES = (".h", ".cpp")


def rank(layer):
    return LAYERS.index(layer)


def sources(root, folders):
    for folder in folders:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(base, name), root)


def layer_of(path):
    """The layer of a file of the engine (a path from the tree's root)."""
    parts = path.split(os.sep)
    if parts[:3] == ["engine", "include", "tarnel"]:
        return PUBLIC_LAYERS.get(parts[3])
    if parts[:2] == ["engine", "src"] and len(parts) > 3 and parts[2] in LAYERS:
        return parts[2]
    return None


def resolve(root, path, quote, name):
    """The file of the tree an include names, or None for one outside it."""
    here = os.path.dirname(path)
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(here, name))
    if path.startswith("engine" + os.sep):
        candidates += [os.path.join("engine", "src", name), os.path.join("engine", "include", name)]
    elif name.startswith("tarnel/"):
        candidates.append(os.path.join("engine", "include", name))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def includes(root, files):
    graph = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        graph[path] = [r for q, n in INCLUDE.findall(text) if (r := resolve(root, path, q, n))]
    return graph


def cycles(graph):
    """The strongly connected parts of more than one node (Tarjan's)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def check_includes(root):
    problems = []
    files = list(sources(root, ["engine/include", "engine/src", "plugin", "src"]))
    if not any(layer_of(f) for f in files):
        return [f"{root}: no source of the engine's layers found"]
    graph = includes(root, files)
    for path, targets in sorted(graph.items()):
        mine = layer_of(path)
        if path.startswith("engine" + os.sep) and mine is None:
            problems.append(f"{path}: in no layer (add its folder or header to check-layers.py)")
            continue
        for target in targets:
            theirs = layer_of(target)
            if mine and theirs and rank(theirs) > rank(mine):
                problems.append(f"{path} ({mine}) includes {target} ({theirs}), a layer above")
    # A module: a header and its source, one name in one folder.
    modules = {}
    for path, targets in graph.items():
        me = os.path.splitext(path)[0]
        modules.setdefault(me, set()).update(os.path.splitext(t)[0] for t in targets if os.path.splitext(t)[0] != me)
    for part in cycles(modules):
        problems.append("these modules include each other: " + ", ".join(part))
    return problems


def members(nm, library):
    """Each object file's defined and undefined symbols."""
    out = subprocess.run([nm, "--format=posix", "-A", library], check=True, capture_output=True, text=True).stdout
    defined, undefined = {}, {}
    for line in out.splitlines():
        # "lib.a[member.o]: symbol T value size" (value and size absent for U)
        head, _, rest = line.partition(": ")
        m = re.match(r".*\[(.+)\]$", head)
        fields = rest.split()
        if not m or len(fields) < 2:
            continue
        member, symbol, kind = m.group(1), fields[0], fields[1]
        defined.setdefault(member, set())
        undefined.setdefault(member, set())
        if kind == "U":
            undefined[member].add(symbol)
        elif kind.isupper() and kind not in "WVU":
            # Weak definitions (inline functions, templates) are emitted by
            # every object that uses them: no dependency.
            defined[member].add(symbol)
    return defined, undefined


def demangled(symbols):
    """The symbols as C++ writes them, where c++filt is at hand."""
    try:
        out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=True)
        return out.stdout.splitlines() or symbols
    except (OSError, subprocess.CalledProcessError):
        return symbols


def check_objects(root, nm, library):
    problems = []
    defined, undefined = members(nm, library)
    # The objects' sources: CMake names an object after its source file.
    by_name = {}
    for path in sources(root, ["engine/src"]):
        by_name.setdefault(os.path.basename(path) + ".o", []).append(path)
        by_name.setdefault(os.path.basename(path) + ".obj", []).append(path)
    provider = {}
    for member, symbols in defined.items():
        for symbol in symbols:
            provider[symbol] = member
    graph = {m: set() for m in defined}
    for member, symbols in undefined.items():
        for symbol in symbols:
            other = provider.get(symbol)
            if other and other != member:
                graph[member].add(other)
    if not any(graph.values()):
        # nm's output not read as expected, or not the engine's library:
        # a check that sees nothing must not pass.
        return [f"{library}: no dependency between its objects read"], len(graph)
    for part in cycles(graph):
        problems.append("these objects depend on each other: " + ", ".join(part))
    for member, others in sorted(graph.items()):
        paths = by_name.get(member, [])
        if len(paths) != 1:
            problems.append(f"{member}: no single source of that name under engine/src")
            continue
        mine = layer_of(paths[0])
        for other in sorted(others):
            theirs = layer_of(by_name.get(other, [None])[0] or "")
            if mine and theirs and rank(theirs) > rank(mine):
                calls = demangled(sorted(s for s in undefined[member] if provider.get(s) == other))
                problems.append(f"{member} ({mine}) calls {other} ({theirs}), a layer above: "
                                + "; ".join(calls[:3]) + (" ..." if len(calls) > 3 else ""))
    return problems, len(graph)


def self_test():
    """The include check on a small tree made for it: it must find an
    include of a layer above and a pair of modules that include each other,
    and nothing else."""
    import tempfile
    files = {
        "engine/src/base/low.h": '#include "vfs/high.h"\n',
        "engine/src/vfs/high.h": "#include <tarnel/text.h>\n",
        "engine/include/tarnel/text.h": "",
        "plugin/one.cpp": '#include "one.h"\n#include "two.h"\n',
        "plugin/one.h": "",
        "plugin/two.cpp": '#include "two.h"\n#include "one.h"\n',
        "plugin/two.h": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        found = check_includes(root)
    expected = [
        "engine/src/base/low.h (base) includes engine/src/vfs/high.h (vfs), a layer above",
        "these modules include each other: plugin/one, plugin/two",
    ]
    if found != expected:
        print("check-layers self-test: found", found, "expected", expected)
        return 1
    print("check-layers self-test: both faults found")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--self-test", action="store_true", help="only check the include check on a tree made for it")
    parser.add_argument("--source", help="the project's source tree")
    parser.add_argument("--library", help="the built engine (libtarnelengine.a)")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.source:
        parser.error("--source is needed")
    problems = check_includes(args.source)
    checked = "includes"
    if args.library:
        found, count = check_objects(args.source, args.nm, args.library)
        problems += found
        checked += f" and {count} objects"
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} problems")
        return 1
    print(f"check-layers: {checked} in order, no cycle")
    # The check itself still finds what it is for.
    return self_test()


if __name__ == "__main__":
    sys.exit(main())
