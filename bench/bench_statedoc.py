"""The ops schema script's block rewriting beside the `re` module's substitutions of the same ten patterns.

The peer is what a plain-Python form of the script would run per code block: the ten compiled patterns
applied one after another with `sub`. Ours goes through the module's step function, one call per step.
"""
import os
import re
import sys

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import paired, report

from skelda.ops import statedoc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "ops"))
from test_statedoc_rewrite import reference  # noqa: E402

ENTRY = ("        [vrf_{i}]: {{  # vrf name\n\t        'mtu': int,\n            neighbor: {{\n"
         "                'state': str,\n                'uptime': str or None,\n            }}\n        }}\n")


def block(entries):
    return "self.info =\n{\n    'vrf': {\n" + "".join(ENTRY.format(i=i) for i in range(entries)) + "    }\n}"


def ours(text):
    for step in range(1, 11):
        text = statedoc._rewrite_step(step, text)
    return text


def main():
    rows = []
    for entries, number in ((10, 200), (1000, 5), (20000, 1)):
        text = block(entries)
        assert ours(text) == reference(text)
        rows.append(paired("block of %d keyed entries" % entries, lambda: ours(text),
                           "re.sub x10", lambda: reference(text), number=number))
    report("statedoc block rewriting beside the re module", rows)


if __name__ == "__main__":
    main()
