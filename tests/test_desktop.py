"""examples/desktop_qt.py run headless: worker threads log through one
Logger, and every line reaches the window on the GUI thread."""

import importlib.util
import json
import logging
import os
import pathlib
import re
import struct

import pytest

from conftest import require_extra, run_python

pytestmark = pytest.mark.extras

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Drives the example's window: picks a level in the selector, clicks the
# button, waits until the workers are done and their lines are shown, saves
# a screenshot. The slot is wrapped to note the thread it runs on; with
# connection="direct" the signal is reconnected directly, so the slot runs on
# the workers (the wrapper then leaves the widget alone).
DRIVER = r"""
import json, logging, sys, threading, time
sys.path.insert(0, {examples!r})
import desktop_qt
from PySide6.QtCore import Qt
from PySide6.QtGui import QTextCursor
from PySide6.QtWidgets import QApplication

off_thread = []
original = desktop_qt.LogWindow.append_line
def append_line(self, level, text):
    if threading.current_thread() is not threading.main_thread():
        off_thread.append(text)
        return
    original(self, level, text)
desktop_qt.LogWindow.append_line = append_line

app = QApplication([])
log = desktop_qt.make_logger({logdir!r})
window = desktop_qt.LogWindow(log, workers={workers}, steps={steps})
if {connection!r} == "direct":
    window.bridge.line.disconnect()
    window.bridge.line.connect(window.append_line, Qt.DirectConnection)
window.show()
window.level.setCurrentIndex(window.level.findText({level!r}))
window.start.click()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    app.processEvents()
    if window.workers_done():
        app.processEvents()
        break
    time.sleep(0.01)
saved = window.grab().save({png!r}, "PNG")
colours = []  # the colour each shown line ends in
block = window.view.document().begin()
while block.isValid():
    cursor = QTextCursor(block)
    cursor.movePosition(QTextCursor.EndOfBlock)
    colours.append(cursor.charFormat().foreground().color().name())
    block = block.next()
print(json.dumps({{"lines": window.view.toPlainText().splitlines(), "colours": colours,
                   "alert": desktop_qt.ALERT_COLOUR, "off_thread": len(off_thread),
                   "gui_level": log.gui_log_level, "done": window.workers_done(), "saved": saved}}))
"""

LINE = re.compile(r"(DEBUG|INFO|WARNING|ERROR|CRITICAL) +\[\d\d:\d\d:\d\d\] worker (\d+) step (\d{3}): (.+)")


@pytest.fixture(autouse=True)
def pyside():
    require_extra(importlib.util.find_spec("PySide6") is not None, "PySide6 (pip install '.[gui]')")


def drive(tmp_path, level, connection="queued", workers=4, steps=60):
    png = tmp_path / "window.png"
    code = DRIVER.format(examples=str(EXAMPLES), logdir=str(tmp_path / "logs"), workers=workers, steps=steps,
                         connection=connection, level=level, png=str(png))
    proc = run_python(code, cwd=tmp_path, env={"QT_QPA_PLATFORM": "offscreen"})
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["done"]
    return result, png


def example_steps():
    """The (level, text) list that the example's workers go round."""
    spec = importlib.util.spec_from_file_location("desktop_qt", EXAMPLES / "desktop_qt.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.STEPS


@pytest.mark.parametrize("level, value", [("INFO", 20), ("WARNING", 30)])
def test_every_worker_line_shown_once_in_order_on_the_gui_thread(tmp_path, level, value):
    workers, steps = 4, 60
    result, png = drive(tmp_path, level, workers=workers, steps=steps)
    assert result["gui_level"] == value  # the selector called set_gui_log_level
    assert result["off_thread"] == 0
    shown = {w: [] for w in range(1, workers + 1)}
    levels = [lvl for lvl, _ in example_steps()]
    assert len(result["colours"]) == len(result["lines"])
    for line, colour in zip(result["lines"], result["colours"]):
        match = LINE.fullmatch(line)
        assert match, line
        step = int(match.group(3))
        level = levels[(step - 1) % len(levels)]
        assert match.group(1) == logging.getLevelName(level), line  # each line shows its own level
        assert (colour == result["alert"]) == (level >= logging.ERROR), line
        shown[int(match.group(2))].append(step)
    wanted = [s for s in range(1, steps + 1) if levels[(s - 1) % len(levels)] >= value]
    for worker, got in shown.items():
        assert got == wanted, f"worker {worker}"
    # A real image of the window: PNG signature and the window's size.
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (640, 360)


def test_slot_run_directly_from_workers_is_caught(tmp_path):
    # The thread check's control: a direct connection runs the slot on the
    # worker threads, and the wrapper must see it.
    result, _ = drive(tmp_path, "INFO", connection="direct", workers=2, steps=12)
    assert result["off_thread"] > 0
    assert result["lines"] == []



def test_example_removes_its_temporary_directory(tmp_path):
    # Run as a user runs it: without --log-dir the log goes to a temporary
    # directory of its own, which must be gone when the example has exited.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    png = tmp_path / "shot.png"
    proc = run_python(
        f"import runpy, sys; sys.argv = ['desktop_qt.py', '--screenshot', {str(png)!r}]; "
        f"runpy.run_path({str(EXAMPLES / 'desktop_qt.py')!r}, run_name='__main__')",
        cwd=tmp_path, env={"QT_QPA_PLATFORM": "offscreen", "TMPDIR": str(scratch)})
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "worker 4 step 012" in proc.stderr  # the workers logged to the console
    assert os.listdir(scratch) == []
