"""Stand-in: the framework's shell-command runner."""
import subprocess


class CommandFailure(Exception):
    """A shell command ended with a non-zero status; the text holds its error output."""

    def __init__(self, command, returncode, output):
        super().__init__("Command '%s' failed with exit status %d:\n%s" % (command, returncode, output))
        self.command, self.returncode, self.output = command, returncode, output


def cmd(command, incl_stderr=True):
    """Runs one shell command line (a text, or a list holding it) and returns its output as text.

    With `incl_stderr` the program's error output is part of the returned text; without it, it is
    kept apart and only reported when the program fails. Ctrl-C reaches the caller as
    KeyboardInterrupt (the child has been stopped by then).
    """
    if isinstance(command, (list, tuple)):
        command = " ".join(command)
    done = subprocess.run(command, shell=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if incl_stderr else subprocess.PIPE,
                          text=True, errors="replace")
    if done.returncode != 0:
        raise CommandFailure(command, done.returncode, done.stdout if incl_stderr else done.stderr)
    return done.stdout
