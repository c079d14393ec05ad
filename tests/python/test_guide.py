"""Runs every Python block of docs/guide.md, so that the guide stays true: the blocks of one
section (a "## " heading) run in order in one namespace."""
import contextlib
import io
import os
import re

import pytest

from _qivo_core import is_recording

GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "guide.md")


def sections():
    """(heading, [code blocks]) of every section that has Python blocks."""
    with open(GUIDE, encoding="utf-8") as file:
        text = file.read()
    found = []
    for part in re.split(r"^## ", text, flags=re.MULTILINE)[1:]:
        heading = part.splitlines()[0].strip()
        blocks = re.findall(r"^```python\n(.*?)^```$", part, flags=re.MULTILINE | re.DOTALL)
        if blocks:
            found.append((heading, blocks))
    return found


def test_the_guide_has_runnable_blocks():
    assert sections(), "no ```python block found: the pattern and the guide disagree"


@pytest.mark.parametrize("heading, blocks", sections(), ids=[h for h, _ in sections()])
def test_guide_section(heading, blocks):
    namespace = {"__name__": "guide"}
    for number, block in enumerate(blocks):
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(block, f"guide.md: {heading}, block {number + 1}", "exec"), namespace)
        assert not is_recording(), "a block left its recording running"
