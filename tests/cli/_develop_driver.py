"""Runs the develop command as the host does, on a package table and with a Ctrl-C wait given by the caller:
    python _develop_driver.py TABLE.yaml WAIT_SECONDS [develop arguments...]
"""
import logging
import signal
import sys

import yaml

from skelda.cli.commands.develop import DevelopCommand


def main(table_file, wait, *argv):
    command = DevelopCommand(prog="trovan develop")
    with open(table_file) as stream:
        command.pkg_data = yaml.safe_load(stream)
    command.KEYBOARD_INTERRUPT_WAIT_TIME = float(wait)
    args = command.parse_args(list(argv))
    logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(message)s", stream=sys.stdout)
    command.run(args)


if __name__ == "__main__":
    # Ctrl-C reaches the command as it does from a terminal, even when whoever started the tests
    # ignores SIGINT (a shell's background jobs do, and their children inherit it).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main(*sys.argv[1:])
