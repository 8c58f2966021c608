"""Stand-in for the framework's connection pool: several connections to one device.

`allocate()` is a context manager that takes a free connection for the time of the `with` block and
gives it back on exit. Parser calls run in worker processes each hold one connection.
"""
import contextlib
import threading


class ConnectionPool(object):
    """A pool of connections of one device; `device` is that device."""

    def __init__(self, device, connections):
        self.device = device
        self.connections = list(connections)
        self._free = list(self.connections)
        self._lock = threading.Condition()

    def __getstate__(self):
        state = self.__dict__.copy()
        del state["_lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Condition()

    @contextlib.contextmanager
    def allocate(self):
        with self._lock:
            while not self._free:
                self._lock.wait()
            connection = self._free.pop(0)
        try:
            yield connection
        finally:
            with self._lock:
                self._free.append(connection)
                self._lock.notify()
