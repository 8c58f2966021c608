"""The show-output front end on generated show output: column tables (oper_fill_tabular), attribute
checks and fills (oper_check, oper_fill) and their diagnosis text, which marks output lines."""
import logging
import math
import re
import sys

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

from .decode import Decoder

OS = "fz"
WORDS = ("Interface", "Status", "Vlan", "Mtu", "Gi1", "Gi2", "up", "down", "10", "9000", "-----", "|", "R1#",
         "Table", "x y", "\udcff", "\ud800", "é", "\u754c", "")
BLANKS = (" ", "  ", "   ", "\t", " | ", "")
LINE_ENDS = ("\n", "\r\n", "\r", "\n\n")
HEADERS = ("Interface", "Status", "Vlan", "Mtu", "up", "|", "", "\udcff")
DELIMITERS = ("", r"\|", r"\s+", "  +")
PATTERNS = (None, None, "---", "^R1", r"^\s*$", "Gi2")
TITLES = (None, None, r"^Table (?P<Title>\S+)")
REGEXES = (r"^interface (\S+) is", r"mtu (\d+)", r"(\S+)", r"Gi(\d)", r"(up|down)", r"\udcff(.)", r"Status",
           r"^(.*)$")
TAGS = ("intf-name", "intf-mtu", "word", "port", "state", "odd", "status", "line")
LINES = (0, 1, 2, 3, -1, 1 << 70, sys.maxsize, 1.0, 2.5, math.nan, math.inf, True, False, 1e16)
FILL_PATTERNS = ("", "intf", ".*", "t$")
TABLES = ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags", "text_to_parse")

# Attributes without a regex and uncached output are warnings: kept out of the fuzzer's output.
_log = logging.getLogger(rf.logger.name)
_log.addHandler(logging.NullHandler())
_log.propagate = False


DEVICE_NAMES = ("R1", "\udcff", "", "a b")


class ShowDevice(object):
    """A connected device answering every show command with the same output."""

    def __init__(self, name, output):
        self.name, self.output, self.os = name, output, OS

    def is_connected(self, alias=None):
        return True

    def execute(self, command):
        return self.output


class PlainTable(core.column_table_result_core_t):
    """The engine's column table, filled from a text put straight into its table."""


class Inputs(Decoder):
    def pick(self, items):
        return items[self.byte() % len(items)]

    def output(self):
        lines = []
        for _ in range(self.byte() % 9):
            words = [self.pick(WORDS) + self.pick(BLANKS) for _ in range(self.byte() % 7)]
            lines.append("".join(words) + self.pick(LINE_ENDS))
        return "".join(lines)

    def index(self):
        kind = self.byte() % 5
        if kind == 4:
            return [self.byte() % 5 - 1 for _ in range(1 + self.byte() % 3)]
        if kind == 3:
            return bool(self.byte() % 2)
        return self.byte() % 5 - 1

    def expected(self):
        kind = self.byte() % 4
        if kind == 0:
            return None
        if kind == 1:
            return tuple(self.pick(WORDS) for _ in range(self.byte() % 3))
        return self.pick(WORDS)


def outcome(call, *args, **kwargs):
    try:
        return ("ok", call(*args, **kwargs))
    except RecursionError:
        return ("recursion",)
    except Exception as error:  # compared with the plain form's, never swallowed
        return ("error", type(error), str(error))


def check_tabular(inputs):
    text = inputs.output()
    header = [inputs.pick(HEADERS) for _ in range(inputs.byte() % 4)]
    labels = None if inputs.byte() % 3 else ["L%d" % n for n in range(len(header) + inputs.byte() % 2)]
    arguments = dict(header_fields=header, table_terminal_pattern=inputs.pick(PATTERNS), index=inputs.index(),
                     skip_header=inputs.pick(PATTERNS), table_title_pattern=inputs.pick(TITLES),
                     right_justified=bool(inputs.byte() % 2), label_fields=labels, skip_line=inputs.pick(PATTERNS),
                     delimiter=inputs.pick(DELIMITERS))
    if inputs.byte() % 3 == 0:
        device = ShowDevice(inputs.pick(DEVICE_NAMES), text)
        native = outcome(lambda: rf.oper_fill_tabular(device, "show x", bool(inputs.byte() % 2), **arguments).entries)
    else:
        native = outcome(lambda: rf.oper_fill_tabular(device_output=text, **arguments).entries)
        if not text:
            return  # no output and no device: refused before the table is read
    core.text_to_parse["plain"] = text.replace("\r\n", "\n") + "\n"
    plain = outcome(lambda: PlainTable(device_name="plain", **arguments).entries)
    if native != plain:
        raise AssertionError("table of %r with %r: native %r, engine %r" % (text, arguments, native, plain))


