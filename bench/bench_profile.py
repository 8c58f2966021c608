"""System profile: comparing two large snapshots, and reading a large snapshot file.

Compare: two snapshots of 40 features x 20 devices, each learned object a parser output of about 2k
leaves; the second snapshot has 1% of its leaves changed, and every comparison leaves out a few keys
(the fixed ones, an ops exclusion, a feature and a datafile exclusion). `Profile.compare` runs beside
a plain-Python transcription of the same routine with the same `Diff` (goal: within 1.1x) and beside
`deepdiff.DeepDiff` with the same exclusions (goal: 10x or better). DeepDiff is timed on one feature's
20 devices and scaled to the 800 comparisons, as a full run would take minutes.

Unpickle: a snapshot file of about 50 MB (show-command features of 20 parser outputs each, half of them
QDicts) read by `unpickle`, whose check reads the file's stream once, opcode by opcode, refusing every
global but data types and trusted classes and bounding what the stream builds, and writes the stream
the stock loader is given, beside a plain `dill.load` of the same file, each the best of three loads,
taken in turns (goal: 1.0x or better). Both run with the garbage collector on, as a user's load does:
`dill.load` spends over half its time in collections that walk the containers as they are built;
`unpickle` pauses the collector for the load and puts the caller's setting back, which leaves the
loaded objects to one young collection at the caller's next allocation (about 0.4 s of this file).
"""
import os
import random
import re
import tempfile

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, in_turns, report

import dill
from deepdiff import DeepDiff

import skelda.utils.profile as profile
from skelda.conf.base.utils import QDict
from skelda.utils.profile import Profile, unpickle

FEATURES, DEVICES, LEAVES = 40, 20, 2000
FIXED = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "ops_schema"]
OPS_EXCLUDE = ["in_rate"]
DATAFILE = {"exclude": ["uptime"], **{"feature%d" % f: {"exclude": ["last_clear"]} for f in range(FEATURES)}}


def interface(rng, index):
    """One interface entry of about 25 leaves, three levels deep."""
    return {
        "oper_status": rng.choice(["up", "down"]), "enabled": True, "mtu": 1500, "uptime": "%dd" % rng.randrange(99),
        "description": "link %d" % index, "mac_address": "00:00:%02x:%02x:00:01" % (index >> 8 & 255, index & 255),
        "counters": {name: rng.randrange(10 ** 9) for name in (
            "in_pkts", "in_octets", "in_errors", "in_crc_errors", "out_pkts", "out_octets", "out_errors",
            "last_clear", "in_rate", "out_rate")},
        "ipv4": {"10.%d.%d.1/24" % (index >> 8 & 255, index & 255): {"ip": "10.0.0.1", "prefix_length": 24}},
        "flags": ["broadcast", "multicast"],
    }


