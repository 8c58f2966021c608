"""Stand-in: the framework's bridge to a Tcl interpreter (tkinter's Tcl, without a display)."""
import tkinter

_interp = tkinter.Tcl()


def eval(text):  # noqa: A001 - the bridge's own name
    """Evaluates Tcl text in the bridge's interpreter and returns its result."""
    return _interp.eval(text)
