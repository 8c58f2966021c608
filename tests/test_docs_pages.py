"""The README stays a front page, and every link between the pages leads to a file of the tree."""
import glob
import os
import re

import pytest

from _tree import ROOT

LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")
CODE = re.compile(r"`[^`\n]*`")
PAGES = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def prose_lines(text):
    """The lines outside fenced code blocks."""
    inside = False
    for line in text.splitlines():
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            yield line


def links(page):
    """The targets of the page's links, outside code blocks and code spans."""
    with open(page, encoding="utf-8") as f:
        prose = "\n".join(prose_lines(f.read()))
    return [target for target in LINK.findall(CODE.sub("", prose)) if "://" not in target]


def test_the_readme_is_short():
    with open(os.path.join(ROOT, "README.md"), "rb") as f:
        data = f.read()
    assert len(data) <= 20 * 1024
    long_lines = [line[:60] for line in prose_lines(data.decode()) if len(line) > 400]
    assert long_lines == []


@pytest.mark.parametrize("page", PAGES, ids=lambda page: os.path.relpath(page, ROOT))
def test_links_lead_to_files(page):
    missing = [target for target in links(page)
               if not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(page), target)))]
    assert missing == []


def test_the_readme_links_to_every_page():
    linked = {os.path.normpath(target) for target in links(PAGES[0])}
    pages = {os.path.relpath(page, ROOT) for page in PAGES[1:]}
    assert pages - linked == set()
