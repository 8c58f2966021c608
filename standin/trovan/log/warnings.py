"""Stand-in: the framework's warning facility; it hands every warning to the standard `warnings`."""
import warnings as _warnings


def warn(message, category=UserWarning, stacklevel=1):
    _warnings.warn(message, category, stacklevel=stacklevel + 1)
