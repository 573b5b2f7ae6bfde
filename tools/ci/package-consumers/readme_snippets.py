#!/usr/bin/env python3
"""The README's snippets against the files they show.

    readme_snippets.py README.md              check; exit 1 naming every snippet that differs
    readme_snippets.py README.md --command F  print the one-line command the README
                                              gives for file F
    readme_snippets.py README.md --installed PREFIX
                                              check that every file installed under
                                              PREFIX is named in the README's install
                                              table (a path, or a folder ending in "/")

A block after "<!-- same as PATH -->" must equal the file PATH; the one-line
block after "<!-- same command as in PATH -->" must appear in PATH's header
comment as "//   " + the command. Paths are relative to the working directory.
"""
import os
import re
import sys

WHOLE = re.compile(r"<!-- same as (\S+) -->\n```\w*\n(.*?)```", re.S)
COMMAND = re.compile(r"<!-- same command as in (\S+) -->\n```\w*\n(.*?)\n```", re.S)
INSTALL_TABLE = re.compile(r"This installs \(paths under the prefix\):\n\n((?:\|.*\n)+)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check(readme):
    checked, bad = 0, []
    for path, block in WHOLE.findall(readme):
        checked += 1
        if read(path) != block:
            bad.append(path)
    for path, line in COMMAND.findall(readme):
        checked += 1
        if "//   " + line not in read(path).splitlines():
            bad.append(path + " (command)")
    if checked < 3 or bad:
        sys.exit("checked %d snippets; differing: %s" % (checked, ", ".join(bad) or "none found"))


def check_installed(readme, prefix):
    table = INSTALL_TABLE.search(readme)
    if not table:
        sys.exit("no install table after 'This installs (paths under the prefix):'")
    named = []
    for row in table.group(1).splitlines()[2:]:  # after the header and its rule
        named += re.findall(r"`([^`]+)`", row.split("|")[1])
    missing = []
    for folder, _dirs, files in os.walk(prefix):
        for name in files:
            path = os.path.relpath(os.path.join(folder, name), prefix)
            if not any(path == n or (n.endswith("/") and path.startswith(n)) for n in named):
                missing.append(path)
    if missing:
        sys.exit("installed but not in the README's install table: " + ", ".join(sorted(missing)))


def main(argv):
    readme = read(argv[1])
    if argv[2:3] == ["--command"] and len(argv) == 4:
        lines = [line for path, line in COMMAND.findall(readme) if path == argv[3]]
        if len(lines) != 1:
            sys.exit("the README gives %d commands for %s, not one" % (len(lines), argv[3]))
        print(lines[0])
    elif argv[2:3] == ["--installed"] and len(argv) == 4:
        check_installed(readme, argv[3])
    elif len(argv) == 2:
        check(readme)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
