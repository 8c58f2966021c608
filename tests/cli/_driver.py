"""What the command drivers (_develop_driver.py, _retrack_driver.py) share: running a command as the host
does, in a process of its own that takes Ctrl-C as a terminal gives it; and Ctrl-C landing at a chosen
point of a run."""
import importlib
import logging
import signal
import sys


def run_as_host(command, wait, argv):
    """Parses `argv` with the command and runs it, with the Ctrl-C wait `wait` (seconds) and the log on stdout."""
    command.KEYBOARD_INTERRUPT_WAIT_TIME = float(wait)
    args = command.parse_args(list(argv))
    logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(message)s", stream=sys.stdout)
    command.run(args)


def start(main):
    """Calls main(*sys.argv[1:]). Ctrl-C reaches the command as it does from a terminal, even when whoever
    started the tests ignores SIGINT (a shell's background jobs do, and their children inherit it)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main(*sys.argv[1:])


def interrupt_at(point):
    """Ctrl-C lands when the callable `point` ("module:attribute.path") is first called, before it runs,
    as a terminal's would land there; the callable then runs as usual."""
    module_name, _, path = point.partition(":")
    *owners, name = path.split(".")
    owner = importlib.import_module(module_name)
    for step in owners:
        owner = getattr(owner, step)
    original = getattr(owner, name)
    pending = [True]

    def interrupting(*args, **kwargs):
        if pending:
            pending.clear()
            signal.raise_signal(signal.SIGINT)
        return original(*args, **kwargs)

    setattr(owner, name, interrupting)
    signal.signal(signal.SIGINT, signal.default_int_handler)
