"""Stand-in: terminal colours for log lines and table cells."""


class FgColour:
    BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE = range(30, 38)


class Style:
    RESET, BOLD, DIM, UNDERLINE = 0, 1, 2, 4


class Palette:
    @classmethod
    def paint(cls, text, colour, style=None):
        """`text` wrapped in the terminal codes of `colour` (and `style`), reset at its end."""
        codes = [str(colour)] if style is None else [str(style), str(colour)]
        return "\033[%sm%s\033[0m" % (";".join(codes), text)
