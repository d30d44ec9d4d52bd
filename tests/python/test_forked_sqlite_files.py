"""A forked child keeps every checkpoint, context artifact and receipt it
reports saved in a SQLite file, whatever its parent does with the same file
meanwhile: drops its store, writes through short-lived stores, or exits. The
child uses the store the parent made before the fork, or one it opens itself
while the parent still has the file open (through a store, or only through
Python's sqlite3 module); or a grandchild writes with the
parent's store after the child between them has exited. A fresh process reads the file
afterwards."""

import json
import pathlib
import subprocess
import sys

import pytest

WRITERS = pathlib.Path(__file__).resolve().parent / "forked_sqlite_writers.py"


def run(*args):
    proc = subprocess.run([sys.executable, str(WRITERS), *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["checkpoint", "context", "receipt"])
@pytest.mark.parametrize("child_store", ["inherited", "own", "grandchild", "own-beside-sqlite3"])
@pytest.mark.parametrize("parent_action", ["drop", "write", "exit"])
def test_a_forked_child_keeps_what_it_saved_whatever_the_parent_does(tmp_path, kind, parent_action, child_store):
    db, out = tmp_path / "store.db", tmp_path / "child.json"
    parent_saved = run("write", db, kind, parent_action, child_store, out)
    # The exiting parent leaves its child behind; the captured output's end
    # comes once the child has exited too, so its report is there by now.
    child_saved = json.loads(out.read_text())
    assert "error" not in child_saved, child_saved["error"]
    assert len(child_saved) == 20
    saved = tmp_path / "saved.json"
    saved.write_text(json.dumps({**parent_saved, **child_saved}))
    assert run("read", db, kind, saved) == []
