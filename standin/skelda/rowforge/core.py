"""Stand-in: the show-output matching engine under the native front end `skelda.rowforge._rowforge`.

Tables (module attributes; updated in place, never rebound, since the front end keeps aliases):

    ext_dictio          device name -> {attribute: value found in fill mode}
    _glb_regex          OS -> {regex tag: regex, or list of regexes (alternatives)}
    _glb_show_commands  OS -> {command tag: command text, with str.format fields}
    _glb_regex_tags     OS -> [regex tags in declaration order]
    text_to_parse       device name -> output text to parse
    supported_oses      OS names (set by the front end at import)

Regexes are Python `re` patterns searched line by line; the first group captures the value (a
pattern without a group captures the whole match).

Markup (`extend_markup`): show output in which each value to capture is wrapped as <tag>value</tag>.
Directive lines: "##os NAME" names the OS of what follows (required first), "##cmd TAG TEXT"
registers a show command. Every marked value gives its tag one regex, made of its line: literal text
escaped, runs of blanks matching any blanks, the value captured as a word (several words: lazily up
to what follows), other marked values on the line matched the same way without capture. A tag marked
on several lines gets a list of regexes.

    ##os zelk
    ##cmd show-intf show interfaces {}
    interface <intf-name>Gi1</intf-name> is <intf-status>up</intf-status>
      mtu <intf-mtu>1500</intf-mtu> bytes
"""
import re

ext_dictio = {}
_glb_regex = {}
_glb_show_commands = {}
_glb_regex_tags = {}
text_to_parse = {}
supported_oses = []


# ------------------------------------------------------------------------------------------------
# Registration

def extend(regex_ext=None, show_cmds=None, regex_tags=None):
    """Merges the three tables into the engine's; a tag already listed for an OS keeps its place."""
    for os_name, regexes in (regex_ext or {}).items():
        _glb_regex.setdefault(os_name, {}).update(regexes)
    for os_name, commands in (show_cmds or {}).items():
        _glb_show_commands.setdefault(os_name, {}).update(commands)
    for os_name, tags in (regex_tags or {}).items():
        listed = _glb_regex_tags.setdefault(os_name, [])
        listed.extend(tag for tag in tags if tag not in listed)


_MARK = re.compile(r"<(?P<tag>[^<>/\s]+)>(?P<value>.*?)</(?P=tag)>")
_BLANKS = re.compile(r"(\s+)")


def _literal(text):
    return "".join(r"\s+" if part.isspace() else re.escape(part) for part in _BLANKS.split(text) if part)


def _value_pattern(value, capture):
    body = r".+?" if any(ch.isspace() for ch in value.strip()) else r"\S+"
    return "(%s)" % body if capture else body


def _line_regexes(line):
    """(tag, regex) for each marked value of one output line."""
    marks = list(_MARK.finditer(line))
    found = []
    for chosen in marks:
        parts, cursor = [r"^\s*"], 0
        for mark in marks:
            parts.append(_literal(line[cursor:mark.start()].lstrip() if cursor == 0 else line[cursor:mark.start()]))
            parts.append(_value_pattern(mark.group("value"), mark is chosen))
            cursor = mark.end()
        parts.append(_literal(line[cursor:].rstrip()) + r"\s*$")
        found.append((chosen.group("tag"), "".join(parts)))
    return found


def extend_markup(marked_up_input):
    """Turns marked-up show output (see the module text) into regexes, tags and commands."""
    regexes, commands, tags, os_name = {}, {}, {}, None
    for line in marked_up_input.splitlines():
        if line.startswith("##os "):
            os_name = line[5:].strip()
            continue
        if os_name is None:
            if line.strip():
                raise ValueError("markup needs an '##os NAME' line before its content")
            continue
        if line.startswith("##cmd "):
            tag, _, text = line[6:].strip().partition(" ")
            commands.setdefault(os_name, {})[tag] = text.strip()
            continue
        for tag, regex in _line_regexes(line):
            per_os = regexes.setdefault(os_name, {})
            per_os.setdefault(tag, []).append(regex)
            listed = tags.setdefault(os_name, [])
            if tag not in listed:
                listed.append(tag)
    for per_os in regexes.values():
        for tag, listed in per_os.items():
            if len(listed) == 1:
                per_os[tag] = listed[0]
    extend(regexes, commands, tags)


# ------------------------------------------------------------------------------------------------
# Lookups

