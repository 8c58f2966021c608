"""Stand-in: `Skelda`, the package's entry to a testbed."""
from trovan.topology import Testbed, load


class Skelda(object):
    testbed = None

    @classmethod
    def init(cls, testbed):
        """The testbed of a testbed file (a path), or the given testbed object itself."""
        if not isinstance(testbed, Testbed):
            testbed = load(testbed)
        cls.testbed = testbed
        return testbed