def parser_output(rng):
    return {"interface": {"Gi0/%d" % i: interface(rng, i) for i in range(LEAVES // 25)}}


def changed(output, rng, share=0.01):
    """`output` with about `share` of its interface leaves changed; untouched branches are shared."""
    after = {"interface": dict(output["interface"])}
    names = list(after["interface"])
    for _ in range(int(LEAVES * share)):
        name = rng.choice(names)
        entry = after["interface"][name] = dict(after["interface"][name])
        entry["counters"] = dict(entry["counters"])
        entry["counters"]["out_errors"] += 1
    return after


def snapshots():
    rng = random.Random(7)
    before, after = {}, {}
    for f in range(FEATURES):
        feature = "feature%d" % f
        before[feature], after[feature] = {}, {}
        for d in range(DEVICES):
            learned = parser_output(rng)
            before[feature]["R%d" % d] = learned
            after[feature]["R%d" % d] = changed(learned, rng)
    return before, after


class Testbed(object):
    def __init__(self):
        self.devices = {"R%d" % d: object() for d in range(DEVICES)}


def python_compare(compare1, compare2, pts_data=None, testbed=None, verf_data=None):
    """The comparison as plain Python, with the same collaborators."""
    if not isinstance(compare1, dict):
        compare1 = profile.unpickle(compare1)
    if not isinstance(compare2, dict):
        compare2 = profile.unpickle(compare2)
    common = set(compare1) & set(compare2)
    result = {"not_compared": (set(compare1) - set(compare2)) | (set(compare2) - set(compare1))}
    for feature in common:
        failed, passed = [], []
        for key in sorted(compare2[feature]):
            exclude = list(FIXED)
            device = testbed.devices[key]
            try:
                exclude.extend(profile.get_ops_exclude(feature, device))
            except Exception:
                try:
                    exclude.extend(profile.get_parser_exclude(feature, device))
                except Exception:
                    pass
            try:
                exclude.extend(pts_data[feature]["exclude"])
            except KeyError:
                pass
            try:
                exclude.extend(pts_data["exclude"])
            except KeyError:
                pass
            diff = profile.Diff(compare1[feature][key], compare2[feature][key], exclude=exclude)
            diff.findDiff()
            if diff.diffs:
                failed.append((key, diff))
                profile.log.info("Verify '{f}' snapshot with initial snapshot for device '{d}'\n    Failed".format(
                    f=feature, d=key))
            else:
                passed.append(key)
        entry = result.setdefault(feature, {"failed": {}, "passed": {}})
        for key, diff in failed:
            entry["failed"][key] = diff
        for key in passed:
            entry["passed"][key] = {}
        profile.log.info("\n")
    return result


def deepdiff_compare(before, after, features):
    keys = [re.escape(k) for k in ["device", "maker", "diff_ignore", "callables", "ops_schema", "uptime",
                                   "last_clear"] + OPS_EXCLUDE] + ["Current configuration[^']*"]
    pattern = r"\['(?:%s)'\]" % "|".join(keys)
    return {f: {d: DeepDiff(before[f][d], after[f][d], exclude_regex_paths=[pattern]) for d in sorted(after[f])}
            for f in features}


def bench_compare():
    profile.get_ops_exclude = lambda feature, device: OPS_EXCLUDE
    before, after = snapshots()
    bed = Testbed()
    ours = Profile.compare(before, after, DATAFILE, bed)
    assert ours.keys() == python_compare(before, after, DATAFILE, bed).keys()
    failed = sum(len(ours[f]["failed"]) for f in ours if f != "not_compared")
    assert failed == FEATURES * DEVICES
    one = ["feature0"]
    peer = deepdiff_compare(before, after, one)
    assert all(peer["feature0"][d] for d in peer["feature0"])
    native, plain = in_turns(lambda: Profile.compare(before, after, DATAFILE, bed),
                             lambda: python_compare(before, after, DATAFILE, bed), repeat=3)
    deep = best_of(lambda: deepdiff_compare(before, after, one), repeat=1) * FEATURES
    case = "%dx%d snapshots, %d-leaf outputs" % (FEATURES, DEVICES, LEAVES)
    return [(case, native, "python compare + Diff", plain), (case, native, "DeepDiff (scaled x40)", deep)]


ROUNDS = 3  # of one load each, ours then dill's


def big_snapshot(target_bytes):
    """Show-command features of 20 parser outputs each, until the dill stream reaches `target_bytes`."""
    rng = random.Random(11)
    snapshot, size, f = {}, 0, 0
    while size < target_bytes:
        feature = snapshot["show feature %d" % f] = {}
        for d in range(DEVICES):
            output = parser_output(rng)
            feature["R%d" % d] = QDict(output) if d % 2 else output
        size += len(dill.dumps(feature))
        f += 1
    return snapshot


def bench_unpickle():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "pts")
        with open(path, "wb") as stream:
            dill.dump(big_snapshot(50 * 2 ** 20), stream)
        size = os.path.getsize(path)

        def plain():
            with open(path, "rb") as stream:
                return dill.load(stream)

        assert unpickle(path).keys() == plain().keys()
        ours, theirs = in_turns(lambda: unpickle(path), plain, repeat=ROUNDS)
    return [("snapshot file of %.0f MB" % (size / 2 ** 20), ours, "dill.load", theirs)]


def main():
    report("Profile.compare on two snapshots", bench_compare())
    report("unpickle of a snapshot file", bench_unpickle())


if __name__ == "__main__":
    main()
