"""EXAMPLE helper: the rows of a show command's output that a parser's ROW pattern matches."""


def matched_rows(parser, output=None):
    """Yields the named groups of every output line (stripped) that `parser.ROW` matches.

    The output is the given text, else what the parser's device answers to its `cli_command`.
    """
    out = parser.device.execute(parser.cli_command) if output is None else output
    for line in out.splitlines():
        match = parser.ROW.match(line.strip())
        if match:
            yield match.groupdict()
