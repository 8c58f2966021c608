"""Stand-in: the framework's parallel call.

`pcall(fn, *, iargs=None, ikwargs=None, cargs=(), ckwargs=None, **kw_iterables)` runs `fn` once per
argument set in forked worker processes and returns the results in input order. Argument set i is
`iargs[i] + cargs` by position and `ckwargs`, `{k: kw_iterables[k][i]}` and `ikwargs[i]` by keyword.
The function is not pickled (the workers are forks); results and errors come back pickled (dill when
plain pickle cannot). A worker's error is raised again in the caller.

SIGINT is held back while a worker is forked, whichever thread the signal reaches: one arriving then
is delivered once the fork has returned, in the caller's own code, instead of inside an at-fork
callback, where the interpreter drops exceptions and Ctrl-C would be lost. Whatever is raised on the
way (a failed fork, another signal's handler, a second Ctrl-C), the caller's SIGINT handler and signal
mask are back when pcall returns or raises, and a Ctrl-C held back is raised all the same, chained
with any other error. A worker never goes on in the caller's code.

The workers of one call make a process group of their own, and each is killed when the thread that
forked it ends. When pcall is stopped before every outcome is in (Ctrl-C, another error), it kills
the group at once and reaps its workers with every signal blocked, so a second Ctrl-C cannot stop
that half way; a worker's own workers die with it. Living in a group of their own, the workers do
not get a terminal's Ctrl-C: the caller gets it and ends them.
"""
import ctypes
import functools
import itertools
import os
import pickle
import signal
import threading
import traceback

__all__ = ["pcall"]

_PR_SET_PDEATHSIG = 1  # prctl: the signal a process gets when the thread that forked it ends
_libc = ctypes.CDLL(None)


def _dumps(obj):
    try:
        return b"p" + pickle.dumps(obj)
    except Exception:
        import dill

        return b"d" + dill.dumps(obj)


def _loads(data):
    if data[:1] == b"d":
        import dill

        return dill.loads(data[1:])
    return pickle.loads(data[1:])


def _argument_sets(iargs, ikwargs, cargs, ckwargs, kw_iterables):
    """The (args, kwargs) of every call, all made before the first worker is forked."""
    columns = {key: list(values) for key, values in kw_iterables.items()}
    counts = [len(v) for v in columns.values()]
    iargs = list(iargs) if iargs is not None else None
    ikwargs = list(ikwargs) if ikwargs is not None else None
    counts += [len(x) for x in (iargs, ikwargs) if x is not None]
    sets = []
    for i in range(max(counts) if counts else 0):
        args = tuple(iargs[i]) if iargs is not None else ()
        kwargs = dict(ckwargs or {})
        kwargs.update({key: values[i] for key, values in columns.items()})
        if ikwargs is not None:
            kwargs.update(ikwargs[i])
        sets.append((args + tuple(cargs), kwargs))
    return sets


def _run_in_child(fn, args, kwargs, write_fd, held):
    try:
        held.restore_in_child()  # a Ctrl-C from here on is the worker's error
        payload = _dumps((True, fn(*args, **kwargs)))
    except BaseException as error:  # noqa: BLE001 - every failure goes back to the caller
        try:
            payload = _dumps((False, error))
        except Exception:
            payload = _dumps((False, RuntimeError(traceback.format_exc())))
    with os.fdopen(write_fd, "wb") as pipe:
        pipe.write(payload)


def _join_the_call(group, caller):
    """In a new worker: dies with the thread that forked it, and joins the call's process group (a new
    one, led by itself, when `group` is 0)."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != caller:
        os._exit(1)  # the caller ended before the worker could ask to die with it
    os.setpgid(0, group)


def _work(fn, args, kwargs, read_fd, write_fd, group, caller, held):
    """The worker's life after the fork: runs `fn`, sends its outcome down the pipe and exits."""
    code = 1
    try:
        _join_the_call(group, caller)
        os.close(read_fd)
        _run_in_child(fn, args, kwargs, write_fd, held)
        code = 0
    finally:
        os._exit(code)


class _Recorded(dict):
    """The SIGINTs recorded while held back ({signum: frame}), and the handling a worker forked meanwhile
    puts back: the handler and mask of the caller of the outermost hold in the main thread."""

    __slots__ = ("handler", "mask")


