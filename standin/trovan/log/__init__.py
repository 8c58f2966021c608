"""Stand-in: the framework's logging helpers."""
