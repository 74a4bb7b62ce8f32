"""Reference and memory leaks of the native code.

Every public function and method, and every error path of the argument
binder, is called many thousands of times. Under a debug interpreter
(sys.gettotalrefcount) the interpreter's total reference count must stay
flat and the arguments' own counts unchanged; elsewhere the number of
memory blocks that tracemalloc traces must stay flat.

Logger construction is left out: a Logger lives for good (its retention
thread holds it), so each one made is kept on purpose."""

import gc
import logging
import os
import sys
import tracemalloc

import pytest

import loggerModule

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
CALLS = 2000 if DEBUG_BUILD else 1000


@pytest.fixture(scope="module")
def lg(tmp_path_factory):
    directory = tmp_path_factory.mktemp("refleaks")
    logger = loggerModule.StructuredLogger(
        log_file=str(directory / "app.log"), logger_name="refleaks", cleanup_interval=10**6
    )
    devnull = open(os.devnull, "w", encoding="utf-8")
    logger.logger.handlers[0].setStream(devnull)
    loggerModule.set_default_logger(logger)
    yield logger
    loggerModule.set_default_logger(None)
    logger.logger.removeHandler(logger.file_handler)
    logger.file_handler.close()
    devnull.close()


def fresh(text):
    """A str object of its own (not interned, not cached)."""
    return "".join(list(text))


