"""Stand-in for the framework's result values: seven outcomes, each equal to itself alone."""

__all__ = ["TestResult", "Passed", "Failed", "Aborted", "Errored", "Skipped", "Blocked", "Passx"]


class TestResult(object):
    """One outcome of a test section. The seven values are module singletons."""

    reason = None

    def __init__(self, name):
        self.name = name

    def clone(self, reason=None):
        """A result of the same outcome that carries `reason`."""
        result = TestResult(self.name)
        result.reason = reason
        return result

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name.capitalize()

    def __reduce__(self):
        # Pickled by reference, so an unpickled outcome is the same singleton; a clone is made
        # again from its singleton.
        singleton = globals()[self.name.capitalize()]
        if self is singleton:
            return self.name.capitalize()
        return singleton.clone, (self.reason,)


Passed = TestResult("passed")
Failed = TestResult("failed")
Aborted = TestResult("aborted")
Errored = TestResult("errored")
Skipped = TestResult("skipped")
Blocked = TestResult("blocked")
Passx = TestResult("passx")
