"""Stand-in for the parts of the `skelda` package that lie outside the native core.

The native modules are built into <build>/lib/skelda/...; every package __init__ of this tree extends
its __path__ so that one `skelda` package holds both.
"""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
