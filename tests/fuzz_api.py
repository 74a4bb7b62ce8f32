"""Calls the module's public API with arbitrary argument types and shapes.
Run as a script in a scratch directory (tests/test_fuzz.py does): every
call must end in a return or a Python exception; a crash kills the process.

Paths are kept inside the scratch directory: arguments that name a file
are drawn from safe relative names only."""

import logging
import os
import sys
import threading

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import loggerModule

os.chdir(sys.argv[1])
EXAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 200


class Hostile:
    """An object whose every protocol method raises."""

    def __str__(self):
        raise RuntimeError("str")

    __format__ = __str__

    def __repr__(self):
        return "Hostile()"

    def __bool__(self):
        raise RuntimeError("bool")

    def __eq__(self, other):
        raise RuntimeError("eq")

    __lt__ = __le__ = __gt__ = __ge__ = __eq__
    __hash__ = None

    def __index__(self):
        raise RuntimeError("index")

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError(name)


class Weird(str):
    def __str__(self):
        return 42  # not a str


atoms = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(alphabet=st.characters(blacklist_characters="/\\"), max_size=30),
    st.text(alphabet=st.characters(), max_size=10).map(lambda s: s.replace("/", "").replace("\\", "")),
    st.just("\udc80"),
    st.just("%s %d %(x)s"),
    st.binary(max_size=10),
    st.builds(Hostile),
    st.builds(Weird, st.text(max_size=3)),
    st.sampled_from([object(), int, len, logging.INFO, Ellipsis, NotImplemented]),
)
values = st.recursive(
    atoms,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=5), inner, max_size=3),
        st.frozensets(st.integers(), max_size=3),
    ),
    max_leaves=5,
)
keyword_names = st.sampled_from(
    ["message", "msg", "level", "exc_info", "event", "operation", "duration", "error", "gui_logger",
     "gui_log_level", "record", "logger", "extra", "stack_info", "self", "x", "__init__", ""]
)
kwargs = st.dictionaries(keyword_names, values, max_size=3)
args = st.lists(values, max_size=5)

safe_files = st.sampled_from(["fz.log", "fz", "sub/fz.txt", "sub/deeper/fz.v2.log"])

lg = loggerModule.StructuredLogger(log_file="fz.log", logger_name="fz", cleanup_interval=10**6)
lg.logger.handlers[0].setStream(open(os.devnull, "w"))
loggerModule.set_default_logger(lg)
handler = lg.file_handler
record = logging.makeLogRecord({"msg": "m", "levelno": 20, "levelname": "INFO"})
devnull = open(os.devnull, "w")

METHODS = ["log", "debug", "info", "warning", "error", "critical", "exception", "set_gui_logger",
           "set_gui_log_level", "set_file_log_level", "get_log_levels", "get_log_info", "force_cleanup",
           "log_structured", "log_performance", "log_error_with_context", "_cleanup_old_logs"]
HANDLER_METHODS = ["emit", "close", "_open_file", "_close_file", "_should_rollover", "_do_rollover",
                   "_cleanup_old_backups", "handle", "format"]
FUNCTIONS = ["get_level_name", "get_default_logger", "set_default_logger", "debug", "info", "warning",
             "error", "critical", "exception"]


def restore():
    """Puts back what a call may have broken, so that later calls reach the
    code rather than failing early."""
    lg.gui_logger = None
    lg.file_log_level = logging.DEBUG
    lg.gui_log_level = logging.INFO
    lg.max_days = 3
    lg.cleanup_interval = 10**6
    handler.maxBytes = 10**6
    handler.backupCount = 5
    lg.logger.handlers[0].setStream(devnull)
    loggerModule.set_default_logger(lg)


def attempt(function, positional, keywords):
    try:
        function(*positional, **keywords)
    except Exception:
        pass
    finally:
        restore()


common = settings(max_examples=EXAMPLES, deadline=None, database=None,
                  suppress_health_check=list(HealthCheck))


@common
@given(st.sampled_from(METHODS), args, kwargs)
def fuzz_bound_methods(name, positional, keywords):
    attempt(getattr(lg, name), positional, keywords)


@common
@given(st.sampled_from(METHODS), values, args, kwargs)
def fuzz_unbound_methods(name, self, positional, keywords):
    attempt(getattr(loggerModule.StructuredLogger, name), [self, *positional], keywords)


@common
@given(st.sampled_from(HANDLER_METHODS), args, kwargs, st.booleans())
def fuzz_handler(name, positional, keywords, bound):
    if bound:
        attempt(getattr(handler, name), positional, keywords)
    else:
        attempt(getattr(loggerModule.WindowsSafeRotatingFileHandler, name), positional, keywords)


@common
@given(st.sampled_from(FUNCTIONS), args, kwargs)
def fuzz_functions(name, positional, keywords):
    attempt(getattr(loggerModule, name), positional, keywords)


@common
@given(values, values, values, values, values, values)
def fuzz_handler_state(stream, max_bytes, backup_count, encoding, formatter, msg):
    """A handler whose attributes hold anything, then used."""
    h = loggerModule.WindowsSafeRotatingFileHandler("fz_state.log", maxBytes=10, backupCount=1)
    try:
        for attribute, value in (("maxBytes", max_bytes), ("backupCount", backup_count),
                                 ("encoding", encoding)):
            setattr(h, attribute, value)
        try:
            h.setFormatter(formatter if isinstance(formatter, logging.Formatter) else None)
        except Exception:
            pass
        h.handle(logging.makeLogRecord({"msg": msg, "levelno": 20}))
        h.stream = stream
        h.handle(logging.makeLogRecord({"msg": msg, "levelno": 20}))
    except Exception:
        pass
    finally:
        h.stream = None
        try:
            h.close()
        except Exception:
            pass


@settings(common, max_examples=max(EXAMPLES // 10, 10))
@given(safe_files, values, values, values, values)
def fuzz_construction(log_file, level, gui_level, max_days, interval):
    """Constructors with anything but the file name; each Logger made keeps
    a thread, so this runs fewer examples."""
    for make in (
        lambda: loggerModule.WindowsSafeRotatingFileHandler(log_file, maxBytes=level, backupCount=max_days,
                                                            encoding=None),
        lambda: lg._add_file_handler(log_file, level),
        lambda: lg._add_console_handler(level),
        lambda: loggerModule.Logger.__init__(lg, None, log_file, "fz", level, gui_level, max_days, 10**6),
    ):
        try:
            made = make()
            if isinstance(made, logging.Handler):
                made.close()
        except Exception:
            pass
        finally:
            for extra in lg.logger.handlers[:]:
                if extra is not handler and extra is not lg.logger.handlers[0]:
                    lg.logger.removeHandler(extra)
                    extra.close()
            restore()


if __name__ == "__main__":
    for fuzz in (fuzz_bound_methods, fuzz_unbound_methods, fuzz_handler, fuzz_functions,
                 fuzz_handler_state, fuzz_construction):
        fuzz()
    print("threads", threading.active_count())
    print("fuzz done")
