"""Stand-in package: joins the native show-output front end built for skelda.rowforge.

`core` is the stand-in matching engine; the front end's names are re-exported from the native
module `_rowforge` on first use, so importing the engine alone does not load the front end.
"""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

_FRONT_END_NAMES = frozenset([
    "oper_check", "oper_fill", "oper_fill_tabular", "CmdCache", "showCmdCache", "Device", "get_os_type",
    "extend", "extend_markup", "isstr", "supported_oses", "ext_dictio", "_glb_regex", "_glb_show_commands",
    "_glb_regex_tags", "python3", "logger",
])


def __getattr__(name):
    if name in _FRONT_END_NAMES:
        from skelda.rowforge import _rowforge

        return getattr(_rowforge, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
