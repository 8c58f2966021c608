"""Traffic profile table files and traffic stream data files."""
import errno
import logging
import os
import stat
import subprocess
import sys

import prettytable
import pytest
import yaml

from _hostile_yaml import base_60, merge_chain, shared_text
from _profilefix import rundir  # noqa: F401 - fixture
from _tree import package_env
from skelda.harness.exceptions import SkeldaTgnError
import skelda.utils.profile as profile_module
from skelda.utils.profile import pickle_traffic, unpickle_stream_data, unpickle_traffic

COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
           "Rx Frame Rate", "Loss %", "Outage (seconds)"]
ROWS = [["1/1 - 1/2", "ipv4-stream", "1000", "998", "2", "100.0", "99.8", "0.2", "0.02"],
        ["1/2 - 1/1", "ipv6 stream", "5", "5", "0", "", "1", "0", "0"]]


def generator_table(rows=ROWS):
    table = prettytable.PrettyTable()
    table.field_names = COLUMNS
    for row in rows:
        table.add_row(row)
    return table


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.INFO, logger="skelda.utils.profile")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "skelda.utils.profile"]


def test_table_round_trip(rundir, messages):
    table = generator_table()
    assert pickle_traffic(table, location="", tgn_profile_name="") is None
    path = rundir / "traffic_profile"
    assert path.read_text() == table.get_string()
    assert len(messages()) == 1 and "Save traffic profile to Skelda Logs" in messages()[0]
    golden = unpickle_traffic(str(path))
    assert golden.field_names == COLUMNS and golden.rows == ROWS and golden.align["Loss %"] == "l"
    assert messages() == messages()[:1]


def test_table_named_and_placed(tmp_path):
    class MyTable(prettytable.PrettyTable):
        pass

    table = MyTable()
    table.field_names = COLUMNS
    pickle_traffic(tgn_profile=table, location=str(tmp_path), tgn_profile_name="golden_traffic_profile")
    assert unpickle_traffic(file=str(tmp_path / "golden_traffic_profile")).rows == []
    (tmp_path / "empty").write_text("")
    assert unpickle_traffic(str(tmp_path / "empty")).rows == []


@pytest.mark.parametrize("value", [None, {"a": 1}, "text", []])
def test_not_a_table_is_ignored(value, rundir, messages):
    assert pickle_traffic(value) is None
    assert os.listdir(rundir) == [] and messages() == []


def test_golden_table_under_the_branch_directory(tmp_path, monkeypatch):
    (tmp_path / "b1").mkdir()
    (tmp_path / "b1" / "golden_traffic_profile").write_text(generator_table().get_string() + "\n")
    monkeypatch.setenv("BRANCH", "b1")
    assert unpickle_traffic(str(tmp_path)).rows == ROWS
    monkeypatch.setenv("BRANCH", "b2")
    with pytest.raises(SkeldaTgnError, match="^Golden traffic profile file not found$"):
        unpickle_traffic(str(tmp_path))
    for branch in (None, ""):  # an empty branch names no branch either
        if branch is None:
            monkeypatch.delenv("BRANCH")
        else:
            monkeypatch.setenv("BRANCH", branch)
        with pytest.raises(SkeldaTgnError, match="^Golden traffic profile is a directory, branch information not provided$"):
            unpickle_traffic(str(tmp_path / "missing"))


NINE = "| a | b | c | d | e | f | g | h | i |"


@pytest.mark.parametrize("line, outcome", [
    (NINE, ["a", "b", "c", "d", "e", "f", "g", "h", "i"]),
    ("|  | b | c | d | e | f | g | h | i |", ["", "b", "c", "d", "e", "f", "g", "h", "i"]),
    # told from rules and the header by their place and shape, never by what a cell says
    ("| a--------b | b | c | d | e | f | g | h | i |", ["a--------b", "b", "c", "d", "e", "f", "g", "h", "i"]),
    ("| Outage (seconds) | -------- | +--+ | d | e | f | g | h | i |",
     ["Outage (seconds)", "--------", "+--+", "d", "e", "f", "g", "h", "i"]),
    ("+--------+--+", None),  # a rule between rows
    ("", ValueError),  # a row of no values
    ("| a | b|c | c | d | e | f | g | h | i |", ValueError),
    ("free text", ValueError),
])
def test_lines_of_a_golden_table(line, outcome, tmp_path):
    path = tmp_path / "golden"
    path.write_text("+----------+\n| Outage (seconds) |\n+----------+\n" + line + "\n+----------+")
    if outcome is ValueError:
        with pytest.raises(ValueError, match="^Row has incorrect number of values"):
            unpickle_traffic(str(path))
        return
    assert unpickle_traffic(str(path)).rows == ([outcome] if outcome else [])


