"""Stand-in: the framework's command-line host.

`python -m trovan.cli COMMAND ...` finds the command class in `COMMANDS`, constructs it, calls
`parse_args` with the remaining words and then `run`. Log records at info level and above go to
standard output as plain lines; an error raised by a command is printed and ends the process with 1.
"""
import importlib
import logging
import sys

PROG = "skelda"

# Commands registered by the installed packages: command word -> "module:Class".
COMMANDS = {
    "learn": "skelda.cli.commands.learn:LearnCommand",
    "develop": "skelda.cli.commands.develop:DevelopCommand",
    "qalt": "skelda.cli.commands.qalt:QaltCommand",
    "create": "skelda.cli.commands.create:CreateCommand",
    "shell": "skelda.cli.commands.shell:ShellCommand",
    "retrack": "skelda.cli.commands.retrack:RetrackCommand",
}

# Commands shown under the framework's own program string rather than "skelda <word>".
PROGRAMS = {
    "develop": "trovan develop",
}


def load_command(word):
    module_name, _, class_name = COMMANDS[word].partition(":")
    return getattr(importlib.import_module(module_name), class_name)


def _print_commands(out):
    out.write("Usage:\n  %s <command> [options]\n\nCommands:\n" % PROG)
    for word in sorted(COMMANDS):
        try:
            summary = load_command(word).help or ""
        except Exception as error:  # a command that cannot load is still listed
            summary = "(unavailable: %s)" % error
        out.write("  %-12s %s\n" % (word, summary))
    out.write("\nRun '%s <command> --help' for the options of a command.\n" % PROG)


def _configure_logging(verbose=0, quiet=0):
    level = logging.INFO - 10 * (verbose or 0) + 10 * (quiet or 0)
    logging.basicConfig(level=max(level, logging.DEBUG), format="%(message)s", stream=sys.stdout)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        _print_commands(sys.stdout)
        return 0
    word, words = argv[0], argv[1:]
    if word not in COMMANDS:
        sys.stderr.write("%s: unknown command '%s'\n" % (PROG, word))
        _print_commands(sys.stderr)
        return 2
    command = load_command(word)(prog=PROGRAMS.get(word, "%s %s" % (PROG, word)))
    args = command.parse_args(words)
    _configure_logging(getattr(args, "verbose", 0), getattr(args, "quiet", 0))
    try:
        command.run(args)
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # the host reports a command's failure
        if getattr(args, "verbose", 0):
            logging.getLogger(__name__).exception("%s %s failed", PROG, word)
        sys.stderr.write("Error: %s\n" % (error,))
        return 1
    return 0
