"""A five-minute tour of loggerModule.

Runs in a temporary directory and shows: console and file output, the
per-process file name, a rollover into a timestamped backup, a GUI-style
callback with its own level, run-time level changes, structured JSON records
and the module-level default logger. It prints where the files are at the end.
"""

import logging
import os
import sys
import tempfile

import loggerModule
from loggerModule import Logger, StructuredLogger


def section(title):
    print(f"\n=== {title} ===", file=sys.stderr, flush=True)


def main():
    workdir = tempfile.mkdtemp(prefix="loggerModule-demo-")
    os.chdir(workdir)

    section("console and file")
    log = Logger(log_file="logs/app.log", logger_name="demo")
    log.info("server started on port %d", 8080)
    log.debug("a DEBUG line: the default file level admits it")
    log.warning("disk at %d%%", 91)
    try:
        1 / 0
    except ZeroDivisionError:
        log.exception("request failed")

    section("a callback with its own level (for a window, a status bar...)")
    shown = []
    log.set_gui_logger(shown.append, logging.WARNING)
    log.info("INFO reaches the console and the file, not the callback")
    log.error("ERROR reaches all three")
    print(f"callback received: {shown!r}", file=sys.stderr)

    section("level changes at run time")
    log.set_file_log_level(logging.INFO)
    log.debug("this DEBUG line is dropped now")
    print(f"levels: {log.get_log_levels()}", file=sys.stderr)

    section("rollover by size")
    handler = log.file_handler
    handler.maxBytes = 2048  # a tiny limit, to see a rollover at once
    for i in range(40):
        log.info("filler record %d", i)
    handler.maxBytes = 10485760

    section("structured records")
    events = StructuredLogger(log_file="logs/events.log", logger_name="demo_events")
    events.log_structured("login", user="kim", ok=True)
    events.log_performance("db_query", 0.0123456, rows=3)
    events.log_error_with_context(ValueError("bad input"), user_id=7)

    section("the default logger")
    loggerModule.info("module-level call through the default logger")

    section("files")
    for name in sorted(os.listdir("logs")):
        path = os.path.join(workdir, "logs", name)
        print(f"{os.path.getsize(path):>8}  {path}", file=sys.stderr)
    print(f"log info: {log.get_log_info()}", file=sys.stderr)
    print(f"\nThe files are in {os.path.join(workdir, 'logs')}", file=sys.stderr)


if __name__ == "__main__":
    main()
