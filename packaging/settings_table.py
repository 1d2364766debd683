#!/usr/bin/python3
"""The plug-in's [Settings] keys and defaults, read from its settings table
(kSettings in plugin/settings.cpp), one "KEY DEFAULT" line each in the
table's order (a text setting's default is empty).

  settings_table.py [--check-ini FILE]
With --check-ini: fails unless FILE's [Settings] has exactly these keys, each
once and at its default (the sample Velmora.ini)."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def constant(name):
    """The value of a named integer constant of the tree (ktn::kDefaultServerPort)."""
    bare = name.split("::")[-1]
    pattern = re.compile(r"\b" + re.escape(bare) + r"\s*=\s*(-?\d+)")
    for folder in ("common", "ktnlink", "plugin", "include"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            for f in sorted(files):
                if f.endswith((".h", ".cpp")):
                    found = pattern.search(open(os.path.join(dirpath, f), encoding="utf-8").read())
                    if found:
                        return int(found.group(1))
    sys.exit(f"settings_table: no value for {name}")


def settings():
    text = open(os.path.join(ROOT, "plugin", "settings.cpp"), encoding="utf-8").read()
    table = re.search(r"kSettings\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not table:
        sys.exit("settings_table: no kSettings table in plugin/settings.cpp")
    rows = re.findall(r'\{"(\w+)",\s*([^,]+),\s*([^,]+),', table.group(1))
    result = []
    for key, default, number in rows:
        default = default.strip()
        if number.strip() == "nullptr":
            result.append((key, ""))
        elif re.fullmatch(r"-?\d+", default):
            result.append((key, default))
        else:
            result.append((key, str(constant(default))))
    return result


def read_ini(path):
    pairs, section = [], None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Settings":
            key, _, value = line.partition("=")
            pairs.append((key.strip(), value.strip()))
    return pairs


def main():
    table = settings()
    if len(sys.argv) == 3 and sys.argv[1] == "--check-ini":
        sample = read_ini(sys.argv[2])
        if dict(sample) != dict(table) or len(sample) != len(table):
            print(f"settings_table: {sys.argv[2]} says {sample}\n  the plug-in's table: {table}",
                  file=sys.stderr)
            return 1
        print(f"settings_table: {os.path.basename(sys.argv[2])}: {len(table)} keys, as the table")
        return 0
    for key, default in table:
        print(key, default)
    return 0


if __name__ == "__main__":
    sys.exit(main())
