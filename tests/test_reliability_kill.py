"""A process killed with SIGKILL at a random moment while two of its threads
log: every record whose call had returned is in the files, once and whole.
Beyond them a kill may leave only each thread's next record (written, not
yet reported), and the record being written at that moment torn at the very
end of the active file."""

import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

from reliability_support import DETAILED, Tally, read_lines

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")

SUPPORT = os.path.dirname(os.path.abspath(__file__))
MIN_RETURNED = 100
ACTIVE = re.compile(r"app_\d+\.log")

CHILD = """
import os, sys, threading
sys.path.insert(0, {support!r})
import loggerModule
from logger_support import TrackedLogger
from reliability_support import message

report = {fd}
if {buffered}:
    class Buffered(loggerModule.WindowsSafeRotatingFileHandler):
        # Writes without flushing into a buffer larger than all the records
        # written before the kill: every one of them waits there.
        def _open_file(self):
            self.stream = open(self.baseFilename, "a", encoding=self.encoding, buffering=1 << 26)

        def emit(self, record):
            if self.stream is None:
                self._open_file()
            self.stream.write(self.format(record) + "\\n")
    loggerModule.WindowsSafeRotatingFileHandler = Buffered

lg = TrackedLogger(log_file="logs/app.log", logger_name="killed", cleanup_interval=10**6)
# The retention pass at start keeps five files a day: it is over before the
# writers make backups, or it could delete the oldest of them.
assert lg.first_pass.wait(60)
lg.file_handler.maxBytes = 8192
lg.file_handler.backupCount = 10**6

def writer(w):
    i = 0
    while True:
        lg.info(message(w, i))
        os.write(report, b"%d %d\\n" % (w, i))  # after the call has returned
        i += 1

for w in range(2):
    threading.Thread(target=writer, args=(w,), daemon=True).start()
threading.Event().wait()
"""


def kill_while_logging(tmp_path, seed, buffered=False):
    """Runs the child, kills it, and returns the keys of the records whose
    call had returned, and the problems found in the files."""
    read_end, write_end = os.pipe()
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(support=SUPPORT, fd=write_end, buffered=buffered)],
        cwd=tmp_path,
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    try:
        # The kill comes at a random moment after the first MIN_RETURNED
        # calls have returned, however slowly a loaded machine runs them.
        chunks = []
        reported = 0
        while reported <= MIN_RETURNED:
            chunk = os.read(read_end, 1 << 16)
            assert chunk, "the child ended before logging"
            chunks.append(chunk)
            reported += chunk.count(b"\n")
        time.sleep(random.Random(seed).uniform(0.0, 0.5))
        child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=30) == -signal.SIGKILL
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
    finally:
        if child.poll() is None:
            child.kill()
        os.close(read_end)
    reports = b"".join(chunks).decode().split("\n")
    returned = {tuple(map(int, line.split())) for line in reports[:-1]}  # the last may be cut

    logs = tmp_path / "logs"
    # A kill in the middle of a rollover may leave the file under two names
    # (its backup name and the rollover's own, before the latter is
    # removed), or under the rollover's own name alone: each file is read
    # once, whatever its names. The active file is app_<pid>.log itself; a
    # backup's name (app_<pid>_<time>[_n].log) ends in digits too.
    active = next((p for p in logs.iterdir() if ACTIVE.fullmatch(p.name)), None)
    active_lines = read_lines(active) if active is not None else []
    lines = active_lines[:]
    seen = {os.stat(active).st_ino} if active is not None else set()
    for path in sorted(logs.iterdir()):
        inode = os.stat(path).st_ino
        if inode not in seen:
            seen.add(inode)
            lines += read_lines(path)
    files = Tally(lines, DETAILED)
    report = files.problems(returned)
    # The record being written at the kill: beyond the returned ones, on the
    # last line of the active file.
    if active_lines and report.get("malformed") == [active_lines[-1]]:
        del report["malformed"]
    # A thread may also have been killed between its call's return and its
    # report: its next record can be in the files, one per thread.
    last = {}
    for w, i in returned:
        last[w] = max(i, last.get(w, -1))
    unexpected = report.pop("unexpected", [])
    if any(i != last.get(w, -1) + 1 for w, i in unexpected):
        report["unexpected"] = unexpected
    return returned, report


@pytest.mark.parametrize("seed", range(5))
def test_records_whose_call_returned_survive_sigkill(tmp_path, seed):
    returned, report = kill_while_logging(tmp_path, seed)
    assert len(returned) > MIN_RETURNED, f"seed {seed}: too few records before the kill"
    assert report == {}, f"seed {seed}"


def test_checker_catches_records_left_in_a_buffer(tmp_path):
    returned, report = kill_while_logging(tmp_path, 0, buffered=True)
    assert len(returned) > MIN_RETURNED
    assert report.get("missing"), report
