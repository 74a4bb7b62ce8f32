"""Logging from inside logging: callbacks and stand-ins that log again
(recursion), records that arrive while the same handler is writing one
(signal handlers, the collector, formatters), and frames without a line
number."""

import gc
import logging
import os
import threading

import pytest

import loggerModule
from logger_support import unique_name
from reliability_support import read_lines


class Plain(logging.Logger):
    """A logging.Logger subclass: the Logger then takes logging's own road."""


def make(tmp_path, ordinary=False, **kwargs):
    log = loggerModule.Logger(log_file=str(tmp_path / "logs" / "app.log"), logger_name=unique_name(),
                              **kwargs)
    log.logger.handlers[0].setLevel(100)  # keep the console out of the test's output
    if ordinary:
        log.logger.__class__ = Plain
    return log


def lines_of(log):
    log.file_handler.flush()
    return [line.rsplit("] ", 1)[-1] for line in read_lines(log.file_handler.baseFilename)]


# ---- recursion -------------------------------------------------------------------------

RECURSION = """
import logging, sys, threading
import loggerModule

log = loggerModule.Logger(log_file="logs/r.log", logger_name="r", file_log_level=logging.WARNING)
log.logger.handlers[0].setLevel(100)

def go():
    try:
        {call}
        print("returned")
    except RecursionError as exc:
        print("RecursionError:", exc)

{setup}
"""

CALLBACK = "log.set_gui_logger(lambda line: log.error('again'), logging.ERROR)"
STAND_IN = """
class StandIn:
    def info(self, msg):
        loggerModule.info(msg)
loggerModule.set_default_logger(StandIn())
"""


@pytest.mark.parametrize(
    "call, setup",
    [
        # A callback that logs again, on a thread with a 2 MiB stack.
        ("log.error('start')",
         CALLBACK + "\nthreading.stack_size(2 << 20)\nt = threading.Thread(target=go)\nt.start()\nt.join()"),
        # The same on the main thread with a recursion limit far above what its stack holds.
        ("log.error('start')", CALLBACK + "\nsys.setrecursionlimit(1_000_000)\ngo()"),
        # A stand-in default logger whose info calls the module function again.
        ("loggerModule.info('start')", STAND_IN + "\nsys.setrecursionlimit(1_000_000)\ngo()"),
    ],
    ids=["callback-small-thread", "callback-high-limit", "module-function"],
)
def test_endless_recursion_through_the_module_raises_recursion_error(fresh_python, call, setup):
    proc = fresh_python(RECURSION.format(call=call, setup=setup), timeout=60)
    assert proc.stdout == "RecursionError: maximum recursion depth exceeded while calling a Python object\n"


def test_bounded_recursion_through_a_callback_still_logs(tmp_path):
    log = make(tmp_path)
    depth = []

    def callback(line):
        if len(depth) < 20:
            depth.append(line)
            log.info(f"level {len(depth)}")

    log.set_gui_logger(callback)
    log.info("level 0")
    assert lines_of(log) == [f"level {i}" for i in range(21)]


# ---- records nested in a record of the same handler ---------------------------------------