def _get_show_command(os_name, show_command):
    """The command text to run: a tag of the OS gives its text, formatted with the tuple's arguments
    (tag, positional arguments, keyword arguments); other text is the command itself."""
    args, kwargs = (), {}
    if isinstance(show_command, tuple):
        show_command, *rest = show_command
        args = rest[0] if rest else ()
        kwargs = rest[1] if len(rest) > 1 else {}
    text = _glb_show_commands.get(os_name, {}).get(show_command, show_command)
    if args or kwargs:
        return text.format(*args, **kwargs)
    return text


def _get_regex(os_name, tag):
    """The regex (or list of regexes) registered for the tag, or None."""
    return _glb_regex.get(os_name, {}).get(tag)


def _compiled(os_name, tag):
    regexes = _get_regex(os_name, tag)
    if regexes is None:
        return []
    if isinstance(regexes, str):
        regexes = [regexes]
    return [re.compile(regex) for regex in regexes]


def _captured(match):
    value = match.group(1) if match.re.groups else match.group(0)
    return "" if value is None else value.strip()


# ------------------------------------------------------------------------------------------------
# Attribute matching

class _row_forge_t(object):
    """Matches attributes, in order, against the text of one device.

    Each attribute is searched from the line where the previous one was found (the same line may
    hold several). The first attribute, when it has a value, selects the first line whose value it
    accepts: the entry that the following attributes are read from. A value accepts the text
    captured when it is equal as text, any item of a tuple does, or it is None (in fill mode the
    captured text is stored in ext_dictio[device name][attribute]). An attribute that matches no
    line stops the search, unless `skip` is true, which passes over it.
    """

    def __init__(self, os_name, attributes, values, fill, device_name, skip, *args):
        self.os_name = os_name
        self.attributes = list(attributes)
        self.values = list(values)
        self.fill = fill
        self.device_name = device_name
        self.skip = skip

    def _parser_validate(self):
        """(passed, {attribute: True or {"value": text, "line": index}}, message)."""
        lines = [line.rstrip("\r") for line in text_to_parse[self.device_name].split("\n")]
        found, start, differing = {}, 0, 0
        for position, (attribute, expected) in enumerate(zip(self.attributes, self.values)):
            patterns = _compiled(self.os_name, attribute)
            hit = None
            if position == 0 and expected is not None:
                hit = self._search(lines, start, patterns, expected)
            hit = hit or self._search(lines, start, patterns)
            if hit is None:
                if self.skip:
                    continue
                return False, found, "rowforge stopped: attribute %s not found after line %d" % (attribute, start)
            start, value = hit
            if self._accepts(expected, value):
                found[attribute] = True
                if expected is None and self.fill:
                    ext_dictio.setdefault(self.device_name, {})[attribute] = value
            else:
                found[attribute] = {"value": value, "line": start}
                differing += 1
        if differing:
            return False, found, "rowforge: %d attribute(s) differ" % differing
        return True, found, "rowforge: all attributes matched"

    @staticmethod
    def _accepts(expected, value):
        if expected is None:
            return True
        if isinstance(expected, tuple):
            return any(str(choice) == value for choice in expected)
        return str(expected) == value

    def _search(self, lines, start, patterns, expected=None):
        """(line index, captured text) of the first match from `start`; with `expected`, of the first
        match that it accepts."""
        for index in range(start, len(lines)):
            for pattern in patterns:
                match = pattern.search(lines[index])
                if match and (expected is None or self._accepts(expected, _captured(match))):
                    return index, _captured(match)
        return None


# ------------------------------------------------------------------------------------------------
# Column tables

