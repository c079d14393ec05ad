"""Runs every Python example as a program; each checks its own numbers and exits non-zero on a mismatch."""
import glob
import os
import subprocess
import sys

import pytest

import _qivo_core

EXAMPLES = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "*.py")))


@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_example_runs_and_checks_itself(path):
    module_dir = os.path.dirname(_qivo_core.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, path], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip()
