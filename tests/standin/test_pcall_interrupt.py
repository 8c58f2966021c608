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


# Another signal's handler raises while pcall forks (a termination request, an alarm timeout): each
# scenario sends a real signal at one moment of a call with two workers, then prints how the call
# ended and what it left. `send` is libc's raise, called straight from C (an at-fork callback made of
# it runs no Python code), so the interpreter runs the handler at its next check, where a signal
# arriving then would. At-fork callbacks stay registered, and the driver forks nothing after the call.
SIGNAL_IN_A_FORK_DRIVER = """
import ctypes, functools, os, signal, sys, threading
from trovan.async_ import pcall

scenario, second_thread = sys.argv[1:]
send = getattr(ctypes.CDLL(None), "raise")

class Terminated(Exception):
    pass

def on_term(signum, frame):
    raise Terminated

signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, signal.default_int_handler)
handling = (signal.getsignal(signal.SIGINT), signal.pthread_sigmask(signal.SIG_BLOCK, []))
if second_thread == "yes":  # takes a Ctrl-C the forking thread holds back
    threading.Thread(target=threading.Event().wait, daemon=True).start()
woken, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)
forks = 0

def term_once_the_hold_is_released(ctrl_c):
    global forks
    forks += 1
    if forks != 1:
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})  # pending until the caller's mask is back
    signal.pthread_kill(threading.get_ident(), signal.SIGTERM)
    if ctrl_c:
        os.kill(os.getpid(), signal.SIGINT)
        if second_thread == "yes":
            os.read(woken, 1)  # until that thread has taken it

caller_gone, caller_alive = os.pipe()

def work(i):  # the first worker waits until the caller has gone, the second terminates it
    if i == 0:
        os.close(caller_alive)
        os.read(caller_gone, 1)
    else:
        os.kill(os.getppid(), signal.SIGTERM)
    return i

fn, iargs = abs, [(-1,), (-2,)]
if scenario == "term in the release":
    os.register_at_fork(after_in_parent=lambda: term_once_the_hold_is_released(False))
elif scenario == "term and ctrl-c in the release":
    os.register_at_fork(after_in_parent=lambda: term_once_the_hold_is_released(True))
elif scenario == "term as the fork returns":
    os.register_at_fork(after_in_parent=functools.partial(send, signal.SIGTERM))
elif scenario == "term as the fork returns in the worker":
    os.register_at_fork(after_in_child=functools.partial(send, signal.SIGTERM))
elif scenario == "term while reaping":
    fn, iargs = work, [(0,), (1,)]
try:
    print("returned", pcall(fn, iargs=iargs), flush=True)
except BaseException as error:
    chain = [error]
    while chain[-1].__context__ is not None:
        chain.append(chain[-1].__context__)
    print("raised", " <- ".join(type(e).__name__ for e in chain), flush=True)
print("handler and mask as before:", (signal.getsignal(signal.SIGINT),
                                      signal.pthread_sigmask(signal.SIG_BLOCK, [])) == handling)
try:
    os.waitpid(-1, os.WNOHANG)
    print("workers left: some")
except ChildProcessError:
    print("workers left: none")
try:
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):
        pass
    print("a later Ctrl-C is lost")
except KeyboardInterrupt:
    print("a later Ctrl-C raises KeyboardInterrupt")
"""


@pytest.mark.parametrize("scenario, second_thread, ended", [
    # run by pthread_sigmask as the hold is released, before the caller's SIGINT handler is back
    ("term in the release", "no", "raised Terminated"),
    ("term in the release", "yes", "raised Terminated"),
    # a Ctrl-C recorded while held is not lost: both reach their handlers as the mask comes back,
    # SIGINT first, so the termination comes out with the KeyboardInterrupt as its context
    ("term and ctrl-c in the release", "no", "raised Terminated <- KeyboardInterrupt"),
    ("term and ctrl-c in the release", "yes", "raised Terminated <- KeyboardInterrupt"),
    # as os.fork returns: the caller still knows its worker, which is ended and reaped
    ("term as the fork returns", "no", "raised Terminated"),
    # a worker stopped before its work dies there instead of going on in the caller's code
    ("term as the fork returns in the worker", "no", "raised RuntimeError"),
    # while waiting for the workers: the one still running is ended and reaped
    ("term while reaping", "no", "raised Terminated"),
])
def test_another_signals_error_during_a_call_leaves_the_sigint_handling_as_it_was(scenario, second_thread,
                                                                                   ended):
    proc = subprocess.run([sys.executable, "-c", SIGNAL_IN_A_FORK_DRIVER, scenario, second_thread],
                          env=package_env(), capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.splitlines()) == (0, [
        ended,
        "handler and mask as before: True",
        "workers left: none",
        "a later Ctrl-C raises KeyboardInterrupt",
    ]), proc.stderr


