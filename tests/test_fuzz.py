"""Arbitrary argument types and shapes for the whole public API: only Python
exceptions, never a crash. The fuzzing runs in a subprocess, so that a crash
is reported here as a failure."""

import os
import signal

import pytest

pytest.importorskip("hypothesis")

from conftest import run_python  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_api.py")


def test_fuzz_public_api(tmp_path):
    proc = run_python(
        f"import runpy, sys; sys.argv = [{SCRIPT!r}, {str(tmp_path)!r}, '200']; "
        f"runpy.run_path({SCRIPT!r}, run_name='__main__')",
        cwd=tmp_path,
        env={"PYTHONFAULTHANDLER": "1"},
        timeout=600,
    )
    died = f" (signal {signal.Signals(-proc.returncode).name})" if proc.returncode < 0 else ""
    assert proc.returncode == 0, f"exit {proc.returncode}{died}\n{proc.stderr[-6000:]}"
    assert "fuzz done" in proc.stdout