def register(inputs):
    regexes, tags = {}, []
    for _ in range(1 + inputs.byte() % 4):
        tag = inputs.pick(TAGS)
        regexes[tag] = inputs.pick(REGEXES) if inputs.byte() % 4 else [inputs.pick(REGEXES), inputs.pick(REGEXES)]
        tags.append(tag)
    rf.extend({OS: regexes}, {OS: {"cmd": "show x"}}, {OS: tags})


def marked_index(line):
    if isinstance(line, int):
        return line if 0 <= line <= sys.maxsize else None
    if isinstance(line, float) and 0 <= line < 9e15 and line == int(line):
        return int(line)
    return None


def shown_output(check):
    refresh = getattr(check, "_refresh_cache", None)
    if refresh is None or not refresh == True:  # noqa: E712 - the diagnosis compares with True
        return None
    output = core.text_to_parse.get(check._device.name)
    if output is None or isinstance(output, str):
        return output
    return "\n".join(str(line) for line in output.split("\n"))


def plain_diagnosis(check):
    """The diagnosis text as Python writes it: the pairs, the messages and the output with the first
    message of each line it names marked at column 80."""
    parts = ["Rowforge attributes : "]
    attributes, values = getattr(check, "_attributes", None), getattr(check, "_values_debug", None)
    if attributes is not None and values is not None:
        parts.extend("%s : %s - " % (attribute, values[n]) for n, attribute in enumerate(attributes))
    errors = list(check._errors)
    if errors:
        parts.append("\n\n: Diagnosis : \n" + "\n".join(str(message) for _, message in errors))
        output = shown_output(check)
        if output is not None:
            marks = {}
            for line, message in errors:
                if marked_index(line) is not None:
                    marks.setdefault(marked_index(line), message)
            lines = output.split("\n")
            for number in range(len(lines)):
                if number in marks:
                    lines[number] = lines[number].ljust(80) + "<=== " + str(marks[number])
            parts.append("\n" + "\n".join(lines) + "\n")
    return "".join(parts)


def check_attributes(inputs):
    register(inputs)
    text = inputs.output() or "x"
    pairs = [(inputs.pick(TAGS), inputs.expected()) for _ in range(inputs.byte() % 4)]
    if inputs.byte() % 8 == 0:
        pairs = [list(pair) for pair in pairs]  # refused: the pairs must be tuples
    source = dict(device_output=text, device_os=OS)
    if inputs.byte() % 3 == 0:
        source = dict(device=ShowDevice(inputs.pick(DEVICE_NAMES), text), show_command="cmd",
                      refresh_cache=bool(inputs.byte() % 2))
    try:
        if inputs.byte() % 2:
            check = rf.oper_check(**source, attrvalpairs=pairs, negate=bool(inputs.byte() % 2))
        else:
            check = rf.oper_fill(**source, attrvalpairs=pairs,
                                 regex_tag_fill_pattern=inputs.pick(FILL_PATTERNS), skip=bool(inputs.byte() % 2))
        check.test()
        for _ in range(inputs.byte() % 4):
            check.error(inputs.pick(WORDS), inputs.pick(LINES))
    except TypeError as error:
        if "not supported between instances" in str(error):
            return  # entries sorted by lines of unlike types, as list.sort refuses them
        raise
    if inputs.byte() % 2:
        check._refresh_cache = True
    native, plain = str(check), plain_diagnosis(check)
    if native != plain:
        raise AssertionError("diagnosis of %r:\nnative %r\nplain  %r" % (text, native, plain))


def check(data):
    """A column table holds what the engine reads from the same text with its line ends made "\\n";
    the diagnosis text is the one the plain Python rules give."""
    for name in TABLES:
        getattr(core, name).clear()
    rf.CmdCache.cache.clear()
    inputs = Inputs(data)
    (check_tabular, check_attributes)[inputs.byte() % 2](inputs)
