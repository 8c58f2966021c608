"""Stand-in for the framework's result values: seven outcomes, each equal to itself alone."""

__all__ = ["TestResult", "Passed", "Failed", "Aborted", "Errored", "Skipped", "Blocked", "Passx"]


class TestResult(object):
    """One outcome of a test section. The seven values are module singletons."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name.capitalize()

    def __reduce__(self):
        # Pickled by reference, so an unpickled outcome is the same singleton.
        return self.name.capitalize()


Passed = TestResult("passed")
Failed = TestResult("failed")
Aborted = TestResult("aborted")
Errored = TestResult("errored")
Skipped = TestResult("skipped")
Blocked = TestResult("blocked")
Passx = TestResult("passx")