HOSTILE = ["--------", "Outage (seconds)", "+--------+", "-", "", "Loss %", "a--------b", "Source/Dest Port Pair", "+",
           "x\ty", "\u00fc\u4e2d", " padded "]


def test_hostile_cells_read_back_whole(tmp_path):
    rows = [[HOSTILE[(i + j) % len(HOSTILE)] for j in range(len(COLUMNS))] for i in range(len(HOSTILE))]
    rows.append(["-" * 30] * len(COLUMNS))  # a row whose cells fill their columns with dashes
    pickle_traffic(generator_table(rows), location=str(tmp_path), tgn_profile_name="golden")
    assert unpickle_traffic(str(tmp_path / "golden")).rows == [[cell.strip() for cell in row] for row in rows]


@pytest.mark.parametrize("settings", [{"header": False}, {"hrules": prettytable.ALL}, {"sortby": "Traffic Item"},
                                      {"header": False, "hrules": prettytable.NONE}])
def test_table_drawings_that_read_back(settings, tmp_path):
    table = generator_table(ROWS + [["--------"] * len(COLUMNS)])
    for name, value in settings.items():
        setattr(table, name, value)
    pickle_traffic(table, location=str(tmp_path), tgn_profile_name="golden")
    rows = unpickle_traffic(str(tmp_path / "golden")).rows
    assert sorted(rows) == sorted(ROWS + [["--------"] * len(COLUMNS)])


BREAK = "holds a line break, and a table file keeps each row on one line"
BAR = "holds a '|', which parts the cells of a table file"
UNWRITABLE = "holds %r, which a table file written in utf-8 cannot hold"


class Named:
    """A cell value whose text is what its str() makes of it, as the table draws it."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("cell, column, why", [
    ("1/1\n1/2", 0, BREAK), ("a\r\nb", 1, BREAK), ("a\rb", 8, BREAK), ("a\vb", 2, BREAK), ("a\u2028b", 3, BREAK),
    ("a\x85", 4, BREAK), ("\n", 5, BREAK), ("a|b", 1, BAR), ("|", 7, BAR), (7, 2, None),
    # outside text kept through surrogateescape: a lone surrogate that no file can be written with
    ("R\udcff", 1, UNWRITABLE % "\udcff"), ("\ud800x\udfff", 0, UNWRITABLE % "\ud800"),
    (Named("eth\udc80"), 6, UNWRITABLE % "\udc80"), ("\u00fc\U0001f600", 2, None),
])
def test_cells_a_table_file_cannot_hold_are_refused(cell, column, why, tmp_path, messages):
    golden = tmp_path / "golden"
    golden.write_text("kept")
    row = list(ROWS[1])
    row[column] = cell
    table = generator_table([ROWS[0], row])
    if why is None:  # any value whose text fits is saved as that text
        pickle_traffic(table, location=str(tmp_path), tgn_profile_name="golden")
        assert unpickle_traffic(str(golden)).rows[1][column] == str(cell)
        return
    message = "Traffic profile row 2 cannot be saved: its '%s' cell %r %s" % (COLUMNS[column], str(cell), why)
    with pytest.raises(ValueError) as refused:
        pickle_traffic(table, location=str(tmp_path), tgn_profile_name="golden")
    assert str(refused.value) == message
    assert golden.read_text() == "kept" and messages() == []  # refused before the file is touched


@pytest.mark.parametrize("columns", [COLUMNS[:8] + ["Outage\udcff"], ["\udcff"] + COLUMNS[1:]])
def test_a_header_that_cannot_be_written_leaves_the_file(columns, tmp_path, messages):
    golden = tmp_path / "golden"
    golden.write_text("kept")
    table = generator_table()
    table.field_names = columns
    with pytest.raises(ValueError, match="^Traffic profile table cannot be saved: its text cannot be written in utf-8: "
                                         "'utf-8' codec can't encode character '.udcff'"):
        pickle_traffic(table, location=str(tmp_path), tgn_profile_name="golden")
    assert golden.read_text() == "kept" and messages() == []


# Saves the table of the rows `rows` in `directory`, under a locale whose text encoding is ASCII, and
# prints the rows read back, or the refusal (as ASCII text).
IN_ASCII_LOCALE = """
import sys, prettytable
from skelda.utils.profile import pickle_traffic, unpickle_traffic

