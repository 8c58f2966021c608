from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""Stand-in: the content library's parser helpers."""


def get_parser_exclude(command, device):
    """The keys of a show command's parser output that comparisons leave out (the parser's `exclude`)."""
    from skelda.libs.parser.utils.common import get_parser

    parser_class, _ = get_parser(command, device)
    return list(getattr(parser_class, "exclude", []))
