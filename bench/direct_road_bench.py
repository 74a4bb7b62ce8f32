"""Per-record cost of Logger.info on its direct road, on the ordinary road
(forced), of hand-configured logging and of the floor, in one run.

The floor is what any logger of this shape must do per record: the same
line written and flushed twice, to the console and to the log file. Every
side writes to the console (a file here) and to a log file at DEBUG with the
detailed format. Rounds alternate between the sides; figures are medians of
the per-record times of the rounds, and are also given in floor units.

    python bench/direct_road_bench.py [--records N] [--rounds R]
"""

import argparse
import logging
import os
import statistics
import tempfile
import time

from logger_bench import make_module_logger, make_stdlib_logger, time_records

LINE = "[2025-03-04 09:15:02,123] [MainThread] [INFO] [direct_road_bench.py:time_info:61] request 1234 handled\n"

# A named logger of a subclass that adds nothing takes the ordinary road.
Plain = type("Plain", (logging.Logger,), {})


def time_info(log, count):
    return time_records(log, count)


def time_debug(log, count):
    return time_records(log, count, level="debug")


def floor_writer(console, log_file, size_test=False):
    """Two flushed writes of the line; with `size_test`, also the file
    handler's size test (end-seek and tell) before the file's write."""

    def time_floor(_, count):
        start = time.perf_counter()
        for _ in range(count):
            console.write(LINE)
            console.flush()
            if size_test:
                log_file.seek(0, 2)
                log_file.tell()
            log_file.write(LINE)
            log_file.flush()
        return (time.perf_counter() - start) / count

    return time_floor


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        console = open(os.path.join(directory, "console.txt"), "w", encoding="utf-8")
        floor_file = open(os.path.join(directory, "floor.log"), "a", encoding="utf-8")
        direct = make_module_logger(directory, console, "bench_direct")
        ordinary = make_module_logger(directory, console, "bench_ordinary")
        ordinary.logger.__class__ = Plain
        quiet = make_module_logger(directory, console, "bench_quiet",
                                   file_log_level=logging.ERROR)
        stdlib = make_stdlib_logger(directory, console)
        sides = {
            "floor (two flushed writes)": (floor_writer(console, floor_file), None),
            "floor + size test (seek, tell)": (floor_writer(console, floor_file, size_test=True), None),
            "Logger.info, direct road": (time_info, direct),
            "Logger.info, ordinary road": (time_info, ordinary),
            "hand-configured logging": (time_info, stdlib),
            "Logger.debug below both thresholds": (time_debug, quiet),
        }
        for timer, target in sides.values():
            timer(target, 500)  # warm-up
        times = {name: [] for name in sides}
        for _ in range(options.rounds):
            for name, (timer, target) in sides.items():
                times[name].append(timer(target, options.records))
        for handler in stdlib.handlers[:]:
            handler.close()
            stdlib.removeHandler(handler)
        for logger in (direct, ordinary, quiet):
            for handler in logger.logger.handlers[:]:
                handler.close()
        console.close()
        floor_file.close()

    medians = {name: statistics.median(values) * 1e6 for name, values in times.items()}
    floor = medians["floor (two flushed writes)"]
    print(f"median of {options.rounds} rounds of {options.records} records")
    for name, us in medians.items():
        print(f"  {name:36s} {us:8.2f} us  {us / floor:6.2f} floor units")
    direct_us = medians["Logger.info, direct road"]
    print(f"  logging / direct road:               {medians['hand-configured logging'] / direct_us:6.2f}x")
    print(f"  ordinary / direct road:              {medians['Logger.info, ordinary road'] / direct_us:6.2f}x")


if __name__ == "__main__":
    main()
