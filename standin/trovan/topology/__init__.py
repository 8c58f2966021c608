"""Stand-in: the framework's topology model (testbed, devices) and its YAML loader."""
from trovan.topology.device import Device
from trovan.topology.testbed import Testbed
from trovan.topology.loader import load

__all__ = ["Device", "Testbed", "load"]
