"""Stand-in for the framework's YAML loader: loads a YAML file with the safe loader.

The framework's own extensions (what `enable_extensions` switches on) are not modelled: the stand-in
records the flag and loads plain YAML.
"""
import yaml


class Loader:
    def __init__(self, enable_extensions=False):
        self.enable_extensions = enable_extensions

    def safe_load(self, path):
        """The document of the YAML file at `path`; a missing file or invalid YAML raises."""
        with open(path) as stream:
            return yaml.safe_load(stream)
