"""A daemon thread that is inside a module function when the interpreter
shuts down is ended by the interpreter; that must not crash the process."""

SCRIPT = """
import sys, threading, time
import loggerModule

entered = threading.Event()

class Slow:
    def __format__(self, spec, sleep=time.sleep):
        entered.set()
        sleep(0.3)
        return "slow"

class SlowFlush:
    # Once the interpreter is finalizing, a daemon thread that takes the GIL
    # back is ended; the daemon thread wakes up during this flush, inside
    # get_level_name, which holds references of its own.
    def write(self, text):
        return len(text)

    def flush(self, sleep=time.sleep, finalizing=sys.is_finalizing):
        if finalizing():
            sleep(1.0)

threading.Thread(target=loggerModule.get_level_name, args=(Slow(),), daemon=True).start()
entered.wait()
sys.stdout = SlowFlush()
"""


def test_daemon_thread_ended_inside_a_module_function(fresh_python):
    proc = fresh_python(SCRIPT)
    assert proc.stderr == ""
