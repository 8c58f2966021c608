"""Stand-in for a framework test section: the seven result methods, which record the outcome.

`Section.calls` keeps every result call as (method name, keyword arguments), so a caller's use of
the result methods can be read back.
"""
from trovan import results


class Section(object):
    def __init__(self, uid="section"):
        self.uid = uid
        self.result = results.Passed
        self.calls = []

    def _set(self, outcome, method, reason=None, from_exception=None, goto=None, **extra):
        kwargs = dict(reason=reason, from_exception=from_exception, goto=goto, **extra)
        self.calls.append((method, kwargs))
        self.result = outcome

    def passed(self, reason=None, from_exception=None, goto=None):
        self._set(results.Passed, "passed", reason, from_exception, goto)

    def failed(self, reason=None, from_exception=None, goto=None):
        self._set(results.Failed, "failed", reason, from_exception, goto)

    def aborted(self, reason=None, from_exception=None, goto=None):
        self._set(results.Aborted, "aborted", reason, from_exception, goto)

    def errored(self, reason=None, from_exception=None, goto=None):
        self._set(results.Errored, "errored", reason, from_exception, goto)

    def skipped(self, reason=None, from_exception=None, goto=None):
        self._set(results.Skipped, "skipped", reason, from_exception, goto)

    def blocked(self, reason=None, from_exception=None, goto=None):
        self._set(results.Blocked, "blocked", reason, from_exception, goto)

    def passx(self, reason=None, from_exception=None, goto=None):
        self._set(results.Passx, "passx", reason, from_exception, goto)
