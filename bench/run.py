"""Benchmarks of loggerModule against the standard logging package, picologging,
loguru, structlog, a floor of plain writes and the C limit (the same line
built in C with the record's three system calls).

    python bench/run.py            # default run: 5 rounds
    python bench/run.py --quick    # fewer records and rounds
    python bench/run.py --full     # adds the largest retention pass and more rounds
    python bench/run.py --only 'record.*' --no-write
    python bench/run.py --list
    python bench/run.py --instructions  # instructions per record under callgrind

Every case runs in a fresh interpreter (one subprocess per case per round),
with its standard error redirected to a file in a temporary directory. Rounds
are interleaved: each round runs every case once, in an order shuffled per
round. Figures are medians over the rounds, with the minimum and maximum; the
ratios are taken from medians of the same run.

The runner writes docs/bench.md and docs/bench.png unless --no-write is given.
The peers (picologging, loguru, structlog) and matplotlib come from the
``bench`` extra; a case whose library is missing is reported as skipped.
"""

import sys
from pathlib import Path

# The children start this file in fresh interpreters, where bench/ is no
# package: its modules are found next to it.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_runner import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(description=__doc__.split("\n\n")[0]))
