"""Faults around one record: a message the file's encoding cannot take, a
formatter that raises, a callback that raises, the stream closed behind
the handler's back. None of them reaches the application, and the records
around them are written whole."""

import logging

import pytest

from reliability_support import DETAILED, Tally, message, read_lines

BAD = "bad"


def lone_surrogate(lg):
    return "\udc80 " + BAD, True


def raising_formatter(lg):
    class Raising(logging.Formatter):
        def format(self, record):
            if BAD in record.getMessage():
                raise RuntimeError("the formatter failed")
            return super().format(record)

    lg.file_handler.setFormatter(Raising(lg.detailed_format))
    return BAD, True


def raising_callback(lg):
    calls = []

    def callback(text):
        calls.append(text)
        raise ValueError("the callback failed")

    lg.gui_logger = callback
    return BAD, False


def closed_stream(lg):
    class Closing(str):
        # Closes the handler's stream as the record reaches the handler.
        def __str__(self):
            if lg.file_handler.stream is not None:
                lg.file_handler.stream.close()
            return BAD

    return Closing(BAD), True


@pytest.mark.parametrize("inject", [lone_surrogate, raising_formatter, raising_callback, closed_stream])
def test_fault_is_contained_and_next_record_is_whole(make_logger, capfd, inject):
    lg = make_logger()
    bad, reported = inject(lg)
    good = []
    for n in range(5):
        good.append(message(0, n))
        assert lg.info(good[-1]) is None
        assert lg.info(bad) is None
    good.append(message(0, 5))
    lg.info(good[-1])

    err = capfd.readouterr().err
    lines = read_lines(lg.actual_log_file)
    written = Tally([line for line in lines if not line.endswith(BAD)], DETAILED)
    assert written.problems([(0, n) for n in range(6)]) == {}
    bad_lines = [line for line in lines if line.endswith(BAD)]
    if reported:
        assert bad_lines == []
        assert err.count("--- Logging error ---") == 5
    else:
        assert len(bad_lines) == 5 and "Logging error" not in err
