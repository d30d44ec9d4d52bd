import glob
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

import tarnel_engine
from tarnel_engine import _tarnel


def test_version_and_doc():
    assert _tarnel.__version__ == "0.13.0"
    doc = _tarnel.__doc__
    lines = doc.split("\n")
    assert doc.endswith("\n") and len(lines) == 5 and lines[4] == ""
    assert lines[0].startswith("Tarnel") and lines[0].endswith("engine \u2014 Python bindings.")
    assert lines[1] == ""
    assert lines[2].endswith("the public Python surface is")
    assert lines[3] == "the `tarnel_engine` package, which re-exports the symbols below."


def test_version_is_the_project_version():
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert _tarnel.__version__ == tarnel_engine.__version__ == declared


def test_package_path_imports_the_native_submodules():
    import tarnel_engine.a2a as a2a_by_path
    import tarnel_engine.mcp as mcp_by_path
    from tarnel_engine.a2a import A2ARpcError

    assert a2a_by_path is _tarnel.a2a and mcp_by_path is _tarnel.mcp
    assert A2ARpcError is _tarnel.a2a.A2ARpcError
    assert {"a2a", "mcp"} <= set(tarnel_engine.__all__)


def test_package_reexports_and_python_classes():
    assert tarnel_engine.ChatMessage is _tarnel.ChatMessage
    assert tarnel_engine.Tool is not _tarnel.Tool
    assert issubclass(tarnel_engine.AsyncTool, tarnel_engine.Tool)
    err = tarnel_engine.NodeInterrupt("needs approval", {"x": 1})
    assert isinstance(err, Exception) and err.reason == "needs approval" and err.value == {"x": 1}
    assert tarnel_engine.NodeInterrupt().reason == "" and tarnel_engine.NodeInterrupt().value is None
    assert tarnel_engine.GraphNode("n").get_name() == "n"


def _other_interpreters():
    """Real CPython 3.11 and 3.13 executables, when this machine has them."""
    found = []
    root = os.path.expanduser("~/.pyenv/versions")
    for want in ("3.11", "3.13"):
        cands = sorted(glob.glob(os.path.join(root, f"{want}.*", "bin", f"python{want}")))
        if cands:
            found.append(cands[-1])
    return found


@pytest.mark.parametrize("exe", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other CPython"))])
def test_other_interpreters_refuse_the_module(exe):
    script = (
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('_tarnel', {_tarnel.__file__!r})\n"
        "try:\n"
        "    spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
        "except ImportError as e:\n"
        "    sys.stdout.write(repr((str(e), sys.version)))\n"
    )
    out = subprocess.run([exe, "-c", script], capture_output=True, text=True, timeout=60)
    message, runtime = eval(out.stdout)  # noqa: S307 - our own repr
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
        f"incompatible: {runtime}."
    )


def test_system_error_translation():
    hooks = pytest.importorskip("_tarnel_testhooks")
    with pytest.raises(RuntimeError) as e:
        hooks.raise_system_error(b"generic", -5, b"boom")
    assert str(e.value) == "system error [category=generic, code=-5]: boom"

    with pytest.raises(RuntimeError) as e:
        hooks.raise_system_error(b"cat\n", 7, "a\nb\tc\x7f\u00e9".encode())
    assert str(e.value) == "system error [category=cat\\x0a, code=7]: a\\x0ab\\x09c\\x7f\\xc3\\xa9"

    with pytest.raises(RuntimeError) as e:
        hooks.raise_system_error(b"", 0, b"")
    assert str(e.value) == "system error [category=, code=0]: "

    # A plain runtime error is left to the standard mapping.
    with pytest.raises(RuntimeError) as e:
        hooks.raise_runtime_error("plain")
    assert str(e.value) == "plain"
