"""Stand-in: the framework's command base classes.

A command class declares `name`, `help`, `description` and `usage` ("{prog}" is filled with the
program and command words). Its constructor makes `self.parser`; the host then calls `parse_args`
with the command's argument strings and `run` with the result.
"""
import argparse
import sys


class CustomHelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the line breaks of descriptions and usage texts."""


class Command(object):
    name = None
    help = None
    description = None
    usage = None

    def __init__(self, prog=None, parser=None):
        self.prog = prog or self.name or ""
        if parser is None:
            usage = self.usage.format(prog=self.prog) if self.usage else None
            parser = argparse.ArgumentParser(prog=self.prog, usage=usage, description=self.description,
                                             formatter_class=CustomHelpFormatter, add_help=False)
        self.parser = parser

    def add_general_opts(self, parser):
        """Adds the options every command takes (once per parser)."""
        if getattr(parser, "_general_opts_added", False):
            return
        parser._general_opts_added = True
        group = parser.add_argument_group("General Options")
        group.add_argument("-h", "--help", action="help", help="show this help message and exit")
        group.add_argument("-v", "--verbose", action="count", default=0,
                           help="Give more output, additive up to 3 times.")
        group.add_argument("-q", "--quiet", action="count", default=0,
                           help="Give less output, additive up to 3 times")

    def parse_args(self, argv):
        self.add_general_opts(self.parser)
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError


class Subcommand(Command):
    """A command that lives under a command group."""


class CommandWithSubcommands(Command):
    """A command group. Its subcommand classes are listed in `SUBCOMMANDS` or declared under the
    entry-point group `SUBCMDS_ENTRYPOINT`; each is offered under its `name` (a listed class wins over a
    declared one of the same name). The first word of the group's command line chooses the subcommand,
    which gets the rest.
    """

    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = None

    def subcommand_classes(self):
        found = {}
        for cls in self.SUBCOMMANDS:
            found.setdefault(cls.name, cls)
        if self.SUBCMDS_ENTRYPOINT:
            import pkg_resources
            for entry in pkg_resources.iter_entry_points(group=self.SUBCMDS_ENTRYPOINT):
                cls = entry.load()
                found.setdefault(cls.name, cls)
        return found

    def _print_subcommands(self, classes, out):
        out.write("Usage:\n  %s <subcommand> [options]\n\nSubcommands:\n" % self.prog)
        for word in sorted(classes):
            out.write("  %-12s %s\n" % (word, classes[word].help or ""))

    def parse_args(self, argv):
        argv = list(argv)
        classes = self.subcommand_classes()
        if not argv or argv[0] in ("-h", "--help"):
            self._print_subcommands(classes, sys.stdout if argv else sys.stderr)
            raise SystemExit(0 if argv else 2)
        word = argv[0]
        if word not in classes:
            self._print_subcommands(classes, sys.stderr)
            sys.stderr.write("%s: unknown subcommand '%s'\n" % (self.prog, word))
            raise SystemExit(2)
        self.subcommand = classes[word](prog="%s %s" % (self.prog, word))
        return self.subcommand.parse_args(argv[1:])

    def run(self, args):
        return self.subcommand.run(args)


# Names the command modules import from this layer.
ERROR = "ERROR"
