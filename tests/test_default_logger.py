"""The process-wide default logger and the module-level functions.

Each scenario runs in a fresh interpreter (cwd = tmp_path), since the default
logger is process-wide state and its file lands in ./logs.
"""

import os

import pytest

SUPPORT = os.path.dirname(os.path.abspath(__file__))

LEVEL_FUNCTIONS = ["debug", "info", "warning", "error", "critical", "exception"]

# An object that records every call of a level method and returns a value
# that the module function must not pass on.
RECORDER = """
import loggerModule
calls = []
class Recorder:
    pass
for _name in %r:
    def _method(*args, _name=_name, **kwargs):
        calls.append((_name, args, kwargs))
        return "ignored"
    setattr(Recorder, _name, staticmethod(_method))
recorder = Recorder()
""" % (LEVEL_FUNCTIONS,)


def test_default_logger_is_created_once_with_its_own_file(fresh_python):
    fresh_python(
        """
        import os, pathlib, loggerModule
        assert loggerModule._default_logger is None
        first = loggerModule.get_default_logger()
        assert loggerModule.get_default_logger() is first
        assert loggerModule._default_logger is first
        assert type(first) is loggerModule.Logger
        expected = pathlib.Path("logs") / f"default_{os.getpid()}.log"
        assert first.actual_log_file == expected, first.actual_log_file
        assert first.log_base_name == "default"

        assert loggerModule.info("a %s", 1) is None
        for handler in first.logger.handlers:
            handler.flush()
        assert expected.read_text(encoding="utf-8").splitlines()[-1].endswith("a 1")

        # set_default_logger(None) unsets it: the next use builds a new one.
        assert loggerModule.set_default_logger(None) is None
        assert loggerModule._default_logger is None
        second = loggerModule.get_default_logger()
        assert second is not first and type(second) is loggerModule.Logger
        """
    )


def test_first_module_call_creates_the_default_logger(fresh_python):
    fresh_python(
        """
        import loggerModule
        seen = []
        class Spy(loggerModule.Logger):
            def log(self, message, level=20, exc_info=False):
                seen.append((message, level, exc_info))
        loggerModule.Logger = Spy
        assert loggerModule.warning("w %d", 3) is None
        assert type(loggerModule._default_logger) is Spy
        assert seen == [("w 3", 30, False)], seen
        """
    )


@pytest.mark.parametrize("name", LEVEL_FUNCTIONS)
def test_module_function_forwards_one_call(fresh_python, name):
    fresh_python(
        RECORDER
        + f"""
loggerModule.set_default_logger(recorder)
assert loggerModule.get_default_logger() is recorder
assert loggerModule.{name}("w", 1, key=2) is None
loggerModule.{name}(msg="m")
assert calls == [({name!r}, ("w", 1), {{"key": 2}}), ({name!r}, ("m",), {{}})], calls
"""
    )


def test_direct_assignment_counts_like_set_default_logger(fresh_python):
    # A falsy object is still a default logger: only None counts as unset.
    fresh_python(
        RECORDER
        + """
Recorder.__bool__ = lambda self: False
loggerModule._default_logger = recorder
loggerModule.info("x")
assert loggerModule.get_default_logger() is recorder
assert calls == [("info", ("x",), {})], calls
"""
    )


def test_object_without_the_method(fresh_python):
    fresh_python(
        """
        import loggerModule
        class NoCritical:
            def info(self, msg):
                pass
        obj = NoCritical()
        loggerModule.set_default_logger(obj)
        loggerModule.info("fine")
        try:
            loggerModule.critical("x")
        except AttributeError as e:
            assert "critical" in str(e), e
        else:
            raise AssertionError("no AttributeError")
        assert loggerModule.get_default_logger() is obj
        """
    )


def test_failed_construction_leaves_it_unset(fresh_python):
    fresh_python(
        """
        import loggerModule
        attempts = []
        class Flaky:
            def __init__(self, **kwargs):
                attempts.append(kwargs)
                if len(attempts) == 1:
                    raise OSError("disk full")
        loggerModule.Logger = Flaky
        try:
            loggerModule.get_default_logger()
        except OSError as e:
            assert str(e) == "disk full"
        else:
            raise AssertionError("no OSError")
        assert loggerModule._default_logger is None
        made = loggerModule.get_default_logger()
        assert type(made) is Flaky
        assert attempts == [{"log_file": "logs/default.log"}] * 2, attempts
        """
    )


@pytest.mark.parametrize(
    "call, message",
    [
        ("get_default_logger(1)", "get_default_logger() takes no arguments (1 given)"),
        ("get_default_logger(x=1)", "get_default_logger() takes no keyword arguments"),
        ("debug()", "debug() takes at least 1 positional argument (0 given)"),
        ("debug('a', msg='b')", "debug() got multiple values for keyword argument 'msg'"),
        ("set_default_logger()", "set_default_logger() takes exactly 1 positional argument (0 given)"),
        ("set_default_logger(1, 2)", "set_default_logger() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_argument_errors(fresh_python, call, message):
    fresh_python(
        f"""
        import loggerModule
        try:
            loggerModule.{call}
        except TypeError as e:
            assert str(e) == {message!r}, str(e)
        else:
            raise AssertionError("no TypeError")
        assert loggerModule._default_logger is None
        """
    )


def test_deleted_global_is_a_name_error(fresh_python):
    fresh_python(
        """
        import loggerModule
        del loggerModule._default_logger
        for call in (loggerModule.get_default_logger, lambda: loggerModule.info("x")):
            try:
                call()
            except NameError as e:
                assert str(e) == "name '_default_logger' is not defined", str(e)
            else:
                raise AssertionError("no NameError")
        """
    )


def test_concurrent_first_use_builds_one_logger(fresh_python):
    # Every thread reaches get_default_logger at once while the constructor
    # is slow (it sleeps, releasing the interpreter lock): one Logger must
    # be built and every thread must get that one. A waiter that held the
    # interpreter lock while it waited would hang this run instead.
    fresh_python(
        f"""
        import sys, threading, time, loggerModule
        sys.path.insert(0, {SUPPORT!r})
        from reliability_support import run_writers_together
        before = list(vars(loggerModule))
        built = []
        class Slow(loggerModule.Logger):
            def __init__(self, **kwargs):
                built.append(threading.get_ident())
                time.sleep(0.2)
                super().__init__(**kwargs)
        loggerModule.Logger = Slow
        got = []
        def worker(t):
            if t % 2:
                loggerModule.info("from a thread")
            got.append(loggerModule.get_default_logger())
        run_writers_together(16, worker)
        assert len(built) == 1, built
        assert len(got) == 16 and all(g is got[0] for g in got)
        assert type(got[0]) is Slow
        # The lock that serialises creation is not a module attribute.
        assert list(vars(loggerModule)) == before
        """,
        timeout=60,
    )


def test_structured_logger_as_default(fresh_python):
    fresh_python(
        """
        import loggerModule
        seen = []
        class Spy(loggerModule.StructuredLogger):
            def log(self, message, level=20, exc_info=False):
                seen.append((message, level))
        lg = Spy(log_file="logs/s.log", logger_name="s")
        loggerModule.set_default_logger(lg)
        loggerModule.error("e %s", "x")
        assert seen == [("e x", 40)], seen
        """
    )
