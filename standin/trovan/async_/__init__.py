"""Stand-in: the framework's parallel call.

`pcall(fn, *, iargs=None, ikwargs=None, cargs=(), ckwargs=None, **kw_iterables)` runs `fn` once per
argument set in forked worker processes and returns the results in input order. Argument set i is
`iargs[i] + cargs` by position and `ckwargs`, `{k: kw_iterables[k][i]}` and `ikwargs[i]` by keyword.
The function is not pickled (the workers are forks); results and errors come back pickled (dill when
plain pickle cannot). A worker's error is raised again in the caller.

SIGINT is held back while a worker is forked, whichever thread the signal reaches: one arriving then
is delivered once the fork has returned, in the caller's own code, instead of inside an at-fork
callback, where the interpreter drops exceptions and Ctrl-C would be lost.
"""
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
    columns = {key: list(values) for key, values in kw_iterables.items()}
    counts = [len(v) for v in columns.values()]
    iargs = list(iargs) if iargs is not None else None
    ikwargs = list(ikwargs) if ikwargs is not None else None
    counts += [len(x) for x in (iargs, ikwargs) if x is not None]
    count = max(counts) if counts else 0
    for i in range(count):
        args = tuple(iargs[i]) if iargs is not None else ()
        kwargs = dict(ckwargs or {})
        kwargs.update({key: values[i] for key, values in columns.items()})
        if ikwargs is not None:
            kwargs.update(ikwargs[i])
        yield args + tuple(cargs), kwargs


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


class _HeldSigint(object):
    """SIGINT held back across one fork, however it arrives.

    Blocking the signal covers the calling thread only. With another thread alive (a progress bar's
    monitor, say) the kernel hands the signal to that thread, and the interpreter then runs the
    Python handler in the main thread at its next check, which may fall inside an at-fork callback.
    So the main thread's handler is also swapped for one that only records the signal; once the fork
    has returned, the parent puts the caller's handler back and sends it a recorded signal again.
    The child starts with both still in place and puts them back itself.
    """

    def __init__(self):
        self.arrived = False
        self.handler = self._python_handler()
        if self.handler is not None:
            signal.signal(signal.SIGINT, self._record)  # a SIGINT pending before now goes to the caller's handler
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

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

    def _record(self, signum, frame):
        self.arrived = True

    def release_in_parent(self):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)  # one pending for this thread is recorded now
        if self.handler is None:
            return
        signal.signal(signal.SIGINT, self.handler)
        if self.arrived:
            signal.raise_signal(signal.SIGINT)  # handled as the caller handles it: KeyboardInterrupt by default

    def restore_in_child(self):
        """The caller's handling in the child; a signal recorded before the fork was the parent's."""
        if self.handler is not None:
            signal.signal(signal.SIGINT, self.handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


def _fork_holding_sigint():
    """os.fork with SIGINT held back until it returns; returns the pid and the held signal.

    The child returns with SIGINT still held and restores the caller's handling itself.
    """
    held = _HeldSigint()
    pid = -1
    try:
        pid = os.fork()
    finally:
        if pid != 0:
            held.release_in_parent()
    return pid, held


def _start_worker(fn, args, kwargs):
    """Forks a worker running `fn(*args, **kwargs)`; returns its pid and the pipe its outcome comes on."""
    read_fd, write_fd = os.pipe()
    try:
        pid, held = _fork_holding_sigint()
    except BaseException:  # no fork, or a Ctrl-C: the worker (if any) finds its pipe closed
        os.close(read_fd)
        os.close(write_fd)
        raise
    if pid == 0:
        code = 1
        try:
            os.close(read_fd)
            _run_in_child(fn, args, kwargs, write_fd, held)
            code = 0
        finally:
            os._exit(code)  # the worker never returns into the caller's code
    os.close(write_fd)
    return pid, read_fd


def pcall(fn, *, iargs=None, ikwargs=None, cargs=(), ckwargs=None, **kw_iterables):
    workers = []
    for args, kwargs in _argument_sets(iargs, ikwargs, cargs, ckwargs, kw_iterables):
        workers.append(_start_worker(fn, args, kwargs))
    outcomes = []
    for pid, read_fd in workers:
        with os.fdopen(read_fd, "rb") as pipe:
            data = pipe.read()
        os.waitpid(pid, 0)
        outcomes.append(_loads(data) if data else (False, RuntimeError("parallel worker %d died" % pid)))
    results = []
    for ok, value in outcomes:
        if not ok:
            raise value
        results.append(value)
    return results
