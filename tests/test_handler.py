import datetime as dt
import io
import logging
import os
import shutil
import sys
import threading
import time

import pytest

import loggerModule
from loggerModule import WindowsSafeRotatingFileHandler as Handler
from reliability_support import run_writers_together
from test_classes import methods_of

from conftest import FROZEN, STAMP, log, read, record


def backups(tmp_path, stem="app_1234"):
    return sorted(f for f in os.listdir(tmp_path) if f.startswith(stem + "_"))


# ---- the class's methods (its shape: test_classes.py) -------------------------------------


def test_method_defaults_and_docs():
    methods = methods_of("WindowsSafeRotatingFileHandler")
    for name in methods:
        assert vars(Handler)[name].__kwdefaults__ is None
    assert Handler.__init__.__defaults__ == (10485760, 50, "utf-8")
    assert [vars(Handler)[n].__defaults__ for n in methods[1:]] == [None] * 7
    docs = {n: vars(Handler)[n].__doc__ for n in methods}
    assert docs == {
        "__init__": None, "_open_file": "파일 스트림 열기", "_close_file": "파일 스트림 닫기",
        "_should_rollover": "롤오버가 필요한지 확인", "_do_rollover": "롤오버 실행 - Windows 안전 방식",
        "_cleanup_old_backups": "오래된 백업 파일 정리", "emit": "로그 레코드 출력", "close": "핸들러 종료",
    }
    names = list(vars(loggerModule))
    assert names[names.index("get_level_name") + 1] == "WindowsSafeRotatingFileHandler"
    assert not hasattr(loggerModule, "sys") and not hasattr(loggerModule, "shutil")


def test_construction(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler = Handler(os.path.join("deep", "er", "app.log"))
    try:
        path = os.path.join(tmp_path, "deep", "er", "app.log")
        assert handler.baseFilename == path and os.path.isfile(path)
        assert (handler.maxBytes, handler.backupCount, handler.encoding) == (10485760, 50, "utf-8")
        assert handler.level == logging.NOTSET and handler.formatter is None
        assert type(handler._lock) is type(threading.Lock())
        assert not isinstance(handler, logging.FileHandler)
        # The relative name was fixed against the directory of construction.
        monkeypatch.chdir(tmp_path / "deep")
        log(handler, "moved?")
        assert read(path) == "moved?\n"
    finally:
        handler.close()


@pytest.mark.parametrize("filename", [None, 3.5, object()])
def test_filename_that_is_not_a_path_raises(filename):
    with pytest.raises(TypeError):
        Handler(filename)


# ---- stream and emit -------------------------------------------------------------


def test_records_are_whole_lines_flushed_at_once(make_handler, tmp_path):
    handler = make_handler()
    log(handler, "첫째 %s", 1)
    log(handler, "둘째")
    # Read while the handler still holds the file: every record is on disk.
    assert read(tmp_path / "app_1234.log") == "첫째 1\n둘째\n"


def test_close_then_emit_reopens_and_close_twice(make_handler, tmp_path):
    handler = make_handler()
    handler.set_name("closing-handler")
    assert logging._handlers.get("closing-handler") is handler
    log(handler, "before")
    handler.close()
    assert handler.stream is None and "closing-handler" not in logging._handlers
    handler.close()
    assert handler.stream is None
    log(handler, "after")
    assert read(tmp_path / "app_1234.log") == "before\nafter\n"


def test_directory_as_filename_is_reported_once_while_every_record_tries(tmp_path, capsys):
    handler = Handler(str(tmp_path))
    try:
        assert handler.stream is None
        log(handler, "lost")
        log(handler, "lost")
        lines = capsys.readouterr().err.splitlines()
        assert len(lines) == 1
        assert lines[0].startswith(f"[Logger] 파일 열기 실패: {tmp_path}, 오류: ")
        assert "Errno" in lines[0]
    finally:
        handler.close()


def test_without_stderr_failure_lines_are_dropped_not_printed_to_stdout(fresh_python, tmp_path):
    (tmp_path / "taken").mkdir()
    proc = fresh_python("""
        import logging, sys
        import loggerModule
        sys.stderr = None
        handler = loggerModule.WindowsSafeRotatingFileHandler("taken")
        handler.handle(logging.makeLogRecord({"msg": "m"}))
    """)
    assert proc.stdout == "" and proc.stderr == ""


def test_missing_directory_is_created_again_on_reopen(make_handler, tmp_path):
    handler = make_handler(os.path.join("sub", "app.log"))
    handler.close()
    shutil.rmtree(tmp_path / "sub")
    log(handler, "back")
    assert read(tmp_path / "sub" / "app.log") == "back\n"


def test_failing_format_goes_to_handle_error_and_file_stays_open(make_handler, tmp_path, capsys):
    seen = []

    class Recording(Handler):
        def handleError(self, rec):
            seen.append((rec.msg, type(sys.exc_info()[1])))
            super().handleError(rec)

    handler = make_handler(cls=Recording)
    log(handler, "bad %d", "x")
    log(handler, "good")
    assert seen == [("bad %d", TypeError)]
    assert "--- Logging error ---" in capsys.readouterr().err
    assert read(tmp_path / "app_1234.log") == "good\n"


def test_unencodable_record_is_reported_and_not_half_written(make_handler, tmp_path, capsys):
    # The write fails in native code with no Python frame of its own; the
    # standard handleError still finds the caller's stack.
    handler = make_handler(encoding="ascii")
    log(handler, "plain")
    log(handler, "한글")
    log(handler, "plain again")
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "UnicodeEncodeError" in err and "Call stack:" in err
    assert read(tmp_path / "app_1234.log") == "plain\nplain again\n"


def test_encoding_none_uses_the_platform_default(make_handler, tmp_path):
    handler = make_handler(encoding=None)
    with open(tmp_path / "probe.txt", "a") as probe:
        assert handler.stream.encoding == probe.encoding


# ---- rollover ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "prefill, max_bytes, rolled",
    [
        (b"x" * 99, 100, False),  # below the limit
        (b"x" * 100, 100, True),  # exactly at the limit
        (b"", 0, True),  # maxBytes 0: even an empty file rolls over
    ],
)
def test_rollover_by_size(make_handler, tmp_path, frozen_clock, prefill, max_bytes, rolled):
    (tmp_path / "app_1234.log").write_bytes(prefill)
    handler = make_handler(maxBytes=max_bytes)
    log(handler, "next")
    if rolled:
        assert backups(tmp_path) == [f"app_1234_{STAMP}.log"]
        assert (tmp_path / f"app_1234_{STAMP}.log").read_bytes() == prefill
        assert read(tmp_path / "app_1234.log") == "next\n"
    else:
        assert backups(tmp_path) == []
        assert read(tmp_path / "app_1234.log") == prefill.decode() + "next\n"


