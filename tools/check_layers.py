#!/usr/bin/env python3
"""Checks that the areas of tarnel_core include one another one way only.

An area is a folder under engine/tarnel_core/include/tarnel/ and
engine/tarnel_core/src/. Each area may include its own files and those of
the areas before it in AREAS, never one after it. Prints every include that
runs back up and exits 1 when there is one. The repository is the one this
script is in, or the first argument.
"""

import pathlib
import re
import sys

# Lowest first; docs/architecture.md explains what each holds.
AREAS = [
    "containers",
    "chat",
    "cancel",
    "provider",
    "tools",
    "observability",
    "artifacts",
    "values",
    "checkpoint",
    "graph",
    "context",
    "hooks",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def area_of(path, roots):
    for root in roots:
        try:
            rel = path.relative_to(root)
        except ValueError:
            continue
        return rel.parts[0] if len(rel.parts) > 1 else None
    return None


def included_area(target, source, roots):
    if target.startswith("tarnel/"):
        parts = target.split("/")
        return parts[1] if len(parts) > 2 else None
    resolved = (source.parent / target).resolve()
    return area_of(resolved, roots)


def violations(core):
    roots = [(core / "include" / "tarnel").resolve(), (core / "src").resolve()]
    rank = {name: i for i, name in enumerate(AREAS)}
    found = []
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            area = area_of(path.resolve(), roots)
            if area is None:
                continue
            if area not in rank:
                found.append(f"{path}: area '{area}' has no place in the order")
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                other = included_area(target, path.resolve(), roots)
                if other is None or other == area:
                    continue
                if other not in rank:
                    if target.startswith("tarnel/") and (core / "include" / "tarnel" / other).is_dir():
                        found.append(f"{path}: includes '{target}' of area '{other}', which has no place in the order")
                    continue
                if rank[other] > rank[area]:
                    found.append(f"{path}: area '{area}' includes '{target}' of the higher area '{other}'")
    return found


def main():
    repo = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = violations(repo / "engine" / "tarnel_core")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
