"""The plug-in's record conversion beside a plain-Python form of the same walk.

A job's loaded-packages record: a revisions file's nested features (5,000 commands with two ids
each) and 50,000 flat (feature, command, node id) entries recorded during the job over 3 features
and 10,000 commands, half of them repeating an id the file already lists. `fix_loaded_packages`
nests them into plain dicts and lists, each id once per command, beside a Python function doing
the same with setdefault and list membership.
"""
from multiprocessing.managers import DictProxy

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

from skelda.abstract.plugin import fix_loaded_packages

FEATURES = ["parser", "ops", "apis"]
COMMANDS = 10_000
FLAT = 50_000


def record():
    features = {}
    for i in range(0, COMMANDS, 2):
        feature = features.setdefault(FEATURES[i % 3], {"commands": {}})
        feature["commands"]["show thing %d" % i] = ["|tarnq||%d" % i, "|vexo||%d" % i]
    for n in range(FLAT):
        i = n % COMMANDS
        node_id = "|tarnq||%d" % i if n % 2 else "|tarnq|p%d|%d" % (n, i)
        features[(FEATURES[i % 3], "show thing %d" % i, node_id)] = None
    return {"version": 1, "default_revision": None, "features": features}


def plain_fix(loaded_packages):
    fixed = {}
    for key, value in loaded_packages.items():
        if isinstance(value, (DictProxy, dict)):
            fixed[key] = plain_fix(value)
        elif isinstance(key, tuple) and len(key) == 3:
            feature, command, node_id = key
            ids = fixed.setdefault(feature, {}).setdefault("commands", {}).setdefault(command, [])
            if node_id not in ids:
                ids.append(node_id)
        else:
            fixed[key] = value
    return fixed


def main():
    data, peer_data = record(), record()
    assert fix_loaded_packages(data) == plain_fix(peer_data)
    # The plain form appends to the record's own lists; once it has run, they hold every id and
    # stay as they are, so each timed run does the same work.
    ours, theirs = in_turns(lambda: fix_loaded_packages(data), lambda: plain_fix(peer_data))
    report("fix_loaded_packages: a job's record (5k loaded commands, 50k flat entries)",
           [("convert the record", ours, "plain-Python walk", theirs)])


if __name__ == "__main__":
    main()
