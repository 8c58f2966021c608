"""Stand-in for the package's summary table: a framed text table written to the log."""
import logging

log = logging.getLogger(__name__)


class Summary(object):
    """Collects lines under a title; `print()` logs the framed table."""

    def __init__(self, title, width=150):
        self.title = title
        self.width = width
        self.lines = []

    def add_message(self, msg):
        self.lines.append("| " + str(msg).ljust(self.width - 4) + " |")

    def add_sep_line(self):
        self.lines.append("|" + "-" * (self.width - 2) + "|")

    def add_subtitle_line(self):
        self.lines.append("|" + "=" * (self.width - 2) + "|")

    def summarize_section(self, message, level=None, device=None, end=True):
        prefix = "%s: " % device if device else ""
        self.add_message(prefix + str(message))

    def summarize_profile(self, device, diff=None, PTS=None):
        """One device of a snapshot comparison: passed, or failed with the differences of `diff`.

        `PTS` names the comparison the line belongs to, shown before the device when given."""
        if PTS:
            device = "%s %s" % (PTS, device)
        if diff is None:
            self.add_message("Passed: %s" % device)
            return
        self.add_message("Failed: %s" % device)
        for line in str(diff).splitlines():
            self.add_message("    " + line)

    def text(self):
        frame = "+" + "-" * (self.width - 2) + "+"
        title = "| " + str(self.title).center(self.width - 4) + " |"
        return "\n".join([frame, title, frame] + self.lines + [frame])

    def print(self):
        log.info(self.text())