@pytest.mark.parametrize("name, backup", [("app_1234.log", f"app_1234_{STAMP}.log"), ("app", f"app_{STAMP}")])
def test_backup_named_after_the_clock_read_at_rollover(make_handler, tmp_path, monkeypatch, name, backup):
    handler = make_handler(name, maxBytes=1)
    log(handler, "one")

    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return FROZEN

    # Rebound after construction: the rollover reads the module global.
    monkeypatch.setattr(loggerModule, "datetime", Frozen)
    log(handler, "two")
    assert read(tmp_path / backup) == "one\n"
    assert read(tmp_path / name) == "two\n"


def test_subclass_override_of_the_size_test_is_used(make_handler, tmp_path):
    class Never(Handler):
        def _should_rollover(self):
            return False

    handler = make_handler(cls=Never, maxBytes=0)
    log(handler, "a")
    log(handler, "b")
    assert backups(tmp_path) == [] and read(tmp_path / "app_1234.log") == "a\nb\n"


class _TellsFar:
    """A tell() that answers a size past any limit, whatever seek answered."""

    def tell(self):
        return 10**6


class _FarText(_TellsFar, io.TextIOWrapper):
    pass


class _FarBuffer(_TellsFar, io.BufferedWriter):
    pass


class _FarFile(_TellsFar, io.FileIO):
    pass


def _far_attribute(obj):
    obj.tell = _TellsFar().tell
    return obj


# The size test takes seek(0, 2)'s answer for tell()'s only on the stack that
# open() makes with nothing of its own; a stream that differs on any layer
# has its tell() asked, and here that tell() alone says the file is full.
@pytest.mark.parametrize(
    "stack",
    [
        lambda path: _FarText(open(path, "ab"), encoding="utf-8"),
        lambda path: _far_attribute(open(path, "a", encoding="utf-8")),
        lambda path: io.TextIOWrapper(_FarBuffer(io.FileIO(path, "a")), encoding="utf-8"),
        lambda path: io.TextIOWrapper(_far_attribute(open(path, "ab")), encoding="utf-8"),
        lambda path: io.TextIOWrapper(io.BufferedWriter(_FarFile(path, "a")), encoding="utf-8"),
        lambda path: io.TextIOWrapper(io.BufferedWriter(_far_attribute(io.FileIO(path, "a"))), encoding="utf-8"),
    ],
    ids=["text-subclass", "text-attribute", "buffer-subclass", "buffer-attribute", "file-subclass", "file-attribute"],
)
def test_size_test_asks_tell_of_a_stream_not_as_open_makes_it(make_handler, tmp_path, frozen_clock, stack):
    handler = make_handler(maxBytes=1000)
    log(handler, "a")
    handler.stream.close()
    handler.stream = stack(handler.baseFilename)
    log(handler, "b")
    assert len(backups(tmp_path)) == 1 and read(tmp_path / "app_1234.log") == "b\n"


