"""Classes and names shared by the Logger tests (their fixtures are in conftest.py)."""

import itertools
import logging
import threading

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
