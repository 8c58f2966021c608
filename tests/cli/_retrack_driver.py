"""Runs the retrack command as the host does, over a package table and installed distributions given by the
caller, with a Ctrl-C wait given by the caller:
    python _retrack_driver.py SITE.yaml WAIT_SECONDS [retrack arguments...]
SITE.yaml holds `table` (the package table) and `distributions` (project name -> location).
"""
import types

import yaml

from _driver import run_as_host, start
from skelda.cli.commands import retrack
from skelda.cli.commands.retrack import RetrackCommand


def main(site_file, wait, *argv):
    with open(site_file) as stream:
        site = yaml.safe_load(stream)
    retrack.working_set = [types.SimpleNamespace(project_name=name, location=location)
                           for name, location in site["distributions"].items()]
    command = RetrackCommand(prog="skelda retrack")
    command.pkg_data = site["table"]
    run_as_host(command, wait, argv)


if __name__ == "__main__":
    start(main)
