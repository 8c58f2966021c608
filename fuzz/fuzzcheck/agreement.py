"""How the targets that hold a native call against its plain Python form compare the two."""


def outcome(call, *args):
    """("ok", result) or ("error", type, text) of the call; RecursionError stands alone, since where
    the limit is met differs between the native walk and Python's."""
    try:
        return ("ok", call(*args))
    except RecursionError:
        return ("recursion",)
    except Exception as error:  # compared with the Python form's, never swallowed
        return ("error", type(error), str(error))


def agree(native, model, what):
    if native == ("recursion",) or model == ("recursion",):
        return
    if native != model and repr(native) != repr(model):  # NaN is equal to itself only by its text
        raise AssertionError("%s: native %r, Python %r" % (what, native, model))
