"""A desktop window fed by a Logger's callback (PySide6).

Worker threads log through one Logger; the window shows the callback's lines.
A Qt widget may be touched only on the GUI thread, and the callback runs on
whichever thread logged, so the callback does not touch the window: it emits
a signal, and the signal's queued connection runs the slot that appends the
line on the GUI thread. The level selector calls set_gui_log_level.

The callback's line carries the time and the message, not the level. The
window shows each line's level all the same: every record of a Logger goes
through its log() method, and the callback is called inside that call, on the
same thread. LevelledLogger's log() notes the record's level on the thread for
the length of the call, and the bridge reads it there. ERROR and above are
shown in red.

Without --log-dir the log file goes to a temporary directory, removed when
the window closes.

    pip install '.[gui]'
    python examples/desktop_qt.py                      # opens the window
    python examples/desktop_qt.py --screenshot shot.png  # runs the workers, saves the window, exits
"""

import argparse
import contextlib
import html
import logging
import os
import sys
import tempfile
import threading

from PySide6.QtCore import QObject, Qt, QTimer, Signal
from PySide6.QtGui import QFontDatabase
from PySide6.QtWidgets import (QApplication, QComboBox, QHBoxLayout, QLabel, QPlainTextEdit, QPushButton,
                               QSpinBox, QVBoxLayout, QWidget)

from loggerModule import Logger

LEVELS = [("DEBUG", logging.DEBUG), ("INFO", logging.INFO), ("WARNING", logging.WARNING),
          ("ERROR", logging.ERROR), ("CRITICAL", logging.CRITICAL)]

# What each worker logs, step by step: (level, text). Steps go round this list.
STEPS = [
    (logging.DEBUG, "read block"),
    (logging.INFO, "processed item"),
    (logging.INFO, "saved result"),
    (logging.WARNING, "slow response, retrying"),
    (logging.INFO, "processed item"),
    (logging.ERROR, "item rejected"),
]


# Lines at this level and above are shown in this colour.
ALERT_LEVEL = logging.ERROR
ALERT_COLOUR = "#c62828"


class LevelledLogger(Logger):
    """A Logger that can tell its callback the level of the line it gets.

    The level methods (info, error, ...) all call self.log, and log() calls
    the callback before it returns, on the calling thread; so while log()
    runs, the level noted on this thread is the level of the line the
    callback receives. A callback that logs again sees its own record's
    level, and the outer one's is put back afterwards."""

    def __init__(self, *args, **kwargs):
        self._current = threading.local()
        super().__init__(*args, **kwargs)

    def log(self, message, level=logging.INFO, exc_info=False):
        outer = getattr(self._current, "level", None)
        self._current.level = level
        try:
            super().log(message, level=level, exc_info=exc_info)
        finally:
            self._current.level = outer

    def current_level(self):
        """The level of the record being logged on this thread, or None."""
        return getattr(self._current, "level", None)


class LogBridge(QObject):
    """The Logger's callback. Emitting a signal is safe from any thread; the
    window connects it with a queued connection, so its slot runs on the GUI
    thread, in the order the lines were emitted. The level goes with the
    line, read while the record is being logged."""

    line = Signal(int, str)

    def __init__(self, log):
        super().__init__()
        self.log = log

    def __call__(self, text):
        level = self.log.current_level()
        self.line.emit(logging.NOTSET if level is None else level, text)


def level_text(level):
    """The level as the line shows it: its name, padded so the lines align."""
    return f"{logging.getLevelName(level):<8}"


