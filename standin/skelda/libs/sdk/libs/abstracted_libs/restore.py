"""EXAMPLE configuration restore library: saves a device's running configuration to a file."""


class Restore(object):
    def __init__(self):
        self.to_url = None

    def save_configuration_to_file(self, device, file_name, default_dir):
        """Copies the running configuration to `default_dir` + `file_name` on the device."""
        self.to_url = "%s%s" % (default_dir or "", file_name)
        device.execute("copy running-config %s" % self.to_url)
        return self.to_url
