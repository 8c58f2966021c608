"""Stand-in: the framework's command base classes.

A command class declares `name`, `help`, `description` and `usage` ("{prog}" is filled with the
program and command words). Its constructor makes `self.parser`; the host then calls `parse_args`
with the command's argument strings and `run` with the result.
"""
import argparse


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
    """A command group: its subcommands are listed in `SUBCOMMANDS` (name -> class)."""

    SUBCOMMANDS = {}
