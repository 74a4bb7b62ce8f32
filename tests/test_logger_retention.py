import logging
import os
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta
from datetime import time as clock

import pytest

import loggerModule
from logger_support import TrackedLogger, unique_name


def touch(path, when, directory=False):
    """Creates the file (or directory) path with its modification time at `when`."""
    if directory:
        path.mkdir()
    else:
        path.write_text("x", encoding="utf-8")
    stamp = when.timestamp() if isinstance(when, datetime) else when
    os.utime(path, (stamp, stamp))
    return path


def names(directory):
    return sorted(p.name for p in directory.iterdir())


def at(days_ago, hour, minute=0):
    day = (datetime.now() - timedelta(days=days_ago)).date()
    return datetime.combine(day, clock(hour, minute))


@pytest.fixture
def sweeper(make_logger, tmp_path):
    """A Logger writing logs/keeper_<pid>.log whose sweep, once its first
    background pass is over, looks at the base name app."""
    logger = make_logger(cls=TrackedLogger, log_file="logs/keeper.log")
    assert logger.first_pass.wait(10)
    logger.log_base_name = "app"
    return logger, tmp_path / "logs"


def test_first_pass_runs_at_construction(make_logger, tmp_path):
    (tmp_path / "logs").mkdir()
    old = touch(tmp_path / "logs" / "app_old.log", at(10, 12))
    logger = make_logger(cls=TrackedLogger, log_file="logs/app.log")
    assert logger.first_pass.wait(10)
    assert not old.exists()
    names_of_threads = [t.name for t in threading.enumerate()]
    assert any(n.endswith("(cleanup_worker)") for n in names_of_threads)


def test_age_phase_and_the_prefix_match(sweeper):
    logger, logs = sweeper
    old = at(10, 12)
    for name in ["app_a1.log", "app_a1_20250131_235959.log", "app.log.1", "application.log",
                 "app.txt", "my_app.log", "app.log"]:
        touch(logs / name, old)
    touch(logs / "app_recent.log", datetime.now() - timedelta(hours=1))
    logger.force_cleanup()
    assert names(logs) == sorted(
        ["app.log", "app.txt", "my_app.log", "app_recent.log", logger.actual_log_file.name])


def test_five_newest_of_a_day_stay(sweeper):
    logger, logs = sweeper
    touch(logs / "app.log", at(2, 11))  # oldest of the day, spared by name
    for minute in range(6):
        touch(logs / f"app_n{minute}.log", at(2, 12, minute))
    touch(logs / "app_other_day.log", at(1, 12))
    logger.force_cleanup()
    left = set(names(logs)) - {logger.actual_log_file.name}
    assert left == {"app.log", "app_other_day.log"} | {f"app_n{m}.log" for m in range(1, 6)}


def test_age_and_day_phases_together(sweeper):
    logger, logs = sweeper
    older = [touch(logs / f"app_o{h}.log", at(10, h)) for h in (8, 9)]
    newer = [touch(logs / f"app_n{h}.log", at(10, h)) for h in range(13, 18)]
    logger.max_days = (datetime.now() - at(10, 12)).total_seconds() / 86400
    logger.force_cleanup()
    assert not any(p.exists() for p in older)
    assert all(p.exists() for p in newer)


def test_equal_times_keep_the_listing_order(sweeper):
    logger, logs = sweeper
    when = datetime.now() - timedelta(hours=2)
    for i in range(7):
        touch(logs / f"app_e{i}.log", when)
    listing = [p.name for p in logs.glob("app*.log*")]
    logger.force_cleanup()
    assert set(names(logs)) - {logger.actual_log_file.name} == set(listing[:5])


def test_a_directory_takes_a_place(sweeper):
    logger, logs = sweeper
    files = [touch(logs / f"app_f{m}.log", at(1, 12, m)) for m in range(5)]
    touch(logs / "app_dir.log", at(1, 13), directory=True)
    logger.force_cleanup()
    assert (logs / "app_dir.log").is_dir()
    assert [p.exists() for p in files] == [False, True, True, True, True]


def test_max_days_zero_and_unusable_max_days(sweeper):
    logger, logs = sweeper
    gone = touch(logs / "app_z.log", time.time() - 60)
    logger.max_days = 0
    logger.force_cleanup()
    assert not gone.exists()
    logger.max_days = None
    with pytest.raises(TypeError):
        logger.force_cleanup()


# ---- files of live handlers ------------------------------------------------------------


def test_own_active_file_is_spared(make_logger):
    logger = make_logger(log_file="logs/app.log", max_days=0)
    logger.info("before")
    os.utime(logger.actual_log_file, (time.time() - 86400 * 30,) * 2)
    logger.force_cleanup()
    logger.info("after")
    text = logger.actual_log_file.read_text(encoding="utf-8")
    assert "before" in text and "after" in text


def test_a_file_held_open_by_a_handler_is_spared_until_closed(sweeper):
    logger, logs = sweeper
    held = logging.FileHandler(logs / "app_held.log", encoding="utf-8")
    logging.getLogger(unique_name("holder")).addHandler(held)
    os.utime(logs / "app_held.log", (time.time() - 86400 * 30,) * 2)
    logger.force_cleanup()
    assert (logs / "app_held.log").exists()
    held.close()
    logger.force_cleanup()
    assert not (logs / "app_held.log").exists()


@pytest.mark.skipif(os.name == "nt" or not os.path.exists("/proc/self"),
                    reason="process liveness is read from /proc")
