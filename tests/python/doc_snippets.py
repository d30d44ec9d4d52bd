"""The documentation's Python snippets, run as a reader would run them."""

import doctest
import pathlib
import re
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A python fence, also one indented under a list item; the closing fence has
# the opening one's indentation.
FENCE = re.compile(r"^( *)```python\n(.*?)^\1```$", re.S | re.M)


def python_blocks(doc, section=None):
    """The doc's python blocks; with `section`, only those under that "## " heading."""
    text = (ROOT / "docs" / doc).read_text()
    if section is not None:
        text = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return [textwrap.dedent(block) for _, block in FENCE.findall(text)]


def run_interactive(block, namespace, name):
    """A block written as an interactive session (">>> "): each statement runs
    and must print what the block shows (whitespace may differ: the page
    wraps long reprs)."""
    test = doctest.DocTestParser().get_doctest(block, namespace, name, name, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append, clear_globs=False)
    assert runner.failures == 0, "".join(report)


def run_blocks(doc, namespace, section=None):
    for i, block in enumerate(python_blocks(doc, section)):
        name = f"{doc}, python block {i + 1}"
        if block.startswith(">>> "):
            run_interactive(block, namespace, name)
        else:
            exec(compile(block, name, "exec"), namespace)  # noqa: S102
    return namespace
