#!/usr/bin/env python3
"""Lists the circles between source files of platform/, engine/ and app/.

A file needs another when its object file uses a symbol (a function, a
class record, a vtable) that only the other's object file defines; a
circle is a set of files that need each other round a loop. Calls through
virtual functions and inline functions make no such tie: a layer that
reaches upward through an abstract class it declares is not in a circle.

Reads the object files of a build tree with nm, so build first, one object
file per source (a unity build's batches name no source files: only the
per-file objects an earlier build left behind would be read):
  tools/configure.sh -DQUILL_UNITY=OFF && cmake --build build -j2
  tools/file-circles.py [BUILD_DIR]        (default: build)
Prints each circle with the ties between its files and a count last.
"""
import collections
import os
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else 'build'
sources = {}
for root, _, files in os.walk(build):
    rel = os.path.relpath(root, build).split(os.sep)
    if 'CMakeFiles' not in rel or rel[0] not in ('platform', 'engine', 'app'):
        continue
    cut = rel.index('CMakeFiles')
    for name in files:
        if name.endswith('.cpp.o'):
            sources[os.path.join(root, name)] = '/'.join(rel[:cut] + rel[cut + 2:] + [name[:-2]])

defined = collections.defaultdict(set)
used = {}
for obj, src in sources.items():
    out = subprocess.run(['nm', '-P', obj], capture_output=True, text=True, check=True).stdout
    needs = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        if fields[1] == 'U':
            needs.add(fields[0])
        elif fields[1] in 'TDBR':
            defined[fields[0]].add(src)
    used[src] = needs

ties = collections.defaultdict(lambda: collections.defaultdict(list))
for src, needs in used.items():
    for symbol in needs:
        owners = defined.get(symbol, ())
        if len(owners) == 1 and src not in owners:
            ties[src][next(iter(owners))].append(symbol)

# Strongly connected components (Tarjan, iterative).
index, low, stack, on_stack, circles = {}, {}, [], set(), []
for start in sorted(used):
    if start in index:
        continue
    work = [(start, iter(sorted(ties[start])))]
    index[start] = low[start] = len(index)
    stack.append(start)
    on_stack.add(start)
    while work:
        node, targets = work[-1]
        for target in targets:
            if target not in index:
                index[target] = low[target] = len(index)
                stack.append(target)
                on_stack.add(target)
                work.append((target, iter(sorted(ties[target]))))
                break
            if target in on_stack:
                low[node] = min(low[node], index[target])
        else:
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    circles.append(sorted(members))


def demangle(names):
    return subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True).stdout.splitlines()


for members in sorted(circles):
    print('circle: ' + ' '.join(members))
    for a in members:
        for b in members:
            if b in ties[a]:
                names = sorted(ties[a][b])
                shown = ', '.join(n[:100] for n in demangle(names[:3]))
                more = f' and {len(names) - 3} more' if len(names) > 3 else ''
                print(f'  {a} -> {b}: {shown}{more}')
print(f'{len(circles)} circles')
