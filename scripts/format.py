#!/usr/bin/env python3
"""format.py [--check] [FILE ...]: formats the tracked C and C++ sources
with clang-format-14, one style per language.

- C: the `.c` files and the headers they include from this tree, in the
  system library's style (`.clang-format-c` at the top).
- C++: everything else, in the style of `.clang-format` at the top.

With --check nothing is written: each file that would change is named and
the exit status is 1 (CI runs this, so a drift fails the build)."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = "clang-format-14"
CXX_STYLE = os.path.join(ROOT, ".clang-format")
C_STYLE = os.path.join(ROOT, ".clang-format-c")
SOURCES = ("*.c", "*.h", "*.cpp", "*.hpp", "*.mm")
# Project headers are included with their folder, from these roots.
INCLUDE_ROOTS = ("source/module/redorez", "client", "platform", "")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def tracked():
    out = subprocess.run(["git", "ls-files", "--", *SOURCES], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    return [f for f in out.splitlines() if os.path.isfile(os.path.join(ROOT, f))]


def c_files(files):
    """The .c files and, transitively, the tree's headers they include."""
    known = set(files)
    todo = [f for f in files if f.endswith(".c")]
    seen = set(todo)
    while todo:
        f = todo.pop()
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as src:
            text = src.read()
        for name in INCLUDE.findall(text):
            for base in (os.path.dirname(f),) + INCLUDE_ROOTS:
                path = os.path.normpath(os.path.join(base, name))
                if path in known:
                    if path not in seen:
                        seen.add(path)
                        todo.append(path)
                    break
    return seen


def main(argv):
    check = "--check" in argv
    wanted = [a for a in argv if a != "--check"]
    files = tracked()
    c = c_files(files)
    if wanted:
        rel = {os.path.relpath(os.path.abspath(w), ROOT) for w in wanted}
        files = [f for f in files if f in rel]
    bad = []
    for style, group in ((C_STYLE, [f for f in files if f in c]), (CXX_STYLE, [f for f in files if f not in c])):
        for i in range(0, len(group), 50):
            chunk = group[i:i + 50]
            args = [TOOL, "--style=file:" + style]
            if check:
                res = subprocess.run(args + ["--dry-run", "-Werror", "--ferror-limit=1", *chunk], cwd=ROOT,
                                     capture_output=True, text=True)
                bad += sorted({m for m in re.findall(r"^(\S+?):\d+:\d+: error", res.stderr, re.M)})
            else:
                subprocess.run(args + ["-i", *chunk], cwd=ROOT, check=True)
    if check:
        for f in bad:
            print(f"format: {f} differs from its style (python3 scripts/format.py {f})")
        print(f"format: {len(files)} files checked, {len(bad)} to reformat")
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
