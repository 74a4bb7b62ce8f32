"""The handlers' locks and the streams' buffers on the direct road.

The road takes a free threading.Lock or RLock, and releases it, without
calling its methods, and leaves out a stream's flush when the stream holds
nothing; both read the objects' own state. A lock held elsewhere must still
make the record wait, a lock of another class must still see its methods
called, and what a stream holds must still reach the file before the
record; with the state left unread, the bytes are the same.
"""

import _thread
import os
import re
import sys
import threading
import time

import pytest

import loggerModule
from conftest import direct_road_only
from test_direct_road import Console

pytestmark = pytest.mark.usefixtures("untraced")
_count = iter(range(10**9))
ASCTIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}")


@pytest.fixture
def logger(tmp_path):
    lg = None

    def make():
        nonlocal lg
        console = Console()
        saved = sys.stderr
        sys.stderr = console  # the console handler takes sys.stderr at construction
        try:
            lg = loggerModule.Logger(log_file=str(tmp_path / "app.log"), logger_name=f"locks{next(_count)}",
                                     cleanup_interval=10**6)
        finally:
            sys.stderr = saved
        lg.console = console
        lg.info("first")
        assert console.writers == ["make"]  # the direct road wrote it
        return lg

    yield make
    for h in lg.logger.handlers[:]:
        h.close()
        lg.logger.removeHandler(h)
    lg.file_handler.close()


def file_text(lg):
    with open(lg.file_handler.baseFilename, encoding="utf-8") as f:
        return f.read()


def messages(text):
    return [line.rsplit(" ", 1)[-1] for line in text.splitlines()]


def console_text(lg):
    return lg.console.getvalue()


# Which lock is held, how the holder writes to what that lock guards, and
# what it guards.
def to_console(lg):
    lg.console.write("x holder\n")


def to_file(lg):
    lg.file_handler.stream.write("x holder\n")


HELD = {
    "console handler's lock": (lambda lg: lg.logger.handlers[0].lock, to_console, console_text),
    "file handler's lock": (lambda lg: lg.file_handler.lock, to_file, file_text),
    "file handler's _lock": (lambda lg: lg.file_handler._lock, to_file, file_text),
}


@direct_road_only
@pytest.mark.parametrize("which", sorted(HELD))
def test_a_lock_held_by_another_thread_makes_the_record_wait(logger, which):
    logger = logger()
    lock_of, write, guarded = HELD[which]
    lock = lock_of(logger)
    held, release, logging_now = threading.Event(), threading.Event(), threading.Event()

    def holder():
        with lock:
            held.set()
            release.wait(10)
            write(logger)

    def writer():
        logging_now.set()
        logger.info("waiting")

    threads = [threading.Thread(target=holder)]
    threads[0].start()
    assert held.wait(10)
    threads.append(threading.Thread(target=writer))
    threads[1].start()
    assert logging_now.wait(10)
    time.sleep(0.3)  # room for a record that did not wait to come out
    before = messages(guarded(logger))
    release.set()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads)
    assert "waiting" not in before
    assert messages(guarded(logger))[-2:] == ["holder", "waiting"]


class CountingRLock(_thread.RLock):
    """An RLock of a class of its own, whose methods count their calls."""

    def __init__(self):
        self.calls = []

    def acquire(self, *args, **kwargs):
        self.calls.append("acquire")
        return super().acquire(*args, **kwargs)

    def release(self):
        self.calls.append("release")
        super().release()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


@direct_road_only
@pytest.mark.parametrize("name", ["lock", "_lock"])
def test_a_lock_of_another_class_is_taken_by_its_methods(logger, name):
    logger = logger()
    lock = CountingRLock()
    setattr(logger.file_handler, name, lock)
    logger.info("counted")
    assert lock.calls == ["acquire", "release"]
    assert messages(file_text(logger))[-1] == "counted"