# Sends a real signal at one point of a call with two workers, for every point in turn: each function
# entered and each builtin called (before and after the call) in the stand-in's code and the signal,
# threading and os code it runs, in the caller and in the workers (a fork inherits the profile
# function). A point before a builtin stands for a check made before it acts (signal.signal's) or an
# interrupted system call. The signal is either SIGALRM, whose handler raises as an alarm timeout
# does, or SIGINT, handled by KeyboardInterrupt; a Ctrl-C can also be sent from inside the second
# fork. After every call the caller's SIGINT handling must be as it was, each error raised in the
# caller must come out of the call (raised, or as the context of one raised after it), and a worker
# must never go on in the caller's code.
ANY_POINT_DRIVER = """
import ctypes, os, signal, sys
from trovan.async_ import pcall

arriving, ctrl_c_in_a_fork = sys.argv[1:]
send = getattr(ctypes.CDLL(None), "raise")  # from C: the handler runs at the interpreter's next check

class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm

signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGINT, signal.default_int_handler)
SIGNAL, RAISES = {"alarm": (signal.SIGALRM, "Alarm"), "ctrl-c": (signal.SIGINT, "KeyboardInterrupt")}[arriving]
CALLER = os.getpid()
handling = (signal.getsignal(signal.SIGINT), signal.pthread_sigmask(signal.SIG_BLOCK, []))
fired, firing = os.pipe()  # the process that sends the signal says which it is
os.set_blocking(fired, False)
MODULES = {"trovan.async_", "signal", "threading", "os"}
CHECKS = {"call", "c_call", "c_return"}  # where a handler may run: entering a function, around a builtin call

def at_a_point(frame, event, arg):
    global seen
    if event in CHECKS and frame.f_globals.get("__name__") in MODULES:
        seen += 1
        if seen == point:
            os.write(firing, b"caller" if os.getpid() == CALLER else b"worker")
            send(SIGNAL)

def ctrl_c_in_the_second_fork():
    global forks, ctrl_c_sent
    forks += 1
    if forks == 2 and ctrl_c_in_a_fork == "yes":
        ctrl_c_sent = True
        os.kill(os.getpid(), signal.SIGINT)

os.register_at_fork(after_in_parent=ctrl_c_in_the_second_fork)
point, faults = 0, []
while True:
    point, seen, forks, ctrl_c_sent = point + 1, 0, 0, False
    sys.setprofile(at_a_point)
    try:
        outcome = pcall(abs, iargs=[(-1,), (-2,)])
    except BaseException as error:
        outcome = error
    sys.setprofile(None)
    if os.getpid() != CALLER:
        print("a worker went on in the caller's code from point", point, flush=True)
        os._exit(9)
    try:
        where = os.read(fired, 100)
    except BlockingIOError:
        break  # no process reached this point: every point has been tried
    raised, error = set(), outcome
    while isinstance(error, BaseException):
        raised.add(type(error).__name__)
        error = error.__context__
    expected = {RAISES} if b"caller" in where else set()
    if ctrl_c_sent:
        expected.add("KeyboardInterrupt")
    if not expected <= raised:
        faults.append((point, "lost", sorted(expected - raised)))
    if (signal.getsignal(signal.SIGINT), signal.pthread_sigmask(signal.SIG_BLOCK, [])) != handling:
        faults.append((point, "handling changed"))
        signal.signal(signal.SIGINT, handling[0])
        signal.pthread_sigmask(signal.SIG_SETMASK, handling[1])
print("points", point - 1, "faults", faults)
"""