@pytest.mark.parametrize("ordinary", [False, True], ids=["direct", "ordinary"])
def test_records_of_the_collector_during_a_record_are_all_written(tmp_path, ordinary):
    """A gc callback that logs runs at allocations inside emit: every one of
    its records is written, whole, including those that arrived while the
    handler was writing another one."""
    log = make(tmp_path, ordinary=ordinary)
    lock = log.file_handler._lock
    this_thread = threading.get_ident()
    # The collector also runs on the threads that allocate beside this one
    # (the Logger's cleanup thread, those of earlier tests): their records
    # count too, and one of them may still wait for the file's lock when
    # this thread is done, so the file is read once none is on its way.
    busy = set()  # the threads that are logging a record of the collector
    counted = threading.Condition()
    state = {"open": True, "sent": 0, "nested": 0, "on_the_way": 0}

    def on_collect(phase, info):
        me = threading.get_ident()
        if phase != "start" or me in busy:
            return
        busy.add(me)  # first: the collector may run again inside
        try:
            with counted:
                if not state["open"] or state["sent"] >= 200:
                    return
                state["sent"] += 1
                state["on_the_way"] += 1
                number = state["sent"]
            try:
                if me == this_thread:
                    state["nested"] += lock.locked()  # held by this thread: inside emit
                log.info(f"gc {number}")
            finally:
                with counted:
                    state["on_the_way"] -= 1
                    counted.notify_all()
        finally:
            busy.discard(me)

    def more_to_log(written):
        # 300 records, and on the ordinary road more until one of the
        # collector's has come inside another's emit. Where the collections
        # fall depends on the thread switches: on a loaded machine far fewer
        # come in 300 records, and then perhaps none inside the lock.
        if written < 300:
            return True
        with counted:
            waiting = ordinary and state["nested"] == 0 and state["sent"] < 200
        return waiting and written < 20_000

    threshold = gc.get_threshold()
    gc.callbacks.append(on_collect)
    gc.set_threshold(1)
    written = 0
    try:
        while more_to_log(written):
            log.info(f"main {written}")
            written += 1
    finally:
        gc.callbacks.remove(on_collect)
        gc.set_threshold(*threshold)
        with counted:
            state["open"] = False
            assert counted.wait_for(lambda: state["on_the_way"] == 0, timeout=60), "a record never returned"
    lines = lines_of(log)
    if ordinary:
        # The ordinary road allocates while it holds the file's lock. The
        # direct road may allocate nothing there (3.11 does not): its gc
        # records then arrive between the handlers, and must be written too.
        assert state["nested"] > 0, f"no record arrived during another one: {state}, {written} written"
    assert state["sent"] > 0
    assert [x for x in lines if x.startswith("main ")] == [f"main {i}" for i in range(written)]
    assert sorted(x for x in lines if x.startswith("gc ")) == sorted(f"gc {i}" for i in range(1, state["sent"] + 1))
    assert len(lines) == written + state["sent"]


LOCK_THAT_LOGS = """
import json
import loggerModule

log = loggerModule.Logger(log_file="logs/app.log", logger_name="held", cleanup_interval=10**6)
log.logger.handlers[0].setLevel(100)
handler = log.file_handler
inner = handler._lock
sent = []

class LoggingLock:
    # Logs through the same handler while the lock is held, right after its
    # acquire or right before its release, as the collector or a signal
    # handler may at an allocation there.
    def __enter__(self):
        inner.acquire()
        if {at!r} == "acquire":
            self.log()

    def __exit__(self, *exc):
        if {at!r} == "release":
            self.log()
        inner.release()

    def log(self):
        if len(sent) < 3:
            sent.append(f"nested {{len(sent)}}")
            log.info(sent[-1])

log.info("main")  # the file is open before the lock is swapped
handler._lock = LoggingLock()
{action}
closed = handler.stream is None
handler._lock = inner
handler.flush()
with open(handler.baseFilename, encoding="utf-8") as f:
    lines = [line.rsplit("] ", 1)[-1] for line in f.read().splitlines()]
print(json.dumps({{"sent": sent, "lines": lines, "closed": closed}}))
"""


@pytest.mark.parametrize("at", ["acquire", "release"])
@pytest.mark.parametrize("action", ["log.info('record')", "handler.close()"], ids=["emit", "close"])
def test_record_logged_while_the_lock_is_taken_or_given_back_is_written(fresh_python, at, action):
    """A record that arrives on the holder's thread between the acquire of
    the handler's lock and the holder's mark, or between its mark's end and
    the release, must neither wait for that lock nor be lost."""
    import json

    proc = fresh_python(LOCK_THAT_LOGS.format(at=at, action=action), timeout=30)
    out = json.loads(proc.stdout)
    assert out["sent"], "the lock logged nothing"
    written = ["main"] + (["record"] if action.startswith("log") else [])
    assert sorted(out["lines"]) == sorted(written + out["sent"])
    assert out["lines"][: len(written)] == written or at == "acquire"
    assert out["closed"] == action.startswith("handler.close")


def test_message_whose_str_logs_is_written_after_the_record(tmp_path):
    log = make(tmp_path)

    class Noisy:
        def __str__(self):
            log.warning("from __str__")
            return "noisy"

    log.info(Noisy())
    log.info("after")
    assert lines_of(log) == ["noisy", "from __str__", "after"]


