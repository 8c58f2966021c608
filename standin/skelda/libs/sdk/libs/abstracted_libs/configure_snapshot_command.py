"""EXAMPLE snapshot command: the show command whose output is a device's running configuration."""


class ConfigureSnapshotCommand(object):
    """`command` is empty for a device family that has no snapshot command."""

    command = "show running-config"
