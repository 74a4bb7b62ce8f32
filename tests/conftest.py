import datetime as dt
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import loggerModule
from logger_support import Capture, unique_name


def run_python(code, cwd=None, env=None, timeout=120):
    """Runs code in a fresh interpreter and returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
    )


@pytest.fixture
def fresh_python(tmp_path):
    """Runs code in a fresh interpreter inside tmp_path; fails on a non-zero exit."""

    def run(code, **kwargs):
        proc = run_python(code, cwd=kwargs.pop("cwd", tmp_path), **kwargs)
        assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        return proc

    return run


def require_extra(available, what):
    """Skips a test whose optional tool is missing, or fails it when the
    environment says the extras must be there (LOGGERMODULE_REQUIRE_EXTRAS=1)."""
    if available:
        return
    if os.environ.get("LOGGERMODULE_REQUIRE_EXTRAS") == "1":
        pytest.fail(f"{what} is required (LOGGERMODULE_REQUIRE_EXTRAS=1) but missing")
    pytest.skip(f"{what} is not installed")


def stable_abi_build():
    """Whether the loggerModule under test is the stable-ABI build (abi3),
    which has no direct road: told by its file name, loggerModule.abi3.so."""
    import loggerModule

    return ".abi3." in os.path.basename(loggerModule.__file__)


# For the tests that are about the direct road alone: the ordinary road's
# behaviour they compare against is tested on every build.
direct_road_only = pytest.mark.skipif(
    stable_abi_build(),
    reason="the stable-ABI build has no direct road: the ordinary road carries every record",
)


@pytest.fixture
def make_logger(tmp_path, monkeypatch):
    """Builds Loggers in tmp_path (the current directory) with unique names
    and a retention interval long enough that only the first pass runs.
    That pass keeps five files a day and may run late: a test that makes
    more files builds a TrackedLogger and waits for its first_pass."""
    monkeypatch.chdir(tmp_path)

    def make(cls=loggerModule.Logger, **kwargs):
        kwargs.setdefault("logger_name", unique_name())
        kwargs.setdefault("log_file", "logs/app.log")
        kwargs.setdefault("cleanup_interval", 10**6)
        return cls(**kwargs)

    return make


@pytest.fixture
def captured(make_logger):
    """A Logger with a capturing handler attached after its own two."""

    def make(**kwargs):
        logger = make_logger(**kwargs)
        capture = Capture()
        logger.logger.addHandler(capture)
        return logger, capture.records

    return make


# ---- the direct road's tests -------------------------------------------------------------


def monitoring_tools():
    """The sys.monitoring tools in use (3.12 and later)."""
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        return []
    return [name for name in map(monitoring.get_tool, range(6)) if name is not None]


@pytest.fixture
def untraced():
    """Skips a test of the direct road under a tracer, which sees the
    ordinary road's Python calls: every record takes it there."""
    if sys.gettrace() is not None or sys.getprofile() is not None or monitoring_tools():
        pytest.skip("a tracer sees the ordinary road's Python calls: every record takes it")


# ---- the file handler's tests -----------------------------------------------------------


def record(msg, *args):
    return logging.makeLogRecord({"msg": msg, "args": args or None, "levelno": 20, "levelname": "INFO"})


def log(handler, msg, *args):
    handler.handle(record(msg, *args))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.fixture
def make_handler(tmp_path):
    """Builds file handlers (a name in tmp_path, or a path anywhere) with a
    bare-message formatter and closes them afterwards."""
    made = []

    def build(name="app_1234.log", cls=loggerModule.WindowsSafeRotatingFileHandler, **kwargs):
        handler = cls(os.path.join(tmp_path, name), **kwargs)
        handler.setFormatter(logging.Formatter("%(message)s"))
        made.append(handler)
        return handler

    yield build
    for handler in made:
        handler.close()


# The moment the clock is frozen at, and the backup name's stamp of it.
FROZEN = dt.datetime(2025, 1, 31, 23, 59, 59)
STAMP = "20250131_235959"


@pytest.fixture
def frozen_clock(monkeypatch):
    """Pins datetime.now(), which the module reads through its `datetime`
    global, at FROZEN; the returned class's `moment` moves it."""

    class Frozen(dt.datetime):
        moment = FROZEN

        @classmethod
        def now(cls, tz=None):
            return cls.moment

    monkeypatch.setattr(loggerModule, "datetime", Frozen)
    return Frozen


@pytest.fixture
def sharing_violation(monkeypatch):
    """os.rename (and os.link) of a path in the returned set fail as on Windows
    while another process holds the file open: the handler falls back to
    copying and emptying it."""
    real_rename = os.rename
    held = set()

    def rename(src, dst, *args, **kwargs):
        if os.path.abspath(src) in held:
            raise PermissionError(13, "The process cannot access the file", src)
        return real_rename(src, dst, *args, **kwargs)

    real_link = os.link

    def link(src, dst, *args, **kwargs):
        if os.path.abspath(src) in held:
            raise PermissionError(1, "Operation not permitted", src)
        return real_link(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "rename", rename)
    monkeypatch.setattr(os, "link", link)
    return held