def test_nested_records_past_the_bound_go_to_handle_error(tmp_path):
    handler = loggerModule.WindowsSafeRotatingFileHandler(str(tmp_path / "h.log"))
    handler.setFormatter(logging.Formatter("%(message)s"))
    reported = []
    handler.handleError = lambda record: reported.append(record.getMessage())
    limit = 1000

    class Burst(logging.Formatter):
        def format(self, record):
            if record.msg == "outer":
                for i in range(limit + 5):
                    handler.handle(logging.makeLogRecord({"msg": f"n{i}"}))
            return record.getMessage()

    handler.setFormatter(Burst())
    handler.handle(logging.makeLogRecord({"msg": "outer"}))
    handler.close()
    assert read_lines(tmp_path / "h.log") == ["outer"] + [f"n{i}" for i in range(limit)]
    assert reported == [f"n{i}" for i in range(limit, limit + 5)]


def interrupt():
    raise KeyboardInterrupt


def recurse():
    raise RecursionError("deep")


def fail():
    raise ValueError("format failed")


def refuse(record):
    raise RuntimeError("handleError raised")


# What escapes the outer record's write: what its format() raises, the
# handleError, if any, that replaces the default one, and the lines whose
# write to the stream raises KeyboardInterrupt.
ESCAPES = {
    "KeyboardInterrupt": (interrupt, None, KeyboardInterrupt, set(), ["n1", "n2", "n3"]),
    "RecursionError": (recurse, None, RecursionError, set(), ["n1", "n2", "n3"]),
    "an error of handleError": (fail, refuse, RuntimeError, set(), ["n1", "n2", "n3"]),
    "and of a nested write": (interrupt, None, KeyboardInterrupt, {"n2\n"}, ["n1", "n3"]),
}


class Interrupted:
    """A stream whose write of some lines raises KeyboardInterrupt."""

    def __init__(self, stream, lines):
        self.stream, self.lines = stream, lines

    def write(self, text):
        if text in self.lines:
            raise KeyboardInterrupt
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)


@pytest.mark.parametrize("escape", sorted(ESCAPES))
def test_nested_records_are_written_when_the_outer_write_raises(tmp_path, escape):
    """Records left by nested emits had their calls return: they are written
    (and a nested close() carried out) before what escapes the record that
    held the lock, or one of them, propagates."""
    raising, handle_error, expected, interrupted, written = ESCAPES[escape]
    handler = loggerModule.WindowsSafeRotatingFileHandler(str(tmp_path / "h.log"))
    handler.stream = Interrupted(handler.stream, interrupted)
    if handle_error is not None:
        handler.handleError = handle_error

    class Nesting(logging.Formatter):
        def format(self, record):
            if record.msg == "outer":
                for name in ("n1", "n2", "n3"):
                    handler.handle(logging.makeLogRecord({"msg": name}))
                handler.close()
                raising()
            return record.getMessage()

    handler.setFormatter(Nesting())
    with pytest.raises(expected):
        handler.handle(logging.makeLogRecord({"msg": "outer"}))
    assert read_lines(tmp_path / "h.log") == written
    assert handler.stream is None, "the nested close() was not carried out"


def test_nested_records_of_the_direct_road_survive_an_interrupt(tmp_path):
    log = make(tmp_path)

    class Interrupting:
        def __str__(self):
            log.warning("from __str__")
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        log.info(Interrupting())
    log.info("after")
    assert lines_of(log) == ["from __str__", "after"]


# ---- a frame without a line number ----------------------------------------------------------


@pytest.mark.parametrize("ordinary", [False, True], ids=["direct", "ordinary"])
def test_caller_frame_without_a_line_number_gives_line_zero(tmp_path, ordinary):
    log = make(tmp_path, ordinary=ordinary)

    def logs():
        log.info("no line")

    def caller():
        logs()

    # An empty line table: every instruction of caller() is without a line,
    # as the exit code of a `with` block is where a signal handler may land.
    caller.__code__ = caller.__code__.replace(co_linetable=b"")
    caller()
    [line] = read_lines(log.file_handler.baseFilename)
    assert line.endswith(":caller:0] no line")
