"""Several processes logging under one directory and base name, each with
its own Logger sweeping every tenth of a second, while their own files and
decoys are aged so that every pass has something to delete: no live file is
deleted and no record is lost."""

import os
import subprocess
import sys
import time

import pytest

from reliability_support import DETAILED, Tally, keys, log_lines

SUPPORT = os.path.dirname(os.path.abspath(__file__))
WRITERS, PER_WRITER = 4, 3000
OLD = 10 * 86400

CHILD = """
import os, sys, time
sys.path.insert(0, {support!r})
import loggerModule
from reliability_support import message

writer, writers, per_writer, naive = {writer}, {writers}, {per_writer}, {naive}

class NaiveSweep(loggerModule.Logger):
    # A sweep with no regard for live files.
    def _cleanup_old_logs(self):
        cutoff = time.time() - self.max_days * 86400
        for path in self.log_dir.glob(self.log_base_name + "*.log*"):
            try:
                if path.stat().st_mtime < cutoff:
                    path.unlink()
            except OSError:
                pass

cls = NaiveSweep if naive else loggerModule.Logger
lg = cls(log_file="logs/shared.log", logger_name="mp", max_days=1, cleanup_interval=0.1)
for i in range(per_writer):
    lg.info(message(writer, i))
    if i % 200 == 100:
        # Make the live file look ten days old to every sweep.
        old = time.time() - {old}
        try:
            os.utime(lg.actual_log_file, (old, old))
        except FileNotFoundError:  # a sweep deleted it
            pass
        lg.force_cleanup()
        time.sleep(0.02)
    elif i % 10 == 0:
        time.sleep(0.003)
lg.info(message(writer, per_writer))  # the last word leaves the file fresh
open(f"done_{{writer}}", "w").close()
deadline = time.time() + 60
while time.time() < deadline and not all(os.path.exists(f"done_{{w}}") for w in range(writers)):
    time.sleep(0.01)
"""


def run_processes(tmp_path, naive=False):
    (tmp_path / "logs").mkdir()
    outputs = [open(tmp_path / f"stderr_{w}", "wb") for w in range(WRITERS)]
    children = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                CHILD.format(
                    support=SUPPORT, writer=w, writers=WRITERS, per_writer=PER_WRITER, naive=naive, old=OLD
                ),
            ],
            cwd=tmp_path,
            stdout=subprocess.DEVNULL,
            stderr=outputs[w],
        )
        for w in range(WRITERS)
    ]
    # Decoys, aged and fresh, for the sweeps to delete while the writers run.
    made = swept = 0
    deadline = time.time() + 120
    while True:
        exited = any(child.poll() is not None for child in children)
        if any((tmp_path / f"done_{w}").exists() for w in range(WRITERS)):
            break
        if exited:
            for w, child in enumerate(children):
                if child.poll() is not None:
                    outputs[w].flush()
                    err = (tmp_path / f"stderr_{w}").read_text("utf-8", errors="replace")
                    pytest.fail(f"writer {w} ended early ({child.returncode}): {err[-3000:]}")
        assert time.time() < deadline, "writers did not finish"
        for kind, age in (("old", OLD), ("today", 60)):
            decoy = tmp_path / "logs" / f"shared_decoy_{kind}_{made}.log"
            decoy.write_text("decoy\n")
            stamp = time.time() - age
            os.utime(decoy, (stamp, stamp))
        made += 1
        time.sleep(0.05)
        swept = made * 2 - len(list((tmp_path / "logs").glob("shared_decoy_*")))
    for decoy in (tmp_path / "logs").glob("shared_decoy_*"):
        decoy.unlink(missing_ok=True)
    errors = []
    for w, child in enumerate(children):
        child.wait(timeout=120)
        outputs[w].close()
        err = (tmp_path / f"stderr_{w}").read_text("utf-8", errors="replace")
        assert child.returncode == 0, err[-3000:]
        errors.append(err)
    files = Tally(log_lines(tmp_path / "logs", "shared_"), DETAILED)
    return files, errors, swept


EXPECTED = keys(WRITERS, PER_WRITER + 1)


def test_processes_sweeping_each_others_files_lose_nothing(tmp_path):
    files, errors, swept = run_processes(tmp_path)
    assert files.problems(EXPECTED) == {}
    assert swept > 0, "the sweeps had nothing to do"
    for err in errors:
        # Standard error carries the console's records and nothing else.
        assert Tally(err.splitlines(), DETAILED).malformed == []


def test_checker_catches_a_sweep_that_deletes_live_files(tmp_path):
    files, _, _ = run_processes(tmp_path, naive=True)
    report = files.problems(EXPECTED)
    assert report.get("missing"), report
