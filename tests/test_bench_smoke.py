"""The benchmark runner runs end to end on its cheapest cases.

Only the runner's plumbing is checked here (fresh processes, the table, the
targets section, --no-write); no figure is judged.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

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


def load_c_limit():
    sys.path.insert(0, str(RUNNER.parent))
    try:
        import c_limit
    finally:
        sys.path.remove(str(RUNNER.parent))
    if c_limit.compiler() is None:
        pytest.skip("no C compiler to build the C limit with")
    return c_limit


@pytest.mark.parametrize("check_console", [False, True])
def test_the_c_limit_writes_the_modules_detailed_line(tmp_path, check_console):
    import logging

    import loggerModule

    module = load_c_limit().load()
    limit_file = tmp_path / "limit.log"
    limit = module.Logger(str(limit_file), check_console=check_console)
    target = loggerModule.Logger(
        log_file=str(tmp_path / "logs" / "app.log"), logger_name="bench_smoke",
        file_log_level=logging.DEBUG, cleanup_interval=10**6,
    )

    def one_record_each():
        # one line, one location for both
        target.info("request %d handled", 7); limit.info("request %d handled", 7)  # noqa: E702

    call_line = sys._getframe().f_lineno + 1
    one_record_each()
    del limit  # closes its file
    ours = Path(target.file_handler.baseFilename).read_text(encoding="utf-8").splitlines()[-1]
    theirs = limit_file.read_text(encoding="utf-8").splitlines()
    assert len(theirs) == 1
    stamp = r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] "
    assert re.match(stamp, theirs[0]), theirs
    assert re.sub(stamp, "", theirs[0]) == re.sub(stamp, "", ours)
    # both name the caller of the code that logged
    assert theirs[0].endswith("] [MainThread] [INFO] [test_bench_smoke.py:"
                              "test_the_c_limit_writes_the_modules_detailed_line:"
                              f"{call_line}] request 7 handled")


def test_the_c_limit_runs_beside_the_module(tmp_path):
    load_c_limit()
    proc = subprocess.run(
        [
            sys.executable, str(RUNNER), "--quick", "--rounds", "1",
            "--only", "record.c_limit,record.c_limit_checked,record.module", "--no-write", "--tmp", str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"^\| C limit: .* \| [0-9.,]+ \| .*\| us/record \| 1 \| [0-9.]+x \|$", proc.stdout, re.M), proc.stdout
    assert re.search(r"^\| C limit and the console's kind check: .* \| us/record \| 1 \| [0-9.]+x \|$", proc.stdout, re.M), proc.stdout
    assert re.search(r"^loggerModule / C limit: [0-9.]+x", proc.stdout, re.M), proc.stdout
    assert re.search(r"^\| Logger\.info at most 1\.5x the C limit .*\| (PASS|MISS) \|$", proc.stdout, re.M), proc.stdout


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="valgrind cannot run a process that AddressSanitizer's runtime is preloaded into")
def test_instruction_count_of_the_c_limit(tmp_path):
    load_c_limit()
    proc = subprocess.run(
        [
            sys.executable, str(RUNNER), "--instructions", "--instructions-records", "50",
            "--only", "record.c_limit", "--tmp", str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    row = re.search(r"^\| record\.c_limit .*? \| ([0-9,]+) \| ([0-9,]+) \| ([0-9,]+) \|", proc.stdout, re.M)
    assert row, proc.stdout
    per_record, with_records, without = (int(g.replace(",", "")) for g in row.groups())
    assert with_records > without > 0
    assert per_record == round((with_records - without) / 50)
