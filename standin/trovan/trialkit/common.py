"""Stand-in for the framework's common sections and steps, whose result methods end what they run.

A result method of `CommonSetup` or `CommonCleanup` records the call (as `Section` does) and raises
`SectionEnded`, so no statement after it runs; the runner of the section catches it.
`Steps.start(title)` opens a step whose result methods end the step the same way; a step's
`passed`/`passx` end only its block, any other result or error ends the section too.
"""
import contextlib

from trovan import results
from trovan.trialkit.section import Section


class SectionEnded(Exception):
    """The signal of a result method: carries the outcome and the section or step it ended."""

    def __init__(self, owner, outcome):
        super().__init__(outcome)
        self.owner = owner
        self.outcome = outcome


class _Ending(Section):
    def _set(self, outcome, method, reason=None, from_exception=None, goto=None, **extra):
        super()._set(outcome, method, reason, from_exception, goto, **extra)
        raise SectionEnded(self, outcome)


class CommonSetup(_Ending):
    """The common setup section of a test script; `parent` is the script."""

    def __init__(self, uid="common_setup", parent=None):
        super().__init__(uid)
        self.parent = parent


class CommonCleanup(_Ending):
    """The common cleanup section of a test script; `parent` is the script."""

    def __init__(self, uid="common_cleanup", parent=None):
        super().__init__(uid)
        self.parent = parent


class Step(_Ending):
    pass


class Steps(object):
    """The steps of one section: `with steps.start(title) as step:`; `steps.details` lists them."""

    def __init__(self):
        self.details = []

    @contextlib.contextmanager
    def start(self, title, continue_=False):
        step = Step(title)
        self.details.append(step)
        try:
            yield step
        except SectionEnded as signal:
            if signal.owner is step and signal.outcome in (results.Passed, results.Passx):
                return
            raise


def run_section(section, routine, *args, **kwargs):
    """Runs `routine(section, *args, **kwargs)` as the framework runs a section body: the result
    signal ends it; the section's outcome is returned."""
    try:
        routine(section, *args, **kwargs)
    except SectionEnded:
        pass
    return section.result
