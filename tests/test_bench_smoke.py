"""The benchmark runner runs end to end on its cheapest cases.

Only the runner's plumbing is checked here (fresh processes, the table, the
targets section, --no-write); no figure is judged.
"""

import re
import subprocess
import sys
from pathlib import Path

RUNNER = Path(__file__).resolve().parents[1] / "bench" / "run.py"


def test_quick_run_of_the_cheapest_cases(tmp_path):
    out_dir = tmp_path / "docs"
    proc = subprocess.run(
        [
            sys.executable, str(RUNNER), "--quick", "--rounds", "2",
            "--only", "record.floor,record.module", "--no-write", "--out", str(out_dir), "--tmp", str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for label in ("loggerModule", r"floor: 2 x os\.write"):
        pattern = rf"^\| {label} \| [0-9.,]+ \| [0-9.,]+ \| [0-9.,]+ \| us/record \| 2 \|"
        row = re.search(pattern, proc.stdout, re.M)
        assert row, f"no row for {label}:\n{proc.stdout}"
    # the floor's ratio to the module is shown, the targets not run are said so
    assert re.search(r"^\| floor: 2 x os\.write .*\| [0-9.]+x \|$", proc.stdout, re.M), proc.stdout
    assert "NOT RUN" in proc.stdout
    # nothing written, and the cases' temporary files are gone
    assert [p.name for p in tmp_path.iterdir()] == []
