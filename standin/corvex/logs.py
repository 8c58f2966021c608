"""Stand-in: the connection library's log handlers."""
import logging


class CorvexFileHandler(logging.FileHandler):
    """Writes a connection's log to a file."""
