"""A desktop window fed by a Logger's callback (PySide6).

Worker threads log through one Logger; the window shows the callback's lines.
A Qt widget may be touched only on the GUI thread, and the callback runs on
whichever thread logged, so the callback does not touch the window: it emits
a signal, and the signal's queued connection runs the slot that appends the
line on the GUI thread. The level selector calls set_gui_log_level.

    pip install '.[gui]'
    python examples/desktop_qt.py                      # opens the window
    python examples/desktop_qt.py --screenshot shot.png  # runs the workers, saves the window, exits
"""

import argparse
import logging
import os
import sys
import tempfile
import threading

from PySide6.QtCore import QObject, Qt, QTimer, Signal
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


class LogBridge(QObject):
    """The Logger's callback. Emitting a signal is safe from any thread; the
    window connects it with a queued connection, so its slot runs on the GUI
    thread, in the order the lines were emitted."""

    line = Signal(str)

    def __call__(self, text):
        self.line.emit(text)


class LogWindow(QWidget):
    def __init__(self, log, workers=4, steps=12):
        super().__init__()
        self.log = log
        self.threads = []
        self.setWindowTitle("loggerModule: worker log")

        self.view = QPlainTextEdit(readOnly=True)
        self.view.setMaximumBlockCount(10000)
        self.view.setLineWrapMode(QPlainTextEdit.NoWrap)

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

        self.bridge = LogBridge()
        self.bridge.line.connect(self.append_line, Qt.QueuedConnection)
        log.set_gui_logger(self.bridge, log.gui_log_level)

    def append_line(self, text):
        self.view.appendPlainText(text)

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


def make_logger(directory):
    return Logger(log_file=os.path.join(directory, "desktop.log"), logger_name="desktop",
                  file_log_level=logging.INFO, gui_log_level=logging.INFO)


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
    log = make_logger(args.log_dir or tempfile.mkdtemp(prefix="loggerModule-desktop-"))
    window = LogWindow(log)
    window.show()
    if args.screenshot:
        screenshot(window, args.screenshot, app)
    sys.exit(app.exec())


if __name__ == "__main__":
    main()