directory, columns, rows = sys.argv[1], %s, %s
table = prettytable.PrettyTable(columns)
table.add_rows(rows)
try:
    pickle_traffic(table, location=directory, tgn_profile_name="golden")
    print(ascii(unpickle_traffic(directory + "/golden").rows))
except ValueError as refused:
    print(ascii(str(refused)))
"""


@pytest.mark.parametrize("cell, outcome", [
    ("stream-1", None),
    ("\u00fcber", "Traffic profile row 2 cannot be saved: its 'Traffic Item' cell '\u00fcber' holds '\u00fc', which a "
                  "table file written in ascii cannot hold"),
])
def test_the_file_is_written_in_the_platforms_text_encoding(cell, outcome, tmp_path):
    golden = tmp_path / "golden"
    golden.write_text("kept")
    env = package_env(LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    rows = [ROWS[0], [ROWS[1][0], cell] + ROWS[1][2:]]
    proc = subprocess.run([sys.executable, "-c", IN_ASCII_LOCALE % (ascii(COLUMNS), ascii(rows)), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.stdout == ascii(rows if outcome is None else outcome) + "\n", proc.stderr
    assert (golden.read_text() == "kept") == (outcome is not None)


# Saves a table of the rows `rows` over the golden table in `directory` under a 4 kB file-size limit,
# SIGXFSZ ignored, as a disk that fills up during the write: prints the error's number.
UNDER_A_SIZE_LIMIT = """
import resource, signal, sys, prettytable
from skelda.utils.profile import pickle_traffic

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
table = prettytable.PrettyTable(%s)
table.add_rows(%s)
try:
    pickle_traffic(table, location=sys.argv[1], tgn_profile_name="golden")
except OSError as error:
    print(error.errno)