@pytest.mark.parametrize("ctrl_c_in_a_fork", ["no", "yes"])
@pytest.mark.parametrize("arriving", ["alarm", "ctrl-c"])
def test_a_signal_at_any_point_of_a_call_leaves_the_sigint_handling_as_it_was(arriving, ctrl_c_in_a_fork):
    proc = subprocess.run([sys.executable, "-c", ANY_POINT_DRIVER, arriving, ctrl_c_in_a_fork],
                          env=package_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    points, faults = proc.stdout.split()[1], proc.stdout.split(None, 3)[3]
    assert int(points) > 100 and faults == "[]\n", proc.stdout


# pcall is called again while the main thread holds Ctrl-C back in its own fork, from another thread
# or from that fork itself (as a signal handler or an at-fork callback might): the inner call's worker
# starts with a recorder in place, and must put the caller's handler back.
HELD_ALREADY_DRIVER = """
import os, signal, sys, threading
from trovan.async_ import pcall

signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt_self():
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):  # a few checks for the signal to act on
        pass
    return "not interrupted"

outcome, go = [], threading.Event()

def call():
    try:
        outcome.extend(pcall(interrupt_self, iargs=[()]))
    except BaseException as error:
        outcome.append(type(error).__name__)

def call_when_told():
    go.wait()
    call()

forks = 0

def call_again_in_the_first_fork():
    global forks
    forks += 1
    if forks != 1:
        return
    if sys.argv[1] == "another thread":
        go.set()
        thread.join()
    else:
        call()

if sys.argv[1] == "another thread":
    thread = threading.Thread(target=call_when_told)
    thread.start()  # before the hold, so SIGINT is not blocked in it

os.register_at_fork(after_in_parent=call_again_in_the_first_fork)
print(pcall(abs, iargs=[(-1,)]), outcome)
"""


@pytest.mark.parametrize("calling_again", ["another thread", "the same thread"])
def test_a_worker_forked_while_ctrl_c_is_held_already_gets_the_callers_handler(calling_again):
    proc = subprocess.run([sys.executable, "-c", HELD_ALREADY_DRIVER, calling_again], env=package_env(),
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "[1] ['KeyboardInterrupt']\n"), proc.stderr


# A call stopped early ends every worker it started, and every worker a worker started, whatever
# arrives while it ends them. Every process the driver starts holds the write end of the pipe `alive`:
# once the call has raised and the driver has closed its own end, the read end gives EOF only when
# none of them runs any more. Each worker waits forever; the last one to start stops the call with a
# Ctrl-C to the caller. A second Ctrl-C is sent (to the process, as a terminal sends it) at the first
# reap of the ending, and with "a waiting thread" another thread may take it.
STOPPED_CALL_DRIVER = """
import os, select, signal, sys, threading
from trovan.async_ import pcall

case, threads = sys.argv[1], int(sys.argv[2])
for _ in range(threads):
    threading.Thread(target=threading.Event().wait, daemon=True).start()
signal.signal(signal.SIGINT, signal.default_int_handler)
alive_r, alive_w = os.pipe()
started_r, started_w = os.pipe()
CALLER = os.getpid()
WORKERS = 150
ending = []
reap = os.waitpid

def ctrl_c_at_the_first_reap_of_the_ending(pid, options):
    if ending == [] and os.getpid() == CALLER and case == "second ctrl-c while ending":
        ending.append(True)
        os.kill(CALLER, signal.SIGINT)
    return reap(pid, options)

def wait_forever(i):
    if i == WORKERS - 1:
        os.kill(CALLER, signal.SIGINT)
    os.read(started_r, 1)  # never written to

def nested_waiter(i):
    os.write(started_w, b"s")
    os.read(alive_r, 1)  # never written to

def start_a_nested_call_then_stop_the_caller(i):
    if i == 0:
        return pcall(nested_waiter, iargs=[(0,)])
    os.read(started_r, 1)
    os.kill(CALLER, signal.SIGINT)
    os.read(alive_r, 1)

os.waitpid = ctrl_c_at_the_first_reap_of_the_ending
fn, count = {"second ctrl-c while ending": (wait_forever, WORKERS),
             "a worker's own call": (start_a_nested_call_then_stop_the_caller, 2)}[case]
raised = []
try:
    pcall(fn, iargs=[(i,) for i in range(count)])
except KeyboardInterrupt:
    raised.append("KeyboardInterrupt")
try:
    for _ in range(1000):  # a second Ctrl-C taken by another thread may act here
        pass
except KeyboardInterrupt:
    raised.append("KeyboardInterrupt")
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.close(alive_w)
ready, _, _ = select.select([alive_r], [], [], 30)
print("raised", raised[:1])
print("processes left running:", "none" if ready and os.read(alive_r, 1) == b"" else "some")
try:
    os.waitpid(-1, os.WNOHANG)
    print("workers left unreaped: some")
except ChildProcessError:
    print("workers left unreaped: none")
"""


@pytest.mark.parametrize("threads", [0, 1], ids=["the calling thread alone", "a waiting thread"])
@pytest.mark.parametrize("case", ["second ctrl-c while ending", "a worker's own call"])
def test_a_stopped_call_ends_all_its_workers_and_theirs(case, threads, tmp_path):
    # The output goes to files: a worker left running would hold a pipe open. Whatever is left
    # running in the driver's session is killed at the end.
    out, err = open(tmp_path / "out", "w+"), open(tmp_path / "err", "w+")
    proc = subprocess.Popen([sys.executable, "-c", STOPPED_CALL_DRIVER, case, str(threads)], env=package_env(),
                            stdout=out, stderr=err, text=True, start_new_session=True)
    try:
        proc.wait(timeout=120)
    finally:
        _kill_what_is_left(proc.pid)
    out.seek(0), err.seek(0)
    assert (proc.returncode, out.read().splitlines()) == (0, [
        "raised ['KeyboardInterrupt']",
        "processes left running: none",
        "workers left unreaped: none",
    ]), err.read()


def _kill_what_is_left(session):
    """Kills every process still in `session` (the driver's, started in a session of its own)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == session:
                    os.kill(int(entry), signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
