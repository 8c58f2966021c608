"""The show-output front end over recorded-style output, beside plain-Python floors.

Column tables: oper_fill_tabular over an interface table of 5k and 50k rows (six columns, "\r\n"
line ends), one index column and two, from given output and from the cache. The floor splits the
lines and matches each row with one compiled regex into the same nested dictionary. The front
end's own share (fetch, normalisation, cache copy) is timed with the engine's parse left out.

Diagnosis: str() of a failed oper_check over 10k and 100k output lines with 50 entries, beside a
plain-Python form of the same text (split, mark, join).
"""
import re
import sys

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, in_turns, paired, report

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

HEADER = ["Interface", "Status", "Protocol", "Vlan", "Speed", "Mtu"]
STATUSES = ("up", "down", "admin-down")


def interface_table(rows):
    lines = ["Interface        Status      Protocol  Vlan  Speed   Mtu",
             "---------------  ----------  --------  ----  ------  -----"]
    for i in range(rows):
        lines.append("%-15s  %-10s  %-8s  %-4d  %-6s  %d" % (
            "Gi%d/%d/%d" % (i // 2304, i // 48 % 48, i % 48), STATUSES[i % 3], STATUSES[i % 2], i % 4094 + 1,
            ("1G", "10G", "100M")[i % 3], (1500, 9000, 1514)[i % 3]))
    return "\r\n".join(lines) + "\r\n"


ROW = re.compile(r"^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$")


def floor(text, index):
    entries = {}
    for line in text.split("\r\n")[2:]:
        match = ROW.match(line)
        if not match:
            continue
        cells = match.groups()
        level = entries
        for column in index[:-1]:
            level = level.setdefault(cells[column], {})
        level[cells[index[-1]]] = dict(zip(HEADER, cells))
    return entries


class Device(object):
    def __init__(self, name, text):
        self.name, self.os, self.text = name, "zelk", text

    def is_connected(self, alias=None):
        return True

    def execute(self, command):
        return self.text


def tabular(device=None, text=None, index=0, refresh=True):
    return rf.oper_fill_tabular(device, "show interfaces brief", refresh_cache=refresh, header_fields=HEADER,
                                index=index, skip_header="^-+", device_output=text)


def front_end_share(text, full):
    """The front end's time with the engine base's parse left out, as a share of the whole."""
    base = core.column_table_result_core_t
    parse_init = base.__init__
    base.__init__ = lambda self, *args: None
    try:
        alone = best_of(lambda: tabular(text=text), repeat=5)
    finally:
        base.__init__ = parse_init
    return alone / full


def bench_tables():
    rows, growth, shares = [], {}, []
    for count in (5_000, 50_000):
        text = interface_table(count)
        device = Device("R1", text)
        for index in (0, [0, 3]):
            columns = index if isinstance(index, list) else [index]
            assert tabular(text=text, index=index).entries == floor(text, columns)
            ours, theirs = in_turns(lambda: tabular(text=text, index=index), lambda: floor(text, columns), repeat=3)
            label = "%dk rows, index %s" % (count // 1000, index)
            rows.append(("given output, " + label, ours, "split + one regex", theirs))
            growth.setdefault(str(index), []).append(ours)
        tabular(device)  # fills the cache
        rows.append(paired("cached output, %dk rows, index 0" % (count // 1000), lambda: tabular(device, refresh=False),
                           "split + one regex", lambda: floor(text, [0]), repeat=3))
        shares.append((count, front_end_share(text, rows[-3][1])))
    report("Column tables: oper_fill_tabular over the stand-in engine", rows)
    for count, share in shares:
        print("%6dk rows: the front end's own share (fetch, normalisation, cache copy) %.1f%%" % (
            count // 1000, share * 100))
    for index, (small, large) in growth.items():
        print("growth 5k -> 50k rows, index %s: %.1fx (10x is linear)" % (index, large / small))


def python_diagnosis(head, errors, text):
    marks = {}
    for line, message in errors:
        marks.setdefault(line, message)
    out = [head, "\n\n: Diagnosis : \n", "\n".join(m for _, m in errors), "\n"]
    for i, line in enumerate(text.split("\n")):
        if i in marks:
            line = "%-80s<=== %s" % (line, marks[i])
        out.append(line + "\n")
    return "".join(out)


def bench_diagnosis():
    core.extend({"bench": {"mtu": r"mtu (\d+)"}}, None, {"bench": ["mtu"]})
    rows, times = [], []
    for count in (10_000, 100_000):
        lines = ["  line %d of the output, mtu %d" % (i, 1500 + i % 3) for i in range(count)]
        text = "\r\n".join(lines) + "\r\n"
        check = rf.oper_check(attrvalpairs=[("mtu", 9000)], device_output=text, device_os="bench")
        assert not check
        for entry in range(49):
            check.error("entry %d" % entry, entry * count // 50)
        head = str(check).split("\n\n: Diagnosis")[0]
        expected = python_diagnosis(head, [(e[0], e[1]) for e in check._errors], text)
        assert str(check) == expected
        ours, theirs = in_turns(lambda: str(check),
                                lambda: python_diagnosis(head, [(e[0], e[1]) for e in check._errors], text))
        rows.append(("str() of a failed check, %dk lines" % (count // 1000), ours, "split, mark, join", theirs))
        times.append(ours)
    report("Diagnosis text of oper_check, 50 entries", rows)
    print("growth 10k -> 100k lines: %.1fx (10x is linear)" % (times[1] / times[0]))


def main():
    saved = {name: dict(getattr(core, name)) for name in ("_glb_regex", "_glb_regex_tags", "text_to_parse")}
    try:
        bench_tables()
        bench_diagnosis()
    finally:
        for name, table in saved.items():
            getattr(core, name).clear()
            getattr(core, name).update(table)


if __name__ == "__main__":
    sys.exit(main())