def raises(exception, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except exception:
        return
    raise AssertionError(f"{function!r} did not raise {exception.__name__}")


class Payload:
    def __str__(self):
        return "payload"


def cases(lg):
    """(name, call, watched): `call` runs one call; `watched` are objects
    passed in whose reference counts must come back unchanged."""
    msg, arg, ctx = fresh("message %s"), Payload(), fresh("value")
    handler = getattr(lg, "file_handler", None)
    record = logging.makeLogRecord({"msg": fresh("handler record"), "levelno": 20, "levelname": "INFO"})
    bad_record = logging.makeLogRecord({"msg": "bad %d", "args": ("x",), "levelno": 20})
    callback_calls = []
    callback = callback_calls.append
    bad_key = {1: 2}

    def non_string_keywords():
        try:
            lg.info(msg, **bad_key)
        except TypeError:
            return
        raise AssertionError("non-string keywords were accepted")

    def in_except(function, *args):
        try:
            raise ValueError(fresh("handled"))
        except ValueError:
            function(*args)

    table = [
        ("get_level_name", lambda: loggerModule.get_level_name(arg), [arg]),
        ("get_level_name(10)", lambda: loggerModule.get_level_name(10), []),
        ("get_default_logger", lambda: loggerModule.get_default_logger(), []),
        ("set_default_logger", lambda: loggerModule.set_default_logger(lg), []),
        ("log", lambda: lg.log(msg, 20, False), [msg]),
        ("log exc_info", lambda: in_except(lg.log, msg, 20, True), [msg]),
        ("log below thresholds", lambda: lg.log(msg, 1), [msg]),
        ("callback", lambda: (setattr(lg, "gui_logger", callback), lg.info(msg), callback_calls.clear()), [msg]),
        ("raising callback", lambda: (setattr(lg, "gui_logger", lambda t: 1 / 0), lg.info(msg)), [msg]),
        ("debug", lambda: lg.debug(msg, arg), [msg, arg]),
        ("info", lambda: lg.info(msg, arg, exc_info=False, extra=ctx), [msg, arg, ctx]),
        ("warning", lambda: lg.warning(msg, arg), [msg, arg]),
        ("error", lambda: lg.error(msg, arg), [msg, arg]),
        ("critical", lambda: lg.critical(msg, arg), [msg, arg]),
        ("exception", lambda: in_except(lg.exception, msg, arg), [msg, arg]),
        ("module debug", lambda: loggerModule.debug(msg, arg), [msg, arg]),
        ("module info", lambda: loggerModule.info(msg, arg), [msg, arg]),
        ("module warning", lambda: loggerModule.warning(msg, arg), [msg, arg]),
        ("module error", lambda: loggerModule.error(msg, arg), [msg, arg]),
        ("module critical", lambda: loggerModule.critical(msg, arg), [msg, arg]),
        ("module exception", lambda: in_except(loggerModule.exception, msg, arg), [msg, arg]),
        ("set_gui_logger", lambda: lg.set_gui_logger(callback, 20), [callback]),
        ("set_gui_log_level", lambda: lg.set_gui_log_level(20), []),
        ("set_file_log_level", lambda: lg.set_file_log_level(10), []),
        ("get_log_levels", lambda: lg.get_log_levels(), []),
        ("get_log_info", lambda: lg.get_log_info(), []),
        ("force_cleanup", lambda: lg.force_cleanup(), []),
        ("log_structured", lambda: lg.log_structured(msg, 20, key=ctx, n=1), [msg, ctx]),
        ("log_performance", lambda: lg.log_performance(msg, 0.5, key=ctx), [msg, ctx]),
        ("log_error_with_context", lambda: lg.log_error_with_context(arg, key=ctx), [arg, ctx]),
        ("handler emit", lambda: handler.emit(record), [record]),
        ("handler handle", lambda: handler.handle(record), [record]),
        ("handler format error", lambda: handler.handle(bad_record), [bad_record]),
        ("handler size test", lambda: handler._should_rollover(), []),
        ("handler close and reopen", lambda: (handler.close(), handler._open_file()), []),
        ("handler backups", lambda: handler._cleanup_old_backups(), []),
        ("handler rollover", lambda: handler._do_rollover(), []),
        # errors raised to the caller
        ("bad % arguments", lambda: raises(TypeError, lg.info, "%d", ctx), [ctx]),
        ("unserialisable field", lambda: raises(TypeError, lg.log_structured, msg, bad=arg), [msg, arg]),
        ("max_days None", lambda: (setattr(lg, "max_days", None), raises(TypeError, lg.force_cleanup),
                                   setattr(lg, "max_days", 3)), []),
        # the argument binder's error paths
        ("too few", lambda: raises(TypeError, lg.log), []),
        ("too many", lambda: raises(TypeError, lg.log, msg, 20, False, arg), [msg, arg]),
        ("unexpected keyword", lambda: raises(TypeError, lg.log, msg, nope=arg), [msg, arg]),
        ("multiple values", lambda: raises(TypeError, lg.log, msg, message=msg), [msg]),
        ("keywords not strings", non_string_keywords, [msg]),
        ("no arguments taken", lambda: raises(TypeError, loggerModule.get_default_logger, arg), [arg]),
        ("no keywords taken", lambda: raises(TypeError, loggerModule.get_default_logger, x=arg), [arg]),
        ("unbound method", lambda: raises(TypeError, loggerModule.Logger.info), []),
        ("handler init bad filename", lambda: raises(TypeError, loggerModule.WindowsSafeRotatingFileHandler, arg),
         [arg]),
    ]
    return table


CASE_NAMES = [name for name, _, _ in cases(None)]


def live_total():
    if DEBUG_BUILD:
        return sys.gettotalrefcount()
    return len(tracemalloc.take_snapshot().traces)


def growth(call, calls):
    """The least growth over three rounds of `calls` calls: of the total
    reference count on a debug build, of the blocks traced elsewhere."""
    for _ in range(calls // 10 + 10):
        call()
    rounds = []
    for _ in range(3):
        gc.collect()
        before = live_total()
        for _ in range(calls):
            call()
        gc.collect()
        after = live_total()
        rounds.append(after - before)
    return min(rounds)


@pytest.fixture
def traced():
    if DEBUG_BUILD:
        yield
        return
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Under the address sanitizer the allocator and its quarantine are
        # the sanitizer's; block counts there say nothing about the module.
        pytest.skip("block counts are not meaningful under the address sanitizer")
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("name", CASE_NAMES)
def test_no_leak(lg, traced, name):
    saved = (lg.gui_logger, lg.gui_log_level, lg.file_log_level, lg.max_days)
    # Recent pytest versions attach their capturing handlers to every logger
    # for the test's duration; they keep each record.
    for extra in lg.logger.handlers[2:]:
        lg.logger.removeHandler(extra)
    try:
        _, call, watched = next(case for case in cases(lg) if case[0] == name)
        call()
        counts = [sys.getrefcount(obj) for obj in watched]
        grew = growth(call, CALLS)
        gc.collect()
        assert [sys.getrefcount(obj) for obj in watched] == counts, "an argument's count changed"
    finally:
        lg.gui_logger, lg.gui_log_level, lg.file_log_level, lg.max_days = saved
    # One reference or one block kept per call would show as CALLS.
    if DEBUG_BUILD:
        assert grew < 20, f"{name}: {grew} references more after {CALLS} calls"
    else:
        assert grew < CALLS // 10, f"{name}: {grew} blocks more after {CALLS} calls"


def test_checker_catches_a_leak(traced):
    kept = []
    leaky = lambda: kept.append(object())  # noqa: E731
    grew = growth(leaky, CALLS)
    # One object kept per call; other blocks of the interpreter may come and
    # go meanwhile, so allow a little slack, far above the leak threshold.
    assert grew >= CALLS * 9 // 10