class LogWindow(QWidget):
    def __init__(self, log, workers=4, steps=12):
        super().__init__()
        self.log = log
        self.threads = []
        self.setWindowTitle("loggerModule: worker log")

        self.view = QPlainTextEdit(readOnly=True)
        self.view.setMaximumBlockCount(10000)
        self.view.setLineWrapMode(QPlainTextEdit.NoWrap)
        self.view.setFont(QFontDatabase.systemFont(QFontDatabase.FixedFont))

        self.level = QComboBox()
        for name, value in LEVELS:
            self.level.addItem(name, value)
        self.level.setCurrentIndex(self.level.findData(log.gui_log_level))
        self.level.currentIndexChanged.connect(self.level_changed)

        self.workers = QSpinBox(minimum=1, maximum=32, value=workers)
        self.steps = QSpinBox(minimum=1, maximum=10000, value=steps)
        self.start = QPushButton("Start workers")
        self.start.clicked.connect(self.start_workers)

        controls = QHBoxLayout()
        controls.addWidget(QLabel("Window level"))
        controls.addWidget(self.level)
        controls.addWidget(QLabel("Workers"))
        controls.addWidget(self.workers)
        controls.addWidget(QLabel("Steps"))
        controls.addWidget(self.steps)
        controls.addStretch()
        controls.addWidget(self.start)
        layout = QVBoxLayout(self)
        layout.addLayout(controls)
        layout.addWidget(self.view)
        self.resize(640, 360)

        self.bridge = LogBridge(log)
        self.bridge.line.connect(self.append_line, Qt.QueuedConnection)
        log.set_gui_logger(self.bridge, log.gui_log_level)

    def append_line(self, level, text):
        shown = html.escape(f"{level_text(level)} {text}").replace("\n", "<br>")
        if level >= ALERT_LEVEL:
            shown = f'<span style="color:{ALERT_COLOUR}">{shown}</span>'
        self.view.appendHtml(f'<span style="white-space:pre">{shown}</span>')

    def level_changed(self, index):
        self.log.set_gui_log_level(self.level.itemData(index))

    def start_workers(self):
        steps = self.steps.value()
        for number in range(1, self.workers.value() + 1):
            thread = threading.Thread(target=self.work, args=(number, steps), name=f"worker-{number}")
            thread.start()
            self.threads.append(thread)

    def work(self, number, steps):
        for step in range(1, steps + 1):
            level, text = STEPS[(step - 1) % len(STEPS)]
            self.log.log(f"worker {number} step {step:03d}: {text}", level=level)

    def workers_done(self):
        return all(not t.is_alive() for t in self.threads)

    def stop(self):
        """Detaches the callback and waits for the workers."""
        self.log.set_gui_logger(None)
        for thread in self.threads:
            thread.join()


def make_logger(directory):
    return LevelledLogger(log_file=os.path.join(directory, "desktop.log"), logger_name="desktop",
                          file_log_level=logging.INFO, gui_log_level=logging.INFO)


def close_logger(log):
    """Closes the Logger's handlers, so that its directory can be removed
    (on Windows an open file cannot be)."""
    for handler in list(log.logger.handlers):
        log.logger.removeHandler(handler)
        handler.close()


def screenshot(window, path, app):
    """Starts the workers, waits until they are done and their lines have
    been shown, saves the window as a PNG and quits."""
    window.start.click()

    def poll():
        if not window.workers_done():
            return
        app.processEvents()  # the queued lines of the last records
        timer.stop()
        if not window.grab().save(path, "PNG"):
            print(f"could not save {path}", file=sys.stderr)
            app.exit(1)
        else:
            app.quit()

    timer = QTimer(interval=20, timeout=poll)
    timer.start()


def main():
    parser = argparse.ArgumentParser(description="A window that shows a Logger's callback lines.")
    parser.add_argument("--screenshot", metavar="PNG", help="run the workers once, save the window, exit")
    parser.add_argument("--log-dir", help="directory of the log file (default: a new temporary one)")
    args = parser.parse_args()
    app = QApplication(sys.argv[:1])
    if args.log_dir:
        place = contextlib.nullcontext(args.log_dir)
    else:
        place = tempfile.TemporaryDirectory(prefix="loggerModule-desktop-", ignore_cleanup_errors=True)
    with place as directory:
        log = make_logger(directory)
        window = LogWindow(log)
        window.show()
        if args.screenshot:
            screenshot(window, args.screenshot, app)
        status = app.exec()
        window.stop()
        close_logger(log)
    sys.exit(status)


if __name__ == "__main__":
    main()
