"""str_to_list beside Python's own re.split on the same key-path strings.

re.split(r"[\\[\\]\\s]+", path) is the floor a pure-Python splitter cannot beat: one regular-expression
split into text pieces, without parenthesised items, blank-carrying keys or integer keys. The second
peer is the full key-path algorithm written in Python with re (the tests' reference form).
"""
import os
import re
import sys

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

from skelda.utils.pathpull import str_to_list

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "utils"))
from test_pathpull import reference_str_to_list  # noqa: E402

SPLIT = re.compile(r"[\[\]\s]+")

# Each corpus holds 1000 key paths of one shape, the index woven into the keys so no two are equal.
CORPORA = {
    "bracketed keys": "[info][vrf][default][interfaces][Ethernet1/{i}][ipv4][10.1.{i}.1/24][secondary]",
    "regex and integer keys": "[vrf][(.*)][neighbors][([0-9]+)][address_family][(ipv4 unicast)][{i}]",
    "keys with blanks": "[interface][GigabitEthernet 0/0/{i}][ip][address][primary 10.0.0.{i}][mask]",
    "blank-separated": "info vrf default interfaces Ethernet1/{i} ipv4 counters in_pkts",
    "non-ASCII": "[vrf][Übergang{i}][(.*)][Schnittstelle 1/0/{i}][説明]",
    "long path (40 keys)": "".join("[key%d_{i}]" % k for k in range(40)),
}


def main():
    rows, rows_python = [], []
    for name, shape in CORPORA.items():
        paths = [shape.format(i=i) for i in range(1000)]

        def ours():
            for path in paths:
                str_to_list(path)

        def split():
            for path in paths:
                SPLIT.split(path)

        def python():
            for path in paths:
                reference_str_to_list(path)

        mine, split_time, python_time = in_turns(ours, split, python, repeat=7)
        rows.append((name + " x1000", mine, "re.split", split_time))
        rows_python.append((name + " x1000", mine, "str_to_list in Python", python_time))
    report("str_to_list beside re.split (one pass over 1000 key paths)", rows)
    report("str_to_list beside the same algorithm in Python", rows_python)


if __name__ == "__main__":
    main()
