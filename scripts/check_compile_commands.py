#!/usr/bin/env python3
"""check_compile_commands.py [BUILD]: every tests/**/test_*.cpp of the
sources is named in BUILD/compile_commands.json (default: build) with a
command of its own, one that compiles that very file with the flags of the
suite it belongs to, so that clangd and clang-tidy see each test file as
the build compiles it. In a build of the threaded suites only
(CG_THREADED_TESTS_ONLY) just the files that build compiles are asked for.
Exits 1 naming each file missing or whose command is not its own."""
import json
import os
import shlex
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> int:
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    by_file = {}
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        by_file.setdefault(path, []).append(e)

    threaded_only = False
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            threaded_only = any(line.strip() == "CG_THREADED_TESTS_ONLY:BOOL=ON" for line in f)

    wanted = []
    for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
        wanted += [os.path.join(folder, n) for n in files if n.startswith("test_") and n.endswith(".cpp")]
    problems = []
    for path in sorted(wanted):
        rel = os.path.relpath(path, ROOT)
        found = by_file.get(path)
        if not found:
            if not threaded_only:
                problems.append(f"{rel}: not named")
            continue
        for e in found:
            args = e.get("arguments") or shlex.split(e["command"])
            # its own compile: the file itself is what -c names, with the
            # flags the suites get
            if "-c" not in args or os.path.normpath(os.path.join(e["directory"], args[args.index("-c") + 1])) != path:
                problems.append(f"{rel}: the command does not compile the file itself")
            elif "-O0" not in args or not any(a.startswith("-DCG_SOURCE_DIR=") for a in args):
                problems.append(f"{rel}: the command lacks the suites' flags (-O0, CG_SOURCE_DIR)")
    for p in problems:
        print(p)
    named = sum(1 for p in wanted if p in by_file)
    print(f"check_compile_commands: {named} of {len(wanted)} test files named, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
