#!/usr/bin/python3
"""README.txt of the zip: the integrator's documents (docs/installing.md and
docs/operating.md, whole), the interface's "Hostile input", and every section
of the other documents that a 'see "NAME"' in them points to (a heading, or a
**NAME.** item inside a section), until every such reference is inside it.
Fails on a reference found nowhere, and on a path of the tree that it names
(tools/.../README.md, include/....h) that the zip lacks.

  readme_txt.py DOCS_FOLDER OUT ZIP_FOLDER VERSION PRODUCT_VERSION
"""

import os
import re
import sys

WHOLE = ("installing.md", "operating.md")
OTHERS = ("interface.md", "development.md")
WANTED = ("Hostile input",)


def main():
    docs, out, folder, version, product_version = sys.argv[1:6]

    def read(name):
        return open(os.path.join(docs, name), encoding="utf-8").read()

    # A whole document is one piece (its title and every section); the others
    # are cut at their sections.
    whole = [read(name).rstrip() + "\n\n" for name in WHOLE]
    sections = whole + [p for name in OTHERS for p in re.split(r"(?m)^(?=## )", read(name)) if p.startswith("## ")]
    kept = whole + [s for s in sections if s[3:].startswith(WANTED)]
    while True:
        body = "".join(kept)
        missing = []
        for name in sorted(set(re.findall(r'see "([^"]+)"', body))):
            where = re.compile(r"(?m)^#+ " + re.escape(name) + r"\s*$|\*\*" + re.escape(name) + r"\.?\*\*")
            if where.search(body):
                continue
            home = [s for s in sections if where.search(s)]
            if not home:
                sys.exit(f'readme_txt: "{name}" is referred to but is in no section of the documents')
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
