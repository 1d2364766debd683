#!/usr/bin/python3
"""README.txt of the zip: the integrator's sections of README.md (installing
and operating), and every section that a 'see "NAME"' in them points to
(a heading, or a **NAME.** item inside a section), until every such reference
is inside it. Fails on a reference found nowhere, and on a path of the tree
that it names (tools/.../README.md, include/....h) that the zip lacks.

  readme_txt.py README.md OUT ZIP_FOLDER VERSION PRODUCT_VERSION
"""

import os
import re
import sys

WANTED = ("Installing on a station", "Time limits", "When a posting is in doubt", "Hostile input")


def main():
    source, out, folder, version, product_version = sys.argv[1:6]
    text = open(source, encoding="utf-8").read()
    sections = [p for p in re.split(r"(?m)^(?=## )", text) if p.startswith("## ")]
    kept = [s for s in sections if s[3:].startswith(WANTED)]
    while True:
        body = "".join(kept)
        missing = []
        for name in sorted(set(re.findall(r'see "([^"]+)"', body))):
            where = re.compile(r"(?m)^#+ " + re.escape(name) + r"\s*$|\*\*" + re.escape(name) + r"\.?\*\*")
            if where.search(body):
                continue
            home = [s for s in sections if where.search(s)]
            if not home:
                sys.exit(f'readme_txt: "{name}" is referred to but is in no section of README.md')
            missing.append(home[0])
        if not missing:
            break
        kept.extend(s for s in sections if s in missing and s not in kept)
    kept.sort(key=sections.index)
    body = "".join(kept).rstrip() + "\n"
    for path in sorted(set(re.findall(r"\b((?:tools/[\w.-]+/README\.md)|(?:include/[\w.-]+\.h))\b", body))):
        if not os.path.isfile(os.path.join(folder, path)):
            sys.exit(f"readme_txt: README.txt names {path}, which the zip lacks")
    head = (f"Velmora station card payment client {version} ({product_version})\n\n"
            "Velmora.dll (the card-reader plug-in) and ktnlink.dll (the transaction client),\n"
            "for Windows XP SP3 and later, 32-bit; on 64-bit Windows through WOW64.\n"
            "include/ holds the C headers, tools/*/README.md the tools' documentation.\n\n")
    open(out, "w", encoding="utf-8").write(head + body)


if __name__ == "__main__":
    main()