def test_active_files_of_running_processes_are_spared(sweeper):
    logger, logs = sweeper
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        old = time.time() - 86400 * 30
        theirs = touch(logs / f"app_{child.pid}.log", old)
        ours = touch(logs / f"app_{os.getpid()}.log", old)  # not held open
        backup = touch(logs / f"app_{child.pid}_20250101_000000.log", old)
        logger.force_cleanup()
        assert theirs.exists() and ours.exists() and not backup.exists()
    finally:
        child.kill()
        child.wait()
    logger.force_cleanup()
    assert not theirs.exists() and ours.exists()


class NoProcOs:
    """Stands in for the os module on a system without /proc: os.path.exists
    answers no for anything under /proc, os.name is `name`, and os.kill
    records its calls and answers from `outcomes` (pid -> exception or None),
    passing other pids on to the real os.kill."""

    def __init__(self, name="posix", outcomes=None):
        self.name = name
        self.kills = []
        self.outcomes = outcomes or {}
        self.path = _NoProcPath()

    def kill(self, pid, signal):
        self.kills.append((pid, signal))
        if pid in self.outcomes:
            if self.outcomes[pid] is not None:
                raise self.outcomes[pid]
            return None
        assert os.name != "nt", "os.kill(pid, 0) would end the process on Windows"
        return os.kill(pid, signal)

    def __getattr__(self, attribute):
        return getattr(os, attribute)


class _NoProcPath:
    def exists(self, path):
        return not os.fspath(path).startswith("/proc") and os.path.exists(path)

    def __getattr__(self, attribute):
        return getattr(os.path, attribute)


def old_active_files(logs, *pids):
    old = time.time() - 86400 * 30
    return [touch(logs / f"app_{pid}.log", old) for pid in pids]


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_without_proc_a_signal_tells_live_processes_from_dead_ones(sweeper, monkeypatch):
    logger, logs = sweeper
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()  # reaped: its pid names no process now
    fake = NoProcOs()
    monkeypatch.setattr(loggerModule, "os", fake)
    try:
        theirs, gone, ours = old_active_files(logs, live.pid, dead.pid, os.getpid())
        logger.force_cleanup()
        assert theirs.exists() and ours.exists() and not gone.exists()
        assert sorted(fake.kills) == sorted([(live.pid, 0), (dead.pid, 0)])
    finally:
        live.kill()
        live.wait()


@pytest.mark.parametrize(
    "outcome, kept",
    [
        (None, True),  # the signal could be sent: the process runs
        (PermissionError(1, "Operation not permitted"), True),  # it runs, under another user
        (ProcessLookupError(3, "No such process"), False),
        (OverflowError("signed integer is greater than maximum"), True),  # unknown: kept
    ],
)
def test_without_proc_the_answer_of_the_signal(sweeper, monkeypatch, outcome, kept):
    logger, logs = sweeper
    pid = 4_000_000 + 17
    monkeypatch.setattr(loggerModule, "os", NoProcOs(outcomes={pid: outcome}))
    (path,) = old_active_files(logs, pid)
    logger.force_cleanup()
    assert path.exists() == kept


def test_no_signal_on_windows(sweeper, monkeypatch):
    logger, logs = sweeper
    fake = NoProcOs(name="nt")
    monkeypatch.setattr(loggerModule, "os", fake)
    other, zero = old_active_files(logs, 4_000_017, 0)
    logger.force_cleanup()
    assert fake.kills == []
    assert not other.exists() and not zero.exists()


def test_without_proc_pid_zero_names_no_process(sweeper, monkeypatch):
    logger, logs = sweeper
    fake = NoProcOs()
    monkeypatch.setattr(loggerModule, "os", fake)
    (zero,) = old_active_files(logs, 0)
    logger.force_cleanup()
    assert fake.kills == [] and not zero.exists()


# ---- the worker after failures ------------------------------------------------------------


class FakeTime:
    """Stands in for the time module: records each sleep, fails like
    time.sleep for unusable values, and holds the worker at the second one.
    The threads that exist when it is made (among them the retention workers
    of earlier tests' Loggers, which read the module's time at each sleep)
    sleep for real and are not recorded."""

    def __init__(self):
        self.calls = []
        self.second = threading.Event()
        self._hold = threading.Event()
        self._earlier = {thread.ident for thread in threading.enumerate()}

    def sleep(self, seconds):
        if threading.get_ident() in self._earlier:
            return time.sleep(seconds)
        self.calls.append(seconds)
        if len(self.calls) >= 2:
            self.second.set()
            self._hold.wait()  # the worker stays here for good
        if not isinstance(seconds, (int, float)):
            raise TypeError("'str' object cannot be interpreted as an integer")
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")


@pytest.mark.parametrize(
    "max_days, interval, expected",
    [
        (None, 0.25, [1.0, 1.0]),  # failing pass: interval held to at least 1 s
        (None, 30, [30.0, 30.0]),
        (None, 7200, [60.0, 60.0]),  # and to at most 60 s
        (3, -1, [-1, 5.0]),  # failing sleep: a fixed pause
        (3, "soon", ["soon", 5.0]),
    ],
)
def test_worker_pauses_after_a_failure(make_logger, monkeypatch, max_days, interval, expected):
    # The constructor refuses such values; set at run time, they are read
    # by the worker as they are. The worker starts once they are in place.
    class Unstarted(loggerModule.Logger):
        def _start_cleanup_thread(self):
            pass

    fake = FakeTime()
    monkeypatch.setattr(loggerModule, "time", fake)
    logger = make_logger(Unstarted, log_file="logs/w.log")
    logger.max_days, logger.cleanup_interval = max_days, interval
    loggerModule.Logger._start_cleanup_thread(logger)
    assert fake.second.wait(10)
    assert fake.calls[:2] == expected
