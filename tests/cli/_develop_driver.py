"""Runs the develop command as the host does, on a package table and with a Ctrl-C wait given by the caller:
    python _develop_driver.py TABLE.yaml WAIT_SECONDS [develop arguments...]
"""
import yaml

from _driver import run_as_host, start
from skelda.cli.commands.develop import DevelopCommand


def main(table_file, wait, *argv):
    command = DevelopCommand(prog="trovan develop")
    with open(table_file) as stream:
        command.pkg_data = yaml.safe_load(stream)
    run_as_host(command, wait, argv)


if __name__ == "__main__":
    start(main)
