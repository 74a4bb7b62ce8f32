"""Time per record through WindowsSafeRotatingFileHandler vs logging's RotatingFileHandler.

Each side is a logging.Logger with one handler and the same formatter, writing
to its own file in a temporary directory. Rounds alternate which side goes
first; the figure is the median time per record over the rounds, and the ratio
is ours divided by the standard handler's (below 1 means faster).

    python bench/handler_bench.py [--rounds 15] [--records 5000]
"""

import argparse
import logging
import logging.handlers
import os
import statistics
import tempfile
import time

import loggerModule

FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"


def make_logger(name, handler):
    handler.setFormatter(logging.Formatter(FORMAT))
    logger = logging.getLogger(name)
    logger.handlers.clear()
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    return logger


def time_per_record(logger, records):
    info = logger.info
    start = time.perf_counter_ns()
    for i in range(records):
        info("request %d handled in %.3f ms", i, 1.25)
    return (time.perf_counter_ns() - start) / records


def run(rounds, records, max_bytes, directory):
    ours = make_logger(
        f"bench.ours.{max_bytes}",
        loggerModule.WindowsSafeRotatingFileHandler(
            os.path.join(directory, f"ours_{max_bytes}.log"), maxBytes=max_bytes, backupCount=50
        ),
    )
    stdlib = make_logger(
        f"bench.stdlib.{max_bytes}",
        logging.handlers.RotatingFileHandler(
            os.path.join(directory, f"stdlib_{max_bytes}.log"),
            maxBytes=max_bytes, backupCount=50, encoding="utf-8",
        ),
    )
    time_per_record(ours, records // 10)  # warm up both files and caches
    time_per_record(stdlib, records // 10)
    ours_ns, stdlib_ns = [], []
    for r in range(rounds):
        sides = [(ours, ours_ns), (stdlib, stdlib_ns)]
        if r % 2:
            sides.reverse()
        for logger, samples in sides:
            samples.append(time_per_record(logger, records))
    for logger in (ours, stdlib):
        for handler in logger.handlers:
            handler.close()
        logger.handlers.clear()
    return statistics.median(ours_ns), statistics.median(stdlib_ns)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--records", type=int, default=5000)
    args = parser.parse_args()
    print(f"{args.rounds} rounds x {args.records} records, median time per record")
    print(f"{'scenario':<28}{'ours (us)':>12}{'stdlib (us)':>14}{'ratio':>8}")
    with tempfile.TemporaryDirectory() as directory:
        for label, max_bytes in (("no rollover (10 MiB limit)", 10485760), ("rollover every 64 KiB", 65536)):
            ours, stdlib = run(args.rounds, args.records, max_bytes, directory)
            print(f"{label:<28}{ours / 1000:>12.2f}{stdlib / 1000:>14.2f}{ours / stdlib:>8.2f}")


if __name__ == "__main__":
    main()
