"""EXAMPLE common-setup helpers of the content library."""

DEFAULT_DIR = "bootflash:"


def get_default_dir(device):
    """The directory a device keeps saved configuration files in: its own `default_dir`, if any."""
    return getattr(device, "default_dir", DEFAULT_DIR)
