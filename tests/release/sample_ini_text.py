#!/usr/bin/python3
"""The sample Velmora.ini says of each key what the documentation's table of
Velmora.ini says of it.

  sample_ini_text.py SAMPLE DOCUMENT
SAMPLE: each [Settings] key below its comment (the ";" lines right above
it). DOCUMENT: a Markdown table with the columns Key, Default and Meaning.
The two texts must be the same words, the documentation's backquotes and
references ("(see ...)") aside, a capital first letter and a final full stop
aside. Fails naming each key that differs, and each key that one of them
lacks."""

import re
import sys


def words(text):
    text = re.sub(r'\s*\(see "[^"]*"\)', "", text.replace("`", ""))
    text = " ".join(text.split()).rstrip(".")
    return text[:1].lower() + text[1:]


def sample_comments(path):
    comments, section, comment = {}, None, []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith(";"):
            comment.append(line[1:])
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Settings" and "=" in line:
            comments[line.partition("=")[0].strip()] = words(" ".join(comment))
        comment = []
    return comments


def document_meanings(path):
    meanings, columns = {}, None
    for line in open(path, encoding="utf-8"):
        if not line.startswith("|"):
            columns = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if columns is None:
            columns = cells if cells[:3] == ["Key", "Default", "Meaning"] else []
        elif len(columns) == 3 and len(cells) == 3 and not set(cells[0]) <= set("-: "):
            meanings[cells[0].strip("`")] = words(cells[2])
    return meanings


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: sample_ini_text.py SAMPLE DOCUMENT")
    sample, document = sample_comments(sys.argv[1]), document_meanings(sys.argv[2])
    status = 0
    for key in sorted(set(sample) | set(document)):
        if key not in document or key not in sample:
            print(f"sample_ini_text: {key} is only in {sys.argv[1] if key in sample else sys.argv[2]}",
                  file=sys.stderr)
            status = 1
        elif sample[key] != document[key]:
            print(f"sample_ini_text: {key}:\n  the sample says   {sample[key]}\n"
                  f"  the document says {document[key]}", file=sys.stderr)
            status = 1
    if status == 0:
        print(f"sample_ini_text: {len(sample)} keys described as the document does")
    return status


if __name__ == "__main__":
    sys.exit(main())
