"""Stand-in: log formatting helpers."""


def banner(text, width=80, char="*"):
    """`text` framed as a banner of `width` columns."""
    line = "+" + "-" * (width - 2) + "+"
    body = ["|" + (" " + part).ljust(width - 2) + "|" for part in str(text).splitlines() or [""]]
    return "\n".join([line, *body, line])