def test_size_test_flushes_a_stream_as_seek_and_tell_would(make_handler, tmp_path):
    """An own flush() of the text layer is called by its tell() too."""

    def counting(path):
        stream = open(path, "a", encoding="utf-8")
        calls = []
        flush = stream.flush
        stream.flush = lambda: (calls.append(1), flush())[1]
        return stream, calls

    handler = make_handler()
    handler.stream.close()
    handler.stream, calls = counting(handler.baseFilename)
    log(handler, "a")
    reference, expected = counting(str(tmp_path / "reference.log"))
    reference.seek(0, 2)
    reference.tell()
    reference.write("a\n")
    reference.flush()
    flushes = len(expected)
    reference.close()
    assert len(calls) == flushes and read(tmp_path / "app_1234.log") == "a\n"


@pytest.mark.parametrize("rename_fails", [False, True], ids=["rename", "copy"])
def test_taken_backup_names_are_never_overwritten(make_handler, tmp_path, frozen_clock, sharing_violation,
                                                 rename_fails):
    (tmp_path / f"app_1234_{STAMP}.log").write_text("leftover\n")
    handler = make_handler(maxBytes=1)
    if rename_fails:
        sharing_violation.add(handler.baseFilename)
    log(handler, "r1")
    log(handler, "r2")  # same second as the leftover
    log(handler, "r3")  # same second again
    assert read(tmp_path / f"app_1234_{STAMP}.log") == "leftover\n"
    assert read(tmp_path / f"app_1234_{STAMP}_1.log") == "r1\n"
    assert read(tmp_path / f"app_1234_{STAMP}_2.log") == "r2\n"
    assert read(tmp_path / "app_1234.log") == "r3\n"


def test_copy_fallback_when_the_active_file_cannot_be_renamed(make_handler, tmp_path, frozen_clock, sharing_violation,
                                                             capsys):
    handler = make_handler(maxBytes=1)
    sharing_violation.add(handler.baseFilename)
    log(handler, "old")
    os.utime(handler.baseFilename, (1_000_000_000, 1_000_000_000))
    log(handler, "new")
    backup = tmp_path / f"app_1234_{STAMP}.log"
    assert read(backup) == "old\n" and os.path.getmtime(backup) == 1_000_000_000
    assert read(tmp_path / "app_1234.log") == "new\n"
    assert capsys.readouterr().err == ""


def test_rename_and_copy_both_failing_keeps_the_records(make_handler, tmp_path, sharing_violation, monkeypatch, capsys):
    """The failure is reported once, and the rollover is not tried again at
    every record while it keeps failing; after the pause it is."""
    attempts = []

    def copyfileobj(src, dst, *args):
        attempts.append(dst)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(shutil, "copyfileobj", copyfileobj)
    handler = make_handler(maxBytes=1)
    sharing_violation.add(handler.baseFilename)
    for msg in ("a", "b", "c"):
        log(handler, msg)
    assert read(tmp_path / "app_1234.log") == "a\nb\nc\n"
    assert backups(tmp_path) == [] and len(attempts) == 1
    assert capsys.readouterr().err == "[Logger] 롤오버 실패: [Errno 28] No space left on device\n"

    later = time.monotonic() + 31
    monkeypatch.setattr(time, "monotonic", lambda: later)
    log(handler, "d")  # the pause is over: tried again, failing in the same streak
    assert len(attempts) == 2 and capsys.readouterr().err == ""
    sharing_violation.clear()
    later += 31
    log(handler, "e")  # the rename works again: the streak ends
    log(handler, "f")
    assert [read(tmp_path / b) for b in backups(tmp_path)] == ["a\nb\nc\nd\n", "e\n"]
    assert read(tmp_path / "app_1234.log") == "f\n"


def test_copy_ok_but_truncation_failing(make_handler, tmp_path, frozen_clock, sharing_violation, monkeypatch, capsys):
    def ftruncate(fd, length):
        raise PermissionError(13, "denied")

    monkeypatch.setattr(os, "ftruncate", ftruncate)
    handler = make_handler(maxBytes=1)
    sharing_violation.add(handler.baseFilename)
    log(handler, "a")
    log(handler, "b")
    log(handler, "c")
    # The copy is taken back: each record is in one file only.
    assert backups(tmp_path) == []
    assert read(tmp_path / "app_1234.log") == "a\nb\nc\n"
    assert capsys.readouterr().err.startswith("[Logger] 롤오버 실패: [Errno 13] denied")


