#!/usr/bin/env python3
"""Checks the project's Markdown pages, so that a reader never follows a dead link.

    links.py ROOT       checks ROOT/README.md and every ROOT/docs/*.md
    links.py FILE...    checks those files (links may lead anywhere inside the current folder)

For every link and image outside code, with a relative target: the file or folder it names
exists inside the root, and a fragment names a heading of that page (or a line, "#L12", of
any other file). A page also never speaks of the project's planning documents: the words
"spec", "specification", "Part" and "issue" are refused anywhere in it. One line per fault
on standard output; the exit status is 1 when there is any.

A heading's anchor is made the way the forge that shows these pages makes it: the heading's
text without its inline markup, lower-cased; every character that is not a letter, a mark
(the vowel signs and the virama of Bengali), a digit, a space, "-" or "_" dropped; each
space a "-"; a repeated anchor gets "-1", "-2", ... in the order of the headings.
"""
import re
import sys
import unicodedata
from pathlib import Path
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
# [text](target "title") and ![alt](target); the text may run over a line break.
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
LINE_ANCHOR = re.compile(r"^L\d+(-L\d+)?$")
REFUSED_WORDS = [
    (re.compile(r"\bspec(ification)?s?\b", re.I), "a specification"),
    (re.compile(r"\bParts?\b"), "a Part"),
    (re.compile(r"\bissues?\b", re.I), "an issue"),
]


def blank_code(text):
    """The text with fenced blocks and code spans turned to spaces, newlines and offsets kept."""
    out, fence = [], None
    for line in text.split("\n"):
        opened = FENCE.match(line)
        if fence:
            if opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
                fence = None
            out.append(" " * len(line))
        elif opened:
            fence = opened.group(1)
            out.append(" " * len(line))
        else:
            out.append(line)
    prose = "\n".join(out)
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), prose)


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = LINK.sub(lambda m: m.group(1), text)
    text = text.replace("*", "")
    kept = []
    for ch in text.lower():
        if ch == " ":
            kept.append("-")
        elif ch in "-_" or unicodedata.category(ch)[0] in "LMN":
            kept.append(ch)
    return "".join(kept)


def anchors(text):
    """Every heading anchor of a page, repeated ones numbered."""
    seen, out, fence = {}, set(), None
    for line in text.split("\n"):
        opened = FENCE.match(line)
        if fence:
            if opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
                fence = None
            continue
        if opened:
            fence = opened.group(1)
            continue
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def check_page(page, root, read=lambda p: p.read_text(encoding="utf-8")):
    """The faults of one page, as "path:line: what" lines."""
    faults = []
    text = read(page)
    name = page.relative_to(root) if page.is_relative_to(root) else page
    for number, line in enumerate(text.split("\n"), 1):
        for word, what in REFUSED_WORDS:
            for hit in word.finditer(line):
                faults.append(f"{name}:{number}: \"{hit.group(0)}\" speaks of {what}")
    prose = blank_code(text)
    for link in LINK.finditer(prose):
        target = link.group(2)
        number = prose.count("\n", 0, link.start()) + 1
        if not target or SCHEME.match(target):
            continue
        path, _, fragment = target.partition("#")
        where = (page.parent / unquote(path)).resolve() if path else page.resolve()
        if not where.is_relative_to(root.resolve()):
            faults.append(f"{name}:{number}: {target}: outside the project")
            continue
        if not where.exists():
            faults.append(f"{name}:{number}: {target}: no such file")
            continue
        if not fragment:
            continue
        fragment = unquote(fragment)
        if LINE_ANCHOR.match(fragment) and not where.suffix == ".md":
            continue
        if where.is_dir() or where.suffix != ".md":
            faults.append(f"{name}:{number}: {target}: #{fragment} on a file without headings")
        elif fragment.lower() not in anchors(read(where)):
            faults.append(f"{name}:{number}: {target}: no heading with the anchor #{fragment}")
    return faults


def main(args):
    if len(args) == 1 and Path(args[0]).is_dir():
        root = Path(args[0])
        pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    elif args:
        root = Path.cwd().resolve()
        pages = [Path(a).resolve() for a in args]
    else:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    faults = [fault for page in pages for fault in check_page(page, root)]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
