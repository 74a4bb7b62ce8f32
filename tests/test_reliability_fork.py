"""Processes: a fork while another thread holds a lock, a Logger inherited
by a child, two processes rolling over one file, and the exit of a process
in which a subinterpreter has existed."""

import os
import subprocess
import sys

import pytest

from reliability_support import Tally, keys, log_lines, message

SUPPORT = os.path.dirname(os.path.abspath(__file__))
needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

FORK = """
import os, signal, sys, threading, time
import loggerModule

log = loggerModule.Logger(log_file="logs/app.log", logger_name="app")
log.logger.handlers[0].setLevel(100)
log.info("parent before")
held, release = threading.Event(), threading.Event()
parent = os.getpid()

{hold}

threading.Thread(target=hold, daemon=True).start()
held.wait()
child = os.fork()
if child == 0:
    signal.alarm(10)  # a deadlocked child ends here instead of hanging the test
    {child}
    os._exit(0)
_, status = os.waitpid(child, 0)
release.set()
log.info("parent after")
print(child, os.waitstatus_to_exitcode(status))
"""

HOLD_FILE_LOCK = """
def hold():
    with log.file_handler._lock:
        held.set()
        release.wait()
"""

# The default logger's creation lock is held while a first call constructs
# it; this construction waits in the parent until the child is done.
HOLD_CREATION_LOCK = """
class Slow(loggerModule.Logger):
    def __init__(self, **kwargs):
        if os.getpid() == parent:
            held.set()
            release.wait()
        super().__init__(**kwargs)
loggerModule.Logger = Slow

def hold():
    loggerModule.get_default_logger()
"""


@needs_fork
@pytest.mark.parametrize(
    "hold, child",
    [
        (HOLD_FILE_LOCK, "log.info('child record')"),
        (HOLD_CREATION_LOCK, "loggerModule.info('child record')"),
    ],
    ids=["file-handler-lock", "default-logger-lock"],
)
def test_child_logs_although_a_parent_thread_held_the_lock(fresh_python, tmp_path, hold, child):
    proc = fresh_python(FORK.format(hold=hold, child=child), timeout=60)
    child_pid, code = map(int, proc.stdout.split())
    assert code == 0, f"child ended with {code} (14: deadlocked)"
    stem = "app" if hold is HOLD_FILE_LOCK else "default"
    records = {name: [line.rsplit("] ", 1)[-1] for line in open(tmp_path / "logs" / name, encoding="utf-8")]
               for name in os.listdir(tmp_path / "logs")}
    # The child's record is in a file of its own, named with its process id.
    assert records[f"{stem}_{child_pid}.log"] == ["child record\n"]
    parent_file = [name for name in records if name.startswith("app_") and name != f"app_{child_pid}.log"]
    assert [records[name] for name in parent_file] == [["parent before\n", "parent after\n"]]


@needs_fork
def test_inherited_logger_follows_the_child(fresh_python, tmp_path):
    proc = fresh_python("""
        import os, loggerModule
        log = loggerModule.Logger(log_file="logs/app.txt", logger_name="app")
        named = log.logger.name
        child = os.fork()
        if child == 0:
            ok = (log.actual_log_file.name == f"app_{os.getpid()}.log"
                  and log.file_handler.baseFilename == os.path.abspath(str(log.actual_log_file))
                  and log.logger.name == named)
            os._exit(0 if ok else 1)
        _, status = os.waitpid(child, 0)
        print(os.waitstatus_to_exitcode(status), log.actual_log_file.name == f"app_{os.getpid()}.log")
    """)
    assert proc.stdout.split() == ["0", "True"]


@needs_fork
@pytest.mark.parametrize("error", ["RuntimeError", "KeyboardInterrupt"])
def test_a_child_hook_that_raises_is_reported_and_the_next_still_runs(fresh_python, error):
    # The handlers' hook, which runs first, cannot make a lock; the Loggers'
    # hook must still move the Logger to the child's file.
    proc = fresh_python(f"""
        import os, sys, loggerModule
        log = loggerModule.Logger(log_file="logs/app.txt", logger_name="app")
        reported = []
        sys.unraisablehook = lambda u: reported.append(
            f"{{type(u.exc_value).__name__}}:{{getattr(u.object, '__name__', None)}}")

        class NoLocks:
            def Lock(self):
                raise {error}("no lock in the child")

        loggerModule.threading = NoLocks()
        child = os.fork()
        if child == 0:
            followed = log.actual_log_file.name == f"app_{{os.getpid()}}.log"
            print(reported, followed, flush=True)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert proc.stdout.split() == [f"['{error}:_after_fork_in_child']", "True", "0"]


WRITER = """
import sys
sys.path.insert(0, {support!r})
import logging, loggerModule
from reliability_support import message
handler = loggerModule.WindowsSafeRotatingFileHandler("logs/shared.log", maxBytes=2048, backupCount=100000)
handler.setFormatter(logging.Formatter("%(message)s"))
for i in range({per_writer}):
    handler.handle(logging.makeLogRecord({{"msg": message({writer}, i)}}))
"""


def test_processes_rolling_over_one_file_lose_and_repeat_nothing(tmp_path):
    """Three processes with handlers on the same file roll it over every
    few records: every record ends up once in the active file or a backup."""
    writers, per_writer = 3, 4000
    (tmp_path / "logs").mkdir()
    children = [
        subprocess.Popen([sys.executable, "-c", WRITER.format(support=SUPPORT, writer=w, per_writer=per_writer)],
                         cwd=tmp_path, stderr=subprocess.PIPE, text=True)
        for w in range(writers)
    ]
    for child in children:
        _, err = child.communicate(timeout=300)
        assert child.returncode == 0, err[-3000:]
        assert err == ""
    lines = log_lines(tmp_path / "logs", "shared")
    expected = keys(writers, per_writer)
    assert len(os.listdir(tmp_path / "logs")) > 50, "too few rollovers to race"
    assert Tally(lines).problems(expected) == {}

    # The checker's control: one record taken out and one written twice.
    planted = Tally(lines[1:] + lines[5:6]).problems(expected)
    assert set(planted) == {"missing", "duplicated"}


SUBINTERPRETER = """
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    import _interpreters as interpreters
sid = interpreters.create()
interpreters.run_string(sid, "x = 1")
interpreters.destroy(sid)
import loggerModule
log = loggerModule.Logger(log_file="logs/a.log", logger_name="s")
log.logger.handlers[0].setLevel(100)
log.info("hi")
"""


def test_exit_after_a_subinterpreter_is_clean(tmp_path):
    """Once a subinterpreter has existed, PyGILState_Check answers yes on
    every thread; the retention thread unwound at exit must still be told
    apart from the finalising one."""
    try:
        import _xxsubinterpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_interpreters")
    codes = [subprocess.run([sys.executable, "-c", SUBINTERPRETER], cwd=tmp_path, capture_output=True,
                            timeout=60).returncode for _ in range(8)]
    assert codes == [0] * 8
