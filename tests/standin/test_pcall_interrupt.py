"""Ctrl-C sent while the parallel call forks its workers ends the caller, in a real process."""
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from _tree import package_env
from trovan.async_ import pcall

# Forks short workers for a while. An at-fork callback that runs Python code for a while (as
# logging's lock release does, briefly) makes a SIGINT land inside one nearly every time, unless it
# is held back during the fork. A second thread, when asked for, takes a signal the forking thread
# holds back. The work is bounded, so a lost interrupt shows as a run that finished.
DRIVER = """
import logging, os, signal, sys, threading
from trovan.async_ import pcall

signal.signal(signal.SIGINT, signal.default_int_handler)

def busy(count):
    for _ in range(count):
        pass

# most of the caller's time is then spent inside a fork, long enough for another thread to take a signal
os.register_at_fork(after_in_parent=lambda: busy(1000000), after_in_child=lambda: busy(20000))
for _ in range(int(sys.argv[1])):
    threading.Thread(target=threading.Event().wait, daemon=True).start()
print("forking", flush=True)
for _ in range(100):
    pcall(int, iargs=[("1",)] * 4)
print("finished", flush=True)
"""


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("whom", ["caller", "process group"])
def test_sigint_while_forking_ends_the_caller(whom, threads):
    env = package_env()
    for _ in range(4):
        proc = subprocess.Popen([sys.executable, "-c", DRIVER, str(threads)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            assert proc.stdout.readline() == "forking\n"
            time.sleep(random.uniform(0.01, 0.3))
            if whom == "caller":
                proc.send_signal(signal.SIGINT)
            else:  # as a terminal sends it: the workers get it too
                os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        assert proc.returncode != 0 and out == "", err
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert "Exception ignored" not in err, err


# Sends itself SIGINT from inside the third fork, in an at-fork callback of the parent, and waits
# there until a thread has taken it (the signal's wakeup pipe tells): the interpreter then runs the
# process's SIGINT handler at its next check, still inside the callback, unless pcall holds it back.
# A second thread is needed for that: alone, the forking thread holds the signal back itself.
SELF_SIGNALLING_DRIVER = """
import os, signal, sys, threading
from trovan.async_ import pcall

handling, second_thread = sys.argv[1:]

def own_handler(signum, frame):
    print("handled", signum, flush=True)
    raise SystemExit(3)

signal.signal(signal.SIGINT, {"default": signal.default_int_handler, "own": own_handler,
                              "ignored": signal.SIG_IGN}[handling])
if second_thread == "progress bar":  # as the learn command draws one: its monitor thread
    import tqdm
    bar = tqdm.tqdm(total=20, file=open(os.devnull, "w"))
    assert bar.monitor is not None and bar.monitor.is_alive()
else:
    threading.Thread(target=threading.Event().wait, daemon=True).start()
woken, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)
forks = 0

def interrupt_from_the_third_fork():
    global forks
    forks += 1
    if forks != 3:
        return
    os.kill(os.getpid(), signal.SIGINT)  # as a terminal sends it: to the process, whichever thread takes it
    if handling != "ignored":
        os.read(woken, 1)
    for _ in range(1000):  # a few checks for a signal to act on, here
        pass

os.register_at_fork(after_in_parent=interrupt_from_the_third_fork)
for _ in range(5):
    print(pcall(int, iargs=[("1",), ("2",)]), flush=True)
print("finished", flush=True)
"""


@pytest.mark.parametrize("second_thread", ["waiting thread", "progress bar"])
@pytest.mark.parametrize("handling, code, out, err_end", [
    # from the first fork of the second call; an uncaught KeyboardInterrupt ends the process by SIGINT
    ("default", -signal.SIGINT, "[1, 2]\n", "KeyboardInterrupt"),
    ("own", 3, "[1, 2]\nhandled 2\n", ""),  # the process's own handler, called once, in the caller's code
    ("ignored", 0, "[1, 2]\n" * 5 + "finished\n", ""),  # an ignored Ctrl-C stays ignored
])
def test_sigint_taken_by_another_thread_during_a_fork_reaches_the_handler(second_thread, handling, code, out,
                                                                          err_end):
    proc = subprocess.run([sys.executable, "-c", SELF_SIGNALLING_DRIVER, handling, second_thread],
                          env=package_env(), capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (code, out), proc.stderr
    assert proc.stderr.rstrip().endswith(err_end) and "Exception ignored" not in proc.stderr, proc.stderr


def _interrupt_self():
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):  # a few checks for the signal to act on
        pass
    return "not interrupted"


def _call_in_a_thread(fn):
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(_outcome_of(fn)))
    thread.start()
    thread.join()
    return outcome[0]


def _outcome_of(fn):
    try:
        return fn()
    except BaseException as error:  # noqa: BLE001 - the outcome is what is compared
        return error


@pytest.mark.parametrize("caller", [_outcome_of, _call_in_a_thread], ids=["main thread", "another thread"])
def test_a_workers_ctrl_c_is_its_error_and_the_caller_keeps_its_handling(caller):
    handling = (signal.getsignal(signal.SIGINT), signal.pthread_sigmask(signal.SIG_BLOCK, []))
    outcome = caller(lambda: pcall(_interrupt_self, iargs=[(), ()]))
    assert isinstance(outcome, KeyboardInterrupt), outcome
    assert (signal.getsignal(signal.SIGINT), signal.pthread_sigmask(signal.SIG_BLOCK, [])) == handling
    assert caller(lambda: pcall(abs, iargs=[(-1,), (-2,)])) == [1, 2]
