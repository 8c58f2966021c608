"""EXAMPLE high-availability library: copies a debug plug-in onto the device."""
import os

PLUGIN_LOCATION = "bootflash:"


class HA(object):
    def __init__(self, device, filetransfer=None):
        self.device = device
        self.filetransfer = filetransfer

    def get_debug_plugin(self, debug_plugin):
        """Copies the plug-in file to the device's flash; its location there."""
        self.filetransfer.copyfile(source=debug_plugin, destination=PLUGIN_LOCATION, device=self.device)
        return "%s/%s" % (PLUGIN_LOCATION, os.path.basename(str(debug_plugin)))
