"""The include order of tarnel_core's areas, as tools/check_layers.py checks it."""

import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "tools" / "check_layers.py"


def run_check(repo):
    return subprocess.run([sys.executable, str(CHECK), str(repo)], capture_output=True, text=True, timeout=60)


def test_the_engine_includes_one_way():
    result = run_check(REPO)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "file, include, named",
    [
        ("include/tarnel/provider/provider.hpp", '#include "tarnel/graph/run.hpp"', "higher area 'graph'"),
        ("src/graph/model_nodes.cpp", '#include "../hooks/registry.hpp"', "higher area 'hooks'"),
        ("src/graph/executor/impl.hpp", '#include "tarnel/context/errors.hpp"', "higher area 'context'"),
        ("src/tools/tool.cpp", '#include "tarnel/misc/thing.hpp"', None),
    ],
)
def test_an_include_back_up_is_named(tmp_path, file, include, named):
    core = tmp_path / "engine" / "tarnel_core"
    shutil.copytree(REPO / "engine" / "tarnel_core", core, ignore=shutil.ignore_patterns("*.o"))
    if named is None:  # an unknown area counts only when it exists
        (core / "include" / "tarnel" / "misc").mkdir()
        named = "has no place in the order"
    target = core / file
    target.write_text(include + "\n" + target.read_text(encoding="utf-8"), encoding="utf-8")
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert str(target) in result.stdout and named in result.stdout