class column_table_result_core_t(object):
    """Parses a column table of the text of one device into `entries`.

    The header line is the first line holding every header label, in order. A cell runs from its
    label's first column to just before the next label's (right-justified: from just after the
    previous label's last column to its own last column), stripped; with a delimiter, the row is
    split at every match of that pattern instead. Rows are keyed by the cells of the index columns,
    nested one level per index; the row maps each label (or its `label_fields` name) to its cell.
    With a title pattern, a line matching it starts a new table, keyed by its group `Title`.

    `skip_header`: the lines after the header are skipped up to one matching it. `skip_line`: rows
    matching it are skipped. `table_terminal_pattern`: a line matching it ends the table. Blank
    lines are passed over. A subclass may supply arguments given as None from `get_init_info()`,
    a dictionary keyed by argument name ("header_fields", "label_fields", ...).
    """

    def __init__(self, header_fields, table_terminal_pattern, index, skip_header, table_title_pattern,
                 right_justified, label_fields, skip_line, device_name, delimiter, *args):
        given = dict(header_fields=header_fields, table_terminal_pattern=table_terminal_pattern,
                     skip_header=skip_header, table_title_pattern=table_title_pattern, label_fields=label_fields,
                     skip_line=skip_line)
        for name, value in (self.get_init_info() or {}).items():
            if given.get(name, value) is None:
                given[name] = value
        self.header_fields = list(given["header_fields"] or [])
        self.label_fields = list(given["label_fields"] or self.header_fields)
        if not self.header_fields:
            raise ValueError("no header fields given")
        if len(self.label_fields) != len(self.header_fields):
            raise ValueError("label_fields needs one name for each header field")
        self.table_terminal_pattern = given["table_terminal_pattern"]
        self.skip_header = given["skip_header"]
        self.table_title_pattern = given["table_title_pattern"]
        self.skip_line = given["skip_line"]
        self.right_justified = right_justified
        self.delimiter = delimiter
        self.device_name = device_name
        columns = [index] if isinstance(index, int) else list(index)
        for column in columns:
            if not 0 <= column < len(self.header_fields):
                raise ValueError("index %r is not a column of the %d header fields" % (column, len(self.header_fields)))
        if not isinstance(getattr(self, "entries", None), dict):
            self.entries = {}
        self._parse(text_to_parse[device_name].split("\n"), columns)

    def get_init_info(self):
        """Arguments a subclass supplies in place of those given as None; none here."""
        return {}

    def __str__(self):
        entries = getattr(self, "entries", None)
        return "%s (header fields %s, %d entries)" % (
            type(self).__name__, getattr(self, "header_fields", None), len(entries) if isinstance(entries, dict) else 0)

    # The parse: one pass over the lines, a state per step of the table.
    def _parse(self, lines, columns):
        title = re.compile(self.table_title_pattern) if self.table_title_pattern else None
        terminal = re.compile(self.table_terminal_pattern) if self.table_terminal_pattern else None
        skip_header = re.compile(self.skip_header) if self.skip_header else None
        skip_line = re.compile(self.skip_line) if self.skip_line else None
        target = None if title else self.entries
        cut, state, position = None, "header" if target is not None else "title", 0
        while position < len(lines):
            line = lines[position]
            position += 1
            if title:
                found = title.search(line)
                if found:
                    target, state = self.entries.setdefault(found.group("Title"), {}), "header"
                    continue
            if state == "header":
                cut = self._cutter(line)
                if cut:
                    state = "skip" if skip_header else "rows"
            elif state == "skip":
                if skip_header.search(line):
                    state = "rows"
            elif state == "rows":
                position = self._rows(lines, position - 1, cut, target, columns, title, terminal, skip_line)
                state = "title" if title else "done"
            if state == "done":
                break

    def _rows(self, lines, position, cut, target, columns, title, terminal, skip_line):
        """Adds the rows from `position` on; returns where the table ended."""
        labels, outer, last = self.label_fields, columns[:-1], columns[-1]
        for position in range(position, len(lines)):
            line = lines[position]
            if terminal and terminal.search(line):
                return position + 1
            if title and title.search(line):
                return position
            if not line or line.isspace() or (skip_line and skip_line.search(line)):
                continue
            cells = cut(line)
            level = target
            for column in outer:
                level = level.setdefault(cells[column], {})
            level[cells[last]] = dict(zip(labels, cells))
        return len(lines)

    def _cutter(self, line):
        """The function cutting a row into cells, when `line` is the header line; else None."""
        starts, cursor = [], 0
        for label in self.header_fields:
            found = line.find(label, cursor)
            if found < 0:
                return None
            starts.append(found)
            cursor = found + len(label)
        count = len(starts)
        if self.delimiter:
            return self._splitter(re.compile(self.delimiter), count)
        if self.right_justified:
            ends = [start + len(label) for start, label in zip(starts, self.header_fields)]
            bounds = list(zip([0] + ends[:-1], ends[:-1] + [None]))
        else:
            bounds = list(zip(starts, starts[1:] + [None]))
        return lambda row: [row[begin:end].strip() for begin, end in bounds]

    @staticmethod
    def _splitter(delimiter, count):
        def split(row):
            cells = [cell.strip() for cell in delimiter.split(row.strip())]
            if len(cells) > count and not cells[0]:
                cells = cells[1:]
            if len(cells) > count and not cells[-1]:
                cells = cells[:-1]
            return (cells + [""] * count)[:count]
        return split
