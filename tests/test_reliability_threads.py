"""Many threads logging through one Logger whose file rolls over every few
kilobytes: every record ends up exactly once, whole and on its own line,
across the active file and its backups, and on standard error, which holds
nothing else."""

import os
import sys

import pytest

from conftest import run_python
from reliability_support import DETAILED, Tally, keys, log_lines

CHILD = """
import os, sys, threading
sys.path.insert(0, {support!r})
import loggerModule
from logger_support import TrackedLogger
from reliability_support import message, run_writers_together

THREADS, PER_THREAD = {threads}, {per_thread}
if {faulty}:
    import logging
    from faulty import Dropping, dropping_stream_handler
    loggerModule.WindowsSafeRotatingFileHandler = Dropping
    logging.StreamHandler = dropping_stream_handler()

lg = TrackedLogger(log_file="logs/app.log", logger_name="stress", cleanup_interval=10**6)
# The retention pass at start keeps five files a day: it is over before the
# writers make backups, or it could delete the oldest of them.
assert lg.first_pass.wait(60)
lg.file_handler.maxBytes = {max_bytes}
lg.file_handler.backupCount = 10**6

def write(t):
    for i in range(PER_THREAD):
        lg.info(message(t, i))

run_writers_together(THREADS, write)
print(len(os.listdir("logs")))
"""

SUPPORT = os.path.dirname(os.path.abspath(__file__))


def run_writers(tmp_path, threads, per_thread, max_bytes, faulty=False, timeout=600):
    code = CHILD.format(
        support=SUPPORT, threads=threads, per_thread=per_thread, max_bytes=max_bytes, faulty=faulty
    )
    proc = run_python(code, cwd=tmp_path, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    files = Tally(log_lines(tmp_path / "logs", "app_"), DETAILED)
    console = Tally(proc.stderr.splitlines(), DETAILED)
    return int(proc.stdout), files, console


@pytest.mark.slow
def test_sixteen_threads_with_rollovers_every_few_kilobytes(tmp_path):
    threads, per_thread = 16, 20_000
    file_count, files, console = run_writers(tmp_path, threads, per_thread, max_bytes=16 * 1024)
    expected = keys(threads, per_thread)
    assert files.problems(expected) == {}
    # Standard error holds the console's copy of every record and nothing else.
    assert console.problems(expected) == {}
    assert file_count > 1000  # the rollovers really happened


def test_small_run_with_rollovers(tmp_path):
    """The same, small enough for every run."""
    threads, per_thread = 4, 1_000
    file_count, files, console = run_writers(tmp_path, threads, per_thread, max_bytes=4096)
    expected = keys(threads, per_thread)
    assert files.problems(expected) == {}
    assert console.problems(expected) == {}
    assert file_count > 20


def test_checker_catches_a_handler_that_loses_and_repeats_records(tmp_path):
    threads, per_thread = 4, 1_000
    _, files, console = run_writers(tmp_path, threads, per_thread, max_bytes=4096, faulty=True)
    expected = keys(threads, per_thread)
    for tally in (files, console):
        report = tally.problems(expected)
        # Record 13 is torn: it counts as missing, its half as malformed.
        assert set(report["missing"]) == {(t, n) for t in range(threads) for n in (7, 13)}
        assert report["duplicated"] == [(t, 11) for t in range(threads)]
        assert len(report["malformed"]) == threads  # the torn copies of record 13
