"""A short tour of loggerModule.

Runs in a fresh temporary directory and shows console and file output, where
a record says it came from, a callback with its own level, a level change at
run time, a rollover into timestamped backups, structured JSON records and the
module-level default logger. It ends by listing the files it wrote and saying
where they are.

Everything the demo prints goes to standard error, where the console handler
writes too, so the lines stay in order.
"""

import logging
import os
import sys
import tempfile

import loggerModule
from loggerModule import Logger, StructuredLogger


def say(text=""):
    print(text, file=sys.stderr, flush=True)


def section(title):
    say(f"\n=== {title} ===")


def save_order(log, number):
    log.info("order %d saved", number)  # the record names the caller of save_order


def show_files(directory, prefix):
    for name in sorted(os.listdir(directory)):
        if name.startswith(prefix):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                lines = f.read().splitlines()
            say(f"  {name}: {lines}")


def main():
    workdir = tempfile.mkdtemp(prefix="loggerModule-demo-")
    os.chdir(workdir)  # the default logger writes logs/ under the current directory

    section("console and file")
    log = Logger(log_file="logs/app.log", logger_name="demo")
    log.info("server started on port %d", 8080)
    log.warning("disk at %d%%", 91)
    try:
        1 / 0
    except ZeroDivisionError:
        log.exception("request failed")

    section("where a record says it came from")
    save_order(log, 17)
    say("(save_order logged it, and the record names save_order's caller: main, at the\n"
        " line of that call. Records logged in main itself name the line that calls main().)")

    section("a callback with its own level")
    shown = []
    log.set_gui_logger(shown.append, logging.WARNING)
    log.info("INFO: console and file only")
    log.error("ERROR: console, file and callback")
    say(f"callback received: {shown!r}")

    section("level change at run time")
    log.set_file_log_level(logging.INFO)
    log.debug("this DEBUG record is dropped")
    say(f"levels: {log.get_log_levels()}")

    section("rollover by size")
    rotating = Logger(log_file="logs/rotating.log", logger_name="rotating",
                      file_log_level=logging.INFO)
    rotating.file_handler.maxBytes = 80  # tiny, to roll over every two records
    for i in range(1, 7):
        rotating.info("record %d", i)
    show_files("logs", "rotating")
    say(f"get_log_info(): {rotating.get_log_info()}")

    section("structured records")
    events = StructuredLogger(log_file="logs/events.log", logger_name="events",
                              file_log_level=logging.INFO)
    events.log_structured("login", user="kim", ok=True)
    events.log_performance("db_query", 0.0123456, rows=3)
    events.log_error_with_context(ValueError("bad input"), user_id=7)

    section("the default logger")
    loggerModule.info("logged through the module-level info()")

    section("files")
    logs = os.path.join(workdir, "logs")
    for name in sorted(os.listdir(logs)):
        say(f"{os.path.getsize(os.path.join(logs, name)):>6}  {name}")
    say(f"\nThe files are in {logs}")


if __name__ == "__main__":
    main()
