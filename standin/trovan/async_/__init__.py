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
with any other error. A worker never goes on in the caller's code, and when pcall is stopped before
every outcome is in, the workers it started are killed and reaped.
"""
import functools
import itertools
import os
import pickle
import signal
import threading
import traceback

__all__ = ["pcall"]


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


def _work(fn, args, kwargs, read_fd, write_fd, held):
    """The worker's life after the fork: runs `fn`, sends its outcome down the pipe and exits."""
    code = 1
    try:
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


def _start_worker(fn, args, kwargs, workers):
    """Forks a worker running `fn(*args, **kwargs)`; adds [its pid, the pipe its outcome comes on] to
    `workers`, also when something is raised after the fork."""
    read_fd, write_fd = os.pipe()
    pids = []
    try:
        _fork_worker(functools.partial(_work, fn, args, kwargs, read_fd, write_fd), pids)
    finally:
        if pids:
            workers += [[pids[0], read_fd]]
        os.close(write_fd)
        if not pids:
            os.close(read_fd)


def _outcome(worker):
    """The worker's outcome once it has exited; its pipe and pid are marked used before they are."""
    read_fd, worker[1] = worker[1], None
    with os.fdopen(read_fd, "rb") as pipe:
        data = pipe.read()
    pid, worker[0] = worker[0], None  # never signalled once it may have been reaped
    os.waitpid(pid, 0)
    return _loads(data) if data else (False, RuntimeError("parallel worker %d died" % pid))


def _end(workers):
    """Kills and reaps the workers whose outcome will not be read, and closes their pipes."""
    for worker in workers:
        pid, read_fd = worker
        worker[:] = None, None
        if read_fd is not None:
            os.close(read_fd)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def pcall(fn, *, iargs=None, ikwargs=None, cargs=(), ckwargs=None, **kw_iterables):
    workers = []
    try:
        for args, kwargs in _argument_sets(iargs, ikwargs, cargs, ckwargs, kw_iterables):
            _start_worker(fn, args, kwargs, workers)
        outcomes = [_outcome(worker) for worker in workers]
    except BaseException:
        _end(workers)
        raise
    results = []
    for ok, value in outcomes:
        if not ok:
            raise value
        results.append(value)
    return results
