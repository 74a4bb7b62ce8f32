"""Checkers shared by the stress and fault tests.

Every record these tests write carries a key (writer, number) and a padding
whose length follows from the number, so a line can be told whole or torn
from its text alone.
"""

import collections
import os
import re
import threading


def padding(number):
    return "x" * (number % 29)


def message(writer, number):
    return f"rec {writer:02d} {number:06d} {padding(number)}"


MESSAGE = re.compile(r"rec (\d\d) (\d{6}) (x*)")


class Tally:
    """What a set of lines holds: how often each record key occurs, and every
    line that is not one whole record."""

    def __init__(self, lines, line_pattern=r"(?P<msg>.*)"):
        self.counts = collections.Counter()
        self.malformed = []
        pattern = re.compile(line_pattern)
        for line in lines:
            outer = pattern.fullmatch(line)
            inner = MESSAGE.fullmatch(outer.group("msg")) if outer else None
            if inner is None or inner.group(3) != padding(int(inner.group(2))):
                self.malformed.append(line)
                continue
            self.counts[int(inner.group(1)), int(inner.group(2))] += 1

    def problems(self, expected):
        """Lost, duplicated, unexpected and torn records against the keys
        in `expected`; empty when each of them is there exactly once, whole."""
        expected = set(expected)
        found = set(self.counts)
        report = {}
        if expected - found:
            report["missing"] = sorted(expected - found)
        duplicated = sorted(k for k, n in self.counts.items() if n > 1)
        if duplicated:
            report["duplicated"] = duplicated
        if found - expected:
            report["unexpected"] = sorted(found - expected)
        if self.malformed:
            report["malformed"] = self.malformed
        return report


def keys(writers, per_writer):
    return [(w, i) for w in range(writers) for i in range(per_writer)]


def read_lines(path):
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        return f.read().splitlines()


def log_lines(directory, prefix=""):
    """Every line of every file in `directory` whose name starts with prefix."""
    lines = []
    for name in sorted(os.listdir(directory)):
        if name.startswith(prefix):
            lines += read_lines(os.path.join(directory, name))
    return lines


# The file and console lines of a Logger at DEBUG (its detailed format).
DETAILED = (
    r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[[^\]]+\] \[[A-Z]+\] "
    r"\[[^:\]]+:[^:\]]+:\d+\] (?P<msg>.*)"
)


def run_writers_together(count, write):
    """Runs write(t) for t in range(count), each on its own thread, all
    released at once, and waits for them all."""
    start = threading.Barrier(count)

    def writer(t):
        start.wait()
        write(t)

    workers = [threading.Thread(target=writer, args=(t,)) for t in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
