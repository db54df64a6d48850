"""The Python examples of the README and of the documentation run as written."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
BLOCKS = [
    (page, block)
    for page in PAGES
    for block in re.findall(r"```python\n(.*?)```", page.read_text(encoding="utf-8"), re.S)
]


def test_readme_and_docs_have_examples():
    pages = {page.name for page, _ in BLOCKS}
    assert "README.md" in pages and len(pages) >= 4


@pytest.mark.parametrize(
    "page, block", BLOCKS, ids=[f"{page.relative_to(ROOT)}-{index}" for index, (page, _) in enumerate(BLOCKS)]
)
def test_example_runs(page, block):
    exec(compile(block, str(page), "exec"), {})
