"""Stand-in for the configuration base decorators: `log_it` logs each call of a method."""
import functools
import logging

logger = logging.getLogger(__name__)


def log_it(func):
    """Wraps `func` so that each call, its result or its exception is logged at DEBUG."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        name = getattr(func, "__qualname__", repr(func))
        logger.debug("%s(*%r, **%r)", name, args, kwargs)
        try:
            result = func(*args, **kwargs)
        except BaseException as error:
            logger.debug("%s raised %r", name, error)
            raise
        logger.debug("%s returned %r", name, result)
        return result

    return wrapper