"""


def test_a_write_that_fails_leaves_the_golden_table_whole(tmp_path):
    golden = tmp_path / "golden"
    golden.write_text(generator_table().get_string())
    kept = golden.read_bytes()
    rows = [[ROWS[0][0], "stream-%d" % n] + ROWS[0][2:] for n in range(40)]  # far more than 4 kB
    proc = subprocess.run([sys.executable, "-c", UNDER_A_SIZE_LIMIT % (ascii(COLUMNS), ascii(rows)), str(tmp_path)],
                          env=package_env(), capture_output=True, text=True, timeout=120)
    assert proc.stdout == "%d\n" % errno.EFBIG, proc.stderr
    assert golden.read_bytes() == kept and os.listdir(tmp_path) == ["golden"]
    assert unpickle_traffic(str(golden)).rows == ROWS


def test_a_golden_table_behind_a_link_is_replaced_where_it_lies(tmp_path):
    kept, runs = tmp_path / "kept", tmp_path / "runs"
    kept.mkdir()
    runs.mkdir()
    (kept / "golden").write_text("old")
    os.chmod(kept / "golden", 0o640)
    os.symlink("../kept/golden", runs / "golden")
    pickle_traffic(generator_table(), location=str(runs), tgn_profile_name="golden")
    assert os.readlink(runs / "golden") == "../kept/golden" and os.listdir(kept) == ["golden"]
    assert unpickle_traffic(str(runs / "golden")).rows == ROWS
    assert stat.S_IMODE(os.stat(kept / "golden").st_mode) == 0o640


COUNT = ("Traffic profile table cannot be saved: its text would read back with %d rows, not %d; a table file holds "
         "the table drawn with its header, its borders and all of its rows")


@pytest.mark.parametrize("settings, message", [
    ({"border": False}, COUNT % (3, 2)),
    ({"header": False, "hrules": prettytable.ALL}, COUNT % (1, 2)),  # its first row would be taken for the header
    ({"title": "Streams"}, COUNT % (3, 2)),
    ({"hrules": prettytable.NONE}, COUNT % (3, 2)),
    ({"horizontal_char": "="}, COUNT % (6, 2)),
    ({"end": 1}, COUNT % (1, 2)),
    ({"fields": COLUMNS[:2]},
     "Traffic profile row 1 cannot be saved: it would read back with 2 cells, not 9: ['1/1 - 1/2', 'ipv4-stream']"),
    ({"vertical_char": ":"}, "Traffic profile row 1 cannot be saved: it would read back with 1 cells, not 9: "),
])
def test_tables_drawn_so_they_cannot_read_back_are_refused(settings, message, tmp_path, messages):
    table = generator_table()
    for name, value in settings.items():
        setattr(table, name, value)
    with pytest.raises(ValueError) as refused:
        pickle_traffic(table, location=str(tmp_path), tgn_profile_name="golden")
    text = str(refused.value)
    assert text == message or message.endswith(": ") and text.startswith(message)  # then the cells follow
    assert os.listdir(tmp_path) == [] and messages() == []


def test_stream_data_with_its_copy(rundir, tmp_path, messages):
    source = tmp_path / "streams.yaml"
    source.write_text("# outage values\ntraffic_streams:\n  s1: {max_outage: 120, tolerance: 0.1}\n  s2: {max_outage: 1}\n")
    data = unpickle_stream_data(str(source), True, "initialize_traffic_stream_data")
    assert data == {"traffic_streams": {"s1": {"max_outage": 120, "tolerance": 0.1}, "s2": {"max_outage": 1}}}
    copy = rundir / "initialize_traffic_stream_data.yaml"
    assert yaml.safe_load(copy.read_text()) == data and "#" not in copy.read_text() and "{" not in copy.read_text()
    assert "Reading traffic streams data file" in messages()[0]


@pytest.mark.parametrize("copy, copy_file", [(True, None), (True, ""), (False, "x")])
def test_stream_data_without_copy(copy, copy_file, rundir, tmp_path):
    source = tmp_path / "streams.yaml"
    source.write_text("")
    assert unpickle_stream_data(file=str(source), copy=copy, copy_file=copy_file) is None
    assert [p for p in os.listdir(rundir) if p.endswith(".yaml") and p != "streams.yaml"] == []


@pytest.mark.parametrize("text, refused", [
    (merge_chain(), "nodes (the document holds 21)"),  # the loader alone would copy 9 ** 9 pairs
    (shared_text(5), "characters (the document holds 10011)"),  # 10 kB copied out 59,049 times
], ids=["merge-chain", "shared-text"])
def test_stream_data_whose_aliases_multiply_it_is_refused_before_it_is_built(text, refused, rundir, tmp_path):
    source = tmp_path / "streams.yaml"
    source.write_text(text)
    with pytest.raises(ValueError) as raised:
        unpickle_stream_data(str(source), True, "copy")
    assert str(raised.value).startswith("%s: YAML aliases expand to more than " % source)
    assert str(raised.value).endswith(" %s; refusing to expand it" % refused)
    assert not (rundir / "copy.yaml").exists()


def test_stream_data_of_a_number_that_costs_more_than_its_text_is_refused_before_it_is_built(rundir, tmp_path):
    source = tmp_path / "streams.yaml"
    source.write_text(base_60())  # a megabyte: 22 s to build
    with pytest.raises(ValueError) as raised:
        unpickle_stream_data(str(source), True, "copy")
    assert str(raised.value) == (
        "%s: a YAML base-60 integer of 524286 places passes the limit of 2419 places (its place values pass "
        "10 ** 4300, the interpreter's digit limit); refusing to build it" % source)
    assert not (rundir / "copy.yaml").exists()


def test_stream_data_errors(rundir, tmp_path, messages):
    for path in (tmp_path / "none.yaml", tmp_path):
        with pytest.raises(SkeldaTgnError, match="^Traffic stream data file not found$"):
            unpickle_stream_data(str(path))
    assert messages() == []
    source = tmp_path / "streams.yaml"
    source.write_text("a: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        unpickle_stream_data(str(source), True, "copy")
    assert not (rundir / "copy.yaml").exists()
    source.write_text("a: 1\n")
    with pytest.raises(FileNotFoundError):
        unpickle_stream_data(str(source), True, "sub/copy")
    (rundir / "sub").mkdir()
    unpickle_stream_data(str(source), True, "sub/copy")
    assert yaml.safe_load((rundir / "sub" / "copy.yaml").read_text()) == {"a": 1}


def test_an_interrupted_copy_leaves_the_previous_copy(rundir, tmp_path, monkeypatch):
    source = tmp_path / "streams.yaml"
    source.write_text("a: 1\n")
    (rundir / "copy.yaml").write_text("b: 2\n")

    class InterruptedYaml:
        @staticmethod
        def dump(data, stream, **options):
            stream.write("a:")
            raise KeyboardInterrupt

    monkeypatch.setattr(profile_module, "yaml", InterruptedYaml)
    with pytest.raises(KeyboardInterrupt):
        unpickle_stream_data(str(source), True, "copy")
    assert (rundir / "copy.yaml").read_text() == "b: 2\n" and sorted(os.listdir(rundir)) == ["copy.yaml", "streams.yaml"]
