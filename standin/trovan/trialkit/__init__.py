"""Stand-in: the framework's test-section toolkit (only what the native core calls)."""
from trovan.trialkit.common import CommonCleanup, CommonSetup, SectionEnded, Steps  # noqa: F401
