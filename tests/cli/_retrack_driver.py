"""Runs the retrack command as the host does, over a package table and installed distributions given by the
caller, with a Ctrl-C wait given by the caller:
    python _retrack_driver.py SITE.yaml WAIT_SECONDS [retrack arguments...]
SITE.yaml holds `table` (the package table) and `distributions` (project name -> location).
"""
import logging
import signal
import sys
import types

import yaml

from skelda.cli.commands import retrack
from skelda.cli.commands.retrack import RetrackCommand


def main(site_file, wait, *argv):
    with open(site_file) as stream:
        site = yaml.safe_load(stream)
    retrack.working_set = [types.SimpleNamespace(project_name=name, location=location)
                           for name, location in site["distributions"].items()]
    command = RetrackCommand(prog="skelda retrack")
    command.pkg_data = site["table"]
    command.KEYBOARD_INTERRUPT_WAIT_TIME = float(wait)
    args = command.parse_args(list(argv))
    logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(message)s", stream=sys.stdout)
    command.run(args)


if __name__ == "__main__":
    # Ctrl-C reaches the command as it does from a terminal, even when whoever started the tests
    # ignores SIGINT (a shell's background jobs do, and their children inherit it).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main(*sys.argv[1:])
