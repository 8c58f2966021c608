"""A stand-in for the summary table that the learn and qalt commands print, recording what they write."""


class FakeSummary:
    """Records every call; `tables` keeps the printed tables in order. Its parameter names differ
    from the package's table on purpose: the command passes title, width and lines by position."""

    tables = []

    def __init__(self, heading, columns):
        self.title, self.width, self.lines = heading, columns, []

    def add_message(self, line):
        self.lines.append(line)

    def add_sep_line(self):
        self.lines.append("---")

    def add_subtitle_line(self):
        self.lines.append("===")

    def print(self):
        FakeSummary.tables.append(self)
