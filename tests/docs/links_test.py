#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md leads somewhere: to a file
that exists and, where it names one, to a heading of that file (anchors made
as GitHub makes them). Prints each broken link; exits 1 if there is one."""

import re
import sys
from pathlib import Path

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """The lines of a Markdown file outside its fenced code blocks."""
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield line


def anchor_of(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped
    (hyphens and underscores kept), each space a hyphen."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = "".join(c for c in text.lower() if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors_of(path):
    """Every anchor of a Markdown file, a repeated heading numbered as GitHub does."""
    seen = {}
    anchors = set()
    for line in prose_lines(path):
        match = HEADING.match(line)
        if not match:
            continue
        anchor = anchor_of(match.group(1))
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    return anchors


def broken_links(path):
    """The relative links of PATH that lead nowhere, each with the reason."""
    for line in prose_lines(path):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            file_part, _, anchor = target.partition("#")
            destination = (path.parent / file_part).resolve() if file_part else path
            if not destination.exists():
                yield f"{path}: {target}: no file {destination}"
            elif anchor and destination.suffix == ".md" and anchor not in anchors_of(destination):
                yield f"{path}: {target}: no heading #{anchor} in {destination.name}"


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    broken = [problem for page in pages for problem in broken_links(page)]
    for problem in broken:
        print(problem)
    checked = ", ".join(str(page.relative_to(root)) for page in pages)
    print(f"{len(broken)} broken links in {checked}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
