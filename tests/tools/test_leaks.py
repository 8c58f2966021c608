"""The reference-leak check: its measure flags a callable that keeps what it makes, and passes one that
does not; its command exits non-zero on growth."""
import os
import re
import subprocess
import sys

import pytest

from _toolfix import leaks  # noqa: F401
from _tree import ROOT


def grown(leaks, call):
    growth = leaks.measure(call, rounds=100, warmup=10)
    return {name for name, limit in leaks.THRESHOLDS.items() if growth[name] >= limit}


def test_measure_sees_kept_objects_and_passes_freed_ones(leaks):
    kept = []
    leaks.tracemalloc.start()
    try:
        expected = {"blocks", "objects", "traced", "heap"} - leaks.unavailable_counters()
        assert grown(leaks, lambda: kept.append([object()])) == expected
    finally:
        leaks.tracemalloc.stop()
    assert grown(leaks, lambda: [object() for _ in range(10)]) == set()
    if "heap" not in leaks.unavailable_counters():
        kept_bytes = []
        assert "heap" in grown(leaks, lambda: kept_bytes.append(bytearray(4096)))


def test_the_command_exits_non_zero_on_growth(leaks, monkeypatch, capsys):
    kept = []
    monkeypatch.setattr(leaks, "ENTRIES", [("keeps", lambda: lambda: kept.append([])), ("frees", lambda: dict)])
    assert leaks.main(["-n", "200", "-w", "20"]) == 1
    out = capsys.readouterr().out
    verdicts = {line.split()[0]: line.split("  ")[-1] for line in out.splitlines() if line.startswith(("keeps", "frees"))}
    assert verdicts["keeps"].startswith("LEAK (") and "objects" in verdicts["keeps"]
    assert verdicts["frees"] == "ok" and "leaks: keeps\n" in out
    monkeypatch.setattr(leaks, "ENTRIES", [("frees", lambda: dict)])
    assert leaks.main(["-n", "200", "-w", "20"]) == 0


def test_measure_passes_cycles_the_collector_frees_and_flags_those_it_cannot(leaks):
    import _kitprobe as kp

    class Node:
        pass

    def seen():  # the iterator's state holds the node: visited, so the cycle is collected
        node = Node()
        node.walk = kp.repeat(node)

    def unseen():  # a lambda's capture is invisible to the collector: the cycle stays
        node = Node()
        node.walk = kp.calls(lambda: node)

    assert grown(leaks, seen) == set()
    assert "objects" in grown(leaks, unseen)


def test_every_entry_point_runs():
    # In a process of its own: the entry points quieten loggers and load fixture packages.
    code = ("import sys; sys.path.insert(0, %r); import leaks\n"
            "for name, factory in leaks.ENTRIES:\n"
            "    call = factory()\n"
            "    try:\n"
            "        call()\n"
            "    finally:\n"
            "        getattr(call, 'restore', lambda: None)()\n"
            "print(len(leaks.ENTRIES))\n") % os.path.join(ROOT, "tools")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) >= 20


@pytest.fixture
def two_entries(leaks, monkeypatch):
    """Two quick entry points in place of the modules' own."""
    monkeypatch.setattr(leaks, "ENTRIES", [("maker: frees", lambda: dict), ("siftr: frees", lambda: list)])


@pytest.mark.parametrize("argv, message", [
    (["-k", "nosuch"], "-k 'nosuch' selects no entry point; their names begin: maker, siftr"),
    (["-k", "maker: siftr"], "-k 'maker: siftr' selects no entry point; their names begin: maker, siftr"),
    (["-n", "0"], "argument -n/--rounds: must be a whole number of at least 1, not '0'"),
    (["-n", "-3"], "argument -n/--rounds: must be a whole number of at least 1, not '-3'"),
    (["-n", "x"], "argument -n/--rounds: must be a whole number of at least 1, not 'x'"),
    (["-w", "-1"], "argument -w/--warmup: must be a whole number of at least 0, not '-1'"),
    (["-w", "1.5"], "argument -w/--warmup: must be a whole number of at least 0, not '1.5'"),
    (["-n"], "argument -n/--rounds: expected one argument"),
    (["--nosuch"], "unrecognized arguments: --nosuch"),
])
def test_bad_arguments_get_one_line_and_a_non_zero_exit(leaks, two_entries, capsys, argv, message):
    with pytest.raises(SystemExit) as done:
        leaks.main(argv)
    out, err = capsys.readouterr()
    assert done.value.code == 2 and out == ""
    assert err == "leaks.py: error: %s\n" % message


def test_every_option_the_usage_names_works(leaks, two_entries, capsys):
    named = set(re.findall(r"\[(-\w)", leaks.__doc__.splitlines()[0]))
    assert named == {"-n", "-w", "-k", "-v"}
    # Rounds enough that another thread of the test process allocating meanwhile stays under the
    # thresholds, as in the command's test above.
    assert leaks.main(["-n", "200", "-w", "20", "-k", "siftr", "-v"]) == 0
    lines = capsys.readouterr().out.splitlines()
    # A build whose allocator hides the C heap adds a closing "not measured here" line.
    table = lines[1:lines.index("")]
    measured = [line.split()[0] for line in table if not line.startswith(" ")]
    assert measured == ["siftr:"]  # -k: the one entry point
    batches = [line.split() for line in lines if line.startswith("    batch ")]
    assert [words[:2] for words in batches] == [["batch", "1"], ["batch", "2"], ["batch", "3"]]  # -v: each batch
    assert all(len(words) == 6 for words in batches)
    assert "3 batches of 200 calls" in lines[len(table) + 2]  # -n
