#!/usr/bin/env python3
"""Prints which source folder includes which, and fails on a backward include.

Every top-level folder holding C++ sources counts (base, net, cfdi, pdf,
reports, download, refdata, forms, app, cli, ...). An edge A -> B (n) means n
`#include "B/..."` lines in files of A. The run fails (exit status 1) when

  * two folders reach each other through their includes (a cycle), or
  * a folder includes one of the programs (app/, cli/), or
  * base/ includes any other folder, or
  * project code includes tests/ or bench/.

Tests and benchmarks may include anything; their edges are listed apart.
With --files, each edge is followed by the include lines that make it.

Usage: python3 scripts/include_graph.py [--files] [project folder]
"""

import os
import re
import sys
from collections import defaultdict

# Folders that only consume the others: the window program and the command line.
PROGRAMS = {"app", "cli"}
# The folder every layer may use, which itself uses none.
BOTTOM = "base"
# Folders outside the layering.
APART = {"tests", "bench"}
SKIP = {"build", "data", "docs", "scripts"}
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def source_files(folder):
    for parent, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(parent, name)


def project_folders(root):
    found = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or name.startswith("build") or name in SKIP or name in APART:
            continue
        if os.path.isdir(path) and any(True for _ in source_files(path)):
            found.append(name)
    return found


def read_edges(root, folder, targets):
    """{target folder: [(file, line number, text)]} for one folder's includes."""
    edges = defaultdict(list)
    for path in source_files(os.path.join(root, folder)):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and m.group(1) != folder and m.group(1) in targets:
                    edges[m.group(1)].append((os.path.relpath(path, root), number, line.strip()))
    return edges


def strongly_connected(nodes, graph):
    """Tarjan's components with more than one folder: each one is a cycle."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in nodes:
        if v not in index:
            visit(v)
    return found


def layer_order(nodes, graph):
    """Folders bottom-up: each after everything it includes (ties by name)."""
    placed, order = set(), []
    while len(order) < len(nodes):
        ready = [v for v in nodes if v not in placed and all(w in placed for w in graph[v])]
        if not ready:  # a cycle: the remaining folders follow by name
            ready = [v for v in nodes if v not in placed]
        for v in sorted(ready):
            placed.add(v)
            order.append(v)
    return order


def print_edges(name, edges, show_files):
    targets = sorted(edges)
    listed = ", ".join(f"{t} ({len(edges[t])})" for t in targets) or "-"
    print(f"  {name:<9} -> {listed}")
    if show_files:
        for t in targets:
            for path, number, text in edges[t]:
                print(f"      {path}:{number}: {text}")


def main(argv):
    show_files = "--files" in argv
    rest = [a for a in argv if a != "--files"]
    root = os.path.abspath(rest[0] if rest else os.path.join(os.path.dirname(__file__), ".."))

    folders = project_folders(root)
    known = set(folders) | APART
    edges = {f: read_edges(root, f, known) for f in folders}
    graph = {f: {t for t in edges[f] if t in folders} for f in folders}

    print("Folder includes, bottom layer first:")
    for f in layer_order(folders, graph):
        print_edges(f, edges[f], show_files)
    apart = [f for f in sorted(APART) if os.path.isdir(os.path.join(root, f))]
    if apart:
        print("Tests and benchmarks (outside the layers):")
        for f in apart:
            print_edges(f, read_edges(root, f, set(folders)), show_files)

    problems = []
    for component in strongly_connected(folders, graph):
        problems.append("cycle between " + ", ".join(component) + ":")
        for a in component:
            for b in component:
                for path, number, text in edges[a].get(b, []):
                    problems.append(f"    {path}:{number}: {text}")
    for f in folders:
        for t, lines in sorted(edges[f].items()):
            if t in PROGRAMS:
                why = f"{f}/ includes the program folder {t}/"
            elif f == BOTTOM:
                why = f"{BOTTOM}/ includes {t}/; it must stand on its own"
            elif t in APART:
                why = f"{f}/ includes {t}/"
            else:
                continue
            problems.append(why + ":")
            problems.extend(f"    {path}:{number}: {text}" for path, number, text in lines)

    if problems:
        print("\nInclude graph: backward includes", file=sys.stderr)
        for p in problems:
            print(p, file=sys.stderr)
        return 1
    print("No cycle between folders.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