class _HeldSigint(object):
    """SIGINT held back across one fork, however it arrives.

    Blocking the signal covers the calling thread only. With another thread alive (a progress bar's
    monitor, say) the kernel hands the signal to that thread, and the interpreter then runs the
    Python handler in the main thread at its next check, which may fall inside an at-fork callback.
    So the main thread's handler is also swapped for one that only records the signal; once the fork
    has returned, the parent puts the caller's handler back, sends a recorded signal again while it is
    still blocked, and unblocks it, so the caller's handler gets it. The child starts with both still
    in place and puts them back itself.

    Any call can be stopped by another signal's handler that raises (a termination request, an
    alarm timeout): the interpreter runs pending handlers at its checks between calls, and
    pthread_sigmask and signal.signal run them too, the first after it has set the mask, the second
    before it sets the handler. So `release` puts back whatever `hold` did, however far it got, and
    can be made again when it was stopped itself, the second call finishing what the first left.
    """

    def __init__(self):
        # The recording handler is a builtin method: it runs no Python code, so no other signal's
        # handler can stop it before it has recorded.
        self.recorded = _Recorded()
        self.handler = None
        self.mask = None  # the caller's, once read

    def hold(self):
        self.handler = self._python_handler()
        # Only a read, so nothing is held if it raises; a pending SIGINT goes to the caller's handler here.
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        if self.handler is not None:
            outer = getattr(self.handler, "__self__", None)  # a hold this one is made in (from a signal handler)
            held_for = outer if type(outer) is _Recorded else self
            self.recorded.handler, self.recorded.mask = held_for.handler, held_for.mask
            signal.signal(signal.SIGINT, self.recorded.__setitem__)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    @staticmethod
    def _python_handler():
        """The SIGINT handler to swap, or None. Only a handler written in Python runs at the interpreter's
        checks, and only when called in the main thread; the default action and ignoring happen in the
        kernel, whichever thread the signal reaches (and a handler set from outside Python could not be
        put back)."""
        if threading.current_thread() is not threading.main_thread():
            return None
        handler = signal.getsignal(signal.SIGINT)
        return handler if callable(handler) else None

    def release(self):
        """Puts the caller's handler back, then its mask, which hands a recorded signal to that handler
        (KeyboardInterrupt by default, chained with any error on its way)."""
        if self.mask is None:
            return  # nothing was held
        if self.handler is not None:
            signal.signal(signal.SIGINT, self.handler)  # from here on a SIGINT reaches the caller's handler
        if self.recorded:
            # Still blocked, it waits for the mask; sent twice (by a second release), it is pending once.
            signal.raise_signal(signal.SIGINT)
            self.recorded.clear()
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)

    def restore_in_child(self):
        """The caller's handling in the child; a signal recorded before the fork was the parent's, one
        sent to the child while held is the child's. The child starts with the recorder in place at the
        fork, which names the handling to put back: the outermost hold's caller's when this hold was made
        during another (pcall called from a signal handler), and the main thread's handler when another
        thread forked the child (that thread, now the child's main thread, keeps its own mask)."""
        self.recorded.clear()
        recorder = getattr(signal.getsignal(signal.SIGINT), "__self__", None)
        if type(recorder) is _Recorded:
            self.handler = recorder.handler
            if recorder is self.recorded:
                self.mask = recorder.mask
        self.release()


def _fork_worker(work, pids):
    """Forks a worker that runs `work(held)`, which never returns; adds its pid to the empty list `pids`.

    SIGINT is held back until the fork has returned. os.fork is called from C, so its result is in
    `pids` before any signal handler can run: the caller knows its worker whatever is raised after,
    and the worker knows itself, so it never goes on in the caller's code.
    """
    held = _HeldSigint()
    try:
        held.hold()
        pids += itertools.starmap(os.fork, [()])
        if pids == [0]:
            work(held)
    finally:
        if pids == [0]:
            os._exit(1)  # a worker stopped before its work: it dies here
        try:
            held.release()
        except BaseException:
            held.release()  # the first was stopped before it had put everything back
            raise


class _Call(object):
    """The workers of one call, each [pid, the read end of the pipe its outcome comes on (None once
    read or closed)], and `group`, their process group: the first one's pid (0 before it)."""

    __slots__ = ("workers", "group")

    def __init__(self):
        self.workers, self.group = [], 0


def _start_worker(fn, args, kwargs, call):
    """Forks a worker running `fn(*args, **kwargs)` into the call's group; adds it to `call.workers`,
    also when something is raised after the fork."""
    read_fd, write_fd = os.pipe()
    pids = []
    try:
        work = functools.partial(_work, fn, args, kwargs, read_fd, write_fd, call.group, os.getpid())
        _fork_worker(work, pids)
    finally:
        if pids:
            call.workers += [[pids[0], read_fd]]
            # The first call made once the fork has returned (no signal handler runs before it): the
            # group holds the worker before the call can be ended, whichever of the two moves it first.
            os.setpgid(pids[0], call.group or pids[0])
            call.group = call.group or pids[0]
        os.close(write_fd)
        if not pids:
            os.close(read_fd)


def _outcome(worker):
    """The worker's outcome once it has exited; its pipe is marked used before it is."""
    read_fd, worker[1] = worker[1], None
    with os.fdopen(read_fd, "rb") as pipe:
        data = pipe.read()
    os.waitpid(worker[0], 0)
    return _loads(data) if data else (False, RuntimeError("parallel worker %d died" % worker[0]))


def _end(call, mask):
    """Kills the call's workers, with whatever else their group holds, reaps them and closes their
    pipes, with every signal blocked meanwhile; `mask` (the caller's) is put back after.

    A handler runs all the same when its signal was pending before the block, or was taken by another
    thread (the interpreter then runs it in the main thread at its next check): an error it raises
    stops nothing, the ending is made again before that error goes on."""
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        _kill_and_reap(call)
    except BaseException:
        _end(call, mask)
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _kill_and_reap(call):
    for worker in call.workers:
        read_fd, worker[1] = worker[1], None
        if read_fd is not None:
            os.close(read_fd)
    if not call.group:
        return  # no worker was started (a group of 0 would be the caller's own)
    try:
        # Only while one of the workers is unreaped is the group's number surely still theirs.
        os.waitid(os.P_PGID, call.group, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return
    os.killpg(call.group, signal.SIGKILL)
    while True:
        try:
            os.waitpid(-call.group, 0)
        except ChildProcessError:
            return


def pcall(fn, *, iargs=None, ikwargs=None, cargs=(), ckwargs=None, **kw_iterables):
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])  # only a read: the caller's, put back by an ending
    call = _Call()
    try:
        for args, kwargs in _argument_sets(iargs, ikwargs, cargs, ckwargs, kw_iterables):
            _start_worker(fn, args, kwargs, call)
        outcomes = [_outcome(worker) for worker in call.workers]
    except BaseException:
        _end(call, mask)
        raise
    results = []
    for ok, value in outcomes:
        if not ok:
            raise value
        results.append(value)
    return results
