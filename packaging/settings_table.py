#!/usr/bin/python3
"""The plug-in's [Settings] keys and defaults as a Win32 build wrote them from
the plug-in's own table (BUILD_DIR/settings_table.txt: one "KEY DEFAULT" line
each in the table's order; a text setting's default is empty), printed as
they are.

  settings_table.py BUILD_DIR [--check-ini FILE]
With --check-ini: fails unless FILE's [Settings] has exactly these keys, each
once and at its default (the sample Velmora.ini)."""

import os
import sys


def settings(build):
    path = os.path.join(build, "settings_table.txt")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        sys.exit(f"settings_table: {error}: build first")
    # The text ends at its first zero byte: the build copies it out of an
    # object file's section, which pads it.
    text = text.split("\0", 1)[0]
    result = [tuple(line.split(" ", 1)) for line in text.splitlines()]
    if not result or any(len(row) != 2 or not row[0] for row in result):
        sys.exit(f"settings_table: {path} is not one \"KEY DEFAULT\" line a setting")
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
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--check-ini"):
        sys.exit("usage: settings_table.py BUILD_DIR [--check-ini FILE]")
    table = settings(sys.argv[1])
    if len(sys.argv) == 4:
        sample = read_ini(sys.argv[3])
        if dict(sample) != dict(table) or len(sample) != len(table):
            print(f"settings_table: {sys.argv[3]} says {sample}\n  the plug-in's table: {table}",
                  file=sys.stderr)
            return 1
        print(f"settings_table: {os.path.basename(sys.argv[3])}: {len(table)} keys, as the table")
        return 0
    for key, default in table:
        print(key, default)
    return 0


if __name__ == "__main__":
    sys.exit(main())
