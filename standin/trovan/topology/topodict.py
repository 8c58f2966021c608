"""Stand-in: `TopologyDict`, the testbed's device mapping, which also finds a device by its alias."""


class TopologyDict(dict):
    """Device name -> device; a lookup by alias gives the device that carries that alias."""

    def _by_alias(self, key):
        for device in dict.values(self):
            if getattr(device, "alias", None) == key:
                return device
        raise KeyError(key)

    def __missing__(self, key):
        return self._by_alias(key)

    def __contains__(self, key):
        if dict.__contains__(self, key):
            return True
        try:
            self._by_alias(key)
        except KeyError:
            return False
        return True

    def get(self, key, default=None):
        try:
            return self[key]
        except KeyError:
            return default
