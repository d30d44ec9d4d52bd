"""A process that forks per job over new store files holds a bounded set of
descriptors, none on a deleted file, and never locks the application's own
sqlite3 files: those still switch journal mode and take exclusive locks
while forked children live."""

import json
import pathlib
import subprocess
import sys

import pytest

RUNNER = pathlib.Path(__file__).resolve().parent / "forking_job_runner.py"
JOBS = 12


@pytest.mark.parametrize("hold", ["store", "sqlite3", "sqlite3-last"])
def test_a_job_runner_forking_per_job_holds_only_the_files_in_use(tmp_path, hold):
    proc = subprocess.run([sys.executable, str(RUNNER), str(tmp_path), str(JOBS), hold], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["exits"] == [0] * JOBS
    assert report["counts"] == [report["counts"][0]] * JOBS
    assert report["deleted"] == []
    assert report["journal_mode"] == "delete"
    assert report["exclusive"] == "written"
