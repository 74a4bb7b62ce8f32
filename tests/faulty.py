"""Deliberately faulty handlers: each loses record 7 of every writer, writes
record 11 twice and record 13 torn. The checkers must notice all three."""

import logging

import loggerModule
from reliability_support import MESSAGE


def _fault(record):
    match = MESSAGE.fullmatch(str(record.msg))
    return int(match.group(2)) if match else None


class Dropping(loggerModule.WindowsSafeRotatingFileHandler):
    def emit(self, record):
        number = _fault(record)
        if number == 7:
            return
        if number == 13:
            record.msg = record.msg[: len(record.msg) // 2]
        super().emit(record)
        if number == 11:
            super().emit(record)


def dropping_stream_handler():
    base = logging.StreamHandler

    class DroppingStream(base):
        def emit(self, record):
            number = _fault(record)
            if number == 7:
                return
            if number == 13:
                record = logging.makeLogRecord(record.__dict__)
                record.msg = record.msg[: len(record.msg) // 2]
            super().emit(record)
            if number == 11:
                super().emit(record)

    return DroppingStream
