"""Per-record cost of Logger.info against hand-configured logging, and the
cost of one retention pass.

Both sides write every record to the console (redirected to a file) and to a
log file at DEBUG with the same formats. Rounds alternate between the two
sides; the figures are medians of the per-record times of the rounds.

    python bench/logger_bench.py [--records N] [--rounds R]
"""

import argparse
import logging
import logging.handlers
import os
import statistics
import sys
import tempfile
import time

import loggerModule

DETAILED = (
    "[%(asctime)s] [%(threadName)s] [%(levelname)s] "
    "[%(filename)s:%(funcName)s:%(lineno)d] %(message)s"
)


def make_module_logger(directory, console, name="bench_module", **kwargs):
    kwargs.setdefault("file_log_level", logging.DEBUG)
    saved = sys.stderr
    sys.stderr = console  # the console handler takes sys.stderr at construction
    try:
        return loggerModule.Logger(
            log_file=os.path.join(directory, f"{name}.log"),
            logger_name=name,
            cleanup_interval=10**6,
            **kwargs,
        )
    finally:
        sys.stderr = saved


def make_stdlib_logger(directory, console):
    logger = logging.getLogger("bench_stdlib")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    formatter = logging.Formatter(DETAILED)
    stream = logging.StreamHandler(console)
    stream.setLevel(logging.DEBUG)
    stream.setFormatter(formatter)
    rotating = logging.handlers.RotatingFileHandler(
        os.path.join(directory, "std.log"), maxBytes=10485760, backupCount=50, encoding="utf-8"
    )
    rotating.setLevel(logging.DEBUG)
    rotating.setFormatter(formatter)
    logger.addHandler(stream)
    logger.addHandler(rotating)
    return logger


def time_records(log, count, level="info"):
    """Seconds per call of log.<level>("request %d handled", i)."""
    method = getattr(log, level)
    start = time.perf_counter()
    for i in range(count):
        method("request %d handled", i)
    return (time.perf_counter() - start) / count


def bench_records(records, rounds):
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "console.txt"), "w", encoding="utf-8") as console:
            module_logger = make_module_logger(directory, console)
            stdlib_logger = make_stdlib_logger(directory, console)
            time_records(module_logger, 200)  # warm-up
            time_records(stdlib_logger, 200)
            module_times, stdlib_times = [], []
            for _ in range(rounds):
                module_times.append(time_records(module_logger, records))
                stdlib_times.append(time_records(stdlib_logger, records))
            for handler in stdlib_logger.handlers[:]:
                handler.close()
                stdlib_logger.removeHandler(handler)
            module_logger.file_handler.close()
    module_us = statistics.median(module_times) * 1e6
    stdlib_us = statistics.median(stdlib_times) * 1e6
    print(f"per record, Logger.info:          {module_us:8.2f} us (median of {rounds} rounds)")
    print(f"per record, hand-configured logging: {stdlib_us:8.2f} us")
    print(f"ratio (logging / Logger):         {stdlib_us / module_us:8.2f}x")


def bench_sweep(counts):
    for count in counts:
        with tempfile.TemporaryDirectory() as directory:
            # A base name no Logger writes, and a cleanup interval long
            # enough that the background pass of construction is the only
            # other one.
            logger = loggerModule.Logger(
                log_file=os.path.join(directory, "keeper.log"),
                logger_name=f"bench_sweep_{count}",
                cleanup_interval=10**6,
            )
            time.sleep(0.2)
            day = time.time() - 3600
            names = []
            for i in range(count):
                # named like rollover backups: <base>_<pid>_<date>_<time>.log
                name = os.path.join(directory, f"swept_4242_20250101_{i:06d}.log")
                with open(name, "w"):
                    pass
                os.utime(name, (day, day))  # one day, all recent: keeps five
                names.append(name)
            logger.log_base_name = "swept"
            start = time.perf_counter()
            logger.force_cleanup()
            elapsed = time.perf_counter() - start
            left = len([n for n in os.listdir(directory) if n.startswith("swept_")])
            logger.log_base_name = "keeper"
            logger.file_handler.close()
            print(f"one retention pass over {count:6d} files: {elapsed * 1e3:9.1f} ms "
                  f"({elapsed / count * 1e6:.1f} us a file, {left} left)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()
    bench_records(options.records, options.rounds)
    bench_sweep([1000, 10000])


if __name__ == "__main__":
    main()
