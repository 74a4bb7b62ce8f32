"""A full disk under a Logger: the application sees no exception, each
record that could not be written is reported through handleError and is not
in the file, no line is torn, and logging resumes once there is room.

The disk is a small tmpfs when this machine lets us mount one, and
otherwise /dev/full standing in for the active file."""

import contextlib
import errno
import os
import re
import subprocess
import sys

import pytest

import loggerModule
from logger_support import unique_name
from reliability_support import DETAILED, Tally, log_lines, message


class TmpfsDisk:
    """A 64 KiB tmpfs, filled up with a filler file and freed by deleting it."""

    def __init__(self, root):
        self.dir = root / "tmpfs"
        self.dir.mkdir()
        proc = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(self.dir)],
            capture_output=True,
        )
        if proc.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs: {proc.stderr.decode(errors='replace').strip()}")
        self.filler = self.dir / "filler.bin"

    def prepare(self, active):
        pass

    def fill(self, logger):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 256)
        except OSError as e:
            assert e.errno == errno.ENOSPC
        finally:
            os.close(fd)

    def free(self, logger):
        os.remove(self.filler)

    def log_files(self):
        return log_lines(self.dir, "app_")

    def teardown(self):
        subprocess.run(["umount", "-l", str(self.dir)], check=False)


class DevFullDisk:
    """The active file's name is a symlink: to a real file while there is
    room, to /dev/full while the disk is "full". The open stream is moved
    onto /dev/full as well (and back), as a filling disk does to it."""

    def __init__(self, root):
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        self.dir = root / "logs"
        self.dir.mkdir()
        self.real = root / "real.log"
        self.real.touch()
        self.swapped = None

    def prepare(self, active):
        self.active = active
        os.symlink(self.real, active)

    def _point_at(self, target):
        tmp = self.active.with_name("link.tmp")
        os.symlink(target, tmp)
        os.replace(tmp, self.active)

    def fill(self, logger):
        self._point_at("/dev/full")
        stream = logger.file_handler.stream
        full = os.open("/dev/full", os.O_WRONLY)
        os.dup2(full, stream.fileno())
        os.close(full)
        self.swapped = stream

    def free(self, logger):
        self._point_at(self.real)
        stream = logger.file_handler.stream
        if stream is not None and stream is self.swapped and not stream.closed:
            # The handler still writes through the descriptor we moved.
            room = os.open(self.real, os.O_WRONLY | os.O_APPEND)
            os.dup2(room, stream.fileno())
            os.close(room)

    def log_files(self):
        return log_lines(self.real.parent, "real.log")

    def teardown(self):
        pass


@pytest.fixture(params=[TmpfsDisk, DevFullDisk], ids=["tmpfs", "dev-full"])
def disk(request, tmp_path):
    made = request.param(tmp_path)
    yield made
    made.teardown()


REPORTED = re.compile(r"^Message: '(rec \d\d \d{6} x*)'$", re.M)


@pytest.mark.parametrize("close_while_full", [False, True], ids=["open", "closed-while-full"])
def test_full_disk(disk, capfd, close_while_full):
    active = disk.dir / f"app_{os.getpid()}.log"
    disk.prepare(active)
    lg = loggerModule.Logger(
        log_file=str(disk.dir / "app.log"), logger_name=unique_name("full"), cleanup_interval=10**6
    )
    handler = lg.file_handler
    number = iter(range(10**6))
    try:
        before = [message(0, next(number)) for _ in range(10)]
        for m in before:
            lg.info(m)
        disk.fill(lg)
        during = [message(0, next(number)) for _ in range(60)]
        for m in during:
            lg.info(m)  # never raises
        if close_while_full:
            handler.close()  # what logging.shutdown does at exit
        disk.free(lg)
        after = [message(0, next(number)) for _ in range(10)]
        for m in after:
            lg.info(m)
    finally:
        lg.logger.removeHandler(handler)
        handler.close()

    err = capfd.readouterr().err
    reported = REPORTED.findall(err)
    written = Tally(disk.log_files(), DETAILED)
    assert written.malformed == []
    assert reported, "the full disk was never noticed"
    assert err.count("--- Logging error ---") == len(reported)
    assert err.count("No space left on device") >= len(reported)
    assert set(reported) <= set(during)
    # Every record is either in the file, once, or was reported, never both.
    in_file = {f"rec 00 {n:06d} " + "x" * (n % 29) for (_, n) in written.counts}
    assert all(count == 1 for count in written.counts.values())
    assert in_file.isdisjoint(reported)
    assert in_file | set(reported) == set(before + during + after)
    assert set(after) <= in_file


def test_full_disk_keeps_the_console_going(disk, capfd):
    """The console handler is not disturbed by the file handler's failures."""
    active = disk.dir / f"app_{os.getpid()}.log"
    disk.prepare(active)
    lg = loggerModule.Logger(
        log_file=str(disk.dir / "app.log"), logger_name=unique_name("full"), cleanup_interval=10**6
    )
    try:
        disk.fill(lg)
        lines = [message(1, n) for n in range(20)]
        for m in lines:
            lg.warning(m)
        disk.free(lg)
    finally:
        lg.logger.removeHandler(lg.file_handler)
        lg.file_handler.close()
    err = capfd.readouterr().err
    console = [line for line in err.splitlines() if line.startswith("[")]
    assert Tally(console, DETAILED).problems([(1, n) for n in range(20)]) == {}