def test_active_file_deleted_before_rollover(make_handler, tmp_path, capsys):
    if sys.platform == "win32":
        pytest.skip("an open file cannot be deleted on Windows")
    handler = make_handler(maxBytes=1)
    log(handler, "gone")
    os.remove(handler.baseFilename)
    log(handler, "fresh")
    assert backups(tmp_path) == []
    assert read(tmp_path / "app_1234.log") == "fresh\n"
    assert capsys.readouterr().err == ""


def test_rollover_failure_is_reported_and_file_reopened(make_handler, tmp_path, monkeypatch, capsys):
    class Broken(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            raise ValueError("clock broken")

    handler = make_handler(maxBytes=1)
    log(handler, "a")
    monkeypatch.setattr(loggerModule, "datetime", Broken)
    log(handler, "b")
    assert capsys.readouterr().err == "[Logger] 롤오버 실패: clock broken\n"
    assert read(tmp_path / "app_1234.log") == "a\nb\n"


# ---- pruning -----------------------------------------------------------------------


@pytest.fixture
def backup_dir(tmp_path):
    """The active file, 52 matching entries (oldest first) and three that do not match."""
    (tmp_path / "app_1234.log").write_text("")
    matching = ["app_1234_notes.log"] + [f"app_1234_20250101_{i:06d}.log" for i in range(51)]
    for age, name in enumerate(matching):
        path = tmp_path / name
        path.write_text(name)
        os.utime(path, (1_700_000_000 + age, 1_700_000_000 + age))
    for name in ("app_1234.txt", "app_12345.log", "other_1234_x.log"):
        (tmp_path / name).write_text("")
    return matching


@pytest.mark.parametrize(
    "count, removed",
    [
        (50, 2),  # the two oldest, the non-backup with the same prefix among them
        (0, 52),
        (None, 52),
        (-3, 3),  # a negative count removes the |n| oldest
        ("x", 0),  # not an integer: pruning ends with nothing removed
        (2.0, 0),
    ],
)
def test_pruning_keeps_the_newest(make_handler, tmp_path, backup_dir, count, removed):
    handler = make_handler(backupCount=count)
    handler._cleanup_old_backups()
    left = set(os.listdir(tmp_path))
    assert left >= {"app_1234.log", "app_1234.txt", "app_12345.log", "other_1234_x.log"}
    assert sorted(set(backup_dir) - left) == sorted(backup_dir[:removed])


def test_backup_count_zero_removes_the_new_backup(make_handler, tmp_path):
    handler = make_handler(maxBytes=1, backupCount=0)
    log(handler, "a")
    log(handler, "b")
    assert os.listdir(tmp_path) == ["app_1234.log"] and read(tmp_path / "app_1234.log") == "b\n"


# ---- re-entrance and threads -------------------------------------------------------


def run_bounded(target):
    """Runs target on a daemon thread; a deadlock fails the test instead of hanging it."""
    errors = []

    def body():
        try:
            target()
        except BaseException as exc:  # reported below
            errors.append(exc)

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "deadlocked"
    assert errors == []


def test_formatter_logging_through_its_own_handler(make_handler, tmp_path):
    handler = make_handler()
    inner = logging.getLogger("test_handler.reentrant")
    inner.propagate = False
    inner.addHandler(handler)

    class Chatty(logging.Formatter):
        def format(self, rec):
            if rec.msg == "outer":
                inner.warning("nested")
            return super().format(rec)

    handler.setFormatter(Chatty("%(message)s"))
    try:
        run_bounded(lambda: inner.warning("outer"))
        run_bounded(lambda: inner.warning("plain"))
    finally:
        inner.removeHandler(handler)
    # The nested record follows the one being written, whole.
    assert read(tmp_path / "app_1234.log") == "outer\nnested\nplain\n"


def test_handle_error_logging_through_its_own_handler(make_handler, tmp_path):
    class Loud(Handler):
        def handleError(self, rec):
            log(self, "from handleError")

    handler = make_handler(cls=Loud)
    run_bounded(lambda: log(handler, "bad %d", "x"))
    log(handler, "ok")
    assert read(tmp_path / "app_1234.log") == "from handleError\nok\n"


def test_close_from_under_the_lock_takes_effect_after_the_record(make_handler, tmp_path):
    handler = make_handler()
    handler.set_name("closed-from-formatter")

    class Closing(logging.Formatter):
        def format(self, rec):
            handler.close()
            return super().format(rec)

    handler.setFormatter(Closing("%(message)s"))
    run_bounded(lambda: log(handler, "whole"))
    assert handler.stream is None and "closed-from-formatter" not in logging._handlers
    assert read(tmp_path / "app_1234.log") == "whole\n"


def test_a_record_back_to_a_handler_held_further_out_waits_for_it(make_handler, tmp_path):
    # first's format() logs through second, whose format() logs through
    # first again: first's lock is held, by the holder outside second's.
    first, second = make_handler("first.log"), make_handler("second.log")

    class Relay(logging.Formatter):
        def __init__(self, on, to, msg):
            super().__init__("%(message)s")
            self.on, self.to, self.msg = on, to, msg

        def format(self, rec):
            if rec.msg == self.on:
                log(self.to, self.msg)
            return super().format(rec)

    first.setFormatter(Relay("outer", second, "to second"))
    second.setFormatter(Relay("to second", first, "back to first"))
    run_bounded(lambda: log(first, "outer"))
    assert read(tmp_path / "first.log") == "outer\nback to first\n"
    assert read(tmp_path / "second.log") == "to second\n"
    assert not first._lock.locked() and not second._lock.locked()


class ManagedLock:
    """A lock that `with` enters by methods of its own class."""

    def __init__(self):
        self.inner = threading.Lock()

    def __enter__(self):
        self.inner.acquire()

    def __exit__(self, *exc):
        self.inner.release()

    def release(self):
        self.inner.release()

    def locked(self):
        return self.inner.locked()


@pytest.mark.parametrize("raised", [None, KeyboardInterrupt], ids=["returns", "raises"])
@pytest.mark.parametrize("kind", [threading.Lock, ManagedLock], ids=["Lock", "manager"])
def test_a_lock_released_under_emit_fails_its_release(make_handler, tmp_path, raised, kind):
    # `with self._lock:` around a format() that lets the lock go: the
    # release at the block's end raises, as Lock.release() does, in place of
    # what the block raised.
    handler = make_handler()
    handler._lock = kind()

    class Releasing(logging.Formatter):
        def format(self, rec):
            handler._lock.release()
            if raised is not None:
                raise raised
            return super().format(rec)

    handler.setFormatter(Releasing("%(message)s"))
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        handler.emit(record("let go"))
    assert not handler._lock.locked()
    handler.setFormatter(logging.Formatter("%(message)s"))
    log(handler, "after")
    assert read(tmp_path / "app_1234.log") == ("let go\n" if raised is None else "") + "after\n"


def test_many_threads_with_rollovers_lose_and_split_nothing(make_handler, tmp_path):
    threads, per_thread = 8, 400
    handler = make_handler(maxBytes=2048, backupCount=10_000)
    logger = logging.getLogger("test_handler.threads")
    logger.propagate = False
    logger.addHandler(handler)
    def write(t):
        for i in range(per_thread):
            logger.warning("thread %02d record %04d %s", t, i, "x" * (i % 37))

    try:
        run_writers_together(threads, write)
    finally:
        logger.removeHandler(handler)
    handler.close()
    lines = []
    for name in os.listdir(tmp_path):
        lines += read(tmp_path / name).splitlines()
    expected = [f"thread {t:02d} record {i:04d} {'x' * (i % 37)}" for t in range(threads) for i in range(per_thread)]
    assert sorted(lines) == sorted(expected)
    assert len(backups(tmp_path)) > 10


def test_dict_config_names_the_class(fresh_python, tmp_path):
    proc = fresh_python(
        """
        import logging, logging.config, os
        logging.config.dictConfig({
            "version": 1,
            "formatters": {"bare": {"format": "%(levelname)s %(message)s"}},
            "handlers": {"file": {
                "class": "loggerModule.WindowsSafeRotatingFileHandler",
                "filename": "logs/cfg.log", "maxBytes": 30, "backupCount": 2,
                "formatter": "bare", "level": "INFO",
            }},
            "loggers": {"cfg": {"handlers": ["file"], "level": "DEBUG"}},
        })
        log = logging.getLogger("cfg")
        for i in range(6):
            log.info("message number %d", i)
        log.debug("filtered")
        print(len(os.listdir("logs")))
        """
    )
    files = os.listdir(tmp_path / "logs")
    assert proc.stdout.strip() == "3" and len(files) == 3  # active file and two backups
    with open(tmp_path / "logs" / "cfg.log", encoding="utf-8") as f:
        assert f.read() == "INFO message number 4\nINFO message number 5\n"
