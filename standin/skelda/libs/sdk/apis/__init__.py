from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE device API functions, reached as `device.api.<name>()`.

`get_api(name, device)` returns the function `name` of the module named after the device's os when
there is one, else of `skelda.libs.sdk.apis.utils` (shared by every os).
"""
import importlib


def get_api(name, device):
    modules = []
    os_name = getattr(device, "os", None)
    if os_name and str(os_name).isidentifier():
        try:
            modules.append(importlib.import_module("%s.%s" % (__name__, os_name)))
        except ImportError:
            pass
    modules.append(importlib.import_module(__name__ + ".utils"))
    for module in modules:
        if hasattr(module, name):
            return getattr(module, name)
    raise AttributeError("No device API '%s' for os '%s'" % (name, os_name))
