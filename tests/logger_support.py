"""Fixtures shared by the Logger tests."""

import itertools
import logging
import threading

import pytest

import loggerModule

_names = itertools.count()


def unique_name(prefix="t"):
    return f"{prefix}{next(_names)}"


class Capture(logging.Handler):
    """Keeps every record the named logger hands to its handlers."""

    def __init__(self):
        super().__init__(level=0)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class TrackedLogger(loggerModule.Logger):
    """A Logger that reports each retention pass of its worker."""

    def __init__(self, *args, **kwargs):
        self.first_pass = threading.Event()
        super().__init__(*args, **kwargs)

    def _cleanup_old_logs(self):
        try:
            super()._cleanup_old_logs()
        finally:
            self.first_pass.set()


@pytest.fixture
def make_logger(tmp_path, monkeypatch):
    """Builds Loggers in tmp_path (the current directory) with unique names
    and a retention interval long enough that only the first pass runs."""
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
