#!/usr/bin/env python3
"""Checks the relative links of the project's Markdown: every link in
README.md and under docs/ that is not a web address must point to a file or
folder that exists, and a link with an anchor (#...) to a heading of that
file, named as the usual repository viewers name headings.

    scripts/check-doc-links.py [ROOT]

Prints each broken link as FILE:LINE: TARGET (why) and exits 1 when there is
one, 0 otherwise. ROOT defaults to the checkout this script belongs to.
"""
import os
import re
import sys
import urllib.parse

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"`[^`]*`")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
EXPLICIT_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")


def prose_lines(path):
    """The file's lines with their numbers, fenced code blocks left out."""
    with open(path, encoding="utf-8") as f:
        in_fence = False
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if not in_fence:
                yield number, line


def slug(heading):
    """A heading's anchor as repository viewers make it: the text without its
    markup, lower case, punctuation dropped, each blank a hyphen."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found = set()
        seen = {}
        for _, line in prose_lines(path):
            for name in EXPLICIT_ANCHOR.findall(line):
                found.add(name)
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def documents(root):
    yield os.path.join(root, "README.md")
    for folder, _, files in os.walk(os.path.join(root, "docs")):
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def check(root):
    broken = []
    for document in documents(root):
        if not os.path.isfile(document):
            continue
        shown = os.path.relpath(document, root)
        for number, line in prose_lines(document):
            for target in LINK.findall(INLINE_CODE.sub("", line)):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue  # a web address or mail
                path, _, anchor = target.partition("#")
                path = urllib.parse.unquote(path)
                anchor = urllib.parse.unquote(anchor)
                linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
                if not os.path.exists(linked):
                    broken.append(f"{shown}:{number}: {target} (no such file)")
                    continue
                if not anchor:
                    continue
                if not linked.endswith(".md") or not os.path.isfile(linked):
                    broken.append(f"{shown}:{number}: {target} (an anchor into a file that is not Markdown)")
                elif anchor not in anchors(linked):
                    broken.append(f"{shown}:{number}: {target} (no heading for #{anchor})")
    return broken


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    broken = check(os.path.abspath(root))
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} broken link(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