# What the file stream holds before the record, put there through each layer.
HOLDING = {
    "text layer": lambda stream: stream.write("x held\n"),
    "buffer": lambda stream: stream.buffer.write(b"x held\n"),
    "both": lambda stream: (stream.buffer.write(b"x held\n"), stream.write("x also\n")),
}


@direct_road_only
@pytest.mark.parametrize("layer", sorted(HOLDING))
def test_what_the_file_stream_holds_comes_before_the_record(logger, layer):
    logger = logger()
    HOLDING[layer](logger.file_handler.stream)
    logger.info("after")
    written = messages(file_text(logger))
    assert written[1:] == (["held", "also", "after"] if layer == "both" else ["held", "after"])


# The standard error stream the interpreter opened, buffered, with text held
# in its text layer and its buffer, and the file stream with text held; then
# records while a thread holds the file handler's lock. Printed: the file.
SCRIPT = r"""
import sys, threading, time, loggerModule
lg = loggerModule.Logger(log_file="app.log", logger_name="layouts", cleanup_interval=10**6)
lg.info("first")
sys.stderr.write("held ")
lg.info("second")
sys.stderr.buffer.write(b"raw ")
lg.info("third")
lg.file_handler.stream.write("held in the file\n")
lg.warning("fourth")
held = threading.Event()
def holder():
    with lg.file_handler._lock:
        held.set()
        time.sleep(0.2)
        lg.file_handler.stream.write("by the holder\n")
threading.Thread(target=holder).start()
held.wait()
lg.error("fifth")
lg.file_handler.close()
print(open(lg.file_handler.baseFilename, encoding="utf-8").read(), end="")
"""


@direct_road_only
def test_without_the_layouts_the_bytes_are_the_same(tmp_path, fresh_python):
    runs = []
    for refused in (False, True):
        cwd = tmp_path / str(refused)
        cwd.mkdir()
        env = {"PYTHONUNBUFFERED": ""}
        if refused:
            env["LOGGERMODULE_NO_PRIVATE_LAYOUTS"] = "1"
        proc = fresh_python(SCRIPT, cwd=cwd, env=env)
        runs.append((ASCTIME.sub("<T>", proc.stderr), ASCTIME.sub("<T>", proc.stdout)))
    assert runs[0] == runs[1]
    stderr, written = runs[0]
    assert messages(stderr.replace("held ", "held\n").replace("raw ", "raw\n")) == [
        "first", "held", "second", "raw", "third", "fourth", "fifth"]
    assert messages(written) == ["first", "second", "third", "file", "fourth", "holder", "fifth"]


# Unbuffered, standard error's text layer lies straight on its FileIO. A flush set on
# the FileIO after the stream was first written to is called by each
# record's flush, as the text layer's flush() would call it, until it goes.
RAW_FLUSH = r"""
import sys, loggerModule
lg = loggerModule.Logger(log_file="app.log", logger_name="raw_flush", cleanup_interval=10**6)
lg.info("first")
raw = sys.stderr.buffer
assert type(raw).__name__ == "FileIO", type(raw)
calls = []
raw.flush = lambda: calls.append(len(calls))
lg.info("second")
lg.info("third")
del raw.flush
lg.info("fourth")
print(len(calls))
"""


@direct_road_only
def test_a_flush_set_on_the_file_under_standard_error_is_called(tmp_path, fresh_python):
    counts = []
    for refused in (False, True):
        cwd = tmp_path / str(refused)
        cwd.mkdir()
        env = {"PYTHONUNBUFFERED": "1"}  # its text layer straight on the file
        if refused:
            env["LOGGERMODULE_NO_PRIVATE_LAYOUTS"] = "1"
        proc = fresh_python(RAW_FLUSH, cwd=cwd, env=env)
        assert messages(ASCTIME.sub("<T>", proc.stderr)) == ["first", "second", "third", "fourth"]
        counts.append(proc.stdout.strip())
    assert counts == ["2", "2"]
