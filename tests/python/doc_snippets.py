"""The documentation's Python snippets, run as a reader would run them."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks(doc, section=None):
    """The doc's python blocks; with `section`, only those under that "## " heading."""
    text = (ROOT / "docs" / doc).read_text()
    if section is not None:
        text = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def run_blocks(doc, namespace, section=None):
    for i, block in enumerate(python_blocks(doc, section)):
        exec(compile(block, f"{doc}, python block {i + 1}", "exec"), namespace)  # noqa: S102
    return namespace
